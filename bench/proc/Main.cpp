// The process-level benchmarks, and the report of every figure, micro-benchmarks included.
//
//   quorvane_procbench [--gateway PATH] [--micro FILE] [--json FILE|-] [--quick]
//                      [--only latency,throughput,intake,window,footprint]
//
// Loopback and pseudo-terminals only. The gateway binary defaults to the one of this build.

#include "Footprint.h"
#include "GatewayRun.h"
#include "Intake.h"
#include "Latency.h"
#include "Report.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct Options {
    std::string Gateway;
    std::string Micro;
    std::string Json;
    bool Quick = false;
    std::string Only; // comma-separated phases; empty runs them all

    bool Runs(const char* phase) const {
        return Only.empty() ||
               ("," + Only + ",").find(std::string(",") + phase + ",") != std::string::npos;
    }
};

std::string DefaultGateway() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/'));
    return dir + "/../src/quorvane";
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

void Progress(const char* what) {
    std::fprintf(stderr, "== %s\n", what);
}

bool Started(GatewayRun& s, const Options& o) {
    if (s.Start()) return true;
    std::fprintf(stderr, "the gateway %s did not start, or UDP port 3776 is taken\n",
                 o.Gateway.c_str());
    return false;
}

constexpr int TurnaroundMs = 10;
// The worker takes a request at its next 50 ms pass and writes it 50 ms later: with arrivals
// spread evenly over a pass that adds 50 + U(0, 50) ms.
constexpr double FloorP50 = 75.0, FloorP99 = 99.5;

void Latency(Report& report, GatewayRun& s, size_t samples, size_t request, size_t reply) {
    PacedDevice::Shape shape;
    shape.RequestBytes = request;
    shape.ReplyFrameBytes = reply;
    shape.TurnaroundMs = TurnaroundMs;
    const LatencyResult r = MeasureLatency(s, samples, shape);
    const std::string section = "Transaction latency through the gateway (device at 4800 baud, "
                                "turnaround " +
                                std::to_string(TurnaroundMs) + " ms, " + std::to_string(r.Samples) +
                                " transactions, " + std::to_string(r.Errors) + " failed)";
    const std::string what = std::to_string(request) + "-byte requests, " + std::to_string(reply) +
                             "-byte reply frames: ";
    report.Add(section, what + "time on the line", r.WireMs, "ms",
               "10 bit times a byte, both ways");
    report.Add(section, what + "gateway overhead p50", r.OverheadP50, "ms",
               "floor " + Fixed(FloorP50, 1) + " ms from the worker's passes");
    report.Add(section, what + "gateway overhead p99", r.OverheadP99, "ms",
               "floor " + Fixed(FloorP99, 1) + " ms");
    report.Add(section, what + "  send -> request on the line, p50", r.InP50, "ms",
               "queue wait for the next pass + 50 ms");
    report.Add(section, what + "  last reply byte -> client, p50", r.OutP50, "ms", {}, 2);
    report.Add(section, what + "  last reply byte -> client, p99", r.OutP99, "ms", {}, 2);
}

void Footprint(Report& report, const Options& o) {
    Progress("cost at rest and under load");
    const size_t queued = o.Quick ? 20000 : 100000;
    const FootprintResult f = MeasureFootprint(o.Gateway, o.Quick ? 5 : 10, queued);
    const std::string section = "Cost at rest and under load (gateway process)";
    report.Add(section, "CPU at idle, over " + Fixed(f.IdleSeconds, 0) + " s", f.IdleCpuPercent,
               "% of a core", {}, 2);
    report.Add(section, "wake-ups at idle", f.IdleWakeupsPerSecond, "/s", {}, 0);
    report.Add(section, "resident memory at idle", f.IdleRssKb / 1024.0, "MB");
    report.Add(section, "resident memory, " + std::to_string(f.Queued) + " requests queued",
               f.QueuedRssKb / 1024.0, "MB", "silent device, nothing drains");
    report.Add(section, "resident memory after the flush (SIGUSR1)", f.FlushedRssKb / 1024.0, "MB",
               f.Ok ? "" : "flush not confirmed");
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    o.Gateway = DefaultGateway();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--gateway" && i + 1 < argc)
            o.Gateway = argv[++i];
        else if (a == "--micro" && i + 1 < argc)
            o.Micro = argv[++i];
        else if (a == "--json" && i + 1 < argc)
            o.Json = argv[++i];
        else if (a == "--quick")
            o.Quick = true;
        else if (a == "--only" && i + 1 < argc)
            o.Only = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--gateway PATH] [--micro FILE] [--json FILE|-] [--quick] "
                         "[--only PHASES]\n",
                         argv[0]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Report report;
    const double trial = o.Quick ? 1.5 : 3.0;
    const int steps = o.Quick ? 2 : 4;

    if (o.Runs("latency")) {
        GatewayRun s(o.Gateway);
        if (!Started(s, o)) return 1;
        Progress("latency, 8-byte requests");
        Latency(report, s, o.Quick ? 50 : 200, 8, 8);
        // 115 bytes is the longest payload of a request that names 127.0.0.1 for its reply
        // (the first 128 bytes of a datagram count); 255 the longest frame.
        Progress("latency, 115-byte requests, 255-byte replies");
        Latency(report, s, o.Quick ? 20 : 200, 115, 255);
    }
    if (o.Runs("throughput")) {
        GatewayRun s(o.Gateway);
        if (!Started(s, o)) return 1;
        Progress("bus throughput");
        PacedDevice::Shape shape;
        shape.TurnaroundMs = TurnaroundMs;
        const ThroughputResult t = MeasureThroughput(s, 4, o.Quick ? 4 : 10, shape);
        const std::string section = "Bus throughput, 4 clients keeping the queue full, 8-byte "
                                    "requests and reply frames (" +
                                    std::to_string(t.Errors) + " failed)";
        report.Add(section, "transactions a second", t.PerSecond, "/s");
        report.Add(section, "limit of the line (wire + turnaround)", t.WireLimit, "/s");
        report.Add(section, "limit of the worker's 50 ms passes", t.WorkerLimit, "/s");
    }

    const auto intake = [&](const std::string& name, const IntakeResult& r) {
        const std::string section =
            "Intake of 8-byte requests without a kernel drop (" + Fixed(trial, 1) + " s trials)";
        report.Add(section, name + ": highest rate", r.MaxRate, "/s", {}, 0);
        report.Add(section, name + ": UI thread per datagram at that rate", r.UiUsAtMax, "us", {},
                   2);
        report.Add(section, name + ": UI thread per datagram at 10,000/s", r.UiUsAtFixed, "us", {},
                   2);
    };
    if (o.Runs("intake")) {
        Progress("intake, gateway process (traces on, headless: lines to standard output)");
        intake("process, traces on", MeasureProcessIntake(o.Gateway, trial, steps));
    }
    if (o.Runs("window")) {
        Progress("intake, operator window in-process, traces off");
        intake("window, traces off", MeasureWindowIntake(false, trial, steps));
        Progress("intake, operator window in-process, traces on");
        intake("window, traces on", MeasureWindowIntake(true, trial, steps));
    }

    if (o.Runs("footprint")) Footprint(report, o);
    if (!o.Micro.empty() && !report.AddMicro(o.Micro))
        std::fprintf(stderr, "cannot read %s\n", o.Micro.c_str());

    if (o.Json == "-") {
        report.Print(stderr);
        std::fputs(report.Json().c_str(), stdout);
    } else {
        report.Print(stdout);
        if (!o.Json.empty()) std::ofstream(o.Json) << report.Json();
    }
    return 0;
}
