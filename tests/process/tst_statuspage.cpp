// The status page of a gateway without a window, on the real service binary: its figures as JSON
// after a scripted run, fetched with curl, and the page as a real browser renders it, with and
// without its script, with a reply address that is made of markup.

#include "Builders.h"
#include "Processes.h"
#include "TestHttp.h"
#include "TestPty.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

const QString Chromium = QStringLiteral("/usr/bin/chromium");
const QString Base = QStringLiteral("http://127.0.0.1:9776");
// A reply address that a page showing it as markup would turn into an image running a script.
const QByteArray Hostile = "<img src=x onerror=alert(1)>";
const QByteArray HostileText = "&lt;img src=x onerror=alert(1)&gt;";

QByteArray Answer(const QByteArray& data) {
    return QByteArray("\x16\x02", 2) + char(2 + data.size()) + data;
}

std::optional<QJsonObject> StatusJson() {
    const std::optional<HttpAnswer> answer = Curl({Base + "/status.json"});
    if (!answer || answer->Status != 200) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(answer->Body);
    return doc.isObject() ? std::optional(doc.object()) : std::nullopt;
}

QJsonObject RowOf(const QJsonObject& status, const QString& client) {
    for (const QJsonValue row : status[u"clients"][u"rows"].toArray())
        if (row[u"client"].toString() == client) return row.toObject();
    return {};
}

// The DOM that a headless Chromium has after loading the page and letting its script run for a
// few seconds of the page's own time; nothing when it did not end within two minutes.
std::optional<QByteArray> RenderedDom() {
    QTemporaryDir profile;
    QStringList args{"--headless",
                     "--no-sandbox",
                     "--disable-gpu",
                     "--no-first-run",
                     "--disable-dev-shm-usage",
                     "--user-data-dir=" + profile.path(),
                     "--virtual-time-budget=3000",
                     "--dump-dom"};
    QProcess browser;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), profile.path());
    browser.setProcessEnvironment(env);
    browser.start(Chromium, args << Base + "/");
    if (!WaitUntil([&] { return browser.state() == QProcess::NotRunning; }, 120000)) {
        browser.kill();
        browser.waitForFinished();
        return std::nullopt;
    }
    const QByteArray dom = browser.readAllStandardOutput();
    if (dom.isEmpty()) qWarning("chromium: %s", browser.readAllStandardError().constData());
    return dom;
}

} // namespace

class TestStatusPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void figuresAfterAScriptedRun();
    void everyAnswerKeepsTheBrowserToTheEndpoint_data();
    void everyAnswerKeepsTheBrowserToTheEndpoint();
    void thePageWithoutAScript();
    void pagesBuiltAtMostOnceASecond();
    void theBrowserShowsTheFigures();

private:
    std::unique_ptr<TestPty> Device;
    std::unique_ptr<GatewayProcess> Gw;
    std::unique_ptr<UdpClient> A;
    std::unique_ptr<UdpClient> B;
    QString ClientA;
    QString ClientB;
};

// Two clients, one resend, one reply that cannot be sent (its address is markup), one sender
// that is not allowed: the same run as the metrics test, seen through the status page.
void TestStatusPage::initTestCase() {
    if (!HaveCurl()) QSKIP("curl is not installed");
    Device = std::make_unique<TestPty>();
    Gw = std::make_unique<GatewayProcess>(BuiltBinary("src/quorvaned"));
    QVERIFY(Gw->Start({Device->Argument(), "--metrics", "127.0.0.1:9776", "--reply-timeout", "200",
                       "--allow", "127.0.0.1"}));
    QVERIFY(Gw->WaitBound(GatewayStartMs));
    A = std::make_unique<UdpClient>();
    B = std::make_unique<UdpClient>();
    // The page counts clients as the metrics do: by address, all its ports together.
    ClientA = QStringLiteral("127.0.0.1");
    ClientB = QString::fromLatin1(Hostile);
    const UdpClient stranger(QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(stranger.Port() != 0);

    // A's device answers both writes, the first one after its reply timeout: the answer to the
    // resend, in the hold, shows that the first was late.
    A->SendRequest(Hex("A1"));
    QVERIFY(Device->WaitFor(Hex("A1 A1"), 10000));
    Device->Write(Answer(Hex("AA")));
    QCOMPARE(A->Receive(10000).value_or(QByteArray()), ReplyDatagram(Answer(Hex("AA")).mid(1)));
    QTest::qWait(50); // apart by more than the gap: not a duplicate
    Device->Write(Answer(Hex("AA")));
    QVERIFY(Gw->WaitOut([](const QString& l) { return l.startsWith("! late answer"); }, 10000));
    B->Send(RequestDatagram(Hostile, B->Port(), Hex("B2")));
    QVERIFY(Device->WaitFor(Hex("B2"), 10000));
    Device->Write(Answer(Hex("BB")));
    QVERIFY(Gw->WaitOut([](const QString& l) { return l.startsWith("! reply to <img"); }, 20000));
    stranger.Send(RequestDatagram("127.0.0.2", stranger.Port(), Hex("C3")));
    QVERIFY(Gw->WaitOut([](const QString& l) { return l.contains("sender not allowed"); }, 10000));
    // The second that holds the one reply sent has been taken into the traffic history.
    QVERIFY(WaitUntil(
        [] {
            const std::optional<QJsonObject> s = StatusJson();
            return s && (*s)[u"history"][u"transactionsTotal"].toInteger() == 1;
        },
        20000));
}

void TestStatusPage::cleanupTestCase() {
    if (Gw) Gw->Signal(SIGTERM);
    if (Gw) QCOMPARE(Gw->WaitExit(GatewayStartMs), 0);
}

void TestStatusPage::figuresAfterAScriptedRun() {
    const std::optional<QJsonObject> status = StatusJson();
    QVERIFY(status);
    const QJsonObject gateway = (*status)[u"gateway"].toObject();
    QCOMPARE(gateway[u"device"].toString(), Device->DevicePath());
    QCOMPARE(gateway[u"line"].toString(), QStringLiteral("4800 8N1"));
    QCOMPARE(gateway[u"udp"].toString(), QStringLiteral("0.0.0.0:3776"));
    QCOMPARE(gateway[u"listening"].toBool(), true);
    QCOMPARE(gateway[u"timing"].toString(), QStringLiteral("classic"));
    QCOMPARE(gateway[u"replyTimeoutMs"].toInt(), 200);
    QCOMPARE(gateway[u"portOpen"].toBool(), true);
    QVERIFY(gateway[u"portSinceMs"].toInteger() >= gateway[u"startedMs"].toInteger());
    QCOMPARE(gateway[u"bus"].toString(), QStringLiteral("free"));
    QCOMPARE(gateway[u"queueDepth"].toInt(), 0);

    QStringList counters;
    for (const QJsonValue c : (*status)[u"counters"].toArray())
        counters << c[u"text"].toString();
    QCOMPARE(counters, (QStringList{"TxSent 2", "RxRec 2", "PortRec 2", "PortTx 1"}));
    const QJsonObject refused = (*status)[u"refused"].toObject();
    QCOMPARE(refused.keys(), (QStringList{"queueFull", "replyAddress", "sender", "senderCap"}));
    QCOMPARE(refused[u"sender"].toInt(), 1);
    QCOMPARE(refused[u"queueFull"].toInt() + refused[u"replyAddress"].toInt() +
                 refused[u"senderCap"].toInt(),
             0);

    const QJsonObject clients = (*status)[u"clients"].toObject();
    QCOMPARE(clients[u"total"].toInt(), 2);
    QCOMPARE(clients[u"shown"].toInt(), 2);
    // The sender that is not let in leaves no record; the client seen last comes first.
    QCOMPARE(clients[u"rows"][0][u"client"].toString(), ClientB);
    const struct {
        QString Client;
        int Requests, Replies, Resends, Undeliverable;
        bool RoundTrip;
    } expected[] = {{ClientA, 1, 1, 1, 0, true}, {ClientB, 1, 0, 0, 1, false}};
    for (const auto& e : expected) {
        const QJsonObject row = RowOf(*status, e.Client);
        QVERIFY2(!row.isEmpty(), qPrintable(e.Client));
        QCOMPARE(row[u"requests"].toInt(), e.Requests);
        QCOMPARE(row[u"replies"].toInt(), e.Replies);
        QCOMPARE(row[u"resends"].toInt(), e.Resends);
        QCOMPARE(row[u"undeliverable"].toInt(), e.Undeliverable);
        QCOMPARE(row[u"dropped"].toInt(), 0);
        QCOMPARE(row[u"busP50Ms"].isDouble(), true);
        QCOMPARE(row[u"roundTripP50Ms"].isDouble(), e.RoundTrip);
        QCOMPARE(row[u"roundTripP99Ms"].isDouble(), e.RoundTrip);
        QVERIFY(row[u"lastSeenS"].toDouble() >= 0);
    }

    QStringList notes;
    for (const QJsonValue n : (*status)[u"notes"].toArray())
        notes << n[u"line"].toString();
    // The newest first; A's answer came after its resend, so after the reply timeout.
    QVERIFY2(notes.size() == 3, qPrintable(notes.join(u'\n')));
    QCOMPARE(notes[0], QStringLiteral("! 1 request refused: sender not allowed"));
    QVERIFY2(notes[1].startsWith("! reply to " + QString::fromLatin1(Hostile) + ' ' +
                                 QString::number(B->Port()) + " not sent: "),
             qPrintable(notes[1]));
    QVERIFY2(notes[2].startsWith(QStringLiteral("! late answer to 127.0.0.1 %1: ").arg(A->Port())),
             qPrintable(notes[2]));
    for (const QJsonValue n : (*status)[u"notes"].toArray())
        QVERIFY(n[u"atMs"].toInteger() >= gateway[u"startedMs"].toInteger());

    // The one reply sent, and its round trip, in the second it went out.
    const QJsonObject history = (*status)[u"history"].toObject();
    QCOMPARE(history[u"transactionsTotal"].toInt(), 1);
    const QJsonArray rates = history[u"transactions"].toArray();
    const QJsonArray p50 = history[u"roundTripP50Ms"].toArray();
    const QJsonArray p99 = history[u"roundTripP99Ms"].toArray();
    QCOMPARE(p50.size(), rates.size());
    QCOMPARE(p99.size(), rates.size());
    QCOMPARE(history[u"seconds"].toInt(), rates.size());
    QList<qsizetype> busy;
    QList<qsizetype> timed;
    for (qsizetype i = 0; i < rates.size(); ++i) {
        if (rates[i].toDouble() > 0) busy << i;
        if (p50[i].isDouble() && p99[i].isDouble()) timed << i;
    }
    QCOMPARE(busy.size(), 1);
    QCOMPARE(timed, busy);
}

void TestStatusPage::everyAnswerKeepsTheBrowserToTheEndpoint_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");

    QTest::newRow("page") << QStringList{} << "/" << 200 << QByteArray("text/html; charset=utf-8");
    QTest::newRow("page with a query")
        << QStringList{} << "/?x=1" << 200 << QByteArray("text/html; charset=utf-8");
    QTest::newRow("HEAD of the page")
        << QStringList{"-I"} << "/" << 200 << QByteArray("text/html; charset=utf-8");
    QTest::newRow("figures") << QStringList{} << "/status.json" << 200
                             << QByteArray("application/json");
    QTest::newRow("script") << QStringList{} << "/status.js" << 200
                            << QByteArray("text/javascript; charset=utf-8");
    QTest::newRow("style sheet") << QStringList{} << "/status.css" << 200
                                 << QByteArray("text/css; charset=utf-8");
    QTest::newRow("metrics") << QStringList{} << "/metrics" << 200
                             << QByteArray("text/plain; version=0.0.4; charset=utf-8");
    QTest::newRow("unknown path") << QStringList{} << "/status.html" << 404
                                  << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("POST") << QStringList{"-X", "POST"} << "/" << 405
                          << QByteArray("text/plain; charset=utf-8");
}

void TestStatusPage::everyAnswerKeepsTheBrowserToTheEndpoint() {
    QFETCH(QStringList, options);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    const std::optional<HttpAnswer> answer = Curl(options << Base + path);
    QVERIFY(answer);
    QCOMPARE(answer->Status, status);
    QCOMPARE(answer->Headers.value("content-type"), type);
    QCOMPARE(answer->Headers.value("content-security-policy"), "default-src 'self'");
    QCOMPARE(answer->Headers.value("x-content-type-options"), "nosniff");
    if (status == 200 && !options.contains(QStringLiteral("-I"))) QVERIFY(!answer->Body.isEmpty());
}

// Without a script the page itself holds the figures, every text from outside escaped.
void TestStatusPage::thePageWithoutAScript() {
    const std::optional<HttpAnswer> answer = Curl({Base + "/"});
    QVERIFY(answer);
    const QByteArray& page = answer->Body;
    QVERIFY(page.contains("<meta name=\"viewport\""));
    QVERIFY(page.contains("<script src=\"/status.js\" defer></script>"));
    QVERIFY(page.contains("<td>" + ClientA.toLatin1() +
                          "</td><td class=\"num\">1</td><td class=\"num\">1</td><td "
                          "class=\"num\">1</td><td class=\"num\">0</td>"));
    QVERIFY(page.contains("<td>" + HostileText +
                          "</td><td class=\"num\">1</td><td class=\"num\">0</td><td "
                          "class=\"num\">0</td><td class=\"num\">1</td>"));
    QVERIFY(page.contains("<span>! reply to " + HostileText));
    QVERIFY(!page.contains(Hostile));
    QVERIFY(!page.contains("<img"));
    for (const char* counter : {">TxSent 2<", ">RxRec 2<", ">PortRec 2<", ">PortTx 1<"})
        QVERIFY2(page.contains(counter), counter);
    QVERIFY(page.contains("id=\"path-rate\" d=\"M"));
    QVERIFY(page.contains("reload the page for new ones"));
}

// What a browser shows once the page's script has put in the figures it fetched: the clients and
// counters, and the markup address as text, with no image made of it. (Without a script the
// browser shows the page as served, which thePageWithoutAScript checks.)
void TestStatusPage::theBrowserShowsTheFigures() {
    if (!QFile::exists(Chromium)) QSKIP("/usr/bin/chromium (Debian's chromium) is not installed");
    const std::optional<QByteArray> dom = RenderedDom();
    QVERIFY(dom);
    QVERIFY2(dom->contains("<td>" + ClientA.toLatin1() + "</td><td class=\"num\">1</td>"),
             dom->constData());
    QVERIFY(dom->contains("<td>" + HostileText +
                          "</td><td class=\"num\">1</td><td class=\"num\">0</td>"));
    QVERIFY(dom->contains("<span>! reply to " + HostileText));
    QVERIFY(!dom->contains("<img"));
    for (const char* counter : {">TxSent 2<", ">RxRec 2<", ">PortRec 2<", ">PortTx 1<"})
        QVERIFY2(dom->contains(counter), counter);
    // Only the script says that the figures are kept up to date.
    QVERIFY(dom->contains("updated every second"));
    QVERIFY(!dom->contains("reload the page for new ones"));
}

// However many scrapers ask, the gateway builds a page at most once a second: back-to-back
// fetches from twenty addresses get the same page (the time it was made, nowMs, says which)
// until it is a second old.
void TestStatusPage::pagesBuiltAtMostOnceASecond() {
    QSet<qint64> built;
    for (int i = 0; i < 20; ++i) {
        const std::optional<HttpAnswer> answer =
            Curl({"--interface", QStringLiteral("127.0.0.%1").arg(i + 1), Base + "/status.json"});
        QVERIFY(answer);
        QCOMPARE(answer->Status, 200);
        built.insert(QJsonDocument::fromJson(answer->Body)[u"nowMs"].toInteger());
    }
    // The first fetch may still get a page an earlier test had built; whatever the timing, no
    // two different pages were made less than a second apart (nowMs is the wall clock, the
    // gateway paces by the monotonic one: a few milliseconds of slewing are allowed for).
    QList<qint64> times(built.begin(), built.end());
    std::sort(times.begin(), times.end());
    for (qsizetype i = 1; i < times.size(); ++i)
        QVERIFY2(
            times[i] - times[i - 1] >= 995,
            qPrintable(QStringLiteral("pages built %1 ms apart").arg(times[i] - times[i - 1])));
}

QTEST_GUILESS_MAIN(TestStatusPage)
#include "tst_statuspage.moc"
