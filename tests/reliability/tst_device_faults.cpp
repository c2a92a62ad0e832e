// Faults of the serial device against the real gateway: a device that vanishes in the middle
// of a reply and comes back at the same path, and a device that never answers while requests
// pile up until the operator flushes the queue.

#include "Builders.h"
#include "GatewayRig.h"

#include <QTest>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Non-overlapping occurrences of needle.
qsizetype Occurrences(const QByteArray& haystack, const QByteArray& needle) {
    qsizetype n = 0;
    for (qsizetype at = haystack.indexOf(needle); at >= 0;
         at = haystack.indexOf(needle, at + needle.size()))
        ++n;
    return n;
}

// Every request of these tests begins with this byte (UniquePayload).
const QByteArray Ours = "A5 ";

size_t ErrorReports(const GatewayProcess& gateway) {
    const std::string path = gateway.StderrPath().toStdString();
    return CountLinesWithPrefix(path, "quorvane: ") -
           CountLinesWithPrefix(path, "quorvane: SIGHUP: ") -
           CountLinesWithPrefix(path, "quorvane: SIGUSR1: ");
}

} // namespace

class TestDeviceFaults : public QObject {
    Q_OBJECT
private slots:
    void deviceVanishesMidFrame();
    void silentDeviceThenFlush();
};

void TestDeviceFaults::deviceVanishesMidFrame() {
    QTemporaryDir links;
    const QString link = links.path() + QStringLiteral("/bus");
    TestPty first;
    QVERIFY(RelinkDevice(link, first.DevicePath()));
    GatewayRig rig(link);
    QVERIFY2(rig.Start(), "gateway did not start, or UDP port 3776 is held by another program");
    UdpClient client;
    int requests = 0;
    QVERIFY(rig.Exchange(client, first, UniquePayload(), GatewayFrame("\x01"), requests));

    // The device takes a request and vanishes half-way through its reply.
    const QByteArray payload = UniquePayload();
    const QByteArray frame = GatewayFrame("\x11\x22\x33\x44\x55\x66\x77\x88");
    client.Send(client.Request(payload));
    ++requests;
    QVERIFY(first.WaitFor(payload, 10000));
    first.Write(QByteArray(1, '\x16') + frame.left(5));
    QVERIFY(first.WaitUntilTaken(10000));
    first.CloseMaster();

    // Reported once, although the worker keeps trying to write its resends to the lost line.
    QVERIFY(PollUntil([&] { return ErrorReports(rig.Gateway) >= 1; }, 15000));
    QVERIFY(PollUntil(
        [&] { return CountLinesWithPrefix(rig.Gateway.StdoutPath().toStdString(), "! ") >= 2; },
        15000));
    QCOMPARE(ErrorReports(rig.Gateway), size_t(1));
    // One line each, with the whole path and the cause in plain words; nothing of Qt's own.
    const QString failed = QStringLiteral("Serial port %1 failed: device removed").arg(link);
    QCOMPARE(rig.Gateway.Errors(), QStringList{QStringLiteral("quorvane: ") + failed});
    QCOMPARE(rig.Gateway.CountOut([&](const QString& l) {
        return l == QStringLiteral("! ") + failed + QStringLiteral("; waiting for it to come back");
    }),
             1);

    // A new device appears at the same path and the operator reopens the port. The resend
    // reaches it, and its whole answer is the reply: nothing of the cut frame is continued.
    TestPty second;
    QVERIFY(RelinkDevice(link, second.DevicePath()));
    rig.Gateway.Signal(SIGHUP);
    QVERIFY(second.WaitFor(payload, 10000));
    second.Write(QByteArray(1, '\x16') + frame);
    const auto reply = client.Receive(10000);
    QVERIFY(reply);
    QCOMPARE(*reply, ReplyDatagram(frame));

    QVERIFY(rig.Exchange(client, second, UniquePayload(), GatewayFrame("\x05\x06"), requests));
    QVERIFY(rig.WaitQueued(size_t(requests), 10000, Ours));
    QVERIFY(PollUntil([&] { return rig.FramesReceived() == 3; }, 10000));
    QVERIFY(rig.WaitReplies(size_t(3)));
    QCOMPARE(ErrorReports(rig.Gateway), size_t(1));
    QVERIFY(rig.Gateway.Running());
}

void TestDeviceFaults::silentDeviceThenFlush() {
    constexpr size_t Load = 50000;
    constexpr int Cycles = 3;
    // Memory that freed requests leave behind is reused by the next ones, so a flush that
    // frees what it held shows no growth from cycle to cycle beyond the log's turnover at its
    // bound. A bound on gross growth only; exact leak checks are the sanitizer build's, at
    // exit.
    constexpr long GrowthAllowedKb = 16L * 1024;
    GatewayRig rig;
    rig.Args = {"--queue-cap", "0"};
    QVERIFY2(rig.Start(), "gateway did not start, or UDP port 3776 is held by another program");
    UdpClient client;
    int requests = 0;
    QVERIFY(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x01"), requests));

    long settled = 0;
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        const long before = rig.Gateway.RssKb();
        rig.Device.ClearSeen();
        const QByteArray head = UniquePayload();
        const size_t sent = rig.SendPaced(client, Load, [&](size_t i) {
            return client.Request(i == 0 ? head : UniquePayload());
        });
        QCOMPARE(sent, Load);
        requests += int(sent);
        QVERIFY(rig.WaitSocketEmpty(120000));
        QVERIFY2(rig.WaitQueued(size_t(requests), 120000, Ours),
                 std::to_string(rig.Queued(Ours)).c_str());

        // One request on the bus, written again at every timeout; the rest wait their turn.
        QVERIFY(PollUntil(
            [&] {
                rig.Device.Read(0);
                return Occurrences(rig.Device.Seen(), head) >= 2;
            },
            15000));
        QCOMPARE(rig.Device.Seen().size(), Occurrences(rig.Device.Seen(), head) * head.size());
        const long loaded = rig.Gateway.RssKb();

        rig.Gateway.Signal(SIGUSR1);
        rig.Device.ClearSeen();
        QVERIFY(
            rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x02\x03"), requests));
        QVERIFY(rig.Gateway.Running());
        const long after = rig.Gateway.RssKb();
        qInfo("cycle %d: resident %ld kB before, %ld kB with %zu queued, %ld kB after the flush",
              cycle, before, loaded, Load, after);
        // The first cycle also brings the log to its bound of lines.
        if (cycle == 0) settled = after;
        QVERIFY2(!BoundMemory || after <= settled + GrowthAllowedKb,
                 qPrintable(QStringLiteral("%1 kB after flush %2, %3 kB after the first")
                                .arg(after)
                                .arg(cycle)
                                .arg(settled)));
    }
    QVERIFY(rig.WaitQueued(size_t(requests), 10000, Ours));
    QVERIFY(rig.WaitReplies(size_t(Cycles + 1)));
    rig.Gateway.Signal(SIGTERM);
    QCOMPARE(rig.Gateway.WaitExit(30000), 0);
    QCOMPARE(rig.Gateway.Errors(), QStringList());
}

QTEST_GUILESS_MAIN(TestDeviceFaults)
#include "tst_device_faults.moc"
