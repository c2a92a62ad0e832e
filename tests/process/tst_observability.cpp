// What an operator sees of a running gateway without its window: the metrics endpoint, fetched
// by a real HTTP client and checked by Prometheus's own tool, and what systemd is told.

#include "Builders.h"
#include "Processes.h"
#include "TestHttp.h"
#include "TestPty.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QByteArray Answer(const QByteArray& data) {
    return QByteArray("\x16\x02", 2) + char(2 + data.size()) + data;
}

// GET url with a real HTTP client; the body, or nothing on an error.
std::optional<QByteArray> Get(const QString& url, int* status = nullptr) {
    QNetworkAccessManager net;
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(url)));
    if (!WaitUntil([&] { return reply->isFinished(); }, 10000)) return std::nullopt;
    if (status) *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    const bool ok = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok ? std::optional(body) : std::nullopt;
}

// A datagram socket standing in for systemd's notification socket.
struct NotifySocket {
    NotifySocket() {
        Path = Dir.filePath(QStringLiteral("notify")).toStdString();
        Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, Path.c_str(), sizeof a.sun_path - 1);
        Bound = ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifySocket() { ::close(Fd); }
    // Everything told so far, one message a line.
    QStringList Messages() {
        char buf[4096];
        for (ssize_t n; (n = ::recv(Fd, buf, sizeof buf, 0)) > 0;)
            Got << QString::fromUtf8(buf, int(n));
        return Got;
    }
    QTemporaryDir Dir;
    std::string Path;
    int Fd = -1;
    bool Bound = false;
    QStringList Got;
};

} // namespace

class TestObservability : public QObject {
    Q_OBJECT
private slots:
    void metricsAfterAScriptedRun_data();
    void metricsAfterAScriptedRun();
    void clientSeriesByAddress_data();
    void clientSeriesByAddress();
    void metricsWithstandHostileClients();
    void undeliverableRepliesBounded();
    void systemdHearsOfIt();
    void journalPriorities();
};

void TestObservability::metricsAfterAScriptedRun_data() {
    QTest::addColumn<bool>("clientPort");
    QTest::newRow("clients by address") << false;
    QTest::newRow("clients by address and port") << true;
}

// Two clients, one resend, one reply that cannot be delivered, one sender that is not
// allowed: the endpoint reports exactly that, for exactly those clients, with the bytes that
// crossed the bus, the version and the process's own figures, in a text Prometheus accepts.
void TestObservability::metricsAfterAScriptedRun() {
    QFETCH(bool, clientPort);
    TestPty device;
    GatewayProcess gw;
    QStringList args{device.Argument(), "--metrics", "127.0.0.1:9776", "--reply-timeout", "200",
                     "--allow",         "127.0.0.1"};
    if (clientPort)
        args << "--metrics-client-port"
             << "on";
    const qint64 startedS = QDateTime::currentSecsSinceEpoch();
    QVERIFY(gw.Start(args));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient a, b;
    UdpClient stranger(QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(stranger.Port() != 0);

    // A: answered after one resend.
    a.SendRequest(Hex("A1"));
    QVERIFY(device.WaitFor(Hex("A1 A1"), 10000));
    device.Write(Answer(Hex("AA")));
    QCOMPARE(a.Receive(10000).value_or(QByteArray()), ReplyDatagram(Answer(Hex("AA")).mid(1)));
    // B: its reply address names nobody.
    b.Send(RequestDatagram("no-such-host.test", b.Port(), Hex("B2")));
    QVERIFY(device.WaitFor(Hex("B2"), 10000));
    device.Write(Answer(Hex("BB")));
    QVERIFY(gw.WaitOut(
        [](const QString& l) { return l.startsWith("! reply to no-such-host.test"); }, 20000));
    // A sender outside the allow list.
    stranger.Send(RequestDatagram("127.0.0.2", stranger.Port(), Hex("C3")));
    QVERIFY(gw.WaitOut([](const QString& l) { return l.contains("sender not allowed"); }, 10000));

    int status = 0;
    const std::optional<QByteArray> metrics =
        Get(QStringLiteral("http://127.0.0.1:9776/metrics"), &status);
    QVERIFY(metrics);
    QCOMPARE(status, 200);
    const auto port = [clientPort](quint16 p) {
        return clientPort ? ",port=\"" + QByteArray::number(p) + '"' : QByteArray();
    };
    const QByteArray ca = "{client=\"127.0.0.1\"" + port(a.Port()) + '}';
    const QByteArray cb = "{client=\"no-such-host.test\"" + port(b.Port()) + '}';
    const QByteArray cs = "{client=\"127.0.0.2\"";
    const std::pair<QByteArray, double> expected[] = {
        {"quorvane_client_requests_total" + ca, 1},
        {"quorvane_client_replies_total" + ca, 1},
        {"quorvane_client_undeliverable_total" + ca, 0},
        {"quorvane_client_requests_total" + cb, 1},
        {"quorvane_client_replies_total" + cb, 0},
        {"quorvane_client_resends_total" + cb, 0},
        {"quorvane_client_undeliverable_total" + cb, 1},
        {"quorvane_requests_refused_total{reason=\"sender\"}", 1},
        {"quorvane_tx_sent_total", 2},
        {"quorvane_rx_rec_total", 2},
        {"quorvane_port_tx_total", 1},
        {"quorvane_clients", 2},
        {"quorvane_port_open", 1},
        // Two answers of 4 bytes each, SYN included: all the device sent.
        {"quorvane_bus_bytes_read_total", 8},
        {"quorvane_build_info{version=\"" QUORVANE_VERSION "\"}", 1},
    };
    for (const auto& [series, value] : expected)
        QVERIFY2(MetricSample(*metrics, series) == value, series.constData());
    // A was written again at least once before the test's answer (more on a loaded machine).
    QVERIFY(MetricSample(*metrics, "quorvane_client_resends_total" + ca).value_or(0) >= 1);
    // A sender that is not let in leaves no record of its own.
    QVERIFY(!metrics->contains(cs));
    // Each write of a 1-byte payload: A's two or more, B's one or more (a loaded machine may
    // resend before the test's answer).
    const double writes = 2 + *MetricSample(*metrics, "quorvane_client_resends_total" + ca) +
                          *MetricSample(*metrics, "quorvane_client_resends_total" + cb);
    QCOMPARE(MetricSample(*metrics, "quorvane_bus_bytes_written_total"), std::optional(writes));
    // The process's standard series, as every exporter names them.
    const qint64 nowS = QDateTime::currentSecsSinceEpoch();
    const std::optional<double> start = MetricSample(*metrics, "process_start_time_seconds");
    QVERIFY(start);
    // Whole seconds from the boot time and clock ticks: a second either way.
    QVERIFY2(*start >= double(startedS - 1) && *start <= double(nowS + 1),
             qPrintable(QString::number(*start, 'f', 2)));
    QVERIFY(MetricSample(*metrics, "process_resident_memory_bytes").value_or(0) > 1e6);
    QVERIFY(MetricSample(*metrics, "process_virtual_memory_bytes").value_or(0) >=
            MetricSample(*metrics, "process_resident_memory_bytes").value_or(0));
    QVERIFY(MetricSample(*metrics, "process_cpu_seconds_total").value_or(-1) >= 0);
    const double fds = MetricSample(*metrics, "process_open_fds").value_or(0);
    QVERIFY(fds >= 3 && fds <= MetricSample(*metrics, "process_max_fds").value_or(0));

    // Nothing else is served.
    QVERIFY(!Get(QStringLiteral("http://127.0.0.1:9776/other"), &status));
    QCOMPARE(status, 404);

    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty()) QSKIP("promtool (Debian's prometheus package) is not installed");
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(check.waitForStarted());
    check.write(*metrics);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(Deadline(30000)));
    QVERIFY2(check.exitCode() == 0,
             (check.readAllStandardOutput() + check.readAllStandardError()).constData());
}

void TestObservability::clientSeriesByAddress_data() {
    QTest::addColumn<bool>("clientPort");
    QTest::newRow("by address: one series for all its sockets") << false;
    QTest::newRow("by address and port: one series a socket") << true;
}

// A client that opens a socket of its own for each request (as quorvane-send does) makes one
// series by default, not one a run; the port label is there for those who ask for it.
void TestObservability::clientSeriesByAddress() {
    QFETCH(bool, clientPort);
    constexpr int Runs = 5;
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess gw;
    QStringList args{QStringLiteral("-c") + sim.Device, "--metrics", "127.0.0.1:9776"};
    if (clientPort)
        args << "--metrics-client-port"
             << "on";
    QVERIFY(gw.Start(args));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    for (int i = 0; i < Runs; ++i) {
        // Bound, the gateway takes every datagram: one request each, no second copy.
        UdpClient run;
        run.SendRequest(Hex("0A"));
        QCOMPARE(run.Receive(30000).value_or(QByteArray()), ReplyDatagram(Hex("02 03 0A")));
    }
    const std::optional<QByteArray> metrics = Get(QStringLiteral("http://127.0.0.1:9776/metrics"));
    QVERIFY(metrics);
    QList<double> series;
    for (const QByteArray& line : metrics->split('\n'))
        if (line.startsWith("quorvane_client_replies_total{client=\"127.0.0.1\""))
            series << line.mid(line.lastIndexOf(' ') + 1).toDouble();
    if (clientPort) {
        QCOMPARE(series, QList<double>(Runs, 1));
    } else {
        QCOMPARE(series, QList<double>{Runs});
        QCOMPARE(MetricSample(*metrics, "quorvane_client_requests_total{client=\"127.0.0.1\"}"),
                 std::optional<double>(Runs));
        QCOMPARE(MetricSample(*metrics,
                              "quorvane_client_round_trip_seconds_count{client=\"127.0.0.1\"}"),
                 std::optional<double>(Runs));
    }
}

// Any sender can name a reply address that cannot be used, as fast as the bus answers: the log
// has a line for each, standard error the first and no more within the minute, and the metrics
// count them all.
void TestObservability::undeliverableRepliesBounded() {
    constexpr int Undeliverable = 20;
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device, "--metrics", "127.0.0.1:9776"}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient client;
    for (int i = 0; i < Undeliverable; ++i)
        client.Send(RequestDatagram("127.0.0.1", 0, Hex("0A")));
    const auto notSent = [](const QString& l) {
        return l.startsWith(QLatin1String("! reply to 127.0.0.1 0 not sent: "));
    };
    QVERIFY(WaitUntil([&] { return gw.CountOut(notSent) == Undeliverable; }, 30000));
    // A reply that goes out comes after them all: every warning has been handed on.
    client.SendRequest(Hex("0B"));
    QCOMPARE(client.Receive(30000).value_or(QByteArray()), ReplyDatagram(Hex("02 03 0B")));
    QCOMPARE(gw.Errors(), QStringList{QStringLiteral("quorvane: reply to 127.0.0.1 0 not sent: the "
                                                     "request named no reply port")});
    const std::optional<QByteArray> metrics = Get(QStringLiteral("http://127.0.0.1:9776/metrics"));
    QVERIFY(metrics);
    QCOMPARE(MetricSample(*metrics, "quorvane_replies_undeliverable_total"),
             std::optional<double>(Undeliverable));
}

// The endpoint serves reads only, and a client that sends an endless header is cut off
// without wearing the gateway down: /metrics is served after it as before.
void TestObservability::metricsWithstandHostileClients() {
    if (!HaveCurl()) QSKIP("curl is not installed");
    TestPty device;
    GatewayProcess gw;
    QVERIFY(gw.Start({device.Argument(), "--metrics", "127.0.0.1:9776"}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    QVERIFY(WaitUntil([] { return RawHttpClient(9776).Connected(); }, GatewayStartMs));

    std::optional<HttpAnswer> answer = Curl({"-X", "POST", "http://127.0.0.1:9776/metrics"});
    QVERIFY(answer);
    QCOMPARE(answer->Status, 405);
    QCOMPARE(answer->Headers.value("allow"), "GET, HEAD");

    RawHttpClient hostile(9776);
    // The gateway stops reading long before the end, so the send may fail part of the way.
    (void)hostile.Send("GET /metrics HTTP/1.1\r\nX-Pad: " +
                       QByteArray(qsizetype(16) * 1024 * 1024, 'a'));
    answer = hostile.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Status, 431);
    QVERIFY(hostile.WaitClosed(30000));

    answer = Curl({"http://127.0.0.1:9776/metrics"});
    QVERIFY(answer);
    QCOMPARE(answer->Status, 200);
    QCOMPARE(answer->Headers.value("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    QCOMPARE(MetricSample(answer->Body, "quorvane_port_open"), std::optional<double>(1));
    QVERIFY(gw.Running());
}

// Under systemd: READY once it listens, a status line with the queue and the port, watchdog
// pings from the UI thread, and error lines with the journal's priority in front.
void TestObservability::systemdHearsOfIt() {
    NotifySocket notify;
    QVERIFY(notify.Bound);
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("absent"));
    GatewayProcess gw;
    gw.ExtraEnv.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromStdString(notify.Path));
    gw.ExtraEnv.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("200000"));
    // The journal's stream is standard error's: a file of the test's, whatever its inode; the
    // line priorities show only when they match, so this run shows none.
    QVERIFY(gw.Start({"-c" + missing}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    QVERIFY(
        WaitUntil([&] { return notify.Messages().contains(QStringLiteral("READY=1")); }, 10000));
    QVERIFY(WaitUntil([&] { return notify.Messages().count(QStringLiteral("WATCHDOG=1")) >= 3; },
                      10000));
    const QStringList status = notify.Messages().filter(QStringLiteral("STATUS="));
    QVERIFY(!status.isEmpty());
    QCOMPARE(status.first(), QStringLiteral("STATUS=0 queued, serial port closed, bus free"));
    QVERIFY(!gw.Err().join(u'\n').contains(QLatin1String("<3>")));
    gw.Signal(SIGTERM);
    QCOMPARE(gw.WaitExit(GatewayStartMs), 0);
    QVERIFY(notify.Messages().contains(QStringLiteral("STOPPING=1")));
}

// When standard error is the journal's stream, each line carries its priority: information for
// the line that says what runs, error for a device that cannot be opened.
void TestObservability::journalPriorities() {
    QTemporaryDir dir;
    TestPty unused;
    GatewayProcess gw(BuiltBinary("src/quorvane"), dir.path());
    // The gateway's standard error is this file; its device and inode name the stream.
    QFile(gw.StderrPath()).open(QIODevice::WriteOnly);
    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(gw.StderrPath()).constData(), &st), 0);
    gw.ExtraEnv.insert(QStringLiteral("JOURNAL_STREAM"),
                       QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
    QVERIFY(gw.Start({QStringLiteral("-c") + dir.filePath(QStringLiteral("absent"))}));
    QVERIFY(WaitUntil(
        [&] {
            QFile f(gw.StderrPath());
            return f.open(QIODevice::ReadOnly) && f.readAll().count('\n') >= 2;
        },
        GatewayStartMs));
    QFile f(gw.StderrPath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QVERIFY2(lines[0].startsWith("<6>quorvane "), lines[0].constData());
    QVERIFY2(lines[1].startsWith("<3>quorvane: Cannot open serial port"), lines[1].constData());
    gw.Signal(SIGTERM);
    QCOMPARE(gw.WaitExit(GatewayStartMs), 0);
}

QTEST_MAIN(TestObservability)
#include "tst_observability.moc"
