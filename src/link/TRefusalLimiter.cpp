/*
 * Remembers when each key was last reported; a suppressed refusal leaves that time unchanged, so a
 * steady retrier is reported again after kInterval.
 */
#include "link/TRefusalLimiter.h"

#include <iterator>

bool TRefusalLimiter::ShouldReport(const QString& pKey, TTime pNow)
{
    const auto it = lastReport.find(pKey);
    if (it != lastReport.end() && pNow - it->second < kInterval) {
        return false;
    }
    if (lastReport.size() >= kPruneAbove) {
        std::erase_if(lastReport, [pNow](const auto& pEntry) { return pNow - pEntry.second >= kInterval; });
    }
    lastReport[pKey] = pNow;
    return true;
}
