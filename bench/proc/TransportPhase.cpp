// The gateway beside programs that carry the same bytes without an envelope or a queue: socat
// (the transport's floor) and ser2net, on the same paced device, at two line speeds; the device
// writes its reply byte by byte at the wire's pace, then (latency and cost only) in one piece as
// a USB adapter hands over a packet, where a reader wakes once for the frame. The gateway runs
// with its default gap and with none (--gap 0: what it costs beside the transport alone), the
// latter also with its replies sent from the port that takes requests.

#include "PhaseCommon.h"
#include "Phases.h"
#include "ProcessCost.h"
#include "Relay.h"

#include <iterator>

using namespace Phase;

namespace {

const char* const Columns[] = {"socat",
                               "ser2net",
                               "quorvaned",
                               "quorvaned, traces on",
                               "quorvaned, --gap 0",
                               "quorvaned, --gap 0, --reply-source server"};
enum Column { Socat, Ser2net, Service, ServiceTraced, NoGap, NoGapServerReplies };

// How the gateway runs in a column.
struct Variant {
    Column Of;
    bool Traces = false;
    bool Gap = true; // the default gap; else --gap 0
    bool ServerReplies = false;
};
constexpr Variant Variants[] = {{Service},
                                {ServiceTraced, true},
                                {NoGap, false, false},
                                {NoGapServerReplies, false, false, true}};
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

// Latency, and what the process spent on it, a transaction at a time; then the overhead a
// client sees that sends its next request as soon as the reply is in, the gap included.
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
    const LatencyResult b = MeasureLatency(way, client, sizes.Samples, shape, design, Pauses::None);
    runs.Add(c, "seen50", b.SeenP50);
    trouble.Failed += r.Errors + b.Errors;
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

void MeasureService(const PhaseOptions& o, const Variant& v, const LineFraming& line,
                    bool wholeReply, const Sizes& sizes, Runs& runs, Trouble& trouble) {
    const Column column = v.Of;
    const char* on = v.Traces ? "on" : "off";
    std::vector<std::string> args{"--tx-trace", on, "--rx-trace", on, "--port-trace", on};
    if (!v.Gap) args.insert(args.end(), {"--gap", "0"});
    if (v.ServerReplies) args.insert(args.end(), {"--reply-source", "server"});
    const auto s = Start(o.Gateway, Timing::Event, line, args);
    if (!s) {
        if (trouble.NotStarted.find("quorvaned") == std::string::npos)
            trouble.NotStarted +=
                std::string(trouble.NotStarted.empty() ? "" : ", ") + "quorvaned did not start";
        return;
    }
    Design design = DesignOf(Timing::Event, line);
    if (!v.Gap) design.GapMs = 0;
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

// A figure of each program against socat's in the same run, run by run (socat's own cell stays
// empty): the difference, or the ratio.
enum class Versus { Minus, Over };
std::vector<Cell> AgainstSocat(const Runs& runs, const std::string& name, Versus versus) {
    const std::vector<double> socat = runs.Of(Columns[Socat], name);
    std::vector<Cell> cells(std::size(Columns));
    for (size_t c = Ser2net; c < std::size(Columns); ++c) {
        const std::vector<double> own = runs.Of(Columns[c], name);
        // A program that did not start in a run leaves the runs unpaired: no figure then.
        if (own.size() != socat.size()) continue;
        for (size_t i = 0; i < own.size(); ++i)
            if (versus == Versus::Minus)
                cells[c].Runs.push_back(own[i] - socat[i]);
            else if (socat[i] > 0)
                cells[c].Runs.push_back(own[i] / socat[i]);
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
    // The same for a figure against socat's: the median of its runs in column.
    static Report::Goal AtMost(const std::vector<Cell>& cells, Column column, double limit,
                               const std::string& text) {
        const std::vector<double>& values = cells[column].Runs;
        return {text, !values.empty() && Median(values) <= limit};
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
                       Fixed(design.GapMs, 2) + " ms, or none; " + std::to_string(sizes.Samples) +
                       " transactions a run for latency and cost, pauses of 0 to 50 ms, then as " +
                       "many back to back; " +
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
               "over line + turnaround (+ the gap still to run when the request came): the gap "
               "left out",
               a.AtMost("over50", 1.5 * a.Of(Socat, "over50"), "quorvaned <= 1.5 x socat's"), true);
    report.Add("overhead p50 as a client sees it", "ms", CellsOf(runs, "seen50"), 2,
               "over line + turnaround, the gap included, each request sent as soon as the "
               "reply before it is in",
               {}, true);
    // The gateway against the transport alone: without a gap, and with the reply in one piece,
    // what it adds is its own work.
    const std::vector<Cell> overMinus = AgainstSocat(runs, "over50", Versus::Minus);
    report.Add("  overhead p50 - socat's", "ms", overMinus, 2, "run by run",
               wholeReply ? std::optional(Against::AtMost(overMinus, NoGap, 0.1,
                                                          "quorvaned, --gap 0 <= 0.10 ms"))
                          : std::nullopt,
               wholeReply);
    report.Add("overhead p99", "ms", CellsOf(runs, "over99"), 2, {},
               a.AtMost("over99", a.Of(Socat, "over99") + 1, "quorvaned <= socat's + 1 ms"), true);
    report.Add("  send -> request on the line, p50", "ms", CellsOf(runs, "in50"), 2);
    report.Add("  last reply byte -> client, p50", "ms", CellsOf(runs, "out50"), 2);
    // The scheduler counts to the nanosecond; /proc/PID/stat in clock ticks, too coarse for a
    // fraction of a millisecond a transaction over a few hundred of them.
    report.Add("CPU a transaction", "ms", CellsOf(runs, "sched"), 3,
               "schedstat of the threads over the latency run",
               a.AtMost("sched", 2 * a.Of(Socat, "sched"), "quorvaned <= 2 x socat's"), true);
    const std::vector<Cell> cpuOver = AgainstSocat(runs, "sched", Versus::Over);
    report.Add("  CPU a transaction / socat's", "", cpuOver, 2, "run by run",
               wholeReply ? std::optional(
                                Against::AtMost(cpuOver, NoGap, 1.3, "quorvaned, --gap 0 <= 1.30"))
                          : std::nullopt,
               wholeReply);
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
    for (const Variant& v : Variants) {
        Progress(Columns[v.Of] + at);
        MeasureService(o, v, line, wholeReply, sizes, runs, trouble);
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
