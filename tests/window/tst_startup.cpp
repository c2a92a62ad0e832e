// The gateway's start-up and shut-down: the state after Start, the command line, port 0 and the
// port dialog, ports that cannot be opened, what closing the window leaves behind, and the
// gateway on a thread of its own.

#include "Builders.h"
#include "Wait.h"
#include "WindowFixture.h"

#include "GatewayThread.h"
#include "SerialPort.h"
#include "SpinEdit.h"
#include "UdpClient.h"

#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QThread>
#include <QUdpSocket>

#include <functional>

namespace {

// A request reaches intake: counted, and its client known (the bus worker may take it at once).
bool IntakeWorks(WindowRig& rig) {
    const int64_t before = rig.Core().TxSentCount;
    UdpClient client;
    client.SendRequest(Hex("0102"));
    WaitUntil([&] { return rig.Core().TxSentCount > before; });
    return rig.Core().TxSentCount == before + 1 && rig.Core().PortRecCount == before + 1 &&
           rig.Core().Stats.Clients().size() == 1;
}

// Runs every call that the window has queued for the gateway so far: queued calls on one thread
// run in the order they were made.
bool QueuedCallsDone(QObject* gateway) {
    bool done = false;
    QMetaObject::invokeMethod(
        gateway, [&done] { done = true; }, Qt::QueuedConnection);
    return WaitUntil([&] { return done; });
}

bool CanBind3776() {
    QUdpSocket socket;
    return socket.bind(QHostAddress(QHostAddress::AnyIPv4), 3776,
                       QAbstractSocket::DontShareAddress);
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void stateAfterStartup();
    void portNumberFromCommandLine();
    void portZero_data();
    void portZero();
    void unopenablePortReportedOnce();
    void windowCloseShutsDown();
    void gatewayOnItsOwnThread();
};

void TestStartup::stateAfterStartup() {
    WindowRig rig;
    QSignalSpy lines(&rig.TheGateway, &Gateway::LogLines);
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    const Exchange& x = rig.Core();

    QVERIFY(x.TxTraceOn && x.RxTraceOn && x.PortTraceOn);
    QCOMPARE(x.TxSentCount, 0);
    QCOMPARE(x.RxRecCount, 0);
    QCOMPARE(x.PortRecCount, 0);
    QCOMPARE(x.PortTxCount, 0);
    QCOMPARE(rig.TheGateway.Configuration().PortNumber, uint8_t(1));
    QCOMPARE(x.Bus().ReplyTimeoutMs, 1000);
    QCOMPARE(rig.Part<SpinEdit>("ReplyTimeoutSpin")->Value(), 1000);
    QCOMPARE(x.Bus().State(), BusState::Idle);
    QVERIFY(!x.Bus().OnBus());
    QCOMPARE(x.Queue().Count(), 0);
    QVERIFY(x.Stats.Clients().empty());
    // Replies carry the gateway's own prefix.
    QCOMPARE(x.LocalAddress, std::string("127.0.0.1"));
    QCOMPARE(x.LocalPort, uint16_t(3777));
    QVERIFY(x.Running());
    QCOMPARE(x.Bus().Mode(), Timing::Classic);

    QVERIFY(rig.TheGateway.PortOpen());
    QCOMPARE(rig.TheGateway.Device(), rig.Pty.DevicePath());
    QVERIFY(rig.Listening);
    QVERIFY(rig.TheGateway.Listening());
    // Start-up writes neither the log nor the panels.
    QCOMPARE(rig.LogLines(), QStringList());
    QCOMPARE(rig.Panels(), (QStringList{"TxSent", "RxRec", "PortRec", "PortTx", "about"}));

    QVERIFY(IntakeWorks(rig));
    // The first lines the gateway has to say are those of the request.
    const QStringList intake{"<< 127.0.0.1 3777 01 02 ", ">> 01 02 "};
    QVERIFY(WaitUntil([&] { return rig.LogLines().size() >= 2; }));
    QCOMPARE(rig.LogLines(), intake);
    QCOMPARE(lines.value(0).value(0).toStringList(), intake);
}

void TestStartup::portNumberFromCommandLine() {
    // Whatever that port is on this machine, start-up takes its number and completes.
    WindowRig rig({QStringLiteral("-c:")});
    QCOMPARE(rig.TheGateway.Configuration().PortNumber, uint8_t(10));
    QCOMPARE(rig.TheGateway.Device(), SerialDeviceForNumber(10));
    QVERIFY(rig.Errors.size() <= 1);
    QVERIFY(rig.Core().Running());
    QVERIFY(rig.TheGateway.Listening());
}

void TestStartup::portZero_data() {
    QTest::addColumn<bool>("choose");
    QTest::newRow("dialog cancelled") << false;
    QTest::newRow("port chosen") << true;
}

// Port 0 names no device. The desktop program asks for one before the gateway starts; a gateway
// started without one says so and runs all the same. The port's "set" asks in the dialog first,
// and hands the gateway the port chosen, if any, only once the operator has answered.
void TestStartup::portZero() {
    QFETCH(bool, choose);

    TestPty pty;
    WindowRig rig({QStringLiteral("-c0")});
    QCOMPARE(rig.ErrorTexts(), QStringList{QStringLiteral("No serial port selected")});
    QVERIFY(!rig.TheGateway.PortOpen());
    // Start-up went on regardless.
    QVERIFY(rig.Core().Running());
    QCOMPARE(rig.Core().Bus().ReplyTimeoutMs, 1000);
    QVERIFY(rig.TheGateway.Listening());
    QVERIFY(IntakeWorks(rig));
    QVERIFY(rig.ShowAndWait());

    QSignalSpy portState(&rig.TheGateway, &Gateway::PortStateChanged);
    bool dialogShown = false;
    qsizetype errorsMeanwhile = -1;
    qsizetype portStatesMeanwhile = -1;
    int64_t takenMeanwhile = -1;
    OnModalDialog([&](QDialog* dialog) {
        dialogShown = true;
        // Closed whatever the checks below find, so a failure cannot leave the test waiting.
        const auto close = qScopeGuard([dialog] {
            if (dialog->isVisible()) dialog->reject();
        });
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select Port"));
        QCOMPARE(dialog->parentWidget(), static_cast<QWidget*>(&rig.Window));
        // The gateway serves on while the operator chooses.
        UdpClient client;
        client.SendRequest(Hex("0405"));
        WaitUntil([&] { return rig.Core().PortRecCount == 2; });
        takenMeanwhile = rig.Core().PortRecCount;
        errorsMeanwhile = rig.Errors.size();
        portStatesMeanwhile = portState.size();
        if (!choose) return;
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("PortList"));
        QVERIFY(list);
        auto* item = new QListWidgetItem(pty.DevicePath(), list);
        item->setData(Qt::UserRole, pty.DevicePath());
        list->setCurrentItem(item);
        dialog->accept();
    });
    QTest::mouseClick(rig.Part<QPushButton>("ReopenPortButton"), Qt::LeftButton);
    QVERIFY(dialogShown);
    QCOMPARE(takenMeanwhile, int64_t(2));
    // Not asked while the dialog was open.
    QCOMPARE(errorsMeanwhile, 1);
    QCOMPARE(portStatesMeanwhile, 0);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));

    if (!choose) {
        QCOMPARE(rig.ErrorTexts().value(1), QStringLiteral("No serial port selected"));
        QVERIFY(WaitUntil([&] { return rig.Boxes.Texts.size() == 2; }));
        QCOMPARE(rig.Boxes.Texts, rig.ErrorTexts());
        QVERIFY(!rig.TheGateway.PortOpen());
        QCOMPARE(portState.size(), 0);
        return;
    }
    QVERIFY(rig.TheGateway.PortOpen());
    QCOMPARE(rig.TheGateway.Device(), pty.DevicePath());
    QCOMPARE(portState.size(), 1);
    QCOMPARE(portState[0], (QList<QVariant>{true, pty.DevicePath()}));
    QCOMPARE(rig.Errors.size(), 1);
    // The request that waited for a port goes out on the one chosen.
    QCOMPARE(ReadBus(pty, 2), Hex("0102"));
}

void TestStartup::unopenablePortReportedOnce() {
    WindowRig rig({QStringLiteral("-c/dev/nonexistent")});
    QCOMPARE(rig.Errors.size(), 1);
    QVERIFY(rig.ErrorTexts()[0].contains(QLatin1String("/dev/nonexistent")));
    // The window shows the report in a box.
    QVERIFY(WaitUntil([&] { return rig.Boxes.Texts.size() == 1; }));
    QCOMPARE(rig.Boxes.Texts, rig.ErrorTexts());
    QVERIFY(!rig.TheGateway.PortOpen());

    QVERIFY(rig.Core().Running());
    QCOMPARE(rig.Core().Bus().State(), BusState::Idle);
    QVERIFY(rig.TheGateway.Listening());
    QVERIFY(IntakeWorks(rig));
    // The worker's write to the closed port neither ends it nor reaches the error report.
    QVERIFY(WaitUntil([&] { return rig.CountLines(QStringLiteral("! ")) >= 1; }));
    QCOMPARE(rig.LogLines().filter(QStringLiteral("! ")).value(0),
             QStringLiteral("! Serial port /dev/nonexistent is not open"));
    QVERIFY(rig.Core().Running());
    QCOMPARE(rig.Errors.size(), 1);
    QCOMPARE(rig.Boxes.Texts.size(), 1);
}

// Closing the window shuts the gateway down, as the desktop program does: the bus worker ends,
// the serial port and the UDP server close, and nothing more goes to the bus.
void TestStartup::windowCloseShutsDown() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.ShowAndWait());
    QSignalSpy closed(&rig.Window, &MainWindow::Closed);
    QObject::connect(&rig.Window, &MainWindow::Closed, &rig.TheGateway, &Gateway::Stop);
    // A request on the bus keeps the worker busy while the window closes.
    rig.Part<SpinEdit>("ReplyTimeoutSpin")->SetValue(100);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QCOMPARE(rig.Core().Bus().ReplyTimeoutMs, 100);
    UdpClient client;
    client.SendRequest(Hex("0607"));
    QByteArray bus = ReadBus(rig.Pty, 2);
    QVERIFY(bus.startsWith(Hex("0607")));

    QVERIFY(rig.Window.close());
    QCOMPARE(closed.count(), 1);
    QVERIFY(!rig.Core().Running());
    QVERIFY(!rig.TheGateway.PortOpen());
    QVERIFY(!rig.TheGateway.Listening());
    // Port 3776 is free again.
    QVERIFY(CanBind3776());

    // Every write made is announced first (the resends by their lines), and the lines of the
    // last pass went out at the shut-down: a few reply timeouts later the bus has seen those
    // writes and no more.
    const qsizetype resends = rig.CountLines(QStringLiteral("*"));
    RunLoopFor(600);
    bus += rig.Pty.Read(0);
    QCOMPARE(rig.CountLines(QStringLiteral("*")), resends);
    QCOMPARE(bus, Hex("0607").repeated(1 + resends));

    // Nothing is freed: what start-up made outlives the shut-down.
    QVERIFY(rig.Core().Bus().OnBus());
    QCOMPARE(rig.Core().Bus().OnBus()->Payload, Hex("0607"));
    QCOMPARE(rig.Core().Stats.Clients().size(), size_t(1));
    QVERIFY(rig.Errors.isEmpty());
}

// The gateway made, run, stopped and destroyed on a thread of its own; Start and Stop have
// done their work when they return.
void TestStartup::gatewayOnItsOwnThread() {
    TestPty pty;
    QThread* const mainThread = QThread::currentThread();
    bool destroyedOnItsThread = false;
    bool threadEnded = false;
    {
        GatewayThread gateway(ParseSettings({pty.Argument()}).Values);
        Gateway* g = gateway.Get();
        QThread* const own = g->thread();
        QVERIFY(own != mainThread);
        QVERIFY(own->isRunning());
        const auto onItsThread = [g](const std::function<void()>& f) {
            QMetaObject::invokeMethod(g, f, Qt::BlockingQueuedConnection);
        };
        // Its parts are made with it, on its thread.
        bool partsOnItsThread = false;
        onItsThread([&] {
            const QList<QObject*> parts = g->findChildren<QObject*>();
            partsOnItsThread =
                !parts.isEmpty() && std::all_of(parts.begin(), parts.end(),
                                                [&](QObject* o) { return o->thread() == own; });
        });
        QVERIFY(partsOnItsThread);
        QObject::connect(g, &QObject::destroyed, [&destroyedOnItsThread, own, mainThread] {
            destroyedOnItsThread = QThread::currentThread() == own && own != mainThread;
        });
        QObject::connect(own, &QThread::finished, [&threadEnded] { threadEnded = true; });

        QVERIFY(gateway.Start());
        bool listening = false;
        bool open = false;
        bool running = false;
        onItsThread([&] {
            listening = g->Listening();
            open = g->PortOpen();
            running = g->Core().Running();
        });
        QVERIFY(listening && open && running);
        QVERIFY(!CanBind3776());

        // A request goes to the device and its reply to the client.
        UdpClient client;
        client.SendRequest(Hex("0C0D"));
        QCOMPARE(pty.ReadExactly(2, 10000), Hex("0C0D"));
        pty.Write(DeviceFrame(Hex("66")));
        QCOMPARE(client.Receive(10000), ReplyDatagram(GatewayFrame(Hex("66"))));

        gateway.Stop();
        onItsThread([&] {
            listening = g->Listening();
            open = g->PortOpen();
            running = g->Core().Running();
        });
        QVERIFY(!listening && !open && !running);
        QVERIFY(CanBind3776());
    }
    QVERIFY(destroyedOnItsThread);
    QVERIFY(threadEnded);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
