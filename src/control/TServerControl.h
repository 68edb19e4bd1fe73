#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QTimer>

#include "config/TLinkSettings.h"
#include "control/TMainThreadPost.h"
#include "control/TSpoolCourier.h"
#include "link/TConnectionHandler.h"
#include "link/TLinkRunner.h"
#include "link/TTcpListener.h"

class TActivityLog;
class TControlView;
class TGlobal;

// The TCP server switch of the window and of the headless service. Owns the
// listening server (on every local address) with its connection events bound
// to the connection handler, activates it on the port the view shows, stops it
// with all its connections, and reports its state to the view. The same
// switch starts and stops the link of the configured mode ("link"/"mode"):
// the server, a TCP client to the analyzer or a serial line, the last two
// served by the same handler through TLinkRunner, reopened with back-off. Main thread
// only. Whenever it waits for connection threads to end it writes the lines
// they hand to the activity log meanwhile, so a stop never waits on a thread
// that waits on the stop. Errors become log lines and message boxes.
//
// It also has the result messages that wait in the spool because the results
// folder could not be written delivered, by its courier thread: at start and
// then on a timer, so a folder that comes back receives them even when no
// analyzer sends anything.
class TServerControl final
{
public:
    // pActivityLog and pView must outlive this object; the destructor stops the
    // server as StopServer does.
    TServerControl(TGlobal& pGlobal, TActivityLog& pActivityLog, TControlView& pView);
    ~TServerControl();
    TServerControl(const TServerControl&) = delete;
    TServerControl& operator=(const TServerControl&) = delete;

    // The operator's switch: activates or deactivates by btnActive's caption
    // (not by the server state), then sets the "Conectividade" tab caption.
    void Toggle();
    // Activates, whatever the caption says, then sets the tab caption: for a
    // caller without a switch.
    void Activate();
    // Listens on the port of eTcpPort (1 to 65535) unless already active.
    void ActiveSocket();
    void DeactiveSocket();
    // Shows the server state in the controls.
    void ShowState(bool pOnline);
    // On close: closes every connection (notifying the peer), then deactivates
    // the server. Logs nothing and leaves the controls as they are.
    void StopServer();

    // The server listens, or the client or serial link is running (open or
    // waiting to reopen).
    bool Active() const { return TCPServer.Active() || link.Active(); }
    // A client or serial link that is open now.
    bool LinkOpen() const { return link.LinkOpen(); }
    const TLinkRunner& Link() const { return link; }
    quint16 Port() const { return TCPServer.Port(); }
    // The open connections (the analyzers connected) right now.
    int ConnectionCount() { return int(TCPServer.LockList().contexts().size()); }
    // The counters of the analyzer connections, for the connections list and the metrics.
    const TConnectionRegistry& Connections() const { return handler.Connections(); }

    // The port of a port text: a decimal integer from 1 to 65535. On false,
    // pError says why, for the operator.
    static bool ParsePort(const QString& pText, quint16& pPort, QString& pError);

    static const QString kActivateCaption;    // "Ativar"
    static const QString kDeactivateCaption;  // "Desativar"

    // The timer's tick: the courier delivers the spooled result messages the
    // results folder takes now, off this thread.
    void DeliverSpooledResults();
    const QTimer& SpoolTimer() const { return spoolTimer; }
    const TSpoolCourier& SpoolCourier() const { return courier; }

    // The clock of the once-a-minute refusal lines from the next activation
    // on; empty: the steady clock. For tests.
    void SetRefusalClock(TTcpListener::TClock pClock) { refusalClock = std::move(pClock); }
    // The waits between attempts of a client or serial link from the next
    // activation on; empty: "reconnectSeconds" doubling up to 60 s. For tests.
    void SetLinkBackoff(std::optional<TBackoff> pBackoff) { linkBackoff = pBackoff; }
    // The connect deadline of the TCP client. For tests.
    void SetConnectTimeoutMs(int pMs) { connectTimeoutMs = pMs; }

    // "5" for 5000 ms, "0.25" for 250 ms.
    static QString SecondsText(std::chrono::milliseconds pWait);

    // How often the spool is looked at.
    static constexpr int kSpoolIntervalMs = 10000;

private:
    // Activates when pActivate says so, else deactivates, then sets the tab
    // caption; an error on the way leaves the caption inactive.
    void Switch(const std::function<bool()>& pActivate);
    // Starts the client or serial link of pSettings.
    void ActivateLink(const TLinkSettings& pSettings);
    // The link's state, told on its thread, shown on this one.
    void PostState();

    TGlobal& global;
    TActivityLog& activityLog;
    TControlView& view;
    TConnectionHandler handler;
    TTcpListener TCPServer;
    TTcpListener::TClock refusalClock;
    std::optional<TBackoff> linkBackoff;
    int connectTimeoutMs = 10000;
    TLinkSettings::TMode activeMode = TLinkSettings::TMode::TcpServer;
    TSpoolCourier courier;
    QTimer spoolTimer;
    TMainThreadPost stateRelay;  // receives the link's state changes on the main thread
    TLinkRunner link;
};
