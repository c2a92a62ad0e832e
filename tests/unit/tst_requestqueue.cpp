#include "MyMsgQueue.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A request that reports its own destruction, so a test can tell who freed it and how often.
struct Freed {
    std::vector<std::atomic<int>> times;
    std::vector<std::atomic<bool>> byMainThread;
    std::thread::id mainThread = std::this_thread::get_id();
    explicit Freed(int n) : times(size_t(n)), byMainThread(size_t(n)) {}
};

class TCountedMsg : public TMyMsg {
public:
    TCountedMsg(int id, Freed* freed) : TMyMsg(1), Id(id), Log(freed) {}
    ~TCountedMsg() override {
        Log->byMainThread[size_t(Id)] = std::this_thread::get_id() == Log->mainThread;
        Log->times[size_t(Id)].fetch_add(1);
    }
    const int Id;

private:
    Freed* Log;
};

TMyMsgPtr Msg(int clientIndex) {
    auto m = std::make_unique<TMyMsg>(1);
    m->SetData("x");
    m->ClientIndex = clientIndex;
    return m;
}

void VerifyEmpty(const TSimpleMsgQueue& q) {
    QCOMPARE(q.Count(), 0);
    QVERIFY(!q.First());
    QVERIFY(!q.Last());
}

} // namespace

class TestMsgQueue : public QObject {
    Q_OBJECT
private slots:
    void fifoOrderAndLinks();
    void pushAfterDrain();
    void clear_data();
    void clear();
    void destructorFreesQueued();
    void setData_data();
    void setData();
    void clearRacesWorkerPop();
    void order_data();
    void order();
};

void TestMsgQueue::fifoOrderAndLinks() {
    TSimpleMsgQueue q;
    QVERIFY(!q.Pop());
    VerifyEmpty(q);

    std::vector<TMyMsg*> pushed;
    for (int i = 1; i <= 3; ++i) {
        TMyMsgPtr m = Msg(i);
        pushed.push_back(m.get());
        q.Push(std::move(m));
    }
    QCOMPARE(q.Count(), 3);
    QCOMPARE(q.First(), pushed[0]);
    QCOMPARE(q.Last(), pushed[2]);
    // Forward from First and backward from Last both visit the pushing order.
    QCOMPARE(pushed[0]->Prev(), nullptr);
    QCOMPARE(pushed[0]->Next(), pushed[1]);
    QCOMPARE(pushed[1]->Prev(), pushed[0]);
    QCOMPARE(pushed[1]->Next(), pushed[2]);
    QCOMPARE(pushed[2]->Prev(), pushed[1]);
    QCOMPARE(pushed[2]->Next(), nullptr);

    for (int i = 1; i <= 3; ++i) {
        TMyMsgPtr m = q.Pop();
        QVERIFY(m);
        QCOMPARE(m->ClientIndex, i);
        QCOMPARE(m.get(), pushed[size_t(i - 1)]);
        QCOMPARE(m->Prev(), nullptr);
        QCOMPARE(m->Next(), nullptr);
        QCOMPARE(q.Count(), 3 - i);
        if (i < 3) QCOMPARE(q.First()->Prev(), nullptr);
    }
    VerifyEmpty(q);
    QVERIFY(!q.Pop());
    VerifyEmpty(q);
}

void TestMsgQueue::pushAfterDrain() {
    TSimpleMsgQueue q;
    q.Push(Msg(1));
    q.Push(Msg(2));
    QVERIFY(q.Pop());
    QVERIFY(q.Pop());
    VerifyEmpty(q);

    TMyMsgPtr m = Msg(3);
    const TMyMsg* raw = m.get();
    q.Push(std::move(m));
    QCOMPARE(q.Count(), 1);
    QCOMPARE(q.First(), raw);
    QCOMPARE(q.Last(), raw);
    QCOMPARE(raw->Prev(), nullptr);
    QCOMPARE(raw->Next(), nullptr);
    QCOMPARE(q.Pop()->ClientIndex, 3);
}

void TestMsgQueue::clear_data() {
    QTest::addColumn<int>("queued");
    QTest::newRow("empty queue") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("five") << 5;
}

void TestMsgQueue::clear() {
    QFETCH(int, queued);
    Freed freed(queued);
    TSimpleMsgQueue q;
    for (int i = 0; i < queued; ++i)
        q.Push(std::make_unique<TCountedMsg>(i, &freed));
    q.Clear();
    VerifyEmpty(q);
    for (int i = 0; i < queued; ++i)
        QCOMPARE(freed.times[size_t(i)].load(), 1);

    // The queue is usable again afterwards.
    q.Push(Msg(7));
    QCOMPARE(q.Count(), 1);
    QCOMPARE(q.Pop()->ClientIndex, 7);
}

void TestMsgQueue::destructorFreesQueued() {
    Freed freed(3);
    {
        TSimpleMsgQueue q;
        for (int i = 0; i < 3; ++i)
            q.Push(std::make_unique<TCountedMsg>(i, &freed));
        TMyMsgPtr taken = q.Pop(); // belongs to the caller now, not to the queue
        QCOMPARE(freed.times[0].load(), 0);
    }
    for (int i = 0; i < 3; ++i)
        QCOMPARE(freed.times[size_t(i)].load(), 1);
}

void TestMsgQueue::setData_data() {
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("stored");
    const QByteArray zeros = QByteArray::fromHex("00010000FF00800000");
    QTest::newRow("zero bytes kept")
        << 10 << zeros + QByteArray(1, '\0') << zeros + QByteArray(1, '\0');
    QTest::newRow("exact fit") << 3 << QByteArray("abc") << QByteArray("abc");
    QTest::newRow("shorter than capacity") << 8 << QByteArray("ab") << QByteArray("ab");
    QTest::newRow("longer cut to capacity") << 4 << QByteArray("abcdefgh") << QByteArray("abcd");
    QTest::newRow("empty text") << 4 << QByteArray() << QByteArray();
    QTest::newRow("capacity 0, empty text") << 0 << QByteArray() << QByteArray();
    QTest::newRow("capacity 0 stores nothing") << 0 << QByteArray("abc") << QByteArray();
}

void TestMsgQueue::setData() {
    QFETCH(int, capacity);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, stored);
    TMyMsg m(capacity);
    QCOMPARE(m.Capacity(), capacity);
    QCOMPARE(m.Data() == nullptr, capacity == 0);
    QCOMPARE(m.Prev(), nullptr);
    QCOMPARE(m.Next(), nullptr);

    m.SetData(text);
    QCOMPARE(m.Len(), stored.size());
    QCOMPARE(m.GetData(), stored);
    QCOMPARE(m.GetData(), stored); // reading leaves the request unchanged
    QCOMPARE(m.Len(), stored.size());

    // A second, shorter text replaces the first one.
    m.SetData(text.left(1));
    QCOMPARE(m.GetData(), stored.left(1));
}

// The operator's flush runs on the UI thread while the bus worker pops on its own: every
// request must be freed exactly once, by whichever side popped it, each side in FIFO order.
void TestMsgQueue::clearRacesWorkerPop() {
    constexpr int Requests = 20000;
    constexpr int Rounds = 5;
    for (int round = 0; round < Rounds; ++round) {
        Freed freed(Requests);
        TSimpleMsgQueue q;
        for (int i = 0; i < Requests; ++i)
            q.Push(std::make_unique<TCountedMsg>(i, &freed));

        std::atomic<bool> go{false};
        std::atomic<bool> stop{false};
        std::vector<int> poppedIds;
        std::thread worker([&] {
            while (!go.load())
                std::this_thread::yield();
            while (!stop.load()) {
                if (TMyMsgPtr m = q.Pop()) poppedIds.push_back(static_cast<TCountedMsg&>(*m).Id);
            }
        });
        go = true;
        // Let the worker get going first, so the two really interleave.
        while (q.Count() > Requests - 100)
            std::this_thread::yield();
        q.Clear();
        VerifyEmpty(q);
        stop = true;
        worker.join();
        VerifyEmpty(q);

        int clearedByMain = 0;
        for (int i = 0; i < Requests; ++i) {
            QCOMPARE(freed.times[size_t(i)].load(), 1);
            if (freed.byMainThread[size_t(i)]) ++clearedByMain;
        }
        QCOMPARE(int(poppedIds.size()) + clearedByMain, Requests);
        QVERIFY(!poppedIds.empty());
        for (size_t i = 1; i < poppedIds.size(); ++i)
            QVERIFY(poppedIds[i - 1] < poppedIds[i]);
        for (int id : poppedIds)
            QVERIFY(!freed.byMainThread[size_t(id)]);
    }
}

void TestMsgQueue::order_data() {
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("pushed"); // the sender of each request, in the order they came
    QTest::addColumn<QString>("popped"); // the senders in the order the bus takes them

    const int fifo = int(TQueueOrder::Fifo), fair = int(TQueueOrder::Fair);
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
}

// In the fair order the senders take turns, each sender's own requests in the order they came;
// First and Next still walk the order they came in, and each sender's count is kept.
void TestMsgQueue::order() {
    QFETCH(int, order);
    QFETCH(QString, pushed);
    QFETCH(QString, popped);
    TSimpleMsgQueue q{TQueueOrder(order)};
    for (int i = 0; i < pushed.size(); ++i) {
        TMyMsgPtr m = Msg(i);
        if (pushed[i] != QLatin1Char('-')) m->Sender = uint32_t(pushed[i].unicode());
        q.Push(std::move(m));
    }
    QCOMPARE(q.QueuedFrom(uint32_t('A')), int32_t(pushed.count(QLatin1Char('A'))));
    QCOMPARE(q.QueuedFrom(std::nullopt), int32_t(pushed.count(QLatin1Char('-'))));
    int walked = 0;
    for (const TMyMsg* m = q.First(); m; m = m->Next())
        QCOMPARE(m->ClientIndex, walked++);
    QCOMPARE(walked, int(pushed.size()));

    QString senders;
    std::vector<int> indexes[128];
    while (TMyMsgPtr m = q.Pop()) {
        const QChar s = m->Sender ? QChar(char16_t(*m->Sender)) : QLatin1Char('-');
        senders += s;
        indexes[s.unicode()].push_back(m->ClientIndex);
    }
    QCOMPARE(senders, popped);
    for (const std::vector<int>& own : indexes)
        QVERIFY(std::is_sorted(own.begin(), own.end()));
    VerifyEmpty(q);
    QCOMPARE(q.QueuedFrom(uint32_t('A')), 0);
}

QTEST_APPLESS_MAIN(TestMsgQueue)
#include "tst_msgqueue.moc"
