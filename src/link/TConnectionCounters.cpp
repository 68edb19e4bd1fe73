#include "TConnectionCounters.h"

#include <QDateTime>

#include "util/TWallClock.h"

qint64 TConnectionCounters::NowMs()
{
    // The system's reading without the local time zone: this runs for every
    // chunk an analyzer sends.
    if (const std::optional<QDateTime> now = TWallClock::TestDateTime()) {
        return now->toMSecsSinceEpoch();
    }
    return QDateTime::currentMSecsSinceEpoch();
}
