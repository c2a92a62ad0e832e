// The request queue: every client's requests waiting for the bus, handed out oldest first or
// with the senders taking turns, each request whole, and each sender's count kept.

#include "RequestQueue.h"

#include <QTest>

#include <algorithm>
#include <vector>

namespace {

// A request whose payload tells it apart: "x" and its number.
Request Numbered(int number, std::optional<uint32_t> sender = {}) {
    Request r;
    r.Payload = QByteArray("x") + QByteArray::number(number);
    r.Target = {"127.0.0.1", uint16_t(4000 + number), 0x7F000001u};
    r.Sender = sender;
    r.ArrivedUs = number;
    return r;
}

// The sender a table names by a letter; '-': none known.
std::optional<uint32_t> SenderOf(QChar c) {
    if (c == QLatin1Char('-')) return std::nullopt;
    return uint32_t(c.unicode());
}

void VerifyEmpty(RequestQueue& q) {
    QCOMPARE(q.Count(), 0);
    QVERIFY(q.Empty());
    QVERIFY(!q.Pop());
    QCOMPARE(q.Count(), 0);
}

} // namespace

class TestRequestQueue : public QObject {
    Q_OBJECT
private slots:
    void fifoOrder();
    void pushAfterDrain();
    void requestComesOutWhole_data();
    void requestComesOutWhole();
    void clear_data();
    void clear();
    void order_data();
    void order();
};

void TestRequestQueue::fifoOrder() {
    RequestQueue q;
    VerifyEmpty(q);

    for (int i = 1; i <= 3; ++i)
        q.Push(Numbered(i));
    QCOMPARE(q.Count(), 3);
    QVERIFY(!q.Empty());

    for (int i = 1; i <= 3; ++i) {
        const std::optional<Request> r = q.Pop();
        QVERIFY(r);
        QCOMPARE(r->Payload, QByteArray("x") + QByteArray::number(i));
        QCOMPARE(q.Count(), 3 - i);
    }
    VerifyEmpty(q);
}

void TestRequestQueue::pushAfterDrain() {
    RequestQueue q;
    q.Push(Numbered(1));
    q.Push(Numbered(2));
    QVERIFY(q.Pop());
    QVERIFY(q.Pop());
    VerifyEmpty(q);

    q.Push(Numbered(3));
    QCOMPARE(q.Count(), 1);
    QCOMPARE(q.Pop()->Payload, QByteArray("x3"));
    VerifyEmpty(q);
}

void TestRequestQueue::requestComesOutWhole_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("dotted");
    QTest::addColumn<bool>("senderKnown");

    const QByteArray zeros = QByteArray::fromHex("00010000FF0080000000");
    QTest::newRow("zero bytes kept, to the last")
        << zeros << QByteArray("10.0.0.5") << true << true;
    QTest::newRow("one byte") << QByteArray(1, '\0') << QByteArray("10.0.0.5") << true << true;
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    QTest::newRow("every byte value, longer than a request can be")
        << all << QByteArray("10.0.0.5") << true << true;
    QTest::newRow("a name, sender unknown")
        << QByteArray("\x01\x10\x20") << QByteArray("slow.example") << false << false;
    QTest::newRow("zero byte in the host")
        << QByteArray("\x01") << QByteArray("a\0b", 3) << false << true;
    QTest::newRow("empty host") << QByteArray("\x01") << QByteArray() << false << true;
}

// What goes in comes out, byte for byte: the payload for the bus and where its reply goes.
void TestRequestQueue::requestComesOutWhole() {
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, host);
    QFETCH(bool, dotted);
    QFETCH(bool, senderKnown);
    for (const QueueOrder order : {QueueOrder::Fifo, QueueOrder::Fair}) {
        RequestQueue q(order);
        Request in;
        in.Payload = payload;
        in.Target.Host = host.toStdString();
        in.Target.Port = 65535;
        if (dotted) in.Target.Ipv4 = 0x0A000005u;
        if (senderKnown) in.Sender = 0x7F000002u;
        in.ArrivedUs = 1234567890123;
        const Request expected = in;
        q.Push(std::move(in));
        q.Push(Numbered(9, expected.Sender));

        const std::optional<Request> out = q.Pop();
        QVERIFY(out);
        QCOMPARE(out->Payload.toHex(' '), payload.toHex(' '));
        QCOMPARE(out->Target.Host.size(), size_t(host.size()));
        QVERIFY(out->Target == expected.Target);
        QCOMPARE(out->Sender, expected.Sender);
        QCOMPARE(out->ArrivedUs, expected.ArrivedUs);
        QCOMPARE(q.Pop()->Payload, QByteArray("x9"));
    }
}

void TestRequestQueue::clear_data() {
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("pushed"); // the sender of each request; '-': none known

    const int fifo = int(QueueOrder::Fifo), fair = int(QueueOrder::Fair);
    QTest::newRow("fifo: empty queue") << fifo << "";
    QTest::newRow("fifo: one") << fifo << "A";
    QTest::newRow("fifo: five, three senders") << fifo << "AAB-A";
    QTest::newRow("fair: empty queue") << fair << "";
    QTest::newRow("fair: one") << fair << "A";
    QTest::newRow("fair: five, three senders") << fair << "AAB-A";
}

// A flush drops every request and says how many; no sender's count and no turn is left behind,
// and the queue serves again as if new.
void TestRequestQueue::clear() {
    QFETCH(int, order);
    QFETCH(QString, pushed);
    RequestQueue q{QueueOrder(order)};
    for (int i = 0; i < pushed.size(); ++i)
        q.Push(Numbered(i, SenderOf(pushed[i])));

    QCOMPARE(q.Clear(), int32_t(pushed.size()));
    VerifyEmpty(q);
    for (const char s : {'A', 'B'})
        QCOMPARE(q.QueuedFrom(uint32_t(s)), 0);
    QCOMPARE(q.QueuedFrom(std::nullopt), 0);
    QCOMPARE(q.Clear(), 0);

    // The queue is usable again afterwards, in its own order.
    q.Push(Numbered(7, uint32_t('B')));
    q.Push(Numbered(8, uint32_t('B')));
    q.Push(Numbered(9, uint32_t('A')));
    QCOMPARE(q.Count(), 3);
    QCOMPARE(q.QueuedFrom(uint32_t('B')), 2);
    QStringList popped;
    while (const std::optional<Request> r = q.Pop())
        popped << QString::fromLatin1(r->Payload);
    QCOMPARE(popped, order == int(QueueOrder::Fair) ? (QStringList{"x7", "x9", "x8"})
                                                    : (QStringList{"x7", "x8", "x9"}));
    VerifyEmpty(q);
}

void TestRequestQueue::order_data() {
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("pushed"); // the sender of each request in the order they came; a
                                         // '.' takes one request off the queue at that point
    QTest::addColumn<QString>("popped"); // the senders in the order the bus takes them

    const int fifo = int(QueueOrder::Fifo), fair = int(QueueOrder::Fair);
    QTest::newRow("fifo: as they came") << fifo << "AAABCB"
                                        << "AAABCB";
    QTest::newRow("fair: the senders in turn") << fair << "AAABCB"
                                               << "ABCABA";
    QTest::newRow("fair: one sender alone") << fair << "AAA"
                                            << "AAA";
    QTest::newRow("fair: a newcomer waits for its turn") << fair << "ABAB"
                                                         << "ABAB";
    QTest::newRow("fair: no sender known is one sender") << fair << "--A-"
                                                         << "-A--";
    QTest::newRow("fifo: taken while they come") << fifo << "AAB.C."
                                                 << "AABC";
    QTest::newRow("fair: a sender just served goes behind one that came meanwhile")
        << fair << "AAB.C"
        << "ABAC";
    QTest::newRow("fair: a sender whose requests ran out starts afresh") << fair << "A.A.B"
                                                                         << "AAB";
}

// In the fair order the senders take turns, each sender's own requests in the order they came;
// each sender's count is kept as requests come and go.
void TestRequestQueue::order() {
    QFETCH(int, order);
    QFETCH(QString, pushed);
    QFETCH(QString, popped);
    RequestQueue q{QueueOrder(order)};
    QString senders;
    std::vector<int> indexes[128];
    int32_t queuedFrom[128] = {};
    const auto pop = [&] {
        const int32_t before = q.Count();
        const std::optional<Request> r = q.Pop();
        QVERIFY(r);
        const QChar s = r->Sender ? QChar(char16_t(*r->Sender)) : QLatin1Char('-');
        senders += s;
        indexes[s.unicode()].push_back(int(r->ArrivedUs));
        QCOMPARE(q.Count(), before - 1);
        QCOMPARE(q.QueuedFrom(r->Sender), --queuedFrom[s.unicode()]);
    };
    for (int i = 0; i < pushed.size(); ++i) {
        if (pushed[i] == QLatin1Char('.')) {
            pop();
            continue;
        }
        q.Push(Numbered(i, SenderOf(pushed[i])));
        QCOMPARE(q.QueuedFrom(SenderOf(pushed[i])), ++queuedFrom[pushed[i].unicode()]);
    }
    QCOMPARE(q.Count(), int32_t(pushed.size() - 2 * pushed.count(QLatin1Char('.'))));
    QCOMPARE(q.QueuedFrom(uint32_t('Z')), 0);

    while (!q.Empty())
        pop();
    QCOMPARE(senders, popped);
    for (const std::vector<int>& own : indexes)
        QVERIFY(std::is_sorted(own.begin(), own.end()));
    VerifyEmpty(q);
    QCOMPARE(q.QueuedFrom(uint32_t('A')), 0);
    QCOMPARE(q.QueuedFrom(std::nullopt), 0);
}

QTEST_APPLESS_MAIN(TestRequestQueue)
#include "tst_requestqueue.moc"
