// quorvane-sim run as a process, with the test on the other end of the line: what it answers,
// how it paces the answer, and how it ends.

#include "Builders.h"
#include "Processes.h"
#include "TestPty.h"
#include "Wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A simulator on the test's pseudo-terminal (--device), ready once it has printed the path.
bool StartOn(SimProcess& sim, const TestPty& line, const QStringList& args) {
    return sim.Start(QStringList{QStringLiteral("--device"), line.DevicePath()} + args) &&
           sim.Device == line.DevicePath();
}

struct Timed {
    QByteArray Bytes;
    qint64 FirstMs = -1; // after the request was written
    int FirstBytes = 0;  // found by the first read
    qint64 LastMs = -1;
};

// Reads n bytes, noting when the first and the last of them arrived.
Timed ReadTimed(TestPty& line, int n, const QElapsedTimer& since) {
    Timed t;
    while (t.Bytes.size() < n && since.elapsed() < Deadline(20000)) {
        const QByteArray got = line.Read(500);
        if (got.isEmpty()) continue;
        if (t.FirstMs < 0) {
            t.FirstMs = since.elapsed();
            t.FirstBytes = int(got.size());
        }
        t.LastMs = since.elapsed();
        t.Bytes += got;
    }
    return t;
}

} // namespace

class TestSimProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void answersOnTheLine_data();
    void answersOnTheLine();
    void noiseComesBeforeTheFrame();
    void pacesTheReply_data();
    void pacesTheReply();
    void keepsTheLineTime_data();
    void keepsTheLineTime();
    void setsTheLineOfADevice_data();
    void setsTheLineOfADevice();
    void servesItsOwnPseudoTerminal();
    void endsOnSignal_data();
    void endsOnSignal();
    void usageErrors_data();
    void usageErrors();
    void help();
};

void TestSimProcess::initTestCase() {
    QVERIFY2(QFile::exists(BuiltBinary("tools/sim/quorvane-sim")), "missing quorvane-sim");
}

void TestSimProcess::answersOnTheLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("wire"); // empty: no answer

    QTest::newRow("echo") << QStringList() << Hex("01 10 20") << Hex("16 02 05 01 10 20");
    QTest::newRow("fixed") << QStringList{"--reply", "AA BB CC"} << Hex("01")
                           << Hex("16 02 05 AA BB CC");
    QTest::newRow("sized") << QStringList{"--reply-size", "3"} << Hex("01")
                           << Hex("16 02 05 00 01 02");
    QTest::newRow("twice") << QStringList{"--twice"} << Hex("0A") << Hex("16 02 03 0A 16 02 03 0A");
    QTest::newRow("bad LEN") << QStringList{"--bad-len", "0"} << Hex("0A") << Hex("16 02 00 0A");
    QTest::newRow("in pieces") << QStringList{"--split", "3:40"} << Hex("01 10 20")
                               << Hex("16 02 05 01 10 20");
    QTest::newRow("long echo cut to 253")
        << QStringList{"--baud", "115200"} << Counting(260) << Hex("16 02 FF") + Counting(253);
    QTest::newRow("silent") << QStringList{"--silent"} << Hex("0A") << QByteArray();
}

void TestSimProcess::answersOnTheLine() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, wire);
    TestPty line;
    QVERIFY(line.IsOpen());
    SimProcess sim;
    QVERIFY(StartOn(sim, line, args));

    line.Write(request);
    QCOMPARE(line.ReadExactly(int(wire.size()), Deadline(10000)), wire);
    // Nothing more follows (and for the silent one, nothing at all).
    QCOMPARE(line.Read(500), QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(sim.Requests(), 1, Deadline(10000));
    const QString requestLine = QStringLiteral("quorvane-sim: request ") +
                                QString::fromLatin1(request.toHex(' ').toUpper());
    const QStringList err = sim.Err();
    QVERIFY(err.contains(requestLine));
    const auto replies = std::count_if(err.begin(), err.end(), [](const QString& l) {
        return l.startsWith(QLatin1String("quorvane-sim: reply "));
    });
    QCOMPARE(int(replies), wire.isEmpty() ? 0 : args.contains("--twice") ? 2 : 1);
}

void TestSimProcess::noiseComesBeforeTheFrame() {
    TestPty line;
    SimProcess sim;
    QVERIFY(StartOn(sim, line, {QStringLiteral("--noise"), QStringLiteral("10")}));
    line.Write(Hex("01 10 20"));
    const QByteArray got = line.ReadExactly(16, Deadline(10000));
    QCOMPARE(got.size(), 16);
    QVERIFY(!got.left(10).contains('\x16'));
    QCOMPARE(got.mid(10), Hex("16 02 05 01 10 20"));
}

void TestSimProcess::pacesTheReply_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("minFirstMs");  // from the request to the first byte
    QTest::addColumn<int>("minSpreadMs"); // from the first byte to the last
    QTest::addColumn<int>("pieceBytes");  // written at once, between the paced gaps
    QTest::addColumn<int>("minLastMs");   // from the request to the last byte

    // 10 bit times a byte: 103 bytes at 4800 baud take 214 ms on the line.
    QTest::newRow("4800 baud") << QStringList{"--reply-size", "100"} << 103 << 0 << 190 << 1 << 190;
    QTest::newRow("turnaround") << QStringList{"--turnaround", "300"} << 6 << 295 << 0 << 1 << 0;
    QTest::newRow("split with gaps")
        << QStringList{"--split", "3:200", "--baud", "115200"} << 6 << 0 << 390 << 2 << 390;
    // 12 bit times a character at 1200 baud, 10 ms: the request ends after 30 ms of silence,
    // then 5 ms of turnaround and 99 characters pass before the last of 100 leaves (855 ms if
    // the parity and the second stop bit were left out).
    QTest::newRow("1200 8E2 takes 12 bit times a character")
        << QStringList{"--baud",      "1200", "--parity",     "even",
                       "--stop-bits", "2",    "--reply-size", "97"}
        << 100 << 0 << 0 << 1 << 1020;
}

void TestSimProcess::pacesTheReply() {
    QFETCH(QStringList, args);
    QFETCH(int, bytes);
    QFETCH(int, minFirstMs);
    QFETCH(int, minSpreadMs);
    QFETCH(int, pieceBytes);
    QFETCH(int, minLastMs);
    TestPty line;
    SimProcess sim;
    QVERIFY(StartOn(sim, line, args));
    QElapsedTimer since;
    since.start();
    line.Write(Hex("01 10 20"));
    const Timed t = ReadTimed(line, bytes, since);
    QCOMPARE(t.Bytes.size(), bytes);
    QVERIFY2(t.FirstMs >= minFirstMs, qPrintable(QString::number(t.FirstMs)));
    // A reader that a loaded machine lets run late finds several pieces at its first read: only
    // the gaps after the piece of the next byte certainly passed while it watched, and the
    // spread asked for is their share of the whole.
    const int pieces = (bytes + pieceBytes - 1) / pieceBytes;
    const int pieceOfNext = t.FirstBytes / pieceBytes + 1;
    const int watchedSpreadMs =
        pieces > 1 ? minSpreadMs * std::max(0, pieces - pieceOfNext) / (pieces - 1) : 0;
    QVERIFY2(t.LastMs - t.FirstMs >= watchedSpreadMs,
             qPrintable(QStringLiteral("%1 ms after %2 bytes at once")
                            .arg(t.LastMs - t.FirstMs)
                            .arg(t.FirstBytes)));
    QVERIFY2(t.LastMs >= minLastMs, qPrintable(QString::number(t.LastMs)));
}

// --line-time: the request ends when the line would have carried it, whatever --gap says, and
// each reply byte comes when it would have arrived. --whole-reply: the reply comes in one piece
// when its last byte would have.
void TestSimProcess::keepsTheLineTime_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("minFirstMs"); // from the request to the first byte
    QTest::addColumn<int>("maxFirstMs"); // -1: no bound
    QTest::addColumn<bool>("whole");     // the first read finds the whole reply

    // At 300 baud a character takes 33.3 ms: the 3-byte request ends after 100 ms, the first
    // reply byte arrives 5 ms of turnaround and a character time later; the gap would be 2 s.
    QTest::newRow("line time") << QStringList{"--line-time", "--baud", "300", "--gap", "2000"} << 6
                               << 135 << 1500 << false;
    // 103 bytes take 214.6 ms at 4800 baud; the last of them leaves 212.5 ms after the first
    // starts, which is after a gap of 6.25 ms and 5 ms of turnaround.
    QTest::newRow("whole reply") << QStringList{"--whole-reply", "--reply-size", "100"} << 103
                                 << 220 << -1 << true;
    // Kept line time: 6.25 ms of request, 5 of turnaround, and the last byte's arrival.
    QTest::newRow("whole reply, line time")
        << QStringList{"--whole-reply", "--line-time", "--reply-size", "100"} << 103 << 225 << -1
        << true;
}

void TestSimProcess::keepsTheLineTime() {
    QFETCH(QStringList, args);
    QFETCH(int, bytes);
    QFETCH(int, minFirstMs);
    QFETCH(int, maxFirstMs);
    QFETCH(bool, whole);
    TestPty line;
    SimProcess sim;
    QVERIFY(StartOn(sim, line, args));
    QElapsedTimer since;
    since.start();
    line.Write(Hex("01 10 20"));
    const Timed t = ReadTimed(line, bytes, since);
    QCOMPARE(t.Bytes.size(), bytes);
    QVERIFY2(t.FirstMs >= minFirstMs, qPrintable(QString::number(t.FirstMs)));
    if (maxFirstMs >= 0)
        QVERIFY2(t.FirstMs <= Deadline(maxFirstMs), qPrintable(QString::number(t.FirstMs)));
    if (whole) QCOMPARE(t.FirstBytes, bytes);
}

// On a terminal device it sets the line as asked, through the termios constant of the rate or
// else as a custom rate. A pseudo-terminal keeps the rate and the stop and stick parity bits,
// but always reads 8 data bits without parity: the simulator says so and goes on.
void TestSimProcess::setsTheLineOfADevice_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<uint>("rate"); // the CBAUD field of c_cflag
    QTest::addColumn<uint>("bits"); // of CSTOPB and CMSPAR
    QTest::addColumn<QString>("warning");

    QTest::newRow("defaults") << QStringList() << uint(B4800) << 0u << QString();
    QTest::newRow("9600 8N2") << QStringList{"--baud", "9600", "--stop-bits", "2"} << uint(B9600)
                              << uint(CSTOPB) << QString();
    // BOTHER, which the C library's header spells CBAUDEX.
    QTest::newRow("a rate without a constant")
        << QStringList{"--baud", "12345"} << uint(CBAUDEX) << 0u << QString();
    QTest::newRow("1.5 stop bits as 2, mark parity")
        << QStringList{"--stop-bits", "1.5", "--parity", "mark"} << uint(B4800)
        << uint(CSTOPB | CMSPAR) << "keeps its own framing, not 8M1.5";
    QTest::newRow("7E1") << QStringList{"--data-bits", "7", "--parity", "even", "--baud", "19200"}
                         << uint(B19200) << 0u
                         << "keeps its own framing, not 7E1; replies are still paced as 19200 7E1";
}

void TestSimProcess::setsTheLineOfADevice() {
    QFETCH(QStringList, args);
    QFETCH(uint, rate);
    QFETCH(uint, bits);
    QFETCH(QString, warning);
    TestPty line;
    SimProcess sim;
    QVERIFY(StartOn(sim, line, args));
    // The line is set before the path is printed.
    const int fd = ::open(QFile::encodeName(line.DevicePath()).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    termios t{};
    const int got = ::tcgetattr(fd, &t);
    ::close(fd);
    QCOMPARE(got, 0);
    QCOMPARE(uint(t.c_cflag & CBAUD), rate);
    QCOMPARE(uint(t.c_cflag & (CSTOPB | CMSPAR)), bits);

    // Its -v line comes after any warning about the line.
    QVERIFY(
        sim.WaitErr([](const QString& l) { return l.startsWith("quorvane-sim: device "); }, 10000));
    QStringList said = sim.Err();
    said.removeIf([](const QString& l) { return l.startsWith("quorvane-sim: device "); });
    if (warning.isEmpty()) {
        QCOMPARE(said, QStringList());
    } else {
        QCOMPARE(said.size(), 1);
        QVERIFY2(said.first().startsWith("quorvane-sim: " + line.DevicePath() + ": ") &&
                     said.first().contains(warning),
                 qPrintable(said.first()));
    }
}

// Without --device it makes a pseudo-terminal and names it on its first line.
void TestSimProcess::servesItsOwnPseudoTerminal() {
    SimProcess sim;
    QVERIFY(sim.Start({}));
    QVERIFY2(sim.Device.startsWith(QLatin1String("/dev/pts/")), qPrintable(sim.Device));
    const int fd = ::open(QFile::encodeName(sim.Device).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    QCOMPARE(::write(fd, "\x01\x10\x20", 3), ssize_t(3));
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    char buf[64];
    while (got.size() < 6 && timer.elapsed() < Deadline(10000)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, n);
    }
    ::close(fd);
    QCOMPARE(got, Hex("16 02 05 01 10 20"));
}

void TestSimProcess::endsOnSignal_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("midReply");

    QTest::newRow("SIGTERM idle") << int(SIGTERM) << false;
    QTest::newRow("SIGINT idle") << int(SIGINT) << false;
    QTest::newRow("SIGTERM in the middle of a reply") << int(SIGTERM) << true;
}

void TestSimProcess::endsOnSignal() {
    QFETCH(int, signal);
    QFETCH(bool, midReply);
    TestPty line;
    SimProcess sim;
    // Ten minutes between the two halves of the reply (the longest gap it takes): the signal
    // must not wait for the second.
    constexpr int GapMs = 600000;
    QVERIFY(StartOn(sim, line, {QStringLiteral("--split"), QStringLiteral("2:%1").arg(GapMs)}));
    if (midReply) {
        line.Write(Hex("01 10 20"));
        QCOMPARE(line.ReadExactly(3, Deadline(10000)), Hex("16 02 05"));
    }
    QElapsedTimer timer;
    timer.start();
    sim.Signal(signal);
    QCOMPARE(sim.WaitExit(10000), 0);
    QVERIFY(timer.elapsed() < GapMs);
}

// Turned down at once with exit status 2 and one line on standard error.
void TestSimProcess::usageErrors_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << "quorvane-sim: unknown option '--bogus' (see --help)";
    QTest::newRow("unknown parity") << QStringList{"--parity", "sticky"}
                                    << "quorvane-sim: bad value 'sticky' for --parity: expected "
                                       "none, even, odd, mark or space (see --help)";
    QTest::newRow("stop bits 3")
        << QStringList{"--stop-bits=3"}
        << "quorvane-sim: bad value '3' for --stop-bits: expected 1, 1.5 or 2 (see --help)";
    QTest::newRow("negative rate")
        << QStringList{"--baud", "-9600"}
        << "quorvane-sim: bad value '-9600' for --baud: expected a positive whole number (see "
           "--help)";
}

void TestSimProcess::usageErrors() {
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    ChildProcess bad(BuiltBinary("tools/sim/quorvane-sim"));
    QVERIFY(bad.Start(args));
    QCOMPARE(bad.WaitExit(10000), 2);
    QCOMPARE(bad.Out(), QStringList());
    QCOMPARE(bad.Err(), QStringList{message});
}

void TestSimProcess::help() {
    ChildProcess help(BuiltBinary("tools/sim/quorvane-sim"));
    QVERIFY(help.Start({QStringLiteral("--help")}));
    QCOMPARE(help.WaitExit(10000), 0);
    QVERIFY(!help.Out().isEmpty());
    QVERIFY(help.Out().first().startsWith(QLatin1String("Usage: quorvane-sim")));
    QVERIFY(help.Out().contains("  --stop-bits <N>    1, 1.5 or 2 (default 1)"));
    QCOMPARE(help.Err(), QStringList());
}

QTEST_GUILESS_MAIN(TestSimProcess)
#include "tst_sim_process.moc"
