/*
 * Reads the machine's 1-minute load and takes medians for Runs, which keeps every run's figures by
 * column and name and the lowest and highest load seen over the runs.
 */
#include "Runs.h"

#include <algorithm>
#include <fstream>

double LoadNow() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return one;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<double> Runs::Of(const std::string& column, const std::string& name) const {
    const auto found = Values.find({column, name});
    return found == Values.end() ? std::vector<double>() : found->second;
}

void Runs::NoteLoad() {
    const double load = LoadNow();
    if (load < 0) return;
    Low = Low < 0 ? load : std::min(Low, load);
    High = std::max(High, load);
}
