#include "THeadlessService.h"

#include <QCoreApplication>

#include "context/TGlobal.h"
#include "util/TStopDeadline.h"

THeadlessService::THeadlessService(TGlobal& pGlobal)
    : global(pGlobal)
    , view(pGlobal.config)
    , activityLog(pGlobal.log, view)
    , database(pGlobal, activityLog, view)
    , server(pGlobal, activityLog, view)
    , metrics(
          pGlobal,
          activityLog,
          server.Connections(),
          [this] { return database.DatabaseConnected(); },
          [this] { return server.Active(); })
{}

void THeadlessService::Start()
{
    database.TryConnectDatabase();
    // After the first database attempt, so the first analyzer's query finds
    // the connection made; a database that does not answer holds the server
    // back kServerStartWaitMs at most.
    database.AfterAttempt(
        [this] {
            if (stopping) {
                return;
            }
            server.Activate();
            TellServiceManager(server.Active());
            if (!server.Active()) {
                // Through the event loop: this may run before it does.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
            }
        },
        kServerStartWaitMs);
}

void THeadlessService::TellServiceManager(bool pActive)
{
    if (!notify.Enabled()) {
        return;
    }
    const auto config = global.config.Snapshot();
    const QString port = QString::number(config->tcpServer.port);
    QString status = pActive ? QStringLiteral("Servidor ativo na porta %1").arg(port)
                             : QStringLiteral("Servidor não ativado na porta %1 (motivo no log)").arg(port);
    // A link mode names what it opens; one left unconfigured names nothing.
    const TLinkSettings& link = config->link;
    if (link.mode == TLinkSettings::TMode::Serial) {
        const QString device = link.device.trimmed().isEmpty() ? QString() : link.device + u' ';
        status = pActive ? QStringLiteral("Porta serial %1ativa").arg(device)
                         : QStringLiteral("Porta serial %1não ativada (motivo no log)").arg(device);
    } else if (link.mode == TLinkSettings::TMode::TcpClient) {
        const QString analyzer = link.host.trimmed().isEmpty() || link.port == 0
                                     ? QString()
                                     : QStringLiteral("%1:%2 ").arg(link.host).arg(link.port);
        status = pActive ? QStringLiteral("Cliente do aparelho %1ativo").arg(analyzer)
                         : QStringLiteral("Cliente do aparelho %1não ativado (motivo no log)").arg(analyzer);
    }
    notify.Ready(status);
    const std::chrono::milliseconds interval = notify.WatchdogInterval();
    if (pActive && interval.count() > 0) {
        notify.Watchdog();
        QObject::connect(&watchdogTimer, &QTimer::timeout, &watchdogTimer, [this] { notify.Watchdog(); });
        watchdogTimer.start(interval);
    }
}

void THeadlessService::Stop(const QString& pSignal)
{
    if (stopping) {
        return;
    }
    stopping = true;
    // Whatever a connection, the courier or a database attempt waits on, the
    // service ends within a few seconds, with the exit code of a stop.
    TStopDeadline::Arm(TStopDeadline::kStop, 0);
    watchdogTimer.stop();
    notify.Stopping(QStringLiteral("Parando: %1 recebido").arg(pSignal));
    activityLog.DoLog(QStringLiteral("[INFO] %1 recebido: parando o servidor.").arg(pSignal));
    server.StopServer();
    activityLog.DoLog(QStringLiteral("[INFO] Servidor parado."));
    QCoreApplication::exit(0);
}
