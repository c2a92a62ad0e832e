#pragma once

#include <string>

class Report;

// What every phase is given: the gateway binary, how many runs make a figure (their median),
// and whether runs are short; the floor program beside the service's footprint, and the binary
// of a previous release whose intake the gateway's is set against (none: not measured).
struct PhaseOptions {
    std::string Gateway;
    std::string Floor;
    std::string Baseline;
    int RunCount = 3;
    bool Quick = false;
};

// Transaction latency in both timings: 8/8 and 115/255 bytes at 4800 baud, 8/8 at 115200.
void LatencyPhase(Report& report, const PhaseOptions& o);
// Bus throughput in both timings, 4 clients, at 4800 and 115200 baud.
void ThroughputPhase(Report& report, const PhaseOptions& o);
// The service in event timing beside socat and ser2net carrying the same bytes, at 4800 and
// 115200 baud: overhead, CPU and context switches a transaction, throughput; with the default
// gap and with none.
void TransportPhase(Report& report, const PhaseOptions& o);
// Intake of the gateway process, headless, traces off and on; beside the previous release's
// when its binary is given.
void IntakePhase(Report& report, const PhaseOptions& o);
// Intake of a gateway with its operator window in this process, traces off and on.
void WindowPhase(Report& report, const PhaseOptions& o);
// CPU and memory at rest, and memory with 100,000 requests queued; the service's start and
// memory at rest beside the floor program's, and the Qt libraries it links.
void FootprintPhase(Report& report, const PhaseOptions& o);
// Memory over flood-and-flush cycles, and bus throughput under a flood of junk datagrams.
void PressurePhase(Report& report, const PhaseOptions& o);
// Bus throughput with a client fetching /status.json once a second, against none.
void StatusPhase(Report& report, const PhaseOptions& o);
// Bus throughput and latency with 16 connections scraping /metrics back to back and 1,100
// clients in the table, against none.
void ScrapePhase(Report& report, const PhaseOptions& o);
