/*
 * Builds frames from the inside out: the text gets its end characters, the checksum is taken over
 * that body, and STX and CR LF are put around both. The two checksum overloads differ in the unit
 * they add up and share HexOf for the digits.
 */
#include "LinkTestFrames.h"

namespace linktest {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

QByteArray HexOf(unsigned pSum)
{
    // A sum of 421 leaves 165, which is 0xA5 and gives "A5".
    const unsigned value = pSum % 256;
    const char digits[2] = {kHexDigits[value >> 4], kHexDigits[value & 0xF]};
    return QByteArray(digits, 2);
}

}  // namespace

QByteArray Checksum(QByteArrayView pBody)
{
    unsigned sum = 0;
    for (const char c : pBody) {
        // Without the cast, bytes from 0x80 up would be subtracted where char is signed.
        sum += static_cast<unsigned char>(c);
    }
    return HexOf(sum);
}

QString Checksum(QStringView pBody)
{
    unsigned sum = 0;
    for (const QChar c : pBody) {
        sum += c.unicode();
    }
    return QString::fromLatin1(HexOf(sum));
}

QByteArray Frame(const QByteArray& pText, bool pIntermediate)
{
    const QByteArray body = pText + (pIntermediate ? QByteArray("\x17") : QByteArray("\r\x03"));
    return "\x02" + body + Checksum(body) + "\r\n";
}

QByteArray Utf16Frame(const QString& pText, bool pIntermediate)
{
    const QString body = pText + (pIntermediate ? QStringLiteral("\x17") : QStringLiteral("\r\x03"));
    const QString frame = QChar(u'\x02') + body + Checksum(body) + QStringLiteral("\r\n");
    QByteArray bytes;
    bytes.reserve(frame.size() * 2);
    for (const QChar c : frame) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

}  // namespace linktest
