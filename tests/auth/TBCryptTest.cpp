/*
 * Tests the bcrypt code piece by piece, without another implementation to compare with: hashing
 * and checking, the parser of stored strings, limits and their error texts, the rehash rule, the
 * preparation of passwords and the base64 forms. Most tests walk a table of rows and name the row
 * in a trace. One published vector and two small builders supply the stored strings, which the
 * tests then bend in one place at a time. Parsing, range checks and matching are separate stages,
 * so a string may pass one and fail the next.
 */
#include <functional>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "auth/TBCrypt.h"

namespace {

// A published vector: "U*U" at cost 5.
const QString kVectorPassword = QStringLiteral("U*U");
// 22 characters that stand for 16 bytes of salt. The constants are built from top to bottom, so
// kVector has to come after its parts.
const QString kVectorSalt = QStringLiteral("CCCCCCCCCCCCCCCCCCCCC.");
// The 31 characters that follow the salt in a standard string.
const QString kVectorHash = QStringLiteral("E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
const QString kVector = QStringLiteral("$2a$05$") + kVectorSalt + kVectorHash;

// The cost is text, not a number, so that rows can write forms such as "5", "010" or "+5".
QString Standard(const QString& pVersion, const QString& pCost, const QString& pRest = kVectorSalt + kVectorHash)
{
    return u'$' + pVersion + u'$' + pCost + u'$' + pRest;
}

// The tail brings its own '$', which lets a row leave it out. Enhanced("2b,12") gives
// "$bcrypt-sha256$2b,12$", the salt, '$' and the hash. That hash belongs to the standard form, so
// these strings serve parsing and errors; for one that verifies use OurEnhanced.
QString
Enhanced(const QString& pVersionAndCost, const QString& pSalt = kVectorSalt, const QString& pTail = u'$' + kVectorHash)
{
    return QStringLiteral("$bcrypt-sha256$") + pVersionAndCost + u'$' + pSalt + pTail;
}

// An enhanced-form string for pPassword made by our own building blocks.
QString OurEnhanced(const QString& pPassword, const QString& pVersion, int pCost)
{
    // Dereferenced without a check, as the vector's salt is known to decode.
    const QByteArray salt = *TBCrypt::BsdBase64Decode(kVectorSalt);
    // The pre-hash is text and goes through HashPassword like a typed password.
    const TBCrypt::TRawHash hash = TBCrypt::HashPassword(TBCrypt::Prehash256(pPassword), salt, pCost);
    return TBCrypt::FormatEnhancedPasswordHash(pVersion, pCost, salt, hash);
}

// Returns the message of the EBCryptException that pAction throws. If nothing is thrown, the
// marker text at the end differs from the expected message, so the comparison in the caller fails.
// Other exception types are not caught and fail the test by themselves.
QString ErrorText(const std::function<void()>& pAction)
{
    try {
        pAction();
    } catch (const EBCryptException& e) {
        // Both ways of reading the exception must give the same text.
        EXPECT_EQ(QString::fromStdString(e.what()), e.Message());
        return e.Message();
    }
    return QStringLiteral("(no error)");
}

TEST(TBCryptTest, HashPasswordWritesVersion2aStringsThatVerify)
{
    for (const int cost : {4, 10}) {
        SCOPED_TRACE(cost);
        const QString hash = TBCrypt::HashPassword(QStringLiteral("s3nh@"), cost);
        // 7 characters of version and cost, 22 of salt and 31 of hash make 60.
        EXPECT_EQ(hash.size(), 60);
        // The cost is always written with two digits, hence 04.
        EXPECT_TRUE(hash.startsWith(cost == 4 ? QStringLiteral("$2a$04$") : QStringLiteral("$2a$10$")))
            << hash.toStdString();

        bool rehash = false;
        EXPECT_TRUE(TBCrypt::CheckPassword(QStringLiteral("s3nh@"), hash, rehash));
        EXPECT_TRUE(rehash) << "a cost below 11 always asks for a rehash";
        EXPECT_FALSE(TBCrypt::CheckPassword(QStringLiteral("s3nh"), hash, rehash));
        EXPECT_FALSE(TBCrypt::CheckPassword(QStringLiteral("S3nh@"), hash, rehash));
    }
    // A fresh salt every time.
    EXPECT_NE(TBCrypt::HashPassword(QStringLiteral("x"), 4), TBCrypt::HashPassword(QStringLiteral("x"), 4));
    // Two calls in a row must differ; a fixed salt would show here.
    EXPECT_NE(TBCrypt::GenerateSalt(), TBCrypt::GenerateSalt());
    EXPECT_EQ(TBCrypt::GenerateSalt().size(), 16);
}

TEST(TBCryptTest, SaltFallsBackToAGuidWhenTheRandomSourceFails)
{
    // Stands in for the random source and reports failure without writing to the buffer.
    const auto failing = [](char*, qsizetype) { return false; };
    const QByteArray salt = TBCrypt::GenerateSalt(failing);
    // Fatal, because bytes 6 and 8 are read next.
    ASSERT_EQ(salt.size(), 16);
    // A random GUID: version 4, RFC 4122 variant.
    EXPECT_EQ(static_cast<std::uint8_t>(salt[6]) >> 4, 4);
    // The top two bits must be 10, so the byte lies in 0x80 to 0xBF and the shift gives 2. The
    // cast to unsigned keeps such a byte from turning negative first.
    EXPECT_EQ(static_cast<std::uint8_t>(salt[8]) >> 6, 2);
    // The fallback must also give a new salt on each call.
    EXPECT_NE(TBCrypt::GenerateSalt(failing), salt);
}

struct TAcceptedRow
{
    const char* name;
    QString text;
    // The version as written, with its letter case kept: "2A" is not turned into "2a".
    QString version;
    int cost;
    bool enhanced;
};

// The parser is wider than the hashing: costs 1, 99 and 40 are accepted here, and CheckPassword
// raises the range error later. The hash part is not looked at either, so a standard string may
// end after its salt.
TEST(TBCryptTest, ParserAcceptsBothForms)
{
    const TAcceptedRow rows[] = {
        {"standard 2a", kVector, QStringLiteral("2a"), 5, false},
        {"version 2 alone", Standard(QStringLiteral("2"), QStringLiteral("05")), QStringLiteral("2"), 5, false},
        {"version 2b", Standard(QStringLiteral("2b"), QStringLiteral("12")), QStringLiteral("2b"), 12, false},
        {"unknown letter 2c", Standard(QStringLiteral("2c"), QStringLiteral("05")), QStringLiteral("2c"), 5, false},
        {"capital letter", Standard(QStringLiteral("2Z"), QStringLiteral("05")), QStringLiteral("2Z"), 5, false},
        {"one-digit cost", Standard(QStringLiteral("2a"), QStringLiteral("5")), QStringLiteral("2a"), 5, false},
        {"three-digit cost", Standard(QStringLiteral("2a"), QStringLiteral("010")), QStringLiteral("2a"), 10, false},
        {"cost 1 parses", Standard(QStringLiteral("2a"), QStringLiteral("01")), QStringLiteral("2a"), 1, false},
        {"cost 99 parses", Standard(QStringLiteral("2a"), QStringLiteral("99")), QStringLiteral("2a"), 99, false},
        {"salt without hash",
         Standard(QStringLiteral("2a"), QStringLiteral("05"), kVectorSalt),
         QStringLiteral("2a"),
         5,
         false},
        {"text after the salt",
         Standard(QStringLiteral("2a"), QStringLiteral("05"), kVectorSalt + u'$'),
         QStringLiteral("2a"),
         5,
         false},
        {"enhanced 2b", Enhanced(QStringLiteral("2b,12")), QStringLiteral("2b"), 12, true},
        {"enhanced 2", Enhanced(QStringLiteral("2,4")), QStringLiteral("2"), 4, true},
        {"enhanced 2Y", Enhanced(QStringLiteral("2Y,10")), QStringLiteral("2Y"), 10, true},
        {"enhanced capitals",
         QStringLiteral("$BCRYPT-SHA256$2A,5$") + kVectorSalt + u'$',
         QStringLiteral("2A"),
         5,
         true},
        {"enhanced cost 40 parses", Enhanced(QStringLiteral("2a,40")), QStringLiteral("2a"), 40, true},
    };
    // The rows all carry the same salt, so one decoded value serves them all.
    const QByteArray vectorSalt = *TBCrypt::BsdBase64Decode(kVectorSalt);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TBCrypt::THashInfo info;
        // Fatal, since info has no meaning to compare when the parser refuses.
        ASSERT_TRUE(TBCrypt::TryParseHashString(row.text, info)) << row.text.toStdString();
        EXPECT_EQ(info.version, row.version);
        EXPECT_EQ(info.cost, row.cost);
        EXPECT_EQ(info.isEnhanced, row.enhanced);
        EXPECT_EQ(info.salt, vectorSalt);
    }
}

struct TRefusedRow
{
    const char* name;
    QString text;
};

// A refused string makes CheckPassword raise one fixed text instead of returning false, so a
// damaged entry is told apart from a wrong password. The enhanced form is stricter than the
// standard one: cost 3 and version 2x are refused here, while a standard string with either one
// parses.
TEST(TBCryptTest, ParserRefusesOtherStringsAndCheckPasswordRaises)
{
    // One character short, so a row can choose the 22nd: '+', '=' or '$', none of them in the
    // bcrypt alphabet.
    const QString salt21 = kVectorSalt.first(21);
    const TRefusedRow rows[] = {
        {"empty", QString()},
        {"plain text", QStringLiteral("this is the admin password")},
        {"26 characters", Standard(QStringLiteral("2a"), QStringLiteral("05"), salt21).first(26)},
        {"no leading dollar", QStringLiteral("2a$05$") + kVectorSalt + kVectorHash},
        {"version 3a", Standard(QStringLiteral("3a"), QStringLiteral("05"))},
        {"empty version", Standard(QString(), QStringLiteral("05"))},
        {"three-character version", Standard(QStringLiteral("2ab"), QStringLiteral("05"))},
        {"digit as second character", Standard(QStringLiteral("21"), QStringLiteral("05"))},
        {"non-ASCII letter", Standard(QStringLiteral(u"2é"), QStringLiteral("05"))},
        {"cost 0", Standard(QStringLiteral("2a"), QStringLiteral("00"))},
        {"empty cost", Standard(QStringLiteral("2a"), QString())},
        {"cost with a letter", Standard(QStringLiteral("2a"), QStringLiteral("1x"))},
        {"cost with a sign", Standard(QStringLiteral("2a"), QStringLiteral("+5"))},
        {"cost with a blank", Standard(QStringLiteral("2a"), QStringLiteral(" 5"))},
        {"cost beyond an int", Standard(QStringLiteral("2a"), QStringLiteral("99999999999"))},
        {"21-character salt", Standard(QStringLiteral("2a"), QStringLiteral("05"), salt21 + u'$' + kVectorHash)},
        {"salt outside the alphabet",
         Standard(QStringLiteral("2a"), QStringLiteral("05"), salt21 + u'+' + kVectorHash)},
        {"no third field", QStringLiteral("$2a$05") + kVectorSalt + kVectorHash},
        {"enhanced 2c", Enhanced(QStringLiteral("2c,5"))},
        {"enhanced 2x", Enhanced(QStringLiteral("2x,5"))},
        {"enhanced cost 3", Enhanced(QStringLiteral("2b,3"))},
        {"enhanced without comma", Enhanced(QStringLiteral("2b5"))},
        {"enhanced 21-character salt", Enhanced(QStringLiteral("2b,5"), salt21)},
        {"enhanced 23-character salt", Enhanced(QStringLiteral("2b,5"), kVectorSalt + u'.')},
        {"enhanced without dollar after the salt", Enhanced(QStringLiteral("2b,5"), kVectorSalt, kVectorHash)},
        {"enhanced salt outside the alphabet", Enhanced(QStringLiteral("2b,5"), salt21 + u'=')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TBCrypt::THashInfo info;
        EXPECT_FALSE(TBCrypt::TryParseHashString(row.text, info)) << row.text.toStdString();
        // Starts as true to show that CheckPassword clears it even when it throws.
        bool rehash = true;
        EXPECT_EQ(ErrorText([&] { TBCrypt::CheckPassword(kVectorPassword, row.text, rehash); }),
                  QStringLiteral("Invalid base64 hash string"));
        EXPECT_FALSE(rehash);
    }
}

struct TCanonicalRow
{
    const char* name;
    QString text;
    bool matches;
};

// Each of these strings parses, and the password is the right one throughout. What differs is the
// spelling: "$2a$5$" means cost 5 but is not how the formatter writes it, which is "$2a$05$", so
// it does not match.
TEST(TBCryptTest, OnlyTheCanonicalFormMatches)
{
    QString lowBitsSet = kVector;
    // Index 28 is the last salt character, after the 7 of "$2a$05$" and 21 others. The salt still
    // decodes to the same bytes, so the text alone makes the difference.
    lowBitsSet[7 + 21] = u'/';  // '.' is 0, '/' is 1: a bit no salt byte takes
    const QString enhanced = OurEnhanced(kVectorPassword, QStringLiteral("2b"), 5);
    QString enhancedCapitals = enhanced;
    // The prefix "$bcrypt-sha256$" is 15 characters long. The parser takes it in capitals, but the
    // match does not.
    enhancedCapitals.replace(0, 15, QStringLiteral("$BCRYPT-SHA256$"));
    QString enhancedCostZero = enhanced;
    // replace() changes each place it finds; a comma cannot occur in salt or hash, so just the
    // cost is changed.
    enhancedCostZero.replace(QStringLiteral(",5$"), QStringLiteral(",05$"));

    const TCanonicalRow rows[] = {
        {"canonical standard", kVector, true},
        {"version 2c computed like 2a", QStringLiteral("$2c") + kVector.sliced(3), true},
        {"version 2 computed like 2a", QStringLiteral("$2") + kVector.sliced(3), true},
        {"one-digit cost", Standard(QStringLiteral("2a"), QStringLiteral("5")), false},
        {"three-digit cost", Standard(QStringLiteral("2a"), QStringLiteral("005")), false},
        {"salt with low bits set", lowBitsSet, false},
        {"hash cut short", kVector.first(59), false},
        {"hash with an extra character", kVector + u'.', false},
        {"canonical enhanced", enhanced, true},
        {"enhanced with capital prefix", enhancedCapitals, false},
        {"enhanced cost with a leading zero", enhancedCostZero, false},
        {"enhanced capital version", OurEnhanced(kVectorPassword, QStringLiteral("2B"), 5), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool rehash = false;
        EXPECT_EQ(TBCrypt::CheckPassword(kVectorPassword, row.text, rehash), row.matches) << row.text.toStdString();
    }
}

TEST(TBCryptTest, CostAndLengthLimitsRaiseTheirTexts)
{
    // A valid length, so the row with the 73-byte key fails for its key alone.
    const QByteArray salt(16, '\x5A');
    // Captured by reference in the rows that check a stored string; it has to be still false after
    // each error.
    bool rehash = false;
    // The message carries the refused number in brackets, so each row also shows which value
    // reached the check. A stored cost out of range gives the range text and not the one for a bad
    // string, because it has passed the parser by then.
    const struct
    {
        const char* name;
        std::function<void()> action;
        QString text;
    } rows[] = {
        {"hash with cost 3",
         [] { TBCrypt::HashPassword(QStringLiteral("x"), 3); },
         QStringLiteral("BCrypt cost factor must be between 4..31 (3)")},
        {"hash with cost 32",
         [] { TBCrypt::HashPassword(QStringLiteral("x"), 32); },
         QStringLiteral("BCrypt cost factor must be between 4..31 (32)")},
        {"hash with cost -1",
         [] { TBCrypt::HashPassword(QStringLiteral("x"), -1); },
         QStringLiteral("BCrypt cost factor must be between 4..31 (-1)")},
        {"stored cost 1",
         [&] { TBCrypt::CheckPassword(kVectorPassword, Standard(QStringLiteral("2a"), QStringLiteral("01")), rehash); },
         QStringLiteral("BCrypt cost factor must be between 4..31 (1)")},
        {"stored cost 3",
         [&] { TBCrypt::CheckPassword(kVectorPassword, Standard(QStringLiteral("2b"), QStringLiteral("03")), rehash); },
         QStringLiteral("BCrypt cost factor must be between 4..31 (3)")},
        {"stored cost 32",
         [&] { TBCrypt::CheckPassword(kVectorPassword, Standard(QStringLiteral("2b"), QStringLiteral("32")), rehash); },
         QStringLiteral("BCrypt cost factor must be between 4..31 (32)")},
        {"enhanced cost 32",
         [&] { TBCrypt::CheckPassword(kVectorPassword, Enhanced(QStringLiteral("2b,32")), rehash); },
         QStringLiteral("BCrypt cost factor must be between 4..31 (32)")},
        {"key of 73 bytes",
         [&] { TBCrypt::CryptCore(4, salt, QByteArray(73, 'k')); },
         QStringLiteral("Key must be between 0 and 72 bytes long (73)")},
        {"salt of 15 bytes",
         [] { TBCrypt::CryptCore(4, QByteArray(15, 's'), QByteArray(8, 'k')); },
         QStringLiteral("Salt must be 16 bytes")},
        {"salt of 17 bytes",
         [] { TBCrypt::CryptCore(4, QByteArray(17, 's'), QByteArray()); },
         QStringLiteral("Salt must be 16 bytes")},
        {"encode more than the data",
         [] { TBCrypt::BsdBase64Encode(QByteArray(3, 'a'), 4); },
         QStringLiteral("Invalid length")},
        {"unknown hash algorithm",
         [] { TBCrypt::HashBytes(QByteArray("abc"), QStringLiteral("MD5")); },
         QStringLiteral("Unknown hash algorithm: 'MD5'")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The action runs here, not while the table is being built.
        EXPECT_EQ(ErrorText(row.action), row.text);
        EXPECT_FALSE(rehash);
    }
    // The limits themselves are allowed.
    EXPECT_NO_THROW(TBCrypt::CryptCore(4, salt, QByteArray(72, 'k')));
    // An empty key is within the limits, as the empty password gives one.
    EXPECT_NO_THROW(TBCrypt::CryptCore(4, salt, QByteArray()));
    // The keys differ in byte 72 alone, so the last allowed byte must still affect the hash.
    EXPECT_NE(TBCrypt::CryptCore(4, salt, QByteArray(72, 'k')), TBCrypt::CryptCore(4, salt, QByteArray(71, 'k') + 'j'));
}

struct TRehashRow
{
    const char* name;
    QString version;
    int cost;
    // Measured time for one hash at the row's cost; zero or less counts as no sample.
    double durationMs;
    bool expected;
};

// A rehash is due for a cost below 11, for versions such as 2, 2x and 2Y, or when the machine is
// fast enough for a higher cost. One step more doubles the time: 100 ms at cost 11 would be 200 ms
// at 12, so the row asks for it. The limit of 250 ms is not itself fast enough, and a slow 600 ms
// does not ask for a lower cost.
TEST(TBCryptTest, RehashRule)
{
    const TRehashRow rows[] = {
        {"cost 10", QStringLiteral("2a"), 10, 300, true},
        {"cost 11, no sample", QStringLiteral("2a"), 11, 0, false},
        {"cost 12 at 300 ms", QStringLiteral("2b"), 12, 300, false},
        {"cost 12 at 600 ms", QStringLiteral("2a"), 12, 600, false},
        {"version 2", QStringLiteral("2"), 12, 300, true},
        {"version 2x", QStringLiteral("2x"), 12, 300, true},
        {"version 2Y", QStringLiteral("2Y"), 12, 300, true},
        {"version 2c", QStringLiteral("2c"), 12, 300, false},
        {"machine fast enough for more", QStringLiteral("2a"), 11, 100, true},
        {"exactly 250 ms", QStringLiteral("2b"), 11, 250, false},
        {"negative duration", QStringLiteral("2b"), 11, -5, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's cost is passed twice, so the stored cost and the last argument are equal in
        // each case.
        EXPECT_EQ(TBCrypt::PasswordRehashNeededCore(row.version, row.cost, row.durationMs, row.cost), row.expected);
    }
}

// The time doubles with each step up and halves with each step down. Cost 10 at 100 ms becomes 200
// at 11, still under 250, and 400 at 12, so 12. Cost 14 at 2000 ms becomes 1000 at 13 and 500 at
// 12, so 12. Cost 4 at 1 ms is 128 at 11 and 256 at 12, so 12 again.
TEST(TBCryptTest, GetModernCost)
{
    // 11 is the floor: 2000 ms at cost 11 does not go lower, and a cost or a duration that is zero
    // or negative gives 11 as well.
    const struct
    {
        int cost;
        double durationMs;
        int expected;
    } rows[] = {
        {10, 100, 12},
        {14, 2000, 12},
        {11, 2000, 11},
        {0, 300, 11},
        {12, 0, 11},
        {-3, 100, 11},
        {11, 300, 11},
        {4, 1, 12},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.cost << " at " << row.durationMs << " ms");
        EXPECT_EQ(TBCrypt::GetModernCost(row.cost, row.durationMs), row.expected);
    }
}

// Changing what is folded would change the key, and stored hashes of such passwords would stop
// verifying. That is why the rows that stay as they are, such as the decomposed accent and the
// circled digit, matter as much as those that fold.
TEST(TBCryptTest, PasswordStringPrepFoldsTheCompatibilityZoneOnly)
{
    const struct
    {
        const char* name;
        QString password;
        // The explicit length takes in the literal's closing zero, which is part of the key:
        // QByteArray("A", 2) is 'A' and 0. In the lone surrogate row the literal is split, as an
        // 'a' straight after \xBD would be read as one more hex digit.
        QByteArray key;
    } rows[] = {
        {"empty password, empty key", QString(), QByteArray()},
        {"ascii", QStringLiteral("A"), QByteArray("A", 2)},
        {"full-width A", QStringLiteral(u"\uFF21"), QByteArray("A", 2)},
        {"full-width digits", QStringLiteral(u"\uFF11\uFF12"), QByteArray("12", 3)},
        {"compatibility ideograph", QStringLiteral(u"\uF900"), QByteArray("\xE8\xB1\x88", 4)},
        {"half-width katakana", QStringLiteral(u"\uFF76"), QByteArray("\xE3\x82\xAB", 4)},
        {"ligature fi", QStringLiteral(u"\uFB01"), QByteArray("fi", 3)},
        {"full-width cent sign", QStringLiteral(u"\uFFE0"), QByteArray("\xC2\xA2", 3)},
        {"precomposed accent stays", QStringLiteral(u"é"), QByteArray("\xC3\xA9", 3)},
        {"decomposed accent stays", QStringLiteral(u"e\u0301"), QByteArray("e\xCC\x81", 4)},
        {"circled digit outside the zone stays", QStringLiteral(u"\u2460"), QByteArray("\xE2\x91\xA0", 4)},
        {"emoji", QStringLiteral(u"🙂"), QByteArray("\xF0\x9F\x99\x82", 5)},
        {"lone surrogate",
         QString(QChar(0xD800)) + u'a',
         QByteArray("\xEF\xBF\xBD"
                    "a",
                    5)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TBCrypt::PasswordStringPrep(row.password), row.key);
    }
    const QByteArray expandedKey = TBCrypt::PasswordStringPrep(QStringLiteral(u"\uFDFA"));
    // chopped(1) below needs at least one byte to remove.
    ASSERT_FALSE(expandedKey.isEmpty());
    // Takes off the terminating zero before decoding, so that the size counts characters of the
    // folded text.
    const QString expanded = QString::fromUtf8(expandedKey.chopped(1));
    EXPECT_EQ(expanded.size(), 18) << "one character may fold into many";

    const QByteArray salt = *TBCrypt::BsdBase64Decode(kVectorSalt);
    // The same folding has to take place inside HashPassword, not just in the preparation called
    // by itself.
    EXPECT_EQ(TBCrypt::HashPassword(QStringLiteral(u"\uFF21"), salt, 4),
              TBCrypt::HashPassword(QStringLiteral("A"), salt, 4));
}

// The pre-hash of a password is the base64 text of a 32-byte digest: 44 characters, the last one
// '='.
TEST(TBCryptTest, Prehash256AndHashBytes)
{
    EXPECT_EQ(TBCrypt::Prehash256(QString()), QStringLiteral("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="));
    EXPECT_EQ(TBCrypt::Prehash256(QStringLiteral("password")),
              QStringLiteral("4FQIYEXzaDXcnczroK0QXDH9Gb7RWOmFhhP5EQS4kYs="));
    EXPECT_EQ(TBCrypt::Prehash256(QStringLiteral(u"Ação")),
              QStringLiteral("RmNSg4Q5I1YWPGtAVDRpCc8UEXPSeRYW4E2J7F7frQE="));

    const struct
    {
        const char* algorithm;
        // Lower-case hex, as QByteArray::toHex writes it.
        QByteArray digestHex;
    } rows[] = {
        {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"SHA512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
         "643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.algorithm);
        // The same three bytes go through each algorithm, so a name tied to the wrong one gives
        // another digest.
        EXPECT_EQ(TBCrypt::HashBytes(QByteArray("abc"), QString::fromLatin1(row.algorithm)).toHex(), row.digestHex);
    }
}

// This alphabet starts with '.', '/', 'A', 'B' for 0 to 3 and ends with '9' for 63, and there is
// no padding. The bytes 00 10 83 split into the six-bit values 0, 1, 2, 3 and give "./AB". One
// byte takes two characters: FF gives 63 and 48, so "9u".
TEST(TBCryptTest, BsdBase64)
{
    const struct
    {
        QByteArray data;
        QString text;
    } rows[] = {
        {QByteArray(), QString()},
        {QByteArray(1, '\0'), QStringLiteral("..")},
        {QByteArray(1, '\xFF'), QStringLiteral("9u")},
        {QByteArray(2, '\xFF'), QStringLiteral("996")},
        {QByteArray(3, '\0'), QStringLiteral("....")},
        {QByteArray(3, '\xFF'), QStringLiteral("9999")},
        {QByteArray("\x00\x10\x83", 3), QStringLiteral("./AB")},
        {QByteArray(16, '\0'), QStringLiteral("......................")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        EXPECT_EQ(TBCrypt::BsdBase64Encode(row.data, row.data.size()), row.text);
        EXPECT_EQ(TBCrypt::BsdBase64Decode(row.text), row.data);
    }
    // The second argument limits how much is encoded: only "ab" is taken from "abcdef".
    EXPECT_EQ(TBCrypt::BsdBase64Encode(QByteArray("abcdef"), 2), TBCrypt::BsdBase64Encode(QByteArray("ab"), 2));

    const QByteArray salt = *TBCrypt::BsdBase64Decode(QStringLiteral("abcdefghijklmnopqrstuu"));
    EXPECT_EQ(salt.size(), 16);
    // Comes back unchanged because the last character, 'u', is 48, or 110000 in bits, with its
    // four low bits clear.
    EXPECT_EQ(TBCrypt::BsdBase64Encode(salt, 16), QStringLiteral("abcdefghijklmnopqrstuu"));
    // The four low-order bits of the last of 22 characters carry nothing.
    EXPECT_EQ(TBCrypt::BsdBase64Decode(QStringLiteral("abcdefghijklmnopqrstuv")), salt);

    // A single character left over after groups of four holds 6 bits, too few for a byte, so "a"
    // and "abcde" are refused. The others hold a character outside the alphabet; '+' and '='
    // belong to the usual base64.
    for (const QString& refused : {QStringLiteral("a"),
                                   QStringLiteral("abcde"),
                                   QStringLiteral("ab*c"),
                                   QStringLiteral("ab+c"),
                                   QStringLiteral("ab=="),
                                   QStringLiteral(u"abé")}) {
        SCOPED_TRACE(refused.toStdString());
        EXPECT_FALSE(TBCrypt::BsdBase64Decode(refused).has_value());
    }
    // The usual alphabet with padding, unlike the one above: FB FF splits into 62, 63 and 60,
    // which gives "+/8" and one '='.
    EXPECT_EQ(TBCrypt::Base64Encode(QByteArray("\xFB\xFF", 2)), QStringLiteral("+/8="));
}

// Checks the answers, not the time taken. A comparison of this kind must not stop at the first
// difference, so the rows place it at the start, at the end and in the length.
TEST(TBCryptTest, TimingSafeSameString)
{
    const struct
    {
        const char* name;
        QString safe;
        QString user;
        // For "ab" against "abab" the length has to count: if the shorter text were read round
        // again, all four characters would agree.
        bool expected;
    } rows[] = {
        {"equal", QStringLiteral("$2a$10$abc"), QStringLiteral("$2a$10$abc"), true},
        {"last character differs", QStringLiteral("$2a$10$abc"), QStringLiteral("$2a$10$abd"), false},
        {"first character differs", QStringLiteral("$2a$10$abc"), QStringLiteral("#2a$10$abc"), false},
        {"user shorter", QStringLiteral("$2a$10$abc"), QStringLiteral("$2a$10$ab"), false},
        {"user longer", QStringLiteral("$2a$10$abc"), QStringLiteral("$2a$10$abcd"), false},
        {"user repeats safe", QStringLiteral("ab"), QStringLiteral("abab"), false},
        {"user empty", QStringLiteral("ab"), QString(), false},
        {"safe empty", QString(), QStringLiteral("ab"), false},
        {"both empty", QString(), QString(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TBCrypt::TimingSafeSameString(row.safe, row.user), row.expected);
    }
}

}  // namespace
