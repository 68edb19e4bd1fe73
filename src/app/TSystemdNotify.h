#pragma once

#include <chrono>

#include <QByteArray>
#include <QString>

// The service manager's notification protocol (sd_notify(3)), without
// libsystemd: one datagram per message on the AF_UNIX socket that systemd
// names in NOTIFY_SOCKET for a unit of Type=notify ("/run/..." a path, "@..."
// an abstract name). Without NOTIFY_SOCKET (started by hand, by a test, by
// another service manager) nothing is sent and every call is a no-op that
// answers false. The watchdog interval comes from WATCHDOG_USEC (WatchdogSec=
// of the unit), meant for this process when WATCHDOG_PID is unset or names it.
// Any thread; each message opens and closes its own socket.
class TSystemdNotify final
{
public:
    // Nothing to send to: Enabled() is false.
    TSystemdNotify() = default;
    // pSocket as NOTIFY_SOCKET has it; pWatchdog the manager's watchdog
    // timeout (zero: no watchdog).
    TSystemdNotify(const QString& pSocket, std::chrono::microseconds pWatchdog);
    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
    static TSystemdNotify FromEnvironment();

    bool Enabled() const { return !socket.isEmpty(); }
    QString Socket() const { return socket; }
    // How often to ping: half the watchdog timeout, as sd_watchdog_enabled(3)
    // advises; zero when there is no watchdog (or nothing to send to).
    std::chrono::milliseconds WatchdogInterval() const;

    // "READY=1", with "STATUS=" pStatus when given: the start-up is complete.
    bool Ready(const QString& pStatus = QString()) const;
    // "STOPPING=1": the stop has begun.
    bool Stopping(const QString& pStatus = QString()) const;
    // "WATCHDOG=1": the process is alive.
    bool Watchdog() const;
    // "STATUS=" pStatus: a line for systemctl status.
    bool Status(const QString& pStatus) const;
    // One message of newline-separated assignments. False when not enabled,
    // or when the datagram could not be sent (the reason in LastError()).
    bool Send(const QByteArray& pMessage) const;
    QString LastError() const { return lastError; }

private:
    QString socket;
    std::chrono::microseconds watchdog{0};
    mutable QString lastError;
};
