#pragma once

#include <QString>

class TDataSet;

// What the server control, the database supervision and the activity log show
// to the operator, and the on-screen values they read. The window implements it
// with its widgets; the headless service with the log, standard output and the
// configuration. Every call comes on the main thread. The logic decides every
// text, caption, colour and box; an implementation only puts them on screen.
class TControlView
{
public:
    enum class TIcon
    {
        Information,
        Error,
    };

    // The database settings as they stand on screen, saved or not.
    struct TDatabaseFields
    {
        QString server;  // eServerDB: host
        QString port;    // ePortDB
        QString database;
        QString user;
        QString password;
    };

    // The controls that show the server state.
    struct TServerState
    {
        bool portEditable = true;    // lbIPs, eIPs, lbPort, eTcpPort enabled
        QString activeCaption;       // btnActive
        bool statusVisible = false;  // txtStatus
        // txtStatus: "Online!" for the server; for a serial line or a TCP
        // client whether the analyzer is reached now.
        QString statusText = QStringLiteral("Online!");
        bool logsEnabled = false;  // lbLogs, mmoLogs enabled
    };

    virtual ~TControlView() = default;

    // The log view (mmoLogs), oldest line first.
    virtual int LogLineCount() const = 0;
    // Deletes the pCount oldest lines in one batch, without repainting between them.
    virtual void DeleteFirstLogLines(int pCount) = 0;
    virtual void AppendLogLine(const QString& pLine) = 0;
    // The lines appended since the last call are all there is for now: a view
    // that gathers them puts them out.
    virtual void LogLinesDone() {}

    // The server switch: btnActive's caption decides what Toggle does.
    virtual QString ActiveCaption() const = 0;
    virtual QString TcpPortText() const = 0;
    virtual void ShowServerState(const TServerState& pState) = 0;
    // The caption of the "Conectividade" tab.
    virtual void SetConnectivityCaption(const QString& pCaption) = 0;

    // The database supervision.
    virtual TDatabaseFields DatabaseFields() const = 0;
    // The busy cursor over the window while a connection attempt runs; false
    // restores the normal cursor (also when it is not busy).
    virtual void SetBusyCursor(bool pBusy) = 0;
    // The caption of the "Banco de dados" tab.
    virtual void SetDatabaseCaption(const QString& pCaption) = 0;
    // lbStatusDatabase: shown with pText in the colour named pColour ("green", "red").
    virtual void ShowDatabaseStatus(const QString& pText, const QString& pColour) = 0;
    // btnTestDB: whether the operator may start a connection test.
    virtual void SetConnectionTestEnabled(bool pEnabled) = 0;
    // The rows of the LIS analyzer list (apa_cod, apa_dsc) were replaced.
    virtual void ShowAnalyzers(const TDataSet& pAnalyzers) = 0;
    // Selects row pIndex (from 0) of the analyzer list; -1 selects none.
    virtual void SelectAnalyzer(int pIndex) = 0;

    // Whether the window is visible (not hidden in the tray); the headless
    // service has none.
    virtual bool IsWindowVisible() const = 0;
    // A modal message box with an OK button.
    virtual void ShowMessage(TIcon pIcon, const QString& pText, const QString& pTitle) = 0;
    // The error a box would show, while the window is hidden: the window
    // shows it in a notification of its tray icon; by default nothing.
    virtual void ShowHiddenError(const QString& /*pText*/, const QString& /*pTitle*/) {}
};
