#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include "auth/EBCryptException.h"

struct TBlowfishState;

// bcrypt password hash strings in the OpenBSD modular-crypt form. Writes only
// "$2a$" strings; also verifies "$2$", "$2<letter>$" and "$bcrypt-sha256$"
// strings. Stateless: every operation may run on any thread at the same time.
// Failures raise EBCryptException. Every buffer that holds key material (the
// prepared password, the Blowfish state, the pre-hash) is wiped before it is
// released, on error as well.
class TBCrypt final
{
public:
    TBCrypt() = delete;

    static constexpr int kSaltBytes = 16;
    static constexpr int kRawHashBytes = 24;
    // bcrypt strings carry only 23 of the 24 bytes of the raw hash.
    static constexpr int kEncodedHashBytes = 23;
    static constexpr int kMaxKeyBytes = 72;
    static constexpr int kMinCost = 4;
    static constexpr int kMaxCost = 31;

    using TRawHash = std::array<std::uint8_t, kRawHashBytes>;

    // What a stored hash string says about how to recompute it.
    struct THashInfo
    {
        QString version;
        int cost = 0;
        QByteArray salt;
        bool isEnhanced = false;
    };

    // A new "$2a$" string for Password with a fresh random salt.
    static QString HashPassword(const QString& Password, int Cost);

    // True when Password matches ExpectedHashString. PasswordRehashNeeded tells
    // whether the stored string should be replaced by a stronger one. Raises on
    // a string that cannot be read or whose cost is outside 4..31.
    static bool CheckPassword(const QString& Password, const QString& ExpectedHashString, bool& PasswordRehashNeeded);

    // The building blocks below are public for the self-tests.

    // Raw 24-byte hash: key preparation, 72-byte cut and the core.
    static TRawHash HashPassword(const QString& Password, QByteArrayView Salt, int Cost);
    static TRawHash CryptCore(int Cost, QByteArrayView Salt, QByteArrayView Key);
    static void EksBlowfishSetup(TBlowfishState& State, int Cost, QByteArrayView Salt, QByteArrayView Key);
    // An empty Salt stands for the all-zero salt.
    static void ExpandKey(TBlowfishState& State, QByteArrayView Salt, QByteArrayView Key);

    // Fills the buffer completely or reports failure.
    using TRandomSource = bool (*)(char* pBuffer, qsizetype pSize);
    static QByteArray GenerateSalt();
    // With a failing RandomSource the salt is the 16 bytes of a new GUID.
    static QByteArray GenerateSalt(TRandomSource RandomSource);
    // UTF-8 of the password with the compatibility zone folded and a terminating
    // zero byte; empty for the empty password. The caller wipes the result.
    static QByteArray PasswordStringPrep(const QString& Password);
    // Base-64 of the SHA-256 of the prepared password (44 characters). The caller
    // wipes the result.
    static QString Prehash256(const QString& Password);
    static QByteArray HashBytes(QByteArrayView Data, const QString& HashAlgorithm);

    static bool TryParseHashString(const QString& HashString, THashInfo& Info);
    static QString
    FormatPasswordHashForBsd(const QString& Version, int Cost, QByteArrayView Salt, const TRawHash& Hash);
    static QString
    FormatEnhancedPasswordHash(const QString& Version, int Cost, QByteArrayView Salt, const TRawHash& Hash);

    static QString BsdBase64Encode(QByteArrayView Data, qsizetype BytesToEncode);
    // Empty when Text holds a character outside the alphabet or a single
    // character left over at the end.
    static std::optional<QByteArray> BsdBase64Decode(QStringView Text);
    static QString Base64Encode(QByteArrayView Data);

    // Compares the whole of User whatever the first difference.
    static bool TimingSafeSameString(QStringView Safe, QStringView User);

    static bool PasswordRehashNeededCore(const QString& Version, int Cost, double SampleDurationMs, int SampleCost);
    // The cost at which one hash takes 250 to 500 ms here, never below 11.
    static int GetModernCost(int SampleCost, double DurationMs);
};
