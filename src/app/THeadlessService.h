#pragma once

#include <QTimer>

#include "THeadlessView.h"
#include "TSystemdNotify.h"
#include "control/TActivityLog.h"
#include "control/TDatabaseSupervisor.h"
#include "control/TMetricsWriter.h"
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

    // The first database connection attempt (with its retry timer), then, once
    // it has ended (kServerStartWaitMs at most), the server on the configured
    // port, whatever "activeServerOnStart" says: a service that does not
    // listen serves nothing. When the server cannot be activated (the reason is
    // logged and on standard error) the event loop ends with exit code 1.
    // Under a service manager (NOTIFY_SOCKET), READY=1 follows the activation
    // either way, once the log says how it went, and the watchdog pings begin.
    void Start();
    static constexpr int kServerStartWaitMs = 5000;
    // What closing the window does: every connection closed, the server
    // stopped; then the event loop ends with exit code 0. pSignal names the
    // reason in the log. A second call while stopping does nothing. Under a
    // service manager, STOPPING=1 goes first.
    void Stop(const QString& pSignal);

private:
    // READY=1 with a status saying whether the server listens; the watchdog
    // timer when it does and the manager asks for pings.
    void TellServiceManager(bool pActive);

    TGlobal& global;
    THeadlessView view;
    TActivityLog activityLog;
    // The service manager, when one started us; WATCHDOG=1 every half of its
    // watchdog timeout from this thread's event loop, so that a main thread
    // that hangs is killed and restarted.
    TSystemdNotify notify = TSystemdNotify::FromEnvironment();
    QTimer watchdogTimer;
    TDatabaseSupervisor database;
    // Last: destroyed first, so the server stops before the log it writes to goes.
    TServerControl server;
    // The metrics file, if the configuration names one; gone before the server.
    TMetricsWriter metrics;
    bool stopping = false;
};
