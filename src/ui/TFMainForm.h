#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QMainWindow>

#include "control/TControlView.h"
#include "db/TDataSet.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class TActivityLog;
class TDatabaseSupervisor;
class TDataSetTableModel;
class TGlobal;
class TMetricsWriter;
class TLogView;
class TServerControl;
struct TAnalyzer;
struct TLinkSettings;

namespace Ui {
class TFMainForm;
}

// The operator window: the database and server state, the live activity log,
// every setting on five tabs (read-only in the user view, editable in the
// administrator view), the tray icon and the start-with-the-session entry.
// Creating it runs the start-up of the user interface (FormCreate); closing
// it stops the server and ends the program. It owns the activity log, the
// server control and the database supervision and shows what they report
// (it is their view). Main thread only. Errors become log lines and message
// boxes; none leaves an event handler.
class TFMainForm final : public QMainWindow, public TControlView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFMainForm)

public:
    enum TViewMode
    {
        vmUser,
        vmAdmin,
    };

    // What the tray icon shows: a green badge while the server is active with
    // the database connected, an amber one while it is active without it, a
    // red one while the server is stopped.
    enum class TTrayState
    {
        Serving,
        ServingWithoutDatabase,
        Stopped,
    };

    // A notification of the tray icon.
    struct TTrayMessage
    {
        QString title;
        QString text;
        bool error = false;  // the error icon, else the information icon
    };
    using TTrayMessageHandler = std::function<void(const TTrayMessage&)>;

    explicit TFMainForm(TGlobal& pGlobal, QWidget* pParent = nullptr);
    ~TFMainForm() override;

    // The program start calls this once after creating the window: shows it
    // unless "Iniciar minimizado" keeps it in the tray.
    void ShowAfterCreate();

    // Start-up, visibility and end.
    void FormCreate();
    void FormShow();
    void FormClose();
    void FormDestroy();

    // Settings pages.
    void ApplyViewMode(TViewMode pViewMode);
    void LoadConfigInComponents();
    void LoadExamsInGrid(const TAnalyzer& pAnalyzer);
    // The grid's exams with an id above 0 into pAnalyzer's exams, trimmed.
    void SaveExamsFromGrid(TAnalyzer& pAnalyzer);
    void LoadDialectsInCombo();
    void SelectDialectInCombo(const QString& pKey);
    QString GetSelectedDialectKey() const;
    static int GetIndexForEncoding(int pEncoding);
    QString GetIPs();
    // The connectivity tab: the link mode of combo item pModeIndex (0 server,
    // 1 TCP client, 2 serial) shows only that mode's fields.
    void ShowLinkModeFields(int pModeIndex);
    void LoadLinkInComponents(const TLinkSettings& pLink);
    // pLink with the values of the link fields; throws on a value the loader
    // would refuse.
    void SaveLinkFromComponents(TLinkSettings& pLink) const;
    void SyncStartWithWindowsRegistry();
    void UpdateCaption();
    static QString GetAppVersion();

public slots:
    // What the operator clicks or picks in the tray menu.
    void btnAdminModeClick();
    void btnSaveChangesClick();
    void btnCancelChangesClick();
    void btnSelectDatabaseClick();
    void btnSelectDirectoryClick();
    void cbStartWithWindowsClick();
    void btnHideClick();
    void Mostrar1Click();
    void btnCloseClick();

    // The activity log, the server switch and the database supervision: each
    // hands over to the control layer, which the headless service drives too.
    void DoLog(const QString& pTxt);
    void NotifyError(const QString& pContext, const QString& pMessage, const QString& pCaption);
    void btnActiveClick();
    void ActiveSocket();
    void DeactiveSocket();
    void EnableComponents(bool pOnline);
    void StopServer();
    bool IsDatabaseAcessible();
    void TryConnectDatabase();
    void ScheduleDatabaseReconnect();
    void tmrReconnectDBTimer();
    void LoadAnalyzersFromDB();
    void btnTestDBClick();

public:
    TServerControl& ServerControl() { return *serverControl; }
    TDatabaseSupervisor& DatabaseSupervisor() { return *dbSupervisor; }
    TActivityLog& ActivityLog() { return *activityLog; }
    // mmoLogs as the activity log fills it.
    TLogView& LogView() { return *logView; }
    const TDataSet& cdsEXA() const { return exams; }

    // Where the window hides: the tray when the system has one; otherwise it
    // minimises, since a hidden window without a tray icon could not be found.
    static bool TrayAvailable();
    // Tests: replaces the check of the system tray; an empty function restores it.
    static void SetTrayCheck(std::function<bool()> pCheck);

    // The tray icon's state and tooltip as they stand; RefreshTray brings
    // them in line with the server, the database and the connections (a
    // timer does so every second).
    TTrayState TrayState() const { return trayState; }
    void RefreshTray();
    // How often the tray looks at the connections.
    static constexpr int kTrayRefreshMs = 1000;
    // lvConnections brought in line with the open connections' counters, as
    // its timer does every kConnectionsRefreshMs while the window is visible.
    void RefreshConnections();
    static constexpr int kConnectionsRefreshMs = 1000;
    TMetricsWriter& MetricsWriter() { return *metricsWriter; }
    // Tests: every tray notification goes to pHandler instead of the tray;
    // an empty handler restores the tray.
    static void SetTrayMessageHandler(TTrayMessageHandler pHandler);

    // TControlView
    int LogLineCount() const override;
    void DeleteFirstLogLines(int pCount) override;
    void AppendLogLine(const QString& pLine) override;
    QString ActiveCaption() const override;
    QString TcpPortText() const override;
    void ShowServerState(const TServerState& pState) override;
    void SetConnectivityCaption(const QString& pCaption) override;
    TDatabaseFields DatabaseFields() const override;
    void SetBusyCursor(bool pBusy) override;
    void SetDatabaseCaption(const QString& pCaption) override;
    void ShowDatabaseStatus(const QString& pText, const QString& pColour) override;
    void SetConnectionTestEnabled(bool pEnabled) override;
    void ShowAnalyzers(const TDataSet& pAnalyzers) override;
    void SelectAnalyzer(int pIndex) override;
    bool IsWindowVisible() const override;
    void ShowMessage(TIcon pIcon, const QString& pText, const QString& pTitle) override;
    void ShowHiddenError(const QString& pText, const QString& pTitle) override;

protected:
    void showEvent(QShowEvent* pEvent) override;
    void closeEvent(QCloseEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    void CreateTrayIcon();
    void ConnectControls();
    // Runs an event handler; an error that escapes it is shown in an error box
    // titled with the application's title.
    void Guarded(const std::function<void()>& pHandler);
    // apa_cod of the analyzer chosen in lcbAnalyzers; 0 when none is.
    int SelectedAnalyzerCode() const;
    // Minimises in place of hiding where no tray exists.
    void HideToTray();
    // A notification of the tray icon; until ShowAfterCreate it waits, and
    // ShowAfterCreate shows it only when the window starts hidden.
    void NotifyInTray(const TTrayMessage& pMessage);
    // After each connection attempt: the loss of the database and its return,
    // while the window is hidden.
    void NotifyDatabaseChange();
    QString TrayToolTip();

    TGlobal& global;
    std::unique_ptr<Ui::TFMainForm> ui;
    TDataSet exams;  // cdsEXA
    TDataSetTableModel* examsModel = nullptr;
    // Before the activity log, which writes to it until it goes.
    std::unique_ptr<TLogView> logView;  // mmoLogs
    std::unique_ptr<TActivityLog> activityLog;
    std::unique_ptr<TServerControl> serverControl;
    std::unique_ptr<TDatabaseSupervisor> dbSupervisor;
    // Reads the server's counters: gone before the server control.
    std::unique_ptr<TMetricsWriter> metricsWriter;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    QMenu* pmTray = nullptr;
    QAction* Mostrar1 = nullptr;
    QAction* Abrir2 = nullptr;
    bool busyCursor = false;
    // "Iniciar minimizado" kept the window from showing at start-up.
    bool startHidden = false;
    // Minimised because no tray exists: a restore counts as showing again.
    bool minimizedInsteadOfHidden = false;
    bool closing = false;
    // A FormShow waits for the database attempt that runs.
    bool formShowPending = false;
    // How long the server waits at start for the first database attempt.
    static constexpr int kServerStartWaitMs = 5000;
    // From creation until ShowAfterCreate: whether the window will show is
    // not known yet.
    bool beforeFirstShow = true;
    QTimer* trayTimer = nullptr;
    QTimer* connectionsTimer = nullptr;
    void CreateConnectionsList();
    TTrayState trayState = TTrayState::Stopped;
    // The outcome of the last connection attempt: the tab's caption.
    QString databaseCaption;
    std::vector<TTrayMessage> pendingTrayMessages;
};
