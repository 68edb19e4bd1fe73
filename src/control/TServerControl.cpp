/*
 * Switches the service's connection to the analyzers on and off and mirrors the result in the
 * view. Toggle and Activate go through Switch to ActiveSocket or DeactiveSocket; ActiveSocket
 * reads the configured mode and either starts the listener itself or leaves a client or serial
 * link to ActivateLink. Link state changes arrive on another thread and come back through
 * PostState to ShowState, which uses activeMode to choose the status text. Beside this, a timer
 * wakes the courier that empties the spool.
 */
#include "TServerControl.h"

#include <QRegularExpression>

#include "context/TGlobal.h"
#include "control/TActivityLog.h"
#include "control/TControlView.h"
#include "db/TMyDB.h"
#include "link/TSerialPort.h"
#include "link/TTcpDialer.h"
#include "util/EQuillonError.h"

const QString TServerControl::kActivateCaption = QStringLiteral("Ativar");
const QString TServerControl::kDeactivateCaption = QStringLiteral("Desativar");

namespace {

const QString kActivationProblem = QStringLiteral("Ops! Houve um problema ao ativar o servidor.");

}  // namespace

TServerControl::TServerControl(TGlobal& pGlobal, TActivityLog& pActivityLog, TControlView& pView)
    : global(pGlobal)
    , activityLog(pActivityLog)
    , view(pView)
    , handler(pActivityLog.LogFunction(), pGlobal.config, &pGlobal.myDB, pGlobal.dbLock)
    , courier(pGlobal, pActivityLog)
{
    handler.AttachTo(TCPServer);
    spoolTimer.setInterval(kSpoolIntervalMs);
    QObject::connect(&spoolTimer, &QTimer::timeout, [this] { DeliverSpooledResults(); });
    spoolTimer.start();
    // What a previous run left waiting goes out at once, and what its
    // interrupted saves left goes away on that first pass.
    DeliverSpooledResults();
}

void TServerControl::DeliverSpooledResults()
{
    courier.Wake();
}

TServerControl::~TServerControl()
{
    // The timer goes first so that it cannot wake the courier again. The courier's thread may be
    // handing over log lines while it ends, hence the callback that writes them during the wait.
    spoolTimer.stop();
    courier.Stop([this] { activityLog.RunPendingLines(); });
    StopServer();
}

void TServerControl::Toggle()
{
    // The caption is read inside a callback, so an exception from the view ends up in Switch's
    // handler.
    Switch([this] { return view.ActiveCaption() == kActivateCaption; });
}

void TServerControl::Activate()
{
    Switch([] { return true; });
}

void TServerControl::Switch(const std::function<bool()>& pActivate)
{
    try {
        if (pActivate()) {
            ActiveSocket();
        } else {
            DeactiveSocket();
        }
        // ActiveSocket reports a failed start by message and returns normally, so the caption
        // follows Active() and not what was asked for.
        view.SetConnectivityCaption(Active() ? QStringLiteral("Conectividade: ATIVO")
                                             : QStringLiteral("Conectividade"));
    } catch (const std::exception& error) {
        activityLog.DoLog(QStringLiteral("[ERRO] -> btnAtivarClick(): ") + ErrorText(error));
        view.SetConnectivityCaption(QStringLiteral("Conectividade"));
    }
}

bool TServerControl::ParsePort(const QString& pText, quint16& pPort, QString& pError)
{
    bool isInteger = false;
    // Base 10 refuses "0x50". "70000" converts and fails the range check below, while
    // "99999999999" overflows int and is reported as no valid integer.
    const int port = pText.toInt(&isInteger, 10);
    if (!isInteger) {
        pError = QStringLiteral("'%1' não é um valor inteiro válido").arg(pText);
        return false;
    }
    // Port 0 would make the system pick a port that no analyzer knows.
    if (port < 1 || port > 65535) {
        pError = QStringLiteral("Porta inválida: %1. Informe um número de 1 a 65535.").arg(port);
        return false;
    }
    pPort = static_cast<quint16>(port);
    return true;
}

void TServerControl::ActiveSocket()
{
    if (Active()) {
        return;
    }
    try {
        const TLinkSettings linkSettings = global.config.Snapshot()->link;
        if (linkSettings.mode != TLinkSettings::TMode::TcpServer) {
            ActivateLink(linkSettings);
            return;
        }
        activeMode = TLinkSettings::TMode::TcpServer;
        quint16 port = 0;
        QString error;
        if (!ParsePort(view.TcpPortText(), port, error)) {
            activityLog.NotifyError(QStringLiteral("ActiveSocket()"), error, kActivationProblem);
            return;
        }
        const TTcpServer settings = global.config.Snapshot()->tcpServer;
        TTcpListener::TAdmission admission;
        admission.maxConnections = settings.maxConnections;
        admission.allowedHosts = settings.allowedHosts;
        admission.clock = refusalClock;
        // Set before Start, so that the first connection already meets the limit and the allowed
        // hosts.
        TCPServer.SetAdmission(std::move(admission));
        // No bind address: every local address, as analyzers may reach any of them.
        if (!TCPServer.Start(QString(), port, error)) {
            activityLog.NotifyError(
                QStringLiteral("ActiveSocket()"),
                QStringLiteral("Não foi possível escutar na porta %1: %2").arg(QString::number(port), error),
                kActivationProblem);
            return;
        }
        ShowState(true);
        activityLog.DoLog(QStringLiteral("[OK] Servidor ativo na porta %1").arg(port));
        if (settings.allowedHosts.AllowsAny()) {
            activityLog.DoLog(
                QStringLiteral("[AVISO] Nenhum endereço permitido configurado: qualquer endereço pode conectar"));
        }
    } catch (const std::exception& error) {
        activityLog.NotifyError(QStringLiteral("ActiveSocket()"), ErrorText(error), kActivationProblem);
    }
}

// Whole seconds take their own path because stripping zeros would turn "5.000" into "5.". For 1500
// ms the text "1.500" loses its trailing zeros and becomes "1.5".
QString TServerControl::SecondsText(std::chrono::milliseconds pWait)
{
    if (pWait.count() % 1000 == 0) {
        return QString::number(pWait.count() / 1000);
    }
    return QString::number(double(pWait.count()) / 1000.0, 'f', 3).remove(QRegularExpression(QStringLiteral("0+$")));
}

// Puts the differences between the two modes into an opener and two log events and gives the rest
// to TLinkRunner. The lambdas outlive this call, so they capture the settings by value; pSettings
// refers to a local of ActiveSocket.
void TServerControl::ActivateLink(const TLinkSettings& pSettings)
{
    const bool serial = pSettings.mode == TLinkSettings::TMode::Serial;
    const std::function<void(const QString&)> doLog = activityLog.LogFunction();
    TLinkRunner::TEvents events;
    events.connection = handler.Events();
    events.onState = [this](bool) { PostState(); };
    TLinkRunner::TOpener opener;
    if (serial) {
        opener = [pSettings](int, QString& pReason) { return TSerialPort::Open(pSettings, pReason); };
        events.onOpened = [doLog, pSettings](TTcpContext&) {
            doLog(QStringLiteral("[OK] Porta serial %1 aberta (%2 %3)")
                      .arg(pSettings.device, QString::number(pSettings.baudRate), pSettings.FramingText()));
        };
        events.onUnavailable = [doLog, pSettings](const QString& pReason, std::chrono::milliseconds pWait) {
            doLog(QStringLiteral("[ERRO] Porta serial %1 indisponível: %2. Nova tentativa em %3 s.")
                      .arg(pSettings.device, pReason, SecondsText(pWait)));
        };
    } else {
        // Copied so that the opener does not read a member the main thread may change while the
        // link runs.
        const int timeout = connectTimeoutMs;
        opener = [pSettings, timeout](int pStopFd, QString& pReason) {
            return TTcpDialer::Connect(pSettings.host, quint16(pSettings.port), pStopFd, pReason, timeout);
        };
        events.onOpened = [doLog, pSettings](TTcpContext&) {
            doLog(QStringLiteral("[OK] Conectado ao aparelho %1:%2").arg(pSettings.host).arg(pSettings.port));
        };
        events.onUnavailable = [doLog, pSettings](const QString& pReason, std::chrono::milliseconds pWait) {
            doLog(QStringLiteral("[ERRO] Aparelho %1:%2 inacessível: %3. Nova tentativa em %4 s.")
                      .arg(pSettings.host, QString::number(pSettings.port), pReason, SecondsText(pWait)));
        };
    }
    // A back-off set by SetLinkBackoff wins; otherwise the waits start at the configured seconds
    // and are capped at kMaxReconnectSeconds.
    const TBackoff backoff = linkBackoff.value_or(TBackoff(std::chrono::seconds(pSettings.reconnectSeconds),
                                                           std::chrono::seconds(TLinkSettings::kMaxReconnectSeconds)));
    QString error;
    activeMode = pSettings.mode;
    if (!link.Start(std::move(opener), backoff, std::move(events), error)) {
        activityLog.NotifyError(QStringLiteral("ActiveSocket()"), error, kActivationProblem);
        return;
    }
    // Shown as online as soon as the link runs, even before the analyzer answers; ShowState gives
    // the waiting text until LinkOpen() is true.
    ShowState(true);
}

// Active() is asked when the main thread runs the function, not when it is queued, so a notice
// from before a stop shows the state after it. stateRelay is declared before link and so is
// destroyed after it, which lets the link post until its end.
void TServerControl::PostState()
{
    stateRelay.Post([this] { ShowState(Active()); });
}

void TServerControl::DeactiveSocket()
{
    try {
        // Both are stopped, so it does not matter which mode was activated. The callbacks write
        // the lines that ending threads hand to the log; without them a thread waiting for its
        // line would hold up the stop.
        link.Stop([this] { activityLog.RunPendingLines(); });
        TCPServer.Stop([this] { activityLog.RunPendingLines(); });
        ShowState(false);
    } catch (const std::exception& error) {
        activityLog.DoLog(QStringLiteral("[ERRO] -> DeactiveSocket(): ") + ErrorText(error));
    }
}

void TServerControl::ShowState(bool pOnline)
{
    try {
        TControlView::TServerState state;
        state.portEditable = !pOnline;
        state.activeCaption = pOnline ? kDeactivateCaption : kActivateCaption;
        state.statusVisible = pOnline;
        // The listener has no single peer to report on, so only a client or serial link gets a
        // status text here.
        if (pOnline && activeMode != TLinkSettings::TMode::TcpServer) {
            state.statusText =
                link.LinkOpen() ? QStringLiteral("Conectado!") : QStringLiteral("Aguardando o aparelho...");
        }
        state.logsEnabled = pOnline;
        view.ShowServerState(state);
    } catch (const std::exception& error) {
        activityLog.DoLog(QStringLiteral("[ERRO] -> EnableComponents(): ") + ErrorText(error));
    }
}

void TServerControl::StopServer()
{
    link.Stop([this] { activityLog.RunPendingLines(); });
    {
        // The list is released at the end of this block, so the Stop below does not wait for
        // connection threads while holding it.
        const TTcpListener::TLockedList list = TCPServer.LockList();
        const auto& contexts = list.contexts();
        for (auto context = contexts.rbegin(); context != contexts.rend(); ++context) {
            try {
                (*context)->Disconnect();
            } catch (...) {
                // One connection that fails to close does not keep the others open.
            }
        }
    }
    TCPServer.Stop([this] { activityLog.RunPendingLines(); });
}
