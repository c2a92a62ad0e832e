#pragma once

#include <cstddef>
#include <string>
#include <vector>

class GatewayProcess;
class HttpProbe;
class UdpClient;

// Cost at rest and under load: CPU of the idle gateway, and its resident memory at idle, with
// requests queued behind a device that never answers (no cap on the queue), and after the
// operator's flush.
struct FootprintResult {
    bool Ok = false;
    double IdleSeconds = 0;
    double IdleCpuPercent = 0; // of one core
    double IdleWakeupsPerSecond = 0;
    long IdleRssKb = 0;
    size_t Queued = 0;
    long QueuedRssKb = 0;
    long FlushedRssKb = 0;
    double BytesPerRequest() const {
        return Queued ? double(QueuedRssKb - IdleRssKb) * 1024.0 / double(Queued) : 0;
    }
};
FootprintResult MeasureFootprint(const std::string& binary, double idleSeconds, size_t requests);

// Memory under repeated pressure: the queue filled to its cap behind a silent device and
// flushed (SIGUSR1), cycle after cycle; the resident memory after each flush.
struct PressureResult {
    bool Ok = false;
    size_t Cap = 0;
    long FullRssKb = 0;             // with the queue full, the first time
    std::vector<long> FlushedRssKb; // after each flush
    long GrowthKb() const {
        return FlushedRssKb.size() < 2 ? 0 : FlushedRssKb.back() - FlushedRssKb.front();
    }
};
PressureResult MeasureFloodAndFlush(const std::string& binary, int cycles);

// Sends n requests no faster than the gateway takes them, so the kernel drops none.
void SendPaced(const GatewayProcess& g, const UdpClient& client, size_t n);
// Waits until the gateway's queue holds at least depth requests.
bool WaitQueueDepth(const HttpProbe& metrics, double depth, int timeoutMs);
