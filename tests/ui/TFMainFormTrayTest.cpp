/*
 * Drives the main window next to a real tray icon and checks what the icon shows and does: menu,
 * tooltip, badge colour and notifications. The first test builds its own TGlobal and form, while
 * most later ones use a fixture that writes a configuration with a free port, creates the form
 * from it and keeps a pointer to its tray icon. Tray messages and message boxes are caught by
 * separate handlers that are installed before the form exists, so a test can tell which of the two
 * reported a failure. Results that arrive later are polled through the event loop; the rest is
 * checked straight after the call. The last test needs no main window and only saves a picture of
 * a message box.
 */
#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "TestPorts.h"
#include "UiTestSupport.h"
#include "context/TGlobal.h"
#include "control/TDatabaseSupervisor.h"
#include "control/TServerControl.h"
#include "ui/TFMainForm.h"
#include "ui/TMessageBox.h"

// The window with a real system tray: run by run-with-tray.sh under Xvfb with
// a window manager that docks tray icons.

namespace {

using namespace Qt::Literals::StringLiterals;

// Upper limit for a single wait, in milliseconds. qWaitFor returns as soon as its condition holds,
// so only a failing wait costs the full minute.
constexpr int kDeadlineMs = 60000;

TEST(TFMainFormTrayTest, HideToTheTrayAndShowAgain)
{
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kDeadlineMs))
        << "no system tray: run this test through run-with-tray.sh";
    QTemporaryDir folder;
    QTemporaryDir configHome;
    ASSERT_TRUE(folder.isValid() && configHome.isValid());
    // Set before TGlobal and the form are built, so that a configuration folder looked up through
    // this variable lies in the temporary directory and not in the user's home.
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    std::vector<TMessageBox::TRequest> boxes;
    TMessageBox::SetHandler([&boxes](const TMessageBox::TRequest& pRequest) { boxes.push_back(pRequest); });
    TGlobal global(folder.filePath(u"quillon"_s));
    {
        // A database that does not exist: the window shows the database tab.
        TConfigValues values = *global.config.Snapshot();
        values.myDBInfo = TMyDBInfo{u"/3050"_s, folder.filePath(u"missing.fdb"_s), u"SYSDBA"_s, QString()};
        values.dbReconnectInterval = 5;
        // The snapshot was copied into values, so the edits above stay local until this call. It
        // has to come before the form is constructed from global.
        global.config.Publish(values);
    }
    TFMainForm form(global);
    // The tooltip and the tab checked below depend on the outcome of the first connection attempt,
    // so that attempt must be over before the window is shown.
    ASSERT_TRUE(QTest::qWaitFor([&form] { return !form.DatabaseSupervisor().ConnectingDatabase(); }, kDeadlineMs));
    form.ShowAfterCreate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));

    auto* tray = form.findChild<QSystemTrayIcon*>(u"TrayIcon1"_s);
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    // No analyzer name, the database away, the server stopped.
    EXPECT_EQ(tray->toolTip(), u"Quillon\nBanco de dados: ERRO\nConectividade\nPorta: 6000\nAparelhos conectados: 0"_s);
    // The database is away as well, yet the state is Stopped: a stopped server decides the state
    // whatever the database does.
    EXPECT_EQ(form.TrayState(), TFMainForm::TTrayState::Stopped);
    // Docked: the tray gave the icon a place on the screen.
    EXPECT_TRUE(QTest::qWaitFor([tray] { return !tray->geometry().isEmpty(); }, kDeadlineMs));
    QMenu* menu = tray->contextMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), u"pmTray"_s);
    // Fatal on a mismatch, because the lines below index actions 0 and 1 directly.
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().at(0)->text(), u"Mostrar"_s);
    EXPECT_EQ(menu->actions().at(1)->text(), u"Fechar"_s);

    auto* tabs = form.findChild<QTabWidget*>(u"PageControl1"_s);
    ASSERT_NE(tabs, nullptr);
    QWidget* options = form.findChild<QWidget*>(u"tsOptions"_s);

    // "Ocultar" hides the window (not minimised); "Mostrar" brings it back and runs FormShow.
    form.findChild<QAbstractButton*>(u"btnHide"_s)->click();
    EXPECT_TRUE(QTest::qWaitFor([&form] { return form.isHidden(); }, kDeadlineMs));
    EXPECT_FALSE(form.isMinimized());
    // Moves away from the database tab while the window is hidden. Without this step tsDatabase
    // would still be current and the check after showing would pass even if showing selected no
    // tab.
    tabs->setCurrentWidget(options);
    menu->actions().at(0)->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));
    EXPECT_EQ(tabs->currentWidget()->objectName(), u"tsDatabase"_s);

    // A double click on the icon does the same.
    form.findChild<QAbstractButton*>(u"btnHide"_s)->click();
    EXPECT_TRUE(QTest::qWaitFor([&form] { return form.isHidden(); }, kDeadlineMs));
    tabs->setCurrentWidget(options);
    // Emitting the signal takes the place of a mouse double click, so this covers the form's
    // reaction and not the delivery of the click by the tray.
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));
    EXPECT_EQ(tabs->currentWidget()->objectName(), u"tsDatabase"_s);

    // "Fechar" closes the window.
    menu->actions().at(1)->trigger();
    // Checked without a wait: the window has to be hidden by the time trigger() returns.
    EXPECT_TRUE(form.isHidden());
    // The handler holds a reference to the local vector boxes, so it is removed before that vector
    // goes out of scope.
    TMessageBox::SetHandler({});
    EXPECT_TRUE(boxes.empty());
}

// ---- The state at a glance

using uitest::TWindowContext;

QString ArtifactsFolder()
{
    // An unset variable and an empty one both read as an empty string, and both fall back to the
    // folder compiled in.
    const QString folder = qEnvironmentVariable("QUILLON_ARTIFACTS_DIR");
    return folder.isEmpty() ? QStringLiteral(QUILLON_UI_ARTIFACTS_DIR) : folder;
}

// The colour of the badge in the lower right corner of the tray icon; the
// icon is kept as TrayIcon-<pName>.png for a person to look at.
QColor Badge(const QSystemTrayIcon& pTray, const char* pName)
{
    EXPECT_TRUE(QDir().mkpath(ArtifactsFolder()));
    pTray.icon()
        .pixmap(QSize(64, 64))
        .save(ArtifactsFolder() + u"/TrayIcon-"_s + QString::fromLatin1(pName) + u".png"_s);
    // In a 32 by 32 picture the lower right quarter spans pixels 16 to 31 on both axes, so (24,
    // 24) lies in its middle. The 64 by 64 rendering above serves only the saved file.
    return pTray.icon().pixmap(QSize(32, 32)).toImage().pixelColor(24, 24);
}

// A connected analyzer: a socket on 127.0.0.1, closed at the end of its scope.
class TAnalyzerSocket final
{
public:
    // Connects at once and reports failure through connected instead of throwing, so a test has to
    // assert that field before it relies on the socket.
    explicit TAnalyzerSocket(int pPort)
        : fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(pPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket() skips the connect. The kernel completes the handshake for a listening
        // port, so success here does not mean that the server has accepted the connection yet;
        // tests poll the tooltip for the count.
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~TAnalyzerSocket() { Close(); }
    // A copy would own the same descriptor, and the second destructor would close a number that
    // may by then belong to something else.
    TAnalyzerSocket(const TAnalyzerSocket&) = delete;
    TAnalyzerSocket& operator=(const TAnalyzerSocket&) = delete;

    // Can be called repeatedly: fd becomes -1 after the first close, so the destructor does
    // nothing after an early Close(). The connected field keeps the result of the constructor.
    void Close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int fd;
    bool connected = false;
};

// Badge() results are compared with these for exact equality, so a change of shade in the icon has
// to be repeated here.
const QColor kGreen(0x2E, 0xA0, 0x43);
const QColor kAmber(0xF0, 0xA0, 0x00);
const QColor kRed(0xD0, 0x24, 0x24);

class TFMainFormTrayStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kDeadlineMs))
            << "no system tray: run this test through run-with-tray.sh";
        ASSERT_TRUE(uitest::TLisDatabase::Instance().error.isEmpty())
            << uitest::TLisDatabase::Instance().error.toStdString();
        // The handler captures this fixture and appends to messages; TearDown detaches it again.
        TFMainForm::SetTrayMessageHandler(
            [this](const TFMainForm::TTrayMessage& pMessage) { messages.push_back(pMessage); });
    }
    // Runs before the fixture's members are destroyed, also after a fatal failure, so nothing can
    // be appended to messages while context is being torn down.
    void TearDown() override { TFMainForm::SetTrayMessageHandler({}); }

    // Writes the configuration, then creates the form without showing it; callers follow with
    // ShowAfterCreate(). The reachable database and the port are applied first and pChange last,
    // so a test can override both. An empty pChange leaves the defaults.
    TFMainForm& Create(const std::function<TConfigValues(TConfigValues)>& pChange)
    {
        context.WriteConfig([&](TConfigValues pValues) {
            pValues = TWindowContext::Reachable(pValues);
            pValues.tcpServer.port = port;
            return pChange ? pChange(pValues) : pValues;
        });
        TFMainForm& form = context.Create();
        tray = form.findChild<QSystemTrayIcon*>(u"TrayIcon1"_s);
        // ASSERT_NE returns without a value and cannot be used in a function that returns a
        // reference. Tests that dereference tray therefore assert it themselves.
        EXPECT_NE(tray, nullptr);
        return form;
    }

    QString ToolTip(const QString& pDatabase, const QString& pConnectivity, int pAnalyzers) const
    {
        // The multi-argument arg() fills all places in one pass, so a percent sign inside an
        // inserted text is not expanded again. With port 40001 and 2 analyzers the last two lines
        // read "Porta: 40001" and "Aparelhos conectados: 2".
        return u"Quillon — XL 200\n%1\n%2\nPorta: %3\nAparelhos conectados: %4"_s.arg(
            pDatabase, pConnectivity, QString::number(port), QString::number(pAnalyzers));
    }

    std::string Messages() const
    {
        std::string text;
        for (const TFMainForm::TTrayMessage& message : messages) {
            text +=
                (message.title + u" | "_s + message.text + (message.error ? u" (erro)\n"_s : u"\n"_s)).toStdString();
        }
        return text;
    }

    // GoogleTest builds a new fixture object for each test, so the port is chosen afresh and the
    // message list starts empty.
    const int port = testports::FreePort();
    TWindowContext context;
    QSystemTrayIcon* tray = nullptr;
    std::vector<TFMainForm::TTrayMessage> messages;
};

// The tooltip names what the configured mode opens: the server's port, the
// serial device, or the analyzer Quillon connects to.
struct TLinkToolTipRow
{
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits or underscores.
    const char* name;
    TLinkSettings::TMode mode;
    // Empty means the server's port line. The port is chosen when the fixture is built, after the
    // rows exist, so the test has to compose that line itself.
    QString line;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const TLinkToolTipRow& pRow, std::ostream* pOut)
{
    *pOut << pRow.name;
}

class TFMainFormTrayLinkTest : public TFMainFormTrayStateTest, public ::testing::WithParamInterface<TLinkToolTipRow>
{};

TEST_P(TFMainFormTrayLinkTest, ToolTipNamesWhatTheModeOpens)
{
    const TLinkToolTipRow& row = GetParam();
    TFMainForm& form = Create([&](TConfigValues pValues) {
        pValues.link.inFile = true;
        // Device, host and port are filled in for each row, so the tooltip has to choose by mode
        // and cannot pass by showing whichever field is set.
        pValues.link.mode = row.mode;
        pValues.link.device = u"/dev/ttyUSB7"_s;
        pValues.link.host = u"10.0.0.5"_s;
        pValues.link.port = 5100;
        return pValues;
    });
    form.ShowAfterCreate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));
    ASSERT_NE(tray, nullptr);
    const QString line = row.line.isEmpty() ? u"Porta: %1"_s.arg(port) : row.line;
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray->toolTip().split(u'\n').contains(line); }, kDeadlineMs))
        << tray->toolTip().toStdString();
    EXPECT_EQ(tray->toolTip().split(u'\n').filter(u"Porta"_s).size(),
              row.mode == TLinkSettings::TMode::TcpClient ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes,
    TFMainFormTrayLinkTest,
    ::testing::Values(TLinkToolTipRow{"server", TLinkSettings::TMode::TcpServer, {}},
                      TLinkToolTipRow{"serial", TLinkSettings::TMode::Serial, u"Porta serial: /dev/ttyUSB7"_s},
                      TLinkToolTipRow{"client", TLinkSettings::TMode::TcpClient, u"Aparelho: 10.0.0.5:5100"_s}),
    [](const ::testing::TestParamInfo<TLinkToolTipRow>& pInfo) { return std::string(pInfo.param.name); });

TEST_F(TFMainFormTrayStateTest, IconAndToolTipForEachState)
{
    TFMainForm& form = Create({});
    form.ShowAfterCreate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));
    ASSERT_NE(tray, nullptr);

    // Database connected, server stopped.
    EXPECT_EQ(form.TrayState(), TFMainForm::TTrayState::Stopped);
    EXPECT_EQ(Badge(*tray, "Stopped"), kRed);
    EXPECT_EQ(tray->toolTip(), ToolTip(u"Banco de dados: CONECTADO"_s, u"Conectividade"_s, 0));

    // Server active with the database.
    form.btnActiveClick();
    // btnActiveClick() toggles: this call starts the server and the one near the end of the test
    // stops it. State, badge and tooltip are read without a wait, so they must be up to date when
    // the click returns.
    ASSERT_TRUE(form.ServerControl().Active());
    EXPECT_EQ(form.TrayState(), TFMainForm::TTrayState::Serving);
    EXPECT_EQ(Badge(*tray, "Serving"), kGreen);
    EXPECT_EQ(tray->toolTip(), ToolTip(u"Banco de dados: CONECTADO"_s, u"Conectividade: ATIVO"_s, 0));

    // An analyzer connects, then a second one: the count follows within the refresh.
    const QString active = u"Conectividade: ATIVO"_s;
    const QString connected = u"Banco de dados: CONECTADO"_s;
    // Compares the whole tooltip, so a wait succeeds only if the database, connectivity and port
    // lines are right along with the count.
    const auto countIs = [&](int pCount) {
        return QTest::qWaitFor([&] { return tray->toolTip() == ToolTip(connected, active, pCount); }, kDeadlineMs);
    };
    TAnalyzerSocket first(port);
    ASSERT_TRUE(first.connected);
    EXPECT_TRUE(countIs(1)) << tray->toolTip().toStdString();
    TAnalyzerSocket second(port);
    ASSERT_TRUE(second.connected);
    EXPECT_TRUE(countIs(2)) << tray->toolTip().toStdString();
    // Closed by hand, since the count has to fall back to 0 while both objects are still in scope.
    first.Close();
    second.Close();
    EXPECT_TRUE(countIs(0)) << tray->toolTip().toStdString();

    // Server active without the database (the next attempt uses the edits).
    context.W<QLineEdit>("eDatabaseDB")->setText(context.folder.filePath(u"missing.fdb"_s));
    form.TryConnectDatabase();
    context.WaitForDatabaseAttempt();
    // Losing the database leaves the server running; only the state and the database line change.
    EXPECT_EQ(form.TrayState(), TFMainForm::TTrayState::ServingWithoutDatabase);
    EXPECT_EQ(Badge(*tray, "ServingWithoutDatabase"), kAmber);
    EXPECT_EQ(tray->toolTip(), ToolTip(u"Banco de dados: ERRO"_s, u"Conectividade: ATIVO"_s, 0));

    // Server stopped without the database.
    form.btnActiveClick();
    ASSERT_FALSE(form.ServerControl().Active());
    EXPECT_EQ(form.TrayState(), TFMainForm::TTrayState::Stopped);
    // Uses the same name as the first check, so this picture replaces the earlier
    // TrayIcon-Stopped.png.
    EXPECT_EQ(Badge(*tray, "Stopped"), kRed);
    EXPECT_EQ(tray->toolTip(), ToolTip(u"Banco de dados: ERRO"_s, u"Conectividade"_s, 0));

    // The window is visible: no notification.
    EXPECT_TRUE(messages.empty()) << Messages();
    form.close();
}

TEST_F(TFMainFormTrayStateTest, HiddenWindowNotifiesLossReturnAndFailedActivation)
{
    TFMainForm& form = Create({});
    form.ShowAfterCreate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));
    context.Click("btnHide");
    // Failures go to the tray only while the window is hidden, so the hiding must be complete
    // before the first one is provoked.
    ASSERT_TRUE(QTest::qWaitFor([&form] { return form.isHidden(); }, kDeadlineMs));
    auto* database = context.W<QLineEdit>("eDatabaseDB");
    // Kept so that the working database can be restored for the "Back" step.
    const QString path = database->text();

    // Lost: one notification, however often the retries fail.
    database->setText(context.folder.filePath(u"missing.fdb"_s));
    form.TryConnectDatabase();
    context.WaitForDatabaseAttempt();
    form.TryConnectDatabase();
    context.WaitForDatabaseAttempt();
    ASSERT_EQ(messages.size(), 1U) << Messages();
    EXPECT_EQ(messages[0].title, u"Banco de dados: ERRO"_s);
    EXPECT_EQ(messages[0].text,
              u"Nao foi possivel conectar no banco de dados. Tentando novamente a cada 5 segundos."_s);
    EXPECT_TRUE(messages[0].error);

    // Back.
    database->setText(path);
    form.TryConnectDatabase();
    context.WaitForDatabaseAttempt();
    ASSERT_EQ(messages.size(), 2U) << Messages();
    EXPECT_EQ(messages[1].title, u"Banco de dados: CONECTADO"_s);
    EXPECT_EQ(messages[1].text, u"Conectado com sucesso!"_s);
    EXPECT_FALSE(messages[1].error);

    // The server could not be activated: the tray says what the box would.
    context.W<QLineEdit>("eTcpPort")->setText(u"0"_s);
    // The port is taken from the edit, and 0 lies just below the accepted range of 1 to 65535.
    form.btnActiveClick();
    ASSERT_FALSE(form.ServerControl().Active());
    ASSERT_EQ(messages.size(), 3U) << Messages();
    EXPECT_EQ(messages[2].title, u"Ops! Houve um problema ao ativar o servidor."_s);
    EXPECT_EQ(messages[2].text, u"Porta inválida: 0. Informe um número de 1 a 65535."_s);
    EXPECT_TRUE(messages[2].error);
    EXPECT_TRUE(context.boxes.empty());

    // Visible again: the box, not the tray.
    form.Mostrar1Click();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));
    // Nothing has put a valid port back into the edit, so the same activation fails again, and
    // this time it has to end up in context.boxes.
    form.btnActiveClick();
    EXPECT_EQ(messages.size(), 3U) << Messages();
    ASSERT_EQ(context.boxes.size(), 1U);
    EXPECT_EQ(context.boxes[0].title, u"Ops! Houve um problema ao ativar o servidor."_s);
    database->setText(context.folder.filePath(u"missing.fdb"_s));
    form.TryConnectDatabase();
    context.WaitForDatabaseAttempt();
    // The database was connected until this attempt, so a hidden window would have sent a fourth
    // message here.
    EXPECT_EQ(messages.size(), 3U) << Messages();
    form.close();
}

// What fails at start-up reaches the tray when the window starts hidden, and
// only then.
TEST_F(TFMainFormTrayStateTest, StartUpFailuresOfAHiddenStart)
{
    for (const bool hidden : {true, false}) {
        SCOPED_TRACE(hidden ? "start minimised" : "start shown");
        // The list belongs to the fixture and outlives a row, whereas rowContext is new for each
        // one.
        messages.clear();
        TWindowContext rowContext;
        rowContext.WriteConfig([&](TConfigValues pValues) {
            pValues = rowContext.Unreachable(pValues);
            pValues.tcpServer.port = 0;
            // With port 0 and an unreachable database, both start-up steps fail: the connection
            // and the activation of the server.
            pValues.activeServerOnStart = true;
            pValues.startMinimized = hidden;
            return pValues;
        });
        TFMainForm& form = rowContext.Create();
        // Creating the form must not notify yet in either row; whether the failures go to the tray
        // is settled in ShowAfterCreate().
        EXPECT_TRUE(messages.empty()) << Messages();
        form.ShowAfterCreate();
        if (!hidden) {
            EXPECT_TRUE(messages.empty()) << Messages();
            form.close();
            continue;
        }
        EXPECT_FALSE(form.isVisible());
        // Both messages must be there when ShowAfterCreate() returns, the database first and the
        // server second.
        ASSERT_EQ(messages.size(), 2U) << Messages();
        EXPECT_EQ(messages[0].title, u"Banco de dados: ERRO"_s);
        EXPECT_EQ(messages[1].title, u"Ops! Houve um problema ao ativar o servidor."_s);
        EXPECT_EQ(messages[1].text, u"Porta inválida: 0. Informe um número de 1 a 65535."_s);
        EXPECT_EQ(form.TrayState(), TFMainForm::TTrayState::Stopped);
        form.close();
    }
}

// A message box under the window manager, its title bar included, for a
// person to look at: artifacts/screenshots/TMessageBox-titlebar.png.
TEST(TFMainFormTrayScreenshots, MessageBoxWithItsTitleBar)
{
    const std::unique_ptr<QMessageBox> box =
        TMessageBox::Create(TMessageBox::TRequest{nullptr,
                                                  QMessageBox::Critical,
                                                  u"unavailable database"_s,
                                                  u"Ops! Houve um problema ao tentar conectar no banco de dados."_s,
                                                  0});
    // show() returns at once, whereas exec() would block the test until someone closed the box.
    box->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get(), kDeadlineMs));
    // The window manager frames the box: its frame grows beyond the box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->frameGeometry().height() > box->height(); }, kDeadlineMs));
    const QString folder = ArtifactsFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    // With a margin: the window manager may still be placing the frame.
    const QRect frame = box->frameGeometry().adjusted(-16, -32, 16, 16);
    // Window 0 stands for the whole screen. Grabbing the box's own window would leave out the
    // title bar, which the window manager draws.
    const QPixmap picture = box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    const QString file = folder + u"/TMessageBox-titlebar.png"_s;
    EXPECT_TRUE(picture.save(file, "PNG")) << file.toStdString();
    box->close();
}

}  // namespace
