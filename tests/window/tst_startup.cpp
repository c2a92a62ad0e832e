// The gateway's start-up and shut-down: the state after construction, the command line, the
// port dialog and ports that cannot be opened, and what closing the window leaves behind.

#include "WindowFixture.h"

#include "CommThread.h"
#include "Exchange.h"
#include "MyMsgQueue.h"
#include "RemoteDevice.h"
#include "TestPty.h"
#include "TestUdp.h"
#include "platform/SerialPort.h"
#include "platform/SpinEdit.h"
#include "platform/StatusBar.h"
#include "platform/UdpClient.h"
#include "platform/UdpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <functional>

namespace {

// Runs action on the first modal dialog that appears, from inside the dialog's own event loop.
void OnModalDialog(const std::function<void(QDialog*)>& action) {
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        poll->stop();
        poll->deleteLater();
        action(dialog);
    });
    poll->start();
}

// A request reaches intake: counted and queued (the bus worker may take it at once).
bool IntakeWorks(TForm1& form) {
    TestClient client;
    client.SendRequest(Hex("0102"));
    QElapsedTimer timer;
    timer.start();
    while (form.Exchange->TxSentCount == 0 && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return form.Exchange->TxSentCount == 1 && form.Exchange->PortRecCount == 1 &&
           form.Exchange->PeerList().Held() == 1;
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { SetHeadlessReports(true); }

    void stateAfterStartup();
    void portNumberFromCommandLine();
    void portDialogCancelled();
    void unopenablePortReportedOnce();
    void formCloseShutsDown();
};

void TestStartup::stateAfterStartup() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));

    QVERIFY(form.Exchange->TxTraceOn && form.Exchange->RxTraceOn && form.Exchange->PortTraceOn);
    QCOMPARE(form.Exchange->TxSentCount, 0);
    QCOMPARE(form.Exchange->RxRecCount, 0);
    QCOMPARE(form.Exchange->PortRecCount, 0);
    QCOMPARE(form.Exchange->PortTxCount, 0);
    QCOMPARE(form.PortNumber, uint8_t(1));
    QCOMPARE(ExchangeState.ReplyTimeout.load(), 1000);
    QCOMPARE(form.Timeoutspin->Value(), 1000);
    QVERIFY(ExchangeState.BusFree.load());

    QVERIFY(form.Exchange);
    QCOMPARE(form.Exchange->Queue().Count(), 0);
    QCOMPARE(form.Exchange->PeerList().Held(), size_t(0));
    QVERIFY(form.Device);
    QCOMPARE(form.Device->Client, form.UDPC);
    QCOMPARE(form.Device->Server, form.UDPS);
    QCOMPARE(form.Device->LocalIP, Str255("127.0.0.1"));
    QCOMPARE(form.Device->RemoteIP, Str255("127.0.0.1"));
    QCOMPARE(form.Device->RemotePort, uint16_t(3776));
    QCOMPARE(form.Device->LocalPort, uint16_t(3777));

    QVERIFY(BusWorker);
    QVERIFY(BusWorker->isRunning());
    QCOMPARE(ExchangeState.MsgQueue, &form.Exchange->Queue());
    QVERIFY(ExchangeState.ComPort);
    QVERIFY(ExchangeState.LogMemo);

    QVERIFY(form.sp->Open());
    QCOMPARE(form.sp->DeviceName(), pty.DevicePath());
    QVERIFY(form.UDPC->Active());
    QVERIFY(form.UDPS->Active());
    // Start-up writes neither the log nor the panels.
    QCOMPARE(LogLines(form), QStringList());
    QCOMPARE(form.StatusBar1->PanelText(0), QStringLiteral("TxSent"));
    QCOMPARE(form.StatusBar1->PanelText(3), QStringLiteral("PortTx"));

    QVERIFY(IntakeWorks(form));
}

void TestStartup::portNumberFromCommandLine() {
    // Whatever that port is on this machine, start-up takes its number and completes.
    ReportCatcher reports;
    TForm1 form({QStringLiteral("-c:")});
    QCOMPARE(form.PortNumber, uint8_t(10));
    QCOMPARE(int(form.sp->ComNumber), 10);
    QCOMPARE(form.sp->DeviceName(), SerialDeviceForNumber(10));
    QVERIFY(reports.Messages.size() <= 1);
    QVERIFY(BusWorker && BusWorker->isRunning());
    if (form.sp->Open()) form.sp->SetOpen(false);
}

void TestStartup::portDialogCancelled() {
    SetHeadlessReports(false);
    ReportCatcher reports;
    bool dialogShown = false;
    int datagramsSeen = -1;
    OnModalDialog([&](QDialog* dialog) {
        dialogShown = true;
        // Closed whatever the checks below find, so a failure cannot leave start-up waiting.
        const auto close = qScopeGuard([dialog] { dialog->reject(); });
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select Port"));
        // The window under construction owns the dialog; a datagram now meets no queue yet.
        auto* form = qobject_cast<TForm1*>(dialog->parentWidget());
        QVERIFY(form);
        datagramsSeen = 0;
        const TUdpServer::ReadEvent intake = form->UDPS->OnUDPRead;
        form->UDPS->OnUDPRead = [&datagramsSeen, intake](TUdpServer* s, QIODevice& d,
                                                         const TUdpServer::Binding& b) {
            ++datagramsSeen;
            intake(s, d, b);
        };
        TestClient client;
        client.SendRequest(Hex("0405"));
        QTRY_COMPARE_WITH_TIMEOUT(datagramsSeen, 1, 10000);
    });

    TForm1 form({QStringLiteral("-c0")});
    QVERIFY(dialogShown);
    QCOMPARE(datagramsSeen, 1);
    QCOMPARE(form.PortNumber, uint8_t(0));
    QCOMPARE(reports.Messages.size(), 1);
    QVERIFY(!form.sp->Open());

    // The early datagram left nothing behind.
    QCOMPARE(form.Exchange->PeerList().Held(), size_t(0));
    QCOMPARE(form.Exchange->Queue().Count(), 0);
    QCOMPARE(form.Exchange->TxSentCount, 0);
    QCOMPARE(form.Exchange->PortRecCount, 0);
    QCOMPARE(LogLines(form), QStringList());

    // Start-up went on regardless.
    QVERIFY(BusWorker && BusWorker->isRunning());
    QCOMPARE(ExchangeState.ReplyTimeout.load(), 1000);
    QVERIFY(IntakeWorks(form));
}

void TestStartup::unopenablePortReportedOnce() {
    ReportCatcher reports;
    TForm1 form({QStringLiteral("-c/dev/nonexistent")});
    QCOMPARE(reports.Messages.size(), 1);
    QVERIFY(reports.Messages[0].contains(QLatin1String("/dev/nonexistent")));
    QVERIFY(!form.sp->Open());

    QVERIFY(BusWorker && BusWorker->isRunning());
    QVERIFY(ExchangeState.BusFree.load());
    QCOMPARE(ExchangeState.MsgQueue, &form.Exchange->Queue());
    QVERIFY(form.Device);
    QVERIFY(IntakeWorks(form));
    // The worker's write to the closed port neither ends it nor reaches the error report.
    QTRY_VERIFY_WITH_TIMEOUT(CountLines(form, QStringLiteral("! ")) >= 1, 10000);
    QVERIFY(BusWorker->isRunning());
    QCOMPARE(reports.Messages.size(), 1);
}

void TestStartup::formCloseShutsDown() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));
    QSignalSpy closed(&form, &TForm1::Closed);
    // A request on the bus keeps the worker busy while the window closes.
    form.Timeoutspin->SetValue(100);
    TestClient client;
    client.SendRequest(Hex("0607"));
    QCOMPARE(ReadBus(pty, 2, 10000), Hex("0607"));

    QVERIFY(form.close());
    QCOMPARE(closed.count(), 1);
    QVERIFY(BusWorker->isFinished());
    QVERIFY(!form.sp->Open());
    QVERIFY(!form.UDPC->Active());
    QVERIFY(!form.UDPS->Active());
    // Port 3776 is free again.
    QUdpSocket socket;
    QVERIFY(
        socket.bind(QHostAddress(QHostAddress::AnyIPv4), 3776, QAbstractSocket::DontShareAddress));
    // Nothing is freed: the objects of start-up outlive the shut-down.
    QVERIFY(form.Exchange && form.Device);
    QCOMPARE(form.Exchange->PeerList().Held(), size_t(1));
    QVERIFY(reports.Messages.isEmpty());
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
