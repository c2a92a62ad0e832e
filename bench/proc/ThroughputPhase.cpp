// Bus throughput in both timings, side by side, at two line speeds.

#include "PhaseCommon.h"
#include "Phases.h"

using namespace Phase;

namespace {

// Clients keeping the gateway's queue full.
constexpr int Clients = 4;

PacedDevice::Shape Shape() {
    PacedDevice::Shape shape;
    shape.TurnaroundMs = TurnaroundMs;
    return shape;
}

double Seconds(const PhaseOptions& o) {
    return o.Quick ? 4 : 10;
}

// share is the median rate over the median limit for a timing, 0 with no limit figure. On the Slow
// line classic must reach 0.95 of its passes' limit and event 0.97 of its design's and 0.85 of the
// line's; on any other line only event >= 0.80 of the line's. For example 95/s against a line
// limit of 110/s gives 0.86.
Report::Goal GoalAt(const LineFraming& line, const Runs& runs) {
    const auto share = [&](Timing t, const char* limit) {
        const double l = runs.MedianOf(TimingName(t), limit);
        return l > 0 ? runs.MedianOf(TimingName(t), "rate") / l : 0;
    };
    // The classic passes set a hard limit that a working gateway all but reaches.
    const bool classic = share(Timing::Classic, "floor") >= 0.95;
    if (line.Baud == Slow.Baud)
        return {"event >= 0.97 of the gap's limit and >= 0.85 of the line's; classic >= 0.95 "
                "of its passes'",
                classic && share(Timing::Event, "floor") >= 0.97 &&
                    share(Timing::Event, "line") >= 0.85};
    return {"event >= 0.80 of the line's limit", share(Timing::Event, "line") >= 0.80};
}

// Wrong replies and resent requests summed over all runs and timings of one line, for the
// section's note.
struct Trouble {
    size_t Failed = 0, Resent = 0;
};

void Section(Report& report, const LineFraming& line, const Runs& runs, const Trouble& trouble,
             const PhaseOptions& o) {
    report.Section("Bus throughput, " + std::to_string(Clients) +
                       " clients keeping the queue full, 8-byte requests and reply frames at " +
                       line.Name(),
                   "turnaround " + std::to_string(TurnaroundMs) + " ms; " + Fixed(Seconds(o), 0) +
                       " s a run after 2 s of warm-up, " + RunsText(o.RunCount) + ", " +
                       std::to_string(trouble.Failed) + " wrong replies, " +
                       std::to_string(trouble.Resent) + " requests sent again after " +
                       std::to_string(ThroughputResult::ResendMs) + " ms without a reply",
                   {"classic", "event"}, runs.LoadLow(), runs.LoadHigh());
    // The rate row carries the shares of the line's and the design's limits beside it.
    report.Add("transactions a second", "/s", Cells(runs, "rate", Better::Higher, "line", "floor"),
               1, {}, GoalAt(line, runs), true);
    report.Add("  limit of the line (wire + turnaround)", "/s", Cells(runs, "line"));
    report.Add("  limit of the design", "/s", Cells(runs, "floor"), 1,
               "classic: 50 ms passes; event: wire + turnaround + gap");
}

} // namespace

void ThroughputPhase(Report& report, const PhaseOptions& o) {
    Runs slow, fast;
    Trouble troubleSlow, troubleFast;
    // Each run covers both lines and both timings before the next, so a drift in the machine's
    // load spreads over all of them.
    for (int run = 1; run <= o.RunCount; ++run)
        for (const LineFraming* line : {&Slow, &Fast})
            for (Timing t : Timings) {
                Progress("bus throughput, " + line->Name() + ", " + TimingName(t) +
                         " timing, run " + std::to_string(run));
                // Separate Runs for each line, so each section's medians and load range cover its
                // own line only.
                Runs& runs = line == &Slow ? slow : fast;
                const auto s = Start(o.Gateway, t, *line);
                // A gateway that does not start adds no figure, so that timing's medians come from
                // fewer runs.
                if (!s) continue;
                runs.NoteLoad();
                const ThroughputResult r =
                    MeasureThroughput(*s, Clients, Seconds(o), Shape(), DesignOf(t, *line));
                runs.NoteLoad();
                runs.Add(TimingName(t), "rate", r.PerSecond);
                runs.Add(TimingName(t), "line", r.LineLimit);
                runs.Add(TimingName(t), "floor", r.FloorLimit);
                Trouble& trouble = line == &Slow ? troubleSlow : troubleFast;
                trouble.Failed += r.Errors;
                trouble.Resent += r.Resent;
            }
    Section(report, Slow, slow, troubleSlow, o);
    Section(report, Fast, fast, troubleFast, o);
}
