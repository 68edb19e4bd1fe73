#pragma once

#include <QTimer>

#include "THeadlessView.h"
#include "TSystemdNotify.h"
#include "control/TActivityLog.h"
#include "control/TDatabaseSupervisor.h"
#include "control/TServerControl.h"

class TGlobal;

// Quillon without a window: the window's start-up and close, driven by the
// same server control, database supervision and activity log, with the
// console as the view. Main thread only; runs under a QCoreApplication.
class THeadlessService final
{
public:
    explicit THeadlessService(TGlobal& pGlobal);
    THeadlessService(const THeadlessService&) = delete;
    THeadlessService& operator=(const THeadlessService&) = delete;

    // The first database connection attempt (with its retry timer), then the
    // server on the configured port, whatever "activeServerOnStart" says: a
    // service that does not listen serves nothing. False when the server could
    // not be activated (the reason is logged and on standard error). Under a
    // service manager (NOTIFY_SOCKET), READY=1 follows either way, once the
    // log says how the start went, and the watchdog pings begin.
    bool Start();
    // What closing the window does: every connection closed, the server
    // stopped; then the event loop ends with exit code 0. pSignal names the
    // reason in the log. A second call while stopping does nothing. Under a
    // service manager, STOPPING=1 goes first.
    void Stop(const QString& pSignal);

private:
    TGlobal& global;
    THeadlessView view;
    TActivityLog activityLog;
    TDatabaseSupervisor database;
    // Last: destroyed first, so the server stops before the log it writes to goes.
    TServerControl server;
    bool stopping = false;
    // The service manager, when one started us; WATCHDOG=1 every half of its
    // watchdog timeout from this thread's event loop, so that a main thread
    // that hangs is killed and restarted.
    TSystemdNotify notify = TSystemdNotify::FromEnvironment();
    QTimer watchdogTimer;
};
