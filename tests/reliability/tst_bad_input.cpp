// Bad input at scale against the real gateway: random datagrams of every size, and noise on
// the serial line between exchanges. Afterwards the gateway must still answer exactly, and
// its log must account for every request it took.

#include "GatewayRig.h"

#include <QRandomGenerator>
#include <QTest>

#include <csignal>
#include <optional>

namespace {

struct Datagram {
    QByteArray Bytes;
    bool Queued = false; // the envelope carries a payload, so the gateway queues it
};

// Sizes from empty to past the server's 8192-byte buffer, most of them near the 128 bytes
// that count; half have a NUL early enough to end an address, some have none at all.
Datagram RandomDatagram(QRandomGenerator& rng) {
    const int kind = int(rng.bounded(10));
    const size_t size = kind < 5   ? rng.bounded(161)
                        : kind < 9 ? 161 + rng.bounded(8192 - 160)
                                   : 8193 + rng.bounded(9001 - 8193);
    Datagram d;
    d.Bytes.resize(qsizetype(size));
    for (char& c : d.Bytes)
        c = char(rng.bounded(256));
    const size_t counted = std::min<size_t>(size, 128);
    if (counted > 0 && rng.bounded(2) == 0)
        d.Bytes[qsizetype(rng.bounded(quint32(counted)))] = '\0';
    if (rng.bounded(8) == 0)
        for (qsizetype i = 0; i < qsizetype(counted); ++i)
            if (d.Bytes[i] == '\0') d.Bytes[i] = 'x';
    // Queued only when at least four bytes follow the address's NUL among the bytes that
    // count, and only when the datagram fits the server's buffer at all.
    const qsizetype nul = d.Bytes.left(qsizetype(counted)).indexOf('\0');
    d.Queued = size <= 8192 && nul >= 0 && qsizetype(counted) - nul - 1 >= 4;
    return d;
}

// Random bytes with frame beginnings (SYN, STX, LEN) strewn in.
QByteArray Noise(QRandomGenerator& rng) {
    QByteArray n(qsizetype(rng.bounded(2001)), '\0');
    for (char& c : n)
        c = char(rng.bounded(256));
    for (int i = 0; i < 6 && n.size() > 3; ++i) {
        const qsizetype at = rng.bounded(quint32(n.size() - 3));
        n[at] = '\x16';
        n[at + 1] = '\x02';
        n[at + 2] = char(rng.bounded(256));
    }
    return n;
}

// n random bytes; with except, never that byte.
QByteArray RandomBytes(QRandomGenerator& rng, qsizetype n, std::optional<char> except = {}) {
    QByteArray s(n, '\0');
    for (char& c : s)
        do
            c = char(rng.bounded(256));
        while (except && c == *except);
    return s;
}

} // namespace

class TestBadInput : public QObject {
    Q_OBJECT
private slots:
    void randomDatagrams();
    void serialNoise();
};

void TestBadInput::randomDatagrams() {
    GatewayRig rig;
    // Every valid request is counted in the queue, however many there are.
    rig.Args = {"--queue-cap", "0"};
    QVERIFY2(rig.Start(), "gateway did not start, or UDP port 3776 is held by another program");
    UdpClient client, sender;
    int requests = 0;
    QVERIFY(
        rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x01\x02\x03"), requests));

    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator rng(seed);
    const uint64_t dropsBefore = rig.ServerSocket().Drops;
    size_t queued = 0;
    const size_t sent = rig.SendPaced(sender, 100000, [&](size_t) {
        Datagram d = RandomDatagram(rng);
        queued += d.Queued;
        return std::move(d.Bytes);
    });
    QCOMPARE(sent, size_t(100000));
    QVERIFY(rig.WaitSocketEmpty(120000));
    const uint64_t drops = rig.ServerSocket().Drops - dropsBefore;
    const size_t expected = size_t(requests) + queued;
    if (drops == 0) {
        QVERIFY2(rig.WaitQueued(expected, 120000), std::to_string(rig.Queued()).c_str());
    } else {
        // The kernel dropped some (a heavily loaded machine): at most that many are missing.
        QVERIFY(PollUntil([&] { return rig.Queued() + drops >= expected; }, 120000));
        QVERIFY(rig.Queued() <= expected);
    }
    const size_t queuedBefore = rig.Queued();
    QVERIFY(rig.Gateway.Running());

    // Nothing answered the garbage on the bus; the operator flushes it away.
    rig.Gateway.Signal(SIGUSR1);
    rig.Device.ClearSeen();
    int more = 0;
    QVERIFY(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x04\x05"), more));
    QVERIFY(rig.WaitQueued(queuedBefore + size_t(more), 30000));
    QVERIFY(PollUntil([&] { return rig.FramesReceived() == 2; }, 10000));
    QVERIFY(rig.WaitReplies(size_t(2)));
    QVERIFY(!client.Receive(200));
    QCOMPARE(rig.Gateway.Errors(), QStringList());
}

void TestBadInput::serialNoise() {
    GatewayRig rig;
    QVERIFY2(rig.Start(), "gateway did not start, or UDP port 3776 is held by another program");
    UdpClient client;
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator rng(seed);
    int requests = 0;
    size_t exchanges = 0;
    QVERIFY(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x10"), requests));
    ++exchanges;

    for (int round = 0; round < 20; ++round) {
        // Between exchanges the receiver rests until the next request re-arms it, so noise,
        // even noise that looks like frames, goes nowhere.
        rig.Device.Write(Noise(rng));
        QVERIFY(rig.Device.WaitUntilTaken(10000));
        rig.Device.ClearSeen();
        // The reply itself may come after bytes that hold no SYN.
        const QByteArray lead = RandomBytes(rng, rng.bounded(40), '\x16');
        const QByteArray data = RandomBytes(rng, 1 + rng.bounded(253));
        QVERIFY2(rig.Exchange(client, rig.Device, UniquePayload(4 + rng.bounded(112)),
                              GatewayFrame(data), requests, lead),
                 qPrintable(QStringLiteral("round %1").arg(round)));
        ++exchanges;
    }
    rig.Device.Write(Noise(rng));
    QVERIFY(rig.Device.WaitUntilTaken(10000));

    QVERIFY(!client.Receive(300));
    QVERIFY(rig.WaitQueued(size_t(requests), 10000));
    QVERIFY(PollUntil([&] { return rig.FramesReceived() == exchanges; }, 10000));
    QVERIFY(rig.WaitReplies(exchanges));
    QVERIFY(rig.Gateway.Running());
    rig.Gateway.Signal(SIGTERM);
    QCOMPARE(rig.Gateway.WaitExit(30000), 0);
    QCOMPARE(rig.Gateway.Errors(), QStringList());
}

QTEST_GUILESS_MAIN(TestBadInput)
#include "tst_bad_input.moc"
