// quorvane-send run against the real gateway and the simulated device: what it prints, how it
// waits, and how it turns down what it cannot send.

#include "Processes.h"
#include "UdpClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

// Runs quorvane-send, the gateway binaries and the simulated device as separate processes, and
// checks each one's exit code, standard output and standard error line by line. Most tests start
// the sim first, then a gateway on the sim's device, and wait until it is bound before any send,
// so the request has a listener. Exit codes seen here are 0 for a printed reply, 1 for no reply, 2
// for a refused start, usage error or unreachable gateway, and 3 for a cut frame. Each _data
// function fills columns that its test fetches in the same order, one run per row. Counting builds
// the uppercase hex text of bytes 00, 01 and so on, which the device sends as a long reply.
QString Counting(int n) {
    QStringList bytes;
    // Each byte becomes two zero-padded uppercase digits: Counting(3) gives "00 01 02", and
    // Counting(0) gives an empty string.
    for (int i = 0; i < n; ++i)
        bytes << QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
    return bytes.join(QLatin1Char(' '));
}

} // namespace

class TestSendProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void printsTheReply_data();
    void printsTheReply();
    void silentDeviceTimesOut();
    void cutFrameIsReported_data();
    void cutFrameIsReported();
    void refusedGatewayIsUnreachable_data();
    void refusedGatewayIsUnreachable();
    void gatewayRefusesInOneLine_data();
    void gatewayRefusesInOneLine();
    void gatewayWarnsOfIgnoredPortCharacters();
    void usageErrors_data();
    void usageErrors();
    void helpAndVersion();
    void bindChoosesTheSender();
};

void TestSendProcess::initTestCase() {
    // A failure here stops the whole run before any test and names the binary that was not built.
    for (const char* bin : {"src/quorvane", "tools/sim/quorvane-sim", "tools/send/quorvane-send"})
        QVERIFY2(QFile::exists(BuiltBinary(bin)), qPrintable("missing " + BuiltBinary(bin)));
}

void TestSendProcess::printsTheReply_data() {
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("sendArgs");
    QTest::addColumn<QStringList>("lines"); // patterns, one a line

    // The lines column holds regular expressions, so literal text is escaped here and only the
    // time suffix of the count row stays a pattern.
    const auto exact = [](const QString& s) { return QRegularExpression::escape(s); };
    QTest::newRow("bytes as arguments")
        << QStringList() << QStringList{"01", "10", "20"} << QStringList{exact("02 05 01 10 20")};
    QTest::newRow("one hex string")
        << QStringList() << QStringList{"011020"} << QStringList{exact("02 05 01 10 20")};
    // With --raw the whole reply datagram is printed, so the line is longer than the frame alone
    // but still ends with the same frame "02 05 01 10 20".
    QTest::newRow("whole datagram")
        << QStringList() << QStringList{"--raw", "01 10 20"}
        << QStringList{exact("31 32 37 2E 30 2E 30 2E 31 00 C1 0E 00 02 05 01 10 20")};
    QTest::newRow("host name as reply address")
        << QStringList() << QStringList{"--reply-to", "localhost", "0A"}
        << QStringList{exact("02 03 0A")};
    QTest::newRow("noisy device answering in pieces")
        << QStringList{"--noise", "5", "--split", "3:30"} << QStringList{"01 10 20"}
        << QStringList{exact("02 05 01 10 20")};
    // LEN counts itself and STX with the data: 2 + 240 = 242, which is F2, the most frame bytes a
    // 255-byte datagram holds after its 13-byte prefix.
    QTest::newRow("longest whole frame") << QStringList{"--reply-size", "240"} << QStringList{"01"}
                                         << QStringList{exact("02 F2 " + Counting(240))};
    // Three lines, one for each round trip, each ending in two spaces and a time with one decimal.
    QTest::newRow("count prints each round trip")
        << QStringList() << QStringList{"--count", "3", "0A"}
        << QStringList(3, exact("02 03 0A") + R"(  time=\d+\.\d ms)");
}

void TestSendProcess::printsTheReply() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, sendArgs);
    QFETCH(QStringList, lines);
    SimProcess sim;
    QVERIFY(sim.Start(simArgs));
    GatewayProcess gw;
    QVERIFY(StartServing(gw, sim));

    SendProcess send;
    // The long timeout goes first so the row's own arguments follow it; a slow machine then fails
    // no row for lateness.
    QCOMPARE(send.Run(QStringList{"--timeout", "10000"} + sendArgs), 0);
    const QStringList out = send.Out();
    // The counts are compared first, so a missing or extra line fails before any pattern is
    // matched.
    QCOMPARE(out.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(QRegularExpression(QLatin1Char('^') + lines[i] + QLatin1Char('$'))
                     .match(out[i])
                     .hasMatch(),
                 qPrintable(out[i]));
    QCOMPARE(send.Err(), QStringList());
}

void TestSendProcess::silentDeviceTimesOut() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--silent")}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(gw.WaitBound(20000));

    SendProcess send;
    QElapsedTimer timer;
    timer.start();
    // Exit code 1 means no reply. The elapsed check shows that the tool waited the full 700 ms
    // rather than giving up early.
    QCOMPARE(send.Run({"--timeout", "700", "01"}), 1);
    QVERIFY(timer.elapsed() >= 700);
    QCOMPARE(send.Out(), QStringList());
    QCOMPARE(send.Err(), QStringList{"quorvane-send: no reply within 700 ms"});
}

void TestSendProcess::cutFrameIsReported_data() {
    QTest::addColumn<QStringList>("sendArgs");
    QTest::addColumn<QStringList>("out");
    // A reply of 253 data bytes makes LEN FF (2 + 253 = 255). Only 242 frame bytes fit, so 02, FF
    // and 240 counting bytes are printed.
    QTest::newRow("one request") << QStringList{"01"} << QStringList{"02 FF " + Counting(240)};
    QTest::newRow("each of a count") << QStringList{"--count", "2", "01"}
                                     << QStringList(2, "02 FF " + Counting(240) + "  time=");
}

// The reply datagram holds 255 bytes: 13 of prefix, so 242 of the frame. A longer frame comes
// cut: it is printed as it came, and said to be cut.
void TestSendProcess::cutFrameIsReported() {
    QFETCH(QStringList, sendArgs);
    QFETCH(QStringList, out);
    SimProcess sim;
    QVERIFY(sim.Start({"--reply-size", "253"}));
    GatewayProcess gw;
    QVERIFY(StartServing(gw, sim));

    SendProcess send;
    // Exit code 3 marks the cut frame; startsWith allows for the time suffix that --count adds to
    // each line.
    QCOMPARE(send.Run(QStringList{"--timeout", "10000"} + sendArgs), 3);
    QCOMPARE(send.Out().size(), out.size());
    for (int i = 0; i < out.size(); ++i)
        QVERIFY2(send.Out()[i].startsWith(out[i]), qPrintable(send.Out()[i]));
    QCOMPARE(send.Err(),
             QStringList(out.size(), QStringLiteral("quorvane-send: frame cut: 242 of 255 bytes")));
}

void TestSendProcess::refusedGatewayIsUnreachable_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("gateway");
    QTest::newRow("the default gateway") << QStringList{"01"} << "127.0.0.1:3776";
    QTest::newRow("a port named") << QStringList{"--gateway", "127.0.0.1:3999", "--count", "3",
                                                 "01"}
                                  << "127.0.0.1:3999";
}

// Nothing listens: the host refuses the request at once, well before the reply could be late.
void TestSendProcess::refusedGatewayIsUnreachable() {
    QFETCH(QStringList, args);
    QFETCH(QString, gateway);
    SendProcess send;
    QElapsedTimer timer;
    timer.start();
    // The ten-minute timeout means that only the refusal can end the run quickly. With --count 3,
    // one refusal still ends the run with a single error line.
    QCOMPARE(send.Run(QStringList{"--timeout", "600000"} + args), 2);
    QVERIFY(timer.elapsed() < 600000);
    QCOMPARE(send.Out(), QStringList());
    QCOMPARE(send.Err(), QStringList{"quorvane-send: the gateway at " + gateway +
                                     " cannot be reached: nothing takes UDP datagrams there "
                                     "(connection refused)"});
}

void TestSendProcess::gatewayRefusesInOneLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("line");
    QTest::newRow("an IPv6 address to listen on")
        << QStringList{"--listen", "::1"}
        << "quorvane: bad value \"::1\" for listen: allowed is an IPv4 address such as 127.0.0.1";
    QTest::newRow("a bad number")
        << QStringList{"--port", "0"}
        << "quorvane: bad value \"0\" for port: allowed is a whole number from 1 to 65535";
    QTest::newRow("an unknown option")
        << QStringList{"--bogus"} << "quorvane: Unknown option 'bogus'.";
    QTest::newRow("-cN not first")
        << QStringList{"--baud", "9600", "-c3"}
        << "quorvane: Unknown option 'c3'. -cN and -c/dev/DEVICE name the serial port only as the "
           "first argument; elsewhere write --device PATH";
}

// A bad option ends the start with one line that names it, on the desktop program and the
// service alike; --help has the rest.
void TestSendProcess::gatewayRefusesInOneLine() {
    QFETCH(QStringList, args);
    QFETCH(QString, line);
    for (const char* binary : {"src/quorvane", "src/quorvaned"}) {
        // Both binaries take the same option parsing, so each row must give the same single line
        // from each.
        GatewayProcess gw(BuiltBinary(binary));
        QVERIFY(gw.Start(args));
        // Exit code 2 with exactly one line on standard error and nothing on standard output.
        QCOMPARE(gw.WaitExit(GatewayStartMs), 2);
        QCOMPARE(gw.Err(), QStringList{line});
        QCOMPARE(gw.Out(), QStringList());
    }
}

// "-c15" is port 1 as it always was; what was ignored is said, and the gateway runs.
void TestSendProcess::gatewayWarnsOfIgnoredPortCharacters() {
    GatewayProcess gw;
    QVERIFY(gw.Start({"-c15", "--port", "3776"}));
    const QString warning = QStringLiteral(
        "quorvane: -c15: only the character after -c counts, so \"5\" is ignored and this is "
        "port 1 (/dev/ttyS0); port 10 is -c:, 11 -c; and so on");
    // The warning is awaited before the bind: it comes while the arguments are read, and the
    // gateway must still go on to serve.
    QVERIFY(gw.WaitErr([&](const QString& l) { return l == warning; }, GatewayStartMs));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    gw.Signal(SIGTERM);
    QCOMPARE(gw.WaitExit(GatewayStartMs), 0);
    // After a clean SIGTERM exit the warning appears exactly once, not repeated while the gateway
    // ran.
    QCOMPARE(gw.Err().count(warning), 1);
}

void TestSendProcess::usageErrors_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    QTest::newRow("bad hex") << QStringList{"01", "0G"} << "bad hex '0G'";
    QTest::newRow("odd digits") << QStringList{"011"} << "bad hex '011'";
    QTest::newRow("bad option") << QStringList{"--bogus", "01"} << "unknown option '--bogus'";
    QTest::newRow("bad timeout")
        << QStringList{"--timeout", "soon", "01"}
        << "bad value 'soon' for --timeout: expected 1 to 3600000 milliseconds (see --help)";
    QTest::newRow("count without a value")
        << QStringList{"01", "--count"} << "missing value after '--count' (see --help)";
    QTest::newRow("no payload") << QStringList() << "no payload";
    // The reply address 127.0.0.1 takes 9 of the 128 bytes the gateway reads.
    QTest::newRow("payload too long for the reply address")
        << QStringList{QString(qsizetype(116) * 2, QLatin1Char('0'))}
        << "at most 115 payload bytes";
    // --bind takes only an IPv4 address; a host name is turned down here, though --reply-to
    // accepts one.
    QTest::newRow("bind to a name")
        << QStringList{"--bind", "localhost", "01"}
        << "bad value 'localhost' for --bind: expected an IPv4 address such as 127.0.0.2";
    // When both options name a port they must agree, since the reply comes back to the bound
    // socket.
    QTest::newRow("bind and reply-to on two ports")
        << QStringList{"--bind", "127.0.0.2:5000", "--reply-to", "127.0.0.2:5001", "01"}
        << "--bind and --reply-to name two ports (5000 and 5001)";
    // 125 bytes draws the 124-byte message, not the 115 one, so this limit is checked before the
    // one that depends on the reply address.
    QTest::newRow("payload over 124 bytes")
        << QStringList{QString(qsizetype(125) * 2, QLatin1Char('0'))}
        << "at most 124 payload bytes";
}

// Turned down before anything is sent, with a message that names the fault.
void TestSendProcess::usageErrors() {
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    SendProcess send;
    // Exit code 2 with nothing printed. contains rather than equality leaves the text after the
    // named fault free to change.
    QCOMPARE(send.Run(args), 2);
    QCOMPARE(send.Out(), QStringList());
    const QStringList err = send.Err();
    QCOMPARE(err.size(), 1);
    QVERIFY2(err.first().startsWith(QLatin1String("quorvane-send: ")) &&
                 err.first().contains(message),
             qPrintable(err.first()));
}

// Both answer at once on standard output, without a gateway.
void TestSendProcess::helpAndVersion() {
    SendProcess help;
    QCOMPARE(help.Run({"--help"}), 0);
    const QStringList out = help.Out();
    // Only the first line and one option's line are pinned; the rest of the help text may change.
    QVERIFY(!out.isEmpty() && out.first().startsWith("Usage: quorvane-send [options] HEX..."));
    QVERIFY(
        out.contains("  --timeout <MS>            wait this long for each reply (default 2000)"));
    QCOMPARE(help.Err(), QStringList());

    SendProcess version;
    QCOMPARE(version.Run({"--version"}), 0);
    QCOMPARE(version.Out().size(), 1);
    QVERIFY(version.Out().first().startsWith("quorvane-send "));
}

// --bind sends from another local address, as another host would: a gateway that admits only
// 127.0.0.2 refuses the plain request and answers the one from 127.0.0.2, at the address and port
// bound, which the request names.
void TestSendProcess::bindChoosesTheSender() {
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device, "--allow", "127.0.0.2"}));
    QVERIFY(gw.WaitBound(20000));

    SendProcess refused;
    QCOMPARE(refused.Run({"--timeout", "500", "0A"}), 1);
    QVERIFY(gw.WaitOut(
        [](const QString& l) { return l == "! 1 request refused: sender not allowed"; }, 10000));

    quint16 port = 0;
    {
        const UdpClient probe(QHostAddress(QStringLiteral("127.0.0.2")));
        port = probe.Port();
    }
    SendProcess admitted;
    QCOMPARE(admitted.Run(
                 {"--timeout", "10000", "--bind", QStringLiteral("127.0.0.2:%1").arg(port), "0B"}),
             0);
    QCOMPARE(admitted.Out(), QStringList{"02 03 0B"});
    QVERIFY(gw.WaitOut(
        [&](const QString& l) {
            // The gateway logs the reply under the sender's address and bound port, showing that
            // the request named them.
            return l == QStringLiteral(">> 127.0.0.2 %1 02 03 0B ").arg(port);
        },
        10000));
}

// No GUI objects are needed, so the test runs without a display.
QTEST_GUILESS_MAIN(TestSendProcess)
#include "tst_send_process.moc"
