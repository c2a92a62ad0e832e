// Name lookups for reply addresses: answered on the UI thread, IPv4 only, and never holding up
// the event loop while they run.

#include "platform/NameLookup.h"

#include <QElapsedTimer>
#include <QTest>

#include <map>
#include <memory>

class TestNameLookup : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void manyAtOnce();
    void goneBeforeTheAnswer();
};

namespace {

struct Answer {
    std::optional<uint32_t> Address;
    QString Error;
};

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
    TNameLookup lookup;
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
    TNameLookup lookup;
    QStringList answered;
    lookup.OnResolved = [&](const QString& h, std::optional<uint32_t> ipv4, const QString&) {
        if (ipv4) answered << h;
    };
    QStringList hosts;
    for (int i = 1; i <= 3 * TNameLookup::MaxRunning; ++i)
        hosts << QStringLiteral("127.0.0.%1").arg(i);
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
        auto lookup = std::make_unique<TNameLookup>();
        lookup->OnResolved = [&](const QString&, std::optional<uint32_t>, const QString&) {
            ++answers;
        };
        for (int i = 0; i < 8; ++i)
            lookup->Lookup(QStringLiteral("localhost"));
    }
    // A second object's answer arriving shows the event loop has run past any stray answer.
    TNameLookup other;
    bool done = false;
    other.OnResolved = [&](const QString&, std::optional<uint32_t>, const QString&) {
        done = true;
    };
    other.Lookup(QStringLiteral("localhost"));
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    QTest::qWait(50);
    QCOMPARE(answers, 0);
}

QTEST_GUILESS_MAIN(TestNameLookup)
#include "tst_namelookup.moc"
