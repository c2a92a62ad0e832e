#pragma once

#include <optional>

// This process as the system sees it, read when asked (a metrics scrape), cheaply: two small
// files of /proc/self and a count of its open descriptors.
struct OwnProcess {
    double CpuSeconds = 0; // user and system, all threads
    double ResidentBytes = 0;
    double VirtualBytes = 0;
    double StartTimeSeconds = 0; // since the Unix epoch
    double OpenFds = 0;
    double MaxFds = 0; // the soft limit
};

// None where the system does not tell (no /proc).
std::optional<OwnProcess> ReadOwnProcess();
