/*
 * Steady-clock time in whole microseconds; it never steps back.
 */
#include "Timer.h"

#include <chrono>

int64_t MonotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
