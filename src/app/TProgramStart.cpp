/*
 * Loads the context, prepares process-wide settings and takes the locks that keep a second copy
 * out. Failures that must end the start go back to the caller, as a null context or a lock state;
 * those the program can live with become an [AVISO] line on standard error. TakeInstanceLocks
 * needs the context from BuildGlobal, because the lock names come from the loaded configuration.
 */
#include "TProgramStart.h"

#include <cstdio>

#include "context/TGlobal.h"
#include "db/TFirebirdLock.h"
#include "db/TMyDB.h"
#include "util/EQuillonError.h"
#include "util/TDescriptorLimit.h"

const QString TProgramStart::kAlreadyRunning = QStringLiteral("Este programa ja esta em execusao!");

std::unique_ptr<TGlobal> TProgramStart::BuildGlobal(const QString& pExecutablePath, QString& pError)
{
    try {
        return std::make_unique<TGlobal>(pExecutablePath);
    } catch (const EConfigError& error) {
        pError = error.Message();
    } catch (const std::exception& error) {
        pError = ErrorText(error);
    }
    return nullptr;
}

void TProgramStart::PrepareDatabaseEngine()
{
    QString error;
    TFirebirdLock::Arrange(error);
    if (!error.isEmpty()) {
        PrintError(QStringLiteral("[AVISO] Pasta de travas do Firebird: %1").arg(error));
    }
}

void TProgramStart::RaiseDescriptorLimit()
{
    QString error;
    if (!TDescriptorLimit::RaiseSoftToHard(error)) {
        PrintError(QStringLiteral("[AVISO] Limite de arquivos abertos não ampliado: %1").arg(error));
    }
}

void TProgramStart::PrintError(const QString& pText)
{
    const QByteArray bytes = pText.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

// All or nothing: pHeld is filled when both locks are taken and empty after any other result. The
// caller keeps pHeld alive while the program runs, as the locks belong to it.
TSingleInstance::TState TProgramStart::TakeInstanceLocks(const TGlobal& pGlobal,
                                                         std::vector<std::unique_ptr<TSingleInstance>>& pHeld,
                                                         QString& pError)
{
    const QStringList names = {
        TSingleInstance::NameFor(pGlobal.executablePath, pGlobal.config.Snapshot()->tcpServer.port),
        TSingleInstance::ConfigNameFor(pGlobal.config.fileName()),
    };
    for (const QString& name : names) {
        auto lock = std::make_unique<TSingleInstance>(name);
        const TSingleInstance::TState state = lock->Acquire();
        if (state == TSingleInstance::TState::Unavailable) {
            pError = QStringLiteral("[ERRO] Sem a trava de instância única: %1").arg(lock->error());
        }
        // The lock that failed is still owned by this loop, so clear() drops the ones taken before
        // it.
        if (state != TSingleInstance::TState::Acquired) {
            pHeld.clear();
            return state;
        }
        pHeld.push_back(std::move(lock));
    }
    return TSingleInstance::TState::Acquired;
}
