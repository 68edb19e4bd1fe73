/*
 * Supplies the paths of the test database's scripts, under a folder fixed at compile time, and
 * hands the work of running them to TSqlScript. The engine pinning stands apart and touches no
 * database.
 */
#include "TLisTestDatabase.h"

#include <dlfcn.h>
#include <firebird/Interface.h>

#include "db/TMyDB.h"
#include "db/TSqlScript.h"

QString TLisTestDatabase::SchemaFile()
{
    return QStringLiteral(QUILLON_TEST_DATA_DIR "/lis/schema.sql");
}

QString TLisTestDatabase::SeedFile()
{
    return QStringLiteral(QUILLON_TEST_DATA_DIR "/lis/seed.sql");
}

bool TLisTestDatabase::RunScript(TMyDB& pDB, const QString& pFileName, QString& pError)
{
    return TSqlScript::RunFile(pDB, pFileName, pError);
}

bool TLisTestDatabase::Build(TMyDB& pDB, QString& pError)
{
    // The list order matters: the schema must run before the seed data that fills its tables.
    return TSqlScript::CreateDatabase(pDB, {SchemaFile(), SeedFile()}, pError);
}

TMyDBInfo TLisTestDatabase::EmbeddedInfo(const QString& pPath)
{
    return TMyDBInfo{QStringLiteral("/3050"), pPath, QStringLiteral("SYSDBA"), QString()};
}

void TLisTestDatabase::KeepEngineLoaded()
{
    // The client library is asked for its plugin and character-set folders, so no installation
    // path is fixed here.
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
