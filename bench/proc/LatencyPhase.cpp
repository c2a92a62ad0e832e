// Transaction latency in both timings, side by side.

#include "PhaseCommon.h"
#include "Phases.h"

#include <iterator>

using namespace Phase;

namespace {

// One measured transaction shape: the line it runs on, the request payload and reply frame sizes,
// and the transactions a run takes in full and in quick mode. Line is a reference, so each entry
// must name a line object that outlives the table.
struct Case {
    const LineFraming& Line;
    size_t Request, Reply; // bytes of the request's payload and of the reply frame
    size_t Samples, QuickSamples;
};
// 115 bytes is the longest payload of a request that names 127.0.0.1 for its reply (the first
// 128 bytes of a datagram count); 255 the longest frame.
const Case Cases[] = {
    {Slow, 8, 8, 200, 40},
    {Slow, 115, 255, 50, 10},
    {Fast, 8, 8, 200, 40},
};

// Section and RunLine both build the shape here, so the wire time in a section's heading is the
// one the figures were measured against.
PacedDevice::Shape ShapeOf(const Case& c) {
    PacedDevice::Shape shape;
    shape.RequestBytes = c.Request;
    shape.ReplyFrameBytes = c.Reply;
    shape.TurnaroundMs = TurnaroundMs;
    return shape;
}

// Each figure is stored under the timing's name, which becomes its column. The "line" figure is
// the caller's lineMs, which is wire plus turnaround.
void Record(Runs& runs, Timing timing, const LatencyResult& r, double lineMs) {
    const char* c = TimingName(timing);
    runs.Add(c, "total50", r.TotalP50);
    runs.Add(c, "total99", r.TotalP99);
    runs.Add(c, "floor50", r.FloorP50);
    runs.Add(c, "floor99", r.FloorP99);
    runs.Add(c, "line", lineMs);
    runs.Add(c, "over50", r.OverheadP50);
    runs.Add(c, "over99", r.OverheadP99);
    // Only event timing waits for a quiet gap, so classic gets no gapwait figure and its cell in
    // that row stays empty.
    if (timing == Timing::Event) runs.Add(c, "gapwait", r.GapWaitMean);
    runs.Add(c, "in50", r.InP50);
    runs.Add(c, "out50", r.OutP50);
    runs.Add(c, "out99", r.OutP99);
}

// Classic is unchanged while its overhead stays within a tenth of what its passes set.
constexpr double ClassicTolerance = 0.1;

// Runs once per case, after every run is done. failed is the sum of Errors over all runs and both
// timings, and samples is the count a single run took.
void Section(Report& report, const Case& c, const Runs& runs, size_t failed, int runCount,
             size_t samples) {
    const PacedDevice::Shape shape = ShapeOf(c);
    const double wire = WireMs(c.Line, shape);
    const Design event = DesignOf(Timing::Event, c.Line);
    report.Section("Latency, " + std::to_string(c.Request) + "-byte request and " +
                       std::to_string(c.Reply) + "-byte reply frame at " + c.Line.Name(),
                   "line " + Fixed(wire, 1) + " ms + turnaround " + std::to_string(TurnaroundMs) +
                       " ms; event gap " + Fixed(event.GapMs, 2) + " ms; " +
                       std::to_string(samples) + " transactions a run, " + RunsText(runCount) +
                       ", " + std::to_string(failed) + " failed",
                   {"classic", "event"}, runs.LoadLow(), runs.LoadHigh());
    // Only the 8-byte request with the 8-byte frame sets a goal for event timing; the larger cases
    // check classic alone.
    const bool small = c.Request == 8 && c.Reply == 8;
    report.Add("transaction p50", "ms", Cells(runs, "total50", Better::Lower, "line", "floor50"), 1,
               {}, {}, true);
    report.Add("transaction p99", "ms", Cells(runs, "total99", Better::Lower, "line", "floor99"));
    // Classic passes when its figure lies within a tenth of the design value. For p50 that is 75 ±
    // 7.5, so 67.5 to 82.5 ms. Event only needs to stay at or below eventAtMost; -1e9 leaves it
    // without a lower bound.
    const auto goal = [&](const std::string& name, double classic, double eventAtMost) {
        const double tolerance = classic * ClassicTolerance;
        const bool classicOk =
            Within(runs, Timing::Classic, name, classic - tolerance, classic + tolerance);
        // Both parts named, the one missed marked, so a reader sees which timing it was.
        const std::string classicText = "classic " + Fixed(classic, 1) + " ± " +
                                        Fixed(tolerance, 1) + " ms" +
                                        (classicOk ? "" : " (missed)");
        if (!small) return Report::Goal{classicText, classicOk};
        const bool eventOk = Within(runs, Timing::Event, name, -1e9, eventAtMost);
        return Report::Goal{"event <= " + Fixed(eventAtMost, 0) + " ms" +
                                (eventOk ? "" : " (missed)") + ", " + classicText,
                            classicOk && eventOk};
    };
    // The event goals are 1 ms at p50 and 3 ms at p99. The classic goals are the pass figures from
    // Design.
    report.Add("overhead p50", "ms", Cells(runs, "over50"), 2,
               "over line + turnaround (+ the gap still to run, event)",
               goal("over50", Design::ClassicP50, 1), true);
    report.Add("overhead p99", "ms", Cells(runs, "over99"), 2, {},
               goal("over99", Design::ClassicP99, 3), true);
    report.Add("  gap still to run when a request came, mean", "ms", Cells(runs, "gapwait"), 2);
    report.Add("  send -> request on the line, p50", "ms", Cells(runs, "in50"), 2);
    report.Add("  last reply byte -> client, p50", "ms", Cells(runs, "out50"), 2);
    report.Add("  last reply byte -> client, p99", "ms", Cells(runs, "out99"), 2);
}

} // namespace

namespace {

// The cases of one line in one timing, on one gateway.
void RunLine(const PhaseOptions& o, const LineFraming& line, Timing t, std::vector<Runs>& runs,
             std::vector<size_t>& failed) {
    // When the gateway cannot start, this line and timing add nothing for this run, so the case
    // has fewer runs behind its medians.
    const auto s = Start(o.Gateway, t, line);
    if (!s) return;
    for (size_t i = 0; i < std::size(Cases); ++i) {
        const Case& c = Cases[i];
        // Cases are matched to the running gateway by baud alone.
        if (c.Line.Baud != line.Baud) continue;
        // The load is noted before and after the measurement, so the load range in the section
        // heading covers the time the figures were taken.
        runs[i].NoteLoad();
        const PacedDevice::Shape shape = ShapeOf(c);
        const LatencyResult r =
            MeasureLatency(*s, o.Quick ? c.QuickSamples : c.Samples, shape, DesignOf(t, line));
        runs[i].NoteLoad();
        Record(runs[i], t, r, WireMs(line, shape) + TurnaroundMs);
        failed[i] += r.Errors;
    }
}

} // namespace

// The loop order is run, then line, then timing, with a fresh gateway each time. A case's classic
// and event runs therefore alternate instead of coming in one block.
void LatencyPhase(Report& report, const PhaseOptions& o) {
    constexpr size_t count = std::size(Cases);
    std::vector<Runs> runs(count);
    std::vector<size_t> failed(count, 0);
    for (int run = 1; run <= o.RunCount; ++run)
        for (const LineFraming* line : {&Slow, &Fast})
            for (Timing t : Timings) {
                Progress("latency, " + line->Name() + ", " + TimingName(t) + " timing, run " +
                         std::to_string(run));
                RunLine(o, *line, t, runs, failed);
            }
    // The sample count is chosen the same way as in RunLine, so the heading states what each run
    // actually took.
    for (size_t i = 0; i < count; ++i)
        Section(report, Cases[i], runs[i], failed[i], o.RunCount,
                o.Quick ? Cases[i].QuickSamples : Cases[i].Samples);
}
