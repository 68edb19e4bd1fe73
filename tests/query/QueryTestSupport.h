#pragma once

#include <memory>

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TLisTestDatabase.h"
#include "astm/TAstmDialect.h"
#include "config/TConfigJson.h"
#include "db/TMyDB.h"
#include "util/TWallClock.h"

namespace querytest {

// 10:20:30 on 15 December 2026, the clock of every answer built in these tests.
inline QDateTime FixedClock()
{
    return QDateTime(QDate(2026, 12, 15), QTime(10, 20, 30));
}

// Fixes the wall clock, which the answers' records read, while it lives.
struct TFixedDialectClock
{
    TFixedDialectClock() { TWallClock::SetTestClock(&FixedClock); }
    ~TFixedDialectClock() { TWallClock::SetTestClock({}); }
    TFixedDialectClock(const TFixedDialectClock&) = delete;
    TFixedDialectClock& operator=(const TFixedDialectClock&) = delete;
};

inline QString QueryCasesFile()
{
    return QStringLiteral(QUILLON_TEST_DATA_DIR "/lis/query-cases.sql");
}

// The LIS test database with the host query cases, in a temporary folder,
// opened through the embedded engine. pBreak are statements run afterwards to
// damage it on purpose.
struct TQueryDatabase
{
    QTemporaryDir folder;
    std::unique_ptr<TMyDB> db;
    QString error;

    explicit TQueryDatabase(const QStringList& pBreak = {})
    {
        if (!folder.isValid()) {
            error = QStringLiteral("no temporary folder");
            return;
        }
        db = std::make_unique<TMyDB>(TLisTestDatabase::EmbeddedInfo(folder.filePath(QStringLiteral("lis.fdb"))),
                                     QStringLiteral("myDB.txt"),
                                     folder.path());
        if (!TLisTestDatabase::Build(*db, error) || !TLisTestDatabase::RunScript(*db, QueryCasesFile(), error)) {
            return;
        }
        for (const QString& statement : pBreak) {
            if (!db->Exec(statement, false)) {
                error = QStringLiteral("statement failed: ") + statement;
                return;
            }
        }
        db->Disconnect();
    }

    bool Ok() const { return error.isEmpty(); }
    QString LogFile() const { return folder.filePath(QStringLiteral("myDB.txt")); }
};

// The records of an answer in tests/data/query, one a line.
inline QStringList AnswerFixture(const QString& pName)
{
    QFile file(QStringLiteral(QUILLON_TEST_DATA_DIR "/query/") + pName);
    if (!file.open(QIODevice::ReadOnly)) {
        return {QStringLiteral("<missing fixture ") + pName + u'>'};
    }
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Settings of analyzer 1 of the test database, answering in pDialect.
inline TConfigValues AnalyzerSettings(const QString& pDialect)
{
    TConfigValues values;
    values.analyzer.corvelId = 1;
    values.analyzer.dialect = pDialect;
    return values;
}

}  // namespace querytest
