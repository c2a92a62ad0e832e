#pragma once

#include <cstdint>
#include <optional>

// Something a remote sender can make happen as often as it likes (a reply address that cannot
// be used, a request from a sender not allowed), told of on standard error: the first time at
// once, then at most once an interval, the line saying how many times it happened since the
// last one. A flood of them costs the journal a line a minute, and every time is counted.
class NoticeThrottle {
public:
    explicit NoticeThrottle(int64_t intervalMs = 60000) : IntervalMs(intervalMs) {}

    // It happened at nowMs (a monotonic clock): when a line is due, how many times it happened
    // since the last line, this one included; otherwise nothing, and it waits to be told.
    std::optional<int64_t> Happened(int64_t nowMs);

    // How many times it happened in all, told or not.
    int64_t Count() const { return Total; }
    // Lines given.
    int64_t Lines() const { return LineCount; }

private:
    int64_t IntervalMs;
    int64_t Total = 0;
    int64_t Untold = 0;
    int64_t LineCount = 0;
    std::optional<int64_t> LastLineMs;
};
