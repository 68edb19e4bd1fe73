/*
 * Runs TBCrypt from four threads at once, each with its own password, and counts right answers in
 * two atomics. The main thread joins the workers before it compares the totals, so no expectation
 * is evaluated inside a worker.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/TBCrypt.h"

namespace {

// TBCrypt keeps no shared state, so several threads may hash and check at once.
TEST(TBCryptThreadTest, HashesAndChecksOnSeveralThreadsAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    std::atomic<int> verified{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &verified, &refused] {
            const QString password = QStringLiteral("senha-") + QString::number(t);
            for (int i = 0; i < kRounds; ++i) {
                const QString hash = TBCrypt::HashPassword(password, 4);
                bool rehash = false;
                // A correct answer adds 1 to each counter per round, so 4 threads with 3 rounds
                // must leave 12 in both.
                verified += TBCrypt::CheckPassword(password, hash, rehash) ? 1 : 0;
                refused += TBCrypt::CheckPassword(password + u'!', hash, rehash) ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(verified.load(), kThreads * kRounds);
    EXPECT_EQ(refused.load(), kThreads * kRounds);
}

}  // namespace
