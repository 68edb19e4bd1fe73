// Our hashes against libxcrypt's crypt_r, computed at run time, and against
// published vectors kept as files.
#include <memory>

#include <QCryptographicHash>
#include <QFile>
#include <QStringList>

#include <crypt.h>
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "auth/TBCrypt.h"
#include "auth/TBlowfishState.h"

namespace {

// The macro must expand to a string literal, since the compiler joins it with the literal after
// it.
QString DataPath(const char* pName)
{
    return QStringLiteral(QUILLON_TEST_DATA_DIR "/bcrypt/") + QString::fromLatin1(pName);
}

// Gives the lines that are neither empty nor start with '#'. A file that cannot be opened is
// reported and gives an empty list, which the callers' ASSERT_GE on the size then turns into a
// stop.
QStringList DataLines(const char* pName)
{
    QFile file(DataPath(pName));
    if (!file.open(QIODevice::ReadOnly)) {
        // ASSERT_TRUE cannot be used here: it returns without a value, and this function has to
        // return a list.
        ADD_FAILURE() << "cannot open " << pName;
        return {};
    }
    QStringList lines;
    // The split is at '\n' alone and the file is opened without text translation, so a '\r' would
    // stay at the end of the last field.
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (!line.isEmpty() && !line.startsWith(u'#')) {
            lines.append(line);
        }
    }
    return lines;
}

// libxcrypt's hash of the UTF-8 bytes of pPassword for pSetting ("$2b$04$" and salt).
QString LibxcryptHash(const QByteArray& pPassword, const QString& pSetting)
{
    // On the heap because crypt_data is large. make_unique also zeroes it, which crypt_r needs
    // before its first use.
    auto data = std::make_unique<crypt_data>();
    const QByteArray setting = pSetting.toLatin1();
    // The password goes in as a C string, so it would end at a zero byte inside it. The result
    // points into data and must be copied before this function returns.
    const char* hash = crypt_r(pPassword.constData(), setting.constData(), data.get());
    if (hash == nullptr || hash[0] == '*') {
        ADD_FAILURE() << "crypt_r refused " << setting.constData();
        return {};
    }
    return QString::fromLatin1(hash);
}

// The precision in "%.2d" pads with a zero, so version 2b and cost 4 give "$2b$04$" and the salt,
// the two-digit form crypt_r expects.
QString Setting(const QString& pVersion, int pCost, const QString& pSalt)
{
    return u'$' + pVersion + u'$' + QString::asprintf("%.2d", pCost) + u'$' + pSalt;
}

// Our string for the salt and cost of pSetting, without the random salt of the
// public HashPassword.
QString OurHash(const QString& pPassword, const QString& pVersion, int pCost, const QString& pSalt)
{
    const std::optional<QByteArray> salt = TBCrypt::BsdBase64Decode(pSalt);
    if (!salt) {
        ADD_FAILURE() << "bad salt";
        return {};
    }
    return TBCrypt::FormatPasswordHashForBsd(pVersion, pCost, *salt, TBCrypt::HashPassword(pPassword, *salt, pCost));
}

// One byte per character in UTF-8, so pCount is also the length in bytes: Digits(12) is
// "012345678901".
QString Digits(int pCount)
{
    QString text;
    for (int i = 0; i < pCount; ++i) {
        text.append(QChar(u'0' + i % 10));
    }
    return text;
}

struct TPasswordRow
{
    const char* name;
    QString password;
};

// Compatibility-zone characters stay out: libxcrypt does not fold them.
std::vector<TPasswordRow> AgreementPasswords()
{
    // Bcrypt uses 72 bytes of key, so the rows crowd around that length. The cut falls on bytes,
    // not characters: after 70 digits the three-byte euro sign keeps two bytes, and after 69
    // digits the four-byte emoji keeps three.
    return {
        {"ascii", QStringLiteral("password")},
        {"empty", QString()},
        {"accented latin", QStringLiteral(u"Senha çãé Ñandú")},
        {"cjk", QStringLiteral(u"密码測試パスワード")},
        {"emoji", QStringLiteral(u"🔑🙂 chave")},
        {"71 bytes", Digits(71)},
        {"72 bytes", Digits(72)},
        {"73 bytes", Digits(73)},
        {"100 bytes", Digits(100)},
        {"two-byte character cut at byte 72", Digits(71) + QStringLiteral(u"é")},
        {"three-byte character cut at byte 72", Digits(70) + QStringLiteral(u"€")},
        {"emoji cut at byte 72", Digits(69) + QStringLiteral(u"🙂")},
        {"space and symbols", QStringLiteral(u" ~!@#$%^&*() ")},
    };
}

TEST(TBCryptAgreementTest, MatchesLibxcryptForEveryVersionSaltAndCost)
{
    const QString versions[] = {QStringLiteral("2a"), QStringLiteral("2b"), QStringLiteral("2y")};
    // Last characters with their four low-order bits clear: canonical salts.
    const QString salts[] = {QStringLiteral("abcdefghijklmnopqrstuu"),
                             QStringLiteral("CCCCCCCCCCCCCCCCCCCCC."),
                             QStringLiteral("0123456789./ABCDEFGHIO"),
                             QStringLiteral("zyxwvutsrqponmlkjihgfe")};
    int row = 0;
    for (const auto& p : AgreementPasswords()) {
        for (const QString& version : versions) {
            for (const QString& salt : salts) {
                // Costs run 4, 5, 6 and round again. Each password takes 3 x 4 = 12 steps, so it
                // starts at cost 4 again, and the four salts of one version meet all three costs:
                // 4, 5, 6, 4, then 5, 6, 4, 5, then 6, 4, 5, 6.
                const int cost = 4 + row++ % 3;
                SCOPED_TRACE(testing::Message() << p.name << " $" << version.toStdString() << "$ cost " << cost
                                                << " salt " << salt.toStdString());
                const QString expected = LibxcryptHash(p.password.toUtf8(), Setting(version, cost, salt));
                EXPECT_EQ(OurHash(p.password, version, cost, salt), expected);

                bool rehash = false;
                EXPECT_TRUE(TBCrypt::CheckPassword(p.password, expected, rehash));
                EXPECT_TRUE(rehash) << "costs below 11 ask for a rehash";
                // The extra character goes in front: behind a password of 72 bytes or more it
                // would be cut off and the check would still succeed.
                EXPECT_FALSE(TBCrypt::CheckPassword(u'!' + p.password, expected, rehash));
            }
        }
    }
}

TEST(TBCryptAgreementTest, EmptyPasswordVerifiesAgainstLibxcrypt)
{
    // An all-zero key XORs nothing into the P-array, so our empty key and the
    // single zero byte of other implementations give the same hash.
    const QString expected = LibxcryptHash(QByteArray(), QStringLiteral("$2a$04$abcdefghijklmnopqrstuu"));
    bool rehash = false;
    EXPECT_TRUE(TBCrypt::CheckPassword(QString(), expected, rehash));
    EXPECT_FALSE(TBCrypt::CheckPassword(QStringLiteral(" "), expected, rehash));
    EXPECT_TRUE(TBCrypt::PasswordStringPrep(QString()).isEmpty());
}

TEST(TBCryptAgreementTest, PasswordsEqualInTheirFirst72BytesVerifyAgainstEachOther)
{
    const QString salt = QStringLiteral("abcdefghijklmnopqrstuu");
    // Each pair differs only after byte 72. The accented letters are C3 A9 and C3 A8, so after 71
    // digits both leave C3; the currency signs are E2 82 AC and E2 82 AE, so after 70 digits both
    // leave E2 82.
    const QString rows[][2] = {
        {Digits(72), Digits(72) + QStringLiteral("tail")},
        {Digits(73), Digits(72) + QStringLiteral("x")},
        {Digits(71) + QStringLiteral(u"é"), Digits(71) + QStringLiteral(u"è")},
        {Digits(70) + QStringLiteral(u"€"), Digits(70) + QStringLiteral(u"₮")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row[1].toStdString());
        const QString expected = LibxcryptHash(row[0].toUtf8(), Setting(QStringLiteral("2b"), 4, salt));
        bool rehash = false;
        EXPECT_TRUE(TBCrypt::CheckPassword(row[1], expected, rehash));
        // The other way round: our hash of the second password must accept the first.
        EXPECT_TRUE(TBCrypt::CheckPassword(row[0], OurHash(row[1], QStringLiteral("2a"), 4, salt), rehash));
    }
    // One byte short of 72 still counts.
    const QString expected = LibxcryptHash(Digits(71).toUtf8(), Setting(QStringLiteral("2b"), 4, salt));
    bool rehash = false;
    // Byte 72 is the terminating zero for the 71 digits and 'x' for the longer password, so the
    // two keys differ.
    EXPECT_FALSE(TBCrypt::CheckPassword(Digits(71) + QStringLiteral("x"), expected, rehash));
}

TEST(TBCryptAgreementTest, FullWidthLetterVerifiesLikeItsAsciiLetter)
{
    // The reference is made from plain ASCII, because libxcrypt does not fold and would hash the
    // full-width bytes as they are.
    const QString expected = LibxcryptHash("Aa1", QStringLiteral("$2b$04$CCCCCCCCCCCCCCCCCCCCC."));
    bool rehash = false;
    EXPECT_TRUE(TBCrypt::CheckPassword(QStringLiteral(u"\uFF21\uFF41\uFF11"), expected, rehash));
    EXPECT_TRUE(TBCrypt::CheckPassword(QStringLiteral(u"\uFF21a1"), expected, rehash));
}

TEST(TBCryptAgreementTest, Version2xIsComputedLike2a)
{
    // libxcrypt keeps an old sign-extension fault under "$2x$"; we compute 2x
    // like 2a and only the version text differs.
    const QString salt = QStringLiteral("zyxwvutsrqponmlkjihgfe");
    for (const auto& p : AgreementPasswords()) {
        SCOPED_TRACE(p.name);
        const QString ours2a = OurHash(p.password, QStringLiteral("2a"), 4, salt);
        const QString ours2x = OurHash(p.password, QStringLiteral("2x"), 4, salt);
        // sliced(3) drops "$2a" and keeps everything from the '$' before the cost.
        EXPECT_EQ(ours2x, QStringLiteral("$2x") + ours2a.sliced(3));

        const QString libxcrypt2a = LibxcryptHash(p.password.toUtf8(), Setting(QStringLiteral("2a"), 4, salt));
        bool rehash = false;
        EXPECT_TRUE(TBCrypt::CheckPassword(p.password, QStringLiteral("$2x") + libxcrypt2a.sliced(3), rehash));
        EXPECT_TRUE(rehash);
    }
}

TEST(TBCryptAgreementTest, EnhancedFormIsBcryptOfTheSha256Prehash)
{
    const QString salt = QStringLiteral("0123456789./ABCDEFGHIO");
    // The last password is longer than 72 bytes; the pre-hash brings it down to 44 characters of
    // base64, so all of it counts.
    const QString passwords[] = {QStringLiteral("password"), QStringLiteral(u"Ação 密码 🔑"), Digits(100)};
    const QString versions[] = {QStringLiteral("2b"), QStringLiteral("2a"), QStringLiteral("2y")};
    for (const QString& password : passwords) {
        for (const QString& version : versions) {
            SCOPED_TRACE(password.toStdString() + " " + version.toStdString());
            // The pre-hash covers the UTF-8 bytes and the terminating zero byte.
            const QByteArray prehash =
                QCryptographicHash::hash(password.toUtf8() + '\0', QCryptographicHash::Sha256).toBase64();
            const QString standard = LibxcryptHash(prehash, Setting(version, 5, salt));
            // The first 29 characters of the standard string are "$2b$05$" (7) and the salt (22);
            // the 31 after them are the hash. The enhanced form writes the cost as a plain 5, not
            // 05, and puts a '$' between salt and hash.
            const QString enhanced =
                QStringLiteral("$bcrypt-sha256$") + version + QStringLiteral(",5$") + salt + u'$' + standard.sliced(29);

            bool rehash = false;
            EXPECT_TRUE(TBCrypt::CheckPassword(password, enhanced, rehash));
            // A mark at the end is enough here, even after 100 digits, as SHA-256 reads the whole
            // password.
            EXPECT_FALSE(TBCrypt::CheckPassword(password + u'!', enhanced, rehash));
            // In the enhanced form the pre-hash is hashed once more and fails; in the standard
            // form it is simply the password.
            EXPECT_FALSE(TBCrypt::CheckPassword(QString::fromLatin1(prehash), enhanced, rehash));
            EXPECT_TRUE(TBCrypt::CheckPassword(QString::fromLatin1(prehash), standard, rehash));
        }
    }
}

TEST(TBCryptAgreementTest, PublishedVectors)
{
    const QStringList lines = DataLines("published-vectors.txt");
    // Without a minimum a missing or emptied file would run the loop zero times and pass.
    ASSERT_GE(lines.size(), 10);
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        const qsizetype tab = line.indexOf(u'\t');
        // Each line is password, tab, hash. Without a tab the index is -1, which first() must not
        // be given.
        ASSERT_GE(tab, 0);
        const QString password = line.first(tab);
        const QString hash = line.sliced(tab + 1);
        bool rehash = false;
        EXPECT_TRUE(TBCrypt::CheckPassword(password, hash, rehash));
        EXPECT_FALSE(TBCrypt::CheckPassword(u'!' + password, hash, rehash));
        // Fixed positions, so a vector needs a two-character version and a two-digit cost: in
        // "$2a$05$..." they are at 1 and 4, and the 22 characters of salt start at 7.
        EXPECT_EQ(OurHash(password, hash.sliced(1, 2), hash.sliced(4, 2).toInt(), hash.sliced(7, 22)), hash);
    }
}

TEST(TBCryptAgreementTest, BlowfishEcbVectors)
{
    const QStringList lines = DataLines("blowfish-ecb.txt");
    ASSERT_GE(lines.size(), 5);
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        const QStringList parts = line.split(u' ');
        ASSERT_EQ(parts.size(), 3);
        const QByteArray key = QByteArray::fromHex(parts[0].toLatin1());
        const QByteArray plain = QByteArray::fromHex(parts[1].toLatin1());

        // The plain Blowfish key schedule is one expansion with the zero salt.
        TBlowfishState state;
        // Must come before ExpandKey, which works on the starting tables. The state is new for
        // each line, so no key carries over into the next vector.
        state.Initialise();
        TBCrypt::ExpandKey(state, {}, key);
        // Reads four bytes with the highest first: 01 23 45 67 gives 0x01234567. The inner cast to
        // uint8_t matters where char is signed, as 0x80 would otherwise widen to 0xFFFFFF80 and
        // overwrite the higher bytes. The two calls below need a block of 8 bytes.
        auto word = [&plain](int pAt) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[pAt])) << 24
                   | static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[pAt + 1])) << 16
                   | static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[pAt + 2])) << 8
                   | static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[pAt + 3]));
        };
        std::uint32_t l = word(0);
        std::uint32_t r = word(4);
        // Replaces both halves in place, so l and r hold the ciphertext afterwards.
        state.Encrypt(l, r);
        // %08X writes capitals and leading zeros, so the third column of the file must have 16
        // digits in capitals.
        EXPECT_EQ(QString::asprintf("%08X%08X", l, r), parts[2]);
        state.Wipe();
    }
}

}  // namespace
