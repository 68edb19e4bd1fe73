#pragma once

#include <QChar>
#include <QString>

// Record type letter of one ASTM record line: the line is trimmed, one frame digit
// 0 to 7 in front is skipped (only when the line has at least 3 characters), and
// an upper-case letter followed by "|" is the type. Anything else gives QChar()
// (NUL). Stateless and thread-safe.
QChar GetRecordType(const QString& pLine);

// Whether pChar is an ASTM E1381 frame number, 0 to 7, as it stands in front
// of a record in a frame. Stateless and thread-safe.
inline bool IsFrameDigit(QChar pChar)
{
    return pChar >= u'0' && pChar <= u'7';
}
