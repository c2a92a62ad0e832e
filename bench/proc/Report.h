#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Every figure of a benchmark run, printed as one table and written as JSON.
class Report {
public:
    void Add(const std::string& section, const std::string& name, double value,
             const std::string& unit, const std::string& note = {}, int decimals = 1);
    // Takes the figures of a Google Benchmark JSON file (--benchmark_out).
    bool AddMicro(const std::string& path);

    void Print(std::FILE* out) const;
    std::string Json() const;

private:
    struct Row {
        std::string Section, Name, Unit, Note;
        double Value = 0;
        int Decimals = 1;
    };
    std::vector<Row> Rows;
};
