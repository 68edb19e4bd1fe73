#pragma once

#include <QString>
#include <QTimer>

#include "control/TControlView.h"
#include "db/TDataSet.h"

struct TMyDBInfo;

class TActivityLog;
class TControlView;
class TGlobal;

// The supervision of the shared database connection for the window and the
// headless service: (re)connects myDB with the settings the view shows, under
// dbLock, reports the outcome to the view, retries on a timer while the
// database is unreachable, and keeps the LIS analyzer list (cdsAPA). Main
// thread only; the timer runs on the main thread's event loop. Failures become
// log lines, view states and message boxes.
class TDatabaseSupervisor final
{
public:
    TDatabaseSupervisor(TGlobal& pGlobal, TActivityLog& pActivityLog, TControlView& pView);
    TDatabaseSupervisor(const TDatabaseSupervisor&) = delete;
    TDatabaseSupervisor& operator=(const TDatabaseSupervisor&) = delete;

    // Reconnects myDB with the on-screen settings and shows the result; on
    // failure arms the retry timer. The busy cursor shows meanwhile.
    bool IsDatabaseAcessible();
    // One connection attempt, not re-entrant; on success loads the analyzer list
    // and selects the configured analyzer.
    void TryConnectDatabase();
    // (Re)starts the retry countdown: dbReconnectInterval seconds from now.
    void ScheduleDatabaseReconnect();
    // What each tick of the retry timer does.
    void OnRetryTick();
    // Replaces the rows of cdsAPA by the LIS analyzers with the ASTM interface.
    void LoadAnalyzersFromDB();
    // The connection test the operator asks for ("Conectar"), with its message box.
    void TestConnection();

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
    // The row (from 0) of cdsAPA whose apa_cod is pApaCod, or -1; the current row stays.
    int AnalyzerRow(int pApaCod);

    TGlobal& global;
    TActivityLog& activityLog;
    TControlView& view;
    QTimer reconnectTimer;
    bool connectingDatabase = false;
    TDataSet analyzers;
    QString lastError;
};
