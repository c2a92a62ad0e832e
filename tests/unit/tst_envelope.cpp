// The datagram envelope, both ways: a request split into its reply address, reply port and
// payload (only its first 128 bytes count), and a reply built under the gateway's own prefix
// (at most 255 bytes).

#include "Builders.h"
#include "Envelope.h"

#include <QTest>

#include <string_view>

namespace {

QByteArray BytesOf(std::string_view text) {
    return {text.data(), qsizetype(text.size())};
}

} // namespace

class TestEnvelope : public QObject {
    Q_OBJECT
private slots:
    void parseRequest_data();
    void parseRequest();
    void partsAreViewsIntoTheDatagram();
    void buildReply_data();
    void buildReply();
};

void TestEnvelope::parseRequest_data() {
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

// The address is always set (up to the NUL, or the first 128 bytes without one); the port and
// the payload only when at least one payload byte follows the header within the 128 bytes.
void TestEnvelope::parseRequest() {
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArray, address);
    QFETCH(int, port);
    QFETCH(QByteArray, payload);

    const Envelope::Parts parts = Envelope::ParseRequest(datagram);
    QCOMPARE(BytesOf(parts.Address), address);
    QCOMPARE(int(parts.Port), port);
    QCOMPARE(parts.Payload.toByteArray(), payload);
    QCOMPARE(parts.Payload.isEmpty(), payload.isEmpty());
}

// Intake copies nothing but the payload it queues: the address and the payload are the
// datagram's own bytes, and a datagram longer than 128 bytes is read no further.
void TestEnvelope::partsAreViewsIntoTheDatagram() {
    const QByteArray datagram = RequestDatagram("10.0.0.5", 5000, Counting(200));
    const Envelope::Parts parts = Envelope::ParseRequest(datagram);
    QCOMPARE(parts.Address.data(), datagram.constData());
    QCOMPARE(parts.Payload.data(), datagram.constData() + 12);
    QCOMPARE(parts.Payload.data() + parts.Payload.size(),
             datagram.constData() + Envelope::RequestBytes);
}

void TestEnvelope::buildReply_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("worked example, 18 bytes")
        << Hex("02 05 AA BB CC") << Hex("31 32 37 2E 30 2E 30 2E 31 00 C1 0E 00 02 05 AA BB CC");
    QTest::newRow("empty frame") << QByteArray() << Hex("31 32 37 2E 30 2E 30 2E 31 00 C1 0E 00");
    const QByteArray f242 = Counting(242);
    QTest::newRow("242-byte frame fills 255") << f242 << ReplyDatagram(f242);
    const QByteArray f243 = Counting(243);
    QTest::newRow("243-byte frame loses its last byte") << f243 << ReplyDatagram(f243.chopped(1));
    const QByteArray f255 = Counting(255);
    QTest::newRow("255-byte frame") << f255 << ReplyDatagram(f255.left(242));
}

// The gateway's prefix 127.0.0.1 port 3777, then the frame, cut to 255 bytes in all.
void TestEnvelope::buildReply() {
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    const QByteArray built = Envelope::BuildReply("127.0.0.1", 3777, frame);
    QCOMPARE(built.toHex(' '), reply.toHex(' '));
    QVERIFY(built.size() <= Envelope::MaxReply);
}

QTEST_APPLESS_MAIN(TestEnvelope)
#include "tst_envelope.moc"
