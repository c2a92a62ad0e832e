// What one scrape of the endpoint costs the gateway's loop: /metrics, /status.json and the status
// page /, made from a gateway's figures with the table of clients full (1,024), the last 50
// warnings and 10 minutes of traffic. The HTTP around them is the same for all three.

#include "BusFakes.h"
#include "Exchange.h"
#include "MetricsText.h"
#include "StatusPage.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Builds one set of figures for all three pages: an exchange whose statistics hold 1,024 clients,
// a full list of recent notes, traffic history sampled past its capacity, the gateway's facts and
// the page template.
struct Figures {
    Figures() : X(Line, Clock) {
        for (uint16_t port = 1; port <= 1024; ++port) {
            ClientStats& c =
                X.Stats.Client("192.0.2." + std::to_string(port % 250), port, Clock.NowUs());
            c.Requests = c.Replies = 100 + port;
            for (int i = 0; i < 20; ++i) {
                // The samples spread over a fixed range because % binds before +: for i = 3 and
                // port 10, 97·3·10 = 2910, so 22910 is added.
                c.BusTime.Add(int64_t(20000 + 97 * i * port % 30000));
                c.RoundTrip.Add(int64_t(40000 + 89 * i * port % 60000));
            }
        }
        for (int i = 0; i < int(RecentNotes::Capacity); ++i)
            Notes.Add(1800000000000 + i, QStringLiteral("! reply to sensor-%1.example 5000 not "
                                                        "sent: Host not found")
                                             .arg(i));
        Histogram roundTrip;
        // The loop runs Capacity + 1 times, 1000 ms apart. roundTrip is never cleared, so each
        // sample sees the counts of all earlier steps plus 18 new ones.
        for (int64_t s = 0; s <= int64_t(TrafficHistory::Capacity); ++s) {
            for (int i = 0; i < 18; ++i)
                roundTrip.Add(40000 + 1000 * (i + s % 7));
            History.Sample(roundTrip, 1800000000000 + 1000 * s);
        }
        Facts.Device = QStringLiteral("/dev/ttyUSB0");
        Facts.Line = QStringLiteral("4800 8N1");
        Facts.Udp = QStringLiteral("0.0.0.0:3776");
        Facts.Timing = QStringLiteral("event, gap 3.5 characters");
        Facts.PortOpen = true;
        Facts.StartedMs = 1800000000000;
        QFile page(QStringLiteral(":/status/status.html"));
        // Template stays empty when the resource cannot be opened.
        if (page.open(QIODevice::ReadOnly)) Template = page.readAll();
    }
    QJsonObject Status() {
        // The given time is 600000 ms after Facts.StartedMs, which gives the ten minutes of uptime
        // the page reports.
        return StatusObject({Facts, X, Notes, History, 1800000600000, Clock.NowUs()});
    }
    ManualTimer Clock;
    TestLine Line;
    Exchange X;
    GatewayFacts Facts;
    RecentNotes Notes;
    TrafficHistory History;
    QByteArray Template;
};

Figures& Full() {
    // Built on the first call and kept for the whole run, so the three page arguments share it and
    // its construction is never timed.
    static const auto figures = std::make_unique<Figures>();
    return *figures;
}

// range(0): 0 /metrics, 1 /status.json, 2 the page /. Items are scrapes.
void BM_Scrape(benchmark::State& state) {
    Figures& f = Full();
    qsizetype bytes = 0;
    for ([[maybe_unused]] auto _ : state) {
        QByteArray body;
        switch (state.range(0)) {
        case 0:
            body = MetricsText(f.X, PortFigures{});
            break;
        case 1:
            body = StatusJson(f.Status());
            break;
        default:
            body = StatusHtml(f.Status(), f.Template);
            break;
        }
        // Only the last body's size is kept; it is reported as the "bytes" counter.
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = double(bytes);
    state.SetLabel("1024 clients kept, 100 shown");
}
BENCHMARK(BM_Scrape)->ArgName("page")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
