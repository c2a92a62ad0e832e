// The operator window: its controls as laid out, the about text, the trace switches, the queue
// flush, the spin edits, the resize rule, the counter panels, the log and the two "set" buttons,
// each reaching the gateway; and the window on its own thread beside a gateway on another,
// which a busy window does not hold up.

#include "Builders.h"
#include "Wait.h"
#include "WindowFixture.h"

#include "ClickLabel.h"
#include "GatewayThread.h"
#include "SpinEdit.h"
#include "UdpClient.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

QString Caption(QWidget* w) {
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* s = qobject_cast<SpinEdit*>(w)) return s->Text();
    if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return t->toPlainText();
    return {};
}

QStringList AboutText(int serverPort) {
    return {
        QStringLiteral("This Application waits for UDP messages to appear on "),
        QStringLiteral("port %1. The assumed format").arg(serverPort),
        QStringLiteral("is : IP(string)+ chr(0)+ port as low/highbyte+chr(0)+serialmsg"),
        QStringLiteral("The reply is sent to there, also prefixed with IP and port"),
        QStringLiteral("The serialport can be choosen from the commandline -cN "),
    };
}

// Types text into a spin edit in place of what it shows, as an operator would.
void TypeInto(SpinEdit* spin, const QString& text) {
    spin->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(spin, Qt::Key_Backspace);
    QTest::keyClicks(spin, text);
}

// What a spin edit acts on: the gateway's reply timeout, the log's font size, or nothing but
// itself.
int Effect(WindowRig& rig, SpinEdit* spin) {
    if (spin->objectName() == QLatin1String("ReplyTimeoutSpin"))
        return rig.Core().Bus().ReplyTimeoutMs;
    if (spin->objectName() == QLatin1String("FontSizeSpin")) return rig.Log()->font().pointSize();
    return spin->Value();
}

// Waits until the spin edit's effect has reached the gateway (the window calls it through the
// event loop), then says what it is.
int EffectOnceSettled(WindowRig& rig, SpinEdit* spin, int expected) {
    WaitUntil([&] { return Effect(rig, spin) == expected; }, 5000);
    return Effect(rig, spin);
}

void Tick(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
}

// A figure of the gateway's metrics text, or -1 when it has none of that name.
double Figure(const Gateway& gateway, const QByteArray& name) {
    for (const QByteArray& line : gateway.MetricsNow().split('\n'))
        if (line.startsWith(name + ' ')) return line.mid(name.size() + 1).toDouble();
    return -1;
}

// Runs every call that the window has queued for the gateway so far: queued calls on one thread
// run in the order they were made.
bool QueuedCallsDone(QObject* gateway) {
    bool done = false;
    QMetaObject::invokeMethod(
        gateway, [&done] { done = true; }, Qt::QueuedConnection);
    return WaitUntil([&] { return done; });
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void window();
    void tabOrder();
    void spinEdits_data();
    void spinEdits();

    void aboutPress_data();
    void aboutPress();
    void aboutFollowsServerPortSpin();

    void traceSwitches_data();
    void traceSwitches();
    void resendLineIgnoresSwitches();
    void logTimeBeforeEachLine();
    void stoploopDropsQueue();

    void spinArrows_data();
    void spinArrows();
    void spinTyping_data();
    void spinTyping();
    void typingRejectsLetters();

    void resize_data();
    void resize();

    void panelsCountUp();
    void clientsPage();
    void doubleClickEmptiesLog();

    void comPortSet_data();
    void comPortSet();
    void comPortSetReportsUnopenablePort();
    void portErrorClosesWhenThePortOpens();
    void portSpinShowsTheDevice_data();
    void portSpinShowsTheDevice();
    void comPortSetOpensWhatIsShown();
    void portBoxShowsTheDevicesName();
    void clientsPageFillsWiderWindow();
    void serverSetRestartsListening();
    void serverSetReportsPortTaken();

    void busyWindowHoldsUpNoExchange();
};

void TestWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");

    auto row = [](const char* name, const char* parent, QRect geometry, const char* caption) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(parent) << geometry
                            << QString::fromLatin1(caption);
    };
    row("PortBox", "MainWindow", {0, 0, 113, 49}, "COMPort");
    // The device the gateway was started on, the test's pseudo-terminal.
    row("PortSpin", "PortBox", {8, 16, 49, 22}, "<device>");
    row("ReopenPortButton", "PortBox", {64, 16, 41, 22}, "set");
    row("ServerBox", "MainWindow", {120, 0, 193, 49}, "Quorvane");
    row("ServerPortLabel", "ServerBox", {8, 24, 49, 13}, "Serverport");
    row("ServerPortSpin", "ServerBox", {64, 16, 57, 22}, "3776");
    row("RestartServerButton", "ServerBox", {128, 16, 51, 22}, "set");
    row("TimeoutBox", "MainWindow", {320, 0, 81, 49}, "timeout");
    row("ReplyTimeoutSpin", "TimeoutBox", {8, 16, 65, 22}, "1000");
    row("Counters", "MainWindow", {0, 221, 403, 19}, "");
    row("Pages", "MainWindow", {2, 48, 399, 169}, "");
    // The page fills the page control; its caption is the tab's.
    row("LogPage", "Pages", {}, "DebugLog");
    row("TxTraceBox", "LogPage", {0, 0, 65, 17}, "TxTrace");
    row("RxTraceBox", "LogPage", {88, 0, 65, 17}, "RxTrace");
    row("PortTraceBox", "LogPage", {176, 0, 73, 17}, "TracePort");
    row("FontSizeSpin", "LogPage", {272, 0, 41, 22}, "9");
    row("FlushLabel", "LogPage", {336, 0, 40, 13}, "stoploop");
    row("Log", "LogPage", {0, 28, 391, 105}, "");
    row("ClientsPage", "Pages", {}, "Clients");
    row("ClientsTable", "ClientsPage", {}, "");
}

void TestWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    auto* w = rig.Window.findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));

    QString shown = Caption(w);
    if (auto* pages = qobject_cast<QTabWidget*>(rig.Window.findChild<QWidget*>(parent))) {
        // The debug log's page first and in front; the clients' page beside it.
        QCOMPARE(pages->count(), 2);
        QCOMPARE(pages->widget(name == QLatin1String("LogPage") ? 0 : 1), w);
        QCOMPARE(pages->currentIndex(), 0);
        shown = pages->tabText(pages->indexOf(w));
    } else {
        QVERIFY(w->parentWidget());
        QCOMPARE(w->parentWidget()->objectName(), parent);
    }
    if (qobject_cast<QLabel*>(w)) {
        // A label grows to its caption where the face is wider than the laid-out one.
        QCOMPARE(w->pos(), geometry.topLeft());
        QCOMPARE(w->height(), geometry.height());
        QVERIFY(w->width() >= geometry.width());
        QVERIFY(w->width() >= w->sizeHint().width());
    } else if (geometry.isValid()) {
        QCOMPARE(w->geometry(), geometry);
    }
    if (caption == QLatin1String("<device>")) caption = rig.Pty.DevicePath();
    QCOMPARE(shown, caption);
    // Only the font size control explains itself, and the port spin edit names a path that
    // may not fit it.
    QCOMPARE(w->toolTip(), name == QLatin1String("FontSizeSpin") ? QStringLiteral("fontsize")
                           : name == QLatin1String("PortSpin")   ? rig.Pty.DevicePath()
                                                                 : QString());
}

void TestWindow::window() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    MainWindow& w = rig.Window;
    // The title shows what runs: the device, the line and the UDP port.
    QCOMPARE(w.windowTitle(),
             QStringLiteral("Quorvane - %1 4800 8N1 - UDP 3776").arg(rig.Pty.DevicePath()));
    QCOMPARE(w.size(), QSize(MainWindow::MinClientWidth, MainWindow::MinClientHeight));
    QCOMPARE(w.pos(), QPoint(236, 105));
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(w.font().families().value(0), QStringLiteral("MS Sans Serif"));
    QCOMPARE(w.font().pointSize(), 8);

    for (QWidget* child : w.findChildren<QWidget*>()) {
        if (child->objectName() != QLatin1String("FontSizeSpin") &&
            child->objectName() != QLatin1String("PortSpin"))
            QVERIFY2(child->toolTip().isEmpty(), qPrintable(child->objectName()));
    }
    for (const char* name : {"TxTraceBox", "RxTraceBox", "PortTraceBox"})
        QVERIFY2(rig.Part<QCheckBox>(name)->isChecked(), name);
    QCOMPARE(rig.Part<ClickLabel>("FlushLabel")->focusPolicy(), Qt::NoFocus);

    const QFont log = rig.Log()->font();
    QCOMPARE(log.family(), QStringLiteral("Courier New"));
    QCOMPARE(log.pointSize(), 9);
    QCOMPARE(rig.Log()->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(!rig.Log()->isReadOnly());
    QVERIFY(rig.Log()->toPlainText().isEmpty());
}

// Tab goes through the controls in their laid-out order.
void TestWindow::tabOrder() {
    WindowRig rig;
    QVERIFY(rig.Activate());
    const QStringList order = {
        "PortSpin", "ReopenPortButton", "ServerPortSpin", "RestartServerButton", "ReplyTimeoutSpin",
        "Pages",    "TxTraceBox",       "RxTraceBox",     "PortTraceBox",        "FontSizeSpin",
        "Log"};
    // The control that has the focus, or whose part (a spin edit's text, the tab bar) has it.
    const auto focused = [&]() -> QString {
        for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
            if (order.contains(w->objectName())) return w->objectName();
        return QStringLiteral("(none)");
    };
    rig.Part<QWidget>("PortSpin")->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(focused(), order.first());
    for (qsizetype i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_COMPARE(focused(), order[i]);
    }
}

void TestWindow::spinEdits_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("step");

    // It shows the pseudo-terminal's path, which counts as its minimum.
    QTest::newRow("PortSpin") << "PortSpin" << 0 << 0 << 0 << 1;
    QTest::newRow("ServerPortSpin") << "ServerPortSpin" << 3776 << 0 << 0 << 1;
    QTest::newRow("ReplyTimeoutSpin") << "ReplyTimeoutSpin" << 1000 << 0 << 10000 << 100;
    QTest::newRow("FontSizeSpin") << "FontSizeSpin" << 9 << 6 << 14 << 1;
}

void TestWindow::spinEdits() {
    QFETCH(QString, name);
    QFETCH(int, value);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, step);

    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    auto* spin = rig.Window.findChild<SpinEdit*>(name);
    QVERIFY(spin);
    QCOMPARE(spin->Value(), value);
    QCOMPARE(spin->MinValue, minimum);
    QCOMPARE(spin->MaxValue, maximum);
    QCOMPARE(spin->Increment, step);
}

void TestWindow::aboutPress_data() {
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("about");

    QTest::newRow("x 360") << 360 << 9 << Qt::LeftButton << false;
    QTest::newRow("x 361") << 361 << 9 << Qt::LeftButton << true;
    QTest::newRow("x 380 right") << 380 << 9 << Qt::RightButton << true;
    QTest::newRow("x 399") << 399 << 9 << Qt::LeftButton << true;
    QTest::newRow("x 399 middle") << 399 << 9 << Qt::MiddleButton << true;
    QTest::newRow("x 399 bottom edge") << 399 << 17 << Qt::LeftButton << true;
    QTest::newRow("x 400") << 400 << 9 << Qt::LeftButton << false;
    QTest::newRow("x 400 right") << 400 << 9 << Qt::RightButton << false;
    QTest::newRow("x 450, widened window") << 450 << 9 << Qt::LeftButton << false;
    QTest::newRow("x 10, TxSent panel") << 10 << 9 << Qt::LeftButton << false;
}

void TestWindow::aboutPress() {
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, about);

    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.ShowAndWait());
    StatusBar* bar = rig.Counters();
    if (x >= bar->width()) {
        rig.Window.resize(x + 50, rig.Window.height());
        QTRY_COMPARE(bar->width(), x + 50);
    }

    // Through the window, as a real press arrives: whatever child of the bar lies under the
    // point (its size grip) must not swallow it.
    const QPoint at = bar->mapTo(&rig.Window, QPoint(x, y));
    QTest::mouseClick(rig.Window.windowHandle(), button, {}, at);
    const QStringList lines = rig.LogLines();
    if (!about) {
        QCOMPARE(lines, QStringList());
        return;
    }
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.mid(0, 5), AboutText(3776));
    QVERIFY(lines[5].startsWith(QLatin1String("http")));

    // Every press appends the text again.
    QTest::mouseClick(rig.Window.windowHandle(), button, {}, at);
    const QStringList twice = rig.LogLines();
    QCOMPARE(twice.size(), 12);
    QCOMPARE(twice.mid(6), lines);
}

void TestWindow::aboutFollowsServerPortSpin() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.Activate());
    auto* serverPort = rig.Part<SpinEdit>("ServerPortSpin");

    TypeInto(serverPort, QStringLiteral("1234"));
    QTest::mouseClick(rig.Counters(), Qt::LeftButton, {}, QPoint(370, 9));
    QCOMPARE(rig.LogLines().value(1), QStringLiteral("port 1234. The assumed format"));

    // Text that is not a number shows the control's minimum.
    rig.Log()->Clear();
    TypeInto(serverPort, QString());
    QTest::mouseClick(rig.Counters(), Qt::LeftButton, {}, QPoint(370, 9));
    QCOMPARE(rig.LogLines().value(1), QStringLiteral("port 0. The assumed format"));
    QVERIFY(rig.Errors.isEmpty());
}

void TestWindow::traceSwitches_data() {
    QTest::addColumn<QStringList>("untick");
    QTest::addColumn<QStringList>("lines");

    // One request answered: what each switch lets into the log ("%1" is the client's port).
    const QString intake = QStringLiteral("<< 127.0.0.1 3777 01 10 20 ");    // TracePort
    const QString toBus = QStringLiteral(">> 01 10 20 ");                    // TxTrace
    const QString fromBus = QStringLiteral("<< 02 05 AA BB CC ");            // RxTrace
    const QString reply = QStringLiteral(">> 127.0.0.1 %1 02 05 AA BB CC "); // TracePort

    QTest::newRow("all on") << QStringList{} << QStringList{intake, toBus, fromBus, reply};
    QTest::newRow("TxTrace off") << QStringList{"TxTraceBox"}
                                 << QStringList{intake, fromBus, reply};
    QTest::newRow("RxTrace off") << QStringList{"RxTraceBox"} << QStringList{intake, toBus, reply};
    QTest::newRow("TracePort off") << QStringList{"PortTraceBox"} << QStringList{toBus, fromBus};
    QTest::newRow("all off") << QStringList{"TxTraceBox", "RxTraceBox", "PortTraceBox"}
                             << QStringList{};
}

// Each check box keeps its trace switch equal to itself, and the switch lets exactly its own
// lines into the log.
void TestWindow::traceSwitches() {
    QFETCH(QStringList, untick);
    QFETCH(QStringList, lines);

    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.ShowAndWait());
    for (const QString& name : untick) {
        auto* box = rig.Part<QCheckBox>(qPrintable(name));
        QVERIFY(box);
        Tick(box);
        QVERIFY(!box->isChecked());
    }
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QCOMPARE(rig.Core().TxTraceOn, !untick.contains("TxTraceBox"));
    QCOMPARE(rig.Core().RxTraceOn, !untick.contains("RxTraceBox"));
    QCOMPARE(rig.Core().PortTraceOn, !untick.contains("PortTraceBox"));

    UdpClient client;
    client.SendRequest(Hex("011020"));
    QCOMPARE(ReadBus(rig.Pty, 3), Hex("011020"));
    rig.Pty.Write(DeviceFrame(Hex("AABBCC")));
    QVERIFY(client.Receive(10000));
    // The lines and the counters of a pass come together.
    QVERIFY(WaitUntil([&] { return rig.Counters()->PanelText(3) == QLatin1String("PortTx 1"); }));
    for (QString& line : lines)
        line.replace(QLatin1String("%1"), QString::number(client.Port()));
    QCOMPARE(rig.LogLines(), lines);

    // Ticked again, each switch follows its box back.
    for (const QString& name : untick)
        Tick(rig.Part<QCheckBox>(qPrintable(name)));
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QVERIFY(rig.Core().TxTraceOn && rig.Core().RxTraceOn && rig.Core().PortTraceOn);
    QVERIFY(rig.Errors.isEmpty());
}

// With --log-time on, the window's log shows the time each line was made before the line.
void TestWindow::logTimeBeforeEachLine() {
    WindowRig rig({}, 0, {QStringLiteral("--log-time"), QStringLiteral("on")});
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.ShowAndWait());
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    UdpClient client;
    client.SendRequest(Hex("011020"));
    QCOMPARE(ReadBus(rig.Pty, 3), Hex("011020"));
    rig.Pty.Write(DeviceFrame(Hex("AABBCC")));
    QVERIFY(client.Receive(10000));
    QVERIFY(WaitUntil([&] { return rig.LogLines().size() >= 4; }));
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    const QStringList lines = rig.LogLines();
    QCOMPARE(lines.size(), 4);
    for (const QString& line : lines) {
        const QDateTime at = QDateTime::fromString(line.section(u' ', 0, 0), Qt::ISODateWithMs);
        QVERIFY2(at.isValid() && at.timeSpec() == Qt::UTC && at >= before && at <= after,
                 qPrintable(line));
    }
    QCOMPARE(lines.at(1).section(u' ', 1), QStringLiteral(">> 01 10 20 "));
}

void TestWindow::resendLineIgnoresSwitches() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.ShowAndWait());
    for (const char* name : {"TxTraceBox", "RxTraceBox", "PortTraceBox"})
        Tick(rig.Part<QCheckBox>(name));
    rig.Part<SpinEdit>("ReplyTimeoutSpin")->SetValue(100);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QVERIFY(!rig.Core().TxTraceOn && !rig.Core().RxTraceOn && !rig.Core().PortTraceOn);
    QCOMPARE(rig.Core().Bus().ReplyTimeoutMs, 100);

    UdpClient client;
    const QByteArray payload = Hex("01030010");
    client.SendRequest(payload);
    // The request and two resends reach the bus; only the resends are logged.
    QCOMPARE(ReadBus(rig.Pty, 3 * payload.size(), 20000), payload + payload + payload);
    QVERIFY(WaitUntil([&] { return rig.LogLines().size() >= 2; }));
    const QStringList lines = rig.LogLines();
    for (const QString& line : lines)
        QCOMPARE(line, QStringLiteral("*04 01 03 00 10 "));
    QTest::mouseClick(rig.Part<ClickLabel>("FlushLabel"), Qt::LeftButton);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
}

// The label flushes: queued requests are dropped and the bus is free. What the bus does after
// a flush is tested end to end.
void TestWindow::stoploopDropsQueue() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.ShowAndWait());

    UdpClient client;
    const QByteArray first = Hex("0A01");
    client.SendRequest(first);
    client.SendRequest(Hex("0B02"));
    client.SendRequest(Hex("0C03"));
    // The first is on the bus, the other two wait behind it.
    QCOMPARE(ReadBus(rig.Pty, first.size(), 20000), first);
    QVERIFY(WaitUntil([&] { return rig.Core().Queue().Count() == 2; }));
    QCOMPARE(rig.Core().Bus().State(), BusState::AwaitingReply);

    QTest::mouseClick(rig.Part<ClickLabel>("FlushLabel"), Qt::LeftButton);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QCOMPARE(rig.Core().Queue().Count(), 0);
    // The flushed request leaves the bus; its answer may still come, and is waited for.
    QVERIFY(!rig.Core().Bus().OnBus());
    QCOMPARE(rig.Core().Bus().State(), BusState::HoldingForLateAnswers);
    QVERIFY(rig.Errors.isEmpty());
}

void TestWindow::spinArrows_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("presses");
    QTest::addColumn<int>("expected");

    QTest::newRow("timeout up") << "ReplyTimeoutSpin" << 1000 << int(Qt::Key_Up) << 1 << 1100;
    QTest::newRow("timeout down") << "ReplyTimeoutSpin" << 1000 << int(Qt::Key_Down) << 2 << 800;
    QTest::newRow("timeout up at 10000")
        << "ReplyTimeoutSpin" << 10000 << int(Qt::Key_Up) << 1 << 10000;
    QTest::newRow("timeout down near 0") << "ReplyTimeoutSpin" << 50 << int(Qt::Key_Down) << 1 << 0;
    QTest::newRow("font up") << "FontSizeSpin" << 9 << int(Qt::Key_Up) << 1 << 10;
    QTest::newRow("font up at 14") << "FontSizeSpin" << 14 << int(Qt::Key_Up) << 1 << 14;
    QTest::newRow("font down at 6") << "FontSizeSpin" << 6 << int(Qt::Key_Down) << 1 << 6;
    QTest::newRow("no range goes below 0") << "PortSpin" << 1 << int(Qt::Key_Down) << 3 << -2;
    QTest::newRow("server port up") << "ServerPortSpin" << 3776 << int(Qt::Key_Up) << 1 << 3777;
}

void TestWindow::spinArrows() {
    QFETCH(QString, name);
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, presses);
    QFETCH(int, expected);

    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.Activate());
    auto* spin = rig.Window.findChild<SpinEdit*>(name);
    QVERIFY(spin);
    spin->SetValue(start);
    spin->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(spin->hasFocus());
    for (int i = 0; i < presses; ++i)
        QTest::keyClick(spin, Qt::Key(key));
    QCOMPARE(spin->Value(), expected);
    QCOMPARE(EffectOnceSettled(rig, spin, expected), expected);
}

void TestWindow::spinTyping_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("whileFocused");
    QTest::addColumn<int>("afterFocus");

    QTest::newRow("timeout 500") << "ReplyTimeoutSpin"
                                 << "500" << 500 << 500;
    QTest::newRow("timeout above range") << "ReplyTimeoutSpin"
                                         << "20000" << 20000 << 10000;
    QTest::newRow("timeout below range") << "ReplyTimeoutSpin"
                                         << "-5" << -5 << 0;
    QTest::newRow("timeout empty") << "ReplyTimeoutSpin"
                                   << "" << 0 << 0;
    QTest::newRow("timeout sign only") << "ReplyTimeoutSpin"
                                       << "-" << 0 << 0;
    QTest::newRow("timeout decimal") << "ReplyTimeoutSpin"
                                     << "1.5" << 0 << 0;
    QTest::newRow("font 12") << "FontSizeSpin"
                             << "12" << 12 << 12;
    QTest::newRow("font above range") << "FontSizeSpin"
                                      << "20" << 20 << 14;
    QTest::newRow("font below range") << "FontSizeSpin"
                                      << "3" << 3 << 6;
    QTest::newRow("font empty") << "FontSizeSpin"
                                << "" << 6 << 6;
    QTest::newRow("font plus only") << "FontSizeSpin"
                                    << "+" << 6 << 6;
    QTest::newRow("no range keeps any value") << "PortSpin"
                                              << "99999" << 99999 << 99999;
}

void TestWindow::spinTyping() {
    QFETCH(QString, name);
    QFETCH(QString, typed);
    QFETCH(int, whileFocused);
    QFETCH(int, afterFocus);

    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.Activate());
    auto* spin = rig.Window.findChild<SpinEdit*>(name);
    QVERIFY(spin);
    QSignalSpy changed(spin, &SpinEdit::Changed);

    TypeInto(spin, typed);
    QTRY_VERIFY(spin->hasFocus());
    QCOMPARE(spin->Text(), typed);
    QCOMPARE(spin->Value(), whileFocused);
    QCOMPARE(EffectOnceSettled(rig, spin, whileFocused), whileFocused);
    QVERIFY(changed.count() >= 1);

    rig.Part<QPushButton>("RestartServerButton")->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(!spin->hasFocus());
    QCOMPARE(spin->Value(), afterFocus);
    QCOMPARE(EffectOnceSettled(rig, spin, afterFocus), afterFocus);
    if (name == QLatin1String("FontSizeSpin"))
        QCOMPARE(rig.Log()->font().family(), QStringLiteral("Courier New"));
}

void TestWindow::typingRejectsLetters() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.Activate());
    auto* spin = rig.Part<SpinEdit>("ReplyTimeoutSpin");
    TypeInto(spin, QStringLiteral("1x2y0"));
    QCOMPARE(spin->Text(), QStringLiteral("120"));
    QCOMPARE(EffectOnceSettled(rig, spin, 120), 120);
}

void TestWindow::resize_data() {
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("expected");

    const int w = MainWindow::MinClientWidth;
    const int h = MainWindow::MinClientHeight;
    QTest::newRow("as laid out") << QSize(w, h) << QSize(w, h);
    QTest::newRow("smaller in both") << QSize(w - 100, h - 50) << QSize(w, h);
    QTest::newRow("too narrow, taller") << QSize(w - 30, h + 40) << QSize(w, h + 40);
    QTest::newRow("too low, wider") << QSize(w + 60, h - 20) << QSize(w + 60, h);
    QTest::newRow("taller") << QSize(w, h + 150) << QSize(w, h + 150);
    QTest::newRow("wider") << QSize(w + 200, h) << QSize(w + 200, h);
    QTest::newRow("both") << QSize(w + 97, h + 33) << QSize(w + 97, h + 33);
}

void TestWindow::resize() {
    QFETCH(QSize, requested);
    QFETCH(QSize, expected);

    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.ShowAndWait());
    auto* pages = rig.Part<QTabWidget>("Pages");

    rig.Window.resize(requested);
    QTRY_COMPARE(rig.Window.size(), expected);
    const int h = expected.height();
    QTRY_COMPARE(pages->height(), h - 70);
    QCOMPARE(rig.Log()->height(), h - 135);
    // The margins of the layout stay as they are: 2 px each side of the pages, 4 more of the log.
    QCOMPARE(pages->width(), expected.width() - 4);
    QCOMPARE(rig.Log()->width(), expected.width() - 12);
    QCOMPARE(pages->pos(), QPoint(2, 48));
    QCOMPARE(rig.Counters()->geometry(), QRect(0, h - 19, expected.width(), 19));
}

void TestWindow::panelsCountUp() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    const QStringList bare{"TxSent", "RxRec", "PortRec", "PortTx", "about"};
    QCOMPARE(rig.Panels(), bare);

    UdpClient client;
    // An envelope without payload is not counted.
    client.Send(RequestDatagram("127.0.0.1", client.Port(), {}));
    const QByteArray payload = Hex("0203");
    client.SendRequest(payload);
    const QStringList intake{"TxSent 1", "RxRec", "PortRec 1", "PortTx", "about"};
    QVERIFY(WaitUntil([&] { return rig.Panels() == intake; }));
    QCOMPARE(rig.Panels(), intake);
    QCOMPARE(ReadBus(rig.Pty, payload.size()), payload);
    rig.Pty.Write(DeviceFrame(Hex("55")));
    QVERIFY(client.Receive(10000));
    const QStringList all{"TxSent 1", "RxRec 1", "PortRec 1", "PortTx 1", "about"};
    QVERIFY(WaitUntil([&] { return rig.Panels() == all; }));
    QCOMPARE(rig.Panels(), all);
}

// The clients' page shows each client's figures once it is in front, sortable by a column.
void TestWindow::clientsPage() {
    WindowRig rig;
    QVERIFY(rig.ShowAndWait());
    UdpClient client;
    const QByteArray payload = Hex("0A0B");
    client.SendRequest(payload);
    QCOMPARE(ReadBus(rig.Pty, payload.size()), payload);
    rig.Pty.Write(DeviceFrame(Hex("55")));
    QVERIFY(client.Receive(10000));

    rig.Part<QTabWidget>("Pages")->setCurrentWidget(rig.Part<QWidget>("ClientsPage"));
    auto* table = rig.Part<QTableView>("ClientsTable");
    QAbstractItemModel* model = table->model();
    const auto cell = [&](int column) { return model->index(0, column).data().toString(); };
    // The page asks the gateway a few times a second; the reply is in once the figures are.
    QVERIFY(WaitUntil([&] { return model->rowCount() == 1 && cell(2) == QLatin1String("1"); }));
    QCOMPARE(cell(0), QStringLiteral("127.0.0.1:%1").arg(client.Port()));
    QCOMPARE(cell(1), QStringLiteral("1")); // requests
    QCOMPARE(cell(2), QStringLiteral("1")); // replies
    QCOMPARE(cell(3), QStringLiteral("0")); // resends
    QVERIFY(!cell(6).isEmpty());            // bus time p50
    QVERIFY(table->isSortingEnabled());
    QVERIFY(rig.Errors.isEmpty());
}

void TestWindow::doubleClickEmptiesLog() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.ShowAndWait());
    LogView* log = rig.Log();
    QWidget* area = log->viewport();

    log->Append(QStringLiteral("one"));
    log->Flush();
    // A line appended but not shown yet goes as well.
    log->Append(QStringLiteral("two"));
    QTest::mouseDClick(area, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(rig.LogLines(), QStringList());

    QTest::mouseDClick(area, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(rig.LogLines(), QStringList());

    log->Append(QStringLiteral("three"));
    QCOMPARE(rig.LogLines(), QStringList{QStringLiteral("three")});
}

void TestWindow::comPortSet_data() {
    QTest::addColumn<bool>("openAtStart");
    QTest::newRow("open port") << true;
    QTest::newRow("device back at its path") << false;
}

// "set" opens the serial port anew on the device the port spin edit shows: the one the gateway
// was started with, until the operator names another. A port whose device was missing at
// start-up opens once it is back.
void TestWindow::comPortSet() {
    QFETCH(bool, openAtStart);

    // The device is reached through a link, as adapters are by their /dev/serial/by-id/ names;
    // the link leads nowhere until the device is there.
    TestPty pty;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("bus"));
    QVERIFY(
        QFile::link(openAtStart ? pty.DevicePath() : dir.filePath(QStringLiteral("gone")), link));
    WindowRig rig({QStringLiteral("-c") + link});
    QVERIFY(rig.ShowAndWait());
    QCOMPARE(rig.TheGateway.PortOpen(), openAtStart);
    QCOMPARE(rig.Errors.size(), openAtStart ? 0 : 1);
    if (!openAtStart) {
        // Reported, in a box of the window.
        QVERIFY(rig.ErrorTexts().value(0).contains(link));
        QVERIFY(WaitUntil([&] { return rig.Boxes.Texts.size() == 1; }));
        QCOMPARE(rig.Boxes.Texts, rig.ErrorTexts());
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(pty.DevicePath(), link));
    }
    const double opens = Figure(rig.TheGateway, "quorvane_port_opens_total");
    auto* portSpin = rig.Part<SpinEdit>("PortSpin");
    QCOMPARE(portSpin->Text(), link);
    QSignalSpy portState(&rig.TheGateway, &Gateway::PortStateChanged);

    auto* set = rig.Part<QPushButton>("ReopenPortButton");
    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QVERIFY(rig.TheGateway.PortOpen());
    QCOMPARE(Figure(rig.TheGateway, "quorvane_port_opens_total"), opens + 1);
    // Opened by "set", not by the port trying again by itself.
    QCOMPARE(Figure(rig.TheGateway, "quorvane_port_reopens_total"), 0.0);
    QCOMPARE(rig.TheGateway.Device(), link);
    QCOMPARE(portState.size(), 1);
    QCOMPARE(portState[0], (QList<QVariant>{true, link}));

    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QVERIFY(rig.TheGateway.PortOpen());
    QCOMPARE(Figure(rig.TheGateway, "quorvane_port_opens_total"), opens + 2);
    QCOMPARE(rig.TheGateway.Device(), link);
    QCOMPARE(portSpin->Text(), link);
    QCOMPARE(rig.Errors.size(), openAtStart ? 0 : 1);

    // The reopened port carries requests and replies.
    UdpClient client;
    const QByteArray payload = Hex("0910");
    client.SendRequest(payload);
    QCOMPARE(ReadBus(pty, payload.size()), payload);
    pty.Write(DeviceFrame(Hex("77")));
    const std::optional<QByteArray> reply = client.Receive(10000);
    QVERIFY(reply);
    QCOMPARE(*reply, ReplyDatagram(GatewayFrame(Hex("77"))));
}

void TestWindow::comPortSetReportsUnopenablePort() {
    WindowRig rig({QStringLiteral("-c/dev/quorvane-no-such-port")});
    QCOMPARE(rig.Errors.size(), 1);
    QVERIFY(rig.ShowAndWait());
    QTest::mouseClick(rig.Part<QPushButton>("ReopenPortButton"), Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return rig.Errors.size() == 2; }));
    QVERIFY(rig.ErrorTexts()[1].contains(QLatin1String("/dev/quorvane-no-such-port")));
    // The window shows each report in a message box.
    QVERIFY(WaitUntil([&] { return rig.Boxes.Texts.size() == 2; }));
    QCOMPARE(rig.Boxes.Texts, rig.ErrorTexts());
    QVERIFY(!rig.TheGateway.PortOpen());
    QVERIFY(rig.Core().Running());
}

// A device missing at start is reported in a box; once the device is there and the gateway has
// opened it by itself, the box closes by itself: it no longer says what is so. Meanwhile the box
// holds up nothing (it runs no event loop of its own: this test's steps go on).
void TestWindow::portErrorClosesWhenThePortOpens() {
    QTemporaryDir links;
    const QString path = links.filePath(QStringLiteral("ttyLATER"));
    TestPty device;
    const Settings config = WindowRig::SettingsFor({QStringLiteral("-c") + path}, 0);
    Gateway gateway(config);
    MainWindow window(&gateway, config);
    // A box that stays up past every deadline is closed here, so that the test ends.
    bool closedByTest = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                closedByTest = true;
                box->done(QMessageBox::Ok);
            }
    });
    guard.start(60000);
    const auto boxUp = [&] {
        const QWidgetList all = QApplication::topLevelWidgets();
        return std::any_of(all.begin(), all.end(), [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            return box && box->isVisible() && box->text().contains(path);
        });
    };
    gateway.Start();
    window.show();
    QVERIFY(WaitUntil(boxUp, 10000));
    QVERIFY(!gateway.PortOpen());

    QVERIFY(QFile::link(device.DevicePath(), path));
    QVERIFY(WaitUntil([&] { return gateway.PortOpen(); }, 30000));
    QVERIFY(WaitUntil([&] { return !boxUp(); }, 10000));
    QVERIFY(!closedByTest);
}

void TestWindow::portSpinShowsTheDevice_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("toolTip");

    // Port numbers past any device here, so nothing real is opened.
    QTest::newRow("-cN: the number") << "-c8"
                                     << "8"
                                     << "";
    QTest::newRow("-c0: the dialog's 0") << "-c0"
                                         << "0"
                                         << "";
    QTest::newRow("a ttyS path: its number") << "-c/dev/ttyS41"
                                             << "42"
                                             << "";
    QTest::newRow("a ttyS path not as -cN writes it") << "-c/dev/ttyS041"
                                                      << "/dev/ttyS041"
                                                      << "/dev/ttyS041";
    QTest::newRow("--device: the path") << "--device=/dev/quorvane-no-such-port"
                                        << "/dev/quorvane-no-such-port"
                                        << "/dev/quorvane-no-such-port";
}

// The port spin edit shows the device the title names, so "set" does not reopen another.
void TestWindow::portSpinShowsTheDevice() {
    QFETCH(QString, argument);
    QFETCH(QString, shown);
    QFETCH(QString, toolTip);
    WindowRig rig({argument});
    auto* portSpin = rig.Part<SpinEdit>("PortSpin");
    QCOMPARE(portSpin->Text(), shown);
    QCOMPARE(portSpin->toolTip(), toolTip);
}

// A path longer than the port edit shows its start and the device's name at its end, with its
// middle elided, and the whole path in the tooltip; a wider window gives the box the width the
// whole path needs, and the operator editing it has the whole path.
void TestWindow::portBoxShowsTheDevicesName() {
    const QString path =
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    WindowRig rig({QStringLiteral("--device=") + path});
    QVERIFY(rig.ShowAndWait());
    auto* portSpin = rig.Part<SpinEdit>("PortSpin");
    auto* shown = portSpin->findChild<QLineEdit*>();
    QVERIFY(shown);
    QCOMPARE(portSpin->Text(), path);
    QCOMPARE(portSpin->toolTip(), path);
    const QString elided = shown->text();
    QVERIFY2(elided.contains(QChar(0x2026)) && elided.startsWith(u'/'), qPrintable(elided));
    QVERIFY2(path.endsWith(elided.section(QChar(0x2026), 1)), qPrintable(elided));
    QCOMPARE(rig.Part<QGroupBox>("ServerBox")->x(), 120);

    rig.Window.resize(1100, rig.Window.height());
    QTRY_COMPARE(shown->text(), path);
    QVERIFY(portSpin->width() > 49);
    const int wider = portSpin->width() - 49;
    QCOMPARE(rig.Part<QGroupBox>("PortBox")->width(), 113 + wider);
    QCOMPARE(rig.Part<QPushButton>("ReopenPortButton")->x(), 64 + wider);
    QCOMPARE(rig.Part<QGroupBox>("ServerBox")->x(), 120 + wider);
    QCOMPARE(rig.Part<QGroupBox>("TimeoutBox")->x(), 320 + wider);
    QVERIFY(rig.Part<QGroupBox>("TimeoutBox")->geometry().right() < rig.Window.width());

    // Back at the laid-out width, the boxes are where they were laid out.
    rig.Window.resize(MainWindow::MinClientWidth, rig.Window.height());
    QTRY_COMPARE(rig.Part<QGroupBox>("ServerBox")->x(), 120);
    QCOMPARE(portSpin->width(), 49);
    QTRY_VERIFY(shown->text().contains(QChar(0x2026)));
    // The window's first control has the focus at start, and still shows the device's name;
    // a click into it to edit gives the operator the whole path, and "set" opens the whole path.
    QVERIFY(rig.Activate());
    QTRY_VERIFY(portSpin->hasFocus());
    QVERIFY(shown->text().contains(QChar(0x2026)));
    QTest::mouseClick(shown, Qt::LeftButton);
    QCOMPARE(shown->text(), path);
    QCOMPARE(portSpin->Text(), path);
}

// What is typed into the port spin edit, a path or a port number, is what "set" opens.
void TestWindow::comPortSetOpensWhatIsShown() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.Activate());
    TestPty other;
    auto* portSpin = rig.Part<SpinEdit>("PortSpin");
    TypeInto(portSpin, other.DevicePath());
    QCOMPARE(portSpin->Text(), other.DevicePath());
    auto* set = rig.Part<QPushButton>("ReopenPortButton");
    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QVERIFY(rig.TheGateway.PortOpen());
    QCOMPARE(rig.TheGateway.Device(), other.DevicePath());

    // The requests go to the device now shown.
    UdpClient client;
    const QByteArray payload = Hex("0C0D");
    client.SendRequest(payload);
    QCOMPARE(ReadBus(other, payload.size()), payload);

    // A port number names /dev/ttyS<N-1>; none that high is here, so it is reported.
    TypeInto(portSpin, QStringLiteral("200"));
    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return rig.Errors.size() == 1; }));
    QVERIFY2(rig.ErrorTexts()[0].contains(QLatin1String("/dev/ttyS199")),
             qPrintable(rig.ErrorTexts()[0]));
    QCOMPARE(rig.TheGateway.Device(), QStringLiteral("/dev/ttyS199"));
}

// The pages follow the window's width: the clients' table is not left at the laid-out width.
void TestWindow::clientsPageFillsWiderWindow() {
    WindowRig rig;
    QVERIFY(rig.ShowAndWait());
    auto* pages = rig.Part<QTabWidget>("Pages");
    pages->setCurrentWidget(rig.Part<QWidget>("ClientsPage"));
    rig.Window.resize(1000, 600);
    QTRY_COMPARE(rig.Window.size(), QSize(1000, 600));
    QCOMPARE(pages->geometry(), QRect(2, 48, 996, 530));
    auto* page = rig.Part<QWidget>("ClientsPage");
    auto* table = rig.Part<QTableView>("ClientsTable");
    QTRY_VERIFY(page->width() > 900);
    QTRY_COMPARE(table->width(), page->width());
    // The columns leave no blank beside them: the last one takes what the others leave.
    QVERIFY(table->horizontalHeader()->length() >= table->viewport()->width());
    QVERIFY(table->horizontalHeader()->stretchLastSection());
    // The log on the other page grows as well.
    QCOMPARE(rig.Log()->width(), 988);

    // And back to the laid-out size.
    rig.Window.resize(MainWindow::MinClientWidth, MainWindow::MinClientHeight);
    QTRY_COMPARE(pages->geometry(), QRect(2, 48, 399, 170));
}

void TestWindow::serverSetRestartsListening() {
    WindowRig rig;
    QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.ErrorTexts().join(u'\n')));
    QVERIFY(rig.Activate());
    // The spin edit is for show: the server keeps UDP port 3776.
    auto* serverPort = rig.Part<SpinEdit>("ServerPortSpin");
    TypeInto(serverPort, QStringLiteral("1234"));
    auto* set = rig.Part<QPushButton>("RestartServerButton");
    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QVERIFY(rig.TheGateway.Listening());
    QVERIFY(rig.Errors.isEmpty());

    QUdpSocket other;
    QVERIFY(
        !other.bind(QHostAddress(QHostAddress::AnyIPv4), 3776, QAbstractSocket::DontShareAddress));

    // A request that waits in the server's socket while "set" is pressed is still taken: a
    // healthy server keeps its socket.
    UdpClient client;
    client.SendRequest(Hex("3132"));
    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return rig.Core().TxSentCount == 1; }));
    QCOMPARE(rig.Core().TxSentCount, int64_t(1));
    QCOMPARE(serverPort->Value(), 1234);
    QVERIFY(rig.Errors.isEmpty());
}

void TestWindow::serverSetReportsPortTaken() {
    auto squatter = std::make_unique<QUdpSocket>();
    QVERIFY(squatter->bind(QHostAddress(QHostAddress::AnyIPv4), 3776,
                           QAbstractSocket::DontShareAddress));
    WindowRig rig;
    QVERIFY(!rig.Listening);
    QCOMPARE(rig.Errors.size(), 1);
    QVERIFY(rig.ShowAndWait());
    auto* set = rig.Part<QPushButton>("RestartServerButton");

    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return rig.Errors.size() == 2; }));
    QVERIFY(!rig.TheGateway.Listening());
    QVERIFY(WaitUntil([&] { return rig.Boxes.Texts.size() == 2; }));
    QCOMPARE(rig.Boxes.Texts, rig.ErrorTexts());

    // Once the port is free a later "set" succeeds.
    squatter.reset();
    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(QueuedCallsDone(&rig.TheGateway));
    QVERIFY(rig.TheGateway.Listening());
    QCOMPARE(rig.Errors.size(), 2);
    UdpClient client;
    client.SendRequest(Hex("33"));
    QVERIFY(WaitUntil([&] { return rig.Core().TxSentCount == 1; }));
}

// The gateway on a thread of its own and the window on this one: while the window's thread is
// held busy, taking no events at all, a request still goes to the device and its reply to the
// client. The client and the device are played without this thread's event loop.
void TestWindow::busyWindowHoldsUpNoExchange() {
    TestPty pty;
    std::atomic<int> logLinesSaid{0};
    const Settings settings = ParseSettings({pty.Argument()}).Values;
    GatewayThread gateway(settings);
    QVERIFY(gateway.Get()->thread() != QThread::currentThread());
    // The window shows what the gateway reports, in a box.
    MessageBoxes boxes;
    MainWindow window(gateway.Get(), settings);
    // Counted where the gateway says them: its log does not wait for the window's thread either.
    QObject::connect(
        gateway.Get(), &Gateway::LogLines, gateway.Get(),
        [&logLinesSaid](const QStringList& lines) { logLinesSaid += int(lines.size()); },
        Qt::DirectConnection);
    QVERIFY(gateway.Start());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, Deadline(10000)));

    const QByteArray payload = Hex("0A0B0C");
    UdpClient client;
    QByteArray written;
    std::optional<QByteArray> reply;
    std::atomic<bool> over{false};
    std::thread clientAndDevice([&] {
        client.Send(client.Request(payload));
        written = pty.ReadExactly(int(payload.size()), 20000);
        if (written == payload) pty.Write(DeviceFrame(Hex("55")));
        reply = client.Receive(20000);
        over = true;
    });
    // Busy for a second at least, and until the exchange is over.
    QElapsedTimer busy;
    busy.start();
    while (!(over && busy.elapsed() >= 1000) && busy.elapsed() < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool overWhileBusy = over;
    const int linesWhileBusy = logLinesSaid;
    clientAndDevice.join();
    QVERIFY(overWhileBusy);
    QVERIFY(linesWhileBusy >= 2);
    QCOMPARE(written, payload);
    QVERIFY(reply);
    QCOMPARE(*reply, ReplyDatagram(GatewayFrame(Hex("55"))));

    // The window catches up once its thread takes events again.
    auto* bar = window.findChild<StatusBar*>(QStringLiteral("Counters"));
    QVERIFY(WaitUntil([&] { return bar->PanelText(3) == QLatin1String("PortTx 1"); }));
    QCOMPARE(bar->PanelText(0), QStringLiteral("TxSent 1"));
    QCOMPARE(bar->PanelText(1), QStringLiteral("RxRec 1"));
    QCOMPARE(window.findChild<LogView*>(QStringLiteral("Log"))->Lines(),
             (QStringList{"<< 127.0.0.1 3777 0A 0B 0C ", ">> 0A 0B 0C ", "<< 02 03 55 ",
                          QStringLiteral(">> 127.0.0.1 %1 02 03 55 ").arg(client.Port())}));
    QVERIFY(boxes.Texts.isEmpty());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
