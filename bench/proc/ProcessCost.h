#pragma once

#include <sys/types.h>

#include <cstdint>

// What a process has spent so far, read from /proc: its CPU time as the process's own
// accounting gives it (utime + stime of /proc/PID/stat, whole clock ticks, threads that have
// ended included), the scheduler's count in nanoseconds (schedstat of its threads), and its
// context switches, voluntary and not, summed over its threads. A phase takes one before and
// one after a run and divides the difference by the run's transactions.
struct ProcessCost {
    double StatMs = 0;
    double SchedMs = 0;
    uint64_t Switches = 0;

    static ProcessCost Of(pid_t pid);
    ProcessCost operator-(const ProcessCost& earlier) const {
        return {StatMs - earlier.StatMs, SchedMs - earlier.SchedMs, Switches - earlier.Switches};
    }
};
