/*
 * Fills the settings pages from the configuration, validates and publishes what the user typed,
 * and leaves the server and database work to helper objects made in the constructor. Those helpers
 * get the window as their view and report back through the methods at the end, which set captions,
 * labels and lists. The tray badge and tool tip are derived from these captions and from
 * serverControl, so changes of state lead to RefreshTray. Button handlers run inside Guarded,
 * which turns an exception into an error box. Construction order matters: the log view, the
 * helpers, the tray and the signals must exist before FormCreate loads the configuration.
 */
#include "ui/TFMainForm.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "astm/TAstmDialectInfo.h"
#include "config/TConfigJson.h"
#include "config/TLinkSettings.h"
#include "context/TGlobal.h"
#include "control/TActivityLog.h"
#include "control/TDatabaseSupervisor.h"
#include "control/TMetricsWriter.h"
#include "control/TServerControl.h"
#include "db/TMyDB.h"
#include "link/TConnectionRegistry.h"
#include "link/TTcpListener.h"
#include "ui/TAdminAccess.h"
#include "ui/TAutostart.h"
#include "ui/TDataSetTableModel.h"
#include "ui/TFileDialogs.h"
#include "ui/TLogView.h"
#include "ui/TMessageBox.h"
#include "ui_TFMainForm.h"
#include "util/EQuillonError.h"
#include "util/TStopDeadline.h"
#include "util/TString.h"

namespace {

// Name of a dynamic widget property. A widget without it gives an invalid QVariant, which reads as
// false, so ApplyViewMode leaves that widget alone.
const char* const kAdminGroup = "adminGroup";
// Also the first part of the name given to the autostart entry in SyncStartWithWindowsRegistry, so
// another text here gives the entry another name.
const QString kProductName = QStringLiteral("Quillon");

// The codes of the link encodings, by their item in cbEncoding.
constexpr int kEncodings[] = {10, 20, 30, 40};

// A text that should be an integer but is none; shown as the error of the
// operation that read it.
class EConvertError final : public EQuillonError
{
public:
    // The text is quoted as typed: "12a" is reported as '12a' não é um valor inteiro válido.
    explicit EConvertError(const QString& pText)
        : EQuillonError(QStringLiteral("'%1' não é um valor inteiro válido").arg(pText))
    {}
};

// A setting the window cannot save as it stands; shown as the error of the
// save, before anything is published.
class EInvalidSetting final : public EQuillonError
{
public:
    // Guarded shows pText with nothing added, so the caller passes a finished sentence that names
    // the field.
    explicit EInvalidSetting(const QString& pText)
        : EQuillonError(pText)
    {}
};

// RefreshTray and NotifyDatabaseChange compare the tab's text with these two strings. They must
// equal, character for character, the captions that reach SetDatabaseCaption; otherwise a serving
// badge stays amber and no change is announced.
const QString kDatabaseConnected = QStringLiteral("Banco de dados: CONECTADO");
const QString kDatabaseError = QStringLiteral("Banco de dados: ERRO");

// How long a tray notification stays, where the tray lets it.
constexpr int kTrayMessageMs = 10000;

// The tray's badge, by state: green, amber, red.
QColor BadgeColour(TFMainForm::TTrayState pState)
{
    // Stopped leaves the switch for the last return, which also covers a value outside the
    // enumerators.
    switch (pState) {
    case TFMainForm::TTrayState::Serving:
        return QColor(0x2E, 0xA0, 0x43);
    case TFMainForm::TTrayState::ServingWithoutDatabase:
        return QColor(0xF0, 0xA0, 0x00);
    case TFMainForm::TTrayState::Stopped:
        break;
    }
    return QColor(0xD0, 0x24, 0x24);
}

// The program's icon: drawn here, so the tray needs no image file. With a
// valid pBadge, a dot of that colour in the lower right corner.
QIcon ProgramIcon(const QColor& pBadge = QColor())
{
    // One pixmap for each size, so the desktop can pick a close one instead of scaling. The
    // measures below are fractions of the size, which keeps the drawing alike in all of them.
    QIcon icon;
    for (const int size : {16, 22, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1f, 0x5f, 0x9f));
        painter.drawRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
        painter.setPen(QPen(Qt::white, size / 8.0));
        painter.setBrush(Qt::NoBrush);
        // At 32 pixels the margin is about 7.1, which leaves a circle about 17.8 wide in the
        // middle of the square.
        const qreal margin = size / 4.5;
        painter.drawEllipse(QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
        // At 32 pixels the stroke runs from about 18.6 to 26.9 on both axes: it starts inside the
        // circle and ends near the lower right corner.
        painter.drawLine(QPointF(size * 0.58, size * 0.58), QPointF(size * 0.84, size * 0.84));
        // The default argument is an invalid colour, so the window's own icon gets no dot.
        if (pBadge.isValid()) {
            const qreal diameter = size * 0.5;
            // The pen is centred on the outline, so the ellipse is drawn in by half the ring on
            // each side and stays inside the pixmap. At 32 pixels the dot's box is 16 to 32, the
            // ring is 2, and the ellipse runs from 17 to 31. At 16 pixels the ring is 1, its lower
            // limit.
            const qreal ring = std::max(1.0, size / 16.0);
            painter.setPen(QPen(Qt::white, ring));
            painter.setBrush(pBadge);
            painter.drawEllipse(QRectF(size - diameter, size - diameter, diameter, diameter)
                                    .adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2));
        }
        // The painter must let go of the pixmap before the icon takes it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// A static inside the function is built at first use, so the check can be set before a window
// exists, whatever the order of static initialisation. The reference lets SetTrayCheck replace it.
// There is no lock around it: set it and read it on one thread. An empty function means that Qt is
// asked.
std::function<bool()>& TrayCheck()
{
    static std::function<bool()> check;
    return check;
}

// Kept like TrayCheck. While this is empty, messages go to the tray icon; once set, the handler
// gets them instead.
TFMainForm::TTrayMessageHandler& TrayMessageHandler()
{
    static TFMainForm::TTrayMessageHandler handler;
    return handler;
}

// Suspends a dataset's display updates; resumes them however the block ends.
class TControlsDisabled final
{
public:
    explicit TControlsDisabled(TDataSetTableModel& pModel)
        : model(pModel)
    {
        model.BeginChange();
    }
    ~TControlsDisabled() { model.EndChange(); }
    // A copied guard would call EndChange a second time for a single BeginChange.
    TControlsDisabled(const TControlsDisabled&) = delete;
    TControlsDisabled& operator=(const TControlsDisabled&) = delete;

private:
    TDataSetTableModel& model;
};

}  // namespace

TFMainForm::TFMainForm(TGlobal& pGlobal, QWidget* pParent)
    : QMainWindow(pParent)
    , global(pGlobal)
    , ui(std::make_unique<Ui::TFMainForm>())
{
    // Must come first: everything below reaches the widgets through ui.
    ui->setupUi(this);
    // The flags leave out the maximise button, which would be of no use with the fixed size set
    // below.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(679, 394);
    setWindowIcon(ProgramIcon());
    // Hiding to the tray must not end the program; closing the window does, in FormClose.
    QApplication::setQuitOnLastWindowClosed(false);

    // AppendLogLine, LogLineCount and DeleteFirstLogLines go straight through this pointer, so it
    // is set before any helper receives the window as its view.
    logView = std::make_unique<TLogView>(*ui->mmoLogs);
    // The activity log first: everything after it may log. The server control
    // binds the server's connection events to the connection handler.
    activityLog = std::make_unique<TActivityLog>(global.log, *this);
    serverControl = std::make_unique<TServerControl>(global, *activityLog, *this);
    dbSupervisor = std::make_unique<TDatabaseSupervisor>(global, *activityLog, *this);
    // The two states are passed as functions, not as values, so each call gives the state of that
    // moment. They reach through this window to the supervisor and the server control, which must
    // exist whenever they are called.
    metricsWriter = std::make_unique<TMetricsWriter>(
        global,
        *activityLog,
        serverControl->Connections(),
        [this] { return dbSupervisor->DatabaseConnected(); },
        [this] { return serverControl->Active(); });

    examsModel = new TDataSetTableModel(exams, this);
    ui->DBGrid1->setModel(examsModel);
    ui->DBGrid1->setItemDelegate(new TDataSetItemDelegate(ui->DBGrid1));
    // Lets eventFilter see the grid's key presses before the grid does.
    ui->DBGrid1->installEventFilter(this);

    // FormCreate stays last. It refreshes the tray, and it counts on the connected signals: when
    // loading changes cbStartWithWindows, the toggled signal has to reach its handler.
    CreateTrayIcon();
    CreateConnectionsList();
    ConnectControls();
    FormCreate();
}

TFMainForm::~TFMainForm()
{
    // Called in the destructor's body, while the members are still alive: FormDestroy uses the
    // tray icon, and SetBusyCursor changes the window's cursor.
    FormDestroy();
}

void TFMainForm::CreateTrayIcon()
{
    pmTray = new QMenu(this);
    pmTray->setObjectName(QStringLiteral("pmTray"));
    Mostrar1 = pmTray->addAction(QStringLiteral("Mostrar"));
    Mostrar1->setObjectName(QStringLiteral("Mostrar1"));
    Abrir2 = pmTray->addAction(QStringLiteral("Fechar"));
    Abrir2->setObjectName(QStringLiteral("Abrir2"));
    connect(Mostrar1, &QAction::triggered, this, [this] { Guarded([this] { Mostrar1Click(); }); });
    connect(Abrir2, &QAction::triggered, this, [this] { Guarded([this] { btnCloseClick(); }); });

    // Drawn from trayState, not from a fixed colour: RefreshTray replaces the icon only when the
    // state differs from trayState, so the first icon has to agree with it.
    TrayIcon1 = new QSystemTrayIcon(ProgramIcon(BadgeColour(trayState)), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(kProductName);
    // The count of connected analyzers changes without any call of the view.
    trayTimer = new QTimer(this);
    trayTimer->setObjectName(QStringLiteral("tmrTray"));
    trayTimer->setInterval(kTrayRefreshMs);
    connect(trayTimer, &QTimer::timeout, this, [this] {
        // Not run through Guarded, which would open an error box at every tick that fails.
        try {
            RefreshTray();
        } catch (...) {
            // The next tick tries again.
        }
    });
    trayTimer->start();
    TrayIcon1->setContextMenu(pmTray);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason pReason) {
        // Other activations, such as a single click, do nothing here; the context menu was handed
        // to the icon above.
        if (pReason == QSystemTrayIcon::DoubleClick) {
            Guarded([this] { Mostrar1Click(); });
        }
    });
    TrayIcon1->show();
}

void TFMainForm::CreateConnectionsList()
{
    QHeaderView* header = ui->lvConnections->horizontalHeader();
    header->setStretchLastSection(true);
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    // Widths of the first five columns, 525 pixels together. The sixth takes what is left, as the
    // last section stretches.
    const int widths[] = {145, 115, 115, 78, 72};
    for (int column = 0; column < int(std::size(widths)); ++column) {
        header->resizeSection(column, widths[column]);
    }
    // The row height follows the font, with 6 pixels to spare.
    ui->lvConnections->verticalHeader()->setDefaultSectionSize(ui->lvConnections->fontMetrics().height() + 6);
    // Counted by the connection threads, read here: never out of the log.
    connectionsTimer = new QTimer(this);
    connectionsTimer->setObjectName(QStringLiteral("tmrConnections"));
    connectionsTimer->setInterval(kConnectionsRefreshMs);
    connect(connectionsTimer, &QTimer::timeout, this, [this] {
        // A hidden window skips the work. Qt counts a minimised window as visible, so the list
        // goes on being refreshed there.
        if (isVisible()) {
            RefreshConnections();
        }
    });
    connectionsTimer->start();
}

void TFMainForm::RefreshConnections()
{
    // Rows are matched by position, not by connection. When the list gets shorter, the surplus
    // rows go, and a remaining row may from then on show another connection, as its cells are
    // rewritten below.
    const auto open = serverControl->Connections().Open();
    QTableWidget& list = *ui->lvConnections;
    list.setRowCount(int(open.size()));
    // Without the year, so that the time fits its column.
    const auto time = [](qint64 pMs) {
        // Zero stands for a time that was not set and shows as a dash; formatted, it would read as
        // a moment in 1970.
        return pMs == 0 ? QStringLiteral("-")
                        : QDateTime::fromMSecsSinceEpoch(pMs).toString(QStringLiteral("dd/MM HH:mm:ss"));
    };
    for (int row = 0; row < int(open.size()); ++row) {
        const TConnectionCounters& counters = *open.at(size_t(row));
        // The connection threads may be counting at this moment, so the counters are read through
        // Read, not directly.
        const auto count = [](const TConnectionCounters::TCount& pCount) {
            return QString::number(TConnectionCounters::Read(pCount));
        };
        // One text for each column, in the order of the headers. The last cell joins three counts:
        // "2 / 0 / 1" means two checksum warnings, no encoding warning and one dropped line.
        const QString cells[] = {
            QStringLiteral("%1:%2").arg(counters.peerIP).arg(counters.peerPort),
            time(counters.connectedMs),
            time(counters.lastDataMs.load()),
            count(counters.resultsSaved),
            count(counters.queriesAnswered),
            QStringLiteral("%1 / %2 / %3")
                .arg(count(counters.checksumWarnings), count(counters.encodingWarnings), count(counters.droppedLines)),
        };
        for (int column = 0; column < int(std::size(cells)); ++column) {
            // A cell's item is made the first time its row is filled and reused afterwards. The
            // table owns it from setItem on and deletes it when the row is removed.
            QTableWidgetItem* item = list.item(row, column);
            if (item == nullptr) {
                item = new QTableWidgetItem;
                // Enabled only, so that the user can neither select nor edit the cell.
                item->setFlags(Qt::ItemIsEnabled);
                // Columns from 3 on hold counts and are aligned to the right; the address and the
                // two times before them are not.
                if (column >= 3) {
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                }
                list.setItem(row, column, item);
            }
            // Unchanged cells are not repainted.
            if (item->text() != cells[column]) {
                item->setText(cells[column]);
            }
        }
    }
}

void TFMainForm::ConnectControls()
{
    // Joins a button to a member function through Guarded, so a handler may throw to refuse an
    // operation and the user sees the reason in a box. A button's handler should be connected here
    // rather than directly.
    const auto onClick = [this](QAbstractButton* pButton, void (TFMainForm::*pHandler)()) {
        connect(pButton, &QAbstractButton::clicked, this, [this, pHandler] {
            Guarded([this, pHandler] { (this->*pHandler)(); });
        });
    };
    onClick(ui->btnAdminMode, &TFMainForm::btnAdminModeClick);
    onClick(ui->btnSaveChanges, &TFMainForm::btnSaveChangesClick);
    onClick(ui->btnCancelChanges, &TFMainForm::btnCancelChangesClick);
    onClick(ui->btnHide, &TFMainForm::btnHideClick);
    onClick(ui->btnClose, &TFMainForm::btnCloseClick);
    onClick(ui->btnActive, &TFMainForm::btnActiveClick);
    onClick(ui->btnTestDB, &TFMainForm::btnTestDBClick);
    onClick(ui->btnSelectDatabase, &TFMainForm::btnSelectDatabaseClick);
    onClick(ui->btnSelectDirectory, &TFMainForm::btnSelectDirectoryClick);
    connect(ui->cbLinkMode, &QComboBox::currentIndexChanged, this, [this](int pIndex) {
        ShowLinkModeFields(pIndex);
        // The local addresses concern the server only: asked for when it is chosen.
        if (pIndex == 0 && ui->eIPs->text().isEmpty()) {
            // Reached only while the field is empty. LoadConfigInComponents blanks it for the
            // client and serial modes, so a switch to the server mode asks once and later switches
            // reuse the text.
            ui->eIPs->setText(GetIPs());
        }
    });
    // Also when loading the configuration changes the check state.
    connect(ui->cbStartWithWindows, &QCheckBox::toggled, this, [this] { cbStartWithWindowsClick(); });
}

// Runs a handler and shows a std::exception as an error box; other thrown types pass through. When
// calls are nested, the inner one reports the error and the outer one sees a normal return. The
// statements after a failed Guarded call still run, as in closeEvent.
void TFMainForm::Guarded(const std::function<void()>& pHandler)
{
    try {
        pHandler();
    } catch (const std::exception& error) {
        TMessageBox::Show(this, QMessageBox::Critical, ErrorText(error), windowTitle());
    }
}

// ---- Start-up, visibility and end

void TFMainForm::FormCreate()
{
    // A failing step is logged without a box and the steps after it are skipped, while the lines
    // below the catch run in either case.
    try {
        UpdateCaption();
        // cdsAPA belongs to the database supervision, made with it above; the
        // link decodes ISO-8859-1 with its own codec, so no encoding object is
        // made here, and the server's events were bound when the server
        // control was made.
        exams.Close();
        // The order of the definitions gives the field numbers: 0 id, 1 description, 2 attributes.
        // LoadExamsInGrid and SaveExamsFromGrid use these numbers, and the sizes 100 and 300 are
        // the lengths to which loaded texts are cut.
        exams.ClearFieldDefs();
        exams.AddFieldDef(TFieldDef{QStringLiteral("id"), ftInteger, 0, false});
        exams.AddFieldDef(TFieldDef{QStringLiteral("description"), ftString, 100, false});
        exams.AddFieldDef(TFieldDef{QStringLiteral("attributes"), ftString, 300, false});
        {
            // The guard has a block of its own so that EndChange runs before the header's columns
            // are sized below.
            const TControlsDisabled disabled(*examsModel);
            exams.CreateDataSet();
        }
        QHeaderView* header = ui->DBGrid1->horizontalHeader();
        header->setStretchLastSection(false);
        header->resizeSection(0, 30);
        header->resizeSection(1, 152);
        header->resizeSection(2, 286);

        // The order counts. The dialects must be in the combo before the configuration selects
        // one, and the three steps after the load read check boxes that the load has set.
        LoadDialectsInCombo();
        LoadConfigInComponents();
        SyncStartWithWindowsRegistry();
        startHidden = ui->cbStartMinimized->isChecked();
        // LoadConfigInComponents has already asked for a database attempt through
        // TryConnectDatabase; that is the one waited for here.
        if (ui->cbActiveServerOnStart->isChecked()) {
            // After the first database attempt, so the first analyzer's query
            // finds the connection made; a database that does not answer
            // holds the server back kServerStartWaitMs at most.
            dbSupervisor->AfterAttempt([this] { Guarded([this] { btnActiveClick(); }); }, kServerStartWaitMs);
        }
    } catch (const std::exception& error) {
        DoLog(QStringLiteral("[ERRO] FormCreate: %1").arg(ErrorText(error)));
    }
    // Whatever step failed, the window opens in the user view: the settings
    // stay locked until the administrator's login, and save and cancel stand
    // where that view's buttons stand.
    ui->btnSaveChanges->move(8, ui->btnSaveChanges->y());
    ui->btnCancelChanges->move(134, ui->btnCancelChanges->y());
    ApplyViewMode(vmUser);
    RefreshTray();
}

void TFMainForm::ShowAfterCreate()
{
    // availableGeometry leaves out taskbars and docks, so the window is centred in the space that
    // remains. Without a screen it is not moved.
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // A hidden start with a tray calls nothing here: the window was never shown and simply stays
    // so. Without a tray, HideToTray minimises it, which leaves the user a way to reach it.
    if (!startHidden) {
        show();
    } else if (!TrayAvailable()) {
        HideToTray();
    }
    // What went wrong at start-up: told by the tray only to a window that
    // starts hidden; a shown one has the tabs and the log.
    beforeFirstShow = false;
    // The flag above is cleared first, because NotifyInTray would otherwise put each message back
    // into the queue. The exchange empties the member, and the loop walks a list of its own.
    const std::vector<TTrayMessage> pending = std::exchange(pendingTrayMessages, {});
    if (startHidden) {
        for (const TTrayMessage& message : pending) {
            NotifyInTray(message);
        }
    }
}

void TFMainForm::FormShow()
{
    // The tab depends on the database: chosen once the attempt that runs has
    // shown its outcome.
    if (dbSupervisor->ConnectingDatabase()) {
        // However often the window is shown during one attempt, a single callback waits. It clears
        // the flag before it calls FormShow, which may have to wait once more if another attempt
        // is running by then.
        if (!formShowPending) {
            formShowPending = true;
            dbSupervisor->AfterAttempt([this] {
                formShowPending = false;
                if (isVisible()) {
                    Guarded([this] { FormShow(); });
                }
            });
        }
        return;
    }
    // The first thing that needs attention decides the tab: the database, then the analyzer's
    // settings, then the connection. With the database connected, the analyzer complete and the
    // server stopped, the connectivity tab opens; the log comes up when nothing is amiss. Without
    // a database a new attempt is scheduled as well.
    QWidget* page = ui->tsLogs;
    if (!dbSupervisor->DatabaseConnected()) {
        ScheduleDatabaseReconnect();
        page = ui->tsDatabase;
    } else if (ui->eAnalyzerName->text().isEmpty() || SelectedAnalyzerCode() == 0
               || ui->eAnalyzerDirectoryToResults->text().isEmpty()) {
        page = ui->tsAnalyzer;
    } else if (ui->eTcpPort->text().isEmpty() || !serverControl->Active()) {
        page = ui->tsConectivity;
    }
    ui->PageControl1->setCurrentWidget(page);
}

void TFMainForm::FormClose()
{
    // Whatever a connection, the courier or a database attempt waits on, the
    // program ends within a few seconds.
    TStopDeadline::Arm(TStopDeadline::kStop, 0);
    // Comes after the deadline is armed, so that the deadline covers a stop that takes too long.
    // The explicit exit is needed because the constructor switched off quitting with the last
    // window.
    StopServer();
    QCoreApplication::exit(0);
}

void TFMainForm::FormDestroy()
{
    SetBusyCursor(false);
    if (TrayIcon1 != nullptr) {
        TrayIcon1->hide();
    }
}

void TFMainForm::showEvent(QShowEvent* pEvent)
{
    QMainWindow::showEvent(pEvent);
    // A restore from the minimised state arrives as a spontaneous show: that is
    // no new showing of the window.
    if (!pEvent->spontaneous() && !isMinimized()) {
        // When HideToTray minimises a window that was not yet shown, that show is not spontaneous
        // either; the isMinimized test keeps it from choosing a tab.
        Guarded([this] { FormShow(); });
    }
}

void TFMainForm::changeEvent(QEvent* pEvent)
{
    QMainWindow::changeEvent(pEvent);
    if (pEvent->type() != QEvent::WindowStateChange) {
        return;
    }
    const auto* change = static_cast<QWindowStateChangeEvent*>(pEvent);
    // Holds only for a restore from the minimised state that HideToTray made. An ordinary minimise
    // by the user leaves the flag false, so restoring the window keeps the tab that was open.
    if (minimizedInsteadOfHidden && (change->oldState() & Qt::WindowMinimized) && !isMinimized() && isVisible()) {
        minimizedInsteadOfHidden = false;
        Guarded([this] { FormShow(); });
    }
}

void TFMainForm::closeEvent(QCloseEvent* pEvent)
{
    // Keeps a close event that arrives while FormClose is still at work from stopping the server a
    // second time.
    if (!closing) {
        closing = true;
        Guarded([this] { FormClose(); });
        closing = false;
    }
    // Accepted even when FormClose failed and its error was shown.
    pEvent->accept();
}

// ---- Settings pages

void TFMainForm::ApplyViewMode(TViewMode pViewMode)
{
    const bool admin = pViewMode == vmAdmin;
    // The search goes down through all levels, so controls on every tab page are found. A new
    // field that only the administrator may change needs the property kAdminGroup set to true;
    // without it the field is not switched here.
    const QList<QWidget*> widgets = findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (widget->property(kAdminGroup).toBool()) {
            widget->setEnabled(admin);
        }
    }
    // The two sets of buttons exclude each other: save and cancel appear exactly when the other
    // three are gone.
    ui->btnAdminMode->setVisible(!admin);
    ui->btnHide->setVisible(!admin);
    ui->btnClose->setVisible(!admin);
    ui->btnSaveChanges->setVisible(admin);
    ui->btnCancelChanges->setVisible(admin);
}

void TFMainForm::LoadConfigInComponents()
{
    // The shared pointer keeps this one set alive to the end of the method, so the controls agree
    // with each other even if another set is published meanwhile.
    const std::shared_ptr<const TConfigValues> config = global.config.Snapshot();
    const TDatabaseFields fields = TDatabaseSupervisor::FieldsOf(config->myDBInfo);
    ui->eServerDB->setText(fields.server);
    ui->ePortDB->setText(fields.port);
    ui->eUserDB->setText(fields.user);
    ui->ePasswordDB->setText(fields.password);
    ui->eDatabaseDB->setText(fields.database);
    ui->eAnalyzerName->setText(config->analyzer.name);
    // Placed after the five database fields, because DatabaseFields hands out what the controls
    // hold and not what the configuration says.
    TryConnectDatabase();
    LoadExamsInGrid(config->analyzer);
    ui->eAnalyzerDirectoryToResults->setText(config->analyzer.directoryToResults);
    SelectDialectInCombo(config->analyzer.dialect);
    ui->cbEncoding->setCurrentIndex(GetIndexForEncoding(config->tcpServer.encoding));
    ui->eIPs->setText(config->link.mode == TLinkSettings::TMode::TcpServer ? GetIPs() : QString());
    ui->eTcpPort->setText(QString::number(config->tcpServer.port));
    ui->eMaxConnections->setText(QString::number(config->tcpServer.maxConnections));
    ui->eAllowedHosts->setText(config->tcpServer.allowedHosts.Entries().join(QStringLiteral(", ")));
    LoadLinkInComponents(config->link);
    ui->cbActiveServerOnStart->setChecked(config->activeServerOnStart);
    // A change of this box fires toggled and so brings the autostart entry in line. Cancelling an
    // edit therefore puts the entry back too, as btnCancelChangesClick loads through this method.
    ui->cbStartWithWindows->setChecked(config->startWithWindows);
    ui->cbStartMinimized->setChecked(config->startMinimized);
}

void TFMainForm::LoadExamsInGrid(const TAnalyzer& pAnalyzer)
{
    const TControlsDisabled disabled(*examsModel);
    if (!exams.Active()) {
        exams.CreateDataSet();
    }
    // An edit under way is dropped, not posted, since the rows are about to be replaced.
    if (exams.State() == TDataSet::dsEdit || exams.State() == TDataSet::dsInsert) {
        exams.Cancel();
    }
    exams.EmptyDataSet();
    const auto fit = [this](int pField, const QString& pText) {
        // The grid holds what its field holds, as a text typed into it would.
        const int size = exams.FieldDefs().at(pField).size;
        // A description of 120 characters is cut to 100, the size set in FormCreate. Size 0 means
        // that the field has no limit.
        return size > 0 ? pText.left(size) : pText;
    };
    for (const TAnalyzerExam& exam : pAnalyzer.exams) {
        exams.Append();
        exams.SetFieldValue(0, exam.id);
        exams.SetFieldValue(1, fit(1, exam.description));
        exams.SetFieldValue(2, fit(2, exam.attributes));
        exams.Post();
    }
    exams.First();
}

void TFMainForm::SaveExamsFromGrid(TAnalyzer& pAnalyzer)
{
    // The old list goes first, so a dataset that is not open leaves the analyzer without exams.
    pAnalyzer.ClearExams();
    if (!exams.Active()) {
        return;
    }
    // Posts the row still being edited, so a value typed just before the save button is pressed is
    // not lost.
    if (exams.State() == TDataSet::dsEdit || exams.State() == TDataSet::dsInsert) {
        exams.Post();
    }
    const int recNo = exams.RecNo();
    exams.DisableControls();
    // Runs on both ways out, after the loop and on an exception: DisableControls needs its
    // EnableControls, and the user's row is made current again. A record number of 0 means there
    // was no row to go back to.
    const auto resume = [this, recNo] {
        if (recNo > 0) {
            exams.SetRecNo(recNo);
        }
        exams.EnableControls();
    };
    try {
        for (exams.First(); !exams.Eof(); exams.Next()) {
            const QVariant id = exams.Value(0);
            // Rows without a positive id are left out, such as the blank one that the Down key
            // appends in the grid.
            if (!id.isNull() && id.toLongLong() > 0) {
                pAnalyzer.AddExam(static_cast<int>(id.toLongLong()),
                                  TString::Trim(exams.Value(1).toString()),
                                  TString::Trim(exams.Value(2).toString()));
            }
        }
    } catch (...) {
        resume();
        throw;
    }
    resume();
}

void TFMainForm::LoadDialectsInCombo()
{
    // Item 0 is the automatic choice, so the dialect at position i of DIALECTS is item i + 1.
    // SelectDialectInCombo and GetSelectedDialectKey rely on this shift.
    ui->cbDialect->clear();
    ui->cbDialect->addItem(QStringLiteral("Automatico (legado)"));
    for (const TAstmDialectInfo& dialect : DIALECTS) {
        ui->cbDialect->addItem(dialect.name.toString());
    }
}

void TFMainForm::SelectDialectInCombo(const QString& pKey)
{
    // Set before the search, so that "auto" or a key not found in DIALECTS ends on the automatic
    // item.
    ui->cbDialect->setCurrentIndex(0);
    for (size_t i = 0; i < DIALECTS.size(); ++i) {
        if (QStringView(pKey).compare(DIALECTS[i].key, Qt::CaseInsensitive) == 0) {
            ui->cbDialect->setCurrentIndex(static_cast<int>(i) + 1);
        }
    }
}

QString TFMainForm::GetSelectedDialectKey() const
{
    const int index = ui->cbDialect->currentIndex();
    // Covers no selection (-1) as well as the automatic item (0). Item 3, for example, stands for
    // DIALECTS[2].
    if (index <= 0 || index > static_cast<int>(DIALECTS.size())) {
        return QStringLiteral("auto");
    }
    return DIALECTS[static_cast<size_t>(index - 1)].key.toString();
}

// Code 30 gives item 2. An unknown code gives -1, which leaves the combo without a selection;
// btnSaveChangesClick then keeps the stored code.
int TFMainForm::GetIndexForEncoding(int pEncoding)
{
    for (int i = 0; i < static_cast<int>(std::size(kEncodings)); ++i) {
        if (kEncodings[i] == pEncoding) {
            return i;
        }
    }
    return -1;
}

QString TFMainForm::GetIPs()
{
    QStringList addresses;
    QString error;
    if (!TTcpListener::LocalIPAddresses(addresses, error)) {
        // A failure goes to the log and the field stays empty; no box interrupts the user.
        DoLog(QStringLiteral("[ERRO] -> GetIPs(): ") + error);
        return QString();
    }
    return addresses.join(u',').replace(u',', QStringLiteral(" - "));
}

void TFMainForm::ShowLinkModeFields(int pModeIndex)
{
    // Mode 0 is the server, 1 the client and 2 the serial line, and the reconnect field serves
    // both 1 and 2. With -1, no selection, all four groups are hidden.
    const QList<QWidget*> server = {ui->lbIPs,
                                    ui->eIPs,
                                    ui->lbPort,
                                    ui->eTcpPort,
                                    ui->lbMaxConnections,
                                    ui->eMaxConnections,
                                    ui->lbAllowedHosts,
                                    ui->eAllowedHosts};
    const QList<QWidget*> client = {ui->lbClientHost, ui->eClientHost, ui->lbClientPort, ui->eClientPort};
    const QList<QWidget*> serial = {ui->lbSerialDevice,
                                    ui->eSerialDevice,
                                    ui->lbBaudRate,
                                    ui->cbBaudRate,
                                    ui->lbDataBits,
                                    ui->cbDataBits,
                                    ui->lbParity,
                                    ui->cbParity,
                                    ui->lbStopBits,
                                    ui->cbStopBits,
                                    ui->lbFlowControl,
                                    ui->cbFlowControl};
    const QList<QWidget*> reconnect = {ui->lbReconnectSeconds, ui->eReconnectSeconds};
    // Hidden first: the fields of two modes share their places.
    for (const auto& [widgets, shown] : {std::pair{server, pModeIndex == 0},
                                         std::pair{client, pModeIndex == 1},
                                         std::pair{serial, pModeIndex == 2},
                                         std::pair{reconnect, pModeIndex == 1 || pModeIndex == 2}}) {
        if (!shown) {
            for (QWidget* widget : widgets) {
                widget->setVisible(false);
            }
        }
    }
    // For mode 2 the first pass has hidden the server and client groups, and this one shows the
    // serial and reconnect groups.
    for (const auto& [widgets, shown] : {std::pair{server, pModeIndex == 0},
                                         std::pair{client, pModeIndex == 1},
                                         std::pair{serial, pModeIndex == 2},
                                         std::pair{reconnect, pModeIndex == 1 || pModeIndex == 2}}) {
        if (shown) {
            for (QWidget* widget : widgets) {
                widget->setVisible(true);
            }
        }
    }
}

void TFMainForm::LoadLinkInComponents(const TLinkSettings& pLink)
{
    // The combo's signal is held back, because its handler could ask for the local addresses while
    // the controls are only half filled. The call at the end does the handler's main work and also
    // covers an index that did not change.
    const QSignalBlocker blocker(ui->cbLinkMode);
    ui->cbLinkMode->setCurrentIndex(static_cast<int>(pLink.mode));
    ui->eClientHost->setText(pLink.host);
    // Port 0 means not set and shows as an empty field; SaveLinkFromComponents turns the empty
    // field back into 0.
    ui->eClientPort->setText(pLink.port > 0 ? QString::number(pLink.port) : QString());
    ui->eSerialDevice->setText(pLink.device);
    // findText gives -1 for a value the combo lacks, which leaves nothing selected. Saving then
    // keeps the stored value, so a setting that the window cannot show is not overwritten.
    ui->cbBaudRate->setCurrentIndex(ui->cbBaudRate->findText(QString::number(pLink.baudRate)));
    ui->cbDataBits->setCurrentIndex(ui->cbDataBits->findText(QString::number(pLink.dataBits)));
    ui->cbParity->setCurrentIndex(static_cast<int>(pLink.parity));
    ui->cbStopBits->setCurrentIndex(ui->cbStopBits->findText(QString::number(pLink.stopBits)));
    ui->cbFlowControl->setCurrentIndex(static_cast<int>(pLink.flowControl));
    ui->eReconnectSeconds->setText(QString::number(pLink.reconnectSeconds));
    ShowLinkModeFields(ui->cbLinkMode->currentIndex());
}

void TFMainForm::SaveLinkFromComponents(TLinkSettings& pLink) const
{
    // Works on a copy that is assigned back in the last line, so an exception leaves the caller's
    // link as it was.
    TLinkSettings link = pLink;
    // The item's position is the enumerator's value, as in LoadLinkInComponents. No selection (-1)
    // is clamped to 0. Parity and flow control below are handled alike.
    link.mode = static_cast<TLinkSettings::TMode>(std::clamp(ui->cbLinkMode->currentIndex(), 0, 2));
    link.host = ui->eClientHost->text().trimmed();
    bool isInteger = true;
    const QString portText = ui->eClientPort->text().trimmed();
    // For an empty field toInt is not called, so isInteger keeps the true it started with and the
    // port becomes 0, not set.
    link.port = portText.isEmpty() ? 0 : portText.toInt(&isInteger, 10);
    if (!isInteger || link.port < 0 || link.port > 65535) {
        throw EInvalidSetting(
            QStringLiteral("Porta do aparelho: '%1'; informe um número inteiro de 1 a 65535.").arg(portText));
    }
    link.device = ui->eSerialDevice->text().trimmed();
    if (const qsizetype control = TConfigJson::ControlCharacterAt(link.device); control >= 0) {
        // The position found counts from 0 and the message counts from 1, so a control character
        // at index 0 is reported as character 1.
        throw EInvalidSetting(
            QStringLiteral("Dispositivo: o caminho tem um caractere de controle (no caractere %1).").arg(control + 1));
    }
    // No success flag is needed: a combo without a selection has an empty text, which toInt reads
    // as 0, and the checks further down replace that by the stored value.
    link.baudRate = ui->cbBaudRate->currentText().toInt();
    link.dataBits = ui->cbDataBits->currentText().toInt();
    link.parity = static_cast<TLinkSettings::TParity>(std::clamp(ui->cbParity->currentIndex(), 0, 2));
    link.stopBits = ui->cbStopBits->currentText().toInt();
    link.flowControl = static_cast<TLinkSettings::TFlowControl>(std::clamp(ui->cbFlowControl->currentIndex(), 0, 2));
    link.reconnectSeconds = ui->eReconnectSeconds->text().trimmed().toInt(&isInteger, 10);
    if (!isInteger || link.reconnectSeconds < 1 || link.reconnectSeconds > TLinkSettings::kMaxReconnectSeconds) {
        throw EInvalidSetting(QStringLiteral("Nova tentativa em: '%1'; informe um número inteiro de 1 a %2 segundos.")
                                  .arg(ui->eReconnectSeconds->text())
                                  .arg(TLinkSettings::kMaxReconnectSeconds));
    }
    // Values the combos do not hold (none selected) stay as they were.
    if (!TLinkSettings::IsStandardBaudRate(link.baudRate)) {
        link.baudRate = pLink.baudRate;
    }
    if (link.dataBits != 7 && link.dataBits != 8) {
        link.dataBits = pLink.dataBits;
    }
    if (link.stopBits != 1 && link.stopBits != 2) {
        link.stopBits = pLink.stopBits;
    }
    pLink = link;
}

void TFMainForm::btnAdminModeClick()
{
    // The function gets a way to write to the log, and its answer alone decides whether the fields
    // are unlocked.
    if (RequestAdminAccess(global, this, [this](const QString& pLine) { DoLog(pLine); })) {
        ApplyViewMode(vmAdmin);
    }
}

void TFMainForm::btnSaveChangesClick()
{
    // A new set of values, published whole: a connection thread reading the
    // configuration meanwhile sees either the old set or the new one.
    TConfigValues values = *global.config.Snapshot();
    // Host and port are stored as one text: "dbhost" and "3050" become "dbhost/3050".
    // LoadConfigInComponents gets them back separately from FieldsOf.
    values.myDBInfo.server = QStringLiteral("%1/%2").arg(ui->eServerDB->text(), ui->ePortDB->text());
    values.myDBInfo.user = ui->eUserDB->text();
    values.myDBInfo.password = ui->ePasswordDB->text();
    values.myDBInfo.database = ui->eDatabaseDB->text();
    values.analyzer.name = ui->eAnalyzerName->text();
    // Without the LIS's list (the database away) nothing was chosen: the
    // configured analyzer stays.
    if (ui->lcbAnalyzers->count() > 0) {
        // With a list but no selection this stores 0, and FormShow then opens the analyzer tab.
        values.analyzer.corvelId = SelectedAnalyzerCode();
    }
    values.analyzer.directoryToResults = ui->eAnalyzerDirectoryToResults->text();
    values.analyzer.dialect = GetSelectedDialectKey();
    // Posts a row under edit in the grid itself; that row stays posted even when a later check
    // refuses the save.
    SaveExamsFromGrid(values.analyzer);
    const int encodingIndex = ui->cbEncoding->currentIndex();
    // Without a selection the copied encoding stays in place.
    if (encodingIndex >= 0 && encodingIndex < static_cast<int>(std::size(kEncodings))) {
        values.tcpServer.encoding = kEncodings[encodingIndex];
    }
    bool isInteger = false;
    // Throwing leaves the method before Publish, so a refused value changes nothing in the
    // configuration. Guarded shows the error, and the window stays in the administrator's view
    // with the typed texts.
    values.tcpServer.port = ui->eTcpPort->text().toInt(&isInteger, 10);
    if (!isInteger) {
        throw EConvertError(ui->eTcpPort->text());
    }
    values.tcpServer.maxConnections = ui->eMaxConnections->text().toInt(&isInteger, 10);
    if (!isInteger) {
        throw EConvertError(ui->eMaxConnections->text());
    }
    if (values.tcpServer.maxConnections < 1) {
        throw EInvalidSetting(QStringLiteral("Conexões simultâneas: %1; informe um número inteiro de 1 em diante.")
                                  .arg(values.tcpServer.maxConnections));
    }
    QString invalid;
    // On failure, invalid names the entry that was refused, which the message repeats together
    // with the accepted forms.
    if (!TAllowedHosts::Parse(
            TAllowedHosts::SplitText(ui->eAllowedHosts->text()), values.tcpServer.allowedHosts, invalid)) {
        throw EInvalidSetting(QStringLiteral("Endereços permitidos: '%1' não é válido; esperado: %2.")
                                  .arg(invalid, TAllowedHosts::kExpected));
    }
    // The loader would refuse the file these paths were saved in.
    const std::pair<QString, QString> paths[] = {
        {QStringLiteral("Banco de dados"), values.myDBInfo.database},
        {QStringLiteral("Salvar em"), values.analyzer.directoryToResults},
    };
    for (const auto& [caption, path] : paths) {
        // A tab at index 4 is reported as U+0009, in four hexadecimal digits, at character 5.
        if (const qsizetype control = TConfigJson::ControlCharacterAt(path); control >= 0) {
            throw EInvalidSetting(
                QStringLiteral("%1: o caminho tem o caractere de controle U+%2 (no caractere %3); informe um caminho "
                               "sem caracteres de controle.")
                    .arg(caption,
                         QStringLiteral("%1").arg(path.at(control).unicode(), 4, 16, QChar(u'0')),
                         QString::number(control + 1)));
        }
    }
    // May throw as well, so it also stands before Publish.
    SaveLinkFromComponents(values.link);
    values.activeServerOnStart = ui->cbActiveServerOnStart->isChecked();
    values.startWithWindows = ui->cbStartWithWindows->isChecked();
    values.startMinimized = ui->cbStartMinimized->isChecked();

    // Published before it is written, so the program works with the new values even when the file
    // cannot be saved. In that case the method reports the error and returns with the fields still
    // unlocked, and the user can try again. After the move, values must not be read any more.
    global.config.Publish(std::move(values));
    try {
        global.config.Save();
    } catch (const std::exception& error) {
        NotifyError(QStringLiteral("btnSaveChangesClick()"),
                    ErrorText(error),
                    QStringLiteral("Nao foi possivel gravar o arquivo de configuracao."));
        return;
    }
    UpdateCaption();
    ApplyViewMode(vmUser);
}

void TFMainForm::btnCancelChangesClick()
{
    // Goes back to the set published last, which is not read from the file again. Loading it also
    // starts a new database attempt.
    LoadConfigInComponents();
    ApplyViewMode(vmUser);
}

void TFMainForm::btnSelectDatabaseClick()
{
    const QString file = TFileDialogs::OpenFile(this, QStringLiteral("Firebird Databases (*.fdb)"));
    // An empty name means that nothing was chosen, and the field keeps its text.
    if (!file.isEmpty()) {
        ui->eDatabaseDB->setText(file);
    }
}

void TFMainForm::btnSelectDirectoryClick()
{
    const QString folder = TFileDialogs::SelectFolder(this);
    if (!folder.isEmpty()) {
        ui->eAnalyzerDirectoryToResults->setText(folder);
    }
}

void TFMainForm::SyncStartWithWindowsRegistry()
{
    const TAutostart autostart(TAutostart::DefaultFolder(), QCoreApplication::applicationFilePath());
    // The instance's name is part of the entry's name, so instances with different names have
    // separate entries. The state comes from the check box and not from the configuration, so the
    // entry follows a click before anything is saved.
    autostart.Sync(QStringLiteral("%1 %2").arg(kProductName, global.instanceName), ui->cbStartWithWindows->isChecked());
}

void TFMainForm::cbStartWithWindowsClick()
{
    try {
        SyncStartWithWindowsRegistry();
    } catch (...) {
        // The entry is brought in line again at the next start.
    }
}

void TFMainForm::UpdateCaption()
{
    // A blank analyzer name leaves its whole part out, brackets included; the version is added in
    // either case.
    QString caption = QStringLiteral("Quillon: ");
    const QString name = TString::Trim(global.config.Snapshot()->analyzer.name);
    if (!name.isEmpty()) {
        caption += QStringLiteral(" Aparelho: [") + name + u']';
    }
    caption += QStringLiteral(" Versão: ") + GetAppVersion();
    // The tool tip shows the analyzer's name too, and so changes along with the title.
    RefreshTray();
    // The title is also the taskbar's text. Qt's application display name is
    // not set: on X11 and Wayland it would be appended to the title of every
    // other window and message box.
    setWindowTitle(caption);
}

QString TFMainForm::GetAppVersion()
{
    // The macro must expand to a string literal, as QStringLiteral works on nothing else.
    return QStringLiteral(QUILLON_VERSION);
}

void TFMainForm::btnHideClick()
{
    HideToTray();
}

void TFMainForm::HideToTray()
{
    // Without a tray a hidden window could not be brought back by the user, so it is minimised
    // instead.
    if (TrayAvailable()) {
        hide();
        return;
    }
    // Set before the window is minimised, because the events this causes already have to find the
    // flag.
    minimizedInsteadOfHidden = true;
    showMinimized();
}

void TFMainForm::Mostrar1Click()
{
    // From hidden this shows the window (FormShow runs in showEvent); from the
    // minimised state that stands for hidden it restores it (changeEvent).
    showNormal();
    // showNormal may leave the window behind others; these two calls bring it to the front and
    // give it the focus, as far as the desktop permits.
    raise();
    activateWindow();
}

void TFMainForm::btnCloseClick()
{
    // Goes through close, so the button, the tray's menu and the title bar all end the program by
    // way of closeEvent.
    close();
}

bool TFMainForm::TrayAvailable()
{
    // Asked anew at each call, as a tray may appear or vanish while the program runs.
    return TrayCheck() ? TrayCheck()() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TFMainForm::SetTrayCheck(std::function<bool()> pCheck)
{
    // An empty function brings back the question to Qt.
    TrayCheck() = std::move(pCheck);
}

void TFMainForm::SetTrayMessageHandler(TTrayMessageHandler pHandler)
{
    TrayMessageHandler() = std::move(pHandler);
}

QString TFMainForm::TrayToolTip()
{
    const auto config = global.config.Snapshot();
    const QString name = TString::Trim(config->analyzer.name);
    const bool active = serverControl->Active();
    // The server's port, or what the link mode opens.
    QString reached =
        QStringLiteral("Porta: %1").arg(active ? QString::number(serverControl->Port()) : ui->eTcpPort->text());
    // The serial and client modes replace the line with the port. Their texts come from the
    // published configuration, whereas the port of a stopped server is read from its field and may
    // be unsaved.
    if (config->link.mode == TLinkSettings::TMode::Serial) {
        reached = QStringLiteral("Porta serial: %1").arg(config->link.device);
    } else if (config->link.mode == TLinkSettings::TMode::TcpClient) {
        reached = QStringLiteral("Aparelho: %1:%2").arg(config->link.host).arg(config->link.port);
    }
    // Two of the lines are the tab captions themselves, so the tool tip cannot contradict the
    // tabs. The count is given as 0 while the link is not active.
    const QStringList lines = {
        name.isEmpty() ? kProductName : QStringLiteral("Quillon — %1").arg(name),
        ui->PageControl1->tabText(ui->PageControl1->indexOf(ui->tsDatabase)),
        ui->PageControl1->tabText(ui->PageControl1->indexOf(ui->tsConectivity)),
        reached,
        QStringLiteral("Aparelhos conectados: %1").arg(active ? serverControl->ConnectionCount() : 0),
    };
    return lines.join(u'\n');
}

void TFMainForm::RefreshTray()
{
    // The helpers may call the view while the constructor is still running, before these objects
    // have been made.
    if (TrayIcon1 == nullptr || serverControl == nullptr) {
        return;
    }
    // Judged by the caption that the user reads, not by a question to the supervisor, so badge and
    // tab agree.
    const bool connected = ui->PageControl1->tabText(ui->PageControl1->indexOf(ui->tsDatabase)) == kDatabaseConnected;
    TTrayState state = TTrayState::Stopped;
    if (serverControl->Active()) {
        state = connected ? TTrayState::Serving : TTrayState::ServingWithoutDatabase;
    }
    // Painting an icon means five pixmaps, and the timer comes here again and again; hence only a
    // change of state draws a new one.
    if (state != trayState) {
        trayState = state;
        TrayIcon1->setIcon(ProgramIcon(BadgeColour(state)));
    }
    const QString toolTip = TrayToolTip();
    if (toolTip != TrayIcon1->toolTip()) {
        TrayIcon1->setToolTip(toolTip);
    }
}

void TFMainForm::NotifyInTray(const TTrayMessage& pMessage)
{
    // Kept until ShowAfterCreate knows whether the window starts hidden, and so whether the tray
    // should tell it.
    if (beforeFirstShow) {
        pendingTrayMessages.push_back(pMessage);
        return;
    }
    if (TrayMessageHandler()) {
        TrayMessageHandler()(pMessage);
        return;
    }
    if (TrayIcon1 != nullptr) {
        TrayIcon1->showMessage(pMessage.title,
                               pMessage.text,
                               pMessage.error ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information,
                               kTrayMessageMs);
    }
}

void TFMainForm::NotifyDatabaseChange()
{
    const QString caption = ui->PageControl1->tabText(ui->PageControl1->indexOf(ui->tsDatabase));
    // Remembered before the visibility test, so a change that the user saw in the open window is
    // not announced later, once it is hidden.
    const QString previous = std::exchange(databaseCaption, caption);
    if (IsWindowVisible()) {
        return;
    }
    // Each retry fails again: only the change is news.
    if (caption == kDatabaseError && previous != kDatabaseError) {
        NotifyInTray(TTrayMessage{caption, ui->lbStatusDatabase->text(), true});
    } else if (caption == kDatabaseConnected && previous == kDatabaseError) {
        // Success is news only after an error, so a first connection at start-up stays silent. The
        // outcomes error, error, connected give two messages while the window is hidden: one for
        // the first error and one for the recovery.
        NotifyInTray(TTrayMessage{caption, ui->lbStatusDatabase->text(), false});
    }
}

int TFMainForm::SelectedAnalyzerCode() const
{
    // 0 stands for no analyzer chosen; FormShow tests for it.
    return ui->lcbAnalyzers->currentIndex() < 0 ? 0 : ui->lcbAnalyzers->currentData().toInt();
}

bool TFMainForm::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    // The exams grid: Insert appends a row, Down on the last row appends one
    // unless that row is still empty, Ctrl+Delete deletes the current row.
    if (pWatched == ui->DBGrid1 && pEvent->type() == QEvent::KeyPress && exams.Active()) {
        const auto* key = static_cast<QKeyEvent*>(pEvent);
        const QModelIndex current = ui->DBGrid1->currentIndex();
        // The column is kept, so that after a row is appended the user goes on typing in the same
        // column.
        const int column = current.isValid() ? current.column() : 0;
        const int lastRow = examsModel->rowCount() - 1;
        // Needs at least one row; the condition below asks it only when lastRow is not negative.
        const auto lastRowEmpty = [this, lastRow] {
            for (int field = 0; field < examsModel->columnCount(); ++field) {
                if (!examsModel->data(examsModel->index(lastRow, field)).toString().isEmpty()) {
                    return false;
                }
            }
            return true;
        };
        // With three rows lastRow is 2: Down on row 1 moves as usual, and on row 2 it appends
        // unless that row is blank, so holding the key does not pile up empty rows. In an empty
        // grid lastRow is -1 and Down appends the first row. Insert appends in any case.
        const bool append = key->key() == Qt::Key_Insert
                            || (key->key() == Qt::Key_Down && (lastRow < 0 || current.row() == lastRow)
                                && (lastRow < 0 || !lastRowEmpty()));
        if (append) {
            const int row = examsModel->AppendRow();
            ui->DBGrid1->setCurrentIndex(examsModel->index(row, column));
            // True keeps the key from the grid, which would otherwise act on it as well.
            return true;
        }
        if (key->key() == Qt::Key_Delete && (key->modifiers() & Qt::ControlModifier) && current.isValid()) {
            examsModel->DeleteRow(current.row());
            return true;
        }
    }
    return QMainWindow::eventFilter(pWatched, pEvent);
}

// ---- The activity log, the server switch and the database supervision

void TFMainForm::DoLog(const QString& pTxt)
{
    activityLog->DoLog(pTxt);
}

void TFMainForm::NotifyError(const QString& pContext, const QString& pMessage, const QString& pCaption)
{
    activityLog->NotifyError(pContext, pMessage, pCaption);
}

void TFMainForm::btnActiveClick()
{
    serverControl->Toggle();
}

void TFMainForm::ActiveSocket()
{
    serverControl->ActiveSocket();
}

void TFMainForm::DeactiveSocket()
{
    serverControl->DeactiveSocket();
}

void TFMainForm::EnableComponents(bool pOnline)
{
    serverControl->ShowState(pOnline);
}

void TFMainForm::StopServer()
{
    serverControl->StopServer();
}

bool TFMainForm::IsDatabaseAcessible()
{
    // Starts the attempt; its outcome shows when it ends.
    return dbSupervisor->IsDatabaseAcessible();
}

void TFMainForm::TryConnectDatabase()
{
    dbSupervisor->TryConnectDatabase();
}

void TFMainForm::ScheduleDatabaseReconnect()
{
    dbSupervisor->ScheduleDatabaseReconnect();
}

void TFMainForm::tmrReconnectDBTimer()
{
    dbSupervisor->OnRetryTick();
}

void TFMainForm::LoadAnalyzersFromDB()
{
    // The list is read by a connection attempt, off this thread.
    dbSupervisor->TryConnectDatabase();
}

void TFMainForm::btnTestDBClick()
{
    dbSupervisor->TestConnection();
}

// ---- The view of the control layer

int TFMainForm::LogLineCount() const
{
    return logView->LineCount();
}

void TFMainForm::DeleteFirstLogLines(int pCount)
{
    logView->DeleteFirstLines(pCount);
}

void TFMainForm::AppendLogLine(const QString& pLine)
{
    logView->AppendLine(pLine);
}

QString TFMainForm::ActiveCaption() const
{
    return ui->btnActive->text();
}

QString TFMainForm::TcpPortText() const
{
    // The text as typed, neither checked nor necessarily saved.
    return ui->eTcpPort->text();
}

void TFMainForm::ShowServerState(const TServerState& pState)
{
    // The casts give the list a single element type, without which the loop does not compile. Only
    // the address and port fields are switched here.
    for (QWidget* widget : {static_cast<QWidget*>(ui->lbIPs),
                            static_cast<QWidget*>(ui->eIPs),
                            static_cast<QWidget*>(ui->lbPort),
                            static_cast<QWidget*>(ui->eTcpPort)}) {
        widget->setEnabled(pState.portEditable);
    }
    ui->btnActive->setText(pState.activeCaption);
    ui->txtStatus->setText(pState.statusText);
    ui->txtStatus->setVisible(pState.statusVisible);
    ui->lbLogs->setEnabled(pState.logsEnabled);
    ui->mmoLogs->setEnabled(pState.logsEnabled);
    // Shows the new state in the tray at once, without waiting for the timer.
    RefreshTray();
}

void TFMainForm::SetConnectivityCaption(const QString& pCaption)
{
    ui->PageControl1->setTabText(ui->PageControl1->indexOf(ui->tsConectivity), pCaption);
    RefreshTray();
}

TControlView::TDatabaseFields TFMainForm::DatabaseFields() const
{
    // Taken from the controls, so edits that are not yet saved are included.
    TDatabaseFields fields;
    fields.server = ui->eServerDB->text();
    fields.port = ui->ePortDB->text();
    fields.database = ui->eDatabaseDB->text();
    fields.user = ui->eUserDB->text();
    fields.password = ui->ePasswordDB->text();
    return fields;
}

void TFMainForm::SetBusyCursor(bool pBusy)
{
    // Calls do not nest: two with true are ended by one with false.
    if (pBusy == busyCursor) {
        return;
    }
    busyCursor = pBusy;
    // Over this window only, and the one that says it still answers: an
    // attempt runs off this thread, and the login or a message box meanwhile
    // keeps its own cursor.
    if (pBusy) {
        setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
    }
}

void TFMainForm::SetDatabaseCaption(const QString& pCaption)
{
    // Does not announce the change yet. The notification also carries the status text, so it is
    // left to ShowDatabaseStatus, which must be called after the caption is set.
    ui->PageControl1->setTabText(ui->PageControl1->indexOf(ui->tsDatabase), pCaption);
    RefreshTray();
}

void TFMainForm::ShowDatabaseStatus(const QString& pText, const QString& pColour)
{
    QPalette palette = ui->lbStatusDatabase->palette();
    palette.setColor(QPalette::WindowText, QColor::fromString(pColour));
    // A changed copy of the label's own palette, so that its other colours stay as they are.
    ui->lbStatusDatabase->setPalette(palette);
    ui->lbStatusDatabase->setText(pText);
    ui->lbStatusDatabase->show();
    // The tab's caption came first: both tell the outcome of the attempt now.
    NotifyDatabaseChange();
    RefreshTray();
}

void TFMainForm::SetConnectionTestEnabled(bool pEnabled)
{
    ui->btnTestDB->setEnabled(pEnabled);
}

void TFMainForm::ShowAnalyzers(const TDataSet& pAnalyzers)
{
    // The list keeps standing on the analyzer it stood on, if it is still there.
    const QVariant selected = ui->lcbAnalyzers->currentData();
    // Clearing and refilling would otherwise signal selections that last only for a moment.
    const QSignalBlocker blocker(ui->lcbAnalyzers);
    ui->lcbAnalyzers->clear();
    // Walking the rows moves the dataset's cursor, which a const reference does not permit. The
    // former row is made current again after the loop, so the caller finds its position unchanged.
    auto& rows = const_cast<TDataSet&>(pAnalyzers);
    const int code = rows.FindField(u"apa_cod");
    const int description = rows.FindField(u"apa_dsc");
    const int recNo = rows.RecNo();
    for (rows.First(); !rows.Eof(); rows.Next()) {
        // The description is what the user sees; the code travels as the item's data, from which
        // SelectedAnalyzerCode reads it.
        ui->lcbAnalyzers->addItem(rows.Value(description).toString(), rows.Value(code).toInt());
    }
    if (recNo > 0) {
        rows.SetRecNo(recNo);
    }
    // If the list stood on code 7 and 7 is still there, it is selected again, wherever it is now.
    // If it is gone, or nothing was selected before, the list ends without a selection.
    ui->lcbAnalyzers->setCurrentIndex(selected.isValid() ? ui->lcbAnalyzers->findData(selected) : -1);
}

void TFMainForm::SelectAnalyzer(int pIndex)
{
    ui->lcbAnalyzers->setCurrentIndex(pIndex);
}

bool TFMainForm::IsWindowVisible() const
{
    // A window minimised in place of the tray counts as hidden, so news reaches the user as a tray
    // message. One that the user minimised still counts as visible.
    return isVisible() && !(minimizedInsteadOfHidden && isMinimized());
}

void TFMainForm::ShowMessage(TIcon pIcon, const QString& pText, const QString& pTitle)
{
    // Whatever is not an error is shown with the information icon.
    TMessageBox::Show(this, pIcon == TIcon::Error ? QMessageBox::Critical : QMessageBox::Information, pText, pTitle);
}

void TFMainForm::ShowHiddenError(const QString& pText, const QString& pTitle)
{
    // Before the first showing the message waits in the queue, as NotifyInTray decides.
    NotifyInTray(TTrayMessage{pTitle, pText, true});
}
