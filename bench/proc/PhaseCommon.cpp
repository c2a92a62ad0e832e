/*
 * Helpers the benchmark phases share: starting a gateway with its timing flag, formatting figures,
 * and building one table cell for each timing, with optional shares of a line limit and a design
 * floor. Also here are a check of a median against bounds, and Fetching, which keeps HTTP
 * connections busy on their own threads until it is destroyed.
 */
#include "PhaseCommon.h"

#include "TestHttp.h"

#include <cstdio>
#include <iterator>

namespace Phase {

Design DesignOf(Timing timing, const LineFraming& line) {
    Design d;
    d.Worker = timing;
    // Only event timing gets a gap, of 3.5 character times, so a line whose CharMs is 2 gives 7
    // ms; classic timing keeps 0.
    d.GapMs = timing == Timing::Event ? GapChars * line.CharMs() : 0;
    return d;
}

std::unique_ptr<GatewayRun> Start(const std::string& binary, Timing timing, const LineFraming& line,
                                  const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--timing", TimingName(timing)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<GatewayRun>(binary, args, line);
    if (s->Start()) return s;
    std::fprintf(stderr, "the gateway %s did not start (%s), or UDP port 3776 is taken\n",
                 binary.c_str(), qPrintable(s->Gateway->Errors().join(u'\n')));
    return nullptr;
}

void Progress(const std::string& what) {
    std::fprintf(stderr, "== %s\n", what.c_str());
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string RunsText(int count) {
    return std::to_string(count) + (count == 1 ? " run" : " runs");
}

std::vector<Cell> Cells(const Runs& runs, const std::string& name) {
    std::vector<Cell> cells;
    for (Timing t : Timings)
        cells.push_back(Cell{runs.Of(TimingName(t), name)});
    return cells;
}

std::vector<Cell> Cells(const Runs& runs, const std::string& name, Better better,
                        const std::string& lineName, const std::string& floorName) {
    std::vector<Cell> cells = Cells(runs, name);
    // Cell i belongs to Timings[i]. A share stays at -1, which means absent, when the median or
    // either limit is missing or not positive. Lower is better for latency: a 20 ms limit over a
    // 25 ms median gives 0.80. For throughput the median goes over the limit, so 80 a second
    // against a limit of 100 also gives 0.80.
    for (size_t i = 0; i < cells.size() && i < std::size(Timings); ++i) {
        const char* column = TimingName(Timings[i]);
        const double value = Median(cells[i].Runs);
        const double line = runs.MedianOf(column, lineName);
        const double floor = runs.MedianOf(column, floorName);
        if (value <= 0 || line <= 0 || floor <= 0) continue;
        cells[i].LineShare = better == Better::Lower ? line / value : value / line;
        cells[i].FloorShare = better == Better::Lower ? floor / value : value / floor;
    }
    return cells;
}

bool Within(const Runs& runs, Timing timing, const std::string& name, double low, double high) {
    const std::vector<double> values = runs.Of(TimingName(timing), name);
    const double m = Median(values);
    // An empty set of runs is never within bounds, whatever Median returns for it.
    return !values.empty() && m >= low && m <= high;
}

} // namespace Phase

namespace Phase {

Fetching::Fetching(uint16_t port, const std::string& path, int connections,
                   std::chrono::milliseconds interval)
    : Begun(std::chrono::steady_clock::now()) {
    for (int i = 0; i < connections; ++i)
        Threads.emplace_back([this, port, path, interval, i] {
            // Each connection adds its index to the base address, so no two connections share one.
            const HttpProbe probe(port, 0x7F000101u + uint32_t(i));
            while (!Stop) {
                // The deadline is taken before the fetch, so an interval spaces the starts of
                // fetches. With the default zero interval the wait below is skipped and fetches
                // run back to back.
                const auto next = std::chrono::steady_clock::now() + interval;
                const std::optional<HttpAnswer> answer =
                    probe.Fetch(QByteArray::fromStdString(path));
                (answer && answer->Status == 200 ? Fetched : Failed) += 1;
                // Waiting in 20 ms slices lets the destructor's Stop end the thread soon after it
                // is set, rather than after a whole interval.
                while (!Stop && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
}

Fetching::~Fetching() {
    // The threads capture this, so all of them must be joined before the counters and flag they
    // touch are destroyed.
    Stop = true;
    for (std::thread& t : Threads)
        t.join();
}

double Fetching::Rate() const {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - Begun;
    // Fetched over the seconds since construction; failed fetches are not counted.
    return took.count() > 0 ? Fetched / took.count() : 0;
}

} // namespace Phase
