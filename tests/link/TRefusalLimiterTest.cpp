/*
 * Gives a TRefusalLimiter made-up times counted from one start, so the one-minute rule is checked
 * without waiting.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "link/TRefusalLimiter.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

TEST(TRefusalLimiterTest, OnceAMinutePerKey)
{
    const TRefusalLimiter::TTime start{1000s};
    const struct
    {
        const char* name;
        QString key;
        std::chrono::milliseconds after;  // since start
        bool reported;
    } rows[] = {
        {"first of a key", u"host 10.0.0.1"_s, 0ms, true},
        {"same key at once", u"host 10.0.0.1"_s, 0ms, false},
        {"another key", u"host 10.0.0.2"_s, 1ms, true},
        {"same address, other reason", u"limit 10.0.0.1"_s, 1ms, true},
        {"just inside the minute", u"host 10.0.0.1"_s, 59'999ms, false},
        {"a minute later", u"host 10.0.0.1"_s, 60'000ms, true},
        {"inside the new minute", u"host 10.0.0.1"_s, 119'999ms, false},
        {"another minute later", u"host 10.0.0.1"_s, 120'000ms, true},
    };
    // One limiter serves all rows in order, so each row builds on those before it: 59'999 ms is
    // still silent after the report at 0 ms, 60'000 ms reports again and starts a new minute that
    // lasts to 119'999 ms.
    TRefusalLimiter limiter;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(limiter.ShouldReport(row.key, start + row.after), row.reported);
    }
}

TEST(TRefusalLimiterTest, ManyAddressesKeepTheRuleForTheRecentOnes)
{
    TRefusalLimiter limiter;
    const TRefusalLimiter::TTime start{1000s};
    for (size_t i = 0; i < TRefusalLimiter::kPruneAbove; ++i) {
        EXPECT_TRUE(limiter.ShouldReport(QString::number(i), start));
    }
    // Past the minute the old keys are dropped, and a recent one still counts.
    EXPECT_TRUE(limiter.ShouldReport(u"recent"_s, start + 30s));
    // This key comes 61 s after the numbered keys but 31 s after "recent": the old ones may go
    // while that one must stay.
    EXPECT_TRUE(limiter.ShouldReport(u"new"_s, start + 61s));
    EXPECT_FALSE(limiter.ShouldReport(u"recent"_s, start + 62s));
    EXPECT_TRUE(limiter.ShouldReport(u"0"_s, start + 62s));
}
