// Name lookups for reply addresses: answered on the event loop that asked, IPv4 only, never
// holding it up while they run, and never letting one sender's slow names hold up another's.
// In its private namespace the test plays the name server (tests/isolated).

#include "DnsStub.h"
#include "NameLookup.h"
#include "Str255.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>

class TestNameLookup : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void manyAtOnce();
    void goneBeforeTheAnswer();
    void deadline_data();
    void deadline();
    void oneLookupPerName();
    void turnsBySender();
    void fastNamesAmongSlowSenders_data();
    void fastNamesAmongSlowSenders();
    void waitingCountsAgainstTheDeadline();
    void queriesPastTheirDeadlineAreBounded();

private:
    DnsStub Names;
};

namespace {

struct Answer {
    std::optional<uint32_t> Address;
    QString Error;
};

// Answers as texts, in the order they came: the dotted address, or the error.
struct Recorder {
    explicit Recorder(NameLookup& lookup) {
        lookup.OnResolved = [this](const QString& host, std::optional<uint32_t> ipv4,
                                   const QString& error) {
            Hosts << host;
            Texts << (ipv4 ? DottedQuad(*ipv4) : error);
        };
    }
    QStringList Hosts;
    QStringList Texts;
};

constexpr uint32_t SenderA = 0x7F000001u;
constexpr uint32_t SenderB = 0x7F000002u;

// Far below resolv.conf's wait in the test's namespace (10 s, twice) and far above what the
// lookups need: a failure detector, not a speed goal.
constexpr int ResolverGivesUpMs = 12000;

} // namespace

void TestNameLookup::answers_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("found");
    QTest::addColumn<uint>("address");

    // localhost may map to ::1 first; the answer is its IPv4 address all the same.
    QTest::newRow("localhost") << "localhost" << true << 0x7F000001u;
    QTest::newRow("dotted") << "127.0.0.2" << true << 0x7F000002u;
    QTest::newRow("unknown name") << "no-such-host.invalid" << false << 0u;
    QTest::newRow("empty") << "" << false << 0u;
    QTest::newRow("IPv6 only") << "::1" << false << 0u;
}

void TestNameLookup::answers() {
    QFETCH(QString, host);
    QFETCH(bool, found);
    QFETCH(uint, address);
    NameLookup lookup;
    std::map<QString, Answer> answers;
    lookup.OnResolved = [&](const QString& h, std::optional<uint32_t> ipv4, const QString& e) {
        answers[h] = {ipv4, e};
    };

    lookup.Lookup(host);
    QVERIFY(answers.empty()); // never answered inside the call: the caller's step goes on first
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), size_t(1), 20000);

    const Answer& a = answers[host];
    QCOMPARE(a.Address.has_value(), found);
    if (found)
        QCOMPARE(*a.Address, uint32_t(address));
    else
        QVERIFY(!a.Error.isEmpty());
}

// More lookups than run at once: each is answered, once.
void TestNameLookup::manyAtOnce() {
    NameLookup lookup;
    QStringList answered;
    lookup.OnResolved = [&](const QString& h, std::optional<uint32_t> ipv4, const QString&) {
        if (ipv4) answered << h;
    };
    QStringList hosts;
    for (int i = 1; i <= 3 * NameLookup::MaxRunning; ++i)
        hosts << QStringLiteral("127.0.%1.%2").arg(i / 256).arg(i % 256);
    for (const QString& h : hosts)
        lookup.Lookup(h);

    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), hosts.size(), 20000);
    answered.sort();
    hosts.sort();
    QCOMPARE(answered, hosts);
}

// The object goes while its lookups run: their answers go nowhere, and nothing waits for them.
void TestNameLookup::goneBeforeTheAnswer() {
    int answers = 0;
    {
        auto lookup = std::make_unique<NameLookup>();
        lookup->OnResolved = [&](const QString&, std::optional<uint32_t>, const QString&) {
            ++answers;
        };
        for (int i = 0; i < 8; ++i)
            lookup->Lookup(QStringLiteral("localhost"));
    }
    // A second object's answer arriving shows the event loop has run past any stray answer.
    NameLookup other;
    bool done = false;
    other.OnResolved = [&](const QString&, std::optional<uint32_t>, const QString&) {
        done = true;
    };
    other.Lookup(QStringLiteral("localhost"));
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    QTest::qWait(50);
    QCOMPARE(answers, 0);
}

void TestNameLookup::deadline_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("answerMs"); // when the name server answers; -1: never
    QTest::addColumn<QStringList>("answers");

    const QString timedOut = QStringLiteral("name lookup timed out after 0.3 s");
    QTest::newRow("server answers in time") << "intime.test" << 0 << QStringList{"127.0.0.5"};
    // The late address is passed on, so the next reply to that name needs no lookup.
    QTest::newRow("server answers after the deadline")
        << "late.test" << 700 << QStringList{timedOut, "127.0.0.5"};
    QTest::newRow("server never answers") << "never.test" << -1 << QStringList{timedOut};
}

// A lookup without an answer at its deadline is answered with an error; its query ends soon
// after on its own, as the resolver gives up early whatever resolv.conf says, and a failure it
// reports then is not told a second time.
void TestNameLookup::deadline() {
    if (!Names.Running()) QSKIP("needs a namespace of its own with a name server (tests/isolated)");
    QFETCH(QString, host);
    QFETCH(int, answerMs);
    QFETCH(QStringList, answers);
    Names.Answer(host.toStdString(), answerMs < 0 ? std::nullopt : std::optional(0x7F000005u),
                 std::max(answerMs, 0));
    NameLookup lookup;
    lookup.DeadlineMs = 300;
    Recorder got(lookup);
    QElapsedTimer clock;
    clock.start();

    lookup.Lookup(host, SenderA);
    QTRY_VERIFY_WITH_TIMEOUT(!got.Texts.isEmpty(), ResolverGivesUpMs);
    if (answers.first().startsWith(QLatin1String("name lookup timed out")))
        QVERIFY(clock.elapsed() >= 300);
    QTRY_COMPARE_WITH_TIMEOUT(lookup.Queries(), 0, ResolverGivesUpMs);
    QCOMPARE(got.Texts, answers);
    QCOMPARE(lookup.Running(), 0);
}

// A name asked for again while its lookup runs, even past its deadline, is not looked up a second
// time: the one query's answer serves every ask.
void TestNameLookup::oneLookupPerName() {
    if (!Names.Running()) QSKIP("needs a namespace of its own with a name server (tests/isolated)");
    Names.Answer("twice.test", 0x7F000006u, 700);
    NameLookup lookup;
    lookup.DeadlineMs = 250;
    Recorder got(lookup);

    lookup.Lookup(QStringLiteral("twice.test"), SenderA);
    lookup.Lookup(QStringLiteral("twice.test"), SenderB);
    QTRY_COMPARE_WITH_TIMEOUT(got.Texts.size(), 1, ResolverGivesUpMs);
    QCOMPARE(got.Texts[0], QStringLiteral("name lookup timed out after 0.25 s"));
    QCOMPARE(lookup.Queries(), 1);

    // Asked again while the query still waits for the server: its answer comes to this ask.
    lookup.DeadlineMs = ResolverGivesUpMs;
    lookup.Lookup(QStringLiteral("twice.test"), SenderB);
    QTRY_COMPARE_WITH_TIMEOUT(got.Texts.size(), 2, ResolverGivesUpMs);
    QCOMPARE(got.Texts[1], QStringLiteral("127.0.0.6"));
    QCOMPARE(lookup.Queries(), 0);
    QCOMPARE(Names.Queries("twice.test"), 1);
}

// Sender A asks for twice as many names as run at once, all on a server that never answers;
// then sender B asks for one. A holds only its share of the places, so B's name is asked at once
// and answered before any of A's.
void TestNameLookup::turnsBySender() {
    if (!Names.Running()) QSKIP("needs a namespace of its own with a name server (tests/isolated)");
    Names.Answer("b.turns.test", 0x7F000007u);
    NameLookup lookup;
    lookup.DeadlineMs = 1000;
    Recorder got(lookup);
    for (int i = 0; i < 2 * NameLookup::MaxRunning; ++i) {
        const std::string name = "a" + std::to_string(i) + ".turns.test";
        Names.Answer(name, std::nullopt);
        lookup.Lookup(QString::fromStdString(name), SenderA);
    }
    lookup.Lookup(QStringLiteral("b.turns.test"), SenderB);

    QTRY_VERIFY_WITH_TIMEOUT(got.Hosts.contains(QStringLiteral("b.turns.test")), 20000);
    QCOMPARE(got.Hosts.indexOf(QStringLiteral("b.turns.test")), 0);
    QCOMPARE(got.Texts[0], QStringLiteral("127.0.0.7"));
}

void TestNameLookup::fastNamesAmongSlowSenders_data() {
    QTest::addColumn<QString>("host");
    QTest::newRow("in /etc/hosts") << "localhost";
    QTest::newRow("a server that answers at once") << "fast.slow.test";
}

// Fifty senders ask for names whose server never answers, as many as each may have waiting;
// one more sender's name, answered by /etc/hosts or at once by its server, is answered before
// any of theirs times out: their names cost their own replies only.
void TestNameLookup::fastNamesAmongSlowSenders() {
    if (!Names.Running()) QSKIP("needs a namespace of its own with a name server (tests/isolated)");
    QFETCH(QString, host);
    Names.Answer("fast.slow.test", 0x7F000001u);
    NameLookup lookup;
    Recorder got(lookup);
    for (uint32_t sender = 0; sender < 50; ++sender)
        for (int i = 0; i < 20; ++i) {
            const std::string name =
                "n" + std::to_string(i) + ".s" + std::to_string(sender) + ".slow.test";
            Names.Answer(name, std::nullopt);
            lookup.Lookup(QString::fromStdString(name), 0x7F010000u + sender);
        }
    lookup.Lookup(host, 0x7F000009u);

    QTRY_VERIFY_WITH_TIMEOUT(!got.Hosts.isEmpty(), 20000);
    QCOMPARE(got.Hosts.first(), host);
    QCOMPARE(got.Texts.first(), QStringLiteral("127.0.0.1"));
    QVERIFY(lookup.Running() <= NameLookup::MaxRunning);
}

// The deadline counts from when the name was asked for, not from when its query began: of a
// sender's names that wait behind its share of places on a server that never answers, those
// still waiting at their deadline are answered then and never sent to the server.
void TestNameLookup::waitingCountsAgainstTheDeadline() {
    if (!Names.Running()) QSKIP("needs a namespace of its own with a name server (tests/isolated)");
    constexpr int Count = 20;
    NameLookup lookup;
    lookup.DeadlineMs = 300;
    Recorder got(lookup);
    for (int i = 0; i < Count; ++i) {
        const std::string name = "w" + std::to_string(i) + ".wait.test";
        Names.Answer(name, std::nullopt);
        lookup.Lookup(QString::fromStdString(name), SenderA);
    }
    QTRY_COMPARE_WITH_TIMEOUT(got.Texts.size(), Count, ResolverGivesUpMs);
    QCOMPARE(got.Texts.count(QStringLiteral("name lookup timed out after 0.3 s")), Count);
    int asked = 0;
    for (int i = 0; i < Count; ++i)
        asked += Names.Queries("w" + std::to_string(i) + ".wait.test") > 0 ? 1 : 0;
    QVERIFY2(asked < Count, qPrintable(QString::number(asked)));
    QTRY_COMPARE_WITH_TIMEOUT(lookup.Queries(), 0, ResolverGivesUpMs);
}

// Queries whose lookup passed its deadline still count: with many senders asking for names
// whose server never answers, no more than MaxQueries are ever held, no more than MaxRunning run
// within their deadline, and every name is answered once all the same.
void TestNameLookup::queriesPastTheirDeadlineAreBounded() {
    if (!Names.Running()) QSKIP("needs a namespace of its own with a name server (tests/isolated)");
    NameLookup lookup;
    lookup.DeadlineMs = 100;
    int mostQueries = 0;
    int mostRunning = 0;
    QStringList answered;
    lookup.OnResolved = [&](const QString& host, std::optional<uint32_t>, const QString&) {
        answered << host;
        mostQueries = std::max(mostQueries, lookup.Queries());
        mostRunning = std::max(mostRunning, lookup.Running());
    };
    const int names = 2 * NameLookup::MaxQueries;
    for (int i = 0; i < names; ++i) {
        const std::string name = "n" + std::to_string(i) + ".bound.test";
        Names.Answer(name, std::nullopt);
        lookup.Lookup(QString::fromStdString(name), 0x7F020000u + uint32_t(i % 200));
        mostQueries = std::max(mostQueries, lookup.Queries());
        mostRunning = std::max(mostRunning, lookup.Running());
    }

    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), names, 2 * ResolverGivesUpMs);
    QCOMPARE(answered.removeDuplicates(), 0);
    QVERIFY2(mostQueries <= NameLookup::MaxQueries, qPrintable(QString::number(mostQueries)));
    QCOMPARE(mostRunning, NameLookup::MaxRunning);
    QTRY_COMPARE_WITH_TIMEOUT(lookup.Queries(), 0, ResolverGivesUpMs);
}

QTEST_GUILESS_MAIN(TestNameLookup)
#include "tst_namelookup.moc"
