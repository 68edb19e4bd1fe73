#include "TLisTestDatabase.h"

#include <QFile>

#include <dlfcn.h>
#include <firebird/Interface.h>

#include "db/TMyDB.h"

QString TLisTestDatabase::SchemaFile()
{
    return QStringLiteral(QUILLON_TEST_DATA_DIR "/lis/schema.sql");
}

QString TLisTestDatabase::SeedFile()
{
    return QStringLiteral(QUILLON_TEST_DATA_DIR "/lis/seed.sql");
}

QStringList TLisTestDatabase::Statements(const QString& pScript)
{
    QStringList statements;
    QString current;
    bool inQuotes = false;
    for (qsizetype i = 0; i < pScript.size(); ++i) {
        const QChar c = pScript.at(i);
        if (!inQuotes && c == u'-' && i + 1 < pScript.size() && pScript.at(i + 1) == u'-') {
            while (i < pScript.size() && pScript.at(i) != u'\n') {
                ++i;
            }
            current += u'\n';
            continue;
        }
        if (c == u'\'') {
            inQuotes = !inQuotes;
        }
        if (c == u';' && !inQuotes) {
            if (!current.trimmed().isEmpty()) {
                statements.append(current.trimmed());
            }
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.trimmed().isEmpty()) {
        statements.append(current.trimmed());
    }
    return statements;
}

bool TLisTestDatabase::RunScript(TMyDB& pDB, const QString& pFileName, QString& pError)
{
    QFile file(pFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        pError = QStringLiteral("cannot read %1: %2").arg(pFileName, file.errorString());
        return false;
    }
    const QStringList statements = Statements(QString::fromUtf8(file.readAll()));
    for (const QString& statement : statements) {
        if (!pDB.Exec(statement, false)) {
            pError = QStringLiteral("statement failed (see %1): %2").arg(pDB.Log().fileName(), statement);
            return false;
        }
    }
    return true;
}

bool TLisTestDatabase::Build(TMyDB& pDB, QString& pError)
{
    if (!pDB.IsOK(true)) {
        pError = QStringLiteral("cannot create the database: ") + pDB.LastError();
        return false;
    }
    return RunScript(pDB, SchemaFile(), pError) && RunScript(pDB, SeedFile(), pError);
}

TMyDBInfo TLisTestDatabase::EmbeddedInfo(const QString& pPath)
{
    return TMyDBInfo{QStringLiteral("/3050"), pPath, QStringLiteral("SYSDBA"), QString()};
}

void TLisTestDatabase::KeepEngineLoaded()
{
    Firebird::IConfigManager* config = Firebird::fb_get_master_interface()->getConfigManager();
    const QByteArray libraries[] = {
        QByteArray(config->getDirectory(Firebird::IConfigManager::DIR_PLUGINS)) + "/libEngine12.so",
        QByteArray(config->getDirectory(Firebird::IConfigManager::DIR_INTL)) + "/libfbintl.so",
    };
    for (const QByteArray& library : libraries) {
        // Never closed on purpose: RTLD_NODELETE keeps the library for good.
        dlopen(library.constData(), RTLD_NOW | RTLD_NODELETE);
    }
}
