#include "Latency.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

namespace {

double WireMs(const PacedDevice::Shape& shape) {
    // The request, then SYN and the frame.
    return Ms(PacedDevice::CharTime * int64_t(shape.RequestBytes + 1 + shape.ReplyFrameBytes));
}

std::string Payload(size_t n, uint32_t serial) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i)
        p[i] = char((serial >> (8 * (i % 4))) + i);
    return p;
}

} // namespace

LatencyResult MeasureLatency(GatewayRun& s, size_t samples, const PacedDevice::Shape& shape) {
    s.Device.SetShape(shape);
    s.Device.TakeExchanges();
    UdpPeer client;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pauseUs(0, 50000);
    LatencyResult r;
    r.WireMs = WireMs(shape);
    std::vector<double> overhead, in, out;
    for (uint32_t i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
        const std::string payload = Payload(shape.RequestBytes, i);
        const auto sent = Clock::now();
        client.Send(client.Request(payload));
        const auto reply = client.Receive(5000);
        const auto received = Clock::now();
        const auto exchanges = s.Device.TakeExchanges();
        if (!reply || *reply != ReplyDatagram(s.Device.FrameFor(payload)) ||
            exchanges.size() != 1) {
            if (++r.Errors <= 3)
                std::fprintf(stderr, "  transaction %u: %s, %zu exchanges on the line\n", i,
                             !reply ? "no reply" : "not the expected reply", exchanges.size());
            client.Drain();
            continue;
        }
        overhead.push_back(Ms(received - sent) - r.WireMs - shape.TurnaroundMs);
        in.push_back(Ms(exchanges[0].RequestSeen - sent));
        out.push_back(Ms(received - exchanges[0].ReplyDone));
    }
    r.Samples = overhead.size();
    r.OverheadP50 = Percentile(overhead, 50);
    r.OverheadP99 = Percentile(overhead, 99);
    r.InP50 = Percentile(in, 50);
    r.OutP50 = Percentile(out, 50);
    r.OutP99 = Percentile(out, 99);
    return r;
}

ThroughputResult MeasureThroughput(GatewayRun& s, int clients, double seconds,
                                   const PacedDevice::Shape& shape) {
    s.Device.SetShape(shape);
    const double perTransactionMs = WireMs(shape) + shape.TurnaroundMs;
    ThroughputResult r;
    r.WireLimit = 1000.0 / perTransactionMs;
    // A reply is noticed at the worker's next 50 ms pass after the write; the next request
    // is then taken and written 50 ms later.
    r.WorkerLimit = 1000.0 / (50.0 * std::ceil(perTransactionMs / 50.0) + 50.0);

    const auto warm = Clock::now() + std::chrono::seconds(2);
    const auto end =
        warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<size_t> counted{0}, errors{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            UdpPeer client;
            for (uint32_t i = 0; Clock::now() < end; ++i) {
                const std::string payload = Payload(shape.RequestBytes, uint32_t(c) << 24 | i);
                client.Send(client.Request(payload));
                const auto reply = client.Receive(10000);
                const auto now = Clock::now();
                if (!reply || *reply != ReplyDatagram(s.Device.FrameFor(payload)))
                    ++errors;
                else if (now >= warm && now < end)
                    ++counted;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    s.Device.TakeExchanges();
    r.PerSecond = double(counted) / seconds;
    r.Errors = errors;
    return r;
}
