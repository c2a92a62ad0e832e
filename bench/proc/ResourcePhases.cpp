// What the gateway costs at rest and under pressure: CPU and memory, memory over repeated
// floods and flushes, and the bus under a flood of junk.

#include "Footprint.h"
#include "PhaseCommon.h"
#include "Phases.h"

using namespace Phase;

namespace {

constexpr size_t QueuedRequests = 100000;
constexpr int Cycles = 5;
// Half of the intake the gateway is meant to reach with its traces off: a flood that such a
// gateway reads whole, so the figure tells whether reading junk holds up the bus, not how many
// of the clients' requests the kernel drops along with the junk of a larger one.
constexpr double JunkRate = 50000;

std::vector<Cell> One(const Runs& runs, const std::string& name) {
    return {Cell{runs.Of("", name)}};
}

void FloodAndFlush(Report& report, const PhaseOptions& o) {
    Runs runs;
    for (int run = 1; run <= o.RunCount; ++run) {
        Progress("memory over flood-and-flush cycles, run " + std::to_string(run));
        runs.NoteLoad();
        const PressureResult r = MeasureFloodAndFlush(o.Gateway, Cycles);
        runs.NoteLoad();
        if (!r.Ok) {
            std::fprintf(stderr, "  a cycle did not complete\n");
            continue;
        }
        runs.Add("", "full", double(r.FullRssKb) / 1024);
        runs.Add("", "first", double(r.FlushedRssKb.front()) / 1024);
        runs.Add("", "last", double(r.FlushedRssKb.back()) / 1024);
        runs.Add("", "growth", double(r.GrowthKb()));
    }
    report.Section("Memory over flood-and-flush cycles (gateway process)",
                   std::to_string(Cycles) +
                       " cycles of filling the queue to its cap (10,000) "
                       "behind a silent device and flushing it (SIGUSR1); " +
                       RunsText(o.RunCount),
                   {""}, runs.LoadLow(), runs.LoadHigh());
    report.Add("resident memory, queue full (first cycle)", "MB", One(runs, "full"));
    report.Add("resident memory after the first flush", "MB", One(runs, "first"));
    report.Add("resident memory after the last flush", "MB", One(runs, "last"));
    report.Add("growth from the first flush to the last", "kB", One(runs, "growth"), 0, {}, {},
               true);
}

void JunkFlood(Report& report, const PhaseOptions& o) {
    Runs runs;
    PacedDevice::Shape shape;
    shape.TurnaroundMs = TurnaroundMs;
    const double seconds = o.Quick ? 4 : 10;
    for (int run = 1; run <= o.RunCount; ++run) {
        Progress("bus throughput under a junk flood, run " + std::to_string(run));
        const auto s = Start(o.Gateway, Timing::Event, Slow);
        if (!s) continue;
        const Design design = DesignOf(Timing::Event, Slow);
        runs.NoteLoad();
        const ThroughputResult idle = MeasureThroughput(*s, 4, seconds, shape, design);
        const ThroughputResult flood = MeasureThroughput(*s, 4, seconds, shape, design, JunkRate);
        runs.NoteLoad();
        runs.Add("", "idle", idle.PerSecond);
        runs.Add("", "flood", flood.PerSecond);
        runs.Add("", "junk", flood.JunkPerSecond);
        runs.Add("", "drops", double(flood.KernelDrops));
        runs.Add("", "resent", double(flood.Resent));
        if (idle.PerSecond > 0) runs.Add("", "ratio", flood.PerSecond / idle.PerSecond);
    }
    report.Section("Bus throughput under a flood of junk datagrams (event timing, " + Slow.Name() +
                       ", 4 clients)",
                   Fixed(JunkRate, 0) +
                       " junk datagrams a second offered (no payload, or too "
                       "long), " +
                       Fixed(seconds, 0) + " s a measurement; " + RunsText(o.RunCount),
                   {""}, runs.LoadLow(), runs.LoadHigh());
    report.Add("transactions a second, no flood", "/s", One(runs, "idle"));
    report.Add("transactions a second, flooded", "/s", One(runs, "flood"));
    report.Add("  junk datagrams sent a second", "/s", One(runs, "junk"), 0);
    report.Add("  datagrams the kernel dropped at the gateway's socket", "", One(runs, "drops"), 0,
               "more junk than the gateway reads");
    report.Add("  requests sent again after " + std::to_string(ThroughputResult::ResendMs) +
                   " ms without a reply",
               "", One(runs, "resent"), 0, "the kernel dropped them with the junk");
    const double ratio = runs.MedianOf("", "ratio");
    report.Add("flooded / no flood", "", One(runs, "ratio"), 2, {},
               Report::Goal{">= 0.90", ratio >= 0.9}, true);
}

} // namespace

void FootprintPhase(Report& report, const PhaseOptions& o) {
    Runs runs;
    const double idle = o.Quick ? 5 : 10;
    for (int run = 1; run <= o.RunCount; ++run) {
        Progress("cost at rest and with " + std::to_string(QueuedRequests) +
                 " requests queued, run " + std::to_string(run));
        runs.NoteLoad();
        const FootprintResult f = MeasureFootprint(o.Gateway, idle, QueuedRequests);
        runs.NoteLoad();
        runs.Add("", "cpu", f.IdleCpuPercent);
        runs.Add("", "wakeups", f.IdleWakeupsPerSecond);
        runs.Add("", "idle", double(f.IdleRssKb) / 1024);
        if (f.Queued == 0) {
            std::fprintf(stderr, "  the requests were not all queued\n");
            continue;
        }
        runs.Add("", "queued", double(f.QueuedRssKb) / 1024);
        runs.Add("", "perrequest", f.BytesPerRequest());
        if (f.Ok) runs.Add("", "flushed", double(f.FlushedRssKb) / 1024);
    }
    report.Section("Cost at rest and with requests queued (gateway process, headless)",
                   Fixed(idle, 0) + " s at idle; " + std::to_string(QueuedRequests) +
                       " requests queued behind a silent device with --queue-cap 0; " +
                       RunsText(o.RunCount),
                   {""}, runs.LoadLow(), runs.LoadHigh());
    report.Add("CPU at idle", "% of a core", One(runs, "cpu"), 2, {}, {}, true);
    report.Add("wake-ups at idle", "/s", One(runs, "wakeups"), 0);
    report.Add("resident memory at idle", "MB", One(runs, "idle"), 1, {}, {}, true);
    report.Add("resident memory, " + std::to_string(QueuedRequests) + " requests queued", "MB",
               One(runs, "queued"));
    report.Add("bytes a queued request", "B", One(runs, "perrequest"), 0,
               "(queued - idle) / requests", {}, true);
    report.Add("resident memory after the flush (SIGUSR1)", "MB", One(runs, "flushed"));
}

void PressurePhase(Report& report, const PhaseOptions& o) {
    FloodAndFlush(report, o);
    JunkFlood(report, o);
}
