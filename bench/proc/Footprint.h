#pragma once

#include <string>

// Cost at rest and under load: CPU of the idle gateway, and its resident memory at idle,
// with requests queued behind a device that never answers, and after the operator's flush.
struct FootprintResult {
    bool Ok = false;
    double IdleSeconds = 0;
    double IdleCpuPercent = 0; // of one core
    double IdleWakeupsPerSecond = 0;
    long IdleRssKb = 0;
    size_t Queued = 0;
    long QueuedRssKb = 0;
    long FlushedRssKb = 0;
};
FootprintResult MeasureFootprint(const std::string& binary, double idleSeconds, size_t requests);
