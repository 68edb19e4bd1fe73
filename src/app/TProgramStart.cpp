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
