/*
 * Builds the operator window in code and runs the gateway's start-up and shut-down through it. The
 * constructor first lays out every widget and component in LoadLayout, then FormCreate opens the
 * serial port, builds the exchange and the remote device, wires their callbacks, fills the shared
 * ExchangeState and starts the bus worker, in that order. Datagrams reach the exchange through
 * UDPSUDPRead and serial bytes through spTriggerAvail, and both hand data on only once Exchange is
 * set. The exchange answers through the log, counter and router callbacks set in WireExchange.
 * Closing runs FormClose once, joining the worker before the port and sockets close.
 */
#include "Quorvane1.h"

#include "ClientsModel.h"
#include "CommThread.h"
#include "Exchange.h"
#include "Metrics.h"
#include "RemoteDevice.h"
#include "SerialBus.h"
#include "platform/ClickLabel.h"
#include "platform/ErrorReport.h"
#include "platform/LineWriter.h"
#include "platform/LogView.h"
#include "platform/MetricsServer.h"
#include "platform/NameLookup.h"
#include "platform/PortDialog.h"
#include "platform/SerialPort.h"
#include "platform/SpinEdit.h"
#include "platform/StatusBar.h"
#include "platform/UdpClient.h"
#include "platform/UdpServer.h"
#include "platform/UiStep.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

// Set by FormCreate to this window's worker; the destructor clears it only while it still points
// to that worker.
TCommThread* BusWorker = nullptr;

namespace {

// Returns the widget it was given, so a widget can be created, named and placed in one expression.
template <class W> W* Place(W* widget, const char* name, int left, int top, int w, int h) {
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(left, top, w, h);
    return widget;
}

// The bounds and the step are stored before SetValue, so the first value is set with them already
// in place.
TSpinEdit* Spin(QWidget* parent, const char* name, QRect geometry, int value, int min, int max,
                int step) {
    auto* spin = Place(new TSpinEdit(parent), name, geometry.x(), geometry.y(), geometry.width(),
                       geometry.height());
    spin->MinValue = min;
    spin->MaxValue = max;
    spin->Increment = step;
    spin->SetValue(value);
    return spin;
}

// A label is as wide as its caption, as the layout's labels were in the face they were laid
// out with; in a wider stand-in face it grows rather than clip the caption.
void FitCaption(QLabel* label) {
    // The width never shrinks: the larger of the laid-out width and the caption's size hint wins.
    label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
}

// The serial line as the settings ask for it.
TSerialLine LineOf(const TSettings& s) {
    TSerialLine line;
    line.Baud = s.Baud;
    line.DataBits = QSerialPort::DataBits(s.DataBits);
    // Any letter other than E, O, M or S, including N, gives no parity.
    line.Parity = s.Parity == 'E'   ? QSerialPort::EvenParity
                  : s.Parity == 'O' ? QSerialPort::OddParity
                  : s.Parity == 'M' ? QSerialPort::MarkParity
                  : s.Parity == 'S' ? QSerialPort::SpaceParity
                                    : QSerialPort::NoParity;
    // The stop bits are held in halves: 4 gives two, 3 gives one and a half, and any other value
    // gives one.
    line.StopBits = s.StopBitsX2 == 4   ? QSerialPort::TwoStop
                    : s.StopBitsX2 == 3 ? QSerialPort::OneAndHalfStop
                                        : QSerialPort::OneStop;
    line.FlowControl = s.FlowControl == 'H'   ? QSerialPort::HardwareControl
                       : s.FlowControl == 'S' ? QSerialPort::SoftwareControl
                                              : QSerialPort::NoFlowControl;
    line.Rs485 = s.Rs485;
    line.Rs485DelayBeforeMs = s.Rs485DelayBeforeMs;
    line.Rs485DelayAfterMs = s.Rs485DelayAfterMs;
    return line;
}

} // namespace

// FormCreate runs after LoadLayout because it uses the widgets, sp, UDPC and UDPS that LoadLayout
// makes.
TForm1::TForm1(const TSettings& settings, TLineWriter* logWriter, QWidget* parent)
    : QWidget(parent), LogWriter(logWriter), Settings(settings) {
    LoadLayout();
    Guarded([&] { FormCreate(); });
}

TForm1::TForm1(const QStringList& args) : TForm1(ParseSettings(args).Settings) {}

namespace {
// A device path named in the settings wins over the port number.
QString DeviceText(const TSettings& s) {
    if (!s.Device.isEmpty()) return s.Device;
    return s.PortNumber == 0 ? QStringLiteral("a port chosen in a dialog")
                             : SerialDeviceForNumber(s.PortNumber);
}
} // namespace

// QString::arg with several arguments takes only strings, so the numeric port fills %4 in a second
// arg call.
QString TForm1::Describe(const TSettings& settings) {
    return QStringLiteral("%1 %2, UDP %3:%4")
        .arg(DeviceText(settings), LineOf(settings).Describe(), settings.Listen)
        .arg(settings.Port);
}

// The worker shares ExchangeState, so it is stopped and joined before the shared pointers into
// this window are cleared; UDPC has no parent and is deleted here by hand.
TForm1::~TForm1() {
    if (Worker && Worker->isRunning()) {
        Worker->Stop();
        JoinKeepingUiAlive(Worker.get());
    }
    if (BusWorker == Worker.get()) BusWorker = nullptr;
    if (ExchangeState.ComPort == BusPort.get()) ExchangeState.ComPort = nullptr;
    ExchangeState.LogMemo = nullptr;
    Exchange.reset();
    delete UDPC;
}

// The window as laid out, with its components set up and the UDP server already listening.
void TForm1::LoadLayout() {
    // The flags list no maximise button, so the window offers only minimise and close.
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quorvane"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Where the laid-out face is missing, a face of Arial's metrics keeps the captions close
    // to their laid-out widths; the generic sans-serif face is much wider.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Nimbus Sans")});
    font.setPointSize(8);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    move(236, 105);
    resize(MinClientWidth, MinClientHeight);

    GroupBox1 = Place(new QGroupBox(QStringLiteral("COMPort"), this), "GroupBox1", 0, 0, 113, 49);
    SpinEdit1 = Spin(GroupBox1, "SpinEdit1", {8, 16, 49, 22}, 1, 0, 0, 1);
    ComPortSetBtn =
        Place(new QPushButton(QStringLiteral("set"), GroupBox1), "ComPortSetBtn", 64, 16, 41, 22);

    GroupBox2 =
        Place(new QGroupBox(QStringLiteral("Quorvane"), this), "GroupBox2", 120, 0, 193, 49);
    Label1 = Place(new QLabel(QStringLiteral("Serverport"), GroupBox2), "Label1", 8, 24, 49, 13);
    FitCaption(Label1);
    ServerPortSpin = Spin(GroupBox2, "ServerPortSpin", {64, 16, 57, 22}, Settings.Port, 0, 0, 1);
    SetServer =
        Place(new QPushButton(QStringLiteral("set"), GroupBox2), "SetServer", 128, 16, 51, 22);

    GroupBox3 = Place(new QGroupBox(QStringLiteral("timeout"), this), "GroupBox3", 320, 0, 81, 49);
    // FormCreate raises the maximum of 10000 when the settings ask for a longer reply timeout.
    Timeoutspin = Spin(GroupBox3, "Timeoutspin", {8, 16, 65, 22}, 1000, 0, 10000, 100);

    StatusBar1 = Place(new TStatusBar(this), "StatusBar1", 0, 221, 403, 19);
    // OnCounter addresses these panels by int(counter), so their order is the counters' order; the
    // 30-wide "about" panel starts at x = 4 × 90 = 360.
    for (const char* name : {"TxSent", "RxRec", "PortRec", "PortTx"})
        StatusBar1->AddPanel(90, QLatin1String(name));
    StatusBar1->AddPanel(30, QStringLiteral("about"));

    PageControl1 = Place(new QTabWidget(this), "PageControl1", 2, 48, 399, 169);
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    PageControl1->addTab(TabSheet1, QStringLiteral("DebugLog"));
    TxTraceEnableCheck = Place(new QCheckBox(QStringLiteral("TxTrace"), TabSheet1),
                               "TxTraceEnableCheck", 0, 0, 65, 17);
    RxTraceEnableCheck = Place(new QCheckBox(QStringLiteral("RxTrace"), TabSheet1),
                               "RxTraceEnableCheck", 88, 0, 65, 17);
    TracePortEnablecheck = Place(new QCheckBox(QStringLiteral("TracePort"), TabSheet1),
                                 "TracePortEnablecheck", 176, 0, 73, 17);
    // Checked only until FormCreate sets them from the settings.
    for (QCheckBox* box : {TxTraceEnableCheck, RxTraceEnableCheck, TracePortEnablecheck})
        box->setChecked(true);
    // The range is 6 to 14, and its start of 9 matches the log face's point size set below.
    FontSizeSpin = Spin(TabSheet1, "FontSizeSpin", {272, 0, 41, 22}, 9, 6, 14, 1);
    FontSizeSpin->setToolTip(QStringLiteral("fontsize"));
    stoploop =
        Place(new TClickLabel(QStringLiteral("stoploop"), TabSheet1), "stoploop", 336, 0, 40, 13);
    FitCaption(stoploop);
    stoploop->setFocusPolicy(Qt::NoFocus);
    stoploop->setCursor(Qt::PointingHandCursor);
    DebugLog = Place(new TLogView(TabSheet1), "DebugLog", 0, 28, 391, 105);
    TabSheet2 = new QWidget;
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    PageControl1->addTab(TabSheet2, QStringLiteral("Clients"));
    ClientsView = new QTableView(TabSheet2);
    ClientsView->setObjectName(QStringLiteral("ClientsView"));
    ClientsView->setSortingEnabled(true);
    ClientsView->verticalHeader()->hide();
    ClientsView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ClientsView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* clientsLayout = new QVBoxLayout(TabSheet2);
    clientsLayout->setContentsMargins(0, 0, 0, 0);
    clientsLayout->addWidget(ClientsView);
    QFont logFont(QStringLiteral("Courier New"));
    logFont.setPointSize(9);
    logFont.setStyleHint(QFont::Monospace);
    DebugLog->setFont(logFont);

    QWidget* order[] = {SpinEdit1,
                        ComPortSetBtn,
                        ServerPortSpin,
                        SetServer,
                        Timeoutspin,
                        PageControl1,
                        TxTraceEnableCheck,
                        RxTraceEnableCheck,
                        TracePortEnablecheck,
                        FontSizeSpin,
                        DebugLog};
    // The controls are chained pairwise: the 11 entries give 10 setTabOrder calls.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // The two "set" buttons run their handlers inside Guarded, as the SIGHUP handler in main does.
    connect(ComPortSetBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { ComPortSetBtnClick(); }); });
    connect(SetServer, &QPushButton::clicked, this,
            [this] { Guarded([this] { SetServerClick(); }); });
    connect(TxTraceEnableCheck, &QCheckBox::clicked, this, &TForm1::TxTraceEnableCheckClick);
    connect(RxTraceEnableCheck, &QCheckBox::clicked, this, &TForm1::RxTraceEnableCheckClick);
    connect(TracePortEnablecheck, &QCheckBox::clicked, this, &TForm1::TracePortEnablecheckClick);
    connect(DebugLog, &TLogView::DoubleClicked, this, &TForm1::DebugLogDblClick);
    connect(stoploop, &TClickLabel::Clicked, this, &TForm1::stoploopClick);
    connect(Timeoutspin, &TSpinEdit::Changed, this, &TForm1::TimeoutspinChange);
    connect(FontSizeSpin, &TSpinEdit::Changed, this, &TForm1::FontSizeSpinChange);
    connect(StatusBar1, &TStatusBar::MouseDown, this, &TForm1::StatusBar1MouseDown);

    // Made without a parent, which is why the destructor deletes it.
    UDPC = new TUdpClient;
    UDPS = new TUdpServer(this);
    // The server listens on one binding, the settings' listen address and port.
    UDPS->Bindings = {{QHostAddress(Settings.Listen), Settings.Port}};
    UDPS->OnUDPRead = [this](TUdpServer* sender, QIODevice& data, const TUdpServer::Binding& from) {
        UDPSUDPRead(sender, data, from.Address);
    };
    sp = new TSerialPort(this);
    // The serial data handler runs inside Guarded, so an exception from handling a frame goes
    // through Guarded instead of out of the port's callback.
    sp->OnTriggerAvail = [this](TSerialPort* port, quint16 count) {
        Guarded([&] { spTriggerAvail(port, count); });
    };
    // A lost device is reported once, and told of in the log when it goes and when it is back.
    sp->OnFailure = [this](const QString& message) {
        Log(QStringLiteral("! ") + message + QStringLiteral("; waiting for it to come back"));
        ReportError(message);
    };
    sp->OnRestored = [this] {
        Log(QStringLiteral("! Serial port %1 is open again").arg(sp->Device()));
    };
    sp->OnOpened = [this] {
        if (Exchange) Exchange->PortOpened();
    };
    Names = new TNameLookup(this);
    // Without a display the request for a dialog throws, and the message names the device option
    // to use instead; with one, the dialog's choice is returned.
    sp->SelectPort = [this]() -> std::optional<QString> {
        if (HeadlessReports())
            throw std::runtime_error("Port 0 asks for a port in a dialog, which needs a display; "
                                     "name the device instead, for instance -c/dev/ttyUSB0");
        return SelectPortDialog(this);
    };
    // The layout's components are active from load. A port already in use is reported when
    // start-up restarts the server.
    try {
        UDPC->SetActive(true);
        UDPS->SetActive(true);
    } catch (const std::exception&) {
    }
}

// Each step here relies on earlier ones: sp is configured before it opens, ExchangeState is reset
// before the exchange and the worker take it, and the worker starts only after ComPort, the
// timings, ReplyTimeout, LogMemo and BusFree are filled.
void TForm1::FormCreate() {
    PortNumber = Settings.PortNumber;
    sp->ComNumber = PortNumber;
    sp->DevicePath = Settings.Device;
    sp->Line = LineOf(Settings);
    setWindowTitle(QStringLiteral("Quorvane - %1 %2 - UDP %3")
                       .arg(DeviceText(Settings), sp->Line.Describe())
                       .arg(Settings.Port));
    // A port that cannot be opened is reported; the rest of start-up goes on, the port keeps
    // trying by itself, and "set" can retry at once.
    Guarded([this] { sp->SetOpen(true); });
    ExchangeState.Reset();
    // The check boxes show the traces as set; a new exchange starts with its counters at 0, its
    // queue and registry empty.
    TxTraceEnableCheck->setChecked(Settings.TxTrace);
    RxTraceEnableCheck->setChecked(Settings.RxTrace);
    TracePortEnablecheck->setChecked(Settings.PortTrace);
    // The exchange is configured in a local and moved into Exchange only when complete, so the
    // read handlers, which test Exchange, never see a half-built one.
    auto exchange = std::make_unique<TExchange>(ExchangeState);
    exchange->RxTraceOn = RxTraceEnableCheck->isChecked();
    exchange->TxTraceOn = TxTraceEnableCheck->isChecked();
    exchange->PortTraceOn = TracePortEnablecheck->isChecked();
    exchange->QueueCap = Settings.QueueCap;
    exchange->SenderCap = Settings.SenderCap;
    exchange->SetQueueOrder(Settings.QueueOrder);
    exchange->Allow = Settings.Allow;
    exchange->ReplyTo = Settings.ReplyTo;
    exchange->ReplyAllow = Settings.ReplyAllow;
    auto device = std::make_unique<TRemoteDevice>();
    device->Client = UDPC;
    device->Server = UDPS;
    device->LocalIP = "127.0.0.1";
    device->RemoteIP = "127.0.0.1";
    device->RemotePort = 3776;
    device->LocalPort = 3777;
    // WireExchange reads both Device and Exchange, so both are set before it is called.
    Device = std::move(device);
    Exchange = std::move(exchange);
    WireExchange();
    Guarded([this] { Device->ApplyRemote(); });
    Guarded([this] { Device->ApplyLocal(); });
    Worker = std::make_unique<TCommThread>(ExchangeState);
    Worker->EventTiming = Settings.Timing == TTiming::Event;
    BusWorker = Worker.get();
    // BusPort wraps sp, and ExchangeState.ComPort points to it until the destructor clears it.
    BusPort = std::make_unique<TSerialBus>(*sp);
    ExchangeState.ComPort = BusPort.get();
    ExchangeState.MaxWrites = Settings.MaxWrites;
    // The time of one character in microseconds, truncated: if CharBits gives 10 at 9600 baud,
    // CharUs = 1e6 × 10 / 9600 = 1041, and a GapChars of 3.5 gives GapUs = 3643.
    ExchangeState.CharUs = int64_t(1e6 * CharBits(Settings) / Settings.Baud);
    ExchangeState.GapUs = int64_t(Settings.GapChars * double(ExchangeState.CharUs));
    // A timeout of 15000 from the settings lifts the spin's maximum from 10000 to 15000, so
    // SetValue can show it.
    Timeoutspin->MaxValue = std::max(Timeoutspin->MaxValue, Settings.ReplyTimeoutMs);
    Timeoutspin->SetValue(Settings.ReplyTimeoutMs);
    // Read back from the spin, so the shared timeout and the shown value agree from the start.
    ExchangeState.ReplyTimeout = Timeoutspin->Value();
    ExchangeState.LogMemo = [this](const QString& line) { Log(line); };
    ExchangeState.BusFree = true;
    BusWorker->start();
    ServeMetrics();
    // The clients table and its refresh timer exist only with a display; without one Clients stays
    // null and RefreshClients does nothing.
    if (!LogWriter) {
        auto* sorted = new QSortFilterProxyModel(this);
        Clients = new TClientsModel(Exchange->Stats, this);
        sorted->setSourceModel(Clients);
        sorted->setSortRole(Qt::EditRole);
        ClientsView->setModel(sorted);
        // Sized once, to the captions and to the longest client an IPv4 sender can have, so the
        // table is not measured again at every refresh.
        ClientsView->resizeColumnsToContents();
        // Column 0 is set to the width of the longest IPv4 address and port, plus two spaces.
        ClientsView->setColumnWidth(0, ClientsView->fontMetrics().horizontalAdvance(
                                           QStringLiteral("255.255.255.255:65535  ")));
        ClientsRefresh = new QTimer(this);
        connect(ClientsRefresh, &QTimer::timeout, this, &TForm1::RefreshClients);
        ClientsRefresh->start(250);
    }
}

// A few times a second, while the page is in sight.
void TForm1::RefreshClients() {
    // Refreshing is skipped while the window is hidden or another page is in front, so the table
    // costs nothing out of sight.
    if (Clients && isVisible() && PageControl1->currentWidget() == TabSheet2)
        Clients->Refresh(MonotonicUs());
}

// Gathers the port's and server's figures; before the exchange exists the body is empty.
QByteArray TForm1::MetricsNow() const {
    TPortFigures port;
    port.PortOpen = sp->Open();
    port.PortOpens = sp->Opens();
    port.PortReopens = sp->Reopens();
    port.DatagramsTooLong = UDPS->TooLong();
    return Exchange ? MetricsText(*Exchange, port) : QByteArray();
}

// Nothing is served when no metrics address is set.
void TForm1::ServeMetrics() {
    if (Settings.Metrics.isEmpty()) return;
    // Split at the last colon, so an IPv6 address keeps its colons: "::1:9100" gives host "::1"
    // and port 9100.
    const qsizetype colon = Settings.Metrics.lastIndexOf(QLatin1Char(':'));
    Metrics = new TMetricsServer(this);
    Metrics->Body = [this] { return MetricsNow(); };
    // A listen that fails is handled by Guarded, and start-up goes on.
    Guarded([&] {
        Metrics->Listen(QHostAddress(Settings.Metrics.left(colon)),
                        quint16(Settings.Metrics.mid(colon + 1).toUInt()));
    });
}

// The exchange reaches the log, the panels and the reply endpoint through its seams.
void TForm1::WireExchange() {
    Exchange->LocalIP = Device->LocalIP;
    Exchange->LocalPort = Device->LocalPort;
    Exchange->OnLog = [this](const QString& line) { Log(line); };
    // Without a display nobody sees the panels.
    if (!LogWriter)
        Exchange->OnCounter = [this](TCounter counter, int64_t value) {
            // Only made with a display; the counter's value is its panel's index.
            StatusBar1->SetPanelNumber(int(counter), value);
        };
    // A reply that cannot be used is the remote sender's doing: a "!" line, and a line on
    // standard error without a window, never a message box.
    Exchange->OnWarning = ReportWarning;
    // Names come back through Names->OnResolved, which tests Exchange, since a lookup can finish
    // after it is gone.
    Exchange->Router.StartLookup = [this](const QString& host, std::optional<uint32_t> sender) {
        Names->Lookup(host, sender);
    };
    Names->OnResolved = [this](const QString& host, std::optional<uint32_t> ipv4,
                               const QString& error) {
        if (Exchange) Exchange->Router.Resolved(host, ipv4, error);
    };
    // Each reply aims the client at the sender's address and port before sending; success returns
    // an empty string, failure the exception's text.
    Exchange->Router.SendTo = [this](uint32_t ipv4, uint16_t port, const Str255& frame) {
        try {
            Device->RemoteIP = QHostAddress(ipv4).toString().toLatin1();
            Device->RemotePort = port;
            Device->ApplyRemote();
            Device->SendFrame(frame);
            return QString();
        } catch (const std::exception& e) {
            return QString::fromLocal8Bit(e.what());
        }
    };
}

// The ShutDown flag makes a second call return at once; the worker is joined before sp closes,
// since the bus port it reaches through ExchangeState wraps sp.
void TForm1::FormClose() {
    if (ShutDown) return;
    ShutDown = true;
    if (Worker) {
        Worker->Stop();
        JoinKeepingUiAlive(Worker.get());
    }
    if (sp->Open()) sp->SetOpen(false);
    if (UDPC->Active()) UDPC->SetActive(false);
    if (UDPS->Active()) UDPS->SetActive(false);
}

// The close is always accepted; main quits on Closed through a queued connection, after this
// handler has returned.
void TForm1::closeEvent(QCloseEvent* event) {
    Guarded([this] { FormClose(); });
    event->accept();
    emit Closed();
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FormResize();
}

// At the minimum height of 240 the page control gets 240 − 70 = 170 and the log 240 − 135 = 105;
// the status bar stays at the bottom, full width.
void TForm1::FormResize() {
    if (width() < MinClientWidth) resize(MinClientWidth, height());
    if (height() < MinClientHeight) resize(width(), MinClientHeight);
    PageControl1->resize(PageControl1->width(), height() - 70);
    DebugLog->resize(DebugLog->width(), height() - 135);
    StatusBar1->setGeometry(0, height() - StatusBar1->height(), width(), StatusBar1->height());
}

// Lines go to the writer when there is one, so the hidden log view is never filled without a
// display.
void TForm1::Log(const QString& line) {
    if (LogWriter)
        LogWriter->Append(line.toLocal8Bit());
    else
        DebugLog->Append(line);
}

void TForm1::UDPSUDPRead(TUdpServer*, QIODevice& data, const QHostAddress& from) {
    // Start-up may still wait in a dialog, before the exchange exists.
    bool ipv4 = false;
    // Only an IPv4 sender is passed on; any other address reaches the exchange as no sender.
    const uint32_t sender = from.toIPv4Address(&ipv4);
    if (Exchange) Exchange->Intake(data, ipv4 ? std::optional(sender) : std::nullopt);
}

void TForm1::spTriggerAvail(TSerialPort*, uint16_t count) {
    // Every byte announced is read and handled, whatever a frame among them leads to.
    const QByteArray bytes = sp->Read(count);
    if (Exchange) Exchange->Receive(bytes);
}

// The port is closed first when open, so the number in PortNumber takes effect on the reopen;
// SIGHUP runs this too.
void TForm1::ComPortSetBtnClick() {
    if (sp->Open()) sp->SetOpen(false);
    sp->ComNumber = PortNumber;
    sp->SetOpen(true);
}

void TForm1::SetServerClick() {
    UDPS->Restart();
}

void TForm1::TxTraceEnableCheckClick() {
    if (Exchange) Exchange->TxTraceOn = TxTraceEnableCheck->isChecked();
}
void TForm1::RxTraceEnableCheckClick() {
    if (Exchange) Exchange->RxTraceOn = RxTraceEnableCheck->isChecked();
}
void TForm1::TracePortEnablecheckClick() {
    if (Exchange) Exchange->PortTraceOn = TracePortEnablecheck->isChecked();
}

void TForm1::DebugLogDblClick() {
    DebugLog->Clear();
}

// Also run by SIGUSR1.
void TForm1::stoploopClick() {
    if (Exchange) Exchange->Flush();
}

void TForm1::TimeoutspinChange() {
    // Wake follows the store, so whatever it wakes reads the new timeout.
    ExchangeState.ReplyTimeout = Timeoutspin->Value();
    ExchangeState.Wake();
}

void TForm1::FontSizeSpinChange() {
    QFont f = DebugLog->font();
    const int size = FontSizeSpin->Value();
    // A size of 0 or less leaves the point size as it was.
    if (size > 0) f.setPointSize(size);
    DebugLog->setFont(f);
}

void TForm1::StatusBar1MouseDown(Qt::MouseButton, int x, int) {
    // Only clicks from x 361 to 399 answer, inside the "about" panel that starts at 360.
    if (x <= 360 || x >= 400) return;
    const QString lines[] = {
        QStringLiteral("This Application waits for UDP messages to appear on "),
        QStringLiteral("port ") + QString::number(ServerPortSpin->Value()) +
            QStringLiteral(". The assumed format"),
        QStringLiteral("is : IP(string)+ chr(0)+ port as low/highbyte+chr(0)+serialmsg"),
        QStringLiteral("The reply is sent to there, also prefixed with IP and port"),
        QStringLiteral("The serialport can be choosen from the commandline -cN "),
        QStringLiteral("https://quorvane.example/"),
    };
    for (const QString& line : lines)
        DebugLog->Append(line);
}
