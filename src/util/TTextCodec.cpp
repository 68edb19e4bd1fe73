/*
 * Converts between QString text and bytes in five encodings. The ASCII, Latin-1 and Windows-1252
 * encoders share one loop and differ only in their map from character to byte. The UTF-8 decoder
 * reads the lead byte, collects its continuation bytes, checks the finished code point and only
 * then appends it. DecodeBySetting and EncodeBySetting pick a converter by code, and
 * IncompleteUtf8Tail tells a caller holding a piece of a stream how many bytes to keep for the
 * next piece.
 */
#include "TTextCodec.h"

#include <array>

namespace {

constexpr char kSubstitute = '?';

// Windows-1252 bytes 0x80..0x9F; the undefined ones map to the C1 control of
// the same value.
constexpr std::array<char16_t, 32> kAnsiHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Writes one byte per character through pMap (which returns -1 for a character
// the target cannot hold); a surrogate pair counts as one character.
template <typename Map>
QByteArray EncodeSingleByte(QStringView pText, Map pMap)
{
    QByteArray out;
    // Enough for the whole result: each UTF-16 unit gives at most one byte.
    out.reserve(pText.size());
    const qsizetype length = pText.size();
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = pText.at(i).unicode();
        // The bound is tested before the next unit is read, so a high surrogate at the very end is
        // not paired. A lone surrogate goes to pMap, and the maps used here all answer -1 for it.
        if (QChar::isHighSurrogate(c) && i + 1 < length && QChar::isLowSurrogate(pText.at(i + 1).unicode())) {
            ++i;
            out.append(kSubstitute);
            continue;
        }
        const int byte = pMap(c);
        out.append(byte < 0 ? kSubstitute : char(byte));
    }
    return out;
}

int AnsiByteFor(char16_t c)
{
    // Outside 0x80..0x9F, Windows-1252 agrees with Latin-1, so the code is the byte itself.
    // Inside, the table index gives it: U+20AC stands at index 0 and becomes 0x80, U+0178 at index
    // 31 and becomes 0x9F.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return c;
    }
    for (int i = 0; i < int(kAnsiHigh.size()); ++i) {
        if (kAnsiHigh[i] == c) {
            return 0x80 + i;
        }
    }
    return -1;
}

// The end of the run of ASCII bytes that starts at pFrom.
inline qsizetype AsciiRunEnd(const unsigned char* pData, qsizetype pLength, qsizetype pFrom)
{
    // The byte at pFrom is not tested here: the caller has already found it to be ASCII. The run
    // is thus at least one byte long and the decoding loop moves forward.
    qsizetype end = pFrom + 1;
    while (end < pLength && pData[end] < 0x80) {
        ++end;
    }
    return end;
}

// For a lead byte of UTF-8: the number of continuation bytes after it, the
// bits it gives the code point and the least code point a sequence of that
// length may carry (anything less is an overlong form). False for a byte that
// leads no sequence.
inline bool StartSequence(unsigned char pLead, int& pCount, char32_t& pCode, char32_t& pMinimum)
{
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and 0xF5 and above only code points
    // past U+10FFFF, so they lead nothing, like the continuation bytes 0x80..0xBF.
    if (pLead >= 0xC2 && pLead <= 0xDF) {
        pCount = 1, pCode = pLead & 0x1F, pMinimum = 0x80;
    } else if (pLead >= 0xE0 && pLead <= 0xEF) {
        pCount = 2, pCode = pLead & 0x0F, pMinimum = 0x800;
    } else if (pLead >= 0xF0 && pLead <= 0xF4) {
        pCount = 3, pCode = pLead & 0x07, pMinimum = 0x10000;
    } else {
        return false;
    }
    return true;
}

// A code point above the basic plane takes a surrogate pair.
inline void AppendCodePoint(QString& pText, char32_t pCode)
{
    if (pCode >= 0x10000) {
        pText.append(QChar(QChar::highSurrogate(pCode)));
        pText.append(QChar(QChar::lowSurrogate(pCode)));
    } else {
        pText.append(QChar(char16_t(pCode)));
    }
}

}  // namespace

QString TTextCodec::DecodeAscii(QByteArrayView pBytes)
{
    QString text(pBytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char b : pBytes) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below as
        // ASCII without this cast.
        const auto u = static_cast<unsigned char>(b);
        *out++ = QChar(u < 0x80 ? char16_t(u) : char16_t(kSubstitute));
    }
    return text;
}

QByteArray TTextCodec::EncodeAscii(QStringView pText)
{
    return EncodeSingleByte(pText, [](char16_t c) { return c < 0x80 ? int(c) : -1; });
}

QString TTextCodec::DecodeLatin1(QByteArrayView pBytes)
{
    return QString::fromLatin1(pBytes);
}

QByteArray TTextCodec::EncodeLatin1(QStringView pText)
{
    return EncodeSingleByte(pText, [](char16_t c) { return c <= 0xFF ? int(c) : -1; });
}

QString TTextCodec::DecodeAnsi(QByteArrayView pBytes)
{
    QString text(pBytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char b : pBytes) {
        const auto u = static_cast<unsigned char>(b);
        *out++ = QChar((u >= 0x80 && u < 0xA0) ? kAnsiHigh[u - 0x80] : char16_t(u));
    }
    return text;
}

QByteArray TTextCodec::EncodeAnsi(QStringView pText)
{
    return EncodeSingleByte(pText, AnsiByteFor);
}

bool TTextCodec::DecodeUtf8(QByteArrayView pBytes, QString& pText, QString& pError)
{
    QString text;
    // UTF-8 takes at least as many bytes as UTF-16 takes units, so the text does not outgrow this.
    text.reserve(pBytes.size());
    const auto* data = reinterpret_cast<const unsigned char*>(pBytes.data());
    const qsizetype length = pBytes.size();
    qsizetype i = 0;
    while (i < length) {
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            // A run of ASCII bytes is the same run of characters: taken whole.
            const qsizetype end = AsciiRunEnd(data, length, i);
            text.append(QLatin1StringView(pBytes.data() + i, end - i));
            i = end;
            continue;
        }
        int count = 0;
        char32_t code = 0;
        char32_t minimum = 0;
        if (!StartSequence(lead, count, code, minimum)) {
            pError =
                QStringLiteral("invalid UTF-8 lead byte 0x%1 at offset %2").arg(lead, 2, 16, QLatin1Char('0')).arg(i);
            return false;
        }
        // The index i + count is that of the last continuation byte. With 3 bytes in all and a
        // three-byte lead at offset 1, 1 + 2 reaches 3 and the sequence is truncated. The loop
        // below relies on this check to read without a bound of its own.
        if (i + count >= length) {
            pError = QStringLiteral("truncated UTF-8 sequence at offset %1").arg(i);
            return false;
        }
        for (int k = 1; k <= count; ++k) {
            const unsigned char next = data[i + k];
            if ((next & 0xC0) != 0x80) {
                pError = QStringLiteral("invalid UTF-8 continuation byte 0x%1 at offset %2")
                             .arg(next, 2, 16, QLatin1Char('0'))
                             .arg(i + k);
                return false;
            }
            // Each continuation byte adds its low six bits: E2 82 AC starts with 0x2, grows to
            // 0x82 and ends as 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // The lead byte alone does not rule these out: E0 80 80 gives 0, below its minimum of
        // 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            pError = QStringLiteral("invalid UTF-8 sequence at offset %1").arg(i);
            return false;
        }
        AppendCodePoint(text, code);
        i += count + 1;
    }
    // Assigned only once all bytes have passed, so a rejected input leaves the caller's text
    // alone.
    pText = std::move(text);
    return true;
}

QByteArray TTextCodec::EncodeUtf8(QStringView pText)
{
    return pText.toUtf8();
}

QString TTextCodec::DecodeUtf16LE(QByteArrayView pBytes)
{
    const qsizetype units = pBytes.size() / 2;
    QString text(units, Qt::Uninitialized);
    QChar* out = text.data();
    const auto* data = reinterpret_cast<const unsigned char*>(pBytes.data());
    for (qsizetype i = 0; i < units; ++i) {
        // Put together by shifting, so the result does not depend on the machine's byte order: the
        // bytes AC 20 give 0x20AC.
        out[i] = QChar(char16_t(data[2 * i] | (data[2 * i + 1] << 8)));
    }
    return text;
}

QByteArray TTextCodec::EncodeUtf16LE(QStringView pText)
{
    QByteArray out(pText.size() * 2, Qt::Uninitialized);
    char* data = out.data();
    for (const QChar c : pText) {
        *data++ = char(c.unicode() & 0xFF);
        *data++ = char(c.unicode() >> 8);
    }
    return out;
}

bool TTextCodec::DecodeBySetting(int pEncoding, QByteArrayView pBytes, QString& pText, QString& pError)
{
    switch (pEncoding) {
    case ecAscii:
        pText = DecodeAscii(pBytes);
        return true;
    case ecUtf8:
        return DecodeUtf8(pBytes, pText, pError);
    case ecUtf16:
        pText = DecodeUtf16LE(pBytes);
        return true;
    case ecLatin1:
        pText = DecodeLatin1(pBytes);
        return true;
    default:
        pText = DecodeAnsi(pBytes);
        return true;
    }
}

QByteArray TTextCodec::EncodeBySetting(int pEncoding, QStringView pText)
{
    switch (pEncoding) {
    case ecUtf8:
        return EncodeUtf8(pText);
    case ecUtf16:
        return EncodeUtf16LE(pText);
    case ecLatin1:
        return EncodeLatin1(pText);
    case ecAscii:
    default:
        return EncodeAscii(pText);
    }
}

int TTextCodec::IncompleteUtf8Tail(QByteArrayView pBytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(pBytes.data());
    const qsizetype length = pBytes.size();
    // Walk back over at most three continuation bytes to the lead byte.
    for (int back = 1; back <= 4 && back <= length; ++back) {
        const unsigned char b = data[length - back];
        if ((b & 0xC0) == 0x80) {
            continue;
        }
        int needed = 0;
        // These ranges must match those of StartSequence; otherwise bytes could be held back that
        // the decoder rejects anyway. Here the lead itself is counted, so each number is one
        // higher than there.
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 4;
        }
        // Here back is the number of bytes from the lead to the end. A tail of E2 82 has 2 of the
        // 3 it needs and gives 2; once AC follows, back is 3 and the answer is 0. An ASCII byte or
        // an invalid lead leaves needed at 0 and gives 0 too.
        return (needed > back) ? back : 0;
    }
    // Reached for empty input, or when the bytes looked at are all continuation bytes.
    return 0;
}
