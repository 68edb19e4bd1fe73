/*
 * Classifies a line from its first characters alone: "1H|" and "H|" both give H, while "H" without
 * the bar gives NUL.
 */
#include "AstmRecords.h"

#include "util/TString.h"

QChar GetRecordType(const QString& pLine)
{
    QStringView line = TString::Trim(QStringView(pLine));
    if (line.size() >= 3 && IsFrameDigit(line.at(0))) {
        line = line.sliced(1);
    }
    if (line.size() >= 2 && line.at(1) == u'|' && line.at(0) >= u'A' && line.at(0) <= u'Z') {
        return line.at(0);
    }
    return QChar();
}
