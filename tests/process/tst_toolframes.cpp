// The pure parts of quorvane-sim and quorvane-send: the reply bytes the simulator puts on the
// line, checked against the gateway's own frame assembler, the line settings and their pace,
// the command lines, and the request the client builds.

#include "Builders.h"
#include "FrameAssembler.h"
#include "LineTermios.h"
#include "SendArgs.h"
#include "SendCore.h"
#include "SimArgs.h"
#include "SimFrame.h"

#include <QRegularExpression>
#include <QTest>

#include <numeric>

namespace {

// Turns each char of a QByteArray into one uint8_t, in order, so Qt test data can be passed to the
// std::vector interfaces of sim and qsend.
std::vector<uint8_t> Bytes(const QByteArray& a) {
    return {a.begin(), a.end()};
}
// Copies a byte vector back into a QByteArray so QCOMPARE can print and compare it with the Hex()
// rows.
QByteArray Q(const std::vector<uint8_t>& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// Converts each QString to a std::string, which is the form both ParseArgs functions take; order
// is kept, so "--baud" "9600" stay adjacent.
std::vector<std::string> Args(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

// What the gateway's receiver makes of the bytes, freshly armed: the first frame that
// completes, or nothing.
QByteArray Assembled(const std::vector<uint8_t>& wire) {
    // A new assembler on every call, so no state from an earlier wire can complete or spoil this
    // frame; the first Completed result wins and any bytes after it are ignored.
    FrameAssembler receiver;
    for (uint8_t b : wire)
        if (receiver.Feed(b) == FrameAssembler::Fed::Completed)
            return receiver.Frame().ToByteArray();
    // An empty QByteArray means no frame completed. The gateway rows use this for a LEN that waits
    // for data that never comes, or for LEN 2.
    return {};
}

} // namespace

// Table-driven tests of the simulator's and client's pure functions; none of them opens a device
// or a socket.
class TestToolFrames : public QObject {
    Q_OBJECT
private slots:
    void buildFrame_data();
    void buildFrame();
    void replyData_data();
    void replyData();
    void sizedEcho_data();
    void sizedEcho();
    void gatewayAssemblesWire_data();
    void gatewayAssemblesWire();
    void noiseNeverHoldsSyn();
    void split_data();
    void split();
    void charTime_data();
    void charTime();
    void framing_data();
    void framing();
    void simArgs_data();
    void simArgs();
    void defaultsAreTheBehaviourWithoutOptions();
    void helpStatesEveryOption_data();
    void helpStatesEveryOption();
    void sendArgs_data();
    void sendArgs();
    void envelopeAndFrame();
};

// Rows pin the wire layout SYN STX LEN data, where the computed LEN is the data size plus 2: one
// byte gives 03, three give 05, none gives 02, and 253 give FF, the largest a byte holds.
void TestToolFrames::buildFrame_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("len"); // -1: the right LEN
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("one byte") << Hex("7F") << -1 << Hex("16 02 03 7F");
    QTest::newRow("three bytes") << Hex("AA BB CC") << -1 << Hex("16 02 05 AA BB CC");
    QTest::newRow("SYN and STX in data stay as they are")
        << Hex("16 02") << -1 << Hex("16 02 04 16 02");
    QTest::newRow("no data: LEN 2") << QByteArray() << -1 << Hex("16 02 02");
    QTest::newRow("253 bytes: LEN FF") << Counting(253) << -1 << Hex("16 02 FF") + Counting(253);
    // 254 data bytes would need LEN 256, so the builder keeps only the first 253.
    QTest::newRow("254 bytes are cut to 253")
        << Counting(254) << -1 << Hex("16 02 FF") + Counting(253);
    // An explicit LEN is written as given, and the data is neither cut nor padded to match it.
    QTest::newRow("bad LEN 0 keeps the data") << Hex("01 02") << 0 << Hex("16 02 00 01 02");
    QTest::newRow("bad LEN longer than the data") << Hex("01") << 255 << Hex("16 02 FF 01");
}

// A negative len picks the overload that computes LEN. Otherwise the value is narrowed to uint8_t
// and passed through, which is how 255 becomes FF.
void TestToolFrames::buildFrame() {
    QFETCH(QByteArray, data);
    QFETCH(int, len);
    QFETCH(QByteArray, wire);
    const auto built =
        len < 0 ? sim::BuildFrame(Bytes(data)) : sim::BuildFrame(Bytes(data), uint8_t(len));
    QCOMPARE(Q(built), wire);
}

// Reply data comes from three sources: an echo of the request by default, the --reply hex, or
// --reply-size counting bytes. Each source is capped at the 253 bytes a frame can hold.
void TestToolFrames::replyData_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("echo") << QStringList() << Hex("01 10 20") << Hex("01 10 20");
    QTest::newRow("echo cut to 253") << QStringList() << Counting(300) << Counting(253);
    QTest::newRow("fixed") << QStringList{"--reply", "aa bb cc"} << Hex("01") << Hex("AA BB CC");
    QTest::newRow("fixed, longer than a frame holds")
        << QStringList{"--reply", QString::fromLatin1(Counting(260).toHex())} << Hex("01")
        << Counting(253);
    QTest::newRow("sized") << QStringList{"--reply-size", "4"} << Hex("01") << Hex("00 01 02 03");
    // The "--opt=value" spelling is accepted alongside "--opt value".
    QTest::newRow("sized 0") << QStringList{"--reply-size=0"} << Hex("01") << QByteArray();
}

// The parser's own message is the failure text, so a rejected row reports why; ReplyData then sees
// only the request and the parsed options.
void TestToolFrames::replyData() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, data);
    const sim::ParseResult parsed = sim::ParseArgs(Args(args));
    QVERIFY2(parsed.Error.empty(), parsed.Error.c_str());
    QCOMPARE(Q(sim::ReplyData(Bytes(request), parsed.Opts)), data);
}

// The benchmarks' device: the echo in a reply of a fixed size, the places it leaves counting on.
void TestToolFrames::sizedEcho_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("data");

    // Size 5 with a two-byte request keeps A1 A2 and fills the rest with each position's index, so
    // positions 2, 3 and 4 hold 02 03 04.
    QTest::newRow("padded") << 5 << Hex("A1 A2") << Hex("A1 A2 02 03 04");
    QTest::newRow("cut") << 2 << Hex("A1 A2 A3") << Hex("A1 A2");
    QTest::newRow("exact") << 3 << Hex("A1 A2 A3") << Hex("A1 A2 A3");
    QTest::newRow("none") << 0 << Hex("A1") << QByteArray();
}

// The Options are built directly here, with Size and SizedEcho set by hand instead of parsed.
void TestToolFrames::sizedEcho() {
    QFETCH(int, size);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, data);
    sim::Options o;
    o.Size = std::size_t(size);
    o.SizedEcho = true;
    QCOMPARE(Q(sim::ReplyData(Bytes(request), o)), data);
}

// Whatever the simulator is told to do, the gateway must read from its wire exactly the frame
// that is meant (or nothing, for a LEN that cannot complete).
void TestToolFrames::gatewayAssemblesWire_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("frame"); // empty: no frame completes

    QTest::newRow("echo") << QStringList() << Hex("01 10 20") << Hex("02 05 01 10 20");
    // The SYN and STX inside the data do not restart the frame, because the receiver counts data
    // bytes by LEN.
    QTest::newRow("echo holding SYN STX")
        << QStringList() << Hex("16 02 16") << Hex("02 05 16 02 16");
    // Forty noise bytes come before the frame. Noise never holds SYN, as noiseNeverHoldsSyn
    // checks, so it cannot start a false frame.
    QTest::newRow("noise first") << QStringList{"--noise", "40"} << Hex("01 10 20")
                                 << Hex("02 05 01 10 20");
    QTest::newRow("longest reply")
        << QStringList{"--reply-size", "253"} << Hex("01") << Hex("02 FF") + Counting(253);
    // LEN 4 means two data bytes, so the frame ends after 01 10 and the trailing 20 is never part
    // of it.
    QTest::newRow("LEN shorter than the data ends the frame early")
        << QStringList{"--bad-len", "4"} << Hex("01 10 20") << Hex("02 04 01 10");
    // LEN 2 announces no data, and the assembler completes nothing for it; the reply-size 0 row
    // reaches the same LEN by computing it.
    QTest::newRow("LEN 2 never completes")
        << QStringList{"--bad-len", "2"} << Hex("01 10 20") << QByteArray();
    // LEN 9 asks for seven data bytes, but only three are ever sent.
    QTest::newRow("LEN past the data never completes")
        << QStringList{"--bad-len", "9"} << Hex("01 10 20") << QByteArray();
    QTest::newRow("no data never completes")
        << QStringList{"--reply-size", "0"} << Hex("01") << QByteArray();
}

// Each seed is checked twice: the wire length must be the noise count plus three header bytes
// (SYN, STX, LEN) plus the reply data, and the assembler must give the expected frame.
void TestToolFrames::gatewayAssemblesWire() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, frame);
    const sim::ParseResult parsed = sim::ParseArgs(Args(args));
    QVERIFY2(parsed.Error.empty(), parsed.Error.c_str());
    // Noise is random: try many draws.
    for (unsigned seed = 0; seed < 50; ++seed) {
        // Seeding from the loop index makes every one of the 50 draws the same on each run, so a
        // failure can be repeated.
        std::mt19937 rng(seed);
        const auto wire = sim::Wire(Bytes(request), parsed.Opts, rng);
        QCOMPARE(wire.size(),
                 parsed.Opts.Noise + 3 + sim::ReplyData(Bytes(request), parsed.Opts).size());
        QCOMPARE(Assembled(wire), frame);
    }
}

void TestToolFrames::noiseNeverHoldsSyn() {
    std::mt19937 rng(7);
    // Twenty thousand draws from a fixed seed are enough for every allowed value to appear.
    const auto noise = sim::Noise(20000, rng);
    QCOMPARE(noise.size(), size_t(20000));
    QVERIFY(std::find(noise.begin(), noise.end(), sim::SYN) == noise.end());
    // Every other value turns up, so the receiver sees real noise, STX included.
    std::vector<bool> seen(256);
    for (uint8_t b : noise)
        seen[b] = true;
    QCOMPARE(std::count(seen.begin(), seen.end(), true), 255);
}

// Split sizes work like this: 8 bytes in 3 pieces gives 8/3 = 2 remainder 2, and the two extra
// bytes go to the first two pieces (3, 3, 2). No piece is ever empty, so asking for 10 pieces of 3
// bytes yields 3, and 0 bytes yield none.
void TestToolFrames::split_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QList<int>>("sizes");

    QTest::newRow("one piece") << 6 << 1 << QList<int>{6};
    QTest::newRow("even") << 6 << 3 << QList<int>{2, 2, 2};
    QTest::newRow("remainder goes first") << 8 << 3 << QList<int>{3, 3, 2};
    QTest::newRow("more pieces than bytes") << 3 << 10 << QList<int>{1, 1, 1};
    QTest::newRow("nothing to send") << 0 << 3 << QList<int>{};
}

void TestToolFrames::split() {
    QFETCH(int, size);
    QFETCH(int, pieces);
    QFETCH(QList<int>, sizes);
    const QByteArray bytes = Counting(size, 0x30);
    const auto parts = sim::Split(Bytes(bytes), pieces);
    QList<int> got;
    QByteArray joined;
    // Joining the pieces in order must rebuild the input exactly, so no byte is lost, repeated or
    // moved.
    for (const auto& p : parts) {
        got.append(int(p.size()));
        joined += Q(p);
    }
    QCOMPARE(got, sizes);
    QCOMPARE(joined, bytes);
}

// The pace of the line: a start bit, the data bits, a parity bit unless there is none, the
// stop bits; and the silence that ends a request, three such characters.
void TestToolFrames::charTime_data() {
    // Bits per character are 1 start, plus the data bits, plus 1 parity unless none, plus the stop
    // bits. The character time in ms is bits divided by baud/1000.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<double>("bits");
    QTest::addColumn<double>("charMs");

    QTest::newRow("4800 8N1, the default") << QStringList() << 10.0 << 10 / 4.8;
    QTest::newRow("9600 7E1") << QStringList{"--baud=9600", "--data-bits=7", "--parity=even"}
                              << 10.0 << 10 / 9.6;
    QTest::newRow("115200 8N2") << QStringList{"--baud", "115200", "--stop-bits", "2"} << 11.0
                                << 11 / 115.2;
    QTest::newRow("4800 8E1.5") << QStringList{"--parity", "even", "--stop-bits", "1.5"} << 11.5
                                << 11.5 / 4.8;
    // 8O2 gives 1+8+1+2 = 12 bits, and 12 / 1.2 = 10 ms per character.
    QTest::newRow("1200 8O2") << QStringList{"--baud", "1200",        "--parity",
                                             "odd",    "--stop-bits", "2"}
                              << 12.0 << 10.0;
    // Fractional stop bits carry through: 1+5+1.5 = 7.5 bits at 0.11 kbaud gives about 68.2 ms.
    QTest::newRow("110 5N1.5, a teleprinter")
        << QStringList{"--baud", "110", "--data-bits", "5", "--stop-bits", "1.5"} << 7.5
        << 7.5 / 0.11;
    QTest::newRow("mark and space parity take a bit too")
        << QStringList{"--baud", "2400", "--data-bits", "7", "--parity", "mark"} << 10.0
        << 10 / 2.4;
    QTest::newRow("a rate without a termios constant")
        << QStringList{"--baud", "31250", "--parity", "space"} << 11.0 << 11 / 31.25;
}

// With no --gap, the gap that ends a request is three character times. The doubles are compared
// with QCOMPARE's fuzzy floating-point compare.
void TestToolFrames::charTime() {
    QFETCH(QStringList, args);
    QFETCH(double, bits);
    QFETCH(double, charMs);
    const sim::ParseResult parsed = sim::ParseArgs(Args(args));
    QVERIFY2(parsed.Error.empty(), parsed.Error.c_str());
    QCOMPARE(sim::BitsPerChar(parsed.Opts.Line), bits);
    QCOMPARE(sim::CharTimeMs(parsed.Opts.Line), charMs);
    QCOMPARE(sim::GapMs(parsed.Opts), 3 * charMs);
}

// What a real serial device is told: the framing bits of termios, raw and without flow
// control. 1.5 stop bits are set as 2, the nearest termios has.
void TestToolFrames::framing_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<uint>("cflag"); // of CSIZE, PARENB, PARODD, CMSPAR, CSTOPB
    QTest::addColumn<uint>("speed"); // B0: a rate that termios has no constant for

    QTest::newRow("8N1") << QStringList() << uint(CS8) << uint(B4800);
    QTest::newRow("7E1") << QStringList{"--data-bits", "7", "--parity", "even", "--baud", "9600"}
                         << uint(CS7 | PARENB) << uint(B9600);
    QTest::newRow("8O1") << QStringList{"--parity", "odd"} << uint(CS8 | PARENB | PARODD)
                         << uint(B4800);
    // Mark parity is expressed as CMSPAR with PARODD; space parity, on the next row, is CMSPAR
    // without PARODD.
    QTest::newRow("8M1") << QStringList{"--parity", "mark"} << uint(CS8 | PARENB | CMSPAR | PARODD)
                         << uint(B4800);
    QTest::newRow("8S1") << QStringList{"--parity", "space"} << uint(CS8 | PARENB | CMSPAR)
                         << uint(B4800);
    QTest::newRow("6N2") << QStringList{"--data-bits", "6", "--stop-bits", "2"}
                         << uint(CS6 | CSTOPB) << uint(B4800);
    QTest::newRow("5N1.5 as 5N2") << QStringList{"--data-bits", "5", "--stop-bits", "1.5"}
                                  << uint(CS5 | CSTOPB) << uint(B4800);
    QTest::newRow("115200") << QStringList{"--baud", "115200"} << uint(CS8) << uint(B115200);
    // A rate with no termios speed constant maps to B0.
    QTest::newRow("no constant for 250000")
        << QStringList{"--baud", "250000"} << uint(CS8) << uint(B0);
}

// Every bit SetFraming must clear starts out set, and CS5 must be replaced, so a row passes only
// if each framing bit is written rather than left alone.
void TestToolFrames::framing() {
    QFETCH(QStringList, args);
    QFETCH(uint, cflag);
    QFETCH(uint, speed);
    const sim::ParseResult parsed = sim::ParseArgs(Args(args));
    QVERIFY2(parsed.Error.empty(), parsed.Error.c_str());
    // Start from a cooked line with flow control and the opposite framing everywhere.
    termios t{};
    t.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    t.c_iflag = IXON | IXOFF | ICRNL | INPCK;
    t.c_lflag = ICANON | ECHO;
    sim::SetFraming(t, parsed.Opts.Line);
    QCOMPARE(uint(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)), cflag);
    // Hardware flow control must be off, and CLOCAL and CREAD on, whatever the options were.
    QVERIFY(!(t.c_cflag & CRTSCTS) && (t.c_cflag & CLOCAL) && (t.c_cflag & CREAD));
    QCOMPARE(uint(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK)), 0u);
    QCOMPARE(uint(t.c_lflag & (ICANON | ECHO)), 0u);
    // The speed is checked through SpeedConstant alone; this test does not read the termios speed
    // fields.
    QCOMPARE(uint(sim::SpeedConstant(parsed.Opts.Line.Baud)), speed);
}

void TestToolFrames::simArgs_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error"); // empty: accepted

    // One accepted row sets every behaviour at once, mixing "--opt value" and "--opt=value";
    // simArgs checks each resulting field.
    QTest::newRow("all behaviours") << QStringList{"--device",    "/dev/ttyUSB0",
                                                   "--baud",      "9600",
                                                   "--gap=2.5",   "--turnaround",
                                                   "0",           "--twice",
                                                   "--line-time", "--whole-reply",
                                                   "--noise",     "3",
                                                   "--bad-len",   "0",
                                                   "--split",     "4:10",
                                                   "-v",          "--data-bits",
                                                   "7",           "--parity",
                                                   "mark",        "--stop-bits",
                                                   "1.5"}
                                    << QString();
    QTest::newRow("unknown option") << QStringList{"--loud"} << "unknown option '--loud'";
    // The error names only the part before '=', as the user typed it.
    QTest::newRow("unknown short option, as typed") << QStringList{"-x=1"} << "unknown option '-x'";
    QTest::newRow("stray argument") << QStringList{"01"} << "unexpected argument '01'";
    QTest::newRow("missing value") << QStringList{"--baud"} << "missing value after '--baud'";
    QTest::newRow("baud not a number") << QStringList{"--baud", "fast"} << "bad value 'fast'";
    QTest::newRow("baud 0") << QStringList{"--baud", "0"} << "bad value '0' for --baud";
    QTest::newRow("baud with a fraction") << QStringList{"--baud=9600.5"} << "for --baud";
    // 2147483648 is one past the largest 32-bit int, so the value must be rejected rather than
    // wrap.
    QTest::newRow("baud past an int")
        << QStringList{"--baud", "2147483648"} << "bad value '2147483648' for --baud";
    QTest::newRow("4 data bits") << QStringList{"--data-bits", "4"} << "5, 6, 7 or 8";
    QTest::newRow("9 data bits") << QStringList{"--data-bits", "9"} << "5, 6, 7 or 8";
    QTest::newRow("parity by letter")
        << QStringList{"--parity", "E"} << "bad value 'E' for --parity: expected none, even";
    QTest::newRow("stop bits 0") << QStringList{"--stop-bits", "0"} << "1, 1.5 or 2";
    // Stop bits are matched by spelling, so "1.0" is rejected even though it equals 1.
    QTest::newRow("stop bits 1.0") << QStringList{"--stop-bits", "1.0"} << "1, 1.5 or 2";
    QTest::newRow("bad hex") << QStringList{"--reply", "0G"} << "bad value '0G' for --reply";
    QTest::newRow("size past a frame") << QStringList{"--reply-size", "254"} << "0 to 253";
    QTest::newRow("LEN past a byte") << QStringList{"--bad-len", "256"} << "0 to 255";
    QTest::newRow("split without gap") << QStringList{"--split", "3"} << "expected K:MS";
    QTest::newRow("split into 0") << QStringList{"--split", "0:5"} << "expected K:MS";
    QTest::newRow("gap 0") << QStringList{"--gap", "0"} << "milliseconds above 0";
    QTest::newRow("reply and size")
        << QStringList{"--reply", "01", "--reply-size", "2"} << "exclude each other";
    QTest::newRow("flag with value")
        << QStringList{"--silent=1"} << "unexpected value after '--silent'";
}

// An empty error column means the row must parse, and then every field is checked against the
// all-behaviours row. Otherwise only a substring of the message is required.
void TestToolFrames::simArgs() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    const sim::ParseResult parsed = sim::ParseArgs(Args(args));
    if (error.isEmpty()) {
        QVERIFY2(parsed.Error.empty(), parsed.Error.c_str());
        const sim::Options& o = parsed.Opts;
        QCOMPARE(o.Device, std::string("/dev/ttyUSB0"));
        QCOMPARE(o.Line.Baud, 9600);
        QCOMPARE(o.Line.DataBits, 7);
        QCOMPARE(o.Line.Par, sim::Parity::Mark);
        QCOMPARE(o.Line.StopBits, 1.5);
        QCOMPARE(sim::GapMs(o), 2.5);
        QCOMPARE(o.TurnaroundMs, 0.0);
        QVERIFY(o.Twice && o.Verbose && !o.Silent && o.KeepLineTime && o.WholeReply);
        QCOMPARE(o.Noise, size_t(3));
        QCOMPARE(o.BadLen, std::optional<uint8_t>(0));
        QCOMPARE(o.SplitPieces, 4);
        QCOMPARE(o.SplitGapMs, 10.0);
    } else {
        // One line, naming the fault, then where to look.
        const QString got = QString::fromStdString(parsed.Error);
        QVERIFY2(got.contains(error), parsed.Error.c_str());
        // Each error is a single line that ends by pointing to --help.
        QVERIFY2(got.endsWith(" (see --help)") && !got.contains('\n'), parsed.Error.c_str());
    }
}

// The defaults that --help states are the ones the tools run with when no option is given.
void TestToolFrames::defaultsAreTheBehaviourWithoutOptions() {
    // Parsing no arguments is compared with a default-constructed Options, so a default changed in
    // one place but not the other shows up here. 4800 baud is also pinned as a literal.
    const sim::ParseResult s = sim::ParseArgs({});
    QVERIFY2(s.Error.empty(), s.Error.c_str());
    const sim::Options bare;
    QCOMPARE(s.Opts.Line.Baud, 4800);
    QCOMPARE(s.Opts.Line.Baud, bare.Line.Baud);
    QCOMPARE(s.Opts.Line.DataBits, bare.Line.DataBits);
    QCOMPARE(s.Opts.Line.Par, bare.Line.Par);
    QCOMPARE(s.Opts.Line.StopBits, bare.Line.StopBits);
    QCOMPARE(s.Opts.TurnaroundMs, bare.TurnaroundMs);
    QCOMPARE(s.Opts.Noise, bare.Noise);
    QCOMPARE(s.Opts.SplitPieces, 1);
    // Every optional setting must be unset or false when no option is given.
    QVERIFY(s.Opts.Device.empty() && !s.Opts.GapMs && !s.Opts.Fixed && !s.Opts.Size &&
            !s.Opts.BadLen && !s.Opts.Silent && !s.Opts.Twice && !s.Opts.Verbose &&
            !s.Opts.KeepLineTime && !s.Opts.WholeReply && !s.Opts.SizedEcho);
    // Three character times of 10 bits at 4800 baud end a request by default.
    QCOMPARE(sim::GapMs(s.Opts), 6.25);

    // A payload is required, as the "no payload" row shows, so "01" is the least that parses.
    const qsend::ParseResult q = qsend::ParseArgs({"01"});
    QVERIFY2(q.Error.empty(), q.Error.c_str());
    const qsend::Options plain;
    QCOMPARE(q.Opts.GatewayHost, plain.GatewayHost);
    QCOMPARE(q.Opts.GatewayPort, plain.GatewayPort);
    QCOMPARE(q.Opts.TimeoutMs, plain.TimeoutMs);
    QCOMPARE(q.Opts.Count, plain.Count);
    QVERIFY(!q.Opts.Timing && !q.Opts.Raw && !q.Opts.ReplyHost && !q.Opts.ReplyPort);
}

// --help names every option, and every option that takes a value says what it is by default.
void TestToolFrames::helpStatesEveryOption_data() {
    QTest::addColumn<QString>("help");
    QTest::addColumn<QStringList>("options");

    QTest::newRow("quorvane-sim")
        << QString::fromStdString(sim::UsageText())
        << QStringList{"--device <PATH>", "--baud <N>",       "--data-bits <N>",   "--parity <P>",
                       "--stop-bits <N>", "--gap <MS>",       "--turnaround <MS>", "--line-time",
                       "--reply <HEX>",   "--reply-size <N>", "--silent",          "--twice",
                       "--whole-reply",   "--noise <N>",      "--bad-len <L>",     "--split <K:MS>",
                       "-v, --verbose",   "-h, --help",       "--version"};
    QTest::newRow("quorvane-send") << QString::fromStdString(qsend::UsageText())
                                   << QStringList{"--gateway <HOST[:PORT]>",
                                                  "--reply-to <HOST[:PORT]>",
                                                  "--bind <ADDR[:PORT]>",
                                                  "--timeout <MS>",
                                                  "--count <N>",
                                                  "--raw",
                                                  "-h, --help",
                                                  "--version"};
}

// The text between "Options:\n" and the next blank line is the option list. A line starting "  -"
// opens an entry, and later lines are joined to it, so wrapped descriptions stay in one entry.
void TestToolFrames::helpStatesEveryOption() {
    QFETCH(QString, help);
    QFETCH(QStringList, options);
    QVERIFY2(help.startsWith("Usage: quorvane-"), qPrintable(help));
    // The options' part: an entry starts with "  -" and may go on over several lines.
    const QString list = help.section("Options:\n", 1).section("\n\n", 0, 0);
    QStringList entries;
    for (const QString& line : list.split('\n'))
        if (line.startsWith("  -"))
            entries << line.simplified();
        else if (!entries.isEmpty())
            entries.last() += ' ' + line.simplified();
    // Equal counts plus the in-order prefix checks mean an option that is missing, extra or moved
    // fails.
    QCOMPARE(entries.size(), options.size());
    for (int i = 0; i < options.size(); ++i) {
        QVERIFY2(entries[i].startsWith(options[i] + ' '), qPrintable(entries[i]));
        // Any option with a <VALUE> placeholder must end its entry with "(default ...)" or
        // "(default: ...)".
        if (options[i].contains('<'))
            QVERIFY2(entries[i].contains(QRegularExpression(R"(\(default:? [^)]+\)$)")),
                     qPrintable(entries[i]));
    }
}

void TestToolFrames::sendArgs_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("payload"); // when accepted
    QTest::addColumn<QString>("error");      // empty: accepted

    QTest::newRow("bytes as arguments") << QStringList{"01", "10", "20"} << Hex("01 10 20") << "";
    QTest::newRow("one string") << QStringList{"011020"} << Hex("01 10 20") << "";
    QTest::newRow("one quoted argument") << QStringList{"01 10 20"} << Hex("01 10 20") << "";
    QTest::newRow("colons, lower case") << QStringList{"aa:bb", "cc"} << Hex("AA BB CC") << "";
    QTest::newRow("124 bytes fit an empty address")
        << QStringList{QString::fromLatin1(Counting(124).toHex())} << Counting(124) << "";
    QTest::newRow("odd digits") << QStringList{"123"} << QByteArray() << "bad hex '123'";
    QTest::newRow("not hex") << QStringList{"0G"} << QByteArray() << "bad hex '0G'";
    QTest::newRow("blank inside a byte") << QStringList{"0 1"} << QByteArray() << "bad hex";
    QTest::newRow("no payload") << QStringList{"--raw"} << QByteArray() << "no payload";
    QTest::newRow("125 bytes") << QStringList{QString::fromLatin1(Counting(125).toHex())}
                               << QByteArray() << "at most 124 payload bytes";
    QTest::newRow("unknown option")
        << QStringList{"-x", "01"} << QByteArray() << "unknown option '-x'";
    QTest::newRow("timeout 0") << QStringList{"--timeout", "0", "01"} << QByteArray()
                               << "bad value '0' for --timeout";
    QTest::newRow("gateway port 0")
        << QStringList{"--gateway", "h:0", "01"} << QByteArray() << "bad value 'h:0' for --gateway";
    QTest::newRow("count missing")
        << QStringList{"01", "--count"} << QByteArray() << "missing value after '--count'";
    // "--" ends option parsing, so the argument after it is taken as payload.
    QTest::newRow("payload after --") << QStringList{"--", "0A"} << Hex("0A") << "";
}

// An accepted row checks only the payload, and a rejected one only a substring of its message.
void TestToolFrames::sendArgs() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    const qsend::ParseResult parsed = qsend::ParseArgs(Args(args));
    if (error.isEmpty()) {
        QVERIFY2(parsed.Error.empty(), parsed.Error.c_str());
        QCOMPARE(Q(parsed.Opts.Payload), payload);
    } else {
        QVERIFY2(QString::fromStdString(parsed.Error).contains(error), parsed.Error.c_str());
    }
}

// In the envelope, the reply host's ASCII text comes first, then a NUL, then the port as two bytes
// low byte first (5000 is 0x1388, written 88 13), then a 00, then the payload.
void TestToolFrames::envelopeAndFrame() {
    // The request of the gateway's documentation: reply to 10.0.0.5 port 5000, payload 01 10 20.
    QCOMPARE(Q(qsend::Envelope("10.0.0.5", 5000, Bytes(Hex("01 10 20")))),
             Hex("31 30 2E 30 2E 30 2E 35 00 88 13 00 01 10 20"));
    const qsend::ParseResult parsed = qsend::ParseArgs(
        Args({"--gateway", "gw.local:4000", "--reply-to", "localhost:5000", "01"}));
    QCOMPARE(parsed.Opts.GatewayHost, std::string("gw.local"));
    QCOMPARE(parsed.Opts.GatewayPort, uint16_t(4000));
    QCOMPARE(parsed.Opts.ReplyHost, std::optional<std::string>("localhost"));
    QCOMPARE(parsed.Opts.ReplyPort, std::optional<uint16_t>(5000));
    // With the reply address 127.0.0.1 a request holds 115 payload bytes, not 124.
    QVERIFY(qsend::SizeError("127.0.0.1", 115).empty());
    QVERIFY(QString::fromStdString(qsend::SizeError("127.0.0.1", 116)).contains("at most 115"));

    // FrameOf skips the address, its NUL, the two port bytes and the 00 that follows them, and
    // returns what remains as the frame.
    QCOMPARE(
        Q(*qsend::FrameOf(Bytes(Hex("31 32 37 2E 30 2E 30 2E 31 00 C1 0E 00 02 05 AA BB CC")))),
        Hex("02 05 AA BB CC"));
    // An envelope cut off after the port bytes gives no frame, and neither does one whose address
    // has no terminating NUL.
    QVERIFY(!qsend::FrameOf(Bytes(Hex("31 32 00 C1 0E"))));
    QVERIFY(!qsend::FrameOf(Bytes(Hex("31 32 37"))));
}

// Builds a test main without a GUI application, which is enough because none of these tests needs
// a window or an event loop.
QTEST_GUILESS_MAIN(TestToolFrames)
#include "tst_toolframes.moc"
