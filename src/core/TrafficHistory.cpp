#include "TrafficHistory.h"

#include <algorithm>
#include <cmath>

namespace {

// The upper bound of the bucket that holds quantile q of what now gained over before; -1 when
// nothing was added. The last bucket answers twice the last bound, as Histogram does.
int64_t QuantileOfGain(const Histogram& now, const Histogram& before, double q) {
    const uint64_t total = now.Count() - before.Count();
    if (total == 0) return -1;
    const uint64_t rank = std::max<uint64_t>(uint64_t(std::ceil(q * double(total))), 1);
    for (size_t b = 0; b < Histogram::BoundsUs.size(); ++b)
        if (now.AtMost(b) - before.AtMost(b) >= rank) return Histogram::BoundsUs[b];
    return 2 * Histogram::BoundsUs.back();
}

} // namespace

void TrafficHistory::Sample(const Histogram& roundTrip, int64_t nowMs) {
    if (Started) {
        Second s;
        s.EndMs = nowMs;
        s.IntervalMs = std::max<int64_t>(nowMs - LastMs, 0);
        s.Transactions = roundTrip.Count() - Last.Count();
        s.RoundTripP50Us = QuantileOfGain(roundTrip, Last, 0.5);
        s.RoundTripP99Us = QuantileOfGain(roundTrip, Last, 0.99);
        if (Figures.size() >= Capacity) Figures.pop_front();
        Figures.push_back(s);
    }
    Started = true;
    Last = roundTrip;
    LastMs = nowMs;
}

void RecentNotes::Add(int64_t atMs, const QString& line) {
    if (Kept.size() >= Capacity) Kept.pop_back();
    Kept.push_front({atMs, line});
}
