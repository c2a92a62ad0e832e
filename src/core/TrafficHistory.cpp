/*
 * Turns the cumulative round-trip histogram into per-interval figures. Each Sample after the first
 * stores the count, median and 99th percentile gained since the last one, and drops the oldest
 * beyond Capacity.
 */
#include "TrafficHistory.h"

#include <algorithm>
#include <cmath>

void TrafficHistory::Sample(const Histogram& roundTrip, int64_t nowMs) {
    if (Started) {
        Second s;
        s.EndMs = nowMs;
        s.IntervalMs = std::max<int64_t>(nowMs - LastMs, 0);
        s.Transactions = roundTrip.Count() - Last.Count();
        const Histogram second = roundTrip.Since(Last);
        s.RoundTripP50Us = second.QuantileUs(0.5);
        s.RoundTripP99Us = second.QuantileUs(0.99);
        if (Figures.size() >= Capacity) Figures.pop_front();
        Figures.push_back(s);
    }
    Started = true;
    Last = roundTrip;
    LastMs = nowMs;
}

void RecentNotes::Add(int64_t atMs, const QString& line) {
    // Notes are kept newest first; the oldest goes when full.
    if (Kept.size() >= Capacity) Kept.pop_back();
    Kept.push_front({atMs, line});
}
