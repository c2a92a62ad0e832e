// The operator window: its controls as laid out, the about text, the trace switches, the queue
// flush, the spin edits, the resize rule, the counter panels, the log and the two "set" buttons.

#include "WindowFixture.h"

#include "CommThread.h"
#include "Exchange.h"
#include "MyMsgQueue.h"
#include "TestPty.h"
#include "TestUdp.h"
#include "platform/ClickLabel.h"
#include "platform/SerialPort.h"
#include "platform/SpinEdit.h"
#include "platform/StatusBar.h"
#include "platform/UdpServer.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QUdpSocket>

namespace {

QString Caption(QWidget* w) {
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* s = qobject_cast<TSpinEdit*>(w)) return s->Text();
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

QStringList Panels(TForm1& form) {
    QStringList texts;
    for (int i = 0; i < form.StatusBar1->PanelCount(); ++i)
        texts.append(form.StatusBar1->PanelText(i));
    return texts;
}

// Gives the window the keyboard so that focus really moves between its controls.
bool Activate(TForm1& form) {
    if (!ShowAndWait(form)) return false;
    form.activateWindow();
    return QTest::qWaitForWindowActive(&form, 10000);
}

// Types text into a spin edit in place of what it shows, as an operator would.
void TypeInto(TSpinEdit* spin, const QString& text) {
    spin->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(spin, Qt::Key_Backspace);
    QTest::keyClicks(spin, text);
}

// The spin edit's effect on the gateway: the reply timeout or the log's font size.
int Effect(TForm1& form, TSpinEdit* spin) {
    if (spin == form.Timeoutspin) return ExchangeState.ReplyTimeout.load();
    if (spin == form.FontSizeSpin) return form.DebugLog->font().pointSize();
    return spin->Value();
}

QCheckBox* TraceBox(TForm1& form, const QString& name) {
    return form.findChild<QCheckBox*>(name);
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void window();
    void spinEdits_data();
    void spinEdits();

    void aboutPress_data();
    void aboutPress();
    void aboutFollowsServerPortSpin();

    void traceSwitches_data();
    void traceSwitches();
    void resendLineIgnoresSwitches();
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

    void comPortSet();
    void comPortSetReportsUnopenablePort();
    void serverSetRestartsListening();
    void serverSetReportsPortTaken();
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
    row("GroupBox1", "Form1", {0, 0, 113, 49}, "COMPort");
    row("SpinEdit1", "GroupBox1", {8, 16, 49, 22}, "1");
    row("ComPortSetBtn", "GroupBox1", {64, 16, 41, 22}, "set");
    row("GroupBox2", "Form1", {120, 0, 193, 49}, "Quorvane");
    row("Label1", "GroupBox2", {8, 24, 49, 13}, "Serverport");
    row("ServerPortSpin", "GroupBox2", {64, 16, 57, 22}, "3776");
    row("SetServer", "GroupBox2", {128, 16, 51, 22}, "set");
    row("GroupBox3", "Form1", {320, 0, 81, 49}, "timeout");
    row("Timeoutspin", "GroupBox3", {8, 16, 65, 22}, "1000");
    row("StatusBar1", "Form1", {0, 221, 403, 19}, "");
    row("PageControl1", "Form1", {2, 48, 399, 169}, "");
    // The page fills the page control; its caption is the tab's.
    row("TabSheet1", "PageControl1", {}, "DebugLog");
    row("TxTraceEnableCheck", "TabSheet1", {0, 0, 65, 17}, "TxTrace");
    row("RxTraceEnableCheck", "TabSheet1", {88, 0, 65, 17}, "RxTrace");
    row("TracePortEnablecheck", "TabSheet1", {176, 0, 73, 17}, "TracePort");
    row("FontSizeSpin", "TabSheet1", {272, 0, 41, 22}, "9");
    row("stoploop", "TabSheet1", {336, 0, 40, 13}, "stoploop");
    row("DebugLog", "TabSheet1", {0, 28, 391, 105}, "");
    row("TabSheet2", "PageControl1", {}, "Clients");
    row("ClientsView", "TabSheet2", {}, "");
}

void TestWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    auto* w = form.findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));

    QString shown = Caption(w);
    if (auto* pages = qobject_cast<QTabWidget*>(form.findChild<QWidget*>(parent))) {
        // The debug log's page first and in front; the clients' page beside it.
        QCOMPARE(pages->count(), 2);
        QCOMPARE(pages->widget(name == QLatin1String("TabSheet1") ? 0 : 1), w);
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
    QCOMPARE(shown, caption);
    // Only the font size control explains itself.
    QCOMPARE(w->toolTip(),
             name == QLatin1String("FontSizeSpin") ? QStringLiteral("fontsize") : QString());
}

void TestWindow::window() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    // The title shows what runs: the device, the line and the UDP port.
    QCOMPARE(form.windowTitle(),
             QStringLiteral("Quorvane - %1 4800 8N1 - UDP 3776").arg(form.sp->DeviceName()));
    QCOMPARE(form.size(), QSize(TForm1::MinClientWidth, TForm1::MinClientHeight));
    QCOMPARE(form.pos(), QPoint(236, 105));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);

    for (QWidget* w : form.findChildren<QWidget*>()) {
        if (w != form.FontSizeSpin) QVERIFY2(w->toolTip().isEmpty(), qPrintable(w->objectName()));
    }
    for (QCheckBox* box :
         {form.TxTraceEnableCheck, form.RxTraceEnableCheck, form.TracePortEnablecheck})
        QVERIFY(box->isChecked());
    QCOMPARE(form.stoploop->focusPolicy(), Qt::NoFocus);

    const QFont log = form.DebugLog->font();
    QCOMPARE(log.family(), QStringLiteral("Courier New"));
    QCOMPARE(log.pointSize(), 9);
    QCOMPARE(form.DebugLog->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(!form.DebugLog->isReadOnly());
    QVERIFY(form.DebugLog->toPlainText().isEmpty());
}

void TestWindow::spinEdits_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("step");

    QTest::newRow("SpinEdit1") << "SpinEdit1" << 1 << 0 << 0 << 1;
    QTest::newRow("ServerPortSpin") << "ServerPortSpin" << 3776 << 0 << 0 << 1;
    QTest::newRow("Timeoutspin") << "Timeoutspin" << 1000 << 0 << 10000 << 100;
    QTest::newRow("FontSizeSpin") << "FontSizeSpin" << 9 << 6 << 14 << 1;
}

void TestWindow::spinEdits() {
    QFETCH(QString, name);
    QFETCH(int, value);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, step);

    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    auto* spin = form.findChild<TSpinEdit*>(name);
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

    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));
    if (x >= form.StatusBar1->width()) {
        form.resize(x + 50, form.height());
        QTRY_COMPARE(form.StatusBar1->width(), x + 50);
    }

    // Through the window, as a real press arrives: whatever child of the bar lies under the
    // point (its size grip) must not swallow it.
    const QPoint at = form.StatusBar1->mapTo(&form, QPoint(x, y));
    QTest::mouseClick(form.windowHandle(), button, {}, at);
    const QStringList lines = LogLines(form);
    if (!about) {
        QCOMPARE(lines, QStringList());
        return;
    }
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.mid(0, 5), AboutText(3776));
    QVERIFY(lines[5].startsWith(QLatin1String("http")));

    // Every press appends the text again.
    QTest::mouseClick(form.windowHandle(), button, {}, at);
    const QStringList twice = LogLines(form);
    QCOMPARE(twice.size(), 12);
    QCOMPARE(twice.mid(6), lines);
}

void TestWindow::aboutFollowsServerPortSpin() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(Activate(form));

    TypeInto(form.ServerPortSpin, QStringLiteral("1234"));
    QTest::mouseClick(form.StatusBar1, Qt::LeftButton, {}, QPoint(370, 9));
    QCOMPARE(LogLines(form).value(1), QStringLiteral("port 1234. The assumed format"));

    // Text that is not a number shows the control's minimum.
    form.DebugLog->Clear();
    TypeInto(form.ServerPortSpin, QString());
    QTest::mouseClick(form.StatusBar1, Qt::LeftButton, {}, QPoint(370, 9));
    QCOMPARE(LogLines(form).value(1), QStringLiteral("port 0. The assumed format"));
    QVERIFY(reports.Messages.isEmpty());
}

void TestWindow::traceSwitches_data() {
    QTest::addColumn<QStringList>("untick");

    QTest::newRow("all on") << QStringList{};
    QTest::newRow("TxTrace off") << QStringList{"TxTraceEnableCheck"};
    QTest::newRow("RxTrace off") << QStringList{"RxTraceEnableCheck"};
    QTest::newRow("TracePort off") << QStringList{"TracePortEnablecheck"};
    QTest::newRow("all off") << QStringList{"TxTraceEnableCheck", "RxTraceEnableCheck",
                                            "TracePortEnablecheck"};
}

// Each check box keeps its trace switch equal to itself; which lines each switch gates is the
// exchange's own rule.
void TestWindow::traceSwitches() {
    QFETCH(QStringList, untick);

    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));
    for (const QString& name : untick) {
        QCheckBox* box = TraceBox(form, name);
        QVERIFY(box);
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QVERIFY(!box->isChecked());
    }
    QCOMPARE(form.Exchange->TxTraceOn, !untick.contains("TxTraceEnableCheck"));
    QCOMPARE(form.Exchange->RxTraceOn, !untick.contains("RxTraceEnableCheck"));
    QCOMPARE(form.Exchange->PortTraceOn, !untick.contains("TracePortEnablecheck"));

    // Ticked again, each switch follows its box back.
    for (const QString& name : untick)
        QTest::mouseClick(TraceBox(form, name), Qt::LeftButton, {},
                          QPoint(5, TraceBox(form, name)->height() / 2));
    QVERIFY(form.Exchange->TxTraceOn && form.Exchange->RxTraceOn && form.Exchange->PortTraceOn);
    QVERIFY(reports.Messages.isEmpty());
}

void TestWindow::resendLineIgnoresSwitches() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));
    for (QCheckBox* box :
         {form.TxTraceEnableCheck, form.RxTraceEnableCheck, form.TracePortEnablecheck})
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
    QVERIFY(!form.Exchange->TxTraceOn && !form.Exchange->RxTraceOn && !form.Exchange->PortTraceOn);
    form.Timeoutspin->SetValue(100);
    QCOMPARE(ExchangeState.ReplyTimeout.load(), 100);

    TestClient client;
    const QByteArray payload = Hex("01030010");
    client.SendRequest(payload);
    // The request and two resends reach the bus; only the resends are logged.
    QCOMPARE(ReadBus(pty, 3 * payload.size(), 20000), payload + payload + payload);
    const QStringList lines = LogLines(form);
    QVERIFY(lines.size() >= 2);
    for (const QString& line : lines)
        QCOMPARE(line, QStringLiteral("*04 01 03 00 10 "));
    form.stoploopClick();
}

// The label flushes: queued requests are dropped and the bus is free. What the bus does after
// a flush is tested end to end.
void TestWindow::stoploopDropsQueue() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));

    TestClient client;
    const QByteArray first = Hex("0A01");
    client.SendRequest(first);
    client.SendRequest(Hex("0B02"));
    client.SendRequest(Hex("0C03"));
    // The first is on the bus, the other two wait behind it.
    QCOMPARE(ReadBus(pty, first.size(), 20000), first);
    QTRY_COMPARE_WITH_TIMEOUT(form.Exchange->Queue().Count(), 2, 10000);
    QVERIFY(!ExchangeState.BusFree.load());

    QTest::mouseClick(form.stoploop, Qt::LeftButton);
    QCOMPARE(form.Exchange->Queue().Count(), 0);
    QVERIFY(ExchangeState.BusFree.load());
    QVERIFY(reports.Messages.isEmpty());
}

void TestWindow::spinArrows_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("presses");
    QTest::addColumn<int>("expected");

    QTest::newRow("timeout up") << "Timeoutspin" << 1000 << int(Qt::Key_Up) << 1 << 1100;
    QTest::newRow("timeout down") << "Timeoutspin" << 1000 << int(Qt::Key_Down) << 2 << 800;
    QTest::newRow("timeout up at 10000") << "Timeoutspin" << 10000 << int(Qt::Key_Up) << 1 << 10000;
    QTest::newRow("timeout down near 0") << "Timeoutspin" << 50 << int(Qt::Key_Down) << 1 << 0;
    QTest::newRow("font up") << "FontSizeSpin" << 9 << int(Qt::Key_Up) << 1 << 10;
    QTest::newRow("font up at 14") << "FontSizeSpin" << 14 << int(Qt::Key_Up) << 1 << 14;
    QTest::newRow("font down at 6") << "FontSizeSpin" << 6 << int(Qt::Key_Down) << 1 << 6;
    QTest::newRow("no range goes below 0") << "SpinEdit1" << 1 << int(Qt::Key_Down) << 3 << -2;
    QTest::newRow("server port up") << "ServerPortSpin" << 3776 << int(Qt::Key_Up) << 1 << 3777;
}

void TestWindow::spinArrows() {
    QFETCH(QString, name);
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, presses);
    QFETCH(int, expected);

    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(Activate(form));
    auto* spin = form.findChild<TSpinEdit*>(name);
    QVERIFY(spin);
    spin->SetValue(start);
    spin->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(spin->hasFocus());
    for (int i = 0; i < presses; ++i)
        QTest::keyClick(spin, Qt::Key(key));
    QCOMPARE(spin->Value(), expected);
    QCOMPARE(Effect(form, spin), expected);
}

void TestWindow::spinTyping_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("whileFocused");
    QTest::addColumn<int>("afterFocus");

    QTest::newRow("timeout 500") << "Timeoutspin"
                                 << "500" << 500 << 500;
    QTest::newRow("timeout above range") << "Timeoutspin"
                                         << "20000" << 20000 << 10000;
    QTest::newRow("timeout below range") << "Timeoutspin"
                                         << "-5" << -5 << 0;
    QTest::newRow("timeout empty") << "Timeoutspin"
                                   << "" << 0 << 0;
    QTest::newRow("timeout sign only") << "Timeoutspin"
                                       << "-" << 0 << 0;
    QTest::newRow("timeout decimal") << "Timeoutspin"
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
    QTest::newRow("no range keeps any value") << "SpinEdit1"
                                              << "99999" << 99999 << 99999;
}

void TestWindow::spinTyping() {
    QFETCH(QString, name);
    QFETCH(QString, typed);
    QFETCH(int, whileFocused);
    QFETCH(int, afterFocus);

    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(Activate(form));
    auto* spin = form.findChild<TSpinEdit*>(name);
    QVERIFY(spin);
    QSignalSpy changed(spin, &TSpinEdit::Changed);

    TypeInto(spin, typed);
    QTRY_VERIFY(spin->hasFocus());
    QCOMPARE(spin->Text(), typed);
    QCOMPARE(spin->Value(), whileFocused);
    QCOMPARE(Effect(form, spin), whileFocused);
    QVERIFY(changed.count() >= 1);

    form.SetServer->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(!spin->hasFocus());
    QCOMPARE(spin->Value(), afterFocus);
    QCOMPARE(Effect(form, spin), afterFocus);
    if (spin == form.FontSizeSpin)
        QCOMPARE(form.DebugLog->font().family(), QStringLiteral("Courier New"));
}

void TestWindow::typingRejectsLetters() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(Activate(form));
    TypeInto(form.Timeoutspin, QStringLiteral("1x2y0"));
    QCOMPARE(form.Timeoutspin->Text(), QStringLiteral("120"));
    QCOMPARE(ExchangeState.ReplyTimeout.load(), 120);
}

void TestWindow::resize_data() {
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("expected");

    const int w = TForm1::MinClientWidth;
    const int h = TForm1::MinClientHeight;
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

    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));
    const int pageWidth = form.PageControl1->width();
    const int logWidth = form.DebugLog->width();

    form.resize(requested);
    QTRY_COMPARE(form.size(), expected);
    const int h = expected.height();
    QTRY_COMPARE(form.PageControl1->height(), h - 70);
    QCOMPARE(form.DebugLog->height(), h - 135);
    QCOMPARE(form.PageControl1->width(), pageWidth);
    QCOMPARE(form.DebugLog->width(), logWidth);
    QCOMPARE(form.PageControl1->pos(), QPoint(2, 48));
    QCOMPARE(form.StatusBar1->geometry(), QRect(0, h - 19, expected.width(), 19));
}

void TestWindow::panelsCountUp() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    const QStringList bare{"TxSent", "RxRec", "PortRec", "PortTx", "about"};
    QCOMPARE(Panels(form), bare);

    TestClient client;
    // An envelope without payload is not counted.
    client.Send(RequestDatagram("127.0.0.1", client.Port(), {}));
    const QByteArray payload = Hex("0203");
    client.SendRequest(payload);
    QTRY_COMPARE_WITH_TIMEOUT(
        Panels(form), QStringList({"TxSent 1", "RxRec", "PortRec 1", "PortTx", "about"}), 10000);
    QCOMPARE(ReadBus(pty, payload.size(), 10000), payload);
    pty.Write(DeviceFrame(Hex("55")));
    QVERIFY(client.Receive(10000));
    QCOMPARE(Panels(form), QStringList({"TxSent 1", "RxRec 1", "PortRec 1", "PortTx 1", "about"}));
}

// The clients' page shows each client's figures once it is in front, sortable by a column.
void TestWindow::clientsPage() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY(ShowAndWait(form));
    TestClient client;
    const QByteArray payload = Hex("0A0B");
    client.SendRequest(payload);
    QCOMPARE(ReadBus(pty, payload.size(), 10000), payload);
    pty.Write(DeviceFrame(Hex("55")));
    QVERIFY(client.Receive(10000));

    form.PageControl1->setCurrentWidget(form.TabSheet2);
    QAbstractItemModel* model = form.ClientsView->model();
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 1, 10000);
    const auto cell = [&](int column) { return model->index(0, column).data().toString(); };
    QCOMPARE(cell(0), QStringLiteral("127.0.0.1:%1").arg(client.Port()));
    QCOMPARE(cell(1), QStringLiteral("1")); // requests
    QCOMPARE(cell(2), QStringLiteral("1")); // replies
    QCOMPARE(cell(3), QStringLiteral("0")); // resends
    QVERIFY(!cell(6).isEmpty());            // bus time p50
    QVERIFY(form.ClientsView->isSortingEnabled());
    QVERIFY(reports.Messages.isEmpty());
}

void TestWindow::doubleClickEmptiesLog() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));
    QWidget* area = form.DebugLog->viewport();

    form.DebugLog->Append(QStringLiteral("one"));
    form.DebugLog->Flush();
    // A line appended but not shown yet goes as well.
    form.DebugLog->Append(QStringLiteral("two"));
    QTest::mouseDClick(area, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(LogLines(form), QStringList());

    QTest::mouseDClick(area, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(LogLines(form), QStringList());

    form.DebugLog->Append(QStringLiteral("three"));
    QCOMPARE(LogLines(form), QStringList{QStringLiteral("three")});
}

void TestWindow::comPortSet() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));
    QVERIFY(form.sp->Open());
    // The spin edit shows another number; the button never reads it.
    form.SpinEdit1->SetValue(7);

    form.sp->SetOpen(false);
    QTest::mouseClick(form.ComPortSetBtn, Qt::LeftButton);
    QVERIFY(form.sp->Open());
    QCOMPARE(int(form.sp->ComNumber), int(form.PortNumber));
    QCOMPARE(form.sp->DeviceName(), pty.DevicePath());

    QTest::mouseClick(form.ComPortSetBtn, Qt::LeftButton);
    QVERIFY(form.sp->Open());
    QCOMPARE(int(form.sp->ComNumber), 1);
    QCOMPARE(form.SpinEdit1->Value(), 7);
    QVERIFY(reports.Messages.isEmpty());

    // The reopened port carries requests and replies.
    TestClient client;
    const QByteArray payload = Hex("0910");
    client.SendRequest(payload);
    QCOMPARE(ReadBus(pty, payload.size(), 10000), payload);
    pty.Write(DeviceFrame(Hex("77")));
    const std::optional<QByteArray> reply = client.Receive(10000);
    QVERIFY(reply);
    QCOMPARE(*reply, ReplyFor(GatewayFrame(Hex("77"))));
}

void TestWindow::comPortSetReportsUnopenablePort() {
    ReportCatcher reports;
    TForm1 form({QStringLiteral("-c/dev/quorvane-no-such-port")});
    QCOMPARE(reports.Messages.size(), 1);
    QTest::mouseClick(form.ComPortSetBtn, Qt::LeftButton);
    QCOMPARE(reports.Messages.size(), 2);
    QVERIFY(reports.Messages[1].contains(QLatin1String("/dev/quorvane-no-such-port")));
    QVERIFY(!form.sp->Open());
    QVERIFY(BusWorker && BusWorker->isRunning());
}

void TestWindow::serverSetRestartsListening() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(Activate(form));
    // The spin edit is for show: the server keeps UDP port 3776.
    TypeInto(form.ServerPortSpin, QStringLiteral("1234"));
    QTest::mouseClick(form.SetServer, Qt::LeftButton);
    QVERIFY(form.UDPS->Active());
    QVERIFY(reports.Messages.isEmpty());

    QUdpSocket other;
    QVERIFY(
        !other.bind(QHostAddress(QHostAddress::AnyIPv4), 3776, QAbstractSocket::DontShareAddress));

    TestClient client;
    client.SendRequest(Hex("3132"));
    QTRY_COMPARE_WITH_TIMEOUT(form.Exchange->TxSentCount, int64_t(1), 10000);
    QCOMPARE(form.ServerPortSpin->Value(), 1234);
}

void TestWindow::serverSetReportsPortTaken() {
    TestPty pty;
    ReportCatcher reports;
    TForm1 form({pty.Argument()});
    QVERIFY2(reports.Messages.isEmpty(), qPrintable(reports.Messages.join(u'\n')));
    QVERIFY(ShowAndWait(form));
    form.UDPS->SetActive(false);
    {
        QUdpSocket squatter;
        QVERIFY(squatter.bind(QHostAddress(QHostAddress::AnyIPv4), 3776,
                              QAbstractSocket::DontShareAddress));
        QTest::mouseClick(form.SetServer, Qt::LeftButton);
        QCOMPARE(reports.Messages.size(), 1);
        QVERIFY(!form.UDPS->Active());
    }
    // Once the port is free a later "set" succeeds.
    QTest::mouseClick(form.SetServer, Qt::LeftButton);
    QVERIFY(form.UDPS->Active());
    QCOMPARE(reports.Messages.size(), 1);
    TestClient client;
    client.SendRequest(Hex("33"));
    QTRY_COMPARE_WITH_TIMEOUT(form.Exchange->TxSentCount, int64_t(1), 10000);
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
