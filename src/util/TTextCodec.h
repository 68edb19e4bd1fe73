#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// Conversions between text and bytes at the program's edges: the analyzer link
// (by its encoding setting), the log and result files (Windows-1252) and the
// configuration file (UTF-8). Stateless and thread-safe. Every single-byte
// encoder writes "?" for a character it cannot hold (one "?" for a surrogate
// pair); only the strict UTF-8 decoder ever rejects input.
class TTextCodec final
{
public:
    TTextCodec() = delete;

    // Codes of the link's encoding setting; any other value means Windows-1252
    // when decoding and 7-bit ASCII when encoding.
    enum TEncodingCode : int
    {
        ecAscii = 10,
        ecUtf8 = 20,
        ecUtf16 = 30,
        ecLatin1 = 40,
    };

    static QString DecodeAscii(QByteArrayView pBytes);
    static QByteArray EncodeAscii(QStringView pText);

    static QString DecodeLatin1(QByteArrayView pBytes);
    static QByteArray EncodeLatin1(QStringView pText);

    // Windows-1252, the "ANSI" code page of the files. Its five undefined bytes
    // (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same value and
    // back, so every byte survives a decode and encode.
    static QString DecodeAnsi(QByteArrayView pBytes);
    static QByteArray EncodeAnsi(QStringView pText);

    // Strict UTF-8: overlong forms, surrogates, code points above U+10FFFF and
    // truncated sequences are rejected with a description in pError. A leading
    // byte-order mark is kept as U+FEFF.
    static bool DecodeUtf8(QByteArrayView pBytes, QString& pText, QString& pError);
    static QByteArray EncodeUtf8(QStringView pText);

    // UTF-16 little-endian without byte-order mark; a leading U+FEFF is kept. A
    // final odd byte is ignored.
    static QString DecodeUtf16LE(QByteArrayView pBytes);
    static QByteArray EncodeUtf16LE(QStringView pText);

    // Decoding of the link by setting: false (with pError) only when the UTF-8
    // decoder rejects the bytes; pText is then unchanged.
    static bool DecodeBySetting(int pEncoding, QByteArrayView pBytes, QString& pText, QString& pError);
    // Encoding of the link by setting; other values write 7-bit ASCII.
    static QByteArray EncodeBySetting(int pEncoding, QStringView pText);

    // Length of a trailing UTF-8 sequence that is a valid beginning but lacks
    // continuation bytes (0 when the bytes end on a character boundary or the
    // tail is invalid anyway).
    static int IncompleteUtf8Tail(QByteArrayView pBytes);
};
