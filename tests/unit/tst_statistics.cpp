// The statistics the exchange keeps: times in buckets, a bounded table of clients, what each
// client's requests came to, and the metrics text built from them.

#include "Builders.h"
#include "BusFakes.h"
#include "Exchange.h"
#include "MetricsText.h"
#include "Statistics.h"

#include <QTest>

#include <algorithm>

namespace {

constexpr int64_t Ms(int64_t ms) {
    return ms * 1000;
}

// An exchange on a test line and a test clock whose replies go out, or fail when the address is
// a name: every name lookup answers "name not found" at once. The bus (event timing, no gap) is
// started when the test first looks for a write.
struct Rig : ExchangeOnTestLine {
    Rig() : ExchangeOnTestLine(Timing::Event) {
        X.Router.SendTo = [](uint32_t, uint16_t, const QByteArray&) { return QString(); };
        X.Router.StartLookup = [this](const QString& host, std::optional<uint32_t>) {
            X.Router.Resolved(host, std::nullopt, QStringLiteral("name not found"));
        };
    }
    void Deliver(const QByteArray& d, uint32_t sender = 0x7F000001u) { X.Intake(d, sender); }
    const ClientStats* Client(const char* address, uint16_t port) const {
        for (const ClientStats& c : X.Stats.Clients())
            if (c.Address == address && c.Port == port) return &c;
        return nullptr;
    }
};

} // namespace

class TestStatistics : public QObject {
    Q_OBJECT
private slots:
    void histogram_data();
    void histogram();
    void clientTableIsBounded();
    void whatRequestsCameTo();
    void resendsAndFlushesAsTheyHappen();
    void metricsText();
    void metricsByAddress();
    void longLabelsAreCut();
};

void TestStatistics::histogram_data() {
    QTest::addColumn<QList<int>>("timesUs");
    QTest::addColumn<int>("p50");
    QTest::addColumn<int>("p99");

    QTest::newRow("none") << QList<int>{} << -1 << -1;
    QTest::newRow("one: exact") << QList<int>{1500} << 1500 << 1500;
    QTest::newRow("on a bound") << QList<int>{1000, 1000} << 1000 << 1000;
    // Spread over the part of the bucket between the shortest and the longest time seen.
    QTest::newRow("mostly fast, one slow")
        << QList<int>{300, 300, 300, 300, 300, 300, 300, 300, 300, 70000} << 411 << 68000;
    // Eight round trips of 95 to 110 ms: the bucket edges said 100 and 200 ms.
    QTest::newRow("95 to 110 ms") << QList<int>{95000,  97000,  99000,  100000,
                                                103000, 105000, 108000, 110000}
                                  << 100000 << 109800;
    QTest::newRow("within one bucket")
        << QList<int>{21000, 22000, 23000, 24000, 25000} << 23000 << 24960;
    QTest::newRow("beyond the last bound") << QList<int>{60000000} << 60000000 << 60000000;
    QTest::newRow("beyond the last bound, and fast ones")
        << QList<int>{1000, 1000, 1000, 20000000, 60000000} << 1000 << 58750000;
}

// A quantile is interpolated in the bucket it falls in, as Prometheus' histogram_quantile does,
// and never lies outside the times seen.
void TestStatistics::histogram() {
    QFETCH(QList<int>, timesUs);
    QFETCH(int, p50);
    QFETCH(int, p99);
    Histogram h;
    for (int t : timesUs)
        h.Add(t);
    QCOMPARE(h.Count(), uint64_t(timesUs.size()));
    QCOMPARE(h.QuantileUs(0.5), int64_t(p50));
    QCOMPARE(h.QuantileUs(0.99), int64_t(p99));
    const auto beyond = std::count_if(timesUs.begin(), timesUs.end(),
                                      [](int t) { return t > Histogram::BoundsUs.back(); });
    QCOMPARE(h.AtMost(Histogram::BoundsUs.size() - 1) + uint64_t(beyond), h.Count());
}

// The table keeps at most its bound of clients; the one seen longest ago goes first.
void TestStatistics::clientTableIsBounded() {
    Statistics s(3);
    s.Client("a", 1, 10).Requests = 1;
    s.Client("b", 1, 20).Requests = 2;
    s.Client("c", 1, 30).Requests = 3;
    s.Client("a", 1, 40); // seen again: now the newest
    s.Client("d", 1, 50);
    QStringList order;
    for (const ClientStats& c : s.Clients())
        order << QString::fromStdString(c.Address) + QString::number(c.Requests);
    QCOMPARE(order, (QStringList{"d0", "a1", "c3"}));
    QCOMPARE(s.Clients().front().LastSeenUs, int64_t(50));
    // One address with two ports is two clients.
    s.Client("d", 2, 60);
    QCOMPARE(s.Clients().front().Port, uint16_t(2));
    QCOMPARE(s.Clients().size(), size_t(3));
}

// Requests, replies, resends, undeliverable replies and refusals land on the client whose
// reply target the request named; frames nobody waited for on the gateway.
void TestStatistics::whatRequestsCameTo() {
    Rig r;
    r.X.QueueCap = 2;
    r.Deliver(RequestDatagram("127.0.0.1", 4000, "\xA1"));
    r.Deliver(RequestDatagram("fail.test", 5000, "\xB2"));
    r.Deliver(RequestDatagram("127.0.0.1", 4000, "\xA3")); // the queue is full
    r.Deliver(RequestDatagram("127.0.0.1", 4000, {}));     // no payload

    QVERIFY(r.Wrote());
    r.Clock.Now += Ms(1050);
    QVERIFY(r.Wrote()); // written again
    r.X.Receive(Hex("16 02 03 A1"));
    r.Clock.Now += Ms(5000); // the hold for the resend's answer has passed
    QVERIFY(r.Wrote());
    r.X.Receive(Hex("16 02 03 B2"));
    r.X.Receive(Hex("16 02 03 99")); // after the reply: nobody waits for it

    const ClientStats* a = r.Client("127.0.0.1", 4000);
    QVERIFY(a);
    QCOMPARE(a->Requests, uint64_t(1));
    QCOMPARE(a->Replies, uint64_t(1));
    QCOMPARE(a->Resends, uint64_t(1));
    QCOMPARE(a->DroppedQueueFull, uint64_t(1));
    QCOMPARE(a->BusTime.Count(), uint64_t(1));
    QCOMPARE(a->BusTime.SumUs(), Ms(1050));
    QCOMPARE(a->RoundTrip.Count(), uint64_t(1));
    const ClientStats* b = r.Client("fail.test", 5000);
    QVERIFY(b);
    QCOMPARE(b->Requests, uint64_t(1));
    QCOMPARE(b->Replies, uint64_t(0));
    QCOMPARE(b->Undeliverable, uint64_t(1));
    QCOMPARE(b->RoundTrip.Count(), uint64_t(0));
    // The gateway's own round trips: every reply that went out, whoever's it was.
    QCOMPARE(r.X.Stats.RoundTrip.Count(), uint64_t(1));
    QCOMPARE(r.X.Stats.RoundTrip.SumUs(), a->RoundTrip.SumUs());
    QCOMPARE(r.X.Stats.DatagramsWithoutPayload, uint64_t(1));
    QCOMPARE(r.X.Stats.FramesWithoutRequest, uint64_t(0)); // it rests after the reply
}

// A resend is counted when it goes out, while its request still waits; a flush counts the
// request on the bus and those queued against their clients and the gateway.
void TestStatistics::resendsAndFlushesAsTheyHappen() {
    Rig r;
    r.Deliver(RequestDatagram("127.0.0.1", 4000, "\xA1"));
    r.Deliver(RequestDatagram("127.0.0.1", 4001, "\xB2"));
    QVERIFY(r.Wrote());
    for (int resends = 1; resends <= 3; ++resends) {
        r.Clock.Now += Ms(1000);
        QVERIFY(r.Wrote());
        QCOMPARE(r.Client("127.0.0.1", 4000)->Resends, uint64_t(resends));
    }
    r.X.Flush();
    QCOMPARE(r.Client("127.0.0.1", 4000)->Resends, uint64_t(3));
    QCOMPARE(r.Client("127.0.0.1", 4000)->DroppedFlush, uint64_t(1));
    QCOMPARE(r.Client("127.0.0.1", 4001)->DroppedFlush, uint64_t(1));
    QCOMPARE(r.X.Stats.FlushedRequests, uint64_t(2));
    MetricsContent byPort;
    byPort.ClientPort = true;
    const QByteArray text = MetricsText(r.X, {.PortOpen = true, .PortOpens = 1}, byPort);
    QVERIFY2(text.contains("\nquorvane_requests_flushed_total 2\n"), text.constData());
    QVERIFY2(text.contains("quorvane_client_resends_total{client=\"127.0.0.1\",port=\"4000\"} 3\n"),
             text.constData());
    QVERIFY2(text.contains("quorvane_client_dropped_total{client=\"127.0.0.1\",port=\"4001\","
                           "reason=\"flush\"} 1\n"),
             text.constData());
}

// The text names every series once with its type; label values from the network are
// escaped; the client series stop at the cap.
void TestStatistics::metricsText() {
    Rig r;
    r.Deliver(RequestDatagram("evil\"\\\n", 1, "\x01"));
    for (int i = 0; i < 5; ++i)
        r.Deliver(RequestDatagram("127.0.0.1", quint16(6000 + i), "\x02"));
    MetricsContent byPort;
    byPort.MaxClients = 3;
    byPort.ClientPort = true;
    const QByteArray text = MetricsText(r.X, {.PortOpen = true, .PortOpens = 1}, byPort);
    const QList<QByteArray> lines = text.split('\n');

    QVERIFY(text.contains("# TYPE quorvane_queue_depth gauge\nquorvane_queue_depth 6\n"));
    QVERIFY(text.contains("quorvane_bus_state{state=\"free\"} 1\n"));
    QVERIFY(text.contains("quorvane_tx_sent_total 6\n"));
    QCOMPARE(std::count_if(lines.begin(), lines.end(),
                           [](const QByteArray& l) {
                               return l.startsWith("quorvane_client_requests_total{");
                           }),
             3);
    QVERIFY(
        text.contains("quorvane_client_requests_total{client=\"127.0.0.1\",port=\"6004\"} 1\n"));
    QVERIFY(!text.contains("port=\"1\""));
    r.X.Stats.Client("evil\"\\\n", 1, 0); // seen last now: among the three
    const QByteArray again = MetricsText(r.X, {.PortOpen = true, .PortOpens = 1}, byPort);
    QVERIFY2(again.contains("client=\"evil\\\"\\\\x5c\\\\x0a\""), again.constData());
    QVERIFY(again.endsWith('\n'));
    for (const QByteArray& l : lines)
        QVERIFY2(l.isEmpty() || l.startsWith("# ") || l.startsWith("quorvane_"), l.constData());
}

// By default the metrics show a client by its address: a client that opens a socket of its own
// for each request is one series, whose counters only grow while the table by reply target,
// which the window shows, lets its old ports go.
void TestStatistics::metricsByAddress() {
    Rig r;
    r.X.KeepAddressStatistics = true;
    constexpr int Sockets = 1500; // more than the table by reply target keeps
    for (int i = 0; i < Sockets; ++i) {
        r.Deliver(RequestDatagram("127.0.0.1", quint16(10000 + i), "\xA1"));
        QVERIFY(r.Wrote());
        r.X.Receive(Hex("16 02 03 A1"));
    }
    r.Deliver(RequestDatagram("fail.test", 5000, "\xB2"));
    QCOMPARE(r.X.Stats.Clients().size(), size_t(1024));
    QCOMPARE(r.X.AddressStats.Clients().size(), size_t(2));
    const ClientStats& local = r.X.AddressStats.Clients().back();
    QCOMPARE(local.Address, std::string("127.0.0.1"));
    QCOMPARE(local.Requests, uint64_t(Sockets));
    QCOMPARE(local.Replies, uint64_t(Sockets));
    QCOMPARE(local.BusTime.Count(), uint64_t(Sockets));

    const QByteArray text = MetricsText(r.X, {.PortOpen = true});
    QVERIFY2(text.contains("\nquorvane_client_requests_total{client=\"127.0.0.1\"} 1500\n"),
             text.constData());
    QVERIFY(text.contains("\nquorvane_client_requests_total{client=\"fail.test\"} 1\n"));
    QVERIFY(
        text.contains("\nquorvane_client_round_trip_seconds_count{client=\"127.0.0.1\"} 1500\n"));
    QVERIFY(text.contains("\nquorvane_clients 2\n"));
    QVERIFY(!text.contains("port=\""));
    // At most MaxClients addresses, the one seen last first.
    MetricsContent one;
    one.MaxClients = 1;
    const QByteArray capped = MetricsText(r.X, {}, one);
    QVERIFY(capped.contains("quorvane_client_requests_total{client=\"fail.test\"} 1\n"));
    QVERIFY(!capped.contains("client=\"127.0.0.1\""));
}

// A reply address may be 127 bytes, each shown as up to eight characters: its label is cut,
// and two addresses alike in their first part still make two series, whole escapes only.
void TestStatistics::longLabelsAreCut() {
    Rig r;
    const QByteArray head = QByteArray(100, '\\');
    r.Deliver(RequestDatagram(head + "one", 1, "\x01"));
    r.Deliver(RequestDatagram(head + "two", 1, "\x01"));
    MetricsContent byPort;
    byPort.ClientPort = true;
    const QByteArray text = MetricsText(r.X, {.PortOpen = true, .PortOpens = 1}, byPort);
    QStringList labels;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith("quorvane_client_requests_total{")) continue;
        const QByteArray label = line.mid(line.indexOf("client=\"") + 8).split(',').first();
        QVERIFY2(label.endsWith('"'), line.constData());
        const QByteArray value = label.chopped(1);
        QVERIFY2(value.size() <= 64, value.constData());
        // No escape cut in two: backslashes come in pairs.
        QVERIFY2(value.left(value.indexOf('~')).count('\\') % 2 == 0, value.constData());
        labels << QString::fromLatin1(value);
    }
    QCOMPARE(labels.size(), 2);
    QVERIFY(labels[0] != labels[1]);
    // The same address gives the same label at the next scrape.
    QVERIFY(MetricsText(r.X, {.PortOpen = true, .PortOpens = 1}, byPort)
                .contains(labels[0].toLatin1()));
}

QTEST_GUILESS_MAIN(TestStatistics)
#include "tst_statistics.moc"
