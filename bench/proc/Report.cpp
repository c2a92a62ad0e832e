/*
 * Collects benchmark figures into sections of rows, each row holding one cell per column with the
 * runs behind it. It renders them as an aligned text table or as JSON. Section opens a part that
 * later Add calls fill, and Print and Json walk the parts in order. Both outputs also report the
 * machine, from /proc/cpuinfo and Qt's system information. A figure is always the median of its
 * runs: the text adds the spread and the shares, while the JSON adds the raw runs and the goal.
 */
#include "Report.h"

#include "Runs.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // Returns the text after ": " on the first line that starts with model name, or unknown when
    // no such line exists.
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

QJsonObject Machine() {
    QJsonObject m;
    m["cpu"] = QString::fromStdString(CpuModel());
    m["cores"] = QThread::idealThreadCount();
    m["kernel"] = QSysInfo::kernelVersion();
    m["os"] = QSysInfo::prettyProductName();
    m["qt"] = QString::fromLatin1(qVersion());
    m["compiler"] = QStringLiteral("g++ " __VERSION__);
    // Taken each time Machine runs, which is whenever Print or Json is called.
    m["load_average_at_end"] = LoadNow();
    return m;
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

QJsonArray Array(const std::vector<double>& values) {
    QJsonArray a;
    for (double v : values)
        a.append(v);
    return a;
}

} // namespace

void Report::Section(const std::string& title, const std::string& note,
                     std::vector<std::string> columns, double loadLow, double loadHigh) {
    // Rows added afterwards go to this section, which is now the last in Parts.
    Parts.push_back({title, note, std::move(columns), loadLow, loadHigh, {}});
}

void Report::Add(const std::string& name, const std::string& unit, std::vector<Cell> cells,
                 int decimals, const std::string& note, std::optional<Goal> goal, bool key) {
    // A row added before any section gets an untitled one with a single unnamed column and no
    // load.
    if (Parts.empty()) Section({}, {}, {""}, -1, -1);
    Parts.back().Rows.push_back(
        {name, unit, note, std::move(cells), decimals, std::move(goal), key});
}

void Report::Add(const std::string& name, double value, const std::string& unit, int decimals,
                 const std::string& note) {
    // One run of one value in a single cell, with no goal and not a key row.
    Add(name, unit, {Cell{{value}}}, decimals, note);
}

std::string Report::CellText(const Row& row, size_t column, bool spread) {
    // A missing column, or a cell without runs, prints as -.
    if (column >= row.Cells.size() || row.Cells[column].Runs.empty()) return "-";
    const Cell& c = row.Cells[column];
    const double median = Median(c.Runs);
    std::string text = Fixed(median, row.Decimals) + (row.Unit.empty() ? "" : " " + row.Unit);
    // The spread is half the range over the median's magnitude, in percent. Runs of 9, 10 and 12
    // ms with one decimal print as 10.0 ms ±15%. The spread is left out for a single run or a zero
    // median.
    if (spread && c.Runs.size() > 1 && median != 0) {
        const auto [lo, hi] = std::minmax_element(c.Runs.begin(), c.Runs.end());
        text += " ±" + Fixed((*hi - *lo) / 2 / std::fabs(median) * 100, 0) + "%";
    }
    // Shares print with two decimals as (line / floor), with a - for whichever one is absent. When
    // both are absent, nothing is added.
    if (c.LineShare >= 0 || c.FloorShare >= 0)
        text += " (" + (c.LineShare >= 0 ? Fixed(c.LineShare, 2) : std::string("-")) + " / " +
                (c.FloorShare >= 0 ? Fixed(c.FloorShare, 2) : std::string("-")) + ")";
    return text;
}

std::string Report::GoalText(const Row& row) {
    if (!row.Target) return {};
    return "goal " + row.Target->Text + ": " + (row.Target->Met ? "met" : "MISSED");
}

std::string Report::LoadText(const Part& part) {
    // A negative low load means the section has none. A range is shown only when the high exceeds
    // the low, as in load 0.42-0.85.
    if (part.LoadLow < 0) return {};
    // Appended piece by piece: g++ 12 takes "-" + std::string for an overlapping copy.
    std::string text = "load " + Fixed(part.LoadLow, 2);
    if (part.LoadHigh > part.LoadLow) text.append("-").append(Fixed(part.LoadHigh, 2));
    return text;
}

// Columns as wide as their widest cell, the names as wide as the longest.
void Report::PrintPart(std::FILE* out, const Part& p) {
    // Names take at least 8 characters. Each column is as wide as its header or its widest cell
    // text, spread included, so every cell is formatted once for width and once for printing.
    size_t nameWidth = 8;
    std::vector<size_t> widths(p.Columns.size(), 0);
    for (size_t c = 0; c < p.Columns.size(); ++c)
        widths[c] = p.Columns[c].size();
    for (const Row& r : p.Rows) {
        nameWidth = std::max(nameWidth, r.Name.size());
        for (size_t c = 0; c < widths.size(); ++c)
            widths[c] = std::max(widths[c], CellText(r, c, true).size());
    }
    std::fprintf(out, "\n%s\n", p.Title.c_str());
    const std::string load = LoadText(p);
    if (!p.Note.empty() || !load.empty())
        std::fprintf(out, "  %s%s%s\n", p.Note.c_str(),
                     !p.Note.empty() && !load.empty() ? "; " : "", load.c_str());
    // A section with one column, such as the {""} that Add creates, prints no header line.
    if (p.Columns.size() > 1) {
        std::fprintf(out, "  %-*s", int(nameWidth), "");
        for (size_t c = 0; c < widths.size(); ++c)
            std::fprintf(out, "  %*s", int(widths[c]), p.Columns[c].c_str());
        std::fprintf(out, "\n");
    }
    for (const Row& r : p.Rows) {
        std::fprintf(out, "  %-*s", int(nameWidth), r.Name.c_str());
        for (size_t c = 0; c < widths.size(); ++c)
            std::fprintf(out, "  %*s", int(widths[c]), CellText(r, c, true).c_str());
        // The goal comes first, then the note, joined by a semicolon only when both exist.
        const std::string tail = GoalText(r) + (r.Target && !r.Note.empty() ? "; " : "") + r.Note;
        std::fprintf(out, "%s%s\n", tail.empty() ? "" : "  ", tail.c_str());
    }
}

void Report::Print(std::FILE* out) const {
    const QJsonObject m = Machine();
    std::fprintf(out, "Machine: %s, %d cores, %s, Linux %s, Qt %s\n",
                 qPrintable(m["cpu"].toString()), m["cores"].toInt(),
                 qPrintable(m["os"].toString()), qPrintable(m["kernel"].toString()),
                 qPrintable(m["qt"].toString()));
    std::fprintf(out, "Each figure is the median of its runs; ±: half the range of the runs; "
                      "(a / b): its share of the line's limit / of its design's floor, 1.00 at "
                      "the limit; load: the 1-minute load average over the runs.\n");
    for (const Part& p : Parts)
        PrintPart(out, p);
    std::fprintf(out, "\n");
}

// One JSON object for each cell of the part that has a value.
void Report::JsonFigures(const Part& p, QJsonArray& figures) {
    for (const Row& r : p.Rows)
        for (size_t c = 0; c < r.Cells.size(); ++c) {
            const Cell& cell = r.Cells[c];
            if (cell.Runs.empty()) continue;
            QJsonObject o;
            o["section"] = QString::fromStdString(p.Title);
            o["name"] = QString::fromStdString(r.Name);
            // The column name is written only when the section names it, so single-column sections
            // omit it.
            if (c < p.Columns.size() && !p.Columns[c].empty())
                o["column"] = QString::fromStdString(p.Columns[c]);
            o["value"] = Median(cell.Runs);
            o["runs"] = Array(cell.Runs);
            o["unit"] = QString::fromStdString(r.Unit);
            if (cell.LineShare >= 0) o["share_of_line_limit"] = cell.LineShare;
            if (cell.FloorShare >= 0) o["share_of_design_floor"] = cell.FloorShare;
            if (!r.Note.empty()) o["note"] = QString::fromStdString(r.Note);
            if (r.Target) {
                o["goal"] = QString::fromStdString(r.Target->Text);
                o["goal_met"] = r.Target->Met;
            }
            // The load goes out as a [low, high] pair whenever the section has one, even when both
            // values are equal.
            if (p.LoadLow >= 0) o["load"] = Array({p.LoadLow, p.LoadHigh});
            figures.append(o);
        }
}

std::string Report::Json() const {
    QJsonObject root;
    // The date is taken in UTC at the moment Json is called.
    root["date"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    root["machine"] = Machine();
    QJsonArray figures;
    for (const Part& p : Parts)
        JsonFigures(p, figures);
    root["figures"] = figures;
    return QJsonDocument(root).toJson().toStdString();
}
