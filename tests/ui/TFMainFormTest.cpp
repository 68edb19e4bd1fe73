/*
 * Drives the operator window through its widgets, found by object name, and compares the outcome
 * in four places: the controls, the configuration (file and snapshot), the log view and the
 * message boxes recorded in the context. A test writes the configuration, then creates the window,
 * because start-up already connects, fills the controls and may activate the server. A created
 * window stands in the user view, so tests that edit or click administrator controls switch to
 * vmAdmin first. Cases run as table rows; rows that need their own start-up build their own
 * TWindowContext instead of using the fixture's. The LIS test database is one shared instance,
 * while folders, configuration and log belong to each context.
 */
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ControlTestSupport.h"
#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "TModalDriver.h"
#include "UiTestSupport.h"
#include "control/TDatabaseSupervisor.h"
#include "control/TServerControl.h"
#include "ui/TFileDialogs.h"

// The operator window on the offscreen platform, built on a shared context in
// a temporary folder and the LIS test database: its start-up, the tab it
// shows, the view modes, loading and saving the settings, the server switch,
// the database retries, the start-with-the-session entry, hiding and showing,
// the log view and the end.

namespace {

using namespace Qt::Literals::StringLiterals;
// Follows the "Servidor ativo" line in the log when the list of permitted addresses is empty, as
// it is in the default configuration used by ActivateOnFixedPort.
const QString kAnyAddress = u"[AVISO] Nenhum endereço permitido configurado: qualquer endereço pode conectar"_s;
using uitest::TLisDatabase;
using uitest::TModalDriver;
using uitest::TWindowContext;

// QUILLON_VERSION comes from the build and must expand to a string literal, or QStringLiteral does
// not compile.
const QString kVersion = QStringLiteral(QUILLON_VERSION);
// This and kActivationProblem are compared with the title of a message box; the text of the box
// carries the error itself.
const QString kDatabaseProblem = u"Ops! Houve um problema ao tentar conectar no banco de dados."_s;
const QString kActivationProblem = u"Ops! Houve um problema ao ativar o servidor."_s;

// GoogleTest builds a new fixture object for each test, so the context member gives each one its
// own folders, configuration and window, and nothing saved by one test is seen by the next.
class TFMainFormTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so a test does not go on to report
    // dozens of wrong labels when the real trouble is a missing database or folder.
    void SetUp() override
    {
        // The shared database keeps its set-up failure as a text; an empty text means it was made.
        // Streaming the text puts the cause in the test report.
        ASSERT_TRUE(TLisDatabase::Instance().error.isEmpty()) << TLisDatabase::Instance().error.toStdString();
        ASSERT_TRUE(context.folder.isValid() && context.configHome.isValid());
    }

    // A window on the LIS test database with a complete analyzer.
    TFMainForm& CreateReachable(const std::function<void(TConfigValues&)>& pChange = {})
    {
        // The configuration is written before the window is created, since start-up reads it.
        // pChange runs after Reachable(), so a test can override a value that Reachable() sets,
        // such as the database server or the port.
        context.WriteConfig([&](TConfigValues pValues) {
            pValues = TWindowContext::Reachable(pValues);
            // The default argument is an empty std::function; calling it would throw
            // std::bad_function_call.
            if (pChange) {
                pChange(pValues);
            }
            return pValues;
        });
        return context.Create();
    }

    // configHome is a temporary folder of the context, so the entries made here do not touch the
    // real session of whoever runs the tests.
    QString AutostartFolder() const { return context.configHome.filePath(u"autostart"_s); }
    QString EntryFile() const
    {
        // The instance name is part of the file name: an instance named "abc" has "Quillon
        // abc.desktop". The plain "Quillon.desktop" is the legacy name, which start-up removes.
        return AutostartFolder() + u"/Quillon "_s + context.global->instanceName + u".desktop"_s;
    }

    // Public to the tests as the way to the window, the shared objects in global, the recorded
    // boxes and both folders. Its form exists after Create() and can be dropped and made again
    // within one test.
    TWindowContext context;
};

// ---- Start-up

TEST_F(TFMainFormTest, StartUpWithReachableDatabase)
{
    TFMainForm& form = CreateReachable();

    // The two blanks after "Quillon:" are part of the caption. The name in brackets comes from the
    // analyzer settings, the version from the build.
    EXPECT_EQ(form.windowTitle(), u"Quillon:  Aparelho: [XL 200] Versão: "_s + kVersion);
    // Qt's display name would be appended to every other window's title.
    EXPECT_TRUE(QApplication::applicationDisplayName() != form.windowTitle());
    EXPECT_EQ(context.TabText("tsDatabase"), u"Banco de dados: CONECTADO"_s);
    auto* status = context.W<QLabel>("lbStatusDatabase");
    // isHidden() is used because the window has not been shown yet: isVisible() would be false for
    // each child, whereas isHidden() tells whether the widget itself was hidden.
    EXPECT_FALSE(status->isHidden());
    EXPECT_EQ(status->text(), u"Conectado com sucesso!"_s);
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(Qt::darkGreen));
    EXPECT_TRUE(status->font().bold());
    // The timer runs while the database is out of reach; after a successful first attempt there is
    // nothing to retry.
    EXPECT_FALSE(form.DatabaseSupervisor().RetryTimer().isActive());

    // The LIS analyzers with the ASTM interface, by description, standing on apa_cod 2.
    auto* analyzers = context.W<QComboBox>("lcbAnalyzers");
    // Fatal, because the lines below read the items by index. The analyzer with code 3 speaks
    // another interface and is left out, so codes 1, 2 and 4 make the three items.
    ASSERT_EQ(analyzers->count(), 3);
    EXPECT_EQ(analyzers->itemText(0), u"Bioquímica BX-200"_s);
    EXPECT_EQ(analyzers->itemText(1), u"Hematologia HX-5 Diff"_s);
    EXPECT_EQ(analyzers->itemText(2), u"Imunoensaio IM-40 (sala 2)"_s);
    EXPECT_EQ(analyzers->currentText(), u"Hematologia HX-5 Diff"_s);
    EXPECT_EQ(analyzers->currentData().toInt(), 2);
    EXPECT_TRUE(context.LogView().contains(u"[OK] Conectado ao banco de dados."_s))
        << context.LogView().join(u"|"_s).toStdString();

    // Save and cancel stand where "Modo administrador" stands, hidden in the user view.
    EXPECT_EQ(context.W("btnSaveChanges")->x(), 8);
    EXPECT_EQ(context.W("btnCancelChanges")->x(), 134);
    EXPECT_TRUE(context.W("btnSaveChanges")->isHidden());
    EXPECT_FALSE(context.W("btnAdminMode")->isHidden());
    // The switch belongs to the administrator group, and start-up ends in the user view.
    EXPECT_FALSE(context.W("btnActive")->isEnabled());

    form.ShowAfterCreate();
    ASSERT_TRUE(form.isVisible());
    // Database open, analyzer complete, server inactive: the connectivity tab.
    EXPECT_EQ(context.CurrentTab(), u"tsConectivity"_s);
    // A start without trouble must not stop the operator with a message box.
    EXPECT_TRUE(context.boxes.empty());
}

TEST_F(TFMainFormTest, StartUpWithUnreachableDatabase)
{
    // The lambda needs this to reach the context of the fixture; CreateReachable() is not used
    // because it would point the settings at the working database.
    context.WriteConfig([this](TConfigValues pValues) { return context.Unreachable(pValues); });
    TFMainForm& form = context.Create();

    EXPECT_EQ(context.TabText("tsDatabase"), u"Banco de dados: ERRO"_s);
    auto* status = context.W<QLabel>("lbStatusDatabase");
    EXPECT_FALSE(status->isHidden());
    EXPECT_EQ(status->text(), u"Nao foi possivel conectar no banco de dados. Tentando novamente a cada 5 segundos."_s);
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_TRUE(form.DatabaseSupervisor().RetryTimer().isActive());
    // In milliseconds: the 5 seconds that the label and the log line announce.
    EXPECT_EQ(form.DatabaseSupervisor().RetryTimer().interval(), 5000);
    // The list is read from the database, so without a connection it stays empty.
    EXPECT_EQ(context.W<QComboBox>("lcbAnalyzers")->count(), 0);
    const QStringList log = context.LogView();
    // Guards the reads of the last two lines below, which would run past the front of a shorter
    // list.
    ASSERT_GE(log.size(), 2);
    // Compared by prefix, since the rest of the line is the error reported for the connection. The
    // order matters too: first the error, then the announcement of the retry.
    EXPECT_TRUE(log.at(log.size() - 2).startsWith(u"[ERRO] Sem conexao com o banco de dados: "_s))
        << log.join(u"|"_s).toStdString();
    EXPECT_EQ(log.constLast(), u"[INFO] Nova tentativa em 5 segundos."_s);
    // The rest of the start-up still ran.
    EXPECT_EQ(context.W<QLineEdit>("eTcpPort")->text(), u"6000"_s);
    EXPECT_EQ(context.W("btnSaveChanges")->x(), 8);

    form.ShowAfterCreate();
    // The closed database outranks the inactive server, which would otherwise have brought up
    // tsConectivity.
    EXPECT_EQ(context.CurrentTab(), u"tsDatabase"_s);
    // The failure is told by the label and the log alone; a box at start-up would wait for an
    // operator who may not be there.
    EXPECT_TRUE(context.boxes.empty());
}

// A start-up step that fails (one that throws ends the remaining steps with
// one log line) still leaves the window in the user view, as a start without
// failures does: the administrator group disabled, save and cancel hidden in
// their place beside "Modo administrador".
TEST_F(TFMainFormTest, StartUpEndsInTheUserViewWhateverStepFails)
{
    // A listener on every address: the server cannot take its port.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    // Zero-initialised, so the port is 0 and bind() lets the system pick a free one. The port
    // picked is read back with getsockname() below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to every local address, so that the server finds the port taken whichever address it
    // listens on.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket only has to hold the port; no connection is accepted on it.
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port is stored in network byte order. Port 6000 is 0x1770; read on a little-endian
    // machine without the swap it would be 0x7017, that is 28695.
    const int takenPort = ntohs(address.sin_port);

    // One start-up per row: fail breaks one thing, on disk or in the values, and the checks after
    // the start are the same for all rows.
    struct TRow
    {
        const char* name;
        // Prepares the failure; the configuration's changes, beside those of a reachable database.
        std::function<void(TWindowContext&, TConfigValues&)> fail;
        // A line the failure leaves in the log view.
        QString logged;
    };
    // The last row breaks nothing and is the yardstick: the view after each failure must equal the
    // one after a clean start. Its "[OK] " matches the single line about the database, as the
    // server is not activated there.
    const TRow rows[] = {
        {.name = "the start-with-the-session entry cannot be removed",
         .fail =
             [](TWindowContext& pContext, TConfigValues&) {
                 // The entry is a folder with a file in it.
                 ASSERT_TRUE(QDir().mkpath(pContext.configHome.filePath(u"autostart/Quillon "_s)
                                           + pContext.global->instanceName + u".desktop/inside"_s));
             },
         .logged = u"[ERRO] FormCreate: "_s},
        {.name = "the database cannot be reached",
         .fail = [](TWindowContext& pContext,
                    TConfigValues& pValues) { pValues.myDBInfo.database = pContext.folder.filePath(u"missing.fdb"_s); },
         .logged = u"[ERRO] Sem conexao com o banco de dados: "_s},
        {.name = "the server cannot take its port",
         .fail =
             [takenPort](TWindowContext&, TConfigValues& pValues) {
                 // Both values are needed: the taken port makes the activation fail, and
                 // activeServerOnStart makes start-up try it at all.
                 pValues.tcpServer.port = takenPort;
                 pValues.activeServerOnStart = true;
             },
         .logged = u"[ERRO] -> ActiveSocket(): "_s},
        {.name = "nothing fails", .fail = [](TWindowContext&, TConfigValues&) {}, .logged = u"[OK] "_s},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A context per row, because each row needs a start-up of its own and the first one leaves
        // a folder behind in configHome. The window of the fixture is not created in this test.
        TWindowContext window;
        ASSERT_TRUE(window.folder.isValid() && window.configHome.isValid());
        window.WriteConfig([&](TConfigValues pValues) {
            pValues = TWindowContext::Reachable(pValues);
            // Runs after Reachable(), so its changes win, and before Create(), so the broken entry
            // is on disk when start-up comes to it.
            row.fail(window, pValues);
            return pValues;
        });
        TFMainForm& form = window.Create();

        // Exactly one line: the failure is reported, and not reported twice. The whole log is
        // printed on a mismatch, to show which step spoke instead.
        EXPECT_EQ(window.LogView().filter(row.logged).size(), 1) << window.LogView().join(u"|"_s).toStdString();
        // A sample from the different pages, since a start-up step that ends early could leave a
        // part of the administrator group enabled.
        for (const char* name : {"eServerDB", "eTcpPort", "btnActive", "DBGrid1", "cbActiveServerOnStart"}) {
            EXPECT_FALSE(window.W(name)->isEnabled()) << name;
        }
        for (const char* name : {"btnSaveChanges", "btnCancelChanges"}) {
            EXPECT_TRUE(window.W(name)->isHidden()) << name;
        }
        for (const char* name : {"btnAdminMode", "btnHide", "btnClose"}) {
            EXPECT_FALSE(window.W(name)->isHidden()) << name;
        }
        // The positions show that the buttons were moved over "Modo administrador" even when
        // another step failed.
        EXPECT_EQ(window.W("btnSaveChanges")->x(), 8);
        EXPECT_EQ(window.W("btnCancelChanges")->x(), 134);
        form.ShowAfterCreate();
        EXPECT_TRUE(form.isVisible());
        // Asked again after the show: showing a parent also shows its children, except those
        // hidden explicitly.
        EXPECT_TRUE(window.W("btnSaveChanges")->isHidden());
    }
    // Held until here, so that the port stays taken while the rows run.
    close(taken);
}

// What the operator clicks and what the window hands to the control layer
// keep their names as slots of the window.
TEST_F(TFMainFormTest, TheWindowsOperationsAreSlots)
{
    const TFMainForm& form = CreateReachable();
    // Signatures in the normalised form of Qt: no blanks, and a const reference written as the
    // plain type. A slot taking const QString& is therefore found as "DoLog(QString)".
    const char* const names[] = {
        "btnAdminModeClick()",
        "btnSaveChangesClick()",
        "btnCancelChangesClick()",
        "btnSelectDatabaseClick()",
        "btnSelectDirectoryClick()",
        "cbStartWithWindowsClick()",
        "btnHideClick()",
        "Mostrar1Click()",
        "btnCloseClick()",
        "DoLog(QString)",
        "NotifyError(QString,QString,QString)",
        "btnActiveClick()",
        "ActiveSocket()",
        "DeactiveSocket()",
        "EnableComponents(bool)",
        "StopServer()",
        "IsDatabaseAcessible()",
        "TryConnectDatabase()",
        "ScheduleDatabaseReconnect()",
        "tmrReconnectDBTimer()",
        "LoadAnalyzersFromDB()",
        "btnTestDBClick()",
    };
    for (const char* name : names) {
        // indexOfSlot() gives -1 when there is no such slot. A method that exists but is not
        // declared as a slot gives -1 as well, which is the regression this catches.
        EXPECT_GE(form.metaObject()->indexOfSlot(name), 0) << name;
    }
}

// ---- The tab shown each time the window becomes visible

TEST_F(TFMainFormTest, FormShowChoosesTheFirstTabThatNeedsAttention)
{
    TFMainForm& form = CreateReachable();
    // The server switch is enabled in the administrator view only.
    form.ApplyViewMode(TFMainForm::vmAdmin);
    const quint16 port = controltest::FreePort();
    // The server switch refuses port 0, so without a real port the activation below would fail for
    // the wrong reason.
    ASSERT_NE(port, 0);
    auto* tcpPort = context.W<QLineEdit>("eTcpPort");
    tcpPort->setText(QString::number(port));
    context.Click("btnActive");
    // The first row needs the database open, the analyzer complete and the server active at once;
    // the later rows each take away from that state.
    ASSERT_TRUE(form.ServerControl().Active());

    // change spoils the state while the window is hidden, undo restores it for the next row.
    struct TRow
    {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        QString tab;
    };
    auto* name = context.W<QLineEdit>("eAnalyzerName");
    auto* analyzers = context.W<QComboBox>("lcbAnalyzers");
    auto* directory = context.W<QLineEdit>("eAnalyzerDirectoryToResults");
    // The order of the checks can be read from the rows: database, then analyzer, then
    // connectivity, and the log when nothing is amiss. The last row breaks two at once to show
    // that the database wins. It must stay last, since its undo restores the name but does not
    // open the database again.
    const TRow rows[] = {
        {"everything in order", [] {}, [] {}, u"tsLogs"_s},
        {"no analyzer name", [&] { name->clear(); }, [&] { name->setText(u"XL 200"_s); }, u"tsAnalyzer"_s},
        {"no LIS analyzer",
         [&] { analyzers->setCurrentIndex(-1); },
         [&] { analyzers->setCurrentIndex(1); },
         u"tsAnalyzer"_s},
        {"no results directory",
         [&] { directory->clear(); },
         [&] { directory->setText(u"/tmp/r"_s); },
         u"tsAnalyzer"_s},
        {"no port", [&] { tcpPort->clear(); }, [&] { tcpPort->setText(QString::number(port)); }, u"tsConectivity"_s},
        {"server inactive",
         [&] { context.Click("btnActive"); },
         [&] { context.Click("btnActive"); },
         u"tsConectivity"_s},
        {"database closed and an empty name",
         [&] {
             // Alone, the empty name would lead to tsAnalyzer; with the database closed as well,
             // tsDatabase must come first.
             name->clear();
             // The connection is shared and is handled under dbLock. The guard ends with this
             // lambda, before form.show() looks at the database.
             std::lock_guard guard(context.global->dbLock);
             context.global->myDB.Disconnect();
         },
         [&] { name->setText(u"XL 200"_s); },
         u"tsDatabase"_s},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The tab is chosen when the window becomes visible, so it has to be hidden first; show()
        // on a visible window would change nothing.
        form.hide();
        row.change();
        // No row ends on tsOptions, so the tab found after the show must have been chosen by it
        // and cannot be left over from the row before.
        context.W<QTabWidget>("PageControl1")->setCurrentWidget(context.W("tsOptions"));
        form.show();
        EXPECT_EQ(context.CurrentTab(), row.tab);
        // Comes after the check, with the window visible; the next row hides it again before
        // making its change.
        row.undo();
    }
    // The closed database arms the retry timer.
    EXPECT_TRUE(form.DatabaseSupervisor().RetryTimer().isActive());
    EXPECT_EQ(form.DatabaseSupervisor().RetryTimer().interval(), 5000);
}

// ---- View modes

TEST_F(TFMainFormTest, ViewModesEnableTheAdministratorGroupAndSwapTheButtons)
{
    TFMainForm& form = CreateReachable();
    // Each administrator row's label greys with its control.
    const QStringList adminGroup = {u"Label2"_s,
                                    u"Label3"_s,
                                    u"Label4"_s,
                                    u"Label5"_s,
                                    u"Label6"_s,
                                    u"Label8"_s,
                                    u"Label9"_s,
                                    u"Label10"_s,
                                    u"lbDialect"_s,
                                    u"Label11"_s,
                                    u"Label13"_s,
                                    u"eServerDB"_s,
                                    u"ePortDB"_s,
                                    u"eUserDB"_s,
                                    u"ePasswordDB"_s,
                                    u"eDatabaseDB"_s,
                                    u"btnSelectDatabase"_s,
                                    u"btnTestDB"_s,
                                    u"eAnalyzerName"_s,
                                    u"lcbAnalyzers"_s,
                                    u"DBGrid1"_s,
                                    u"cbDialect"_s,
                                    u"eAnalyzerDirectoryToResults"_s,
                                    u"btnSelectDirectory"_s,
                                    u"cbEncoding"_s,
                                    u"lbIPs"_s,
                                    u"eIPs"_s,
                                    u"lbPort"_s,
                                    u"eTcpPort"_s,
                                    u"btnActive"_s,
                                    u"lbMaxConnections"_s,
                                    u"eMaxConnections"_s,
                                    u"lbAllowedHosts"_s,
                                    u"eAllowedHosts"_s,
                                    u"cbLinkMode"_s,
                                    u"eClientHost"_s,
                                    u"eClientPort"_s,
                                    u"eSerialDevice"_s,
                                    u"cbBaudRate"_s,
                                    u"cbDataBits"_s,
                                    u"cbParity"_s,
                                    u"cbStopBits"_s,
                                    u"cbFlowControl"_s,
                                    u"eReconnectSeconds"_s,
                                    u"cbStartWithWindows"_s,
                                    u"cbStartMinimized"_s,
                                    u"cbActiveServerOnStart"_s};
    // Every edit and every check box is in the group.
    const QList<QLineEdit*> edits = form.findChildren<QLineEdit*>();
    for (const QLineEdit* edit : edits) {
        // Edits without an object name are passed over: Qt makes some of its own inside composite
        // widgets, and these follow their parent. A named edit outside the list fails the test, so
        // a new setting cannot be left open to the user view by oversight.
        if (!edit->objectName().isEmpty()) {
            EXPECT_TRUE(adminGroup.contains(edit->objectName())) << edit->objectName().toStdString();
        }
    }
    const QList<QCheckBox*> checks = form.findChildren<QCheckBox*>();
    for (const QCheckBox* check : checks) {
        // There is no exception for unnamed check boxes here: one without an object name fails the
        // test too.
        EXPECT_TRUE(adminGroup.contains(check->objectName())) << check->objectName().toStdString();
    }
    const QStringList outside = {u"lbStatusDatabase"_s,
                                 u"txtStatus"_s,
                                 u"lbLogs"_s,
                                 u"mmoLogs"_s,
                                 u"btnAdminMode"_s,
                                 u"btnHide"_s,
                                 u"btnClose"_s};

    // Start-up left the user view, so this order covers both directions of the switch, and vmAdmin
    // is checked again after a vmUser.
    for (const auto mode : {TFMainForm::vmAdmin, TFMainForm::vmUser, TFMainForm::vmAdmin}) {
        const bool admin = mode == TFMainForm::vmAdmin;
        SCOPED_TRACE(admin ? "vmAdmin" : "vmUser");
        form.ApplyViewMode(mode);
        for (const QString& name : adminGroup) {
            QWidget* widget = form.findChild<QWidget*>(name);
            ASSERT_NE(widget, nullptr) << name.toStdString();
            // isEnabled() also takes the parents into account, so in vmAdmin a disabled page or
            // group box around the control would show up here.
            EXPECT_EQ(widget->isEnabled(), admin) << name.toStdString();
        }
        for (const QString& name : outside) {
            // The membership mark is a dynamic property. On a widget that was not marked
            // property() gives an invalid value, which reads as false.
            EXPECT_FALSE(form.findChild<QWidget*>(name)->property("adminGroup").toBool()) << name.toStdString();
        }
        // The two sets of buttons share one place, so exactly one set may be shown: in vmAdmin
        // save and cancel, in vmUser the other three.
        EXPECT_EQ(context.W("btnAdminMode")->isHidden(), admin);
        EXPECT_EQ(context.W("btnHide")->isHidden(), admin);
        EXPECT_EQ(context.W("btnClose")->isHidden(), admin);
        EXPECT_EQ(context.W("btnSaveChanges")->isHidden(), !admin);
        EXPECT_EQ(context.W("btnCancelChanges")->isHidden(), !admin);
    }

    // The server state sets the port controls, the next view mode sets them again.
    context.W<QLineEdit>("eTcpPort")->setText(QString::number(controltest::FreePort()));
    context.Click("btnActive");
    ASSERT_TRUE(form.ServerControl().Active());
    // A running server locks its port and address fields although the view mode is vmAdmin.
    EXPECT_FALSE(context.W("eTcpPort")->isEnabled());
    EXPECT_FALSE(context.W("lbIPs")->isEnabled());
    form.ApplyViewMode(TFMainForm::vmAdmin);
    // The server is still active here. ApplyViewMode() sets the whole group from the mode alone,
    // so whoever calls it while the server runs gets the port field enabled again.
    EXPECT_TRUE(context.W("eTcpPort")->isEnabled());
    EXPECT_TRUE(context.W("lbIPs")->isEnabled());
}

// "Modo administrador" through the real dialogs: the first time it defines
// the password, afterwards the login guards the view; a wrong password or a
// cancel leaves the user view.
TEST_F(TFMainFormTest, AdminModeButtonGoesThroughTheLogin)
{
    // Without a stored password the first click leads to the dialog that defines one, not to the
    // login.
    CreateReachable([](TConfigValues& pValues) { pValues.adminPassword.clear(); });
    // Types as an operator would, through key events. The text is selected first so that the typed
    // one replaces it. An ASSERT in here ends this lambda alone, not the test.
    const auto type = [](QDialog& pDialog, const char* pEdit, const QString& pText) {
        auto* edit = pDialog.findChild<QLineEdit*>(QString::fromLatin1(pEdit));
        ASSERT_NE(edit, nullptr) << pEdit;
        edit->selectAll();
        QTest::keyClicks(edit, pText);
    };
    const QString password = u"Segredo-de-teste-7"_s;
    {
        // Installed before the click, because a modal dialog runs its own event loop and the click
        // does not return until the dialog has closed. The inner scope ends the driver before the
        // next dialog.
        TModalDriver driver([&](QDialog& pDialog) {
            type(pDialog, "ePassword", password);
            type(pDialog, "eConfirmPassword", password);
            // Return in the second edit accepts the dialog; the password has to be typed alike in
            // both.
            QTest::keyClick(pDialog.findChild<QLineEdit*>(u"eConfirmPassword"_s), Qt::Key_Return);
        });
        context.Click("btnAdminMode");
    }
    EXPECT_TRUE(context.W("btnAdminMode")->isHidden());
    EXPECT_TRUE(context.W("eServerDB")->isEnabled());
    // The definition is an activity line like any other: in the file and the view.
    EXPECT_EQ(context.LogView().filter(u"[INFO] Senha do administrador definida."_s).size(), 1);
    // Back to the user view, where "Modo administrador" can be clicked again for the attempts
    // below.
    context.Click("btnCancelChanges");
    EXPECT_FALSE(context.W("btnAdminMode")->isHidden());

    struct TAttempt
    {
        const char* name;
        QString typed;  // empty: the login is cancelled with Escape
        bool admin;
    };
    // The right password comes last, since it leaves the window in the administrator view, where
    // the button for a further attempt is hidden.
    const TAttempt attempts[] = {
        {"cancelled", QString(), false}, {"wrong then cancelled", u"errada"_s, false}, {"right", password, true}};
    for (const TAttempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        // Emptied for each attempt, so that the count below is of this attempt alone.
        context.boxes.clear();
        {
            TModalDriver driver([&](QDialog& pDialog) {
                auto* edit = pDialog.findChild<QLineEdit*>(u"ePassword"_s);
                ASSERT_NE(edit, nullptr);
                if (!attempt.typed.isEmpty()) {
                    type(pDialog, "ePassword", attempt.typed);
                    QTest::keyClick(edit, Qt::Key_Return);
                }
                // After the right password Return has closed the dialog and Escape is not sent.
                // After a wrong one the dialog stays open, and without the Escape the click would
                // not come back.
                if (pDialog.isVisible()) {
                    QTest::keyClick(edit, Qt::Key_Escape);
                }
            });
            context.Click("btnAdminMode");
        }
        EXPECT_EQ(context.W("btnAdminMode")->isHidden(), attempt.admin);
        EXPECT_EQ(context.W("eServerDB")->isEnabled(), attempt.admin);
        const bool wrong = attempt.typed == u"errada"_s;
        // One box for the wrong password, none for a cancel or a success. Fatal, because front()
        // on an empty list is undefined.
        ASSERT_EQ(context.boxes.size(), wrong ? 1U : 0U);
        if (wrong) {
            EXPECT_EQ(context.boxes.front().text, u"Senha inválida."_s);
        }
    }
    // Nothing of the password reaches the log.
    QFile log(context.global->logFileName);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // By now the password has been typed for the definition and for the login. It is plain ASCII,
    // so its Latin-1 bytes are the ones a UTF-8 log would hold.
    EXPECT_FALSE(log.readAll().contains(password.toLatin1()));
}

// ---- Loading and saving the settings

TEST_F(TFMainFormTest, SettingsLoadIntoTheControls)
{
    // Values that differ from the defaults, so that a control which is not loaded does not pass by
    // chance. The exam with id 0 is loaded and shown like the other; it is saving that drops it.
    TFMainForm& form = CreateReachable([](TConfigValues& pValues) {
        pValues.myDBInfo.user = u"leitor"_s;
        pValues.myDBInfo.password = u"segredo"_s;
        pValues.analyzer.dialect = u"astm4"_s;
        pValues.analyzer.AddExam(12, u"Hemograma"_s, u"HB,HT"_s);
        pValues.analyzer.AddExam(0, u"zero"_s, QString());
        pValues.tcpServer.encoding = 30;
        pValues.tcpServer.port = 6123;
        pValues.activeServerOnStart = false;
        pValues.startMinimized = true;
    });

    EXPECT_EQ(context.W<QLineEdit>("eServerDB")->text(), QString());
    EXPECT_EQ(context.W<QLineEdit>("ePortDB")->text(), u"3050"_s);
    EXPECT_EQ(context.W<QLineEdit>("eUserDB")->text(), u"leitor"_s);
    auto* password = context.W<QLineEdit>("ePasswordDB");
    EXPECT_EQ(password->text(), u"segredo"_s);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(context.W<QLineEdit>("eDatabaseDB")->text(), TLisDatabase::Instance().path);
    EXPECT_EQ(context.W<QLineEdit>("eAnalyzerName")->text(), u"XL 200"_s);
    EXPECT_EQ(context.W<QLineEdit>("eAnalyzerDirectoryToResults")->text(), u"/tmp/resultados"_s);
    // Filled through the folder dialog, so typing is refused; setText() from code still works,
    // which other tests rely on.
    EXPECT_TRUE(context.W<QLineEdit>("eAnalyzerDirectoryToResults")->isReadOnly());
    EXPECT_EQ(context.W<QComboBox>("cbDialect")->currentText(), u"ASTM4"_s);
    EXPECT_EQ(context.W<QComboBox>("cbEncoding")->currentText(), u"UTF-16 (Unicode)"_s);
    EXPECT_EQ(context.W<QLineEdit>("eTcpPort")->text(), u"6123"_s);
    EXPECT_FALSE(context.W<QCheckBox>("cbActiveServerOnStart")->isChecked());
    EXPECT_FALSE(context.W<QCheckBox>("cbStartWithWindows")->isChecked());
    EXPECT_TRUE(context.W<QCheckBox>("cbStartMinimized")->isChecked());
    EXPECT_TRUE(context.W<QLineEdit>("eIPs")->isReadOnly());
    EXPECT_TRUE(context.W<QLineEdit>("eIPs")->text().contains(u"127.0.0.1"_s));

    // The exam grid, every row of the configuration in order.
    auto* grid = context.W<QTableView>("DBGrid1");
    QAbstractItemModel* model = grid->model();
    // Two rows, the one with id 0 included: loading does not filter.
    ASSERT_EQ(model->rowCount(), 2);
    ASSERT_EQ(model->columnCount(), 3);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), u"id"_s);
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), u"description"_s);
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), u"attributes"_s);
    EXPECT_EQ(grid->horizontalHeader()->sectionSize(0), 30);
    EXPECT_EQ(grid->horizontalHeader()->sectionSize(1), 152);
    EXPECT_EQ(grid->horizontalHeader()->sectionSize(2), 286);
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), u"12"_s);
    EXPECT_EQ(model->data(model->index(0, 2)).toString(), u"HB,HT"_s);
    EXPECT_EQ(model->data(model->index(1, 1)).toString(), u"zero"_s);
    // The cells are edited in place, and SaveWritesTheControlsAndReturnsToTheUserView depends on
    // that for its changes through the model.
    EXPECT_TRUE(model->flags(model->index(0, 1)) & Qt::ItemIsEditable);

    // The fixed lists.
    auto* dialects = context.W<QComboBox>("cbDialect");
    QStringList dialectItems;
    for (int i = 0; i < dialects->count(); ++i) {
        dialectItems.append(dialects->itemText(i));
    }
    // The order is part of the check, because DialectAndEncodingItemsMapBothWays refers to the
    // items by index.
    EXPECT_EQ(dialectItems,
              (QStringList{u"Automatico (legado)"_s, u"ASTM"_s, u"ASTM2"_s, u"ASTM4"_s, u"Meril"_s, u"Miura"_s}));
    auto* encodings = context.W<QComboBox>("cbEncoding");
    QStringList encodingItems;
    for (int i = 0; i < encodings->count(); ++i) {
        encodingItems.append(encodings->itemText(i));
    }
    EXPECT_EQ(encodingItems, (QStringList{u"ASCII"_s, u"UTF-8"_s, u"UTF-16 (Unicode)"_s, u"IS-8859-1 (Latin)"_s}));
    // The codes run in tens, one step per item: 10 is item 0, 30 is item 2 and 40 is item 3. A
    // code in between, such as 41, has no item and gives -1, the combo box's value for no
    // selection.
    EXPECT_EQ(TFMainForm::GetIndexForEncoding(10), 0);
    EXPECT_EQ(TFMainForm::GetIndexForEncoding(40), 3);
    EXPECT_EQ(TFMainForm::GetIndexForEncoding(41), -1);

    // The fixed look.
    EXPECT_EQ(form.size(), QSize(679, 394));
    // Equal limits fix the size, which also fits the missing maximise button below.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    auto* logs = context.W<QPlainTextEdit>("mmoLogs");
    EXPECT_TRUE(logs->isReadOnly());
    // The log view is greyed while the server is inactive; activating it enables the view, as
    // ActivateOnFixedPort() checks.
    EXPECT_FALSE(logs->isEnabled());
    EXPECT_EQ(logs->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(logs->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    auto* online = context.W<QLabel>("txtStatus");
    EXPECT_EQ(online->text(), u"Online!"_s);
    // "Online!" is set from the start and merely shown and hidden with the state of the server.
    EXPECT_TRUE(online->isHidden());
    EXPECT_TRUE(online->font().bold());
    EXPECT_EQ(context.TabText("tsOptions"), u"Opcoes"_s);
    EXPECT_EQ(context.TabText("tsAnalyzer"), u"Aparelho"_s);
    EXPECT_EQ(context.TabText("tsConectivity"), u"Conectividade"_s);
    EXPECT_EQ(context.TabText("tsLogs"), u"Logs"_s);
}

// What the controls hold goes to the file, and a new start reads it back.
TEST_F(TFMainFormTest, SaveWritesTheControlsAndReturnsToTheUserView)
{
    // Values chosen to show what loading and saving change: upper case in the dialect, blanks
    // around exam texts, ids that are not positive and an encoding code without an item.
    TFMainForm& form = CreateReachable([](TConfigValues& pValues) {
        // No port; a host name that never resolves.
        pValues.myDBInfo.server = u"dbhost.invalid"_s;
        pValues.analyzer.dialect = u"MERIL"_s;
        pValues.analyzer.corvelId = 3;
        pValues.analyzer.AddExam(5, u"  Hemograma \t"_s, u" HB , HT "_s);
        pValues.analyzer.AddExam(0, u"zero"_s, u"X"_s);
        pValues.analyzer.AddExam(-3, u"negativo"_s, u"Y"_s);
        pValues.analyzer.AddExam(7, u"Glicose"_s, QString());
        pValues.tcpServer.encoding = 50;
    });
    EXPECT_EQ(context.W<QLineEdit>("eServerDB")->text(), u"dbhost.invalid"_s);
    // The configured server holds a host without a port part, so the port edit is empty instead of
    // showing a default.
    EXPECT_EQ(context.W<QLineEdit>("ePortDB")->text(), QString());
    EXPECT_EQ(context.W<QComboBox>("cbDialect")->currentText(), u"Meril"_s);
    // Code 50 has no item. The combo box shows nothing, and the save further down must bring the
    // 50 back unchanged.
    EXPECT_EQ(context.W<QComboBox>("cbEncoding")->currentIndex(), -1);

    form.ApplyViewMode(TFMainForm::vmAdmin);
    // A row appended in the grid and left without an id is dropped; a text in
    // the id column is refused.
    QAbstractItemModel* model = context.W<QTableView>("DBGrid1")->model();
    auto* grid = context.W<QTableView>("DBGrid1");
    // Row 3 is the last of the four loaded. Pressing Down on the last row appends an empty one,
    // which makes five.
    grid->setCurrentIndex(model->index(3, 1));
    QTest::keyClick(grid, Qt::Key_Down);
    ASSERT_EQ(model->rowCount(), 5);
    EXPECT_TRUE(model->setData(model->index(4, 1), u"sem id"_s));
    // setData() returns false for a text that is no number and the id stays empty, so the row
    // counts as having no id and is dropped on saving.
    EXPECT_FALSE(model->setData(model->index(4, 0), u"abc"_s));
    // Shows that the outer blanks go and the rest stays: " GLI ;" is saved as "GLI ;".
    EXPECT_TRUE(model->setData(model->index(3, 2), u" GLI ;"_s));
    // The name is saved with its blanks, but the caption shows it trimmed, as the checks below
    // tell.
    context.W<QLineEdit>("eAnalyzerName")->setText(u" Novo nome "_s);
    context.W<QCheckBox>("cbActiveServerOnStart")->setChecked(true);
    context.W<QLineEdit>("eTcpPort")->setText(u"6001"_s);

    context.Click("btnSaveChanges");

    EXPECT_TRUE(context.boxes.empty());
    EXPECT_TRUE(context.W("btnSaveChanges")->isHidden());
    EXPECT_FALSE(context.W("eServerDB")->isEnabled());
    EXPECT_EQ(form.windowTitle(), u"Quillon:  Aparelho: [Novo nome] Versão: "_s + kVersion);
    const TConfigValues saved = context.ConfigFromFile();
    // The file and the published values must agree after a save, otherwise the running program and
    // its next start would work with different settings.
    EXPECT_EQ(saved, *context.global->config.Snapshot());
    // Host and port are joined with a slash. The port edit was empty, so "dbhost.invalid" becomes
    // "dbhost.invalid/" with nothing after it.
    EXPECT_EQ(saved.myDBInfo.server, u"dbhost.invalid/"_s);
    EXPECT_EQ(saved.myDBInfo.database, TLisDatabase::Instance().path);
    EXPECT_EQ(saved.analyzer.name, u" Novo nome "_s);
    // No analyzer list without the database: nothing was chosen, and the
    // configured analyzer stays.
    EXPECT_EQ(context.W<QComboBox>("lcbAnalyzers")->count(), 0);
    // Compare AnalyzerListStandsOnTheConfiguredCode: there the list is loaded and nothing is
    // selected, and the save writes 0. Here the empty list must not wipe the code.
    EXPECT_EQ(saved.analyzer.corvelId, 3);
    EXPECT_EQ(saved.analyzer.dialect, u"meril"_s);
    // Five grid rows become two: ids 0 and -3 and the row without an id are dropped, 5 and 7 stay
    // in their order with their texts trimmed. The blanks inside "HB , HT" are kept.
    EXPECT_EQ(saved.analyzer.exams,
              (QList<TAnalyzerExam>{{5, u"Hemograma"_s, u"HB , HT"_s}, {7, u"Glicose"_s, u"GLI ;"_s}}));
    EXPECT_EQ(saved.tcpServer.encoding, 50);
    EXPECT_EQ(saved.tcpServer.port, 6001);
    EXPECT_TRUE(saved.activeServerOnStart);
}

TEST_F(TFMainFormTest, DialectAndEncodingItemsMapBothWays)
{
    TFMainForm& form = CreateReachable();
    struct TDialectRow
    {
        QString key;
        int item;
        QString saved;
    };
    // Matching ignores case and the saved key is in lower case: "Miura" selects item 5 and is
    // saved as "miura". An unknown or empty key falls back to item 0, saved as "auto".
    const TDialectRow dialects[] = {{u"auto"_s, 0, u"auto"_s},
                                    {u"ASTM"_s, 1, u"astm"_s},
                                    {u"astm2"_s, 2, u"astm2"_s},
                                    {u"Miura"_s, 5, u"miura"_s},
                                    {u"mindray"_s, 0, u"auto"_s},
                                    {QString(), 0, u"auto"_s}};
    for (const TDialectRow& row : dialects) {
        SCOPED_TRACE(row.key.toStdString());
        form.SelectDialectInCombo(row.key);
        EXPECT_EQ(context.W<QComboBox>("cbDialect")->currentIndex(), row.item);
        EXPECT_EQ(form.GetSelectedDialectKey(), row.saved);
    }
    // No selection at all must also give a usable key, not an empty one.
    context.W<QComboBox>("cbDialect")->setCurrentIndex(-1);
    EXPECT_EQ(form.GetSelectedDialectKey(), u"auto"_s);

    // Encoding codes without an item are saved back unchanged; an item gives its code.
    struct TEncodingRow
    {
        int code;
        int item;
        int chosenItem;
        int saved;
    };
    // Rows one and two have no item, and saving without a choice keeps 0 and 50. Row three keeps
    // item 0, code 10. Row four loads code 20 as item 1, then item 3 is chosen and 40 is saved.
    const TEncodingRow encodings[] = {{0, -1, -1, 0}, {50, -1, -1, 50}, {10, 0, 0, 10}, {20, 1, 3, 40}};
    for (const TEncodingRow& row : encodings) {
        SCOPED_TRACE(row.code);
        // The window already exists here, so the new code does not reach the combo box by itself;
        // the cancel below loads it.
        context.WriteConfig([&row](TConfigValues pValues) {
            pValues.tcpServer.encoding = row.code;
            return pValues;
        });
        form.ApplyViewMode(TFMainForm::vmAdmin);
        context.Click("btnCancelChanges");
        EXPECT_EQ(context.W<QComboBox>("cbEncoding")->currentIndex(), row.item);
        // Cancel has returned to the user view, so the administrator view is needed again before
        // the save.
        form.ApplyViewMode(TFMainForm::vmAdmin);
        context.W<QComboBox>("cbEncoding")->setCurrentIndex(row.chosenItem);
        context.Click("btnSaveChanges");
        EXPECT_EQ(context.ConfigFromFile().tcpServer.encoding, row.saved);
    }
}

TEST_F(TFMainFormTest, FailedSaveStaysInTheAdministratorView)
{
    TFMainForm& form = CreateReachable();
    // The window must be visible for the box to appear: NotifyError() on a hidden window writes to
    // the log alone, and the box count below would be 0.
    form.show();
    // The temporary file of the save cannot be made: a folder has its name.
    ASSERT_TRUE(QDir().mkpath(context.global->configFileName + u".tmp/inside"_s));
    // Taken before the click, to prove that the failed save left the old file whole, byte by byte.
    const QByteArray before = context.ConfigFileBytes();
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.W<QLineEdit>("eAnalyzerName")->setText(u"Outro"_s);

    context.Click("btnSaveChanges");

    ASSERT_EQ(context.boxes.size(), 1U);
    EXPECT_EQ(context.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(context.boxes[0].title, u"Nao foi possivel gravar o arquivo de configuracao."_s);
    EXPECT_FALSE(context.boxes[0].text.isEmpty());
    // The text of the box and the log line carry the same error; the line adds the method it came
    // from.
    EXPECT_EQ(context.LogView().constLast(), u"[ERRO] -> btnSaveChangesClick(): "_s + context.boxes[0].text);
    // Staying in the administrator view keeps what was typed on screen, so the operator can remove
    // the cause and save again.
    EXPECT_FALSE(context.W("btnSaveChanges")->isHidden());
    EXPECT_TRUE(context.W("eServerDB")->isEnabled());
    EXPECT_EQ(context.ConfigFileBytes(), before);
    // The values in memory are the new ones; the caption is not renewed.
    EXPECT_EQ(context.global->config.Snapshot()->analyzer.name, u"Outro"_s);
    // The caption is renewed after a successful save, so it still names the analyzer that the file
    // holds.
    EXPECT_TRUE(form.windowTitle().contains(u"[XL 200]"_s));
}

TEST_F(TFMainFormTest, PortThatIsNoIntegerStopsTheSaveBeforeAnythingIsPublished)
{
    TFMainForm& form = CreateReachable();
    form.show();
    const QByteArray before = context.ConfigFileBytes();
    // A copy of the values, not the pointer: the comparison must be with what was published before
    // the click.
    const TConfigValues published = *context.global->config.Snapshot();
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.W<QLineEdit>("eAnalyzerName")->setText(u"Outro"_s);
    // Digits around a letter: a conversion that stops at the first wrong character would take this
    // as 60.
    context.W<QLineEdit>("eTcpPort")->setText(u"60a0"_s);

    context.Click("btnSaveChanges");

    ASSERT_EQ(context.boxes.size(), 1U);
    EXPECT_EQ(context.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(context.boxes[0].text, u"'60a0' não é um valor inteiro válido"_s);
    // Unlike a failed write, which leaves the new values in memory, a text that cannot be
    // converted stops the save before the snapshot changes. "Outro" was valid and is still not
    // published.
    EXPECT_EQ(*context.global->config.Snapshot(), published);
    EXPECT_EQ(context.ConfigFileBytes(), before);
    EXPECT_FALSE(context.W("btnSaveChanges")->isHidden());
}

TEST_F(TFMainFormTest, ConnectionLimitAndAllowedHostsAreShownAndSaved)
{
    TFMainForm& form = CreateReachable();
    form.show();
    EXPECT_EQ(context.W<QLineEdit>("eMaxConnections")->text(), u"256"_s);
    EXPECT_EQ(context.W<QLineEdit>("eAllowedHosts")->text(), QString());
    EXPECT_EQ(context.W<QLabel>("lbMaxConnections")->text(), u"Conexões simultâneas"_s);
    EXPECT_EQ(context.W<QLabel>("lbAllowedHosts")->text(), u"Endereços permitidos"_s);
    // The second row puts the limit and the list back, which shows that clearing the edit really
    // empties a saved list.
    const struct
    {
        const char* name;
        QString maxConnections;
        QString allowedHosts;
        int savedMax;
        QStringList savedHosts;
        QString shown;  // eAllowedHosts after the save
    } rows[] = {
        {"one connection, commas and blanks",
         u"1"_s,
         u" 10.1.2.0/24,::1  fd00::/8 "_s,
         1,
         {u"10.1.2.0/24"_s, u"::1"_s, u"fd00::/8"_s},
         u"10.1.2.0/24, ::1, fd00::/8"_s},
        {"back to any address", u"256"_s, u""_s, 256, {}, u""_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        form.ApplyViewMode(TFMainForm::vmAdmin);
        context.W<QLineEdit>("eMaxConnections")->setText(row.maxConnections);
        context.W<QLineEdit>("eAllowedHosts")->setText(row.allowedHosts);
        context.Click("btnSaveChanges");
        EXPECT_TRUE(context.boxes.empty());
        const TConfigValues saved = context.ConfigFromFile();
        EXPECT_EQ(saved.tcpServer.maxConnections, row.savedMax);
        EXPECT_EQ(saved.tcpServer.allowedHosts.Entries(), row.savedHosts);
        // Cancel shows the configuration again, as read from the values.
        form.ApplyViewMode(TFMainForm::vmAdmin);
        context.Click("btnCancelChanges");
        // The list is written out from its entries, joined with a comma and a blank, so the text
        // typed by the operator comes back tidied.
        EXPECT_EQ(context.W<QLineEdit>("eAllowedHosts")->text(), row.shown);
        EXPECT_EQ(context.W<QLineEdit>("eMaxConnections")->text(), row.maxConnections);
    }
}

TEST_F(TFMainFormTest, InvalidConnectionSettingsStopTheSaveBeforeAnythingIsPublished)
{
    TFMainForm& form = CreateReachable();
    form.show();
    // The limit fails in two ways: 0 and -1 are integers below the minimum of 1, "2a" is no
    // integer. For the addresses the box names the entry at fault: in the fourth row the first one
    // is valid and 33 exceeds the 32 bits of an IPv4 address. Host names are refused.
    const struct
    {
        const char* name;
        QString maxConnections;
        QString allowedHosts;
        QString box;
    } rows[] = {
        {"limit 0", u"0"_s, u""_s, u"Conexões simultâneas: 0; informe um número inteiro de 1 em diante."_s},
        {"limit negative", u"-1"_s, u""_s, u"Conexões simultâneas: -1; informe um número inteiro de 1 em diante."_s},
        {"limit no integer", u"2a"_s, u""_s, u"'2a' não é um valor inteiro válido"_s},
        {"prefix 33",
         u"256"_s,
         u"10.1.2.0/24, 10.1.2.0/33"_s,
         u"Endereços permitidos: '10.1.2.0/33' não é válido; esperado: um endereço IPv4 ou IPv6, com /prefixo "
         u"opcional (192.168.0.20, 10.1.2.0/24, fd00::/8)."_s},
        {"host name",
         u"256"_s,
         u"analisador.local"_s,
         u"Endereços permitidos: 'analisador.local' não é válido; esperado: um endereço IPv4 ou IPv6, com /prefixo "
         u"opcional (192.168.0.20, 10.1.2.0/24, fd00::/8)."_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray before = context.ConfigFileBytes();
        const TConfigValues published = *context.global->config.Snapshot();
        // The row before left its box; without this the count below would grow from row to row.
        context.boxes.clear();
        form.ApplyViewMode(TFMainForm::vmAdmin);
        context.W<QLineEdit>("eMaxConnections")->setText(row.maxConnections);
        context.W<QLineEdit>("eAllowedHosts")->setText(row.allowedHosts);

        context.Click("btnSaveChanges");

        ASSERT_EQ(context.boxes.size(), 1U);
        EXPECT_EQ(context.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(context.boxes[0].text, row.box);
        // The rejected values must reach neither the published settings nor the file, whichever of
        // the two edits was wrong.
        EXPECT_EQ(*context.global->config.Snapshot(), published);
        EXPECT_EQ(context.ConfigFileBytes(), before);
        EXPECT_FALSE(context.W("btnSaveChanges")->isHidden());
    }
}

// A path the loader would refuse is not saved: the file would not load again.
TEST_F(TFMainFormTest, PathWithAControlCharacterStopsTheSave)
{
    TFMainForm& form = CreateReachable();
    form.show();
    const QString database = context.W<QLineEdit>("eDatabaseDB")->text();
    const QString directory = context.W<QLineEdit>("eAnalyzerDirectoryToResults")->text();
    // The first two rows put the character at the end and at the start, because the message counts
    // characters from 1: a path of 20 characters with NUL appended reports 21. U+001F is the last
    // control character before the blank, and the third row shows that the blank itself is
    // accepted.
    const struct
    {
        const char* name;
        const char* field;
        QString text;
        QString box;  // empty: saved
    } rows[] = {
        {"database with NUL",
         "eDatabaseDB",
         database + QChar(u'\0'),
         u"Banco de dados: o caminho tem o caractere de controle U+0000 (no caractere %1); informe um caminho sem "
         u"caracteres de controle."_s.arg(database.size() + 1)},
        {"results folder with U+001F",
         "eAnalyzerDirectoryToResults",
         QChar(0x1F) + directory,
         u"Salvar em: o caminho tem o caractere de controle U+001f (no caractere 1); informe um caminho sem "
         u"caracteres de controle."_s},
        {"results folder with a blank", "eAnalyzerDirectoryToResults", directory + u" 2"_s, QString()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray before = context.ConfigFileBytes();
        const TConfigValues published = *context.global->config.Snapshot();
        context.boxes.clear();
        form.ApplyViewMode(TFMainForm::vmAdmin);
        // The results directory is read-only for typing; setText() gets past that and puts the
        // character in.
        context.W<QLineEdit>(row.field)->setText(row.text);

        context.Click("btnSaveChanges");

        if (row.box.isEmpty()) {
            EXPECT_TRUE(context.boxes.empty());
            EXPECT_EQ(context.global->config.Snapshot()->analyzer.directoryToResults, row.text);
            // A second TConfigJson reads the file from disk, so this proves that the saved path
            // loads again and not merely that it sits in memory.
            EXPECT_EQ(TConfigJson(context.global->config.fileName()).Snapshot()->analyzer.directoryToResults, row.text);
            continue;
        }
        ASSERT_EQ(context.boxes.size(), 1U);
        EXPECT_EQ(context.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(context.boxes[0].text, row.box);
        EXPECT_EQ(*context.global->config.Snapshot(), published);
        EXPECT_EQ(context.ConfigFileBytes(), before);
        EXPECT_FALSE(context.W("btnSaveChanges")->isHidden());
        // Puts the valid texts back in the edits. Otherwise the bad database path would still be
        // there and would stop the save of the next rows.
        context.Click("btnCancelChanges");
    }
}

TEST_F(TFMainFormTest, CancelPutsTheConfigurationBackAndReconnects)
{
    TFMainForm& form = CreateReachable();
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.W<QLineEdit>("eAnalyzerName")->setText(u"Outro"_s);
    // The test button uses the edits as they stand, not the saved settings, so this path breaks
    // the connection without a save.
    context.W<QLineEdit>("eDatabaseDB")->setText(context.folder.filePath(u"missing.fdb"_s));
    context.Click("btnTestDB");
    ASSERT_EQ(context.TabText("tsDatabase"), u"Banco de dados: ERRO"_s);

    context.Click("btnCancelChanges");

    EXPECT_EQ(context.W<QLineEdit>("eAnalyzerName")->text(), u"XL 200"_s);
    EXPECT_EQ(context.W<QLineEdit>("eDatabaseDB")->text(), TLisDatabase::Instance().path);
    // Restoring the edits is not enough: the connection had been lost to the wrong path, and
    // cancel has to try again with the right one.
    EXPECT_EQ(context.TabText("tsDatabase"), u"Banco de dados: CONECTADO"_s);
    EXPECT_TRUE(context.W("btnSaveChanges")->isHidden());
}

TEST_F(TFMainFormTest, FileAndFolderDialogsFillTheirEdits)
{
    TFMainForm& form = CreateReachable();
    form.ApplyViewMode(TFMainForm::vmAdmin);
    std::vector<TFileDialogs::TRequest> requests;
    QString answer = u"/dados/lis.fdb"_s;
    // Takes the place of the real file dialogs and records each request. It returns answer by
    // reference to the local, so changing that variable between the clicks changes what the next
    // dialog "chose".
    TFileDialogs::SetHandler([&](const TFileDialogs::TRequest& pRequest) {
        requests.push_back(pRequest);
        return answer;
    });
    context.Click("btnSelectDatabase");
    answer = u"/dados/resultados"_s;
    context.Click("btnSelectDirectory");
    answer.clear();  // cancelled
    context.Click("btnSelectDatabase");
    context.Click("btnSelectDirectory");
    // The handler is static and refers to locals of this test, so it must be removed before they
    // go out of scope.
    TFileDialogs::SetHandler({});

    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0].kind, TFileDialogs::TKind::OpenFile);
    EXPECT_EQ(requests[0].filter, u"Firebird Databases (*.fdb)"_s);
    EXPECT_EQ(requests[1].kind, TFileDialogs::TKind::SelectFolder);
    // The cancelled dialogs came last and returned an empty text, so these values also show that a
    // cancel leaves the edits as they were.
    EXPECT_EQ(context.W<QLineEdit>("eDatabaseDB")->text(), u"/dados/lis.fdb"_s);
    EXPECT_EQ(context.W<QLineEdit>("eAnalyzerDirectoryToResults")->text(), u"/dados/resultados"_s);
}

// ---- The server switch

TEST_F(TFMainFormTest, PortTextsRefusedByTheServerSwitch)
{
    TFMainForm& form = CreateReachable();
    form.show();
    form.ApplyViewMode(TFMainForm::vmAdmin);
    // One past the highest port, a negative one, 0, a word and an empty text. 65535 itself is
    // accepted, as HighestPortActivates shows.
    for (const QString& text : {u"65536"_s, u"-1"_s, u"0"_s, u"porta"_s, QString()}) {
        SCOPED_TRACE(text.toStdString());
        context.boxes.clear();
        context.W<QLineEdit>("eTcpPort")->setText(text);
        context.Click("btnActive");
        EXPECT_FALSE(form.ServerControl().Active());
        ASSERT_EQ(context.boxes.size(), 1U);
        EXPECT_EQ(context.boxes[0].title, kActivationProblem);
        // The failure is logged under the method that activates, with the same text as the box.
        EXPECT_EQ(context.LogView().constLast(), u"[ERRO] -> ActiveSocket(): "_s + context.boxes[0].text);
        EXPECT_EQ(context.W<QAbstractButton>("btnActive")->text(), u"Ativar"_s);
        EXPECT_EQ(context.TabText("tsConectivity"), u"Conectividade"_s);
        // The port field must stay open, so that the operator can correct the text and try again.
        EXPECT_TRUE(context.W("eTcpPort")->isEnabled());
    }
}

// A fixed port: the test skips itself when something else listens there.
void ActivateOnFixedPort(TWindowContext& pContext, quint16 pPort, const QString& pText)
{
    if (!controltest::PortIsFree(pPort)) {
        // GTEST_SKIP returns from this function alone, not from the test that called it. The
        // callers therefore have no statement after the call.
        GTEST_SKIP() << "port " << pPort << " is taken";
    }
    // The caller has to create the window first; this function takes it from the context.
    TFMainForm& form = *pContext.form;
    form.show();
    form.ApplyViewMode(TFMainForm::vmAdmin);
    // The text and the number are separate parameters, because the point of one caller is a text
    // that is not the usual spelling of its port.
    pContext.W<QLineEdit>("eTcpPort")->setText(pText);
    pContext.Click("btnActive");

    ASSERT_TRUE(form.ServerControl().Active()) << pContext.LogView().join(u"|"_s).toStdString();
    EXPECT_EQ(form.ServerControl().Port(), pPort);
    // The last two lines in this order. The notice about open addresses appears because the list
    // of permitted addresses is empty.
    EXPECT_EQ(pContext.LogView().mid(pContext.LogView().size() - 2),
              (QStringList{u"[OK] Servidor ativo na porta %1"_s.arg(pPort), kAnyAddress}));
    EXPECT_EQ(pContext.W<QAbstractButton>("btnActive")->text(), u"Desativar"_s);
    EXPECT_EQ(pContext.TabText("tsConectivity"), u"Conectividade: ATIVO"_s);
    EXPECT_FALSE(pContext.W("txtStatus")->isHidden());
    // The port and the addresses are locked while the server listens, so the screen cannot show a
    // port other than the one in use.
    EXPECT_FALSE(pContext.W("eTcpPort")->isEnabled());
    EXPECT_FALSE(pContext.W("eIPs")->isEnabled());
    EXPECT_TRUE(pContext.W("mmoLogs")->isEnabled());
    EXPECT_TRUE(pContext.W("lbLogs")->isEnabled());
    EXPECT_TRUE(pContext.boxes.empty());

    // The same button switches off again: its caption tells which way the next click goes. Each
    // sign of the active state must go back.
    pContext.Click("btnActive");
    EXPECT_FALSE(form.ServerControl().Active());
    EXPECT_EQ(pContext.W<QAbstractButton>("btnActive")->text(), u"Ativar"_s);
    EXPECT_EQ(pContext.TabText("tsConectivity"), u"Conectividade"_s);
    EXPECT_TRUE(pContext.W("txtStatus")->isHidden());
    EXPECT_FALSE(pContext.W("mmoLogs")->isEnabled());
}

TEST_F(TFMainFormTest, PortWithLeadingZeroActivates)
{
    CreateReachable();
    // The text is read as decimal. Taken as an octal number, 06000 would have been port 3072.
    ActivateOnFixedPort(context, 6000, u"06000"_s);
}

TEST_F(TFMainFormTest, HighestPortActivates)
{
    CreateReachable();
    // The top of the range for a 16-bit port; 65536 is refused in
    // PortTextsRefusedByTheServerSwitch.
    ActivateOnFixedPort(context, 65535, u"65535"_s);
}

TEST_F(TFMainFormTest, ActivateOnStartClicksTheServerSwitch)
{
    const quint16 port = controltest::FreePort();
    ASSERT_NE(port, 0);
    // The port is picked at run time and put in the configuration, since start-up activates the
    // server before the test can type anything.
    TFMainForm& form = CreateReachable([port](TConfigValues& pValues) {
        pValues.activeServerOnStart = true;
        pValues.tcpServer.port = port;
    });
    EXPECT_TRUE(form.ServerControl().Active());
    EXPECT_EQ(context.TabText("tsConectivity"), u"Conectividade: ATIVO"_s);
    // The user view keeps the switch disabled, though the server runs.
    EXPECT_FALSE(context.W("btnActive")->isEnabled());
    form.ShowAfterCreate();
    // With the database open, the analyzer complete and the server already active, nothing needs
    // attention and the log is shown.
    EXPECT_EQ(context.CurrentTab(), u"tsLogs"_s);
}

// ---- The database supervision

TEST_F(TFMainFormTest, RetryTimerUsesTheOnScreenSettings)
{
    context.WriteConfig([this](TConfigValues pValues) { return context.Unreachable(pValues); });
    TFMainForm& form = context.Create();
    ASSERT_TRUE(form.DatabaseSupervisor().RetryTimer().isActive());
    // Start-up has logged its own failed attempt, so the lines of the retry are counted from here.
    const qsizetype before = context.LogView().size();

    // The slot is called directly, which spares the test the five seconds of the timer.
    form.tmrReconnectDBTimer();
    // The attempt does not finish within the slot, so the log and the labels are read after
    // waiting for it.
    context.WaitForDatabaseAttempt();
    QStringList log = context.LogView();
    // Exactly two lines for a failed attempt: the error and the announcement of the next one.
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_TRUE(log.at(log.size() - 2).startsWith(u"[ERRO] Sem conexao com o banco de dados: "_s));
    EXPECT_EQ(log.constLast(), u"[INFO] Nova tentativa em 5 segundos."_s);
    // A failed retry arms the timer again; otherwise the window would give up after the first.
    EXPECT_TRUE(form.DatabaseSupervisor().RetryTimer().isActive());
    EXPECT_EQ(form.DatabaseSupervisor().RetryTimer().interval(), 5000);

    // The edit, not saved, is what the next tick uses.
    context.W<QLineEdit>("eDatabaseDB")->setText(TLisDatabase::Instance().path);
    form.tmrReconnectDBTimer();
    context.WaitForDatabaseAttempt();

    EXPECT_EQ(context.LogView().constLast(), u"[OK] Conectado ao banco de dados."_s);
    // Success ends the retries, and the list of analyzers is loaded by the same attempt, as the
    // check on lcbAnalyzers shows.
    EXPECT_FALSE(form.DatabaseSupervisor().RetryTimer().isActive());
    EXPECT_EQ(context.TabText("tsDatabase"), u"Banco de dados: CONECTADO"_s);
    EXPECT_EQ(context.W<QLabel>("lbStatusDatabase")->text(), u"Conectado com sucesso!"_s);
    EXPECT_EQ(context.W<QComboBox>("lcbAnalyzers")->currentText(), u"Hematologia HX-5 Diff"_s);
    EXPECT_TRUE(context.boxes.empty());
}

TEST_F(TFMainFormTest, AnalyzerListStandsOnTheConfiguredCode)
{
    struct TRow
    {
        int corvelId;
        int index;
        QString text;
        int saved;
    };
    // The index is a position in the list sorted by description, not the code: the list holds
    // codes 1, 2 and 4, so code 4 stands at index 2. Codes 3 and 0 are not in it and leave the
    // combo box without a selection.
    const TRow rows[] = {{4, 2, u"Imunoensaio IM-40 (sala 2)"_s, 4},
                         {1, 0, u"Bioquímica BX-200"_s, 1},
                         {3, -1, QString(), 0},  // an analyzer of another interface
                         {0, -1, QString(), 0}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.corvelId);
        TWindowContext rowContext;
        rowContext.WriteConfig([&row](TConfigValues pValues) {
            pValues = TWindowContext::Reachable(pValues);
            pValues.analyzer.corvelId = row.corvelId;
            return pValues;
        });
        TFMainForm& form = rowContext.Create();
        auto* analyzers = rowContext.W<QComboBox>("lcbAnalyzers");
        EXPECT_EQ(analyzers->count(), 3);
        EXPECT_EQ(analyzers->currentIndex(), row.index);
        EXPECT_EQ(analyzers->currentText(), row.text);
        EXPECT_EQ(rowContext.TabText("tsDatabase"), u"Banco de dados: CONECTADO"_s);
        // Saved without touching the list, so the code written comes from what the loading
        // selected. With the list loaded and no selection that is 0.
        form.ApplyViewMode(TFMainForm::vmAdmin);
        rowContext.Click("btnSaveChanges");
        EXPECT_EQ(rowContext.ConfigFromFile().analyzer.corvelId, row.saved);
        form.ShowAfterCreate();
        // With code 0 the analyzer is incomplete and its tab comes before the connectivity tab,
        // although the server is inactive in each row.
        EXPECT_EQ(rowContext.CurrentTab(), row.saved == 0 ? u"tsAnalyzer"_s : u"tsConectivity"_s);
    }
}

TEST_F(TFMainFormTest, TestButtonShowsTheOutcome)
{
    TFMainForm& form = CreateReachable();
    form.ApplyViewMode(TFMainForm::vmAdmin);
    // Compared at the end: a test by the operator answers in a box and adds no line to the log.
    const qsizetype logLines = context.LogView().size();

    context.Click("btnTestDB");
    ASSERT_EQ(context.boxes.size(), 1U);
    EXPECT_EQ(context.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(context.boxes[0].text, u"Conectado com sucesso!"_s);
    EXPECT_EQ(context.boxes[0].title, u"Acesso ao banco de dados."_s);

    context.W<QLineEdit>("eDatabaseDB")->setText(context.folder.filePath(u"missing.fdb"_s));
    context.Click("btnTestDB");
    ASSERT_EQ(context.boxes.size(), 2U);
    EXPECT_EQ(context.boxes[1].icon, QMessageBox::Critical);
    // The box shows the error kept by the supervisor; the next line makes sure that the two do not
    // agree merely by being empty.
    EXPECT_EQ(context.boxes[1].text, form.DatabaseSupervisor().LastError());
    EXPECT_FALSE(context.boxes[1].text.isEmpty());
    EXPECT_EQ(context.boxes[1].title, kDatabaseProblem);
    // The button and the cursor must be back to normal after a failure too, or the window would
    // look busy for good.
    EXPECT_TRUE(context.W("btnTestDB")->isEnabled());
    EXPECT_EQ(context.TabText("tsDatabase"), u"Banco de dados: ERRO"_s);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_NE(form.cursor().shape(), Qt::BusyCursor);
    // The test logs nothing.
    EXPECT_EQ(context.LogView().size(), logLines);
}

// ---- Start with the session

TEST_F(TFMainFormTest, StartWithSessionEntryFollowsTheCheckBox)
{
    // A legacy entry is removed at start-up.
    ASSERT_TRUE(QDir().mkpath(AutostartFolder()));
    // Made before the window, because the removal happens during start-up.
    QFile legacy(AutostartFolder() + u"/Quillon.desktop"_s);
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    legacy.close();
    TFMainForm& form = CreateReachable();
    EXPECT_FALSE(QFileInfo::exists(AutostartFolder() + u"/Quillon.desktop"_s));
    // The setting is off in this configuration, so start-up must not write an entry for the
    // instance.
    EXPECT_FALSE(QFileInfo::exists(EntryFile()));

    form.ApplyViewMode(TFMainForm::vmAdmin);
    // click() is used instead of setChecked(), because the entry is written by the slot for the
    // click, and setChecked() does not emit clicked().
    context.W<QCheckBox>("cbStartWithWindows")->click();
    ASSERT_TRUE(QFileInfo::exists(EntryFile()));
    QFile entry(EntryFile());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(u"[Desktop Entry]\n"_s)) << text.toStdString();
    EXPECT_TRUE(text.contains(u"\nType=Application\n"_s)) << text.toStdString();
    // The line breaks at both ends make this match a whole line. The path stands in quotes, so
    // that a folder with a blank in its name stays one argument.
    EXPECT_TRUE(text.contains(u"\nExec=\"%1\"\n"_s.arg(QCoreApplication::applicationFilePath()))) << text.toStdString();
    // Written before any save.
    EXPECT_FALSE(context.ConfigFromFile().startWithWindows);

    context.W<QCheckBox>("cbStartWithWindows")->click();
    EXPECT_FALSE(QFileInfo::exists(EntryFile()));

    context.W<QCheckBox>("cbStartWithWindows")->click();
    ASSERT_TRUE(QFileInfo::exists(EntryFile()));
    // Cancel returns the box to the saved state, which is off, and the entry has to follow it: it
    // had been written at the click, before any save.
    context.Click("btnCancelChanges");
    EXPECT_FALSE(context.W<QCheckBox>("cbStartWithWindows")->isChecked());
    EXPECT_FALSE(QFileInfo::exists(EntryFile()));

    // Saved ticked, the next start writes it.
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.W<QCheckBox>("cbStartWithWindows")->click();
    context.Click("btnSaveChanges");
    EXPECT_TRUE(context.ConfigFromFile().startWithWindows);
    // Removed by hand, so that the entry found at the end can only come from the new start.
    ASSERT_TRUE(QFile::remove(EntryFile()));
    // The old window is destroyed before the next is created, as at a real restart; both work on
    // the same context.
    context.form.reset();
    context.Create();
    EXPECT_TRUE(QFileInfo::exists(EntryFile()));
}

// ---- Hiding and showing

TEST_F(TFMainFormTest, HideAndShowWithATray)
{
    // Replaces the question whether the desktop has a tray, so the outcome does not depend on the
    // machine that runs the test.
    TFMainForm::SetTrayCheck([] { return true; });
    TFMainForm& form = CreateReachable();
    form.ShowAfterCreate();
    ASSERT_TRUE(form.isVisible());
    auto* tabs = context.W<QTabWidget>("PageControl1");

    context.Click("btnHide");
    EXPECT_TRUE(form.isHidden());
    EXPECT_FALSE(form.IsWindowVisible());
    // While hidden an error is only logged.
    form.NotifyError(u"Teste()"_s, u"falhou"_s, u"Titulo"_s);
    EXPECT_TRUE(context.boxes.empty());
    EXPECT_EQ(context.LogView().constLast(), u"[ERRO] -> Teste(): falhou"_s);

    // A tab that FormShow does not choose here, so the change to tsConectivity shows that it ran.
    tabs->setCurrentWidget(context.W("tsOptions"));
    form.findChild<QAction*>(u"Mostrar1"_s)->trigger();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(context.CurrentTab(), u"tsConectivity"_s);  // FormShow ran
    form.NotifyError(u"Teste()"_s, u"falhou"_s, u"Titulo"_s);
    ASSERT_EQ(context.boxes.size(), 1U);
    EXPECT_EQ(context.boxes[0].title, u"Titulo"_s);

    // A double click on the icon shows the window too.
    context.Click("btnHide");
    tabs->setCurrentWidget(context.W("tsOptions"));
    auto* tray = form.findChild<QSystemTrayIcon*>(u"TrayIcon1"_s);
    ASSERT_NE(tray, nullptr);
    // The signal is emitted by hand in place of a mouse on the icon. A single click (Trigger) must
    // do nothing; the double click shows the window.
    emit tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(form.isHidden());
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(context.CurrentTab(), u"tsConectivity"_s);

    EXPECT_EQ(tray->toolTip(),
              u"Quillon — XL 200\nBanco de dados: CONECTADO\nConectividade\nPorta: 6000\nAparelhos conectados: 0"_s);
    EXPECT_TRUE(tray->isVisible());
    auto* menu = form.findChild<QMenu*>(u"pmTray"_s);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(tray->contextMenu(), menu);
    // Two entries: "Mostrar" shows the window, and "Fechar", with the object name Abrir2, ends it.
    // Tests find the actions by these object names.
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().at(0)->objectName(), u"Mostrar1"_s);
    EXPECT_EQ(menu->actions().at(0)->text(), u"Mostrar"_s);
    EXPECT_EQ(menu->actions().at(1)->objectName(), u"Abrir2"_s);
    EXPECT_EQ(menu->actions().at(1)->text(), u"Fechar"_s);
}

// Without a tray the window minimises in place of hiding, and coming back
// from there counts as showing it again.
TEST_F(TFMainFormTest, HideAndShowWithoutATray)
{
    TFMainForm::SetTrayCheck([] { return false; });
    TFMainForm& form = CreateReachable();
    form.ShowAfterCreate();
    auto* tabs = context.W<QTabWidget>("PageControl1");

    context.Click("btnHide");
    // Qt still counts a minimised window as visible. IsWindowVisible() is the window's own answer
    // and is false here, the same as when it is hidden in the tray.
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());
    EXPECT_FALSE(form.IsWindowVisible());

    tabs->setCurrentWidget(context.W("tsOptions"));
    form.showNormal();  // as the taskbar restores it
    EXPECT_FALSE(form.isMinimized());
    EXPECT_TRUE(form.IsWindowVisible());
    // The window had been put away with btnHide, so restoring it runs FormShow and the tab changes
    // from tsOptions.
    EXPECT_EQ(context.CurrentTab(), u"tsConectivity"_s);

    // A minimise of the operator's own is no hiding: restoring it runs nothing.
    form.showMinimized();
    tabs->setCurrentWidget(context.W("tsOptions"));
    form.showNormal();
    EXPECT_EQ(context.CurrentTab(), u"tsOptions"_s);
}

TEST_F(TFMainFormTest, StartMinimizedRunsFormShowAtTheFirstShow)
{
    // Both ways to start out of sight: hidden when there is a tray, minimised when there is none.
    for (const bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray" : "no tray");
        TWindowContext rowContext;
        TFMainForm::SetTrayCheck([tray] { return tray; });
        rowContext.WriteConfig([](TConfigValues pValues) {
            pValues = TWindowContext::Reachable(pValues);
            pValues.startMinimized = true;
            return pValues;
        });
        TFMainForm& form = rowContext.Create();
        form.ShowAfterCreate();
        EXPECT_FALSE(form.IsWindowVisible());
        // With a tray the window is not shown at all; without one it is visible to Qt, but
        // minimised.
        EXPECT_EQ(form.isVisible(), !tray);
        EXPECT_EQ(rowContext.CurrentTab(), u"tsDatabase"_s);  // FormShow did not run

        // The first real show must run FormShow, though ShowAfterCreate() has already been
        // through. The same action works from the minimised state and restores the window.
        form.findChild<QAction*>(u"Mostrar1"_s)->trigger();
        EXPECT_TRUE(form.IsWindowVisible());
        EXPECT_FALSE(form.isMinimized());
        EXPECT_EQ(rowContext.CurrentTab(), u"tsConectivity"_s);
    }
}

// ---- The log view

TEST_F(TFMainFormTest, LogLinesReachTheViewAndTheViewIsTrimmed)
{
    TFMainForm& form = CreateReachable();
    form.DoLog(u"--> \x06\r\n"_s);
    form.DoLog(QString(QChar(0x05)));
    form.DoLog(QString());
    // The literal is split because a hex escape takes as many hex digits as follow: "\x021H" would
    // read the 1 as part of the escape, and "\x03A1" would swallow the A and the 1.
    form.DoLog(u"\x02"
               "1H|\\^&\r\x03"
               "A1\r\n"_s);
    std::thread other([&form] { form.DoLog(u"<-- \x15 "_s); });
    // A line from another thread reaches the view through the event loop of this one, so the wait
    // has to run events. Joining comes after it, to keep this thread from standing still while the
    // other logs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return context.LogView().constLast() == u"<-- <NAK> "_s; }, uitest::kDeadlineMs));
    other.join();
    QStringList log = context.LogView();
    ASSERT_GE(log.size(), 4);
    // Control characters are written out by name and the line break at the end of a text becomes
    // <CR><LF> instead of a new line. An empty text still makes a line of its own.
    EXPECT_EQ(log.mid(log.size() - 4),
              (QStringList{u"<ENQ>"_s, QString(), u"<STX>1H|\\^&<CR><ETX>A1<CR><LF>"_s, u"<-- <NAK> "_s}));
    const QStringList file = controltest::MainLogLines(context.global->logFileName);
    // The log file and the view must hold the same lines, so that what the operator reads can be
    // found in the file.
    EXPECT_EQ(file.mid(file.size() - 4), log.mid(log.size() - 4));

    // Characters that would start a new block of the view stay inside their line.
    const qsizetype before = context.LogView().size();
    // U+2029, U+2028 and U+FDD0 each become a blank, giving one line "a b c d". Split into blocks,
    // the count of lines and the trimming would no longer fit what was logged.
    form.DoLog(u"a"_s + QChar(QChar::ParagraphSeparator) + u"b"_s + QChar(QChar::LineSeparator) + u"c"_s + QChar(0xFDD0)
               + u"d"_s);
    ASSERT_EQ(context.LogView().size(), before + 1);
    EXPECT_EQ(context.LogView().constLast(), u"a b c d"_s);
    EXPECT_EQ(form.LogLineCount(), before + 1);

    // 999 lines, then 1000, then a trim to 800 and the new line.
    for (qsizetype i = context.LogView().size(); i < 999; ++i) {
        form.DoLog(u"linha %1"_s.arg(i));
    }
    ASSERT_EQ(context.LogView().size(), 999);
    form.DoLog(u"linha 999"_s);
    ASSERT_EQ(context.LogView().size(), 1000);
    form.DoLog(u"linha 1000"_s);
    log = context.LogView();
    // Of the 1000 lines the first 200 go, so "linha 200" to "linha 999" stay at index 0 to 799,
    // and "linha 1000" is added as number 801. Trimming in blocks spares a removal at each new
    // line.
    ASSERT_EQ(log.size(), 801);
    EXPECT_EQ(log.constFirst(), u"linha 200"_s);
    EXPECT_EQ(log.at(799), u"linha 999"_s);
    EXPECT_EQ(log.constLast(), u"linha 1000"_s);
    // The count is kept apart from the text of the view, so it must follow the trim as well.
    EXPECT_EQ(form.LogLineCount(), 801);
}

// ---- The end

TEST_F(TFMainFormTest, ClosingTheWindowStopsTheServer)
{
    const quint16 port = controltest::FreePort();
    ASSERT_NE(port, 0);
    TFMainForm& form = CreateReachable([port](TConfigValues& pValues) {
        pValues.activeServerOnStart = true;
        pValues.tcpServer.port = port;
    });
    form.ShowAfterCreate();
    ASSERT_TRUE(form.ServerControl().Active());
    const int analyzer = linktest::ConnectTo(port);
    ASSERT_GE(analyzer, 0);
    // Waits until the server has taken the connection. Closing earlier could find it still in the
    // queue of the socket, and the test would not cover an open connection.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !context.LogView().filter(u"Nova conexão"_s).isEmpty(); }, uitest::kDeadlineMs));

    context.Click("btnClose");

    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.ServerControl().Active());
    // The analyzer's end sees the connection close without a byte sent. ReadUntilClosed()
    // returning at all shows that the window did not leave it open.
    EXPECT_EQ(linktest::ReadUntilClosed(analyzer), QByteArray());
    close(analyzer);
    // The port is free again, so a new start can listen on it at once.
    EXPECT_TRUE(controltest::PortIsFree(port));
}

TEST_F(TFMainFormTest, TrayCloseAndTitleBarCloseStopTheServerToo)
{
    for (const bool fromTray : {true, false}) {
        SCOPED_TRACE(fromTray ? "tray" : "title bar");
        TWindowContext rowContext;
        const quint16 port = controltest::FreePort();
        // The server is activated by the start-up of each row, so there is something to stop
        // whichever way the window ends.
        rowContext.WriteConfig([port](TConfigValues pValues) {
            pValues = TWindowContext::Reachable(pValues);
            pValues.activeServerOnStart = true;
            pValues.tcpServer.port = port;
            return pValues;
        });
        TFMainForm& form = rowContext.Create();
        form.ShowAfterCreate();
        ASSERT_TRUE(form.ServerControl().Active());
        if (fromTray) {
            // From the tray, with the window hidden there.
            TFMainForm::SetTrayCheck([] { return true; });
            rowContext.Click("btnHide");
            ASSERT_TRUE(form.isHidden());
            // Closing from the menu while the window is hidden must stop the server just as a
            // close of the visible window does.
            form.findChild<QAction*>(u"Abrir2"_s)->trigger();
        } else {
            // close() sends the same close event as the button in the title bar, without passing
            // through btnClose.
            form.close();
        }
        EXPECT_FALSE(form.ServerControl().Active());
        EXPECT_FALSE(form.isVisible());
    }
}

// ---- Screenshots of the five tabs

TEST_F(TFMainFormTest, ScreenshotsOfTheTabs)
{
    // The exams are there so that the grid in the pictures has rows.
    TFMainForm& form = CreateReachable([](TConfigValues& pValues) {
        pValues.analyzer.AddExam(12, u"Hemograma"_s, u"HB,HT"_s);
        pValues.analyzer.AddExam(15, u"Glicose"_s, u"GLI"_s);
    });
    form.ShowAfterCreate();
    // A line for the picture only; the server is not active in this test.
    form.DoLog(u"[OK] Servidor ativo na porta 6000"_s);
    // The environment variable chooses the folder; when it is unset or empty, the one compiled in
    // by the build is used.
    QString folder = qEnvironmentVariable("QUILLON_ARTIFACTS_DIR");
    if (folder.isEmpty()) {
        folder = QStringLiteral(QUILLON_UI_ARTIFACTS_DIR);
    }
    ASSERT_TRUE(QDir().mkpath(folder));
    auto* tabs = context.W<QTabWidget>("PageControl1");
    // Each tab in both view modes: TFMainForm-vmUser-tsDatabase.png, ...
    for (const auto mode : {TFMainForm::vmUser, TFMainForm::vmAdmin}) {
        form.ApplyViewMode(mode);
        const QString modeName = mode == TFMainForm::vmAdmin ? u"vmAdmin"_s : u"vmUser"_s;
        for (const char* page : {"tsDatabase", "tsAnalyzer", "tsConectivity", "tsOptions", "tsLogs"}) {
            tabs->setCurrentWidget(context.W(page));
            const QString file = folder + u"/TFMainForm-"_s + modeName + u'-' + QString::fromLatin1(page) + u".png"_s;
            // grab() renders the window into a pixmap, so it works on the offscreen platform
            // without a screen. save() returns false when the file cannot be written.
            EXPECT_TRUE(form.grab().save(file, "PNG")) << file.toStdString();
            EXPECT_GT(QFileInfo(file).size(), 0);
        }
    }
}

}  // namespace
