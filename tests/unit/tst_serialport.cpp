#include "TestPty.h"
#include "platform/SerialPort.h"

#include <QElapsedTimer>
#include <QTest>

#include <stdexcept>
#include <sys/resource.h>

namespace {

QByteArray Hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray AllByteValues() {
    QByteArray out(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        out[i] = char(i);
    return out;
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

class TestSerialPort : public QObject {
    Q_OBJECT
private slots:
    void deviceNames();
    void openDevicePath();
    void openFailures();
    void portZeroAsksForDevice();
    void bytesPassUnchanged_data();
    void bytesPassUnchanged();
    void closedPortRefusesWrite();
    void outputBufferLimit_data();
    void outputBufferLimit();
    void vanishedDeviceFailsOnce();
};

void TestSerialPort::deviceNames() {
    QCOMPARE(SerialDeviceForNumber(1), QStringLiteral("/dev/ttyS0"));
    QCOMPARE(SerialDeviceForNumber(2), QStringLiteral("/dev/ttyS1"));
    QCOMPARE(SerialDeviceForNumber(9), QStringLiteral("/dev/ttyS8"));
    TSerialPort port;
    port.ComNumber = 3;
    QCOMPARE(port.DeviceName(), QStringLiteral("/dev/ttyS2"));
    port.DevicePath = QStringLiteral("/dev/ttyUSB0");
    QCOMPARE(port.DeviceName(), QStringLiteral("/dev/ttyUSB0"));
}

void TestSerialPort::openDevicePath() {
    TestPty pty;
    QVERIFY(pty.IsOpen());
    TSerialPort port;
    port.DevicePath = pty.DevicePath();
    QVERIFY(!port.Open());
    port.SetOpen(true);
    QVERIFY(port.Open());
    port.SetOpen(true); // opening an open port changes nothing
    QVERIFY(port.Open());
    port.SetOpen(false);
    QVERIFY(!port.Open());
    port.SetOpen(true); // and it can be opened again
    QVERIFY(port.Open());
}

void TestSerialPort::openFailures() {
    TSerialPort port;
    port.DevicePath = QStringLiteral("/dev/quorvane-no-such-device");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.SetOpen(true));
    QVERIFY(!port.Open());
    port.DevicePath.clear();
    port.ComNumber = 0; // asks, and nobody answers
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.SetOpen(true));
    port.SelectPort = [] { return std::optional<QString>(); };
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.SetOpen(true));
    QVERIFY(!port.Open());
}

void TestSerialPort::portZeroAsksForDevice() {
    TestPty pty;
    TSerialPort port;
    int asked = 0;
    port.SelectPort = [&] {
        ++asked;
        return std::optional<QString>(pty.DevicePath());
    };
    port.SetOpen(true);
    QVERIFY(port.Open());
    QCOMPARE(asked, 1);
    port.PutString("hi");
    QCOMPARE(ReadOnMaster(pty, 2), QByteArray("hi"));
}

void TestSerialPort::bytesPassUnchanged_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("request") << Hex("01 03 00 10");
    QTest::newRow("line ends") << Hex("0A 0D 0D 0A 0A");
    QTest::newRow("XON XOFF") << Hex("11 13 11 13");
    QTest::newRow("interrupt, EOF, suspend, erase") << Hex("03 04 1A 7F 08 15 1C");
    QTest::newRow("reply frame") << Hex("16 02 05 AA BB CC");
    QTest::newRow("all byte values") << AllByteValues();
}

// Nothing on the line is translated, swallowed or added, in either direction.
void TestSerialPort::bytesPassUnchanged() {
    QFETCH(QByteArray, bytes);
    TestPty pty;
    TSerialPort port;
    port.DevicePath = pty.DevicePath();
    QByteArray received;
    int announced = 0;
    port.OnTriggerAvail = [&](TSerialPort* sender, quint16 count) {
        QCOMPARE(sender, &port);
        QVERIFY(count > 0);
        QVERIFY(port.InBuffUsed() >= count);
        announced += count;
        for (int i = 0; i < count; ++i)
            received.append(char(port.GetChar()));
    };
    port.SetOpen(true);

    port.PutString(bytes);
    const QByteArray written = ReadOnMaster(pty, int(bytes.size()));
    QCOMPARE(written.toHex(' '), bytes.toHex(' '));

    pty.Write(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), bytes.size(), 10000);
    QCOMPARE(received.toHex(' '), bytes.toHex(' '));
    QCOMPARE(announced, bytes.size());
    QCOMPARE(port.InBuffUsed(), 0);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.GetChar());
}

void TestSerialPort::closedPortRefusesWrite() {
    TestPty pty;
    TSerialPort port;
    port.DevicePath = pty.DevicePath();
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.PutString("never opened"));
    QVERIFY(!port.Open()); // a write never opens the port

    port.SetOpen(true);
    port.SetOpen(false);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.PutString("closed again"));
    QVERIFY(!port.Open());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.GetChar());
    QCOMPARE(port.InBuffUsed(), 0);

    // Nothing of the refused writes reaches the line.
    port.SetOpen(true);
    port.PutString("ok");
    QCOMPARE(ReadOnMaster(pty, 2), QByteArray("ok"));
}

void TestSerialPort::outputBufferLimit_data() {
    QTest::addColumn<int>("waiting");
    QTest::addColumn<int>("more");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("fills the buffer exactly") << 4000 << 96 << true;
    QTest::newRow("one byte too many") << 4000 << 97 << false;
    QTest::newRow("whole buffer at once") << 0 << 4096 << true;
    QTest::newRow("larger than the buffer") << 0 << 4097 << false;
    QTest::newRow("full buffer refuses one byte") << 4096 << 1 << false;
}

// The bytes still waiting to go out and the new ones must fit the 4096-byte output buffer
// together; a refused write puts none of its bytes into it.
void TestSerialPort::outputBufferLimit() {
    QFETCH(int, waiting);
    QFETCH(int, more);
    QFETCH(bool, accepted);
    TestPty pty;
    TSerialPort port;
    port.DevicePath = pty.DevicePath();
    port.SetOpen(true);

    // No event is handled between the two writes, so the first one still waits in the buffer.
    const QByteArray first(waiting, 'a');
    const QByteArray second(more, 'b');
    if (waiting > 0) port.PutString(first);
    if (accepted) {
        port.PutString(second);
    } else {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.PutString(second));
    }
    const QByteArray expected = accepted ? first + second : first;
    const QByteArray out = ReadOnMaster(pty, int(expected.size()));
    QCOMPARE(out.size(), expected.size());
    QCOMPARE(out, expected);

    // Once the buffer has drained, a full buffer's worth goes in again.
    port.PutString(QByteArray(TSerialPort::BufferSize, 'c'));
    QCOMPARE(ReadOnMaster(pty, TSerialPort::BufferSize), QByteArray(TSerialPort::BufferSize, 'c'));
}

// A device that goes away while open (a USB adapter pulled out) is reported once and closes the
// port; the port must not keep the process busy with a dead line afterwards.
void TestSerialPort::vanishedDeviceFailsOnce() {
    TestPty pty;
    TSerialPort port;
    port.DevicePath = pty.DevicePath();
    int failures = 0;
    QString message;
    port.OnFailure = [&](const QString& m) {
        ++failures;
        message = m;
    };
    int announced = 0;
    port.OnTriggerAvail = [&](TSerialPort*, quint16 count) {
        announced += count;
        for (int i = 0; i < count; ++i)
            port.GetChar();
    };
    port.SetOpen(true);
    pty.Write("x");
    QTRY_COMPARE_WITH_TIMEOUT(announced, 1, 10000);

    pty.CloseMaster();
    const double before = CpuSeconds();
    QTest::qWait(1000);
    const double busy = CpuSeconds() - before;
    QTRY_COMPARE_WITH_TIMEOUT(failures, 1, 10000);
    QVERIFY(!port.Open());
    QVERIFY(!message.isEmpty());
    QVERIFY2(busy < 0.3,
             qPrintable(QStringLiteral("%1 s of CPU in 1 s after the device went").arg(busy)));
    QCOMPARE(failures, 1);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.PutString("gone"));
}

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
