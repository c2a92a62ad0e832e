#pragma once

#include "Statistics.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>

// The gateway's traffic second by second over the last Capacity seconds: how many replies went
// out and how long their round trips took. Each sample takes what the gateway-wide round-trip
// histogram gained since the one before, so it costs the same however busy the bus was.
class TrafficHistory {
public:
    static constexpr size_t Capacity = 600;

    struct Second {
        int64_t EndMs = 0;      // when the sample was taken, on the wall clock
        int64_t IntervalMs = 0; // since the sample before (a loaded loop takes them late)
        uint64_t Transactions = 0;
        int64_t RoundTripP50Us = -1; // -1: no reply in the interval
        int64_t RoundTripP99Us = -1;
        // Replies a second over the interval.
        double Rate() const {
            return IntervalMs > 0 ? double(Transactions) * 1000.0 / double(IntervalMs) : 0.0;
        }
    };

    // Takes the figures of the interval since the last sample; the first sample only marks where
    // counting starts.
    void Sample(const Histogram& roundTrip, int64_t nowMs);
    // The seconds sampled, the oldest first.
    const std::deque<Second>& Seconds() const { return Figures; }

private:
    std::deque<Second> Figures;
    Histogram Last;
    int64_t LastMs = 0;
    bool Started = false;
};

// The last Capacity lines of the log that start with "!", each with its time on the wall clock:
// what went wrong lately, for whoever looks later.
class RecentNotes {
public:
    static constexpr size_t Capacity = 50;

    struct Note {
        int64_t AtMs = 0;
        QString Line;
    };

    void Add(int64_t atMs, const QString& line);
    // The newest first.
    const std::deque<Note>& Notes() const { return Kept; }

private:
    std::deque<Note> Kept;
};
