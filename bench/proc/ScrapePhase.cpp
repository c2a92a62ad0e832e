// Bus throughput and latency while sixteen connections scrape /metrics back to back and the
// clients' table holds 1,100 reply targets (one series each), against the same gateway with
// nobody scraping.

#include "Builders.h"
#include "PhaseCommon.h"
#include "Phases.h"
#include "TestHttp.h"

#include <chrono>
#include <thread>

using namespace Phase;

namespace {

// Clients measure throughput; Scrapers connections fetch /metrics at once; TableClients distinct
// reply ports fill the clients' table.
constexpr int Clients = 4;
constexpr int Scrapers = 16;
constexpr int TableClients = 1100;

std::vector<Cell> One(const Runs& runs, const std::string& name) {
    return {Cell{runs.Of("", name)}};
}

// One request for each of TableClients reply ports (nobody listens there: the table keeps the
// target all the same); true once the device has answered them all.
bool FillTable(GatewayRun& s, uint16_t metricsPort) {
    // Sends one request from each reply port 20000 + i (20000 to 21099), then reads the
    // received-record counter every 200 ms for up to 120 s; a missing counter reads as 0.
    const UdpClient client;
    for (int i = 0; i < TableClients; ++i)
        client.Send(
            RequestDatagram("127.0.0.1", quint16(20000 + i), "fill" + QByteArray::number(i)),
            UdpClient::ServerPort);
    const HttpProbe probe(metricsPort);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        if (probe.Read("quorvane_rx_rec_total").value_or(0) >= TableClients) {
            s.Device.TakeExchanges();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

} // namespace

void ScrapePhase(Report& report, const PhaseOptions& o) {
    Runs runs;
    PacedDevice::Shape shape;
    shape.TurnaroundMs = 0; // a device that answers at once: the bus is as busy as it gets
    // Quick runs shorten each measurement and the latency sample count.
    const double seconds = o.Quick ? 5 : 15;
    const size_t samples = o.Quick ? 50 : 200;
    int failed = 0;
    for (int run = 1; run <= o.RunCount; ++run) {
        Progress("bus with 16 connections scraping /metrics, run " + std::to_string(run));
        const uint16_t port = HttpProbe::FreePort();
        const auto s =
            Start(o.Gateway, Timing::Event, Fast,
                  {"--metrics", "127.0.0.1:" + std::to_string(port), "--metrics-client-port", "on",
                   "--tx-trace", "off", "--rx-trace", "off", "--port-trace", "off"});
        // A run whose gateway does not start or whose table does not fill adds no figure.
        if (!s || !FillTable(*s, port)) continue;
        const Design design = DesignOf(Timing::Event, Fast);
        runs.NoteLoad();
        // Each run takes the two in the other order, so neither always runs on a warmer gateway.
        for (const bool scraping : {run % 2 == 1, run % 2 == 0}) {
            std::unique_ptr<Fetching> scrapers;
            // The scrapers exist only for this pass of the loop, so they scrape through both the
            // throughput and the latency measurement.
            if (scraping) scrapers = std::make_unique<Fetching>(port, "/metrics", Scrapers);
            const std::string name = scraping ? "scraping" : "alone";
            // The keys are "alone" or "scraping", with "50" and "99" added for the latency
            // percentiles.
            runs.Add("", name, MeasureThroughput(*s, Clients, seconds, shape, design).PerSecond);
            const LatencyResult latency = MeasureLatency(*s, samples, shape, design);
            runs.Add("", name + "50", latency.TotalP50);
            runs.Add("", name + "99", latency.TotalP99);
            if (scrapers) {
                runs.Add("", "scrapes", scrapers->Rate());
                failed += scrapers->Failed;
            }
        }
        runs.NoteLoad();
        // back() is this run's figure, since both passes above add one each.
        const auto alone = runs.Of("", "alone");
        const auto scraping = runs.Of("", "scraping");
        if (!alone.empty() && alone.back() > 0)
            runs.Add("", "ratio", scraping.back() / alone.back());
        const auto p99a = runs.Of("", "alone99");
        const auto p99s = runs.Of("", "scraping99");
        // For example a p99 of 2.3 ms scraping against 1.8 ms alone adds 0.5.
        if (!p99a.empty() && !p99s.empty()) runs.Add("", "p99more", p99s.back() - p99a.back());
        // The size is fetched after both passes, so this fetch is not part of either measurement.
        if (const auto metrics = HttpProbe(port).Fetch("/metrics"))
            runs.Add("", "size", double(metrics->Body.size()) / 1024);
    }
    report.Section("Bus with /metrics scraped back to back (event timing, " + Fast.Name() + ", " +
                       std::to_string(TableClients) + " clients in the table)",
                   std::to_string(Scrapers) + " connections fetching /metrics back to back, " +
                       "against none, on one gateway; a device that answers at once; " +
                       std::to_string(Clients) + " clients for throughput, one for latency; " +
                       Fixed(seconds, 0) + " s a measurement; " + RunsText(o.RunCount) + ", " +
                       std::to_string(failed) + " scrapes unanswered",
                   {""}, runs.LoadLow(), runs.LoadHigh());
    report.Add("transactions a second, no scraping", "/s", One(runs, "alone"));
    report.Add("transactions a second, scraping", "/s", One(runs, "scraping"));
    report.Add("  scrapes of /metrics a second", "/s", One(runs, "scrapes"), 1);
    report.Add("  size of /metrics", "kB", One(runs, "size"), 1);
    report.Add("latency p50, no scraping", "ms", One(runs, "alone50"), 2);
    report.Add("latency p50, scraping", "ms", One(runs, "scraping50"), 2);
    report.Add("latency p99, no scraping", "ms", One(runs, "alone99"), 2);
    report.Add("latency p99, scraping", "ms", One(runs, "scraping99"), 2);
    // The median of the per-run ratios; with no runs it is 0 and the goal is missed.
    const double ratio = runs.MedianOf("", "ratio");
    report.Add("scraping / none", "", One(runs, "ratio"), 3, {},
               Report::Goal{">= 0.95", ratio >= 0.95}, true);
    const double more = runs.MedianOf("", "p99more");
    report.Add("latency p99, scraping - none", "ms", One(runs, "p99more"), 2, {},
               Report::Goal{"<= 1 ms", more <= 1.0}, true);
}
