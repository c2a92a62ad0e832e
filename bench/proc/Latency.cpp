#include "Latency.h"

#include "Builders.h"
#include "JunkFlood.h"
#include "ProcStats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

const char* TimingName(Timing t) {
    return t == Timing::Event ? "event" : "classic";
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

double WireMs(const LineFraming& line, const PacedDevice::Shape& shape) {
    return line.CharMs() * double(shape.RequestBytes + 1 + shape.ReplyFrameBytes);
}

namespace {

std::string Payload(size_t n, uint32_t serial) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i)
        p[i] = char((serial >> (8 * (i % 4))) + i);
    return p;
}

// The samples of one latency run, and what the design allowed each of them.
struct Samples {
    std::vector<double> Total, Floor, Overhead, Seen, GapWait, In, Out;
};

void Summarize(const Samples& x, const Design& design, double lineMs, LatencyResult& r) {
    r.Samples = x.Total.size();
    r.TotalP50 = Percentile(x.Total, 50);
    r.TotalP99 = Percentile(x.Total, 99);
    if (design.Worker == Timing::Classic) {
        r.FloorP50 = lineMs + Design::ClassicP50;
        r.FloorP99 = lineMs + Design::ClassicP99;
    } else {
        r.FloorP50 = Percentile(x.Floor, 50);
        r.FloorP99 = Percentile(x.Floor, 99);
    }
    r.OverheadP50 = Percentile(x.Overhead, 50);
    r.OverheadP99 = Percentile(x.Overhead, 99);
    r.SeenP50 = Percentile(x.Seen, 50);
    r.SeenP99 = Percentile(x.Seen, 99);
    if (!x.GapWait.empty())
        r.GapWaitMean =
            std::accumulate(x.GapWait.begin(), x.GapWait.end(), 0.0) / double(x.GapWait.size());
    r.InP50 = Percentile(x.In, 50);
    r.OutP50 = Percentile(x.Out, 50);
    r.OutP99 = Percentile(x.Out, 99);
}

struct ClientCounts {
    size_t Counted = 0, Errors = 0, Resent = 0;
};

// One client of the throughput run: a request, its reply, the next. A request without a reply
// after ResendMs goes again; the late reply to its first copy, if one comes, is not an error.
ClientCounts RunClient(GatewayRun& s, const PacedDevice::Shape& shape, uint32_t id,
                       Clock::time_point warm, Clock::time_point end) {
    UdpClient client;
    ClientCounts n;
    QByteArray stale; // the reply of a request sent twice and answered
    for (uint32_t i = 0; Clock::now() < end; ++i) {
        const std::string payload = Payload(shape.RequestBytes, id << 24 | i);
        const QByteArray expected =
            ReplyDatagram(QByteArray::fromStdString(s.Device.FrameFor(payload)));
        bool sentAgain = false;
        client.Send(client.Request(payload));
        for (;;) {
            const auto reply = client.Receive(ThroughputResult::ResendMs);
            if (!reply && Clock::now() < end + std::chrono::seconds(10)) {
                ++n.Resent;
                sentAgain = true;
                client.Send(client.Request(payload));
                continue;
            }
            const auto now = Clock::now();
            if (reply && *reply == stale) continue;
            if (!reply || *reply != expected)
                ++n.Errors;
            else if (now >= warm && now < end)
                ++n.Counted;
            break;
        }
        stale = sentAgain ? expected : QByteArray();
    }
    return n;
}

} // namespace

QByteArray Route::RequestFor(const UdpClient& client, const std::string& payload) const {
    return Envelope ? client.Request(payload) : QByteArray::fromStdString(payload);
}

QByteArray Route::ReplyFor(const std::string& payload) const {
    const QByteArray frame = QByteArray::fromStdString(Device.FrameFor(payload));
    return Envelope ? ReplyDatagram(frame) : '\x16' + frame;
}

std::optional<QByteArray> ReceiveJoined(const UdpClient& client, qsizetype bytes, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    QByteArray joined;
    while (joined.size() < bytes) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        const auto part = client.Receive(int(std::max<int64_t>(left.count(), 0)));
        if (!part) return std::nullopt;
        joined += *part;
    }
    return joined;
}

LatencyResult MeasureLatency(GatewayRun& s, size_t samples, const PacedDevice::Shape& shape,
                             const Design& design) {
    const UdpClient client;
    return MeasureLatency(Route{s.Device}, client, samples, shape, design);
}

LatencyResult MeasureLatency(const Route& route, const UdpClient& client, size_t samples,
                             const PacedDevice::Shape& shape, const Design& design, Pauses pauses) {
    PacedDevice& device = route.Device;
    device.SetShape(shape);
    device.TakeExchanges();
    // Classic timing's wait for the next pass depends only on the pause before a request (the
    // rest of a transaction is the same each time), so the pauses must cover 0 to 50 ms evenly
    // even in a short run: steps of the golden ratio from a start of its own for each run,
    // where random draws would leave a few tens of samples lumped and the same lumps each run.
    const double start = std::random_device()() / double(std::random_device::max());
    LatencyResult r;
    r.WireMs = WireMs(device.Framing(), shape);
    const double lineMs = r.WireMs + shape.TurnaroundMs;
    Samples x;
    Clock::time_point lastOnLine{};
    for (uint32_t i = 0; i < samples; ++i) {
        if (pauses == Pauses::Spread) {
            const double share = std::fmod(start + i * 0.6180339887498949, 1.0);
            std::this_thread::sleep_for(std::chrono::microseconds(int64_t(share * 50000)));
        }
        const std::string payload = Payload(shape.RequestBytes, i);
        const QByteArray expected = route.ReplyFor(payload);
        const auto sent = Clock::now();
        client.Send(route.RequestFor(client, payload), route.Port);
        const auto reply = ReceiveJoined(client, expected.size(), 5000);
        const auto received = Clock::now();
        const auto exchanges = device.TakeExchanges(reply ? 1 : 0, 1000);
        if (!reply || *reply != expected || exchanges.size() != 1) {
            if (++r.Errors <= 3)
                std::fprintf(stderr, "  transaction %u: %s, %zu exchanges on the line\n", i,
                             !reply ? "no reply" : "not the expected reply", exchanges.size());
            client.Drain();
            lastOnLine = Clock::now();
            continue;
        }
        // Event timing writes once the line has been quiet for the gap since its last byte:
        // the part of the gap still to run when the request came is the design's, not overhead.
        const double gapWait = design.Worker == Timing::Event && lastOnLine != Clock::time_point{}
                                   ? std::max(0.0, design.GapMs - Ms(sent - lastOnLine))
                                   : 0.0;
        lastOnLine = exchanges[0].ReplyDone;
        const double total = Ms(received - sent);
        x.Total.push_back(total);
        x.Floor.push_back(lineMs + gapWait);
        x.Overhead.push_back(total - lineMs - gapWait);
        x.Seen.push_back(total - lineMs);
        x.GapWait.push_back(gapWait);
        x.In.push_back(Ms(exchanges[0].RequestSeen - sent));
        x.Out.push_back(Ms(received - exchanges[0].ReplyDone));
    }
    Summarize(x, design, lineMs, r);
    return r;
}

ThroughputResult MeasureThroughput(GatewayRun& s, int clients, double seconds,
                                   const PacedDevice::Shape& shape, const Design& design,
                                   double junkPerSecond) {
    s.Device.SetShape(shape);
    const double perTransactionMs = WireMs(s.Device.Framing(), shape) + shape.TurnaroundMs;
    ThroughputResult r;
    r.LineLimit = 1000.0 / perTransactionMs;
    // Classic: a reply is noticed at the worker's next 50 ms pass after the write; the next
    // request is then taken and written 50 ms later. Event: the next request goes out once the
    // line has been quiet for the gap after the reply.
    r.FloorLimit = design.Worker == Timing::Classic
                       ? 1000.0 / (50.0 * std::ceil(perTransactionMs / 50.0) + 50.0)
                       : 1000.0 / (perTransactionMs + design.GapMs);

    const auto warm = Clock::now() + std::chrono::seconds(2);
    const auto end =
        warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const unsigned long inode = s.Gateway->ServerSocketInode();
    const auto drops = [inode] { return UdpSocketByInode(inode).value_or(UdpSocketStats{}).Drops; };
    const uint64_t dropsBefore = drops();
    JunkFlood flood;
    if (junkPerSecond > 0) flood.Start(junkPerSecond, end);
    std::atomic<size_t> counted{0}, errors{0}, resent{0};
    std::vector<std::thread> threads;
    threads.reserve(size_t(clients));
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            const ClientCounts n = RunClient(s, shape, uint32_t(c), warm, end);
            counted += n.Counted;
            errors += n.Errors;
            resent += n.Resent;
        });
    for (auto& t : threads)
        t.join();
    r.JunkPerSecond = flood.Stop();
    r.KernelDrops = drops() - dropsBefore;
    r.Resent = resent;
    s.Device.TakeExchanges();
    r.PerSecond = double(counted) / seconds;
    r.Errors = errors;
    return r;
}
