#include "THeadlessService.h"

#include <QCoreApplication>

#include "context/TGlobal.h"

THeadlessService::THeadlessService(TGlobal& pGlobal)
    : global(pGlobal)
    , view(pGlobal.config)
    , activityLog(pGlobal.log, view)
    , database(pGlobal, activityLog, view)
    , server(pGlobal, activityLog, view)
{}

bool THeadlessService::Start()
{
    database.TryConnectDatabase();
    server.Activate();
    const bool active = server.Active();
    if (notify.Enabled()) {
        const QString port = QString::number(global.config.Snapshot()->tcpServer.port);
        notify.Ready(active ? QStringLiteral("Servidor ativo na porta %1").arg(port)
                            : QStringLiteral("Servidor não ativado na porta %1 (motivo no log)").arg(port));
        const std::chrono::milliseconds interval = notify.WatchdogInterval();
        if (active && interval.count() > 0) {
            notify.Watchdog();
            QObject::connect(&watchdogTimer, &QTimer::timeout, &watchdogTimer, [this] { notify.Watchdog(); });
            watchdogTimer.start(interval);
        }
    }
    return active;
}

void THeadlessService::Stop(const QString& pSignal)
{
    if (stopping) {
        return;
    }
    stopping = true;
    watchdogTimer.stop();
    notify.Stopping(QStringLiteral("Parando: %1 recebido").arg(pSignal));
    activityLog.DoLog(QStringLiteral("[INFO] %1 recebido: parando o servidor.").arg(pSignal));
    server.StopServer();
    activityLog.DoLog(QStringLiteral("[INFO] Servidor parado."));
    QCoreApplication::exit(0);
}
