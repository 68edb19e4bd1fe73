/*
 * Checks that readings come from the system's local time when no test clock is set, that a set
 * clock is called once per reading, and that it can be swapped while other threads read. The test
 * clock is shared by the whole process, so each test holds a guard that clears it even when the
 * test ends early.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "util/TWallClock.h"

namespace {

const QDateTime kMoment(QDate(2026, 12, 15), QTime(10, 20, 30));

// Restores the system's clock however the test ends.
struct TRestoreClock
{
    ~TRestoreClock() { TWallClock::SetTestClock({}); }
};

TEST(TWallClockTest, WithoutATestClockReadsTheSystemsLocalTime)
{
    TRestoreClock restore;
    TWallClock::SetTestClock({});
    EXPECT_FALSE(TWallClock::TestDateTime().has_value());
    const QDateTime before = QDateTime::currentDateTime();
    const QDateTime now = TWallClock::CurrentDateTime();
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(now.timeSpec(), Qt::LocalTime);
}

TEST(TWallClockTest, ATestClockServesEveryReadingUntilItIsRemoved)
{
    TRestoreClock restore;
    int readings = 0;
    // The counter makes each value tell which call produced it: kMoment, then one second later,
    // then two. TestDateTime uses up a reading too.
    TWallClock::SetTestClock([&readings] { return kMoment.addSecs(readings++); });
    EXPECT_EQ(TWallClock::CurrentDateTime(), kMoment);
    EXPECT_EQ(TWallClock::TestDateTime(), kMoment.addSecs(1));
    EXPECT_EQ(TWallClock::CurrentDateTime(), QDateTime(QDate(2026, 12, 15), QTime(10, 20, 32)));
    EXPECT_EQ(readings, 3);

    TWallClock::SetTestClock([] { return kMoment; });
    EXPECT_EQ(TWallClock::CurrentDateTime(), kMoment);
    // The replaced function is no longer called, so its counter stays at 3.
    EXPECT_EQ(readings, 3);

    TWallClock::SetTestClock({});
    EXPECT_FALSE(TWallClock::TestDateTime().has_value());
    EXPECT_NE(TWallClock::CurrentDateTime(), kMoment);
}

// Readers on other threads see the system's clock or the test clock, never
// a clock half set; the test clock's function outlives every reading.
TEST(TWallClockTest, ThreadsReadWhileATestSetsTheClock)
{
    TRestoreClock restore;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    // Taken before any reader starts, so it is a lower bound for the system readings in the loop.
    const QDateTime start = QDateTime::currentDateTime();
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const QDateTime now = TWallClock::CurrentDateTime();
                if (now != kMoment && !(start <= now && now <= QDateTime::currentDateTime())) {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        TWallClock::SetTestClock([] { return kMoment; });
        TWallClock::SetTestClock({});
    }
    // The readers loop until they see this, so it has to come before the joins.
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
