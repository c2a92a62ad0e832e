// The status page and its JSON made from an exchange's figures: texts from outside escaped
// wherever the page shows them, the template filled once, the clients bounded, and the page
// showing the same figures as the JSON.

#include "Builders.h"
#include "BusFakes.h"
#include "Exchange.h"
#include "StatusPage.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

QByteArray Template() {
    QFile file(QStringLiteral(":/status/status.html"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An exchange with clients and warnings of the given texts, and its status.
struct Rig {
    Rig() : X(Line, Clock) {}
    QJsonObject Status(int maxClients = 100) {
        return StatusObject({Facts, X, Notes, History, 1800000000000, Clock.NowUs(), maxClients});
    }
    ManualTimer Clock;
    TestLine Line;
    Exchange X;
    GatewayFacts Facts;
    RecentNotes Notes;
    TrafficHistory History;
};

} // namespace

class TestStatusRender : public QObject {
    Q_OBJECT
private slots:
    void textsFromOutsideStayText_data();
    void textsFromOutsideStayText();
    void clientsAreBounded();
    void pageShowsTheJsonsFigures();
    void chartDrawsLonePoints_data();
    void chartDrawsLonePoints();
    void clientsByAddressAsTheMetricsCount_data();
    void clientsByAddressAsTheMetricsCount();
    void percentilesSayTheyAreEstimates();
};

void TestStatusRender::textsFromOutsideStayText_data() {
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("escaped");

    QTest::newRow("an image with a script") << QByteArray("<img src=x onerror=alert(1)>")
                                            << QByteArray("&lt;img src=x onerror=alert(1)&gt;");
    QTest::newRow("the end of a cell and a script")
        << QByteArray("</td><script>alert(1)</script>")
        << QByteArray("&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;");
    QTest::newRow("quotes and an ampersand")
        << QByteArray("a\"b&c") << QByteArray("a&quot;b&amp;c");
    // A place of the template in the data is shown, not filled.
    QTest::newRow("a place of the template")
        << QByteArray("{{clientRows}}") << QByteArray("{{clientRows}}");
}

void TestStatusRender::textsFromOutsideStayText() {
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, escaped);
    Rig r;
    r.X.Stats.Client(address.toStdString(), 4000, r.Clock.NowUs()).Requests = 3;
    r.Notes.Add(1800000000000, "! reply to " + QString::fromLatin1(address) + " 4000 not sent");
    r.Facts.Instance = QString::fromLatin1(address);
    const QJsonObject status = r.Status();

    const QByteArray page = StatusHtml(status, Template());
    QVERIFY(!page.isEmpty());
    QVERIFY2(!page.contains(address) || address == escaped, page.constData());
    QVERIFY(page.contains("<td>" + escaped + ":4000</td><td class=\"num\">3</td>"));
    QVERIFY(page.contains("<span>! reply to " + escaped + " 4000 not sent</span>"));
    QVERIFY(page.contains("<title>Quorvane " + escaped + "</title>"));
    // Each place filled once: the table's rows stand once, between its head and its end.
    QCOMPARE(page.count("<tbody"), 1);
    QCOMPARE(page.count("<td>" + escaped + ":4000</td>"), 1);
    QVERIFY(!page.contains("{{facts}}"));

    // The JSON carries the text as it came, and parses back to it.
    const QJsonObject back = QJsonDocument::fromJson(StatusJson(status)).object();
    const QJsonObject row = back[u"clients"][u"rows"][0].toObject();
    QCOMPARE(row[u"address"].toString(), QString::fromLatin1(address));
    QCOMPARE(row[u"client"].toString(), QString::fromLatin1(address) + QStringLiteral(":4000"));
}

// Like the metrics page, the status shows the clients seen last and says how many it keeps.
void TestStatusRender::clientsAreBounded() {
    Rig r;
    for (uint16_t port = 1; port <= 150; ++port)
        r.X.Stats.Client("127.0.0.1", port, r.Clock.NowUs() + port);
    const QJsonObject status = r.Status();
    const QJsonObject clients = status[u"clients"].toObject();
    QCOMPARE(clients[u"total"].toInt(), 150);
    QCOMPARE(clients[u"shown"].toInt(), 100);
    QCOMPARE(clients[u"rows"].toArray().size(), 100);
    QCOMPARE(clients[u"rows"][0][u"port"].toInt(), 150);
    const QByteArray page = StatusHtml(status, Template());
    QCOMPARE(page.count("<td>127.0.0.1:"), 100);
    QVERIFY(page.contains(">100 of 150<"));
}

// The facts and counters the JSON has stand on the page as the same texts.
void TestStatusRender::pageShowsTheJsonsFigures() {
    Rig r;
    r.Facts.Device = QStringLiteral("/dev/ttyUSB0");
    r.Facts.Line = QStringLiteral("9600 8E1");
    r.Facts.Udp = QStringLiteral("0.0.0.0:3776");
    r.Facts.Timing = QStringLiteral("classic");
    r.Facts.PortOpen = true;
    r.Facts.StartedMs = 1800000000000 - 3723000;
    r.X.TxSentCount = 7;
    Histogram roundTrip;
    r.History.Sample(roundTrip, 1000);
    roundTrip.Add(3000);
    r.History.Sample(roundTrip, 2000);
    const QJsonObject status = r.Status();
    const QByteArray page = StatusHtml(status, Template());
    for (const QJsonValue f : status[u"facts"].toArray())
        QVERIFY2(page.contains("id=\"f-" + f[u"key"].toString().toLatin1() + "\">" +
                               f[u"text"].toString().toHtmlEscaped().toUtf8() + "</dd>"),
                 qPrintable(f[u"key"].toString()));
    QVERIFY(page.contains(">1 h 02 min (since "));
    // A counter never raised shows its bare name, as the window's status bar does.
    QVERIFY(page.contains("id=\"c-TxSent\">TxSent 7</span>"));
    QVERIFY(page.contains("id=\"c-RxRec\">RxRec</span>"));
    QVERIFY(page.contains("id=\"path-rate\" d=\"" +
                          status[u"history"][u"transactionsPath"].toString().toLatin1() + "\""));
    QCOMPARE(status[u"history"][u"transactionsPath"].toString(), QStringLiteral("M600 8 h0"));
    // One reply of 3 ms in its second: the middle of its bucket (2 to 5 ms).
    QCOMPARE(status[u"history"][u"roundTripP50Ms"][0].toDouble(), 3.5);
}

void TestStatusRender::chartDrawsLonePoints_data() {
    QTest::addColumn<QList<int>>("replies"); // a second's replies of 3 ms each
    QTest::addColumn<QString>("p50Path");    // at 3.5 ms: 3 ms is in the bucket of 2 to 5 ms
    const QString y = QStringLiteral("117.4");
    QTest::newRow("one second") << QList<int>{1} << "M600 " + y + " h0";
    QTest::newRow("every other second")
        << QList<int>{1, 0, 1, 0, 1} << "M596 " + y + " h0 M598 " + y + " h0 M600 " + y + " h0";
    QTest::newRow("a lone second after a line")
        << QList<int>{1, 1, 0, 1} << "M597 " + y + " L598 " + y + " M600 " + y + " h0";
    QTest::newRow("a line") << QList<int>{1, 1} << "M599 " + y + " L600 " + y;
}

// A second with a reply between seconds without one is drawn as a dot (a line of no length,
// which the page's round line ends show): transactions a second or more apart are not a blank
// chart of moves alone.
void TestStatusRender::chartDrawsLonePoints() {
    QFETCH(QList<int>, replies);
    QFETCH(QString, p50Path);
    Rig r;
    Histogram roundTrip;
    int64_t ms = 1000;
    r.History.Sample(roundTrip, ms);
    for (const int n : replies) {
        for (int i = 0; i < n; ++i)
            roundTrip.Add(3000);
        r.History.Sample(roundTrip, ms += 1000);
    }
    const QJsonObject history = r.Status()[u"history"].toObject();
    QCOMPARE(history[u"p50Path"].toString(), p50Path);
    QVERIFY(StatusHtml(r.Status(), Template())
                .contains("id=\"path-p50\" d=\"" + p50Path.toLatin1() + "\""));
}

void TestStatusRender::clientsByAddressAsTheMetricsCount_data() {
    QTest::addColumn<bool>("byAddress");
    QTest::addColumn<QStringList>("clients");
    QTest::addColumn<QList<int>>("requests");
    QTest::newRow("by address, as the metrics")
        << true << QStringList{"127.0.0.2", "127.0.0.1"} << QList<int>{1, 3};
    QTest::newRow("by address and port, as --metrics-client-port")
        << false << QStringList{"127.0.0.2:7000", "127.0.0.1:6002", "127.0.0.1:6001"}
        << QList<int>{1, 1, 2};
}

// The status page counts the clients as the metrics do: one row an address, all its ports
// together, or one row an address and port when the metrics are labelled by port.
void TestStatusRender::clientsByAddressAsTheMetricsCount() {
    QFETCH(bool, byAddress);
    QFETCH(QStringList, clients);
    QFETCH(QList<int>, requests);
    Rig r;
    r.X.KeepAddressStatistics = byAddress;
    r.X.Intake(RequestDatagram("127.0.0.1", 6001, Hex("01")), 0x7F000001);
    r.X.Intake(RequestDatagram("127.0.0.1", 6001, Hex("02")), 0x7F000001);
    r.X.Intake(RequestDatagram("127.0.0.1", 6002, Hex("03")), 0x7F000001);
    r.X.Intake(RequestDatagram("127.0.0.2", 7000, Hex("04")), 0x7F000002);
    const QJsonObject table = r.Status()[u"clients"].toObject();
    QStringList shown;
    QList<int> counted;
    for (const QJsonValue row : table[u"rows"].toArray()) {
        shown << row[u"client"].toString();
        counted << row[u"requests"].toInt();
    }
    QCOMPARE(shown, clients);
    QCOMPARE(counted, requests);
    QCOMPARE(table[u"total"].toInt(), clients.size());
    QCOMPARE(table[u"byAddress"].toBool(), byAddress);
    const QByteArray page = StatusHtml(r.Status(), Template());
    QVERIFY(page.contains(">" + QByteArray::number(clients.size()) + " of " +
                          QByteArray::number(clients.size()) + "<"));
    QVERIFY(page.contains("<td>" + clients.first().toLatin1() + "</td>"));
}

// The percentiles are estimates from buckets, and the page says so where it shows them.
void TestStatusRender::percentilesSayTheyAreEstimates() {
    Rig r;
    const QByteArray page = StatusHtml(r.Status(), Template());
    // The header cell of each column, from its opening to its caption.
    const auto head = [&page](const QByteArray& caption) {
        const qsizetype end = page.indexOf("<button type=\"button\">" + caption + "</button>");
        return end < 0 ? QByteArray() : page.left(end).mid(page.lastIndexOf("<th", end));
    };
    for (const char* caption :
         {"Bus p50 ms", "Bus p99 ms", "Round trip p50 ms", "Round trip p99 ms"})
        QVERIFY2(head(caption).contains(" title=\"An estimate: "), caption);
    QVERIFY(head("Requests").startsWith("<th"));
    QVERIFY(!head("Requests").contains(" title="));
    QVERIFY(page.contains("<figure title=\"An estimate: "));
}

QTEST_GUILESS_MAIN(TestStatusRender)
#include "tst_statusrender.moc"
