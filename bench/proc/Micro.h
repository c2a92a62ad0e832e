#pragma once

#include <map>
#include <string>
#include <vector>

class Report;

// The figures of a Google Benchmark JSON file (--benchmark_out): nanoseconds an item for each
// repetition of each benchmark, and the machine's load when they began.
struct MicroResults {
    std::map<std::string, std::vector<double>> NsPerItem;
    double Load = -1;

    bool Read(const std::string& path);
    // The load when they began and now, the lower and the higher.
    double LoadLow() const;
    double LoadHigh() const;
};

// The micro-benchmark rows, and the observability row: intake with the exchange's statistics
// kept against not kept.
void AddMicro(Report& report, const MicroResults& micro);
