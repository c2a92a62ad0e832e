// The short tables for the README: the key rows of each section, one table for the sections
// with the same columns (classic and event; traces off and on; one figure).

#include "Report.h"

#include "Runs.h"

#include <QDate>

#include <algorithm>

namespace {

// Turns each '|' into "\|" so that a name or figure cannot end a Markdown table cell early; the
// search resumes two characters on, past the new backslash and the pipe, so an escaped pipe is not
// escaped again. For example "a|b" becomes "a\|b".
std::string Escaped(std::string text) {
    for (size_t i = 0; (i = text.find('|', i)) != std::string::npos; i += 2)
        text.replace(i, 1, "\\|");
    return text;
}

} // namespace

// The header has a "What" cell, one cell for each figure column and a closing "Goal" cell, so its
// separator row has columns.size() + 2 cells; the unnamed column of one-figure sections is headed
// "Figure".
std::string Report::MarkdownHeader(const std::vector<std::string>& columns) {
    std::string out = "\n| What |";
    for (const std::string& c : columns)
        out += " " + (c.empty() ? std::string("Figure") : c) + " |";
    out += " Goal |\n|---|";
    for (size_t c = 0; c < columns.size(); ++c)
        out += "---|";
    return out + "---|\n";
}

std::string Report::MarkdownRow(const Row& r, size_t columns) {
    std::string out = "| " + Escaped(r.Name) + " |";
    for (size_t c = 0; c < columns; ++c)
        out.append(" ").append(Escaped(CellText(r, c, false))).append(" |");
    out.append(" ");
    if (r.Target) {
        // A goal of several parts marks the part it missed itself.
        const bool marked = r.Target->Text.find("(missed)") != std::string::npos;
        // " (missed)" is added only when the goal was not met and its text does not already carry
        // that mark.
        out.append(Escaped(r.Target->Text)).append(r.Target->Met || marked ? "" : " (missed)");
    }
    return out + " |\n";
}

void Report::MarkdownTable(std::string& out, const std::vector<std::string>& columns) const {
    bool header = false;
    for (const Part& p : Parts) {
        const bool keys =
            std::any_of(p.Rows.begin(), p.Rows.end(), [](const Row& r) { return r.Key; });
        // A section goes into this table only if it has at least one key row and exactly this set
        // of columns; the header is written before the first such section only.
        if (!keys || p.Columns != columns) continue;
        if (!header) out += MarkdownHeader(columns);
        header = true;
        const std::string load = LoadText(p);
        out += "| *" + Escaped(p.Title) + "*" + (load.empty() ? "" : " (" + load + ")") + " |";
        // Empty cells for every figure column plus the goal (columns.size() + 1), so the title row
        // has as many cells as the header.
        for (size_t c = 0; c <= columns.size(); ++c)
            out += " |";
        out += "\n";
        for (const Row& r : p.Rows)
            if (r.Key) out += MarkdownRow(r, columns.size());
    }
}

std::string Report::Markdown() const {
    std::string out = "Figures of `scripts/bench` (" +
                      QDate::currentDate().toString(Qt::ISODate).toStdString() +
                      "), each the median of its runs; (a / b): its share of the line's limit / "
                      "of what its design allows, 1.00 at the limit. Load: the 1-minute load "
                      "average over the runs.\n";
    // Each distinct set of columns, in the order it first appears, gives one table; for example
    // sections with {""} and {"classic", "event"} give two tables.
    std::vector<std::vector<std::string>> sets;
    for (const Part& p : Parts)
        if (std::find(sets.begin(), sets.end(), p.Columns) == sets.end()) sets.push_back(p.Columns);
    for (const auto& columns : sets)
        MarkdownTable(out, columns);
    return out;
}
