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
    return server.Active();
}

void THeadlessService::Stop(const QString& pSignal)
{
    if (stopping) {
        return;
    }
    stopping = true;
    activityLog.DoLog(QStringLiteral("[INFO] %1 recebido: parando o servidor.").arg(pSignal));
    server.StopServer();
    activityLog.DoLog(QStringLiteral("[INFO] Servidor parado."));
    QCoreApplication::exit(0);
}
