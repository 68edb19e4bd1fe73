/*
 * Checks the conversions between bytes and text for ASCII, Latin-1, ANSI, UTF-8 and UTF-16LE, and
 * the choice among them by a numeric setting. The single-byte encoders put a question mark where a
 * character does not fit, while UTF-8 decoding rejects bad input and reports an error. Round trips
 * over all byte values or a wide range of characters back up the hand-written tables.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "util/TTextCodec.h"

namespace {

// Each byte value sits at its own index, so after a decoder that yields one character per byte,
// text.at(0xE7) is what byte 0xE7 became.
QByteArray AllBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.append(char(i));
    }
    return bytes;
}

TEST(TTextCodecTest, AnsiRoundTripsEveryByte)
{
    const QByteArray bytes = AllBytes();
    const QString text = TTextCodec::DecodeAnsi(bytes);
    // Stops the test here on a wrong length, as the lines below index up to 0xE7.
    ASSERT_EQ(text.size(), 256);
    EXPECT_EQ(TTextCodec::EncodeAnsi(text), bytes);
    EXPECT_EQ(text.at(0x80), QChar(0x20AC));
    EXPECT_EQ(text.at(0x9F), QChar(0x0178));
    // Windows-1252 assigns no character to these five bytes. They decode to the code point of the
    // same number, which lets them survive the round trip.
    for (const int undefined : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
        EXPECT_EQ(text.at(undefined).unicode(), undefined);
    }
    EXPECT_EQ(text.at(0xE7), QChar(u'ç'));
}

TEST(TTextCodecTest, SingleByteEncodersSubstituteWhatTheyCannotHold)
{
    struct TCase
    {
        const char* name;
        // A function pointer, so that one table can run three encoders.
        QByteArray (*encode)(QStringView);
        QString text;
        QByteArray expected;
    };
    // A surrogate pair is two QChars but gives a single question mark, so the emoji row expects
    // three bytes, not four. A lone surrogate gives one as well.
    const TCase cases[] = {
        {"ascii accented", TTextCodec::EncodeAscii, QStringLiteral(u"Jõao"), QByteArray("J?ao")},
        {"ascii emoji pair is one character",
         TTextCodec::EncodeAscii,
         QStringLiteral(u"a\U0001F600b"),
         QByteArray("a?b")},
        {"latin1 keeps U+00FF", TTextCodec::EncodeLatin1, QStringLiteral(u"ÿ€"), QByteArray("\xFF?")},
        {"ansi euro and curly quotes",
         TTextCodec::EncodeAnsi,
         QStringLiteral(u"€\u201Cx\u201D"),
         QByteArray("\x80\x93x\x94")},
        {"ansi cannot hold CJK", TTextCodec::EncodeAnsi, QStringLiteral(u"漢é"), QByteArray("?\xE9")},
        {"ansi lone surrogate", TTextCodec::EncodeAnsi, QString(QChar(0xD800)), QByteArray("?")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encode(c.text), c.expected);
    }
}

TEST(TTextCodecTest, AsciiAndLatin1DecodeEveryByte)
{
    const QByteArray bytes = AllBytes();
    const QString ascii = TTextCodec::DecodeAscii(bytes);
    const QString latin1 = TTextCodec::DecodeLatin1(bytes);
    ASSERT_EQ(ascii.size(), 256);
    ASSERT_EQ(latin1.size(), 256);
    for (int i = 0; i < 256; ++i) {
        // Bytes from 0x80 up all become a question mark, so ASCII decoding loses information and
        // only Latin-1 is encoded back below.
        EXPECT_EQ(ascii.at(i).unicode(), i < 0x80 ? i : u'?') << i;
        EXPECT_EQ(latin1.at(i).unicode(), i) << i;
    }
    EXPECT_EQ(TTextCodec::EncodeLatin1(latin1), bytes);
}

TEST(TTextCodecTest, StrictUtf8)
{
    struct TCase
    {
        const char* name;
        QByteArray bytes;
        bool valid;
        QString text;
    };
    // Rows holding a NUL pass their length, because QByteArray would otherwise stop at the first
    // NUL. The invalid rows cover cut-off sequences, overlong forms, encoded surrogates and values
    // above U+10FFFF.
    const TCase cases[] = {
        {"ascii", QByteArray("1H|\\^&"), true, QStringLiteral("1H|\\^&")},
        {"two bytes", QByteArray("\xC3\xA7"), true, QStringLiteral(u"ç")},
        {"three bytes", QByteArray("\xE2\x82\xAC"), true, QStringLiteral(u"€")},
        {"four bytes", QByteArray("\xF0\x9F\x98\x80"), true, QStringLiteral(u"\U0001F600")},
        {"byte-order mark kept", QByteArray("\xEF\xBB\xBFH"), true, QStringLiteral(u"\uFEFFH")},
        {"NUL", QByteArray("a\0b", 3), true, QStringView(u"a\0b", 3).toString()},
        {"lone latin byte", QByteArray("\xE7"), false, {}},
        {"truncated", QByteArray("a\xC3"), false, {}},
        {"truncated three", QByteArray("\xE2\x82"), false, {}},
        {"overlong slash", QByteArray("\xC0\xAF"), false, {}},
        {"overlong three", QByteArray("\xE0\x80\xAF"), false, {}},
        {"surrogate", QByteArray("\xED\xA0\x80"), false, {}},
        {"above U+10FFFF", QByteArray("\xF4\x90\x80\x80"), false, {}},
        {"stray continuation", QByteArray("\x80"), false, {}},
        {"bad continuation", QByteArray("\xC3\x28"), false, {}},
        {"FF", QByteArray("\xFF"), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A preset value shows that a failed decode leaves the output text untouched.
        QString text = QStringLiteral("unchanged");
        QString error;
        EXPECT_EQ(TTextCodec::DecodeUtf8(c.bytes, text, error), c.valid);
        if (c.valid) {
            EXPECT_EQ(text, c.text);
            EXPECT_TRUE(error.isEmpty());
        } else {
            EXPECT_EQ(text, QStringLiteral("unchanged"));
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

TEST(TTextCodecTest, Utf8RoundTripsEveryBmpCharacterAndAPair)
{
    QString text;
    // Stops before the surrogates U+D800 to U+DFFF, which UTF-8 cannot encode on their own.
    for (char16_t c = 1; c < 0xD800; ++c) {
        text.append(QChar(c));
    }
    // The counter is 32 bits wide because a char16_t would wrap from 0xFFFF to 0 and the loop
    // would never end.
    for (char32_t c = 0xE000; c <= 0xFFFF; ++c) {
        text.append(QChar(char16_t(c)));
    }
    // The highest code point, stored as a surrogate pair and encoded in four bytes.
    text.append(QStringLiteral(u"\U0010FFFF"));
    QString decoded;
    QString error;
    ASSERT_TRUE(TTextCodec::DecodeUtf8(TTextCodec::EncodeUtf8(text), decoded, error)) << error.toStdString();
    EXPECT_EQ(decoded, text);
}

TEST(TTextCodecTest, Utf16LittleEndian)
{
    EXPECT_EQ(TTextCodec::EncodeUtf16LE(QStringLiteral(u"Lç")), QByteArray("L\0\xE7\0", 4));
    // The byte-order mark is kept as a character, not stripped.
    EXPECT_EQ(TTextCodec::DecodeUtf16LE(QByteArray("\xFF\xFEH\0", 4)), QStringLiteral(u"\uFEFFH"));
    EXPECT_EQ(TTextCodec::DecodeUtf16LE(QByteArray("H\0I", 3)), QStringLiteral("H"));
    // The 128 units include lone surrogates, such as 0xD9D8 from bytes D8 D9, so these must pass
    // both ways unchanged.
    const QByteArray bytes = AllBytes();
    EXPECT_EQ(TTextCodec::EncodeUtf16LE(TTextCodec::DecodeUtf16LE(bytes)), bytes);
}

TEST(TTextCodecTest, BySetting)
{
    const QString text = QStringLiteral(u"é€");
    EXPECT_EQ(TTextCodec::EncodeBySetting(10, text), QByteArray("??"));
    EXPECT_EQ(TTextCodec::EncodeBySetting(20, text), QByteArray("\xC3\xA9\xE2\x82\xAC"));
    EXPECT_EQ(TTextCodec::EncodeBySetting(30, text), QByteArray("\xE9\0\xAC\x20", 4));
    EXPECT_EQ(TTextCodec::EncodeBySetting(40, text), QByteArray("\xE9?"));
    // Other settings write 7-bit ASCII on the link.
    EXPECT_EQ(TTextCodec::EncodeBySetting(0, text), QByteArray("??"));

    // The same two bytes read differently per setting: 30 takes them as one little-endian unit,
    // 0x80E9, and 50 reads 0x80 as the euro sign. Setting 20 fails because E9 announces three
    // bytes.
    const QByteArray bytes("\xE9\x80");
    struct TCase
    {
        int setting;
        bool valid;
        QString text;
    };
    const TCase cases[] = {
        {10, true, QStringLiteral("??")},
        {20, false, QString()},
        {30, true, QString(QChar(0x80E9))},
        {40, true, QStringLiteral(u"é\u0080")},
        {50, true, QStringLiteral(u"é€")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        QString decoded;
        QString error;
        EXPECT_EQ(TTextCodec::DecodeBySetting(c.setting, bytes, decoded, error), c.valid);
        if (c.valid) {
            EXPECT_EQ(decoded, c.text);
        }
    }
}

TEST(TTextCodecTest, IncompleteUtf8Tail)
{
    struct TCase
    {
        const char* name;
        QByteArray bytes;
        // Counts the bytes at the end that start a character still lacking bytes. E2 announces
        // three, so "a", E2, 82 has a tail of 2. Complete or invalid endings count 0.
        int tail;
    };
    const TCase cases[] = {
        {"empty", QByteArray(), 0},
        {"ascii", QByteArray("abc"), 0},
        {"complete pair", QByteArray("a\xC3\xA7"), 0},
        {"lead of two", QByteArray("a\xC3"), 1},
        {"lead of three with one", QByteArray("a\xE2\x82"), 2},
        {"lead of four with two", QByteArray("\xF0\x9F\x98"), 3},
        {"complete four", QByteArray("\xF0\x9F\x98\x80"), 0},
        {"invalid lead", QByteArray("a\xFF"), 0},
        {"stray continuations", QByteArray("\x80\x80\x80\x80\x80"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TTextCodec::IncompleteUtf8Tail(c.bytes), c.tail);
    }
}

}  // namespace
