// Intake without a kernel drop: the gateway process headless, and a gateway with its operator
// window in this process, each with its traces off and on side by side.

#include "Intake.h"
#include "PhaseCommon.h"
#include "Phases.h"

using namespace Phase;

namespace {

const char* const TraceColumns[] = {"traces off", "traces on"};

std::vector<Cell> Both(const Runs& runs, const std::string& name) {
    return {Cell{runs.Of(TraceColumns[0], name)}, Cell{runs.Of(TraceColumns[1], name)}};
}

double TrialSeconds(const PhaseOptions& o) {
    return o.Quick ? 1.5 : 3.0;
}

template <class Measure> Runs Repeat(const PhaseOptions& o, const std::string& what, Measure m) {
    Runs runs;
    for (int run = 1; run <= o.RunCount; ++run)
        for (bool traces : {false, true}) {
            Progress("intake, " + what + ", " + TraceColumns[traces] + ", run " +
                     std::to_string(run));
            runs.NoteLoad();
            const IntakeResult r = m(traces, TrialSeconds(o), o.Quick ? 2 : 4);
            runs.NoteLoad();
            runs.Add(TraceColumns[traces], "max", r.MaxRate);
            runs.Add(TraceColumns[traces], "uimax", r.UiUsAtMax);
            runs.Add(TraceColumns[traces], "uifixed", r.UiUsAtFixed);
            runs.Add(TraceColumns[traces], "senderbound", r.SenderBound ? 1 : 0);
        }
    return runs;
}

std::string Note(const PhaseOptions& o, const Runs& runs) {
    const bool bound = Median(runs.Of(TraceColumns[0], "senderbound")) > 0 ||
                       Median(runs.Of(TraceColumns[1], "senderbound")) > 0;
    return Fixed(TrialSeconds(o), 1) + " s trials, the rate doubled from " + Fixed(FixedRate, 0) +
           "/s and then narrowed, " + RunsText(o.RunCount) + "; UI: the main thread's CPU time" +
           (bound ? "; the sender, not the gateway, set the highest rate" : "");
}

void Rows(Report& report, const Runs& runs, bool goals) {
    const auto median = [&](int column, const char* name) {
        return runs.MedianOf(TraceColumns[column], name);
    };
    std::optional<Report::Goal> rate, ui;
    if (goals) {
        rate = Report::Goal{"off >= 100,000/s, on >= 50,000/s",
                            median(0, "max") >= 100000 && median(1, "max") >= 50000};
        ui = Report::Goal{"on <= 10 us", median(1, "uifixed") > 0 && median(1, "uifixed") <= 10};
    }
    report.Add("highest rate without a kernel drop", "/s", Both(runs, "max"), 0, {}, rate, true);
    report.Add("UI thread a datagram at " + Fixed(FixedRate, 0) + "/s", "us", Both(runs, "uifixed"),
               2, {}, ui, true);
    report.Add("UI thread a datagram at the highest rate", "us", Both(runs, "uimax"), 2);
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
}

void WindowPhase(Report& report, const PhaseOptions& o) {
    const Runs runs = Repeat(o, "gateway with its window in-process", MeasureWindowIntake);
    report.Section("Intake of 8-byte requests, operator window in-process (its trace boxes)",
                   Note(o, runs), {TraceColumns[0], TraceColumns[1]}, runs.LoadLow(),
                   runs.LoadHigh());
    Rows(report, runs, false);
}
