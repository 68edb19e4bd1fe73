#pragma once

#include "THeadlessView.h"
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

    // The first database connection attempt (with its retry timer), then, once
    // it has ended (kServerStartWaitMs at most), the server on the configured
    // port, whatever "activeServerOnStart" says: a service that does not
    // listen serves nothing. When the server cannot be activated (the reason is
    // logged and on standard error) the event loop ends with exit code 1.
    void Start();
    static constexpr int kServerStartWaitMs = 5000;
    // What closing the window does: every connection closed, the server
    // stopped; then the event loop ends with exit code 0. pSignal names the
    // reason in the log. A second call while stopping does nothing.
    void Stop(const QString& pSignal);

private:
    TGlobal& global;
    THeadlessView view;
    TActivityLog activityLog;
    TDatabaseSupervisor database;
    // Last: destroyed first, so the server stops before the log it writes to goes.
    TServerControl server;
    bool stopping = false;
};
