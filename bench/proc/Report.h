#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

class QJsonArray;

// One figure in one column: the value of each run (the figure is their median) and, where it
// has them, its shares of the line's limit and of its design's floor (1 = at the limit).
struct Cell {
    std::vector<double> Runs;
    double LineShare = -1;
    double FloorShare = -1;
};

// Every figure of a benchmark run, printed as one table, written as JSON and as a short
// markdown table for the README.
class Report {
public:
    struct Goal {
        std::string Text;
        bool Met = false;
    };

    // Starts a section, one phase or one group of figures: its title, a line that says how
    // they were taken, its columns ({""} for one), and the machine's load over its runs.
    void Section(const std::string& title, const std::string& note,
                 std::vector<std::string> columns, double loadLow, double loadHigh);
    // A row of the current section, a cell per column (a missing one stays empty). Key rows
    // go into the markdown table as well.
    void Add(const std::string& name, const std::string& unit, std::vector<Cell> cells,
             int decimals = 1, const std::string& note = {}, std::optional<Goal> goal = {},
             bool key = false);
    // A row of one value taken once.
    void Add(const std::string& name, double value, const std::string& unit, int decimals = 1,
             const std::string& note = {});

    void Print(std::FILE* out) const;
    std::string Json() const;
    std::string Markdown() const;

private:
    struct Row {
        std::string Name, Unit, Note;
        std::vector<Cell> Cells;
        int Decimals = 1;
        std::optional<Goal> Target;
        bool Key = false;
    };
    struct Part {
        std::string Title, Note;
        std::vector<std::string> Columns;
        double LoadLow = -1, LoadHigh = -1;
        std::vector<Row> Rows;
    };
    static std::string CellText(const Row& row, size_t column, bool spread);
    static std::string GoalText(const Row& row);
    static std::string LoadText(const Part& part);
    static void PrintPart(std::FILE* out, const Part& part);
    static void JsonFigures(const Part& part, QJsonArray& figures);
    static std::string MarkdownHeader(const std::vector<std::string>& columns);
    static std::string MarkdownRow(const Row& row, size_t columns);
    void MarkdownTable(std::string& out, const std::vector<std::string>& columns) const;

    std::vector<Part> Parts;
};
