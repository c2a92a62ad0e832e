#include "RemoteDevice.h"
#include "TestUdp.h"
#include "platform/UdpClient.h"

#include <QBuffer>
#include <QSet>
#include <QTest>

#include <stdexcept>

namespace {

// Bytes counting up from first, wrapping at 256.
QByteArray Counting(int n, int first = 0) {
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char((first + i) & 0xFF);
    return out;
}

// An endpoint as start-up leaves it, its replies going to port on loopback.
struct Endpoint {
    TUdpClient client;
    TRemoteDevice device;
    explicit Endpoint(quint16 port) {
        device.Client = &client;
        device.LocalIP = "127.0.0.1";
        device.LocalPort = 3777;
        device.RemoteIP = "127.0.0.1";
        device.RemotePort = port;
    }
};

} // namespace

class TestRemoteDevice : public QObject {
    Q_OBJECT
private slots:
    void constructorDefaults();
    void parseRequest_data();
    void parseRequest();
    void buildReply_data();
    void buildReply();
    void sendFrame_data();
    void sendFrame();
    void replyGoesToNamedPortFromFreshSocket();
    void unresolvableHostThrows_data();
    void unresolvableHostThrows();
};

void TestRemoteDevice::constructorDefaults() {
    const TRemoteDevice d;
    QVERIFY(d.LocalIP.IsEmpty());
    QVERIFY(d.RemoteIP.IsEmpty());
    QCOMPARE(d.LocalPort, 0);
    QCOMPARE(d.RemotePort, 0);
    QCOMPARE(d.Client, nullptr);
    QCOMPARE(d.Server, nullptr);
}

void TestRemoteDevice::parseRequest_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("payload");

    const QByteArray ip = "10.0.0.5";
    QTest::newRow("empty") << QByteArray() << QByteArray() << 0 << QByteArray();
    QTest::newRow("no NUL") << ip << ip << 0 << QByteArray();
    QTest::newRow("NUL, nothing after") << ip + Hex("00") << ip << 0 << QByteArray();
    QTest::newRow("NUL, 1 byte") << ip + Hex("00 88") << ip << 0 << QByteArray();
    QTest::newRow("NUL, 2 bytes") << ip + Hex("00 88 13") << ip << 0 << QByteArray();
    QTest::newRow("header without payload, 12 bytes")
        << ip + Hex("00 88 13 00") << ip << 0 << QByteArray();
    QTest::newRow("one payload byte, 13 bytes")
        << ip + Hex("00 88 13 00 7F") << ip << 5000 << Hex("7F");
    QTest::newRow("worked example, 15 bytes")
        << Hex("31 30 2E 30 2E 30 2E 35 00 88 13 00 01 10 20") << ip << 5000 << Hex("01 10 20");
    QTest::newRow("NUL first") << Hex("00 88 13 00 01") << QByteArray() << 5000 << Hex("01");
    QTest::newRow("separator FF") << RequestDatagram(ip, 5000, Hex("01 10 20"), '\xFF') << ip
                                  << 5000 << Hex("01 10 20");
    QTest::newRow("port C1 0E is 3777") << ip + Hex("00 C1 0E 00 01") << ip << 3777 << Hex("01");
    QTest::newRow("port FFFF") << ip + Hex("00 FF FF 00 01") << ip << 65535 << Hex("01");
    QTest::newRow("zero bytes in the payload")
        << RequestDatagram(ip, 5000, Hex("00 00 01 00")) << ip << 5000 << Hex("00 00 01 00");
    QTest::newRow("LOCALHOST taken as sent") << RequestDatagram("LOCALHOST", 1234, Hex("55"))
                                             << QByteArray("LOCALHOST") << 1234 << Hex("55");
    QTest::newRow("address not trimmed")
        << RequestDatagram(" host ", 1, Hex("55")) << QByteArray(" host ") << 1 << Hex("55");

    // Only the first 128 bytes count.
    const QByteArray d200 = RequestDatagram(ip, 5000, Counting(188, 12));
    QTest::newRow("200 bytes, payload ends at byte 127") << d200 << ip << 5000 << d200.mid(12, 116);
    QTest::newRow("150 bytes without NUL")
        << Counting(150, 1) << Counting(128, 1) << 0 << QByteArray();
    QTest::newRow("largest payload, 124 bytes")
        << RequestDatagram("", 42, Counting(124)) << QByteArray() << 42 << Counting(124);
    QTest::newRow("128 bytes, one payload byte at the end")
        << RequestDatagram(QByteArray(123, 'a'), 42, "z") << QByteArray(123, 'a') << 42
        << QByteArray("z");
    QTest::newRow("payload byte beyond 128 does not count")
        << RequestDatagram(QByteArray(124, 'a'), 42, "z") << QByteArray(124, 'a') << 0
        << QByteArray();
    QTest::newRow("127-byte address and NUL")
        << QByteArray(127, 'a') + Hex("00") << QByteArray(127, 'a') << 0 << QByteArray();
}

void TestRemoteDevice::parseRequest() {
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArray, address);
    QFETCH(int, port);
    QFETCH(QByteArray, payload);

    QBuffer stream(&datagram);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    // Intake passes the port in at 0; address and payload are always written.
    Str255 gotAddress("stale address");
    Str255 gotPayload("stale payload");
    uint16_t gotPort = 0;
    TRemoteDevice::ParseRequest(stream, gotAddress, gotPort, gotPayload);
    QCOMPARE(gotAddress.ToByteArray(), address);
    QCOMPARE(int(gotPort), port);
    QCOMPARE(gotPayload.ToByteArray(), payload);
}

void TestRemoteDevice::buildReply_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("worked example, 18 bytes")
        << Hex("02 05 AA BB CC") << Hex("31 32 37 2E 30 2E 30 2E 31 00 C1 0E 00 02 05 AA BB CC");
    QTest::newRow("empty frame") << QByteArray() << Hex("31 32 37 2E 30 2E 30 2E 31 00 C1 0E 00");
    const QByteArray f242 = Counting(242);
    QTest::newRow("242-byte frame fills 255") << f242 << ReplyFor(f242);
    const QByteArray f243 = Counting(243);
    QTest::newRow("243-byte frame loses its last byte") << f243 << ReplyFor(f243.chopped(1));
    const QByteArray f255 = Counting(255);
    QTest::newRow("255-byte frame") << f255 << ReplyFor(f255.left(242));
}

void TestRemoteDevice::buildReply() {
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    const Endpoint e(0);
    const QByteArray built = e.device.BuildReply(Str255(frame));
    QCOMPARE(built.toHex(' '), reply.toHex(' '));
    QVERIFY(built.size() <= 255);
}

void TestRemoteDevice::sendFrame_data() {
    buildReply_data();
}

// The same envelopes, sent for real to a receiver on loopback.
void TestRemoteDevice::sendFrame() {
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    TestClient receiver;
    Endpoint e(receiver.Port());
    e.device.ApplyRemote();
    e.device.SendFrame(Str255(frame));
    const std::optional<QByteArray> got = receiver.Receive(10000);
    QVERIFY(got);
    QCOMPARE(got->toHex(' '), reply.toHex(' '));
}

void TestRemoteDevice::replyGoesToNamedPortFromFreshSocket() {
    TestClient a;
    TestClient b;
    Endpoint e(a.Port());
    const Str255 frame(Hex("02 03 01"));
    QSet<quint16> sources;

    e.device.ApplyRemote();
    e.device.SendFrame(frame);
    quint16 from = 0;
    std::optional<QByteArray> got = a.Receive(10000, &from);
    QVERIFY(got);
    QCOMPARE(*got, ReplyFor(Hex("02 03 01")));
    sources.insert(from);

    // The port named at the time of ApplyRemote is the one that counts.
    e.device.RemotePort = b.Port();
    e.device.ApplyRemote();
    e.device.RemotePort = a.Port();
    e.device.SendFrame(frame);
    got = b.Receive(10000, &from);
    QVERIFY(got);
    QCOMPARE(*got, ReplyFor(Hex("02 03 01")));
    sources.insert(from);
    QVERIFY(!a.Receive(50));

    // A third activation: the system may hand out one port twice, hardly three times.
    e.device.ApplyRemote();
    e.device.SendFrame(frame);
    got = a.Receive(10000, &from);
    QVERIFY(got);
    sources.insert(from);
    QVERIFY2(sources.size() >= 2, "each ApplyRemote must send from a new socket");
    QVERIFY(!sources.contains(3776));
}

void TestRemoteDevice::unresolvableHostThrows_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("empty") << QByteArray();
    // Names are looked up before a reply is sent, never here on the UI thread.
    QTest::newRow("a name") << QByteArray("localhost");
    QTest::newRow("IPv6 literal") << QByteArray("::1");
}

// The client sends to IPv4 addresses only; anything else is refused with the reason.
void TestRemoteDevice::unresolvableHostThrows() {
    QFETCH(QByteArray, host);
    TestClient receiver;
    Endpoint e(receiver.Port());
    e.device.RemoteIP = Str255(host);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, {
        e.device.ApplyRemote();
        e.device.SendFrame(Str255(Hex("02 03 7E")));
    });
    QCOMPARE(receiver.Receive(100), std::nullopt);
}

QTEST_GUILESS_MAIN(TestRemoteDevice)
#include "tst_remotedevice.moc"
