// The process-level benchmarks, and the report of every figure, micro-benchmarks included.
//
//   quorvane_procbench [--gateway PATH] [--floor PATH] [--baseline PATH] [--micro FILE]
//                      [--json FILE|-] [--markdown FILE] [--quick] [--runs N] [--only PHASES]
//
// PHASES (comma-separated): latency, throughput, socat, intake, window, footprint, pressure,
// status, scrape;
// the micro-benchmarks' figures come from --micro. Each figure is the median of N runs (3).
// Loopback and pseudo-terminals only. The gateway binary defaults to the service (quorvaned)
// of this build, the floor program to this build's; --baseline names a previous release's
// gateway binary, whose intake is then measured beside.

#include "Micro.h"
#include "Phases.h"
#include "Report.h"

#include <QApplication>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

struct Options : PhaseOptions {
    std::string Micro;
    std::string Json;
    std::string Markdown;
    std::string Only; // comma-separated phases; empty runs them all

    bool Runs(const char* phase) const {
        return Only.empty() ||
               ("," + Only + ",").find(std::string(",") + phase + ",") != std::string::npos;
    }
};

std::string OwnDir() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path = n > 0 ? std::string(self, size_t(n)) : std::string();
    return path.substr(0, path.find_last_of('/'));
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--gateway" && value)
            o.Gateway = argv[++i];
        else if (a == "--floor" && value)
            o.Floor = argv[++i];
        else if (a == "--baseline" && value)
            o.Baseline = argv[++i];
        else if (a == "--micro" && value)
            o.Micro = argv[++i];
        else if (a == "--json" && value)
            o.Json = argv[++i];
        else if (a == "--markdown" && value)
            o.Markdown = argv[++i];
        else if (a == "--quick")
            o.Quick = true;
        else if (a == "--runs" && value && std::atoi(argv[i + 1]) > 0)
            o.RunCount = std::atoi(argv[++i]);
        else if (a == "--only" && value)
            o.Only = argv[++i];
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    o.Gateway = OwnDir() + "/../src/quorvaned";
    o.Floor = OwnDir() + "/quorvane_floor";
    if (!Parse(argc, argv, o)) {
        std::fprintf(
            stderr,
            "usage: %s [--gateway PATH] [--floor PATH] [--baseline PATH] [--micro FILE] "
            "[--json FILE|-] [--markdown FILE] [--quick] [--runs N] [--only PHASES]\n"
            "PHASES: latency,throughput,socat,intake,window,footprint,pressure,status,scrape\n",
            argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Report report;
    using Phase = void (*)(Report&, const PhaseOptions&);
    const std::pair<const char*, Phase> phases[] = {
        {"latency", LatencyPhase},   {"throughput", ThroughputPhase}, {"socat", TransportPhase},
        {"intake", IntakePhase},     {"window", WindowPhase},         {"footprint", FootprintPhase},
        {"pressure", PressurePhase}, {"status", StatusPhase},         {"scrape", ScrapePhase},
    };
    for (const auto& [name, run] : phases)
        if (o.Runs(name)) run(report, o);
    if (!o.Micro.empty()) {
        MicroResults micro;
        if (micro.Read(o.Micro))
            AddMicro(report, micro);
        else
            std::fprintf(stderr, "cannot read %s\n", o.Micro.c_str());
    }

    if (o.Json == "-") {
        report.Print(stderr);
        std::fputs(report.Json().c_str(), stdout);
    } else {
        report.Print(stdout);
        if (!o.Json.empty()) std::ofstream(o.Json) << report.Json();
    }
    if (!o.Markdown.empty()) {
        // Sections written by hand (the driver rig's figures) follow the tables from a line of
        // their own, KeptMarker: they stay when the tables are written anew.
        static const std::string KeptMarker = "<!-- Written by hand from here on; kept by "
                                              "scripts/bench. -->";
        std::string kept;
        if (std::ifstream old(o.Markdown); old) {
            const std::string text((std::istreambuf_iterator<char>(old)),
                                   std::istreambuf_iterator<char>());
            if (const size_t at = text.find(KeptMarker); at != std::string::npos)
                kept = "\n" + text.substr(at);
        }
        std::ofstream(o.Markdown) << report.Markdown() << kept;
    }
    return 0;
}
