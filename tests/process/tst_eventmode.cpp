// The bus worker's event timing on the real binary: woken by what happens instead of polling,
// it still keeps the quiet gap before every write, FIFO order, the resend after the reply
// timeout and the flush, and it waits for a closed port instead of trying it again and again.
// (The other tests of the gateway run in both timings: each NAME has its NAME_event.)

#include "Builders.h"
#include "Processes.h"
#include "TestPty.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

QByteArray Answer(const QByteArray& data) {
    return QByteArray("\x16\x02", 2) + char(2 + data.size()) + data;
}

// The device's side: when each byte came, on the test's clock.
struct TimedDevice {
    TestPty Pty;
    QElapsedTimer Clock;
    TimedDevice() { Clock.start(); }

    // Waits for needle among the bytes written so far; the time it was complete.
    std::optional<qint64> WaitFor(const QByteArray& needle, int timeoutMs) {
        if (!Pty.WaitFor(needle, timeoutMs)) return std::nullopt;
        return Clock.elapsed();
    }
    // Writes bytes; the time just before they were written. Their last byte cannot reach the
    // gateway any sooner, however long the test is kept from running after the write.
    qint64 Write(const QByteArray& bytes) {
        const qint64 before = Clock.elapsed();
        Pty.Write(bytes);
        return before;
    }
};

} // namespace

class TestEventMode : public QObject {
    Q_OBJECT
private slots:
    void gapBeforeEveryWrite();
    void fifoAcrossClients();
    void resendAfterTheTimeout();
    void flushStopsResends();
    void closedPortWaitsQuietly();
};

// The next request goes out no sooner than the gap after the device's last byte, however soon
// it is queued. 20 character times at 4800 baud: 41.7 ms.
void TestEventMode::gapBeforeEveryWrite() {
    TimedDevice dev;
    GatewayProcess gw;
    QVERIFY(gw.Start({dev.Pty.Argument(), "--timing", "event", "--gap", "20"}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient a, b;
    a.SendRequest(Hex("A1"));
    QVERIFY(dev.WaitFor(Hex("A1"), 10000));
    b.SendRequest(Hex("B2")); // queued while A waits
    QVERIFY(WaitUntil(
        [&] { return gw.CountOut([](const QString& l) { return l == BusLine("B2"); }) > 0; },
        10000));
    const qint64 answered = dev.Write(Answer(Hex("AA")));
    const std::optional<qint64> next = dev.WaitFor(Hex("A1 B2"), 10000);
    QVERIFY(next);
    QVERIFY2(*next - answered >= 41, qPrintable(QString::number(*next - answered)));
    QCOMPARE(a.Receive(10000).value_or(QByteArray()), ReplyDatagram(Answer(Hex("AA")).mid(1)));
}

// Requests of several clients go out in the order they came, one at a time, each answer to
// its own client.
void TestEventMode::fifoAcrossClients() {
    TestPty dev;
    GatewayProcess gw;
    QVERIFY(gw.Start({dev.Argument(), "--timing", "event"}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient clients[3];
    const QByteArray payloads[3] = {Hex("C1"), Hex("C2"), Hex("C3")};
    for (int i = 0; i < 3; ++i) {
        clients[i].SendRequest(payloads[i]);
        QVERIFY(gw.WaitOut(
            [&](const QString& l) {
                return l == BusLine(payloads[i].toHex(' ').toUpper().constData());
            },
            10000));
    }
    for (int i = 0; i < 3; ++i) {
        QVERIFY(dev.WaitFor(payloads[i], 10000));
        QCOMPARE(dev.Seen().count(payloads[i]), 1);
        QCOMPARE(dev.Seen().size(), i + 1); // nothing written before its turn
        dev.Write(Answer(payloads[i]));
        QCOMPARE(clients[i].Receive(10000).value_or(QByteArray()),
                 ReplyDatagram(Answer(payloads[i]).mid(1)));
    }
}

// An unanswered request is written again once the reply timeout from its write has passed,
// announced by its resend line, and no sooner.
void TestEventMode::resendAfterTheTimeout() {
    TimedDevice dev;
    GatewayProcess gw;
    QVERIFY(gw.Start({dev.Pty.Argument(), "--timing", "event", "--reply-timeout", "300"}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient client;
    // The first write comes after the request was sent: the resend must come a timeout after
    // that at the earliest, however late the test sees either.
    const qint64 sent = dev.Clock.elapsed();
    client.SendRequest(Hex("0D"));
    QVERIFY(dev.WaitFor(Hex("0D"), 10000));
    const std::optional<qint64> second = dev.WaitFor(Hex("0D 0D"), 10000);
    QVERIFY(second);
    QVERIFY2(*second - sent >= 300, qPrintable(QString::number(*second - sent)));
    QVERIFY(gw.WaitOut([](const QString& l) { return l == QLatin1String("*01 0D "); }, 10000));
    dev.Write(Answer(Hex("0D")));
    QCOMPARE(client.Receive(10000).value_or(QByteArray()), ReplyDatagram(Answer(Hex("0D")).mid(1)));
}

// A flush ends the resends at once, and the next request goes out as on a free bus.
void TestEventMode::flushStopsResends() {
    TestPty dev;
    GatewayProcess gw;
    QVERIFY(gw.Start({dev.Argument(), "--timing", "event", "--reply-timeout", "100"}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient client;
    client.SendRequest(Hex("0E"));
    QVERIFY(dev.WaitFor(Hex("0E 0E"), 10000));
    gw.Signal(SIGUSR1);
    // A request that came before the flush was handled goes with it: send until one goes out.
    bool out = false;
    for (int attempt = 0; attempt < 5 && !out; ++attempt) {
        client.SendRequest(Hex("0F"));
        out = dev.WaitFor(Hex("0F"), 3000);
    }
    QVERIFY(out);
    const qsizetype resends = dev.Seen().count(Hex("0E"));
    dev.Write(Answer(Hex("0F")));
    QCOMPARE(client.Receive(10000).value_or(QByteArray()), ReplyDatagram(Answer(Hex("0F")).mid(1)));
    // Three timeouts later nothing more of the flushed request has gone out.
    QTest::qWait(300);
    dev.Read(50);
    QCOMPARE(dev.Seen().count(Hex("0E")), resends);
    QVERIFY(dev.Seen().endsWith(Hex("0F")));
}

// With reply timeout 0 and a device that is not there, a request is refused once ("!") and then
// waits for the port to open: over a second the log gets a handful of lines, not a line for
// each try of a loop that tries the closed port again and again.
void TestEventMode::closedPortWaitsQuietly() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + dir.filePath(QStringLiteral("no-such-device")),
                      "--timing", "event", "--reply-timeout", "0"}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient client;
    QVERIFY(SendUntilLogged(gw, client, Hex("0C")));
    const auto refused = [](const QString& l) { return l.startsWith(QLatin1Char('!')); };
    QVERIFY(gw.WaitOut(refused, 10000));
    // A second for a loop to show; it ends at once when one does.
    WaitUntil([&] { return gw.Out().size() > 100; }, 1000);
    const QStringList out = gw.Out();
    QVERIFY2(out.size() <= 10, qPrintable(QString::number(out.size()) + " lines"));
    QCOMPARE(gw.CountOut(refused), 1);
    QCOMPARE(gw.CountOut(IsResendLine), 0);
    QVERIFY(gw.Running());
}

QTEST_MAIN(TestEventMode)
#include "tst_eventmode.moc"
