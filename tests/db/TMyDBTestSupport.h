/*
 * Reads a log file into bare lines and counts the lines with a given prefix, so that a test can
 * compare entries whatever time they were written.
 */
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
