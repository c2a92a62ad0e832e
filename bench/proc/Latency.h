#pragma once

#include "GatewayRun.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// How the bus worker times its writes (the gateway's --timing).
enum class Timing { Classic, Event };
const char* TimingName(Timing t);

// What the bus worker's design allows on top of the line. Classic: a request is taken at the
// next 50 ms pass and written 50 ms later. Event: a request is written once the line has been
// quiet for the gap.
struct Design {
    Timing Worker = Timing::Classic;
    double GapMs = 0; // event timing's quiet time before a write
    // The overhead that the classic passes add to a transaction, p50 and p99: 50 ms plus the
    // wait for the next pass, spread evenly over 0 to 50 ms.
    static constexpr double ClassicP50 = 75.0, ClassicP99 = 99.5;
};

// Transaction latency through the gateway, one client, a pause of 0 to 50 ms between
// transactions so that requests arrive at any point of the worker's cycle; or none, as a client
// that polls its device sends the next request as soon as the reply is in.
enum class Pauses { Spread, None };
struct LatencyResult {
    size_t Samples = 0;
    size_t Errors = 0;   // no reply, or not exactly the expected one
    double WireMs = 0;   // request and reply on the line
    double TotalP50 = 0; // client send -> reply at the client
    double TotalP99 = 0;
    double FloorP50 = 0; // what the design allows for the transaction
    double FloorP99 = 0;
    double OverheadP50 = 0; // measured - wire - turnaround - (event) the gap still to run
    double OverheadP99 = 0;
    double SeenP50 = 0; // measured - wire - turnaround: the overhead as the client sees it
    double SeenP99 = 0;
    double GapWaitMean = 0; // event: the gap still to run when a request came
    double InP50 = 0;       // client send -> request on the line
    double OutP50 = 0;      // last reply byte on the line -> reply at the client
    double OutP99 = 0;
};
LatencyResult MeasureLatency(GatewayRun& s, size_t samples, const PacedDevice::Shape& shape,
                             const Design& design);

// The way a client's bytes reach the device and its reply comes back: through the gateway, an
// envelope each way and the SYN left on the line, or through a relay that carries the bytes as
// they are, the SYN included, in as many datagrams as it reads them.
struct Route {
    PacedDevice& Device;
    uint16_t Port = UdpClient::ServerPort; // where the client sends
    bool Envelope = true;

    QByteArray RequestFor(const UdpClient& client, const std::string& payload) const;
    QByteArray ReplyFor(const std::string& payload) const;
};
// The same through any route, from a client the caller holds (a relay sends its replies to a
// client named when it starts).
LatencyResult MeasureLatency(const Route& route, const UdpClient& client, size_t samples,
                             const PacedDevice::Shape& shape, const Design& design,
                             Pauses pauses = Pauses::Spread);
// The datagrams that arrive within timeoutMs, joined, until they hold at least bytes bytes.
std::optional<QByteArray> ReceiveJoined(const UdpClient& client, qsizetype bytes, int timeoutMs);

// Bus throughput with several clients that each keep one request outstanding, so the queue
// never runs dry; optionally while a sender floods the gateway with junk datagrams. A client
// that has no reply after ResendMs sends its request again, as a real one would: a request the
// kernel dropped costs that client a second, not the whole run.
struct ThroughputResult {
    static constexpr int ResendMs = 1000;
    double PerSecond = 0;
    double LineLimit = 0;     // transactions a second the line allows (wire + turnaround)
    double FloorLimit = 0;    // what the worker's design allows
    double JunkPerSecond = 0; // junk datagrams actually sent a second
    size_t Resent = 0;        // requests sent again for want of a reply
    uint64_t KernelDrops = 0; // datagrams the kernel dropped for the gateway's socket meanwhile
    size_t Errors = 0;        // replies that answer no request of their client
};
ThroughputResult MeasureThroughput(GatewayRun& s, int clients, double seconds,
                                   const PacedDevice::Shape& shape, const Design& design,
                                   double junkPerSecond = 0);

// Time on the line of one transaction of shape: the request, then SYN and the reply frame.
double WireMs(const LineFraming& line, const PacedDevice::Shape& shape);

// The p-th percentile (0..100) of values, nearest rank.
double Percentile(std::vector<double> values, double p);
