#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "control/TControlView.h"
#include "control/TMainThreadPost.h"
#include "db/TDataSet.h"

struct TMyDBInfo;

class TActivityLog;
class TControlView;
class TGlobal;

// The supervision of the shared database connection for the window and the
// headless service: (re)connects myDB with the settings the view shows, under
// dbLock, reports the outcome to the view, retries on a timer while the
// database is unreachable, and keeps the LIS analyzer list (cdsAPA).
//
// An attempt runs on a thread of its own, one at a time: a server that
// accepts and never answers holds it for the connect time-out, and the main
// thread, which writes every analyzer's log lines, must not wait that long.
// Everything else (the view, the timer, the outcome) is on the main thread,
// where the attempt's outcome arrives through the event loop. While an attempt
// runs, and after one failed, myDB is suspended: an analyzer's query gives up
// at once instead of waiting for the attempt or for a database that did not
// answer. Failures become log lines, view states and message boxes.
class TDatabaseSupervisor final
{
public:
    TDatabaseSupervisor(TGlobal& pGlobal, TActivityLog& pActivityLog, TControlView& pView);
    // Waits for a running attempt (at most the connect time-out).
    ~TDatabaseSupervisor();
    TDatabaseSupervisor(const TDatabaseSupervisor&) = delete;
    TDatabaseSupervisor& operator=(const TDatabaseSupervisor&) = delete;

    // Starts reconnecting myDB with the on-screen settings: the connection test
    // is disabled and the busy cursor shows while it runs; its outcome is shown
    // when it ends, and a failure arms the retry timer. False (and nothing
    // started) while an attempt runs.
    bool IsDatabaseAcessible();
    // One connection attempt, not re-entered while one runs; on success loads
    // the analyzer list and selects the configured analyzer.
    void TryConnectDatabase();
    // What the suspension watch does: a connection lost, or one made on demand
    // that failed, while no attempt runs or waits, starts one now.
    void OnSuspensionCheck();
    // (Re)starts the retry countdown: dbReconnectInterval seconds from now.
    void ScheduleDatabaseReconnect();
    // What each tick of the retry timer does.
    void OnRetryTick();
    // The connection test the operator asks for ("Conectar"), with its message
    // box when it ends. Ignored while an attempt runs (its button is disabled).
    void TestConnection();

    // Runs pThen on the main thread once no attempt runs: now when none does,
    // else when the running one has been shown. With pMaxWaitMs >= 0 it runs
    // after that long at the latest, attempt or not. Once either way.
    void AfterAttempt(std::function<void()> pThen, int pMaxWaitMs = -1);

    // Whether myDB's connection is open (looked at under dbLock; true while a
    // connection thread holds the lock, which is then using the connection).
    bool DatabaseConnected();
    // The LIS analyzer list (cdsAPA).
    const TDataSet& Analyzers() const { return analyzers; }
    const QTimer& RetryTimer() const { return reconnectTimer; }
    bool ConnectingDatabase() const { return connectingDatabase; }
    // The reason of the most recent failed attempt.
    const QString& LastError() const { return lastError; }

    // The on-screen fields that show pMyDBInfo: its server split at "/" into the
    // host (field 1) and the port (field 2), so a server without "/" is all
    // host. IsDatabaseAcessible joins them back as "host/port".
    static TControlView::TDatabaseFields FieldsOf(const TMyDBInfo& pMyDBInfo);

    // The analyzer list query, character for character.
    static const QString kAnalyzersQuery;
    static const QString kDatabaseProblem;  // the title of the database error boxes

private:
    enum class TPurpose
    {
        Connect,  // TryConnectDatabase: log lines, the analyzer list
        Test,     // TestConnection: a message box
    };
    struct TOutcome;

    // Starts the attempt's thread; false when one runs.
    bool StartAttempt(TPurpose pPurpose);
    // On the attempt's thread: the connection under dbLock, and for Connect the list.
    void RunAttempt(TPurpose pPurpose, const TMyDBInfo& pInfo, TOutcome& pOutcome);
    // On the main thread, when the attempt's thread has ended.
    void FinishAttempt(TPurpose pPurpose, TOutcome& pOutcome);
    void ShowOutcome(bool pConnected);
    void FinishConnect(TOutcome& pOutcome);
    void FinishTest(bool pConnected);
    // Shows the rows the attempt read (or its error) as cdsAPA.
    void LoadAnalyzersFromDB(TOutcome& pOutcome);
    void RunAfterAttempt();
    // The row (from 0) of cdsAPA whose apa_cod is pApaCod, or -1; the current row stays.
    int AnalyzerRow(int pApaCod);

    TGlobal& global;
    TActivityLog& activityLog;
    TControlView& view;
    QTimer reconnectTimer;
    // Looks each second whether a connection thread found the database away.
    QTimer suspensionWatch;
    bool connectingDatabase = false;
    TDataSet analyzers;
    QString lastError;
    std::thread attempt;
    // What waits for the running attempt, each with its own id for its deadline.
    std::vector<std::pair<quint64, std::function<void()>>> afterAttempt;
    quint64 nextAfterId = 0;
    // Receives the attempt's outcome on the main thread; destroyed before the
    // members it reaches, so an outcome still queued is dropped with it.
    std::unique_ptr<TMainThreadPost> receiver;
};
