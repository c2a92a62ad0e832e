#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// The 1-minute load average of /proc/loadavg: how busy the machine was while a figure was
// taken, so that a reader can tell a noisy one.
double LoadNow();

// The median of values (the mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> values);

// The figures of the repeated runs of one phase, by column (classic, event, or one unnamed)
// and name, and the load of the machine over the runs.
class Runs {
public:
    void Add(const std::string& column, const std::string& name, double value) {
        Values[{column, name}].push_back(value);
    }
    // Every run's value, in the order of the runs; empty when none was taken.
    std::vector<double> Of(const std::string& column, const std::string& name) const;
    double MedianOf(const std::string& column, const std::string& name) const {
        return Median(Of(column, name));
    }
    // Called at the start and the end of each run.
    void NoteLoad();
    double LoadLow() const { return Low; }
    double LoadHigh() const { return High; }

private:
    std::map<std::pair<std::string, std::string>, std::vector<double>> Values;
    double Low = -1, High = -1;
};
