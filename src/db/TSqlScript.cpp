/*
 * Splits SQL text into single statements and runs them one after another on a TMyDB. Control
 * passes from CreateDatabase through RunFile to Statements, and the first failure travels back as
 * false with its text in pError. Nothing is kept between calls, and statements that ran before a
 * failure have already been sent.
 */
#include "db/TSqlScript.h"

#include <QFile>

#include "db/TMyDB.h"

QStringList TSqlScript::Statements(const QString& pScript)
{
    QStringList statements;
    QString current;
    bool inQuotes = false;
    for (qsizetype i = 0; i < pScript.size(); ++i) {
        const QChar c = pScript.at(i);
        // The skip stops on the newline and the loop's own ++i passes it. The newline added in its
        // place keeps the words before and after the comment apart.
        if (!inQuotes && c == u'-' && i + 1 < pScript.size() && pScript.at(i + 1) == u'-') {
            while (i < pScript.size() && pScript.at(i) != u'\n') {
                ++i;
            }
            current += u'\n';
            continue;
        }
        // A doubled quote flips the flag twice, so 'it''s; ok' stays inside one statement.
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
    // The last statement needs no closing ";".
    if (!current.trimmed().isEmpty()) {
        statements.append(current.trimmed());
    }
    return statements;
}

bool TSqlScript::RunFile(TMyDB& pDB, const QString& pFileName, QString& pError)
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

bool TSqlScript::CreateDatabase(TMyDB& pDB, const QStringList& pScriptFiles, QString& pError)
{
    if (!pDB.IsOK(true)) {
        pError = QStringLiteral("cannot create the database: ") + pDB.LastError();
        return false;
    }
    for (const QString& script : pScriptFiles) {
        if (!RunFile(pDB, script, pError)) {
            return false;
        }
    }
    return true;
}
