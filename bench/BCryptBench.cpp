// One bcrypt hash at cost 10 and 12, ours against libxcrypt's crypt_r.
#include <memory>

#include <benchmark/benchmark.h>
#include <crypt.h>

#include "auth/TBCrypt.h"

namespace {

// 22 characters of 6 bits hold 132 bits for a 16-byte salt, so the last one carries only 2; 'u' is
// 48 in bcrypt's alphabet, leaving the 4 spare bits zero.
const QString kSalt = QStringLiteral("abcdefghijklmnopqrstuu");
const QString kPassword = QStringLiteral("correct horse battery staple");

void BM_TBCrypt(benchmark::State& pState)
{
    const int cost = static_cast<int>(pState.range(0));
    // Decoded before the loop, so the timing covers the hash alone.
    const QByteArray salt = *TBCrypt::BsdBase64Decode(kSalt);
    for (auto _ : pState) {
        benchmark::DoNotOptimize(TBCrypt::HashPassword(kPassword, salt, cost));
    }
}

void BM_LibxcryptCryptR(benchmark::State& pState)
{
    const int cost = static_cast<int>(pState.range(0));
    // The cost must have two digits: 10 gives "$2b$10$" followed by the salt, 5 would give
    // "$2b$05$".
    const QByteArray setting =
        QStringLiteral("$2b$%1$").arg(cost, 2, 10, QLatin1Char('0')).toLatin1() + kSalt.toLatin1();
    const QByteArray password = kPassword.toUtf8();
    // make_unique zeroes the structure, as crypt_r needs before its first call.
    auto data = std::make_unique<crypt_data>();
    for (auto _ : pState) {
        benchmark::DoNotOptimize(crypt_r(password.constData(), setting.constData(), data.get()));
    }
}

}  // namespace

BENCHMARK(BM_TBCrypt)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibxcryptCryptR)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
