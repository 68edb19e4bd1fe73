/*
 * Hashes passwords with bcrypt and checks them against stored hash strings. A password is folded,
 * turned into zero-terminated UTF-8 and cut to 72 bytes; that key and a 16-byte salt drive the
 * Blowfish key schedule, whose state then encrypts a fixed text into the raw hash. Checking parses
 * the stored string, repeats the hash with its version, cost and salt, formats the result the same
 * way and compares the two texts. The enhanced form first replaces the password by the Base64 of
 * its SHA-256 digest. Scope guards wipe keys, cipher state and intermediate texts, also when an
 * exception passes through.
 */
#include "TBCrypt.h"

#include <cerrno>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QUuid>

#include <string.h>
#include <sys/random.h>

#include "auth/TBlowfishState.h"

namespace {

// The position of a character is its 6-bit value. BsdIndex holds the same order as arithmetic, so
// the two must change together.
constexpr char kBsdAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 16 bytes are 128 bits, which take 22 characters of 6 bits; the last character carries 4 spare
// bits.
constexpr int kBsdSaltChars = 22;
// Also keeps TryParseHashString from slicing the 15-character enhanced prefix off a shorter text.
constexpr int kMinParsedLength = 27;
constexpr QStringView kEnhancedPrefix = u"$bcrypt-sha256$";
constexpr QStringView kWrittenVersion = u"2a";
// 24 characters, exactly the six 32-bit words of kMagicWords.
constexpr char kMagicText[] = "OrpheanBeholderScryDoubt";
constexpr int kMagicWords = 6;
constexpr int kMagicRounds = 64;
constexpr int kLowestModernCost = 11;

// Key and salt read as 18 big-endian words, cyclically: what is XORed into the
// P-array by every expansion.
using TKeyWords = std::array<std::uint32_t, TBlowfishState::kPWords>;
using TSaltWords = std::array<std::uint32_t, 4>;

// Wipes a buffer when the scope ends, however it ends.
class TWipeGuard
{
public:
    // Keeps a bare pointer, so the buffer must outlive the guard and must not be resized or
    // reallocated meanwhile. Declaring the guard after its buffer gives that order, because locals
    // are destroyed in reverse.
    TWipeGuard(void* pData, std::size_t pSize)
        : data(pData)
        , size(pSize)
    {}
    // The non-const data() detaches a shared array first, so the wipe hits this array's own buffer
    // and no other holder of the data.
    explicit TWipeGuard(QByteArray& pData)
        : TWipeGuard(pData.data(), static_cast<std::size_t>(pData.size()))
    {}
    explicit TWipeGuard(QString& pData)
        : TWipeGuard(pData.data(), static_cast<std::size_t>(pData.size()) * sizeof(QChar))
    {}
    ~TWipeGuard()
    {
        if (data != nullptr) {
            // A plain memset on a buffer that is about to die may be removed by the optimiser;
            // explicit_bzero is not.
            explicit_bzero(data, size);
        }
    }
    TWipeGuard(const TWipeGuard&) = delete;
    TWipeGuard& operator=(const TWipeGuard&) = delete;

private:
    void* data;
    std::size_t size;
};

// Does for the cipher state what TWipeGuard does for buffers, through the state's own Wipe. It
// holds a reference, so the state has to be declared before it.
class TStateGuard
{
public:
    explicit TStateGuard(TBlowfishState& pState)
        : state(pState)
    {}
    ~TStateGuard() { state.Wipe(); }
    TStateGuard(const TStateGuard&) = delete;
    TStateGuard& operator=(const TStateGuard&) = delete;

private:
    TBlowfishState& state;
};

// Repeats the key bytes until 18 words (72 bytes) are full. The three bytes 61 62 00 give
// 61620061, 62006162, 00616200 and so on. The zero byte that ends a password is part of the cycle,
// which keeps "ab" and "abab" apart.
TKeyWords CyclicWords(QByteArrayView pKey)
{
    TKeyWords words{};
    // Without this test the loop would read index 0 of an empty key. Zero words leave the P-array
    // as it is when XORed in.
    if (pKey.isEmpty()) {
        return words;
    }
    qsizetype at = 0;
    for (auto& word : words) {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w = (w << 8) | static_cast<std::uint8_t>(pKey[at]);
            at = at + 1 == pKey.size() ? 0 : at + 1;
        }
        word = w;
    }
    return words;
}

// Expects an empty salt or at least 16 bytes; both callers check for exactly 16 before they get
// here.
TSaltWords SaltWords(QByteArrayView pSalt)
{
    TSaltWords words{};
    if (pSalt.isEmpty()) {
        return words;
    }
    for (int i = 0; i < 4; ++i) {
        std::uint32_t w = 0;
        for (int j = 0; j < 4; ++j) {
            w = (w << 8) | static_cast<std::uint8_t>(pSalt[i * 4 + j]);
        }
        words[i] = w;
    }
    return words;
}

// The expansion with a salt: runs once per hash, so it takes the simple path.
void ExpandWithSalt(TBlowfishState& pState, const TSaltWords& pSalt, const TKeyWords& pKey)
{
    // The whole key goes into the P-array before the first encryption, since Encrypt already
    // depends on all of it.
    for (int i = 0; i < TBlowfishState::kPWords; ++i) {
        pState.p[i] ^= pKey[i];
    }
    std::uint32_t l = 0;
    std::uint32_t r = 0;
    int half = 0;
    // Each output block is the input of the next one, XORed with alternating halves of the salt.
    // The chain and the alternation run on from the P-array into the S-boxes: the P-array takes 9
    // blocks, an odd number, so the first S-box block starts with salt words 2 and 3.
    auto next = [&](std::uint32_t* pOut) {
        l ^= pSalt[half * 2];
        r ^= pSalt[half * 2 + 1];
        half ^= 1;
        pState.Encrypt(l, r);
        pOut[0] = l;
        pOut[1] = r;
    };
    for (int i = 0; i < TBlowfishState::kPWords; i += 2) {
        next(&pState.p[i]);
    }
    for (auto& box : pState.s) {
        for (int i = 0; i < TBlowfishState::kSBoxWords; i += 2) {
            next(&box[i]);
        }
    }
}

// The expansion with the zero salt, the hot loop of the key schedule: XORing
// the block with zeros is left out.
inline void ExpandWithoutSalt(TBlowfishState& pState, const TKeyWords& pKey)
{
    for (int i = 0; i < TBlowfishState::kPWords; ++i) {
        pState.p[i] ^= pKey[i];
    }
    std::uint32_t l = 0;
    std::uint32_t r = 0;
    for (int i = 0; i < TBlowfishState::kPWords; i += 2) {
        // Encrypt works with the entries already replaced in this pass, so the loop can't be
        // reordered or split among threads.
        pState.Encrypt(l, r);
        pState.p[i] = l;
        pState.p[i + 1] = r;
    }
    for (auto& box : pState.s) {
        for (int i = 0; i < TBlowfishState::kSBoxWords; i += 2) {
            pState.Encrypt(l, r);
            box[i] = l;
            box[i + 1] = r;
        }
    }
}

// Inverse of kBsdAlphabet: A to Z give 2 to 27, a to z 28 to 53, 0 to 9 54 to 63. Anything else
// gives -1, the padding sign "=" included.
int BsdIndex(QChar pChar)
{
    const char16_t c = pChar.unicode();
    if (c == u'.') {
        return 0;
    }
    if (c == u'/') {
        return 1;
    }
    if (c >= u'A' && c <= u'Z') {
        return c - u'A' + 2;
    }
    if (c >= u'a' && c <= u'z') {
        return c - u'a' + 28;
    }
    if (c >= u'0' && c <= u'9') {
        return c - u'0' + 54;
    }
    return -1;
}

// Only ASCII digits; a number that does not fit an int is not a cost.
std::optional<int> ParseDecimal(QStringView pText)
{
    // Nine digits reach 999999999 at most, so the sum below can't overflow a 32-bit int. Leading
    // zeros count towards the nine.
    if (pText.isEmpty() || pText.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (const QChar c : pText) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

bool IsAsciiLetter(QChar pChar)
{
    return (pChar >= u'a' && pChar <= u'z') || (pChar >= u'A' && pChar <= u'Z');
}

// The range lies above the surrogates (D800 to DFFF), so halves of a surrogate pair are never
// folded on their own.
bool InCompatibilityZone(char16_t pUnit)
{
    return pUnit >= 0xF900 && pUnit <= 0xFFEF;
}

// Number of UTF-8 bytes of pText; a lone surrogate counts as U+FFFD, as the
// conversion below writes it.
qsizetype Utf8Length(QStringView pText)
{
    qsizetype length = 0;
    for (qsizetype i = 0; i < pText.size(); ++i) {
        const char16_t u = pText[i].unicode();
        if (u < 0x80) {
            length += 1;
        } else if (u < 0x800) {
            length += 2;
        } else if (QChar::isHighSurrogate(u) && i + 1 < pText.size() && QChar::isLowSurrogate(pText[i + 1].unicode())) {
            // A valid pair is one code point of four bytes; the extra step skips its low half.
            // WriteUtf8 has to recognise pairs by the same test, or it would write past the size
            // computed here.
            length += 4;
            ++i;
        } else {
            length += 3;
        }
    }
    return length;
}

// Writes exactly Utf8Length(pText) bytes to pOut: no reallocation leaves a
// stray copy of a password behind.
void WriteUtf8(QStringView pText, char* pOut)
{
    auto* out = reinterpret_cast<std::uint8_t*>(pOut);
    for (qsizetype i = 0; i < pText.size(); ++i) {
        char32_t c = pText[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < pText.size() && QChar::isLowSurrogate(pText[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), pText[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(c)) {
            // U+FFFD takes three bytes in UTF-8, which agrees with the last branch of Utf8Length.
            c = QChar::ReplacementCharacter;
        }
        if (c < 0x80) {
            *out++ = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
    }
}

// The compatibility zone folded into standard characters. The result is sized
// before it is filled, for the same reason as above.
QString FoldCompatibilityZone(const QString& pPassword)
{
    qsizetype length = 0;
    for (const QChar c : pPassword) {
        // One unit can become several: the ligature U+FB01 turns into "fi", while the full-width A
        // (U+FF21) becomes a single "A". Units are normalised one at a time and the rest of the
        // password is kept as typed, so this is not the same as normalising the whole string.
        length += InCompatibilityZone(c.unicode()) ? QString(c).normalized(QString::NormalizationForm_KC).size() : 1;
    }
    QString folded(length, Qt::Uninitialized);
    QChar* out = folded.data();
    for (const QChar c : pPassword) {
        if (InCompatibilityZone(c.unicode())) {
            const QString standard = QString(c).normalized(QString::NormalizationForm_KC);
            for (const QChar s : standard) {
                *out++ = s;
            }
        } else {
            *out++ = c;
        }
    }
    return folded;
}

// Returns true only when the whole buffer is filled. getrandom may deliver fewer bytes than asked
// for, so the loop continues behind those already received, and a call interrupted by a signal is
// repeated.
bool SystemRandom(char* pBuffer, qsizetype pSize)
{
    qsizetype filled = 0;
    while (filled < pSize) {
        const ssize_t got = getrandom(pBuffer + filled, static_cast<std::size_t>(pSize - filled), 0);
        if (got > 0) {
            filled += got;
        } else if (got < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Pads to two digits, 5 becoming "05". CheckPassword compares whole strings, so this form decides
// whether a rebuilt hash equals the stored one.
QString CostText(int pCost)
{
    return QString::asprintf("%.2d", pCost);
}

}  // namespace

// Each call draws a new salt, so the same password gives different strings; compare through
// CheckPassword, not by hashing again.
QString TBCrypt::HashPassword(const QString& Password, int Cost)
{
    const QByteArray salt = GenerateSalt();
    TRawHash hash = HashPassword(Password, salt, Cost);
    TWipeGuard hashGuard(hash.data(), hash.size());
    return FormatPasswordHashForBsd(kWrittenVersion.toString(), Cost, salt, hash);
}

bool TBCrypt::CheckPassword(const QString& Password, const QString& ExpectedHashString, bool& PasswordRehashNeeded)
{
    // Set before anything can throw, so the caller's variable has a defined value even then.
    PasswordRehashNeeded = false;
    THashInfo info;
    if (!TryParseHashString(ExpectedHashString, info)) {
        // An unreadable stored hash is an error and not a failed login; false is returned only for
        // a hash that was parsed and computed.
        throw EBCryptException(QStringLiteral("Invalid base64 hash string"));
    }

    QElapsedTimer clock;
    // The measured time covers password preparation and hashing, but neither parsing nor
    // formatting. It tells PasswordRehashNeededCore how fast this machine is at the stored cost.
    clock.start();
    TRawHash hash;
    TWipeGuard hashGuard(hash.data(), hash.size());
    if (info.isEnhanced) {
        QString prehash = Prehash256(Password);
        TWipeGuard prehashGuard(prehash);
        hash = HashPassword(prehash, info.salt, info.cost);
    } else {
        hash = HashPassword(Password, info.salt, info.cost);
    }
    const double durationMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;

    // Version, cost and salt come from the stored string, so with the right password the rebuilt
    // text can match it in full.
    QString actual = info.isEnhanced ? FormatEnhancedPasswordHash(info.version, info.cost, info.salt, hash)
                                     : FormatPasswordHashForBsd(info.version, info.cost, info.salt, hash);
    TWipeGuard actualGuard(actual);
    const bool same = TimingSafeSameString(actual, ExpectedHashString);
    // Computed whether or not the password matched; the flag speaks of the stored hash, not of the
    // login.
    PasswordRehashNeeded = PasswordRehashNeededCore(info.version, info.cost, durationMs, info.cost);
    return same;
}

TBCrypt::TRawHash TBCrypt::HashPassword(const QString& Password, QByteArrayView Salt, int Cost)
{
    QByteArray key = PasswordStringPrep(Password);
    TWipeGuard keyGuard(key);
    // Bytes after the 72nd have no influence: 80 ASCII letters make 81 bytes with the ending zero,
    // of which the first 72 are used. The cut happens here because EksBlowfishSetup throws on
    // longer keys. The returned raw hash is the caller's to wipe.
    return CryptCore(Cost, Salt, QByteArrayView(key).first(std::min<qsizetype>(key.size(), kMaxKeyBytes)));
}

TBCrypt::TRawHash TBCrypt::CryptCore(int Cost, QByteArrayView Salt, QByteArrayView Key)
{
    TBlowfishState state;
    TStateGuard stateGuard(state);
    std::array<std::uint32_t, kMagicWords> text{};
    TWipeGuard textGuard(text.data(), sizeof(text));

    // Comes after the guards, so the state is wiped even when a bad cost, key or salt makes this
    // call throw.
    EksBlowfishSetup(state, Cost, Salt, Key);

    for (int i = 0; i < kMagicWords; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Packs four characters a word, high byte first: "Orph" becomes 4F727068. The bytes of
            // the hash are taken out in the same order below, whatever the byte order of the
            // machine.
            text[i] = (text[i] << 8) | static_cast<std::uint8_t>(kMagicText[i * 4 + j]);
        }
    }
    // ECB: each block goes through its 64 encryptions on its own.
    for (int i = 0; i < kMagicWords; i += 2) {
        for (int round = 0; round < kMagicRounds; ++round) {
            state.Encrypt(text[i], text[i + 1]);
        }
    }

    TRawHash hash;
    for (int i = 0; i < kMagicWords; ++i) {
        hash[i * 4] = static_cast<std::uint8_t>(text[i] >> 24);
        hash[i * 4 + 1] = static_cast<std::uint8_t>(text[i] >> 16);
        hash[i * 4 + 2] = static_cast<std::uint8_t>(text[i] >> 8);
        hash[i * 4 + 3] = static_cast<std::uint8_t>(text[i]);
    }
    return hash;
}

// All arguments are checked before the state is touched. The cost is an exponent: 12 means 4096
// rounds, and one step more doubles the time.
void TBCrypt::EksBlowfishSetup(TBlowfishState& State, int Cost, QByteArrayView Salt, QByteArrayView Key)
{
    if (Cost < kMinCost || Cost > kMaxCost) {
        throw EBCryptException(QString::asprintf("BCrypt cost factor must be between 4..31 (%d)", Cost));
    }
    if (Key.size() > kMaxKeyBytes) {
        throw EBCryptException(
            QString::asprintf("Key must be between 0 and 72 bytes long (%lld)", static_cast<long long>(Key.size())));
    }
    if (Salt.size() != kSaltBytes) {
        throw EBCryptException(QStringLiteral("Salt must be 16 bytes"));
    }

    TKeyWords keyWords = CyclicWords(Key);
    TWipeGuard keyGuard(keyWords.data(), sizeof(keyWords));
    TKeyWords saltAsKey = CyclicWords(Salt);
    TWipeGuard saltAsKeyGuard(saltAsKey.data(), sizeof(saltAsKey));

    // The order is part of the algorithm: fixed start values, one salted expansion, then in each
    // round the key before the salt. A change in it would make every stored hash fail.
    State.Initialise();
    ExpandWithSalt(State, SaltWords(Salt), keyWords);
    // Shifted as 64 bits, since 1 << 31 does not fit a signed 32-bit int.
    const std::uint64_t rounds = std::uint64_t{1} << Cost;
    for (std::uint64_t i = 0; i < rounds; ++i) {
        ExpandWithoutSalt(State, keyWords);
        ExpandWithoutSalt(State, saltAsKey);
    }
}

// One single expansion on a state the caller has already initialised. An empty salt selects the
// variant without salt; of the key, the first 72 bytes count and no length is refused.
void TBCrypt::ExpandKey(TBlowfishState& State, QByteArrayView Salt, QByteArrayView Key)
{
    if (!Salt.isEmpty() && Salt.size() != kSaltBytes) {
        throw EBCryptException(QStringLiteral("Salt must be 16 bytes"));
    }
    TKeyWords keyWords = CyclicWords(Key);
    TWipeGuard keyGuard(keyWords.data(), sizeof(keyWords));
    if (Salt.isEmpty()) {
        ExpandWithoutSalt(State, keyWords);
    } else {
        ExpandWithSalt(State, SaltWords(Salt), keyWords);
    }
}

QByteArray TBCrypt::GenerateSalt()
{
    return GenerateSalt(&SystemRandom);
}

QByteArray TBCrypt::GenerateSalt(TRandomSource RandomSource)
{
    QByteArray salt(kSaltBytes, '\0');
    if (!RandomSource(salt.data(), salt.size())) {
        // A UUID in this form is also 16 bytes long, so the length rule of EksBlowfishSetup holds
        // on both paths.
        salt = QUuid::createUuid().toRfc4122();
    }
    return salt;
}

QByteArray TBCrypt::PasswordStringPrep(const QString& Password)
{
    // An empty password gives a key of no bytes, without the ending zero byte that other passwords
    // get.
    if (Password.isEmpty()) {
        return {};
    }
    QString folded = FoldCompatibilityZone(Password);
    TWipeGuard foldedGuard(folded);
    const qsizetype length = Utf8Length(folded);
    // The zero byte that ends the key is already in place.
    QByteArray key(length + 1, '\0');
    WriteUtf8(folded, key.data());
    return key;
}

// The digest covers the ending zero byte too. Its 32 bytes become 44 Base64 characters, 45 bytes
// once HashPassword has prepared them, so the 72-byte limit cuts nothing off and long passwords
// count in full.
QString TBCrypt::Prehash256(const QString& Password)
{
    QByteArray prepared = PasswordStringPrep(Password);
    TWipeGuard preparedGuard(prepared);
    QByteArray digest = HashBytes(prepared, QStringLiteral("SHA256"));
    TWipeGuard digestGuard(digest);
    return Base64Encode(digest);
}

QByteArray TBCrypt::HashBytes(QByteArrayView Data, const QString& HashAlgorithm)
{
    QCryptographicHash::Algorithm algorithm;
    // Names are matched exactly, case included; "sha256" would throw.
    if (HashAlgorithm == u"SHA256") {
        algorithm = QCryptographicHash::Sha256;
    } else if (HashAlgorithm == u"SHA384") {
        algorithm = QCryptographicHash::Sha384;
    } else if (HashAlgorithm == u"SHA512") {
        algorithm = QCryptographicHash::Sha512;
    } else {
        throw EBCryptException(QStringLiteral("Unknown hash algorithm: '%1'").arg(HashAlgorithm));
    }
    return QCryptographicHash::hash(Data, algorithm);
}

namespace {

// The fields of a hash string, as they stand in it.
struct THashFields
{
    // The views point into the text being parsed and are valid only as long as it lives;
    // TryParseHashString copies what it keeps.
    QStringView version;
    std::optional<int> cost;
    QStringView saltText;
};

// "$bcrypt-sha256$" version "," cost "$" salt "$" hash, the prefix already
// checked: the salt is exactly 22 characters.
bool ParseEnhancedFields(QStringView pText, THashFields& pFields)
{
    QStringView rest = pText.sliced(kEnhancedPrefix.size());
    const qsizetype comma = rest.indexOf(u',');
    if (comma < 0) {
        return false;
    }
    pFields.version = rest.first(comma);
    const QStringView version = pFields.version;
    const bool knownVersion =
        version.compare(u"2", Qt::CaseInsensitive) == 0 || version.compare(u"2a", Qt::CaseInsensitive) == 0
        || version.compare(u"2y", Qt::CaseInsensitive) == 0 || version.compare(u"2b", Qt::CaseInsensitive) == 0;
    if (!knownVersion) {
        return false;
    }
    rest = rest.sliced(comma + 1);
    qsizetype dollar = rest.indexOf(u'$');
    if (dollar < 0) {
        return false;
    }
    pFields.cost = ParseDecimal(rest.first(dollar));
    // The upper limit is not tested while parsing. A cost of 40 passes here and makes
    // EksBlowfishSetup throw later.
    if (!pFields.cost || *pFields.cost < TBCrypt::kMinCost) {
        return false;
    }
    rest = rest.sliced(dollar + 1);
    dollar = rest.indexOf(u'$');
    // A missing "$" gives -1 and is refused by the same test. The hash after it isn't examined; a
    // damaged one shows up as a mismatch in CheckPassword.
    if (dollar != kBsdSaltChars) {
        return false;
    }
    pFields.saltText = rest.first(dollar);
    return true;
}

// "$" version "$" cost "$" salt and hash: the salt is the first 22
// characters of the last field.
bool ParseBsdFields(QStringView pText, THashFields& pFields)
{
    if (!pText.startsWith(u'$')) {
        return false;
    }
    QStringView rest = pText.sliced(1);
    qsizetype dollar = rest.indexOf(u'$');
    if (dollar < 0) {
        return false;
    }
    const QStringView version = rest.first(dollar);
    // Accepts "2" alone or "2" with one ASCII letter, such as "2a" or "2b". The letter is kept for
    // the rebuilt string but does not change how the hash is computed.
    if (version.isEmpty() || version[0] != u'2' || version.size() > 2
        || (version.size() == 2 && !IsAsciiLetter(version[1]))) {
        return false;
    }
    pFields.version = version;
    rest = rest.sliced(dollar + 1);
    dollar = rest.indexOf(u'$');
    if (dollar < 0) {
        return false;
    }
    pFields.cost = ParseDecimal(rest.first(dollar));
    if (!pFields.cost || *pFields.cost < 1) {
        return false;
    }
    rest = rest.sliced(dollar + 1);
    const qsizetype fieldEnd = rest.indexOf(u'$');
    const QStringView field = fieldEnd < 0 ? rest : rest.first(fieldEnd);
    // Only the salt must be complete; a hash part that is cut short still parses and then fails
    // the comparison.
    if (field.size() < kBsdSaltChars) {
        return false;
    }
    pFields.saltText = field.first(kBsdSaltChars);
    return true;
}

}  // namespace

bool TBCrypt::TryParseHashString(const QString& HashString, THashInfo& Info)
{
    // Clears results of an earlier call, so a failed parse leaves the default values.
    Info = THashInfo();
    if (HashString.size() < kMinParsedLength) {
        return false;
    }
    const QStringView text(HashString);
    const bool enhanced = text.first(kEnhancedPrefix.size()).compare(kEnhancedPrefix, Qt::CaseInsensitive) == 0;
    THashFields fields;
    if (!(enhanced ? ParseEnhancedFields(text, fields) : ParseBsdFields(text, fields))) {
        return false;
    }
    std::optional<QByteArray> salt = BsdBase64Decode(fields.saltText);
    // 22 characters decode to 16 bytes, the last 4 bits being dropped.
    if (!salt || salt->size() != kSaltBytes) {
        return false;
    }
    Info.version = fields.version.toString();
    Info.cost = *fields.cost;
    Info.salt = *salt;
    Info.isEnhanced = enhanced;
    return true;
}

QString TBCrypt::FormatPasswordHashForBsd(const QString& Version, int Cost, QByteArrayView Salt, const TRawHash& Hash)
{
    return u'$' + Version + u'$' + CostText(Cost) + u'$' + BsdBase64Encode(Salt, kSaltBytes)
           + BsdBase64Encode(QByteArrayView(Hash.data(), kRawHashBytes), kEncodedHashBytes);
}

QString TBCrypt::FormatEnhancedPasswordHash(const QString& Version, int Cost, QByteArrayView Salt, const TRawHash& Hash)
{
    return kEnhancedPrefix.toString() + Version + u',' + QString::number(Cost) + u'$'
           + BsdBase64Encode(Salt, kSaltBytes) + u'$'
           + BsdBase64Encode(QByteArrayView(Hash.data(), kRawHashBytes), kEncodedHashBytes);
}

// Takes three bytes to four characters, first bits first, and adds no padding. The single byte FF
// gives the values 63 and 48, written "9u"; 16 bytes give 22 characters.
QString TBCrypt::BsdBase64Encode(QByteArrayView Data, qsizetype BytesToEncode)
{
    if (BytesToEncode < 0 || BytesToEncode > Data.size()) {
        throw EBCryptException(QStringLiteral("Invalid length"));
    }
    QString text;
    text.reserve((BytesToEncode * 4 + 2) / 3);
    // The mask cuts off higher bits, so the calls below may pass shifted values as they are.
    auto put = [&text](unsigned pIndex) { text.append(QLatin1Char(kBsdAlphabet[pIndex & 0x3F])); };
    for (qsizetype i = 0; i < BytesToEncode; i += 3) {
        const unsigned b0 = static_cast<std::uint8_t>(Data[i]);
        put(b0 >> 2);
        if (i + 1 == BytesToEncode) {
            put(b0 << 4);
            break;
        }
        const unsigned b1 = static_cast<std::uint8_t>(Data[i + 1]);
        put((b0 << 4) | (b1 >> 4));
        if (i + 2 == BytesToEncode) {
            put(b1 << 2);
            break;
        }
        const unsigned b2 = static_cast<std::uint8_t>(Data[i + 2]);
        put((b1 << 2) | (b2 >> 6));
        put(b2);
    }
    return text;
}

std::optional<QByteArray> TBCrypt::BsdBase64Decode(QStringView Text)
{
    // One leftover character would carry 6 bits, too few for a byte, so no encoder produces such a
    // length.
    if (Text.size() % 4 == 1) {
        return std::nullopt;
    }
    QByteArray data;
    data.reserve(Text.size() * 3 / 4);
    unsigned accumulator = 0;
    int bits = 0;
    for (const QChar c : Text) {
        const int index = BsdIndex(c);
        if (index < 0) {
            return std::nullopt;
        }
        // Bits already written out are pushed off the top of the unsigned value, which is
        // harmless: at most 6 of them are still waiting, and the shift below picks the right
        // eight.
        accumulator = (accumulator << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            data.append(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    return data;
}

QString TBCrypt::Base64Encode(QByteArrayView Data)
{
    // fromRawData: no unwiped copy of the digest is made on the way.
    QByteArray encoded = QByteArray::fromRawData(Data.data(), Data.size()).toBase64();
    TWipeGuard encodedGuard(encoded);
    return QString::fromLatin1(encoded);
}

// Looks at every character of User and never stops at the first difference, so the time taken does
// not tell how much of the text agrees.
bool TBCrypt::TimingSafeSameString(QStringView Safe, QStringView User)
{
    // Also prevents the remainder by a zero size in the loop.
    if (Safe.isEmpty()) {
        return User.isEmpty();
    }
    // Bits are only ever added to the difference, so unequal lengths can't end as equal: "abc"
    // against "ab" starts at 1 and stays nonzero. The wrapped index keeps the reads inside a
    // shorter Safe.
    qsizetype difference = Safe.size() - User.size();
    for (qsizetype i = 0; i < User.size(); ++i) {
        difference |= User[i].unicode() ^ Safe[i % Safe.size()].unicode();
    }
    return difference == 0;
}

bool TBCrypt::PasswordRehashNeededCore(const QString& Version, int Cost, double SampleDurationMs, int SampleCost)
{
    // Below 11 the answer is true whatever the version or the measured time.
    if (Cost < kLowestModernCost) {
        return true;
    }
    if (Version.compare(u"2", Qt::CaseInsensitive) == 0 || Version.compare(u"2x", Qt::CaseInsensitive) == 0
        || Version.compare(u"2y", Qt::CaseInsensitive) == 0) {
        return true;
    }
    // True when this machine could afford a higher cost: 100 ms at cost 11 leads to 13, so the
    // hash should be renewed. A time of zero gives no estimate and asks for nothing.
    return SampleDurationMs > 0 && GetModernCost(SampleCost, SampleDurationMs) > Cost;
}

// Estimates the cost that takes about 250 to 500 ms here, counting a doubled time for each step.
// 100 ms at cost 11 becomes 200 at 12 and 400 at 13, the result.
int TBCrypt::GetModernCost(int SampleCost, double DurationMs)
{
    if (SampleCost <= 0 || DurationMs <= 0) {
        return kLowestModernCost;
    }
    int cost = SampleCost;
    double duration = DurationMs;
    while (duration < 250) {
        ++cost;
        duration *= 2;
    }
    // Going down stops at 11 even if the time is still above 500 ms: 1200 ms at cost 12 gives 11,
    // with 600 ms expected.
    while (duration > 500 && cost > kLowestModernCost) {
        --cost;
        duration /= 2;
    }
    return cost;
}
