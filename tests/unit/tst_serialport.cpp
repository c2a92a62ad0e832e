// The serial port on a pseudo-terminal: which device it opens, that bytes pass both ways
// unchanged, what a write that cannot go is told, and a device that goes away while open.

#include "Builders.h"
#include "SerialPort.h"
#include "TestPty.h"

#include <QScopeGuard>
#include <QTest>

#include <fcntl.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

Q_DECLARE_METATYPE(SerialLine)

namespace {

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

// What SetOpen threw, or an empty text.
QString OpenError(SerialPort& port) {
    try {
        port.SetOpen(true);
    } catch (const std::runtime_error& e) {
        return QString::fromLocal8Bit(e.what());
    }
    return {};
}

// The device holds the line, as one that has sent XOFF does: the system takes nothing more from
// the port until it lets go, so what the port writes meanwhile waits in its own buffer. The
// device opens its side before the port does, which then keeps others out (TIOCEXCL).
class HeldLine {
public:
    explicit HeldLine(const TestPty& pty)
        : Fd(::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~HeldLine() {
        Release();
        if (Fd >= 0) ::close(Fd);
    }
    HeldLine(const HeldLine&) = delete;
    HeldLine& operator=(const HeldLine&) = delete;

    bool Hold() {
        Held = Fd >= 0 && ::ioctl(Fd, TCXONC, TCOOFF) == 0;
        return Held;
    }
    void Release() {
        if (Held) ::ioctl(Fd, TCXONC, TCOON);
        Held = false;
    }

private:
    int Fd;
    bool Held = false;
};

} // namespace

class TestSerialPort : public QObject {
    Q_OBJECT
private slots:
    void deviceNames();
    void openDevicePath();
    void openFailures();
    void portZeroOpensTheChosenDevice();
    void bytesPassUnchanged_data();
    void bytesPassUnchanged();
    void closedPortRefusesWrite();
    void outputBufferLimit_data();
    void outputBufferLimit();
    void vanishedDeviceFailsOnce();
    void lineDifferences_data();
    void lineDifferences();
    void heldLineIsReadBack_data();
    void heldLineIsReadBack();
    void oneAndAHalfStopBitsRefused();
    void lowLatencyRefusedOnce();
};

void TestSerialPort::deviceNames() {
    QCOMPARE(SerialDeviceForNumber(1), QStringLiteral("/dev/ttyS0"));
    QCOMPARE(SerialDeviceForNumber(2), QStringLiteral("/dev/ttyS1"));
    QCOMPARE(SerialDeviceForNumber(9), QStringLiteral("/dev/ttyS8"));
    SerialPort port;
    port.ComNumber = 3;
    QCOMPARE(port.DeviceName(), QStringLiteral("/dev/ttyS2"));
    port.DevicePath = QStringLiteral("/dev/ttyUSB0");
    QCOMPARE(port.DeviceName(), QStringLiteral("/dev/ttyUSB0"));
}

void TestSerialPort::openDevicePath() {
    TestPty pty;
    QVERIFY(pty.IsOpen());
    SerialPort port;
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

// A device that cannot be opened fails with the system's reason and is tried again by itself
// until the port is closed; port 0 without a device names nothing to open or to try again.
void TestSerialPort::openFailures() {
    SerialPort port;
    port.DevicePath = QStringLiteral("/dev/quorvane-no-such-device");
    const QString missing = OpenError(port);
    QVERIFY2(
        missing.startsWith(QLatin1String("Cannot open serial port /dev/quorvane-no-such-device: ")),
        qPrintable(missing));
    QVERIFY(!port.Open());
    QVERIFY(port.Retrying());
    port.SetOpen(false);
    QVERIFY(!port.Retrying());

    SerialPort unnamed;
    unnamed.ComNumber = 0;
    QCOMPARE(OpenError(unnamed), QStringLiteral("No serial port selected"));
    QVERIFY(!unnamed.Open());
    QVERIFY(!unnamed.Retrying());
    QCOMPARE(unnamed.Opens(), quint64(0));
}

// Port 0 names no device of its own: the one the operator chose comes as DevicePath.
void TestSerialPort::portZeroOpensTheChosenDevice() {
    TestPty pty;
    SerialPort port;
    port.ComNumber = 0;
    port.DevicePath = pty.DevicePath();
    QCOMPARE(OpenError(port), QString());
    QVERIFY(port.Open());
    QCOMPARE(port.Device(), pty.DevicePath());
    QCOMPARE(port.Write("hi"), QString());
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
    SerialPort port;
    port.DevicePath = pty.DevicePath();
    QByteArray received;
    int handedOver = 0;
    int emptyHandovers = 0;
    port.OnBytes = [&](const QByteArray& arrived) {
        ++handedOver;
        if (arrived.isEmpty()) ++emptyHandovers;
        received += arrived;
    };
    port.SetOpen(true);

    QCOMPARE(port.Write(bytes), QString());
    const QByteArray written = ReadOnMaster(pty, int(bytes.size()));
    QCOMPARE(written.toHex(' '), bytes.toHex(' '));

    pty.Write(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), bytes.size(), 10000);
    QCOMPARE(received.toHex(' '), bytes.toHex(' '));
    QVERIFY(handedOver > 0);
    QCOMPARE(emptyHandovers, 0);
    // The port has taken everything the device wrote.
    QVERIFY(pty.WaitUntilTaken(10000));
}

// A write to a port that is not open goes nowhere and says why; it never opens the port.
void TestSerialPort::closedPortRefusesWrite() {
    TestPty pty;
    SerialPort port;
    port.DevicePath = pty.DevicePath();
    const QString notOpen = QStringLiteral("Serial port %1 is not open").arg(pty.DevicePath());
    QCOMPARE(port.Write("never opened"), notOpen);
    QVERIFY(!port.Open());

    port.SetOpen(true);
    port.SetOpen(false);
    QCOMPARE(port.Write("closed again"), notOpen);
    QVERIFY(!port.Open());

    // Nothing of the refused writes reaches the line.
    port.SetOpen(true);
    QCOMPARE(port.Write("ok"), QString());
    QCOMPARE(ReadOnMaster(pty, 2), QByteArray("ok"));
}

void TestSerialPort::outputBufferLimit_data() {
    QTest::addColumn<bool>("held");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<int>("more");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("fills the buffer exactly") << true << 4000 << 96 << true;
    QTest::newRow("one byte too many") << true << 4000 << 97 << false;
    QTest::newRow("whole buffer at once") << true << 0 << 4096 << true;
    QTest::newRow("larger than the buffer") << true << 0 << 4097 << false;
    QTest::newRow("full buffer refuses one byte") << true << 4096 << 1 << false;
    // Each write goes onto the line at once: the system has taken the first before the second.
    QTest::newRow("line free: nothing waits") << false << 4000 << 97 << true;
}

// The bytes still waiting to go out and the new ones must fit the 4096-byte output buffer
// together; a refused write puts none of its bytes into it. A device that holds the line is
// no failure of the port: it stays open, and what waits goes out once the line is free.
void TestSerialPort::outputBufferLimit() {
    QFETCH(bool, held);
    QFETCH(int, waiting);
    QFETCH(int, more);
    QFETCH(bool, accepted);
    TestPty pty;
    SerialPort port;
    port.DevicePath = pty.DevicePath();
    QStringList failures;
    port.OnFailure = [&](const QString& message) { failures << message; };
    HeldLine line(pty);
    port.SetOpen(true);
    if (held) QVERIFY(line.Hold());

    const QByteArray first(waiting, 'a');
    const QByteArray second(more, 'b');
    if (waiting > 0) QCOMPARE(port.Write(first), QString());
    const QString refusal = port.Write(second);
    if (accepted) {
        QCOMPARE(refusal, QString());
    } else {
        // The port by its whole path, as the operator named it.
        QCOMPARE(refusal, QStringLiteral("Serial port %1: output buffer full (%2 of 4096 bytes in "
                                         "use, %3 to write)")
                              .arg(pty.DevicePath())
                              .arg(waiting)
                              .arg(more));
    }
    QVERIFY(port.Open());

    line.Release();
    const QByteArray expected = accepted ? first + second : first;
    const QByteArray out = ReadOnMaster(pty, int(expected.size()));
    QCOMPARE(out.size(), expected.size());
    QCOMPARE(out, expected);
    QVERIFY(port.Open());
    QCOMPARE(failures, QStringList());

    // Once the buffer has drained, a full buffer's worth goes in again.
    QCOMPARE(port.Write(QByteArray(SerialPort::BufferSize, 'c')), QString());
    QCOMPARE(ReadOnMaster(pty, SerialPort::BufferSize), QByteArray(SerialPort::BufferSize, 'c'));
}

// A device that goes away while open (a USB adapter pulled out) is reported once and closes the
// port; the port must not keep the process busy with a dead line afterwards.
void TestSerialPort::vanishedDeviceFailsOnce() {
    // Qt says nothing of its own on standard error about a port that went.
    static QStringList qtWarnings;
    qtWarnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
            if (type != QtDebugMsg && type != QtInfoMsg) qtWarnings << m;
        });
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    TestPty pty;
    SerialPort port;
    port.DevicePath = pty.DevicePath();
    int failures = 0;
    QString message;
    port.OnFailure = [&](const QString& m) {
        ++failures;
        message = m;
    };
    QByteArray received;
    port.OnBytes = [&](const QByteArray& bytes) { received += bytes; };
    port.SetOpen(true);
    pty.Write("x");
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("x"), 10000);

    pty.CloseMaster();
    const double before = CpuSeconds();
    QTest::qWait(1000);
    const double busy = CpuSeconds() - before;
    QTRY_COMPARE_WITH_TIMEOUT(failures, 1, 10000);
    QVERIFY(!port.Open());
    // The whole path and one cause in plain words: a pseudo-terminal whose other side closed
    // has hung up, as a USB adapter pulled out does.
    QCOMPARE(message,
             QStringLiteral("Serial port %1 failed: device removed").arg(pty.DevicePath()));
    QVERIFY2(busy < 0.3,
             qPrintable(QStringLiteral("%1 s of CPU in 1 s after the device went").arg(busy)));
    QCOMPARE(failures, 1);
    QCOMPARE(port.Write("gone"),
             QStringLiteral("Serial port %1 is not open").arg(pty.DevicePath()));
    port.DiscardInput();
    QCOMPARE(qtWarnings, QStringList());
}

namespace {

SerialLine Line(qint32 baud, int dataBits, QSerialPort::Parity parity, QSerialPort::StopBits stop) {
    SerialLine line;
    line.Baud = baud;
    line.DataBits = QSerialPort::DataBits(dataBits);
    line.Parity = parity;
    line.StopBits = stop;
    return line;
}

} // namespace

void TestSerialPort::lineDifferences_data() {
    QTest::addColumn<SerialLine>("asked");
    QTest::addColumn<SerialLine>("held");
    QTest::addColumn<QStringList>("differences");
    const SerialLine line = Line(9600, 8, QSerialPort::NoParity, QSerialPort::OneStop);
    QTest::newRow("held as asked") << line << line << QStringList();
    QTest::newRow("a rate the driver could not make")
        << Line(250000, 8, QSerialPort::NoParity, QSerialPort::OneStop) << line
        << QStringList{"9600 baud, not 250000 as asked"};
    QTest::newRow("a character size the driver does not have")
        << Line(9600, 5, QSerialPort::NoParity, QSerialPort::OneStop) << line
        << QStringList{"8 data bits, not 5 as asked"};
    QTest::newRow("parity dropped") << Line(9600, 8, QSerialPort::EvenParity, QSerialPort::OneStop)
                                    << line << QStringList{"no parity, not even parity as asked"};
    QTest::newRow("mark parity held as odd")
        << Line(9600, 8, QSerialPort::MarkParity, QSerialPort::OneStop)
        << Line(9600, 8, QSerialPort::OddParity, QSerialPort::OneStop)
        << QStringList{"odd parity, not mark parity as asked"};
    QTest::newRow("one stop bit, not two")
        << Line(9600, 8, QSerialPort::NoParity, QSerialPort::TwoStop) << line
        << QStringList{"1 stop bit, not 2 as asked"};
    QTest::newRow("two stop bits, not one")
        << line << Line(9600, 8, QSerialPort::NoParity, QSerialPort::TwoStop)
        << QStringList{"2 stop bits, not 1 as asked"};
    QTest::newRow("everything, in order")
        << Line(115200, 7, QSerialPort::SpaceParity, QSerialPort::TwoStop)
        << Line(38400, 8, QSerialPort::NoParity, QSerialPort::OneStop)
        << QStringList{"38400 baud, not 115200 as asked", "8 data bits, not 7 as asked",
                       "no parity, not space parity as asked", "1 stop bit, not 2 as asked"};
    SerialLine flow = line;
    flow.FlowControl = QSerialPort::HardwareControl;
    flow.LowLatency = true;
    QTest::newRow("only the rate and the framing count") << flow << line << QStringList();
}

// What the driver holds is compared with what was asked, in words an operator reads.
void TestSerialPort::lineDifferences() {
    QFETCH(SerialLine, asked);
    QFETCH(SerialLine, held);
    QFETCH(QStringList, differences);
    QCOMPARE(LineDifferences(asked, held), differences);
    if (differences.isEmpty()) return;
    QCOMPARE(LineRefusal(QStringLiteral("/dev/ttyS1"), differences),
             QStringLiteral("Serial port /dev/ttyS1 holds ") + differences.join(u"; "));
}

void TestSerialPort::heldLineIsReadBack_data() {
    QTest::addColumn<SerialLine>("asked");
    QTest::addColumn<QString>("held");
    QTest::newRow("the default") << Line(4800, 8, QSerialPort::NoParity, QSerialPort::OneStop)
                                 << "4800 8N1";
    QTest::newRow("a standard rate, two stop bits")
        << Line(19200, 8, QSerialPort::NoParity, QSerialPort::TwoStop) << "19200 8N2";
    QTest::newRow("a custom rate")
        << Line(250000, 8, QSerialPort::NoParity, QSerialPort::OneStop) << "250000 8N1";
    // A pseudo-terminal keeps 8 bits without parity: what runs is what it holds.
    QTest::newRow("parity on a pseudo-terminal")
        << Line(9600, 7, QSerialPort::EvenParity, QSerialPort::TwoStop) << "9600 8N2";
}

// The line in effect is read back from the driver after the opening, and again after a reopen.
void TestSerialPort::heldLineIsReadBack() {
    QFETCH(SerialLine, asked);
    QFETCH(QString, held);
    TestPty pty;
    SerialPort port;
    port.DevicePath = pty.DevicePath();
    port.Line = asked;
    QCOMPARE(OpenError(port), QString());
    QCOMPARE(port.HeldLine().Describe(), held);
    QCOMPARE(port.LastRefusal(), SerialPort::Refusal::None);
    port.SetOpen(false);
    port.SetOpen(true);
    QCOMPARE(port.HeldLine().Describe(), held);
}

// termios has no 1.5 stop bits: asked for, they are refused at the opening, in words.
void TestSerialPort::oneAndAHalfStopBitsRefused() {
    TestPty pty;
    SerialPort port;
    port.DevicePath = pty.DevicePath();
    port.Line.StopBits = QSerialPort::OneAndHalfStop;
    QCOMPARE(OpenError(port),
             QStringLiteral("Serial port %1 cannot hold 1.5 stop bits: this system's serial "
                            "drivers (termios) have 1 or 2; set stop-bits to 1 or 2")
                 .arg(pty.DevicePath()));
    QVERIFY(!port.Open());
    QCOMPARE(port.LastRefusal(), SerialPort::Refusal::Line);
    port.SetOpen(false);
    port.Line.StopBits = QSerialPort::TwoStop;
    QCOMPARE(OpenError(port), QString());
    QCOMPARE(port.LastRefusal(), SerialPort::Refusal::None);
}

// A pseudo-terminal has no low latency to give: one warning for the device, and the line runs.
void TestSerialPort::lowLatencyRefusedOnce() {
    TestPty pty;
    SerialPort port;
    port.DevicePath = pty.DevicePath();
    QStringList warnings;
    port.OnWarning = [&](const QString& m) { warnings << m; };
    QCOMPARE(OpenError(port), QString());
    QCOMPARE(port.LatencyState(), QString());
    port.SetOpen(false);
    port.Line.LowLatency = true;
    QCOMPARE(OpenError(port), QString());
    QVERIFY(port.Open());
    QCOMPARE(port.LatencyState(), QStringLiteral("low latency refused"));
    QCOMPARE(warnings, QStringList{QStringLiteral("Serial port %1: no low latency: the driver "
                                                  "refuses it (TIOCGSERIAL: Inappropriate ioctl "
                                                  "for device)")
                                       .arg(pty.DevicePath())});
    port.SetOpen(false);
    QCOMPARE(OpenError(port), QString());
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(port.Write("ok"), QString());
    QCOMPARE(ReadOnMaster(pty, 2), QByteArray("ok"));
}

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
