#pragma once

#include "GatewayRun.h"

#include <cstddef>

// Transaction latency through the gateway, one client, a random pause between transactions so
// that requests arrive at any point of the worker's 50 ms cycle.
struct LatencyResult {
    size_t Samples = 0;
    size_t Errors = 0;      // no reply, or not exactly the expected one
    double WireMs = 0;      // request and reply on the line, 10 bit times a byte
    double OverheadP50 = 0; // measured - wire - turnaround, in ms
    double OverheadP99 = 0;
    double InP50 = 0;  // client send -> request on the line
    double OutP50 = 0; // last reply byte on the line -> reply at the client
    double OutP99 = 0;
};
LatencyResult MeasureLatency(GatewayRun& s, size_t samples, const PacedDevice::Shape& shape);

// Bus throughput with several clients that each keep one request outstanding, so the queue
// never runs dry.
struct ThroughputResult {
    double PerSecond = 0;
    double WireLimit = 0;   // transactions a second the line allows
    double WorkerLimit = 0; // what the worker's 50 ms passes allow
    size_t Errors = 0;
};
ThroughputResult MeasureThroughput(GatewayRun& s, int clients, double seconds,
                                   const PacedDevice::Shape& shape);

// The p-th percentile (0..100) of values, nearest rank.
double Percentile(std::vector<double> values, double p);
