// The reply frame assembler, one byte at a time: SYN, STX, LEN and the data, a frame that
// completes once, the rest that the bus gives it until it is re-armed for the next request, and
// the first bytes after a resend.

#include "Builders.h"
#include "FrameAssembler.h"
#include "Str255.h"

#include <QTest>

namespace {

// The reply frame of LEN 255: STX, FF, then 253 data bytes counting up from 0.
QByteArray LongestFrame() {
    QByteArray frame = Hex("02 FF");
    for (int i = 0; i < 253; ++i)
        frame.append(char(i));
    return frame;
}

QString StepName(const FrameAssembler& a) {
    if (a.Resting()) return QStringLiteral("resting");
    switch (a.At()) {
    case FrameAssembler::Step::Hunting:
        return QStringLiteral("hunting");
    case FrameAssembler::Step::SynSeen:
        return QStringLiteral("SYN seen");
    case FrameAssembler::Step::StxSeen:
        return QStringLiteral("STX seen");
    case FrameAssembler::Step::Collecting:
        return QStringLiteral("collecting");
    case FrameAssembler::Step::Resting:
        return QStringLiteral("resting");
    }
    return {};
}

struct Fed {
    int completions = 0;
    int completedAt = -1;
    int dropped = 0; // frames given up: too short, or for a new one after a resend
};

Fed Feed(FrameAssembler& a, const QByteArray& bytes) {
    Fed r;
    for (int i = 0; i < bytes.size(); ++i) {
        switch (a.Feed(uint8_t(bytes[i]))) {
        case FrameAssembler::Fed::Completed:
            if (r.completions++ == 0) r.completedAt = i;
            break;
        case FrameAssembler::Fed::TooShort:
        case FrameAssembler::Fed::Abandoned:
        case FrameAssembler::Fed::Restarted:
            ++r.dropped;
            break;
        case FrameAssembler::Fed::Nothing:
        case FrameAssembler::Fed::Began:
            break;
        }
    }
    return r;
}

} // namespace

class TestFrameAssembler : public QObject {
    Q_OBJECT
private slots:
    void feed_data();
    void feed();
    void longestFrameTraceLine();
    void rearm_data();
    void rearm();
    void afterResend_data();
    void afterResend();
};

void TestFrameAssembler::feed_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("frame"); // empty: nothing completes
    QTest::addColumn<int>("completedAt");  // index of the byte that completes the frame
    QTest::addColumn<QString>("endsIn");

    QTest::newRow("noise, SYN, noise, SYN STX, rest ignored")
        << Hex("00 16 41 16 02 05 AA BB CC 55") << Hex("02 05 AA BB CC") << 8 << "resting";
    QTest::newRow("several SYN before STX")
        << Hex("16 16 16 16 02 03 7E") << Hex("02 03 7E") << 6 << "resting";
    QTest::newRow("SYN x SYN STX") << Hex("16 41 16 02 03 7E") << Hex("02 03 7E") << 5 << "resting";
    QTest::newRow("SYN x STX is noise") << Hex("16 41 02 03 7E") << QByteArray() << -1 << "hunting";
    QTest::newRow("STX without SYN") << Hex("02 03 7E 02 03 7E") << QByteArray() << -1 << "hunting";
    QTest::newRow("SYN and STX inside data")
        << Hex("16 02 07 16 02 16 02 16") << Hex("02 07 16 02 16 02 16") << 7 << "resting";
    QTest::newRow("LEN 3, one data byte")
        << Hex("16 02 03 00") << Hex("02 03 00") << 3 << "resting";
    QTest::newRow("LEN 255, 253 data bytes")
        << Hex("16") + LongestFrame() + Hex("16 02 03 01") << LongestFrame() << 255 << "resting";
    QTest::newRow("LEN 255 one byte short")
        << Hex("16") + LongestFrame().chopped(1) << QByteArray() << -1 << "collecting";
    for (const char* len : {"00", "01", "02"}) {
        QTest::addRow("LEN %s drops that frame; the next one completes", len)
            << Hex("16 02") + Hex(len) + Hex("AA BB 16 02 03 01 16 02 03 02") << Hex("02 03 01")
            << 8 << "resting";
    }
    QTest::newRow("answer twice, second ignored")
        << Hex("16 02 03 11 16 02 03 22") << Hex("02 03 11") << 3 << "resting";
    QTest::newRow("noise only") << Hex("00 01 02 03 FF 41") << QByteArray() << -1 << "hunting";
    QTest::newRow("nothing") << QByteArray() << QByteArray() << -1 << "hunting";
    QTest::newRow("SYN alone") << Hex("16 16") << QByteArray() << -1 << "SYN seen";
    QTest::newRow("SYN STX, LEN still to come") << Hex("16 02") << QByteArray() << -1 << "STX seen";
}

// A frame completes once, on its last byte; bytes after it change nothing until the bus re-arms
// the assembler, and a LEN below 3 drops that frame while the search for SYN goes on.
void TestFrameAssembler::feed() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, frame);
    QFETCH(int, completedAt);
    QFETCH(QString, endsIn);
    FrameAssembler a;
    const Fed r = Feed(a, input);
    QCOMPARE(r.completedAt, completedAt);
    QCOMPARE(r.completions, frame.isEmpty() ? 0 : 1);
    // The frame keeps length 0 until it completes, and nothing after completion changes it.
    QCOMPARE(a.Frame().ToByteArray(), frame);
    QCOMPARE(StepName(a), endsIn);
}

void TestFrameAssembler::longestFrameTraceLine() {
    FrameAssembler a;
    QCOMPARE(Feed(a, Hex("16") + LongestFrame()).completions, 1);
    QCOMPARE(a.Frame().Length(), 255);
    const QString line = QStringLiteral("<< ") + HexDump(a.Frame());
    QCOMPARE(line.size(), 768);
    QVERIFY(line.startsWith(QStringLiteral("<< 02 FF 00 01 ")));
    QVERIFY(line.endsWith(QStringLiteral("FB FC ")));
}

void TestFrameAssembler::rearm_data() {
    QTest::addColumn<QByteArray>("before"); // fed before the re-arm
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QByteArray>("frame"); // completed after the re-arm; empty: none

    QTest::newRow("after a frame, the next one")
        << Hex("16 02 03 11") << Hex("16 02 03 22") << Hex("02 03 22");
    QTest::newRow("mid-frame: what was begun is dropped")
        << Hex("16 02 05 AA") << Hex("BB CC 16 02 03 7E") << Hex("02 03 7E");
    QTest::newRow("after a LEN too short, the next frame")
        << Hex("16 02 01") << Hex("16 02 03 01") << Hex("02 03 01");
    QTest::newRow("after a SYN: the next frame needs its own")
        << Hex("16") << Hex("02 03 7E") << QByteArray();
    QTest::newRow("after STX: the next byte is no LEN")
        << Hex("16 02") << Hex("03 7E 16 02 04 AA BB") << Hex("02 04 AA BB");
}

// Re-armed, the assembler starts afresh: nothing of what came before is part of the next frame.
void TestFrameAssembler::rearm() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QByteArray, frame);
    FrameAssembler a;
    Feed(a, before);
    a.Rearm();
    QCOMPARE(StepName(a), QStringLiteral("hunting"));
    QCOMPARE(a.Frame().Length(), 0);

    const Fed r = Feed(a, after);
    QCOMPARE(r.completions, frame.isEmpty() ? 0 : 1);
    QCOMPARE(a.Frame().ToByteArray(), frame);
}

void TestFrameAssembler::afterResend_data() {
    QTest::addColumn<QByteArray>("before"); // fed before the resend
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QByteArray>("frame"); // completed; empty: none
    QTest::addColumn<int>("dropped");

    QTest::newRow("the rest of the frame")
        << Hex("16 02 06 A1") << Hex("A2 A3 A4") << Hex("02 06 A1 A2 A3 A4") << 0;
    QTest::newRow("a new frame: the old one is given up")
        << Hex("16 02 0E 61 6E") << Hex("16 02 04 B1 B2") << Hex("02 04 B1 B2") << 1;
    QTest::newRow("several SYN before its STX")
        << Hex("16 02 0E 61 6E") << Hex("16 16 16 02 03 B1") << Hex("02 03 B1") << 1;
    QTest::newRow("SYN and other data: the rest after all")
        << Hex("16 02 06 A1") << Hex("16 A3 A4") << Hex("02 06 A1 16 A3 A4") << 0;
    QTest::newRow("STX without SYN: data")
        << Hex("16 02 05 A1") << Hex("02 A3") << Hex("02 05 A1 02 A3") << 0;
    // Taken as data, the SYN would end the frame: it may as well begin the answer to the resend.
    QTest::newRow("a SYN that would end the frame: given up")
        << Hex("16 02 04 A1") << Hex("16 02 03 B1") << Hex("02 03 B1") << 1;
    QTest::newRow("nothing in progress: nothing to give up")
        << Hex("16 02 03 A1") << Hex("16 02 03 B1") << QByteArray() << 0;
    QTest::newRow("SYN STX inside the data once the first bytes were others")
        << Hex("16 02 07 A1") << Hex("A2 16 02 A5") << Hex("02 07 A1 A2 16 02 A5") << 0;
}

// After a resend the first bytes tell whether the frame in progress goes on or the device began
// afresh (SYN, STX): a frame the device did not send is never made of both.
void TestFrameAssembler::afterResend() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QByteArray, frame);
    QFETCH(int, dropped);
    FrameAssembler a;
    const Fed first = Feed(a, before);
    a.WatchForRestart();
    const Fed r = Feed(a, after);
    QCOMPARE(first.completions + r.completions, frame.isEmpty() && first.completions == 0 ? 0 : 1);
    if (!frame.isEmpty()) QCOMPARE(a.Frame().ToByteArray(), frame);
    QCOMPARE(r.dropped, dropped);
}

QTEST_APPLESS_MAIN(TestFrameAssembler)
#include "tst_frameassembler.moc"
