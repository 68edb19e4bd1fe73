#pragma once

#include <QString>

#include "db/TMyDBInfo.h"

class TMyDB;

// The LIS test database of tests/data/lis: schema and seed data, loaded
// through TMyDB so that the text goes the way the program sends it.
class TLisTestDatabase final
{
public:
    TLisTestDatabase() = delete;

    static QString SchemaFile();
    static QString SeedFile();

    // Creates the database of pDB's settings (IsOK(true)) and loads the schema
    // and the seed data. On false pError says what failed.
    static bool Build(TMyDB& pDB, QString& pError);
    // Runs every statement of a script file with TMyDB::Exec (TSqlScript).
    static bool RunScript(TMyDB& pDB, const QString& pFileName, QString& pError);

    // Pins the embedded engine and its character sets in memory for the rest of
    // the process. The client library unloads them at exit, and ThreadSanitizer
    // stops a process in which a library named in a called_from_lib suppression
    // is unloaded. Threaded tests call it first.
    static void KeepEngineLoaded();

    // Settings that open pPath through the embedded engine.
    static TMyDBInfo EmbeddedInfo(const QString& pPath);
};
