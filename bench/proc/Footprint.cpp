#include "Footprint.h"

#include "GatewayRun.h"
#include "ProcStats.h"

#include <thread>

FootprintResult MeasureFootprint(const std::string& binary, double idleSeconds, size_t requests) {
    FootprintResult r;
    GatewayRun s(binary);
    PacedDevice::Shape silent;
    silent.Silent = true;
    s.Device.SetShape(silent);
    if (!s.Start()) return r;
    GatewayProcess& g = *s.Gateway;

    // Let start-up's work settle before counting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t cpu = g.CpuNs();
    const uint64_t switches = ContextSwitchesOf(g.Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    r.IdleSeconds = elapsed;
    r.IdleCpuPercent = double(g.CpuNs() - cpu) / 1e9 / elapsed * 100.0;
    r.IdleWakeupsPerSecond = double(ContextSwitchesOf(g.Pid()) - switches) / elapsed;
    r.IdleRssKb = g.RssKb();

    // Queue requests no faster than the gateway takes them, so none is lost.
    UdpPeer client;
    const std::string datagram = client.Request(std::string("\x01\x03\x00\x10\x00\x02\xC5\xCE", 8));
    const unsigned long inode = g.ServerSocketInode();
    for (size_t i = 0; i < requests; ++i) {
        if (i % 16 == 0)
            while (UdpSocketByInode(inode).value_or(UdpSocketStats{}).RxQueue > 64 * 1024)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        client.Send(datagram);
    }
    // Every request writes one "<< 127.0.0.1 3777 " trace line when it is queued.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline &&
           (r.Queued = CountLinesWithPrefix(g.StdoutPath(), "<< 127.0.0.1 3777 ")) < requests)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.QueuedRssKb = g.RssKb();

    r.Ok = s.Flush(client);
    r.FlushedRssKb = g.RssKb();
    return r;
}
