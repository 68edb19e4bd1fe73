#pragma once

#include <chrono>
#include <map>

#include <QString>

// Decides which refused connections are written to the log: the first of
// each key (a reason with a peer address), then again once a minute has
// passed, so a peer that retries every second cannot fill the log. Used by
// the listening thread only; the time is passed in, so tests choose it.
class TRefusalLimiter final
{
public:
    using TTime = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::seconds kInterval{60};
    // Keys remembered before the stale ones are dropped.
    static constexpr size_t kPruneAbove = 4096;

    bool ShouldReport(const QString& pKey, TTime pNow);

private:
    std::map<QString, TTime> lastReport;
};
