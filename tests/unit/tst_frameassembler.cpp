#include "MyStrings.h"
#include "RxAssembler.h"

#include <QTest>

namespace {

QByteArray Hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// The reply frame of LEN 255: STX, FF, then 253 data bytes counting up from 0.
QByteArray LongestFrame() {
    QByteArray frame = Hex("02 FF");
    for (int i = 0; i < 253; ++i)
        frame.append(char(i));
    return frame;
}

struct Fed {
    Str255 frame;
    int32_t state = 0;
    int completions = 0;
    int completedAt = -1;
};

// Feeds bytes to a freshly armed assembler, as the receiver does after the worker re-arms it.
Fed Feed(const QByteArray& bytes) {
    Fed r;
    uint8_t expectedLen = 0;
    uint8_t count = 0;
    for (int i = 0; i < bytes.size(); ++i) {
        if (TRxAssembler::Step(uint8_t(bytes[i]), r.state, r.frame, expectedLen, count)) {
            if (r.completions++ == 0) r.completedAt = i;
        }
    }
    return r;
}

} // namespace

class TestRxAssembler : public QObject {
    Q_OBJECT
private slots:
    void step_data();
    void step();
    void longestFrameTraceLine();
};

void TestRxAssembler::step_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("frame"); // empty: nothing completes
    QTest::addColumn<int>("completedAt");  // index of the byte that completes the frame

    QTest::newRow("noise, SYN, noise, SYN STX, rest ignored")
        << Hex("00 16 41 16 02 05 AA BB CC 55") << Hex("02 05 AA BB CC") << 8;
    QTest::newRow("several SYN before STX") << Hex("16 16 16 16 02 03 7E") << Hex("02 03 7E") << 6;
    QTest::newRow("SYN x SYN STX") << Hex("16 41 16 02 03 7E") << Hex("02 03 7E") << 5;
    QTest::newRow("SYN x STX is noise") << Hex("16 41 02 03 7E") << QByteArray() << -1;
    QTest::newRow("STX without SYN") << Hex("02 03 7E 02 03 7E") << QByteArray() << -1;
    QTest::newRow("SYN and STX inside data")
        << Hex("16 02 07 16 02 16 02 16") << Hex("02 07 16 02 16 02 16") << 7;
    QTest::newRow("LEN 3, one data byte") << Hex("16 02 03 00") << Hex("02 03 00") << 3;
    QTest::newRow("LEN 255, 253 data bytes")
        << Hex("16") + LongestFrame() + Hex("16 02 03 01") << LongestFrame() << 255;
    QTest::newRow("LEN 255 one byte short")
        << Hex("16") + LongestFrame().chopped(1) << QByteArray() << -1;
    for (const char* len : {"00", "01", "02"}) {
        QTest::addRow("LEN %s never completes", len)
            << Hex("16 02") + Hex(len) + Hex("AA BB 16 02 03 01 16 02 03 02") << QByteArray() << -1;
    }
    QTest::newRow("answer twice, second ignored")
        << Hex("16 02 03 11 16 02 03 22") << Hex("02 03 11") << 3;
    QTest::newRow("noise only") << Hex("00 01 02 03 FF 41") << QByteArray() << -1;
    QTest::newRow("nothing") << QByteArray() << QByteArray() << -1;
}

void TestRxAssembler::step() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, frame);
    QFETCH(int, completedAt);
    const Fed r = Feed(input);
    QCOMPARE(r.completedAt, completedAt);
    QCOMPARE(r.completions, frame.isEmpty() ? 0 : 1);
    // The frame keeps length 0 until it completes, and nothing after completion changes it.
    QCOMPARE(r.frame.ToByteArray(), frame);
}

void TestRxAssembler::longestFrameTraceLine() {
    const Fed r = Feed(Hex("16") + LongestFrame());
    QCOMPARE(r.frame.Length(), 255);
    const QString line = QStringLiteral("<< ") + HexDump(r.frame);
    QCOMPARE(line.size(), 768);
    QVERIFY(line.startsWith(QStringLiteral("<< 02 FF 00 01 ")));
    QVERIFY(line.endsWith(QStringLiteral("FB FC ")));
}

QTEST_APPLESS_MAIN(TestRxAssembler)
#include "tst_rxassembler.moc"
