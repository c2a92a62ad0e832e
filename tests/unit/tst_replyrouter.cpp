// The reply router on its own: which replies wait for their names, and which are refused so that
// one sender's names never take the places of another sender's replies.

#include "Builders.h"
#include "ReplyRouter.h"
#include "Str255.h"

#include <QTest>

#include <utility>
#include <vector>

namespace {

// Senders in the tables: an index into 127.0.1.x, or Unknown.
constexpr int Unknown = -1;
constexpr int SenderA = 1;
constexpr int SenderB = 2;

std::optional<uint32_t> SenderOf(int sender) {
    if (sender == Unknown) return std::nullopt;
    return 0x7F000100u + uint32_t(sender);
}

// The reply datagram every reply of the tables carries.
const QByteArray Datagram = ReplyDatagram(Hex("02 03 AA"));

// A router whose lookups and sends are recorded; every reply's outcome is kept in order:
// "waiting" until it is done, then "sent" or the reason it was not.
struct Rig {
    Rig() {
        R.Clock = [this] { return Now; };
        R.StartLookup = [this](const QString& host, std::optional<uint32_t> sender) {
            Lookups.emplace_back(host, sender);
        };
        R.SendTo = [this](uint32_t ipv4, uint16_t port, const QByteArray& datagram) {
            Sent << QStringLiteral("%1/%2 %3")
                        .arg(ipv4, 8, 16, QLatin1Char('0'))
                        .arg(port)
                        .arg(QString::fromLatin1(datagram.toHex(' ')));
            return QString();
        };
    }

    // A reply to address, port 5000, as the exchange hands it over: a dotted address carries
    // its IPv4 form, a name does not.
    void Send(const QByteArray& address, int sender) {
        const qsizetype index = Outcomes.size();
        Outcomes << QStringLiteral("waiting");
        const std::string host = address.toStdString();
        R.Send({host, 5000, ParseIpv4(host)}, Datagram, SenderOf(sender),
               [this, index](const QString& error) {
                   Outcomes[index] = error.isEmpty() ? QStringLiteral("sent") : error;
               });
    }

    static QString SentTo(uint32_t ipv4) {
        return QStringLiteral("%1/5000 %2")
            .arg(ipv4, 8, 16, QLatin1Char('0'))
            .arg(QString::fromLatin1(Datagram.toHex(' ')));
    }

    int64_t Now = 100000;
    ReplyRouter R;
    std::vector<std::pair<QString, std::optional<uint32_t>>> Lookups;
    QStringList Outcomes;
    QStringList Sent;
};

const QString SenderFull =
    QStringLiteral("too many replies of this sender are waiting for name lookups");
const QString AllFull = QStringLiteral("too many replies are waiting for name lookups");

} // namespace

class TestReplyRouter : public QObject {
    Q_OBJECT
private slots:
    void waitingShare_data();
    void waitingShare();
    void oneNameForTwoSenders();
    void answersKept_data();
    void answersKept();
    void answersKeptAreBounded();
};

void TestReplyRouter::waitingShare_data() {
    QTest::addColumn<QList<int>>("fillSenders"); // each has fillEach replies waiting, a name each
    QTest::addColumn<int>("fillEach");
    QTest::addColumn<bool>("answerFirst"); // every name of the fill is answered (not found) first
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("sender");
    QTest::addColumn<QString>("outcome");

    const int share = int(ReplyRouter::MaxWaitingPerSender);
    QList<int> everyPlace;
    for (int s = 1; s <= int(ReplyRouter::MaxWaiting / ReplyRouter::MaxWaitingPerSender); ++s)
        everyPlace << 100 + s;

    QTest::newRow("below its share: waits") << QList<int>{SenderA} << share - 1 << false
                                            << QByteArray("new.test") << SenderA << "waiting";
    QTest::newRow("at its share: refused")
        << QList<int>{SenderA} << share << false << QByteArray("new.test") << SenderA << SenderFull;
    QTest::newRow("another sender beside one at its share: waits")
        << QList<int>{SenderA} << share << false << QByteArray("new.test") << SenderB << "waiting";
    QTest::newRow("answered names free the share")
        << QList<int>{SenderA} << share << true << QByteArray("new.test") << SenderA << "waiting";
    QTest::newRow("at its share, a dotted address goes out")
        << QList<int>{SenderA} << share << false << QByteArray("127.0.0.9") << SenderA << "sent";
    QTest::newRow("unknown senders count against the total only")
        << QList<int>{Unknown} << share + 50 << false << QByteArray("new.test") << Unknown
        << "waiting";
    QTest::newRow("the total reached by senders at their share: a new sender is refused")
        << everyPlace << share << false << QByteArray("new.test") << SenderB << AllFull;
    QTest::newRow("the total reached: an unknown sender is refused")
        << everyPlace << share << false << QByteArray("new.test") << Unknown << AllFull;
}

// A reply is refused when its sender already has its share waiting, or all places are taken;
// every other reply naming a name waits, with one lookup for the sender that asked.
void TestReplyRouter::waitingShare() {
    QFETCH(QList<int>, fillSenders);
    QFETCH(int, fillEach);
    QFETCH(bool, answerFirst);
    QFETCH(QByteArray, address);
    QFETCH(int, sender);
    QFETCH(QString, outcome);
    Rig r;
    for (const int s : fillSenders)
        for (int i = 0; i < fillEach; ++i)
            r.Send(QStringLiteral("%1-%2.test").arg(s).arg(i).toLatin1(), s);
    QCOMPARE(r.Outcomes.count(QStringLiteral("waiting")), fillSenders.size() * fillEach);
    if (answerFirst) {
        for (const auto& lookup : r.Lookups)
            r.R.Resolved(lookup.first, std::nullopt, QStringLiteral("name not found"));
        QCOMPARE(r.R.Waiting(), size_t(0));
    }
    const size_t waiting = r.R.Waiting();
    const size_t lookups = r.Lookups.size();

    r.Send(address, sender);

    QCOMPARE(r.Outcomes.constLast(), outcome);
    if (outcome == QLatin1String("waiting")) {
        QCOMPARE(r.R.Waiting(), waiting + 1);
        QCOMPARE(r.Lookups.size(), lookups + 1);
        QCOMPARE(r.Lookups.back().first, QString::fromLatin1(address));
        QCOMPARE(r.Lookups.back().second, SenderOf(sender));
        // Once its name is answered it goes out, and its place is free again.
        QCOMPARE(r.Sent, QStringList());
        r.R.Resolved(QString::fromLatin1(address), 0x7F000001u, {});
        QCOMPARE(r.Outcomes.constLast(), QStringLiteral("sent"));
        QCOMPARE(r.Sent, QStringList{Rig::SentTo(0x7F000001u)});
        QCOMPARE(r.R.Waiting(), waiting);
    } else {
        QCOMPARE(r.R.Waiting(), waiting);
        QCOMPARE(r.Lookups.size(), lookups);
        // A dotted address goes out at once, whole; a refused reply goes nowhere.
        const std::optional<uint32_t> dotted = ParseIpv4(address.toStdString());
        QCOMPARE(r.Sent, dotted ? QStringList{Rig::SentTo(*dotted)} : QStringList());
    }
    if (const std::optional<uint32_t> ip = SenderOf(sender))
        QVERIFY(r.R.Waiting(*ip) <= ReplyRouter::MaxWaitingPerSender);
}

// Two senders' replies wait for one name: one lookup, for the sender that asked first, and the
// answer frees both shares.
void TestReplyRouter::oneNameForTwoSenders() {
    Rig r;
    r.Send("shared.test", SenderA);
    r.Send("shared.test", SenderB);
    r.Send("shared.test", SenderB);
    QCOMPARE(r.Lookups.size(), size_t(1));
    QCOMPARE(r.Lookups[0].second, SenderOf(SenderA));
    QCOMPARE(r.R.Waiting(*SenderOf(SenderA)), size_t(1));
    QCOMPARE(r.R.Waiting(*SenderOf(SenderB)), size_t(2));

    r.R.Resolved(QStringLiteral("shared.test"), 0x7F000001u, {});
    QCOMPARE(r.Outcomes, (QStringList{"sent", "sent", "sent"}));
    QCOMPARE(r.Sent, QStringList(3, Rig::SentTo(0x7F000001u)));
    QCOMPARE(r.R.Waiting(), size_t(0));
    QCOMPARE(r.R.Waiting(*SenderOf(SenderA)), size_t(0));
    QCOMPARE(r.R.Waiting(*SenderOf(SenderB)), size_t(0));

    // A's share is whole again: it can fill it once more.
    for (int i = 0; i < int(ReplyRouter::MaxWaitingPerSender); ++i)
        r.Send(QStringLiteral("a%1.test").arg(i).toLatin1(), SenderA);
    QCOMPARE(r.Outcomes.count(QStringLiteral("waiting")),
             qsizetype(ReplyRouter::MaxWaitingPerSender));
}

void TestReplyRouter::answersKept_data() {
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("laterMs");    // the next reply to the name, after the answer
    QTest::addColumn<bool>("asksAgain"); // a new lookup, or the kept answer
    QTest::newRow("found, just before it goes") << true << 29999 << false;
    QTest::newRow("found, when it goes") << true << 30000 << true;
    QTest::newRow("failed, just before it goes") << false << 4999 << false;
    QTest::newRow("failed, when it goes") << false << 5000 << true;
}

// A name's answer serves the replies that follow for a while, a failure a shorter while than an
// address, and is then asked for again.
void TestReplyRouter::answersKept() {
    QFETCH(bool, found);
    QFETCH(int, laterMs);
    QFETCH(bool, asksAgain);
    Rig r;
    r.Send("dev.example", SenderA);
    QCOMPARE(r.Lookups.size(), size_t(1));
    if (found)
        r.R.Resolved(QStringLiteral("dev.example"), 0x7F000009u, {});
    else
        r.R.Resolved(QStringLiteral("dev.example"), std::nullopt, QStringLiteral("name not found"));
    r.Now += laterMs;
    r.Send("dev.example", SenderA);
    QCOMPARE(r.Lookups.size(), size_t(asksAgain ? 2 : 1));
    QCOMPARE(r.Outcomes.last(), asksAgain ? QStringLiteral("waiting")
                                : found   ? QStringLiteral("sent")
                                          : QStringLiteral("name not found"));
}

// However many names fail, the answers kept stay within MaxNames, and those that have gone make
// room first.
void TestReplyRouter::answersKeptAreBounded() {
    Rig r;
    const size_t names = ReplyRouter::MaxNames + 100;
    for (size_t i = 0; i < names; ++i)
        r.R.Resolved(QStringLiteral("n%1.example").arg(i), std::nullopt,
                     QStringLiteral("name not found"));
    QCOMPARE(r.R.Remembered(), ReplyRouter::MaxNames);
    r.Now += ReplyRouter::KeepFailedMs;
    r.R.Resolved(QStringLiteral("last.example"), std::nullopt, QStringLiteral("name not found"));
    QCOMPARE(r.R.Remembered(), size_t(1));
}

QTEST_GUILESS_MAIN(TestReplyRouter)
#include "tst_replyrouter.moc"
