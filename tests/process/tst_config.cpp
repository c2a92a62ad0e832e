// The gateway deployed as operators deploy it: line settings, UDP ports, several gateways on
// one host, access rules, a configuration file, and a clear refusal of bad settings. The real
// binary, quorvane-sim on pseudo-terminals, clients on loopback UDP.

#include "Builders.h"
#include "Processes.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QDateTime>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

namespace {

QByteArray Ask(UdpClient& client, const QByteArray& payload, quint16 port = 3776) {
    client.Send(RequestDatagram("127.0.0.1", client.Port(), payload), port);
    return client.Receive(10000).value_or(QByteArray());
}

// The reply to a request the simulator echoes.
QByteArray Echo(const QByteArray& payload) {
    return ReplyDatagram(QByteArray("\x02", 1) + char(2 + payload.size()) + payload);
}

// Starts the gateway on the simulator's device with more arguments; ready once bound.
bool Serve(GatewayProcess& gw, const SimProcess& sim, const QStringList& more, quint16 port = 3776,
           const QString& runtimeDir = QString()) {
    return gw.Start(QStringList{QStringLiteral("--device"), sim.Device} + more, runtimeDir) &&
           gw.WaitBound(20000, port);
}

bool WriteFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

} // namespace

class TestConfig : public QObject {
    Q_OBJECT
private slots:
    void lineRates_data();
    void lineRates();
    void twoGatewaysSideBySide();
    void senderOutsideTheAllowList();
    void replyOnlyToTheSender();
    void writeLimitDropsAndGoesOn();
    void configFile();
    void refusedStart_data();
    void refusedStart();
    void startLineTellsWhatRuns();
    void noSettingsKeepsTheLog();
    void replySource_data();
    void replySource();
    void check_data();
    void check();
    void metricsPortThatCannotBeServed_data();
    void metricsPortThatCannotBeServed();
    void logTime();
};

void TestConfig::lineRates_data() {
    QTest::addColumn<QString>("baud");
    QTest::newRow("9600") << "9600";
    QTest::newRow("115200") << "115200";
}

// The gateway and the device agree on a rate other than 4800.
void TestConfig::lineRates() {
    QFETCH(QString, baud);
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--baud"), baud}));
    GatewayProcess gw;
    QVERIFY(Serve(gw, sim, {QStringLiteral("--baud"), baud}));
    UdpClient client;
    QCOMPARE(Ask(client, Hex("01 03 00 10 00 02")).toHex(' '),
             Echo(Hex("01 03 00 10 00 02")).toHex(' '));
}

// Two buses on one host: two gateways of one user, each its own instance, device and UDP port,
// each answering its own clients.
void TestConfig::twoGatewaysSideBySide() {
    SimProcess simA, simB;
    QVERIFY(simA.Start({}));
    QVERIFY(simB.Start({QStringLiteral("--reply"), QStringLiteral("BB")}));
    GatewayProcess a, b;
    QVERIFY(Serve(a, simA, {"--instance", "busA", "--port", "3780"}, 3780));
    QVERIFY(Serve(b, simB, {"--instance", "busB", "--port", "3781"}, 3781, a.RuntimeDir()));

    UdpClient client;
    QCOMPARE(Ask(client, Hex("0A"), 3780).toHex(' '), Echo(Hex("0A")).toHex(' '));
    QCOMPARE(Ask(client, Hex("0B"), 3781).toHex(' '), ReplyDatagram(Hex("02 03 BB")).toHex(' '));
    QCOMPARE(simA.Requests(), 1);
    QCOMPARE(simB.Requests(), 1);
}

// A sender outside the allow list is dropped and counted; one inside is served.
void TestConfig::senderOutsideTheAllowList() {
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess gw;
    QVERIFY(Serve(gw, sim, {"--allow", "127.0.0.2"}));

    UdpClient outside; // on 127.0.0.1
    outside.SendRequest(Hex("01"));
    QVERIFY(gw.WaitOut(
        [](const QString& l) { return l == "! 1 request refused: sender not allowed"; }, 10000));
    QCOMPARE(outside.Receive(300), std::nullopt);

    UdpClient inside(QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(inside.Port() != 0);
    QVERIFY(inside.Send(RequestDatagram("127.0.0.2", inside.Port(), Hex("02"))));
    QCOMPARE(inside.Receive(10000).value_or(QByteArray()), Echo(Hex("02")));
    QCOMPARE(sim.Requests(), 1);
}

// With replies only to the sender, a request naming another host for its reply is refused and
// counted, and never reaches the bus.
void TestConfig::replyOnlyToTheSender() {
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess gw;
    QVERIFY(Serve(gw, sim, {"--reply-to", "sender"}));
    UdpClient client;

    client.Send(RequestDatagram("127.0.0.2", client.Port(), Hex("01")));
    QVERIFY(gw.WaitOut(
        [](const QString& l) { return l == "! 1 request refused: reply address not allowed"; },
        10000));
    QCOMPARE(Ask(client, Hex("02")).toHex(' '), Echo(Hex("02")).toHex(' '));
    QCOMPARE(sim.Requests(), 1);
}

// A device that never answers: after the limit of writes the request is dropped with a "!"
// line, and the next request goes out.
void TestConfig::writeLimitDropsAndGoesOn() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--silent")}));
    GatewayProcess gw;
    QVERIFY(Serve(gw, sim, {"--max-writes", "2", "--reply-timeout", "200"}));
    UdpClient client;
    client.SendRequest(Hex("01"));
    client.SendRequest(Hex("02"));
    QVERIFY(gw.WaitOut(
        [](const QString& l) { return l == "! no reply after 2 writes, dropped: 01 "; }, 10000));
    QVERIFY(WaitUntil([&] { return sim.Requests() >= 3; }, 10000)); // 01 twice, then 02
    QCOMPARE(gw.CountOut(IsResendLine), 1 + (sim.Requests() > 3 ? 1 : 0));
}

// Settings from a file, the command line winning over it.
void TestConfig::configFile() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--baud"), QStringLiteral("9600")}));
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("bus.conf"));
    QVERIFY(WriteFile(conf, "device = " + sim.Device.toUtf8() +
                                "\nbaud = 9600\nport = 3790\ntx-trace = off\n"));
    GatewayProcess gw;
    QVERIFY(gw.Start({"--config", conf, "--port", "3791"}));
    QVERIFY(gw.WaitBound(20000, 3791));
    UdpClient client;
    QCOMPARE(Ask(client, Hex("0C"), 3791).toHex(' '), Echo(Hex("0C")).toHex(' '));
    // TxTrace is off: the request's ">>" line is missing, the datagram's is there.
    QVERIFY(gw.WaitOut([](const QString& l) { return l == RequestLine("0C"); }, 10000));
    QCOMPARE(gw.CountOut([](const QString& l) { return l == BusLine("0C"); }), 0);
}

void TestConfig::refusedStart_data() {
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");

    QTest::newRow("unknown option") << QByteArray() << QStringList{"--bogus"} << "bogus";
    QTest::newRow("bad value") << QByteArray() << QStringList{"--parity", "weird"}
                               << "parity: allowed is none, even, odd, mark, space";
    QTest::newRow("bad key in the file")
        << QByteArray("bauds = 9600\n") << QStringList{} << "line 1: unknown key \"bauds\"";
    QTest::newRow("bad value in the file")
        << QByteArray("port = 99999\n") << QStringList{} << "line 1: bad value \"99999\" for port";
    // The whole line reaches standard error: the NUL is named, not printed.
    QTest::newRow("a NUL in a key in the file")
        << QByteArray("; bus 1\rba\0ud = 9600\n", 21) << QStringList{}
        << "line 2: a control character (U+0000) in a name; the file holds text";
    QTest::newRow("a gap that is not a number")
        << QByteArray() << QStringList{"--timing", "event", "--gap", "nan"}
        << "bad value \"nan\" for gap";
    QTest::newRow("a key twice in the file")
        << QByteArray("; bus 1\nbaud = 9600\nport = 3780\nbaud = 19200\n") << QStringList{}
        << "line 4: baud is set again (first on line 2)";
    QTest::newRow("-c after the first argument")
        << QByteArray() << QStringList{"--instance", "bus2", "-c/dev/pts/0"}
        << "Unknown option 'c/dev/pts/0'. -cN and -c/dev/DEVICE name the serial port only as "
           "the first argument; elsewhere write --device PATH";
    QTest::newRow("-c3 after the first argument")
        << QByteArray() << QStringList{"--port", "3780", "-c3"} << "only as the first argument";
    QTest::newRow("a line that starts with '#'")
        << QByteArray("# bus 1\nbaud = 9600\n") << QStringList{}
        << "line 1: \"# bus 1\": ';' starts a comment, not '#'";
    QTest::newRow("a setting commented out with '#'")
        << QByteArray("baud = 9600\n#port = 3777\n") << QStringList{}
        << "line 2: \"#port = 3777\": ';' starts a comment, not '#'";
    // Refused before it is read: once, such a file kept the start going for a long time.
    QTest::newRow("a file of 50 MB")
        << "device = " + QByteArray(50'000'000, 'x') + "\n"
        << QStringList{} << "larger than a settings file may be (1048576 bytes)";
}

// A bad option or setting ends the start with exit 2 and one line that names the problem;
// nothing is opened or bound.
void TestConfig::refusedStart() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("bad.conf"));
    if (!file.isEmpty()) {
        QVERIFY(WriteFile(conf, file));
        args = QStringList{"--config", conf} + args;
    }
    GatewayProcess gw;
    QVERIFY(gw.Start(args));
    QCOMPARE(gw.WaitExit(20000), 2);
    const QStringList err = gw.Err();
    QVERIFY(!err.isEmpty());
    QVERIFY2(err.first().startsWith(QLatin1String("quorvane: ")) && err.first().contains(says),
             qPrintable(err.join(u'\n')));
    if (!file.isEmpty()) QVERIFY2(err.first().contains(conf), qPrintable(err.first()));
    // One line: --help has the rest.
    QCOMPARE(err.size(), 1);
    QCOMPARE(gw.Out(), QStringList());
}

// Without a window, a line on standard error tells what runs; standard output stays the log.
void TestConfig::startLineTellsWhatRuns() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--baud"), QStringLiteral("9600")}));
    GatewayProcess gw;
    QVERIFY(Serve(gw, sim, {"--baud", "9600", "--port", "3776", "--tx-trace", "off"}));
    QVERIFY(gw.WaitErr([](const QString&) { return true; }, 10000));
    const QString line = gw.Err().first();
    QVERIFY2(line.contains(sim.Device + QStringLiteral(" 9600 8N1")), qPrintable(line));
    QVERIFY2(line.contains(QLatin1String("UDP 0.0.0.0:3776")), qPrintable(line));
    QVERIFY2(line.contains(QLatin1String("baud=9600")) &&
                 line.contains(QLatin1String("tx-trace=off")) &&
                 !line.contains(QLatin1String("port=")),
             qPrintable(line));
    QCOMPARE(gw.Out(), QStringList());
}

// Started with nothing but its device, the gateway writes to the bus and to its log exactly what
// it always has: operators' log parsers and the devices rely on both.
void TestConfig::noSettingsKeepsTheLog() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("-v")}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(gw.WaitBound(20000));
    UdpClient client, named;
    QCOMPARE(Ask(client, Hex("01 03 00 10")), Echo(Hex("01 03 00 10")));
    client.Send(RequestDatagram("127.0.0.1", named.Port(), Hex("0A 0B")));
    QCOMPARE(named.Receive(10000).value_or(QByteArray()), Echo(Hex("0A 0B")));

    QVERIFY(
        gw.WaitOut([](const QString& l) { return l.startsWith(QLatin1String(">> 127")); }, 10000));
    QVERIFY(WaitUntil([&] { return gw.Out().size() >= 8; }, 10000));
    const QString a = QString::number(client.Port()), b = QString::number(named.Port());
    QCOMPARE(gw.Out(),
             (QStringList{RequestLine("01 03 00 10"), BusLine("01 03 00 10"),
                          QStringLiteral("<< 02 06 01 03 00 10 "),
                          ">> 127.0.0.1 " + a + " 02 06 01 03 00 10 ", RequestLine("0A 0B"),
                          BusLine("0A 0B"), QStringLiteral("<< 02 04 0A 0B "),
                          ">> 127.0.0.1 " + b + " 02 04 0A 0B "}));
    QVERIFY(WaitUntil([&] { return sim.Requests() == 2; }, 10000));
    QCOMPARE(sim.Err().filter(QStringLiteral("request ")),
             (QStringList{"quorvane-sim: request 01 03 00 10", "quorvane-sim: request 0A 0B"}));
}

void TestConfig::replySource_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("fromServer");
    QTest::newRow("the default") << QStringList{} << false;
    QTest::newRow("fresh") << QStringList{"--reply-source", "fresh"} << false;
    QTest::newRow("server") << QStringList{"--reply-source", "server"} << true;
}

// A client whose socket is connected to the gateway takes only datagrams from port 3776, as a
// stateful firewall or NAT lets only those through: it gets its reply with replies from the
// server's port, and never with replies from a fresh socket, though the gateway sends it. A
// reply to a port where nobody listens disturbs neither.
void TestConfig::replySource() {
    QFETCH(QStringList, args);
    QFETCH(bool, fromServer);
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess gw;
    QVERIFY(Serve(gw, sim, args));

    quint16 nobody = 0;
    {
        const UdpClient gone;
        nobody = gone.Port();
    }
    UdpClient connected, plain;
    QVERIFY(connected.ConnectTo(3776));
    QVERIFY(plain.Send(RequestDatagram("127.0.0.1", nobody, Hex("0F"))));
    QVERIFY(connected.SendRequest(Hex("01")));
    QVERIFY(plain.SendRequest(Hex("02")));

    // The bus takes the requests in turn: the connected client's reply went out before this one.
    quint16 from = 0;
    QCOMPARE(plain.Receive(10000, &from).value_or(QByteArray()).toHex(' '),
             Echo(Hex("02")).toHex(' '));
    QCOMPARE(from == 3776, fromServer);
    QVERIFY(gw.WaitOut(
        [&](const QString& l) {
            return l == QStringLiteral(">> 127.0.0.1 %1 02 03 01 ").arg(connected.Port());
        },
        10000));
    const std::optional<QByteArray> got = connected.Receive(fromServer ? 10000 : 0);
    QCOMPARE(got.has_value(), fromServer);
    if (got) QCOMPARE(got->toHex(' '), Echo(Hex("01")).toHex(' '));
    QCOMPARE(gw.Errors(), QStringList());
}

void TestConfig::check_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says"); // standard output at 0, the error line at 2

    const QString version = QStringLiteral(QUORVANE_VERSION);
    QTest::newRow("the command line")
        << "src/quorvane" << QByteArray()
        << QStringList{"-c/dev/quorvane-none", "--baud", "9600", "--timing", "classic"} << 0
        << "quorvane " + version +
               " on /dev/quorvane-none 9600 8N1, UDP 0.0.0.0:3776; set: baud=9600";
    QTest::newRow("the file and the command line, the service")
        << "src/quorvaned"
        << QByteArray("device = /dev/quorvane-none\nport = 3790\nmetrics = 9776\n")
        << QStringList{"--port", "3776", "--timing", "event"} << 0
        << "quorvane " + version +
               " on /dev/quorvane-none 4800 8N1, UDP 0.0.0.0:3776; set: "
               "device=/dev/quorvane-none, timing=event, metrics=9776";
    QTest::newRow("a bad file") << "src/quorvane" << QByteArray("#port = 3777\n") << QStringList{}
                                << 2 << "line 1: \"#port = 3777\": ';' starts a comment";
    QTest::newRow("a bad option") << "src/quorvaned" << QByteArray()
                                  << QStringList{"--parity", "weird"} << 2
                                  << "quorvane: bad value \"weird\" for parity";
    QTest::newRow("port 0 without a display")
        << "src/quorvaned" << QByteArray() << QStringList{"-c0"} << 2 << "name the device instead";
}

// --check reads what a start would read and says what would run, or what is wrong, and opens
// nothing: the device named does not exist, the test holds UDP port 3776 and the metrics port,
// and a gateway of the same instance runs.
void TestConfig::check() {
    QFETCH(QString, program);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, says);
    QTemporaryDir dir;
    if (!file.isEmpty()) {
        const QString conf = dir.filePath(QStringLiteral("bus.conf"));
        QVERIFY(WriteFile(conf, file));
        args = QStringList{"--config", conf} + args;
    }
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress::AnyIPv4, 3776, QAbstractSocket::DontShareAddress));
    QTcpServer metrics;
    QVERIFY(metrics.listen(QHostAddress::LocalHost, 9776));
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess running;
    QVERIFY(running.Start({"--device", sim.Device, "--port", "3780"}));
    QVERIFY(running.WaitBound(GatewayStartMs, 3780));

    GatewayProcess gw(BuiltBinary(program.toLatin1().constData()));
    QVERIFY(gw.Start(args + QStringList{"--check"}, running.RuntimeDir()));
    QCOMPARE(gw.WaitExit(20000), status);
    if (status == 0) {
        QCOMPARE(gw.Out(), QStringList{says});
        QCOMPARE(gw.Err(), QStringList());
    } else {
        QCOMPARE(gw.Out(), QStringList());
        QCOMPARE(gw.Err().size(), 1);
        QVERIFY2(gw.Err().first().contains(says), qPrintable(gw.Err().first()));
    }
    QVERIFY(running.Running());
}

void TestConfig::metricsPortThatCannotBeServed_data() {
    QTest::addColumn<QString>("metrics");
    QTest::addColumn<QString>("says");
    QTest::newRow("in use") << "9776"
                            << "Could not serve metrics on 127.0.0.1:9776: The bound address is "
                               "already in use";
    QTest::newRow("an address this host does not have")
        << "192.0.2.1:9776"
        << "Could not serve metrics on 192.0.2.1:9776: The address is not available";
    QTest::newRow("a port below 1024 without privileges")
        << "80"
        << "Could not serve metrics on 127.0.0.1:80: The address is protected";
}

// A metrics port that cannot be served ends the start with exit status 1 and the reason, as a
// UDP port that cannot be bound does: a service without the metrics it was given runs unseen.
void TestConfig::metricsPortThatCannotBeServed() {
    QFETCH(QString, metrics);
    QFETCH(QString, says);
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 9776));
    SimProcess sim;
    QVERIFY(sim.Start({}));
    QString program = BuiltBinary("src/quorvaned");
    QStringList args{"--device", sim.Device, "--metrics", metrics};
    // Root (as the suite's namespaces make it) may serve on any port: the gateway runs without
    // that privilege.
    if (metrics == u"80" && ::geteuid() == 0) {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) QSKIP("running as root, and no setpriv to drop the privilege");
        args = QStringList{"--bounding-set", "-net_bind_service", program} + args;
        program = setpriv;
    }
    GatewayProcess gw(program);
    QVERIFY(gw.Start(args));
    QCOMPARE(gw.WaitExit(GatewayStartMs), 1);
    QVERIFY2(gw.Errors().contains(QStringLiteral("quorvane: ") + says),
             qPrintable(gw.Err().join(u'\n')));
}

// With --log-time on, each log line carries the time it was made before the line as it always
// is; the lines themselves are unchanged.
void TestConfig::logTime() {
    SimProcess sim;
    QVERIFY(sim.Start({}));
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    GatewayProcess gw;
    QVERIFY(Serve(gw, sim, {"--log-time", "on"}));
    UdpClient client;
    QCOMPARE(Ask(client, Hex("01 03")), Echo(Hex("01 03")));
    QVERIFY(WaitUntil([&] { return gw.Out().size() >= 4; }, 10000));
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);

    static const QRegularExpression timed(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z) (.*)$"));
    QStringList lines;
    QDateTime last = before;
    for (const QString& line : gw.Out()) {
        const QRegularExpressionMatch m = timed.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        const QDateTime at = QDateTime::fromString(m.captured(1), Qt::ISODateWithMs);
        QVERIFY2(at >= last && at <= after, qPrintable(line));
        last = at;
        lines << m.captured(2);
    }
    const QString port = QString::number(client.Port());
    QCOMPARE(lines,
             (QStringList{RequestLine("01 03"), BusLine("01 03"), QStringLiteral("<< 02 04 01 03 "),
                          ">> 127.0.0.1 " + port + " 02 04 01 03 "}));
}

QTEST_MAIN(TestConfig)
#include "tst_config.moc"
