// Bus throughput with a browser's status page open: a client that fetches /status.json once a
// second, as the page's script does, against none, on the same gateway.

#include "PhaseCommon.h"
#include "Phases.h"
#include "TestHttp.h"

using namespace Phase;

namespace {

// Clients measuring throughput; the status reader is one client more.
constexpr int Clients = 4;

std::vector<Cell> One(const Runs& runs, const std::string& name) {
    return {Cell{runs.Of("", name)}};
}

} // namespace

// Each run starts a fresh gateway with its metrics on a free port and measures throughput with and
// without the reader, in an order that swaps from run to run.
void StatusPhase(Report& report, const PhaseOptions& o) {
    Runs runs;
    PacedDevice::Shape shape;
    shape.TurnaroundMs = TurnaroundMs;
    const double seconds = o.Quick ? 5 : 15;
    int failed = 0;
    for (int run = 1; run <= o.RunCount; ++run) {
        Progress("bus throughput with the status page open, run " + std::to_string(run));
        const uint16_t port = HttpProbe::FreePort();
        const auto s = Start(o.Gateway, Timing::Event, Fast,
                             {"--metrics", "127.0.0.1:" + std::to_string(port)});
        if (!s) continue;
        const Design design = DesignOf(Timing::Event, Fast);
        runs.NoteLoad();
        // Each run takes the two in the other order, so neither always runs on a warmer gateway.
        double alone = 0;
        double reading = 0;
        for (const bool withReader : {run % 2 == 1, run % 2 == 0}) {
            if (withReader) {
                // One connection fetching once a second, alive only for the measurement with the
                // reader.
                const Fetching reader(port, "/status.json", 1, std::chrono::seconds(1));
                reading = MeasureThroughput(*s, Clients, seconds, shape, design).PerSecond;
                runs.Add("", "fetches", reader.Rate());
                failed += reader.Failed;
            } else {
                alone = MeasureThroughput(*s, Clients, seconds, shape, design).PerSecond;
            }
        }
        runs.NoteLoad();
        runs.Add("", "alone", alone);
        runs.Add("", "reading", reading);
        // The ratio only when the lone figure is positive; for example 196/s against 200/s gives
        // 0.98.
        if (alone > 0) runs.Add("", "ratio", reading / alone);
        // Fetched after both measurements, so the page's size does not load either.
        if (const auto page = HttpProbe(port).Fetch("/status.json"))
            runs.Add("", "size", double(page->Body.size()) / 1024);
    }
    report.Section("Bus throughput with the status page open (event timing, " + Fast.Name() + ", " +
                       std::to_string(Clients) + " clients)",
                   "a client fetching /status.json once a second, against none, on one gateway; " +
                       Fixed(seconds, 0) + " s a measurement; " + RunsText(o.RunCount) + ", " +
                       std::to_string(failed) + " fetches unanswered",
                   {""}, runs.LoadLow(), runs.LoadHigh());
    report.Add("transactions a second, no page open", "/s", One(runs, "alone"));
    report.Add("transactions a second, page open", "/s", One(runs, "reading"));
    report.Add("  fetches of /status.json a second", "/s", One(runs, "fetches"), 2);
    report.Add("  size of /status.json", "kB", One(runs, "size"), 1);
    // The median of the per-run ratios; with no runs it is 0 and the goal is missed.
    const double ratio = runs.MedianOf("", "ratio");
    report.Add("page open / none", "", One(runs, "ratio"), 3, {},
               Report::Goal{">= 0.98", ratio >= 0.98}, true);
}
