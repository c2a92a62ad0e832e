// Intake without a kernel drop: the gateway process headless, and a gateway with its operator
// window in this process, each with its traces off and on side by side.

#include "Intake.h"
#include "PhaseCommon.h"
#include "Phases.h"

#include <algorithm>

using namespace Phase;

namespace {

// Indexed by the bool traces in Repeat: false gives the first column, true the second.
const char* const TraceColumns[] = {"traces off", "traces on"};

// One cell per column, holding every run's value of the named figure.
std::vector<Cell> Both(const Runs& runs, const std::string& name) {
    return {Cell{runs.Of(TraceColumns[0], name)}, Cell{runs.Of(TraceColumns[1], name)}};
}

double TrialSeconds(const PhaseOptions& o) {
    return o.Quick ? 1.5 : 3.0;
}

// Calls m RunCount times for each trace setting, off before on within each run. Its arguments are
// the trace setting, the trial length and the narrowing steps.
template <class Measure> Runs Repeat(const PhaseOptions& o, const std::string& what, Measure m) {
    Runs runs;
    for (int run = 1; run <= o.RunCount; ++run)
        for (bool traces : {false, true}) {
            Progress("intake, " + what + ", " + TraceColumns[traces] + ", run " +
                     std::to_string(run));
            // Load is noted before and after each measurement; the section shows the lowest and
            // highest it saw.
            runs.NoteLoad();
            // Quick mode uses 2 narrowing steps and 1.5 s trials; otherwise 4 steps and 3 s
            // trials.
            const IntakeResult r = m(traces, TrialSeconds(o), o.Quick ? 2 : 4);
            runs.NoteLoad();
            runs.Add(TraceColumns[traces], "max", r.MaxRate);
            runs.Add(TraceColumns[traces], "uimax", r.UiUsAtMax);
            runs.Add(TraceColumns[traces], "uifixed", r.UiUsAtFixed);
            // Stored as 1 or 0 so that Note can take its median.
            runs.Add(TraceColumns[traces], "senderbound", r.SenderBound ? 1 : 0);
        }
    return runs;
}

std::string Note(const PhaseOptions& o, const Runs& runs) {
    // The remark is added if either column's median is above zero.
    const bool bound = Median(runs.Of(TraceColumns[0], "senderbound")) > 0 ||
                       Median(runs.Of(TraceColumns[1], "senderbound")) > 0;
    return Fixed(TrialSeconds(o), 1) + " s trials, the rate doubled from " + Fixed(FixedRate, 0) +
           "/s and then narrowed, " + RunsText(o.RunCount) +
           "; a datagram's cost: the main thread's CPU time" +
           (bound ? "; the sender, not the gateway, set the highest rate" : "");
}

void Rows(Report& report, const Runs& runs, bool goals) {
    const auto median = [&](int column, const char* name) {
        return runs.MedianOf(TraceColumns[column], name);
    };
    std::optional<Report::Goal> rate, ui;
    if (goals) {
        // Both medians must meet their bounds, for example 120,000/s off and 40,000/s on fails.
        rate = Report::Goal{"off >= 100,000/s, on >= 50,000/s",
                            median(0, "max") >= 100000 && median(1, "max") >= 50000};
        // A median of 0 fails too: a gateway that did not start gives an empty result, whose
        // figures are all 0.
        ui = Report::Goal{"on <= 10 us", median(1, "uifixed") > 0 && median(1, "uifixed") <= 10};
    }
    // Rates are shown with no decimals, and microseconds with two.
    report.Add("highest rate without a kernel drop", "/s", Both(runs, "max"), 0, {}, rate, true);
    report.Add("main thread a datagram at " + Fixed(FixedRate, 0) + "/s", "us",
               Both(runs, "uifixed"), 2, {}, ui, true);
    report.Add("main thread a datagram at the highest rate", "us", Both(runs, "uimax"), 2);
}

// The same figures of the previous release and of this one, a row for each trace setting.
void BeforeAndAfter(Report& report, const PhaseOptions& o, const Runs& now) {
    // The baseline binary goes through the same repeats, trial lengths and steps as the current
    // one.
    const Runs before = Repeat(o, "previous release", [&](bool traces, double seconds, int steps) {
        return MeasureProcessIntake(o.Baseline, traces, seconds, steps);
    });
    // The current binary is named by the text after its last '/'. With no '/', find_last_of gives
    // npos, and npos + 1 wraps to 0, so the whole path is used. The load range spans both sets of
    // runs.
    report.Section("Intake of 8-byte requests, the previous release and this one (headless)",
                   "before: the gateway binary given with --baseline, headless; now: " +
                       o.Gateway.substr(o.Gateway.find_last_of('/') + 1) + "; " + Note(o, before),
                   {"before", "now"}, std::min(before.LoadLow(), now.LoadLow()),
                   std::max(before.LoadHigh(), now.LoadHigh()));
    // Each trace setting gets its own pair of rows, with the baseline in the first column and the
    // current binary in the second.
    for (int column = 0; column < 2; ++column) {
        const std::string traces = std::string(", ") + TraceColumns[column];
        const auto both = [&](const char* name) {
            return std::vector<Cell>{Cell{before.Of(TraceColumns[column], name)},
                                     Cell{now.Of(TraceColumns[column], name)}};
        };
        report.Add("highest rate without a kernel drop" + traces, "/s", both("max"), 0, {}, {},
                   true);
        report.Add("loop thread a datagram at " + Fixed(FixedRate, 0) + "/s" + traces, "us",
                   both("uifixed"), 2, {}, {}, true);
    }
}

} // namespace

void IntakePhase(Report& report, const PhaseOptions& o) {
    const Runs runs = Repeat(o, "gateway process", [&](bool traces, double seconds, int steps) {
        return MeasureProcessIntake(o.Gateway, traces, seconds, steps);
    });
    report.Section("Intake of 8-byte requests, gateway process (headless, the gateway's own "
                   "trace options)",
                   Note(o, runs), {TraceColumns[0], TraceColumns[1]}, runs.LoadLow(),
                   runs.LoadHigh());
    Rows(report, runs, true);
    // The before-and-after section appears only when a baseline binary was given.
    if (!o.Baseline.empty()) BeforeAndAfter(report, o, runs);
}

void WindowPhase(Report& report, const PhaseOptions& o) {
    // MeasureWindowIntake already takes the trace setting, trial length and steps, so it is passed
    // as the measurement directly.
    const Runs runs = Repeat(o, "gateway with its window in-process", MeasureWindowIntake);
    report.Section("Intake of 8-byte requests, operator window in-process (its trace boxes)",
                   Note(o, runs), {TraceColumns[0], TraceColumns[1]}, runs.LoadLow(),
                   runs.LoadHigh());
    // The window phase reports the same rows as the process phase, but without goals.
    Rows(report, runs, false);
}
