#pragma once

#include <string>

class Report;

// What every phase is given: the gateway binary, how many runs make a figure (their median),
// and whether runs are short.
struct PhaseOptions {
    std::string Gateway;
    int RunCount = 3;
    bool Quick = false;
};

// Transaction latency in both timings: 8/8 and 115/255 bytes at 4800 baud, 8/8 at 115200.
void LatencyPhase(Report& report, const PhaseOptions& o);
// Bus throughput in both timings, 4 clients, at 4800 and 115200 baud.
void ThroughputPhase(Report& report, const PhaseOptions& o);
// Intake of the gateway process, headless, traces off and on.
void IntakePhase(Report& report, const PhaseOptions& o);
// Intake of a gateway with its operator window in this process, traces off and on.
void WindowPhase(Report& report, const PhaseOptions& o);
// CPU and memory at rest, and memory with 100,000 requests queued.
void FootprintPhase(Report& report, const PhaseOptions& o);
// Memory over flood-and-flush cycles, and bus throughput under a flood of junk datagrams.
void PressurePhase(Report& report, const PhaseOptions& o);
// Bus throughput with a client fetching /status.json once a second, against none.
void StatusPhase(Report& report, const PhaseOptions& o);
