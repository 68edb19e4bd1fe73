#pragma once

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "util/TTextCodec.h"

// The lines of a database log file, newest entry first, without time stamps.
inline QStringList ReadLogLines(const QString& pFileName)
{
    QFile file(pFileName);
    // A file that cannot be opened gives an empty list, just as an empty log does.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QString text = TTextCodec::DecodeAnsi(file.readAll());
    QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")), Qt::SkipEmptyParts);
    // Anchored at the start: a line without a stamp stays as it is.
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\t"));
    for (QString& line : lines) {
        line.remove(stamp);
    }
    return lines;
}

inline int CountStartingWith(const QStringList& pLines, const QString& pPrefix)
{
    int count = 0;
    for (const QString& line : pLines) {
        if (line.startsWith(pPrefix)) {
            ++count;
        }
    }
    return count;
}

// Statements that count in the engine, without reading a page, for about
// pCount / 20 000 000 seconds: a long one is cut short, a short one ends at once.
inline QString CountingSelect(qint64 pCount)
{
    return QStringLiteral("execute block returns (n bigint) as begin n = 0; while (n < %1) do n = n + 1; suspend; end")
        .arg(pCount);
}

inline QString CountingExec(qint64 pCount)
{
    return QStringLiteral("execute block as declare n bigint = 0; begin while (n < %1) do n = n + 1; end").arg(pCount);
}

// About 20 s: far beyond the time-outs the tests set, and bounded, so that a
// cancellation that does not work fails the test instead of holding it.
constexpr qint64 kLongCount = 400000000;
