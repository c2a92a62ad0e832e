/*
 * Counts every happening and releases the untold tally immediately, then at most once per
 * interval.
 */
#include "NoticeThrottle.h"

std::optional<int64_t> NoticeThrottle::Happened(int64_t nowMs) {
    ++Total;
    ++Untold;
    if (LastLineMs && nowMs - *LastLineMs < IntervalMs) return std::nullopt;
    const int64_t told = Untold;
    Untold = 0;
    LastLineMs = nowMs;
    ++LineCount;
    return told;
}
