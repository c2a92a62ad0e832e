// The gateway beside programs that carry the same bytes without an envelope or a queue: socat
// (the transport's floor) and ser2net, on the same paced device, at two line speeds; the device
// writes its reply byte by byte at the wire's pace, then (latency and cost only) in one piece as
// a USB adapter hands over a packet, where a reader wakes once for the frame.

#include "PhaseCommon.h"
#include "Phases.h"
#include "ProcessCost.h"
#include "Relay.h"

#include <iterator>

using namespace Phase;

namespace {

const char* const Columns[] = {"socat", "ser2net", "quorvaned", "quorvaned, traces on"};
enum Column { Socat, Ser2net, Service, ServiceTraced };
constexpr int Clients = 4;
// Transactions that go through before any is counted: the first of a program's life costs more.
constexpr size_t WarmUp = 3;

struct Sizes {
    size_t Samples;
    double Seconds;
};
Sizes SizesOf(const PhaseOptions& o) {
    return o.Quick ? Sizes{60, 4} : Sizes{200, 10};
}

PacedDevice::Shape Shape(bool wholeReply = false) {
    PacedDevice::Shape shape;
    shape.TurnaroundMs = TurnaroundMs;
    shape.WholeReply = wholeReply;
    return shape;
}

// What the notes of a section gather: transactions that failed, programs that did not start.
struct Trouble {
    size_t Failed = 0;
    std::string NotStarted;
};

// Latency, and what the process spent on it, a transaction at a time.
void Latency(Runs& runs, Column column, pid_t pid, const Route& way, const UdpClient& client,
             const Sizes& sizes, const PacedDevice::Shape& shape, const Design& design,
             Trouble& trouble) {
    MeasureLatency(way, client, WarmUp, shape, design);
    const ProcessCost before = ProcessCost::Of(pid);
    const LatencyResult r = MeasureLatency(way, client, sizes.Samples, shape, design);
    const ProcessCost cost = ProcessCost::Of(pid) - before;
    const char* c = Columns[column];
    const double n = double(sizes.Samples);
    runs.Add(c, "total50", r.TotalP50);
    runs.Add(c, "over50", r.OverheadP50);
    runs.Add(c, "over99", r.OverheadP99);
    runs.Add(c, "in50", r.InP50);
    runs.Add(c, "out50", r.OutP50);
    runs.Add(c, "cpu", cost.StatMs / n);
    runs.Add(c, "sched", cost.SchedMs / n);
    runs.Add(c, "switches", double(cost.Switches) / n);
    trouble.Failed += r.Errors;
}

void MeasureRelay(Relay::Kind kind, const LineFraming& line, bool wholeReply, const Sizes& sizes,
                  Runs& runs, Trouble& trouble) {
    const Column column = kind == Relay::Kind::Socat ? Socat : Ser2net;
    const UdpClient client;
    Relay relay(kind, line, client);
    if (!relay.Start()) {
        const std::string name = Relay::Name(kind);
        if (trouble.NotStarted.find(name) == std::string::npos)
            trouble.NotStarted += (trouble.NotStarted.empty() ? "" : ", ") + name +
                                  (Relay::Present(kind) ? " did not start" : " not installed");
        std::fprintf(stderr, "  %s did not start: %s\n", Relay::Name(kind), relay.Output().c_str());
        return;
    }
    // No gap: a relay writes what comes at once.
    const Design none{Timing::Event, 0};
    Latency(runs, column, relay.Pid(), relay.Way(), client, sizes, Shape(wholeReply), none,
            trouble);
    if (wholeReply) return;
    const RelayThroughput t = MeasureRelayThroughput(relay.Way(), client, sizes.Seconds, Shape());
    const double limit = 1000.0 / (WireMs(line, Shape()) + TurnaroundMs);
    runs.Add(Columns[column], "rate", t.PerSecond);
    runs.Add(Columns[column], "line", limit);
    runs.Add(Columns[column], "floor", limit);
    trouble.Failed += t.Errors;
}

void MeasureService(const PhaseOptions& o, bool traces, const LineFraming& line, bool wholeReply,
                    const Sizes& sizes, Runs& runs, Trouble& trouble) {
    const Column column = traces ? ServiceTraced : Service;
    const char* on = traces ? "on" : "off";
    const auto s = Start(o.Gateway, Timing::Event, line,
                         {"--tx-trace", on, "--rx-trace", on, "--port-trace", on});
    if (!s) {
        trouble.NotStarted += std::string(trouble.NotStarted.empty() ? "" : ", ") + "quorvaned";
        return;
    }
    const Design design = DesignOf(Timing::Event, line);
    const UdpClient client;
    Latency(runs, column, s->Gateway->Pid(), Route{s->Device}, client, sizes, Shape(wholeReply),
            design, trouble);
    if (wholeReply) return;
    const ThroughputResult t = MeasureThroughput(*s, Clients, sizes.Seconds, Shape(), design);
    runs.Add(Columns[column], "rate", t.PerSecond);
    runs.Add(Columns[column], "line", t.LineLimit);
    runs.Add(Columns[column], "floor", t.FloorLimit);
    trouble.Failed += t.Errors;
}

// A cell a column; with shares, the median over the line's limit and over the design's.
std::vector<Cell> CellsOf(const Runs& runs, const std::string& name, bool shares = false) {
    std::vector<Cell> cells;
    for (const char* column : Columns) {
        Cell cell{runs.Of(column, name)};
        const double value = Median(cell.Runs);
        const double line = runs.MedianOf(column, "line");
        const double floor = runs.MedianOf(column, "floor");
        if (shares && value > 0 && line > 0 && floor > 0) {
            cell.LineShare = value / line;
            cell.FloorShare = value / floor;
        }
        cells.push_back(cell);
    }
    return cells;
}

// The goals compare the gateway, traces off, with socat on the same line in the same run.
struct Against {
    const Runs& R;
    double Of(Column column, const char* name) const { return R.MedianOf(Columns[column], name); }
    bool Has(Column column, const char* name) const { return !R.Of(Columns[column], name).empty(); }
    Report::Goal AtMost(const char* name, double limit, const std::string& text) const {
        const bool met = Has(Service, name) && Has(Socat, name) && Of(Service, name) <= limit;
        return {text + " = " + Fixed(limit, 2), met};
    }
};

void Section(Report& report, const LineFraming& line, bool wholeReply, const Runs& runs,
             const Trouble& trouble, const PhaseOptions& o) {
    const Sizes sizes = SizesOf(o);
    const Design design = DesignOf(Timing::Event, line);
    report.Section("Beside socat and ser2net, 8-byte request and 8-byte reply frame at " +
                       line.Name() + (wholeReply ? ", the reply handed over in one piece" : ""),
                   "line " + Fixed(WireMs(line, Shape()), 1) + " ms + turnaround " +
                       std::to_string(TurnaroundMs) + " ms; quorvaned in event timing, gap " +
                       Fixed(design.GapMs, 2) + " ms; " + std::to_string(sizes.Samples) +
                       " transactions a run for latency and cost, pauses of 0 to 50 ms; " +
                       (wholeReply
                            ? "the device writes the reply when its last byte would have arrived; "
                            : "throughput " + Fixed(sizes.Seconds, 0) +
                                  " s after 2 s of warm-up, the relays one client back to back, " +
                                  "quorvaned " + std::to_string(Clients) + " clients; ") +
                       "ser2net chardelay off; " + RunsText(o.RunCount) + ", " +
                       std::to_string(trouble.Failed) + " failed" +
                       (trouble.NotStarted.empty() ? "" : "; " + trouble.NotStarted),
                   {std::begin(Columns), std::end(Columns)}, runs.LoadLow(), runs.LoadHigh());
    const Against a{runs};
    report.Add("transaction p50", "ms", CellsOf(runs, "total50"), 1);
    report.Add("overhead p50", "ms", CellsOf(runs, "over50"), 2,
               "over line + turnaround (+ the gap still to run)",
               a.AtMost("over50", 1.5 * a.Of(Socat, "over50"), "quorvaned <= 1.5 x socat's"), true);
    report.Add("overhead p99", "ms", CellsOf(runs, "over99"), 2, {},
               a.AtMost("over99", a.Of(Socat, "over99") + 1, "quorvaned <= socat's + 1 ms"), true);
    report.Add("  send -> request on the line, p50", "ms", CellsOf(runs, "in50"), 2);
    report.Add("  last reply byte -> client, p50", "ms", CellsOf(runs, "out50"), 2);
    // The scheduler counts to the nanosecond; /proc/PID/stat in clock ticks, too coarse for a
    // fraction of a millisecond a transaction over a few hundred of them.
    report.Add("CPU a transaction", "ms", CellsOf(runs, "sched"), 3,
               "schedstat of the threads over the latency run",
               a.AtMost("sched", 2 * a.Of(Socat, "sched"), "quorvaned <= 2 x socat's"), true);
    report.Add("  CPU a transaction, in clock ticks", "ms", CellsOf(runs, "cpu"), 3,
               "utime + stime of /proc/PID/stat: the same, to 10 ms");
    const bool switchesMet = a.Has(Service, "switches") && a.Of(Service, "switches") <= 6;
    report.Add("context switches a transaction", "", CellsOf(runs, "switches"), 1,
               "voluntary + not, all threads", Report::Goal{"quorvaned <= 6", switchesMet}, true);
    if (wholeReply) return;
    const double rate = a.Of(Service, "rate"), floor = a.Of(Service, "floor");
    const bool rateMet = floor > 0 && rate / floor >= 0.97;
    report.Add("transactions a second", "/s", CellsOf(runs, "rate", true), 1,
               "(a / b): share of wire + turnaround / of that + the gap",
               Report::Goal{"quorvaned >= 0.97 of line + gap", rateMet}, true);
}

// One run of every program on one line and one device shape.
void MeasureRun(const PhaseOptions& o, const LineFraming& line, bool wholeReply, int run,
                Runs& runs, Trouble& trouble) {
    const Sizes sizes = SizesOf(o);
    const std::string at =
        ", " + line.Name() + (wholeReply ? ", whole replies" : "") + ", run " + std::to_string(run);
    runs.NoteLoad();
    for (Relay::Kind kind : {Relay::Kind::Socat, Relay::Kind::Ser2net}) {
        Progress(std::string(Relay::Name(kind)) + at);
        MeasureRelay(kind, line, wholeReply, sizes, runs, trouble);
    }
    for (bool traces : {false, true}) {
        Progress(std::string("quorvaned, traces ") + (traces ? "on" : "off") + at);
        MeasureService(o, traces, line, wholeReply, sizes, runs, trouble);
    }
    runs.NoteLoad();
}

} // namespace

void TransportPhase(Report& report, const PhaseOptions& o) {
    const LineFraming* const lines[] = {&Slow, &Fast};
    // [line][whole reply]
    Runs runs[2][2];
    Trouble trouble[2][2];
    for (int run = 1; run <= o.RunCount; ++run)
        for (int l = 0; l < 2; ++l)
            for (bool whole : {false, true})
                MeasureRun(o, *lines[l], whole, run, runs[l][whole], trouble[l][whole]);
    for (bool whole : {false, true})
        for (int l = 0; l < 2; ++l)
            Section(report, *lines[l], whole, runs[l][whole], trouble[l][whole], o);
}
