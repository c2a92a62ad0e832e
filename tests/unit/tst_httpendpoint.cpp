// The HTTP endpoint that serves the metrics, against a real HTTP client and against hostile
// clients on raw TCP connections: what it answers, and that nothing a client sends or holds open
// can grow without bound.

#include "HttpEndpoint.h"
#include "TestHttp.h"
#include "Wait.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

const QByteArray MetricsBody = "# TYPE quorvane_test gauge\nquorvane_test 1\n";
const QByteArray MetricsType = "text/plain; version=0.0.4; charset=utf-8";
const QByteArray Get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A GET of /metrics whose request line and headers take exactly size bytes.
QByteArray HeadOfSize(qsizetype size) {
    const QByteArray start = "GET /metrics HTTP/1.1\r\nX-Pad: ";
    const QByteArray end = "\r\n\r\n";
    return start + QByteArray(size - start.size() - end.size(), 'a') + end;
}

// Every answer, a refusal included, keeps a browser to what the endpoint serves itself and to
// the content type it gives.
bool GuardsThePage(const HttpAnswer& answer) {
    return answer.Headers.value("content-security-policy") == "default-src 'self'" &&
           answer.Headers.value("x-content-type-options") == "nosniff";
}

} // namespace

class TestHttpEndpoint : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void answersACurlClient_data();
    void answersACurlClient();
    void refusesBadRequests_data();
    void refusesBadRequests();
    void stopsTakingWhatItRefuses_data();
    void stopsTakingWhatItRefuses();
    void readsNoMoreWhileAnAnswerWaits();
    void keepsTheConnectionAsAsked_data();
    void keepsTheConnectionAsAsked();
    void closesIdleConnections_data();
    void closesIdleConnections();
    void holdsAtMostSixteenConnections();
    void anotherAddressAlwaysGetsIn_data();
    void anotherAddressAlwaysGetsIn();
    void refusedRequestsKeepNoConnection();
    void connectionLifeIsBounded();
    void buildsAPageOncePerAge_data();
    void buildsAPageOncePerAge();
    void buildsAPageAgainWhenOld();
    void pacesEachAddress();
    void servesRoutedPages();

private:
    // The connection is still served: one more request gets its answer on it.
    static bool StillServed(RawHttpClient& client);
    std::unique_ptr<HttpEndpoint> Endpoint;
    QString Url;
};

void TestHttpEndpoint::init() {
    Endpoint = std::make_unique<HttpEndpoint>();
    Endpoint->Body = [] { return MetricsBody; };
    // Far beyond what any step here takes on a loaded machine, unless a test lowers it.
    Endpoint->IdleTimeoutMs = 120000;
    QVERIFY_THROWS_NO_EXCEPTION(Endpoint->Listen(QHostAddress(QHostAddress::LocalHost), 0));
    QVERIFY(Endpoint->Port() != 0);
    Url = QStringLiteral("http://127.0.0.1:%1").arg(Endpoint->Port());
}

void TestHttpEndpoint::cleanup() {
    Endpoint.reset();
}

bool TestHttpEndpoint::StillServed(RawHttpClient& client) {
    if (!client.Send(Get)) return false;
    const std::optional<HttpAnswer> answer = client.Answer(30000);
    return answer && answer->Status == 200 && answer->Body == MetricsBody;
}

void TestHttpEndpoint::answersACurlClient_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");

    QTest::newRow("GET") << QStringList() << "/metrics" << 200;
    QTest::newRow("GET with a query") << QStringList() << "/metrics?name[]=quorvane_test" << 200;
    QTest::newRow("HEAD") << QStringList{"-I"} << "/metrics" << 200;
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"})
        QTest::addRow("%s", method) << QStringList{"-X", method} << "/metrics" << 405;
    QTest::newRow("POST with a body") << QStringList{"-d", "a=1"} << "/metrics" << 405;
    QTest::newRow("HEAD of another path") << QStringList{"-I"} << "/other" << 404;
    for (const char* path : {"/", "/other", "/metrics/", "/Metrics", "/metricsx", "//metrics",
                             "/%6detrics", "/metrics%3F", "/x/../metrics"})
        QTest::addRow("GET %s", path) << QStringList{"--path-as-is"} << path << 404;
}

// Every answer carries its length; /metrics its content type and the page, a HEAD the GET's
// length without the page, a refused method the methods allowed.
void TestHttpEndpoint::answersACurlClient() {
    QFETCH(QStringList, options);
    QFETCH(QString, path);
    QFETCH(int, status);
    if (!HaveCurl()) QSKIP("curl is not installed");
    const std::optional<HttpAnswer> answer = Curl(options + QStringList{Url + path});
    QVERIFY(answer);
    QCOMPARE(answer->Status, status);
    const bool head = options.contains(QStringLiteral("-I"));
    QCOMPARE(answer->Headers.value("allow"), status == 405 ? "GET, HEAD" : QByteArray());
    QVERIFY(GuardsThePage(*answer));
    if (status == 200) {
        QCOMPARE(answer->Headers.value("content-type"), MetricsType);
        QCOMPARE(answer->Headers.value("content-length"), QByteArray::number(MetricsBody.size()));
        QCOMPARE(answer->Body, head ? QByteArray() : MetricsBody);
    } else {
        QVERIFY(answer->Headers.value("content-length").toInt() > 0);
        QCOMPARE(answer->Body.size(), head ? 0 : answer->Headers.value("content-length").toInt());
    }
}

void TestHttpEndpoint::refusesBadRequests_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("closed");

    QTest::newRow("no version") << QByteArray("GET /metrics\r\n\r\n") << 400 << true;
    QTest::newRow("two spaces") << QByteArray("GET  /metrics HTTP/1.1\r\n\r\n") << 400 << true;
    QTest::newRow("a word too many")
        << QByteArray("GET /metrics HTTP/1.1 x\r\n\r\n") << 400 << true;
    QTest::newRow("version in lower case")
        << QByteArray("GET /metrics http/1.1\r\n\r\n") << 400 << true;
    QTest::newRow("tab in the path")
        << QByteArray("GET /met\trics HTTP/1.1\r\n\r\n") << 400 << true;
    QTest::newRow("header without a colon")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n") << 400 << true;
    QTest::newRow("space before the colon")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n") << 400 << true;
    QTest::newRow("folded header")
        << QByteArray("GET /metrics HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n") << 400 << true;
    QTest::newRow("control byte in a value")
        << QByteArray("GET /metrics HTTP/1.1\r\nX-A: 1\x01\r\n\r\n") << 400 << true;
    QTest::newRow("bare CR") << QByteArray("GET /metrics HTTP/1.1\r\nX-A: 1\r2\r\n\r\n") << 400
                             << true;
    QTest::newRow("length not a number")
        << QByteArray("GET /metrics HTTP/1.1\r\nContent-Length: abc\r\n\r\n") << 400 << true;
    QTest::newRow("negative length")
        << QByteArray("GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << 400 << true;
    QTest::newRow("two different lengths")
        << QByteArray("GET /metrics HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n")
        << 400 << true;
    QTest::newRow("HTTP/2.0") << QByteArray("GET /metrics HTTP/2.0\r\n\r\n") << 505 << true;
    QTest::newRow("GET announcing a body")
        << QByteArray("GET /metrics HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n") << 413 << true;
    QTest::newRow("GET announcing a chunked body")
        << QByteArray("GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << 413 << true;
    QTest::newRow("HEAD announcing a body")
        << QByteArray("HEAD /metrics HTTP/1.1\r\ncontent-length: 5\r\n\r\n") << 413 << true;
    QTest::newRow("POST announcing a body")
        << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n") << 405
        << true;
    QTest::newRow("method in lower case")
        << QByteArray("get /metrics HTTP/1.1\r\n\r\n") << 405 << false;
    QTest::newRow("POST without a body")
        << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << 405 << false;
    QTest::newRow("GET with an empty body")
        << QByteArray("GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << 200 << false;
    QTest::newRow("absolute target")
        << QByteArray("GET http://127.0.0.1/metrics HTTP/1.1\r\n\r\n") << 404 << false;
    QTest::newRow("empty lines first") << "\r\n\r\n" + Get << 200 << false;
    QTest::newRow("lines ending in LF alone")
        << QByteArray("GET /metrics HTTP/1.1\nHost: 127.0.0.1\n\n") << 200 << false;
    QTest::newRow("HTTP/1.2") << QByteArray("GET /metrics HTTP/1.2\r\n\r\n") << 200 << false;
    QTest::newRow("head of 8 KB") << HeadOfSize(HttpEndpoint::MaxHeadBytes) << 200 << false;
    QTest::newRow("head a byte over 8 KB")
        << HeadOfSize(HttpEndpoint::MaxHeadBytes + 1) << 431 << true;
    QTest::newRow("head without an end")
        << "GET /metrics HTTP/1.1\r\nX-Pad: " + QByteArray(HttpEndpoint::MaxHeadBytes, 'a') << 431
        << true;
}

// A request the endpoint cannot serve is answered with why; one that leaves the connection out
// of step (bytes it will not read, a head it cannot parse) closes it, without waiting for the
// body it announced; any other leaves it to serve the next request.
void TestHttpEndpoint::refusesBadRequests() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, closed);
    RawHttpClient client(Endpoint->Port());
    QVERIFY(client.Connected());
    QVERIFY(client.Send(request));
    const bool head = request.startsWith("HEAD ");
    const std::optional<HttpAnswer> answer = client.Answer(30000, head);
    QVERIFY(answer);
    QCOMPARE(answer->Status, status);
    QVERIFY(GuardsThePage(*answer));
    if (!head)
        QCOMPARE(answer->Headers.value("content-length"), QByteArray::number(answer->Body.size()));
    QCOMPARE(answer->Headers.value("connection"), closed ? "close" : QByteArray());
    if (closed) {
        QVERIFY(client.WaitClosed(30000));
        QCOMPARE(client.Received, QByteArray());
    } else {
        QVERIFY(StillServed(client));
    }
}

void TestHttpEndpoint::stopsTakingWhatItRefuses_data() {
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<int>("status");
    QTest::newRow("a body of 1 GB after its head")
        << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n") << 405;
    QTest::newRow("a chunked body after its head")
        << QByteArray("GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << 413;
    QTest::newRow("a header without an end")
        << QByteArray("GET /metrics HTTP/1.1\r\nX-Pad: ") << 431;
}

// A client that keeps sending what the endpoint refuses is answered and cut off: the endpoint
// does not read on, so the bytes cannot pile up in it. Far more is offered than the system's
// buffers on both sides hold.
void TestHttpEndpoint::stopsTakingWhatItRefuses() {
    QFETCH(QByteArray, start);
    QFETCH(int, status);
    RawHttpClient client(Endpoint->Port());
    QVERIFY(client.Connected());
    QVERIFY(client.Send(start));
    const QByteArray chunk(qsizetype(1024) * 1024, 'a');
    qsizetype sent = 0;
    constexpr qsizetype offered = qsizetype(256) * 1024 * 1024;
    while (sent < offered && client.Send(chunk, 30000))
        sent += chunk.size();
    QVERIFY2(sent < offered, "the endpoint took everything offered");
    const std::optional<HttpAnswer> answer = client.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Status, status);
    QVERIFY(client.WaitClosed(30000));
}

// A client that asks for a large page, does not read it and keeps sending requests behind it
// is not read from until the page has gone out: its requests wait in the system's buffers, not
// in the endpoint, and its sending stalls.
void TestHttpEndpoint::readsNoMoreWhileAnAnswerWaits() {
    // Far more than the system's buffers between the two hold.
    const QByteArray page(qsizetype(32) * 1024 * 1024, 'p');
    Endpoint->Route("/large", [page] { return HttpEndpoint::Response{"text/plain", page, {}}; });
    RawHttpClient client(Endpoint->Port());
    QVERIFY(client.Send("GET /large HTTP/1.1\r\n\r\n"));
    QByteArray requests;
    while (requests.size() < qsizetype(1024) * 1024)
        requests += Get;
    qsizetype sent = 0;
    constexpr qsizetype offered = qsizetype(256) * 1024 * 1024;
    // A send that makes no headway for a while is taken for a stall.
    while (sent < offered && client.Send(requests, 2000))
        sent += requests.size();
    QVERIFY2(sent < offered, "the endpoint took every request while its answer waited");
    const std::optional<HttpAnswer> answer = client.Answer(60000);
    QVERIFY(answer);
    QCOMPARE(answer->Body.size(), page.size());
    QVERIFY(answer->Body == page);
    QVERIFY(!client.Closed());
}

void TestHttpEndpoint::keepsTheConnectionAsAsked_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closed");
    QTest::newRow("HTTP/1.1") << Get << false;
    QTest::newRow("HTTP/1.1, keep-alive")
        << QByteArray("GET /metrics HTTP/1.1\r\nConnection: keep-alive\r\n\r\n") << false;
    QTest::newRow("HTTP/1.1, close")
        << QByteArray("GET /metrics HTTP/1.1\r\nConnection: Close\r\n\r\n") << true;
    QTest::newRow("HTTP/1.1, close among options")
        << QByteArray("GET /metrics HTTP/1.1\r\nConnection: TE, close\r\n\r\n") << true;
    QTest::newRow("HTTP/1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << true;
    QTest::newRow("HTTP/1.0, keep-alive")
        << QByteArray("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << true;
}

// Prometheus keeps its connection from scrape to scrape, as HTTP/1.1 does unless told to close;
// HTTP/1.0 closes after the answer. Requests sent one behind the other are answered in order.
void TestHttpEndpoint::keepsTheConnectionAsAsked() {
    QFETCH(QByteArray, request);
    QFETCH(bool, closed);
    RawHttpClient client(Endpoint->Port());
    QVERIFY(client.Send(request));
    std::optional<HttpAnswer> answer = client.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Status, 200);
    QCOMPARE(answer->Body, MetricsBody);
    QCOMPARE(answer->Headers.value("connection"), closed ? "close" : QByteArray());
    if (closed) {
        QVERIFY(client.WaitClosed(30000));
        return;
    }
    QVERIFY(StillServed(client));
    // Three at once: each answered whole, in the order asked.
    QVERIFY(client.Send(QByteArray("HEAD /metrics HTTP/1.1\r\n\r\n") + Get +
                        "GET /other HTTP/1.1\r\n\r\n"));
    answer = client.Answer(30000, true);
    QVERIFY(answer);
    QCOMPARE(answer->Headers.value("content-length"), QByteArray::number(MetricsBody.size()));
    QCOMPARE(answer->Body, QByteArray());
    answer = client.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Body, MetricsBody);
    answer = client.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Status, 404);
    QVERIFY(!client.Closed());
}

void TestHttpEndpoint::closesIdleConnections_data() {
    QTest::addColumn<QByteArray>("first");   // a whole request answered first, if any
    QTest::addColumn<QByteArray>("partial"); // then sent, never finished
    QTest::addColumn<bool>("drip");          // then one byte more of a header at a time
    QTest::newRow("silent") << QByteArray() << QByteArray() << false;
    QTest::newRow("half a head") << QByteArray() << QByteArray("GET /metrics HTTP/1.1\r\n")
                                 << false;
    QTest::newRow("a byte at a time")
        << QByteArray() << QByteArray("GET /metrics HTTP/1.1\r\nX-Pad: ") << true;
    QTest::newRow("silent after an answer") << Get << QByteArray() << false;
    QTest::newRow("a byte at a time after an answer")
        << Get << QByteArray("GET /metrics HTTP/1.1\r\nX-Pad: ") << true;
}

// A connection that sends no whole request in time is closed, however it trickles, so slow
// clients cannot hold the endpoint's connections (and the gateway's descriptors) for ever.
void TestHttpEndpoint::closesIdleConnections() {
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, partial);
    QFETCH(bool, drip);
    Endpoint->IdleTimeoutMs = 500;
    RawHttpClient client(Endpoint->Port());
    QVERIFY(client.Connected());
    QElapsedTimer idle;
    idle.start();
    if (!first.isEmpty()) {
        QVERIFY(client.Send(first));
        const std::optional<HttpAnswer> answer = client.Answer(30000);
        QVERIFY(answer);
        QCOMPARE(answer->Status, 200);
        idle.start();
    }
    QVERIFY(client.Send(partial));
    QElapsedTimer sinceByte;
    sinceByte.start();
    QVERIFY(WaitUntil(
        [&] {
            if (drip && sinceByte.elapsed() >= 20) {
                client.Send("a");
                sinceByte.start();
            }
            return client.Closed();
        },
        30000));
    QCOMPARE(client.Received, QByteArray());
    // Not at once: the timeout is what closed it (a timer may fire a little early).
    QVERIFY2(idle.elapsed() >= Endpoint->IdleTimeoutMs / 2,
             qPrintable(QString::number(idle.elapsed())));
}

// Sixteen clients (four addresses, four each) are served at once; one more, from a fifth
// address, is answered 503 and closed while they hold their connections, and is served again
// once one of them has gone.
void TestHttpEndpoint::holdsAtMostSixteenConnections() {
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < HttpEndpoint::MaxConnections; ++i) {
        const QHostAddress from(0x7F000001u + quint32(i / HttpEndpoint::MaxConnectionsPerAddress));
        held.push_back(std::make_unique<RawHttpClient>(Endpoint->Port(), from));
        QVERIFY2(StillServed(*held.back()), qPrintable(QString::number(i)));
    }
    RawHttpClient extra(Endpoint->Port(), QHostAddress(QStringLiteral("127.0.0.5")));
    QVERIFY(extra.Connected());
    QVERIFY(extra.Send(Get));
    const std::optional<HttpAnswer> refused = extra.Answer(30000);
    QVERIFY(refused);
    QCOMPARE(refused->Status, 503);
    QVERIFY(GuardsThePage(*refused));
    QCOMPARE(refused->Headers.value("connection"), "close");
    QVERIFY(extra.WaitClosed(30000));
    for (const auto& client : held)
        QVERIFY(StillServed(*client));

    held.front()->Close();
    // The endpoint hears of the close in its own time: until then a newcomer is still refused.
    std::optional<HttpAnswer> served;
    QVERIFY(WaitUntil(
        [&] {
            RawHttpClient next(Endpoint->Port(), QHostAddress(QStringLiteral("127.0.0.5")));
            next.Send(Get);
            served = next.Answer(30000);
            return served && served->Status == 200;
        },
        30000));
    QCOMPARE(served->Body, MetricsBody);
}

void TestHttpEndpoint::anotherAddressAlwaysGetsIn_data() {
    QTest::addColumn<QByteArray>("each"); // what each connection sends at every turn
    QTest::newRow("silent") << QByteArray();
    QTest::newRow("a byte at a time") << QByteArray("G");
    QTest::newRow("refused requests") << QByteArray("HEAD /x HTTP/1.1\r\n\r\n");
    QTest::newRow("pages back to back") << Get;
}

// Sixteen connections from one address, silent, trickling or asking all the time, hold four
// places; the other twelve are refused at once, and a scraper from another address is served
// every time it asks.
void TestHttpEndpoint::anotherAddressAlwaysGetsIn() {
    if (!HaveCurl()) QSKIP("curl is not installed");
    QFETCH(QByteArray, each);
    const QHostAddress hostile(QStringLiteral("127.0.0.2"));
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < HttpEndpoint::MaxConnections; ++i) {
        held.push_back(std::make_unique<RawHttpClient>(Endpoint->Port(), hostile));
        QVERIFY(held.back()->Connected());
    }
    // The system queues the connections in order: the endpoint takes the hostile ones before
    // the scraper's first.
    for (int scrape = 0; scrape < 10; ++scrape) {
        for (const auto& client : held)
            if (!each.isEmpty() && !client->Closed()) client->Send(each);
        const std::optional<HttpAnswer> answer =
            Curl({"--interface", "127.0.0.3", Url + "/metrics"});
        QVERIFY2(answer, qPrintable(QString::number(scrape)));
        QCOMPARE(answer->Status, 200);
        QCOMPARE(answer->Body, MetricsBody);
    }
    // Four of the hostile connections were taken and are still open; the others were answered
    // 503 and closed.
    int refused = 0;
    for (const auto& client : held) {
        if (!client->Closed()) continue;
        const std::optional<HttpAnswer> answer = client->Answer(0);
        QVERIFY(answer);
        QCOMPARE(answer->Status, 503);
        ++refused;
    }
    QCOMPARE(refused, HttpEndpoint::MaxConnections - HttpEndpoint::MaxConnectionsPerAddress);
    // And the hostile address gets no fifth place meanwhile.
    RawHttpClient fifth(Endpoint->Port(), hostile);
    QVERIFY(fifth.Send(Get));
    const std::optional<HttpAnswer> answer = fifth.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Status, 503);
}

// A request that is refused (404, 405) is answered, but gives its connection no more time: one
// that asks for a path not served, again and again, is closed when the idle time since its
// connecting (or its last page) is up, as a silent one is.
void TestHttpEndpoint::refusedRequestsKeepNoConnection() {
    Endpoint->IdleTimeoutMs = 1000;
    RawHttpClient client(Endpoint->Port());
    QVERIFY(StillServed(client));
    QList<int> statuses;
    QVERIFY(WaitUntil(
        [&] {
            if (!client.Send("HEAD /x HTTP/1.1\r\n\r\n")) return client.Closed();
            const std::optional<HttpAnswer> answer = client.Answer(30000, true);
            if (answer) statuses << answer->Status;
            return !answer && client.Closed();
        },
        30000));
    // It was answered all along, and closed only when its time was up.
    QVERIFY2(statuses.size() >= 2 && statuses.count(404) == statuses.size(),
             qPrintable(QString::number(statuses.size())));
}

// However well a connection behaves, its life is bounded: a client that asks for pages back to
// back has its connection closed after a whole answer, and is served on a new one.
void TestHttpEndpoint::connectionLifeIsBounded() {
    Endpoint->LifeMs = 1000;
    RawHttpClient client(Endpoint->Port());
    int pages = 0;
    QVERIFY(WaitUntil(
        [&] {
            if (!client.Send(Get)) return client.Closed();
            const std::optional<HttpAnswer> answer = client.Answer(30000);
            if (!answer) return client.Closed();
            if (answer->Status != 200 || answer->Body != MetricsBody) return false;
            ++pages;
            return false;
        },
        30000));
    QVERIFY(pages >= 1);
    QVERIFY(client.Received.isEmpty()); // nothing of an answer cut short
    RawHttpClient next(Endpoint->Port());
    QVERIFY(StillServed(next));
}

void TestHttpEndpoint::buildsAPageOncePerAge_data() {
    QTest::addColumn<int>("maxAgeMs");
    QTest::addColumn<bool>("once");
    QTest::newRow("by default every request builds its page") << 0 << false;
    QTest::newRow("kept: built once for every client") << 600000 << true;
}

// With a page age, twenty clients of twenty addresses, GET and HEAD, cost one build of each
// page, and every answer is the page built; without one, each request builds it.
void TestHttpEndpoint::buildsAPageOncePerAge() {
    QFETCH(int, maxAgeMs);
    QFETCH(bool, once);
    Endpoint->MaxPageAgeMs = maxAgeMs;
    int builds = 0;
    Endpoint->Body = [&builds] { return "built " + QByteArray::number(++builds) + '\n'; };
    for (int i = 0; i < 20; ++i) {
        RawHttpClient client(Endpoint->Port(), QHostAddress(0x7F000001u + quint32(i)));
        const bool head = i % 5 == 4;
        QVERIFY(client.Send(head ? "HEAD /metrics HTTP/1.1\r\n\r\n" : Get));
        const std::optional<HttpAnswer> answer = client.Answer(30000, head);
        QVERIFY(answer);
        QCOMPARE(answer->Status, 200);
        if (!head) QCOMPARE(answer->Body, "built " + QByteArray::number(builds) + '\n');
    }
    QCOMPARE(builds, once ? 1 : 20);
    // Another page has an age of its own.
    int other = 0;
    Endpoint->Route("/other", [&other] {
        return HttpEndpoint::Response{"text/plain", QByteArray::number(++other), {}};
    });
    RawHttpClient client(Endpoint->Port());
    QVERIFY(client.Send("GET /other HTTP/1.1\r\n\r\n"));
    QVERIFY(client.Answer(30000));
    QCOMPARE(other, 1);
    QCOMPARE(builds, once ? 1 : 20);
}

// One address is served a page at most once a period, on any of its connections: asking again
// sooner, it waits, and gets the page built afresh. Another address is served the kept page at
// once meanwhile.
void TestHttpEndpoint::pacesEachAddress() {
    Endpoint->MaxPageAgeMs = 2000;
    int builds = 0;
    Endpoint->Body = [&builds] { return QByteArray::number(++builds); };
    const QHostAddress a(QStringLiteral("127.0.0.1"));
    RawHttpClient first(Endpoint->Port(), a);
    QVERIFY(first.Send(Get));
    std::optional<HttpAnswer> answer = first.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Body, "1");

    RawHttpClient again(Endpoint->Port(), a);
    QVERIFY(again.Send(Get));
    RawHttpClient other(Endpoint->Port(), QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(other.Send(Get));
    answer = other.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Body, "1");
    QVERIFY(again.Received.isEmpty());
    answer = again.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Body, "2");
    QCOMPARE(builds, 2);
}

// A kept page is built again once it is older than the age: its figures never lag by more. A
// client asking back to back waits for it.
void TestHttpEndpoint::buildsAPageAgainWhenOld() {
    Endpoint->MaxPageAgeMs = 200;
    int builds = 0;
    Endpoint->Body = [&builds] { return QByteArray::number(++builds); };
    RawHttpClient client(Endpoint->Port());
    QVERIFY(client.Send(Get));
    std::optional<HttpAnswer> answer = client.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Body, "1");
    QVERIFY(WaitUntil(
        [&] {
            if (!client.Send(Get)) return false;
            answer = client.Answer(30000);
            return answer && answer->Body != "1";
        },
        30000));
    QCOMPARE(answer->Body, "2");
    QCOMPARE(builds, 2);
}

// More read-only pages can be routed beside /metrics, each with its own content type and
// headers; a page that fails is answered 500 and its connection closed.
void TestHttpEndpoint::servesRoutedPages() {
    if (!HaveCurl()) QSKIP("curl is not installed");
    Endpoint->Route("/health", [] {
        return HttpEndpoint::Response{
            "application/json", "{\"ok\":true}\n", {{"Cache-Control", "no-store"}}};
    });
    Endpoint->Route("/broken",
                    []() -> HttpEndpoint::Response { throw std::runtime_error("broken"); });
    std::optional<HttpAnswer> answer = Curl({Url + "/health"});
    QVERIFY(answer);
    QCOMPARE(answer->Status, 200);
    QCOMPARE(answer->Headers.value("content-type"), "application/json");
    QCOMPARE(answer->Headers.value("cache-control"), "no-store");
    QCOMPARE(answer->Body, "{\"ok\":true}\n");
    answer = Curl({"-I", Url + "/health"});
    QVERIFY(answer);
    QCOMPARE(answer->Headers.value("content-length"), "12");
    QCOMPARE(answer->Headers.value("cache-control"), "no-store");
    answer = Curl({Url + "/metrics"});
    QVERIFY(answer);
    QCOMPARE(answer->Body, MetricsBody);

    RawHttpClient client(Endpoint->Port());
    QVERIFY(client.Send("GET /broken HTTP/1.1\r\n\r\n"));
    answer = client.Answer(30000);
    QVERIFY(answer);
    QCOMPARE(answer->Status, 500);
    QVERIFY(GuardsThePage(*answer));
    QVERIFY(client.WaitClosed(30000));
}

QTEST_GUILESS_MAIN(TestHttpEndpoint)
#include "tst_httpendpoint.moc"
