// Load against the real gateway: a burst of requests far beyond what its socket holds, and
// shut-down while requests keep coming and the device keeps answering.

#include "GatewayRig.h"

#include <QRandomGenerator>
#include <QTest>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef QUORVANE_SHUTDOWN_RUNS
#define QUORVANE_SHUTDOWN_RUNS 50
#endif

namespace {

// Datagrams the kernel dropped in its per-CPU input queues, which loopback traffic passes
// through before any socket sees it.
uint64_t BacklogDrops() {
    std::ifstream in("/proc/net/softnet_stat");
    uint64_t sum = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string processed, dropped;
        if (f >> processed >> dropped) sum += std::stoull(dropped, nullptr, 16);
    }
    return sum;
}

QByteArray Counter(uint32_t n) {
    QByteArray p = "\xC3";
    for (int i = 0; i < 4; ++i)
        p.push_back(char(n >> (8 * i)));
    return p + "\x01\x02\x03";
}

} // namespace

class TestLoad : public QObject {
    Q_OBJECT
private slots:
    void flood();
    void shutDownUnderLoad();
};

void TestLoad::flood() {
    constexpr size_t Burst = 200000;
    // A bound on gross growth only: the log's text store grows and shrinks by megabytes as
    // it turns over at its bound. Exact leak checks are the sanitizer build's, at exit.
    constexpr long GrowthAllowedKb = 32L * 1024;
    GatewayRig rig;
    // Every request taken is counted in the queue, however many there are.
    rig.Args = {"--queue-cap", "0"};
    QVERIFY2(rig.Start(), "gateway did not start, or UDP port 3776 is held by another program");
    UdpClient client;
    int requests = 0;
    QVERIFY(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x01"), requests));

    long settled = 0;
    for (int round = 0; round < 2; ++round) {
        const size_t queuedBefore = rig.Queued("C3 ");
        const uint64_t socketDrops = rig.ServerSocket().Drops;
        const uint64_t backlogDrops = BacklogDrops();
        const uint64_t rcvbufErrors = UdpRcvbufErrors();
        size_t sent = 0;
        for (uint32_t i = 0; i < Burst; ++i)
            sent += client.Send(client.Request(Counter(i)));
        QVERIFY(rig.WaitSocketEmpty(120000));
        // Every request sent was either taken by the gateway or dropped by the kernel.
        const uint64_t dropped = rig.ServerSocket().Drops - socketDrops;
        const uint64_t lost = BacklogDrops() - backlogDrops;
        QVERIFY(PollUntil([&] { return rig.Queued("C3 ") - queuedBefore + dropped + lost >= sent; },
                          120000));
        const size_t taken = rig.Queued("C3 ") - queuedBefore;
        qInfo("round %d: %zu sent, %zu taken, %llu dropped at the socket (RcvbufErrors +%llu), "
              "%llu in the input queues",
              round, sent, taken, static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(UdpRcvbufErrors() - rcvbufErrors),
              static_cast<unsigned long long>(lost));
        QVERIFY(taken + dropped <= sent);
        QVERIFY(taken > 0);
        requests += int(taken);
        QVERIFY(rig.Gateway.Running());

        rig.Gateway.Signal(SIGUSR1);
        rig.Device.ClearSeen();
        QVERIFY(
            rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x02\x03"), requests));
        const long after = rig.Gateway.RssKb();
        qInfo("round %d: resident %ld kB after the flush", round, after);
        if (round == 0)
            settled = after;
        else
            QVERIFY2(
                !BoundMemory || after <= settled + GrowthAllowedKb,
                qPrintable(
                    QStringLiteral("%1 kB, %2 kB after the first round").arg(after).arg(settled)));
    }
    QVERIFY(rig.WaitQueued(size_t(requests), 30000));
    QVERIFY(rig.WaitReplies(size_t(3)));
    rig.Gateway.Signal(SIGTERM);
    QCOMPARE(rig.Gateway.WaitExit(60000), 0);
    QCOMPARE(rig.Gateway.Errors(), QStringList());
}

void TestLoad::shutDownUnderLoad() {
    constexpr int Runs = QUORVANE_SHUTDOWN_RUNS;
    size_t queued = 0, replies = 0;
    for (int run = 0; run < Runs; ++run) {
        GatewayRig rig;
        QVERIFY2(rig.Start(), "gateway did not start, or UDP port 3776 is held by another program");
        std::atomic<bool> stop{false}, flood{false};
        std::atomic<size_t> sent{0};
        // The device answers whatever reaches it, so the worker keeps taking requests...
        std::thread device([&] {
            while (!stop)
                if (!rig.Device.Read(5).isEmpty())
                    rig.Device.Write(QByteArray("\x16\x02\x03\x00", 4));
        });
        // ...and, once let go, requests keep coming at about 20,000 a second.
        std::thread clients([&] {
            UdpClient c;
            while (!flood && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (uint32_t i = 0; !stop; ++i) {
                sent += c.Send(c.Request(Counter(i)));
                if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Every other run first waits for the answer to a request of its own, so the runs cover
        // shut-down once the worker has answered as well as before anything was answered. The
        // flood comes after that answer: under it, a sanitizer build on a loaded machine can
        // take a minute to reach its first.
        const auto answered = [&] {
            UdpClient probe;
            const bool out = probe.Send(probe.Request(UniquePayload()));
            sent += out;
            return out && probe.Receive(60000).has_value();
        };
        const bool answer = run % 2 == 1 || answered();
        flood = true;
        const bool ready = answer && PollUntil([&] { return rig.Queued() > 0; }, 60000, 20000);
        // Shut down at some moment of the traffic, not at a fixed phase of the worker.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(QRandomGenerator::global()->bounded(0, 200)));
        rig.Gateway.Signal(SIGTERM);
        const int code = rig.Gateway.WaitExit(60000);
        stop = true;
        clients.join();
        device.join();
        QVERIFY2(ready, qPrintable(QStringLiteral("run %1: %2 requests queued, %3 answered")
                                       .arg(run)
                                       .arg(rig.Queued())
                                       .arg(rig.RepliesSent())));
        QVERIFY2(code == 0, qPrintable(QStringLiteral("run %1: exit %2, %3")
                                           .arg(run)
                                           .arg(code)
                                           .arg(rig.Gateway.Errors().join(u'\n'))));
        QCOMPARE(rig.Gateway.Errors(), QStringList());
        QVERIFY(rig.Queued() <= sent);
        QVERIFY(rig.RepliesSent() <= rig.Queued());
        queued += rig.Queued();
        replies += rig.RepliesSent();
    }
    // The runs did stop in the middle of traffic, half of them after replies went out.
    qInfo("%d runs: %zu requests queued, %zu answered before shut-down", Runs, queued, replies);
    QVERIFY(queued > 0);
    QVERIFY(replies > 0);
}

QTEST_GUILESS_MAIN(TestLoad)
#include "tst_load.moc"
