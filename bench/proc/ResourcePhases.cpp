// What the gateway costs at rest and under pressure: CPU and memory, memory over repeated
// floods and flushes, and the bus under a flood of junk.

#include "Footprint.h"
#include "PhaseCommon.h"
#include "Phases.h"
#include "ServiceStart.h"

using namespace Phase;

namespace {

// Requests queued behind a silent device in FootprintPhase, enough that the bytes-a-request figure
// spreads over many requests.
constexpr size_t QueuedRequests = 100000;
// Flood-and-flush cycles a run; the first and last of the flushed figures are reported.
constexpr int Cycles = 5;
// Half of the intake the gateway is meant to reach with its traces off: a flood that such a
// gateway reads whole, so the figure tells whether reading junk holds up the bus, not how many
// of the clients' requests the kernel drops along with the junk of a larger one.
constexpr double JunkRate = 50000;

// A row of one cell holding every run's value of name in the unnamed column, matching the single
// "" column the sections here declare.
std::vector<Cell> One(const Runs& runs, const std::string& name) {
    return {Cell{runs.Of("", name)}};
}

// Each run measures all cycles in one call; a run whose cycle did not complete adds no figure, so
// the medians come from completed runs only. Memory is turned from kB into MB, except the growth,
// which the section reports in kB.
void FloodAndFlush(Report& report, const PhaseOptions& o) {
    Runs runs;
    for (int run = 1; run <= o.RunCount; ++run) {
        Progress("memory over flood-and-flush cycles, run " + std::to_string(run));
        // The load is noted on both sides of the measurement, so the section's load range covers
        // each run, a failed one included.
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

// Each run starts a fresh gateway in event timing on the Slow line and measures four clients'
// throughput first without junk, then with JunkRate junk datagrams a second, on the same gateway;
// a run whose gateway does not start adds nothing.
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
        // The ratio is recorded only when the unflooded rate is positive; for example 190/s
        // flooded against 200/s gives 0.95.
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
    // The median of the per-run ratios, not the ratio of the medians; with no runs Median gives 0,
    // so the goal is missed.
    const double ratio = runs.MedianOf("", "ratio");
    report.Add("flooded / no flood", "", One(runs, "ratio"), 2, {},
               Report::Goal{">= 0.90", ratio >= 0.9}, true);
}

// The service's start and its memory at rest, beside the floor: a bare QCoreApplication
// holding the same UDP socket and serial device.
void ServiceAtRest(Report& report, const PhaseOptions& o) {
    // The gateway's column first and the floor program's second; the loop below and the section
    // keep this order.
    const char* const columns[] = {"quorvaned", "floor"};
    const double idle = o.Quick ? 2 : 4;
    Runs runs;
    for (int run = 1; run <= o.RunCount; ++run)
        for (int c = 0; c < 2; ++c) {
            Progress(std::string("start and memory at rest, ") + columns[c] + ", run " +
                     std::to_string(run));
            runs.NoteLoad();
            const StartResult r = MeasureStart(c == 0 ? o.Gateway : o.Floor, idle);
            runs.NoteLoad();
            if (!r.Ok) continue;
            runs.Add(columns[c], "ready", r.ReadyMs);
            runs.Add(columns[c], "rss", double(r.RssKb) / 1024);
            runs.Add(columns[c], "pss", double(r.PssKb) / 1024);
        }
    // One cell for each column, in the same order as the columns the section declares.
    const auto cells = [&](const char* name) {
        return std::vector<Cell>{Cell{runs.Of(columns[0], name)}, Cell{runs.Of(columns[1], name)}};
    };
    // A goal is judged on the gateway's median only, and counts as missed when no run produced the
    // figure rather than comparing Median's 0 against the limit.
    const auto met = [&](const char* name, double atMost) {
        return !runs.Of(columns[0], name).empty() && runs.MedianOf(columns[0], name) <= atMost;
    };
    report.Section("The service at rest and its start, beside a bare QCoreApplication",
                   "4800 baud on a pseudo-terminal, UDP 0.0.0.0:3776, memory after " +
                       Fixed(idle, 0) +
                       " s at idle; start: from the start of the process to the READY=1 it "
                       "sends to NOTIFY_SOCKET (the floor: on its first event-loop pass); " +
                       RunsText(o.RunCount),
                   {columns[0], columns[1]}, runs.LoadLow(), runs.LoadHigh());
    const bool rssMet = met("rss", 14);
    report.Add("resident memory at idle (VmRSS)", "MB", cells("rss"), 1, {},
               Report::Goal{"quorvaned <= 14 MB", rssMet}, true);
    report.Add("  proportional share (PSS)", "MB", cells("pss"), 1,
               "shared libraries counted by share");
    const bool readyMet = met("ready", 100);
    report.Add("start to ready", "ms", cells("ready"), 1, {},
               Report::Goal{"quorvaned <= 100 ms", readyMet}, true);
    // What ldd names: a service that loads a graphical library pays for it at every start.
    const std::vector<std::string> libraries = QtLibrariesOf(o.Gateway);
    std::string names;
    // A double because it becomes the run value of a cell.
    double graphical = 0;
    for (const std::string& l : libraries) {
        names += (names.empty() ? "" : ", ") + l;
        // rfind with position 0 is a prefix test: "libQt6Gui.so.6" counts, "libQt6Core.so.6" does
        // not.
        if (l.rfind("libQt6Gui", 0) == 0 || l.rfind("libQt6Widgets", 0) == 0) ++graphical;
    }
    // An empty list means ldd named no Qt library at all, which is not taken as meeting the goal;
    // the cell is left empty then.
    const bool none = !libraries.empty() && graphical == 0;
    report.Add(
        "Qt6Gui or Qt6Widgets named by ldd", "",
        {Cell{libraries.empty() ? std::vector<double>{} : std::vector<double>{graphical}}, Cell{}},
        0, "ldd: " + (names.empty() ? std::string("no Qt library found") : names),
        Report::Goal{"none", none}, true);
}

} // namespace

// Each run records the idle CPU, wake-ups and memory first; the queued figures only when requests
// were queued, and the flushed memory only when the measurement succeeded. The service's start and
// memory at rest follow as a second section.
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
        // The idle figures are already added here, so the idle rows can hold more runs than the
        // queued ones.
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
    ServiceAtRest(report, o);
}

// The flood-and-flush section, then the junk-flood section, in that order.
void PressurePhase(Report& report, const PhaseOptions& o) {
    FloodAndFlush(report, o);
    JunkFlood(report, o);
}
