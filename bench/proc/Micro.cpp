/*
 * Turns a Google Benchmark JSON file into report rows. MicroResults::Read collects nanoseconds per
 * item for each non-aggregate repetition, keyed by run name. AddMicro writes one row per benchmark
 * listed in MicroNames, in that order, and skips the ones the file lacks. It ends with the
 * observability section, which compares exchange intake with statistics kept and not kept for 1
 * and 1000 clients.
 */
#include "Micro.h"

#include "Report.h"
#include "Runs.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// What each micro-benchmark measures, as the table names it.
struct MicroName {
    // Id must equal the run name exactly as Read stores it; otherwise the row is skipped.
    const char* Id;
    const char* Name;
    const char* Unit;
};
const MicroName MicroNames[] = {
    {"BM_ParseRequest/payload:8", "ParseRequest of a datagram, 8-byte payload", "ns"},
    {"BM_ParseRequest/payload:115", "ParseRequest of a datagram, 115-byte payload", "ns"},
    {"BM_BuildReply/frame:8", "BuildReply, 8-byte frame", "ns"},
    {"BM_BuildReply/frame:255", "BuildReply, 255-byte frame", "ns"},
    {"BM_HexDump/bytes:255", "HexDump of 255 bytes", "ns"},
    {"BM_FrameAssemblerFeed/frame:8", "Receiver (FrameAssembler::Feed), 8-byte frames, a byte",
     "ns"},
    {"BM_FrameAssemblerFeed/frame:255", "Receiver (FrameAssembler::Feed), 255-byte frames, a byte",
     "ns"},
    {"BM_GatewayIntake/traces:0/window:0", "Intake through a gateway, traces off, a datagram",
     "ns"},
    {"BM_GatewayIntake/traces:1/window:0", "Intake through a gateway, traces on, a datagram", "ns"},
    {"BM_GatewayIntake/traces:0/window:1",
     "Intake through a gateway with its window, traces off, a datagram", "ns"},
    {"BM_GatewayIntake/traces:1/window:1",
     "Intake through a gateway with its window, traces on, a datagram", "ns"},
    {"BM_LogAppend/chars:42/batch:1", "Log at 20,000 lines: 42-char line, 1 a pass", "ns"},
    {"BM_LogAppend/chars:42/batch:100", "Log at 20,000 lines: 42-char line, 100 a pass", "ns"},
    {"BM_LogAppend/chars:255/batch:1", "Log at 20,000 lines: 255-char line, 1 a pass", "ns"},
    {"BM_LogAppend/chars:255/batch:100", "Log at 20,000 lines: 255-char line, 100 a pass", "ns"},
    {"BM_Scrape/page:0", "A scrape of /metrics, 1,024 clients kept (100 shown)", "ns"},
    {"BM_Scrape/page:1", "A scrape of /status.json, 1,024 clients kept (100 shown)", "ns"},
    {"BM_Scrape/page:2", "A scrape of the status page /, 1,024 clients kept (100 shown)", "ns"},
};

// Statistics may cost at most a tenth more intake time: the ratio of the medians, on over off,
// must be 1.10 or less.
constexpr double StatisticsGoal = 1.10;

// Intake with statistics kept over intake without: the ratio of the medians shown above it.
// The repetitions of the two run interleaved at random, not in pairs, so a ratio of single
// repetitions would mix noise of different moments and could even contradict the medians.
std::vector<double> Ratio(const std::vector<double>& on, const std::vector<double>& off) {
    // For example, medians of 200 ns off and 210 ns on give 1.05, which meets the goal. If on is
    // empty or the off median is not positive, the result is empty and the goal counts as missed.
    const double below = Median(off);
    if (on.empty() || below <= 0) return {};
    return {Median(on) / below};
}

void Observability(Report& report, const MicroResults& micro) {
    // An id the file lacks gives an empty vector, so the row is shown without figures.
    const auto of = [&](const char* id) {
        const auto found = micro.NsPerItem.find(id);
        return found == micro.NsPerItem.end() ? std::vector<double>() : found->second;
    };
    report.Section("Observability: statistics per client",
                   "the exchange's intake (Exchange::Intake), "
                   "traces off, Exchange::KeepStatistics true against false",
                   {""}, micro.LoadLow(), micro.LoadHigh());
    for (const char* clients : {"1", "1000"}) {
        const auto id = [clients](const char* stats) {
            std::string text = "BM_ExchangeIntake/stats:";
            text.append(stats).append("/clients:").append(clients);
            return text;
        };
        const auto on = of(id("1").c_str()), off = of(id("0").c_str());
        // clients[1] is nonzero only for "1000", which gives "1000 clients" against "1 client".
        const std::string who = std::string(clients) + (clients[1] ? " clients" : " client");
        report.Add("intake, statistics off, " + who, "ns a datagram", {Cell{off}}, 0);
        report.Add("intake, statistics on, " + who, "ns a datagram", {Cell{on}}, 0);
        const std::vector<double> ratio = Ratio(on, off);
        // The ratio cell holds a single value, so Median(ratio) is that value.
        report.Add("intake time a datagram, statistics on / off, " + who, "", {Cell{ratio}}, 2, {},
                   Report::Goal{"<= 1.10", !ratio.empty() && Median(ratio) <= StatisticsGoal},
                   true);
    }
}

} // namespace

bool MicroResults::Read(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    // Only the first element of load_avg is kept. Load stays -1 when the file has none.
    const QJsonArray load = root["context"].toObject()["load_avg"].toArray();
    if (!load.isEmpty()) Load = load[0].toDouble();
    const QJsonArray benchmarks = root["benchmarks"].toArray();
    for (const QJsonValue v : benchmarks) {
        const QJsonObject b = v.toObject();
        // Aggregate entries such as the mean or median are skipped, so only single repetitions are
        // counted.
        if (b["run_type"].toString() == QLatin1String("aggregate")) continue;
        const double perSecond = b["items_per_second"].toDouble();
        // Entries without a positive items_per_second are skipped. Otherwise 1e9 divided by the
        // rate gives ns per item: 5,000,000 items a second is 200 ns.
        if (perSecond <= 0) continue;
        // run_name is preferred when present, so that each repetition's figure goes under one
        // shared key.
        const QString id = b.contains("run_name") ? b["run_name"].toString() : b["name"].toString();
        NsPerItem[id.toStdString()].push_back(1e9 / perSecond);
    }
    // false only when the file cannot be opened. A file that does not parse as JSON still returns
    // true, just without figures.
    return true;
}

double MicroResults::LoadLow() const {
    // A Load of -1 means no recorded load, so only the current load is used. In LoadHigh the max
    // with -1 gives the current load as well.
    return Load < 0 ? LoadNow() : std::min(Load, LoadNow());
}

double MicroResults::LoadHigh() const {
    return std::max(Load, LoadNow());
}

void AddMicro(Report& report, const MicroResults& micro) {
    report.Section("Micro-benchmarks (Google Benchmark, Release)", "repetitions as runs", {""},
                   micro.LoadLow(), micro.LoadHigh());
    for (const MicroName& m : MicroNames) {
        const auto found = micro.NsPerItem.find(m.Id);
        if (found == micro.NsPerItem.end()) continue;
        // Medians under 100 ns get one decimal; larger ones are shown as whole numbers.
        report.Add(m.Name, m.Unit, {Cell{found->second}}, Median(found->second) < 100 ? 1 : 0);
    }
    Observability(report, micro);
}
