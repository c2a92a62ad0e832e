/*
 * Starts a gateway binary as its own process against a device that never answers, so the first
 * request holds the bus and later ones wait in the queue. MeasureFootprint reads idle CPU, context
 * switches and RSS, then RSS with a given number of requests queued and again after a flush.
 * MeasureFloodAndFlush overfills the default queue cap and flushes it for several cycles,
 * recording RSS after each cycle. Both send through SendPaced and read the queue depth from the
 * metrics endpoint.
 */
#include "Footprint.h"

#include "GatewayRun.h"
#include "ProcStats.h"
#include "TestHttp.h"

#include <thread>

namespace {

const std::string Payload("\x01\x03\x00\x10\x00\x02\xC5\xCE", 8);

} // namespace

void SendPaced(const GatewayProcess& g, const UdpClient& client, size_t n) {
    const QByteArray datagram = client.Request(Payload);
    const unsigned long inode = g.ServerSocketInode();
    for (size_t i = 0; i < n; ++i) {
        // Every 16 sends, waits in 200 µs steps while the gateway's UDP receive queue, found by
        // its socket inode, holds over 64 KiB. This keeps the kernel from dropping datagrams the
        // count relies on.
        if (i % 16 == 0)
            while (UdpSocketByInode(inode).value_or(UdpSocketStats{}).RxQueue > size_t{64} * 1024)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        client.Send(datagram);
    }
}

bool WaitQueueDepth(const HttpProbe& metrics, double depth, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        // A missing reading counts as -1, below any depth asked for, so polling goes on until the
        // deadline.
        if (metrics.Read("quorvane_queue_depth").value_or(-1) >= depth) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

FootprintResult MeasureFootprint(const std::string& binary, double idleSeconds, size_t requests) {
    FootprintResult r;
    const uint16_t port = HttpProbe::FreePort();
    GatewayRun s(binary, {"--queue-cap", "0", "--metrics", std::to_string(port)});
    PacedDevice::Shape silent;
    silent.Silent = true;
    s.Device.SetShape(silent);
    if (!s.Start()) return r;
    GatewayProcess& g = *s.Gateway;
    const HttpProbe metrics(port);

    // Let start-up's work settle before counting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t cpu = g.CpuNs();
    const uint64_t switches = ContextSwitchesOf(g.Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    r.IdleSeconds = elapsed;
    // CPU time over wall time: 5 ms of CPU in a 10 s wait gives 5e6 / 1e9 / 10 · 100 = 0.05 %.
    r.IdleCpuPercent = double(g.CpuNs() - cpu) / 1e9 / elapsed * 100.0;
    r.IdleWakeupsPerSecond = double(ContextSwitchesOf(g.Pid()) - switches) / elapsed;
    r.IdleRssKb = g.RssKb();

    UdpClient client;
    SendPaced(g, client, requests);
    // The first request is on the bus; the rest wait in the queue.
    if (!WaitQueueDepth(metrics, double(requests - 1), 120000)) return r;
    r.Queued = requests;
    r.QueuedRssKb = g.RssKb();

    r.Ok = s.Flush(client);
    r.FlushedRssKb = g.RssKb();
    return r;
}

PressureResult MeasureFloodAndFlush(const std::string& binary, int cycles) {
    PressureResult r;
    const uint16_t port = HttpProbe::FreePort();
    GatewayRun s(binary, {"--metrics", std::to_string(port)});
    PacedDevice::Shape silent;
    silent.Silent = true;
    s.Device.SetShape(silent);
    if (!s.Start()) return r;
    GatewayProcess& g = *s.Gateway;
    const HttpProbe metrics(port);
    // Each cycle sends 11000: one goes on the bus, 10000 fill the queue, and 999 are left over.
    r.Cap = 10000; // the gateway's default
    UdpClient client;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // One request goes on the bus, the cap's worth waits, the rest are refused.
        SendPaced(g, client, r.Cap + 1000);
        if (!WaitQueueDepth(metrics, double(r.Cap), 60000)) return r;
        // Full RSS is taken from the first cycle only; flushed RSS is taken once per cycle, so
        // growth across cycles shows.
        if (cycle == 0) r.FullRssKb = g.RssKb();
        if (!s.Flush(client)) return r;
        // The log lines of the flood are written out by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r.FlushedRssKb.push_back(g.RssKb());
    }
    r.Ok = true;
    return r;
}
