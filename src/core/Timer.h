#pragma once

#include <cstdint>
#include <functional>

// Microseconds of a monotonic clock.
int64_t MonotonicUs();

// The gateway's time: a monotonic clock in microseconds and one single-shot deadline on the
// event loop that runs the exchange. The gateway's is the platform's precise timer; tests keep
// their own and move it by hand, so passes, gaps and deadlines are exact.
class Timer {
public:
    virtual ~Timer() = default;
    virtual int64_t NowUs() const = 0;
    int64_t NowMs() const { return NowUs() / 1000; }
    // Calls Expired once, at dueUs or as soon after as the loop gets to it; a later StartAt
    // replaces a pending deadline.
    virtual void StartAt(int64_t dueUs) = 0;
    virtual void Stop() = 0;

    std::function<void()> Expired;
};
