#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "config/TConfigJson.h"
#include "query/TResultFile.h"
#include "util/TWallClock.h"

namespace resultstest {

// 14:07 on 15 March 2024, local time.
inline QDateTime FixedClock()
{
    return QDateTime(QDate(2024, 3, 15), QTime(14, 7, 0));
}

inline const QString kStamp = QStringLiteral("20240315-140703");

// Fixes the wall clock, which names result files, while it lives.
struct TFixedClockScope
{
    TFixedClockScope() { TWallClock::SetTestClock(&FixedClock); }
    ~TFixedClockScope() { TWallClock::SetTestClock({}); }
    TFixedClockScope(const TFixedClockScope&) = delete;
    TFixedClockScope& operator=(const TFixedClockScope&) = delete;
};

inline QByteArray ReadFile(const QString& pPath)
{
    // A file that cannot be opened reads as a marker text, so it does not pass for an empty file.
    QFile file(pPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A results folder of its own, named in a configuration of its own.
class TResultsFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        SetDirectory(folder.path());
    }

    void SetDirectory(const QString& pSetting)
    {
        TConfigValues values;
        values.analyzer.directoryToResults = pSetting;
        config.Publish(values);
    }

    QString Directory() const { return folder.path() + u'/'; }
    QStringList Files() const { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    QTemporaryDir folder;
    TConfigJson config;
};

}  // namespace resultstest
