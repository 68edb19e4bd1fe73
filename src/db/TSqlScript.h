#pragma once

#include <QString>
#include <QStringList>

class TMyDB;

// SQL scripts run statement by statement through TMyDB, so that the text
// reaches the database the way the program sends it (schema and data of the
// LIS test and demo databases).
class TSqlScript final
{
public:
    TSqlScript() = delete;

    // The statements of a script: split at ";" outside quotes, "--" comments
    // and blank statements dropped.
    static QStringList Statements(const QString& pScript);
    // Runs every statement of a UTF-8 script file (a Qt resource path too) with
    // TMyDB::Exec; stops at the first failure, which pError names.
    static bool RunFile(TMyDB& pDB, const QString& pFileName, QString& pError);
    // Creates the database of pDB's settings (IsOK(true)) and runs the script
    // files in order. On false pError says what failed.
    static bool CreateDatabase(TMyDB& pDB, const QStringList& pScriptFiles, QString& pError);
};
