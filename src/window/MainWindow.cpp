#include "MainWindow.h"

#include "ClickLabel.h"
#include "ClientsModel.h"
#include "LogView.h"
#include "PortDialog.h"
#include "SerialPort.h"
#include "SpinEdit.h"
#include "StatusBar.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

template <class W> W* Place(W* widget, const char* name, int left, int top, int w, int h) {
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(left, top, w, h);
    return widget;
}

SpinEdit* Spin(QWidget* parent, const char* name, QRect geometry, int value, int min, int max,
               int step) {
    auto* spin = Place(new SpinEdit(parent), name, geometry.x(), geometry.y(), geometry.width(),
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
    label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
}

// The port number of a /dev/ttyS device as -cN counts it, or 0 for any other device.
int PortNumberOf(const QString& device) {
    static const QRegularExpression ttyS(QStringLiteral("^/dev/ttyS([0-9]{1,3})$"));
    const QRegularExpressionMatch m = ttyS.match(device);
    if (!m.hasMatch()) return 0;
    const int number = m.captured(1).toInt() + 1;
    return SerialDeviceForNumber(number) == device ? number : 0;
}

} // namespace

MainWindow::MainWindow(Gateway* gateway, const Settings& settings, QWidget* parent)
    : QWidget(parent), TheGateway(gateway), Started(settings) {
    LayOut();
    Connect();
}

template <class F> void MainWindow::OnGateway(F&& f) {
    QMetaObject::invokeMethod(TheGateway, std::forward<F>(f), Qt::QueuedConnection);
}

// The window as laid out.
void MainWindow::LayOut() {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Quorvane - %1 %2 - UDP %3")
                       .arg(Gateway::DeviceText(Started), Gateway::LineText(Started))
                       .arg(Started.Port));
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

    PortBox = Place(new QGroupBox(QStringLiteral("COMPort"), this), "PortBox", 0, 0, 113, 49);
    PortSpin = Spin(PortBox, "PortSpin", {8, 16, 49, 22}, 1, 0, 0, 1);
    PortSpin->TakesPath = true;
    if (Started.Device.isEmpty())
        PortSpin->SetValue(Started.PortNumber);
    else
        ShowPort(Started.Device);
    ReopenPortButton =
        Place(new QPushButton(QStringLiteral("set"), PortBox), "ReopenPortButton", 64, 16, 41, 22);

    ServerBox =
        Place(new QGroupBox(QStringLiteral("Quorvane"), this), "ServerBox", 120, 0, 193, 49);
    ServerPortLabel = Place(new QLabel(QStringLiteral("Serverport"), ServerBox), "ServerPortLabel",
                            8, 24, 49, 13);
    FitCaption(ServerPortLabel);
    ServerPortSpin = Spin(ServerBox, "ServerPortSpin", {64, 16, 57, 22}, Started.Port, 0, 0, 1);
    RestartServerButton = Place(new QPushButton(QStringLiteral("set"), ServerBox),
                                "RestartServerButton", 128, 16, 51, 22);

    TimeoutBox =
        Place(new QGroupBox(QStringLiteral("timeout"), this), "TimeoutBox", 320, 0, 81, 49);
    ReplyTimeoutSpin = Spin(TimeoutBox, "ReplyTimeoutSpin", {8, 16, 65, 22}, 1000, 0, 10000, 100);
    ReplyTimeoutSpin->MaxValue = std::max(ReplyTimeoutSpin->MaxValue, Started.ReplyTimeoutMs);
    ReplyTimeoutSpin->SetValue(Started.ReplyTimeoutMs);

    Counters = Place(new StatusBar(this), "Counters", 0, 221, 403, 19);
    for (const char* name : {"TxSent", "RxRec", "PortRec", "PortTx"})
        Counters->AddPanel(90, QLatin1String(name));
    Counters->AddPanel(30, QStringLiteral("about"));

    Pages = Place(new QTabWidget(this), "Pages", 2, 48, 399, 169);
    LogPage = new QWidget;
    LogPage->setObjectName(QStringLiteral("LogPage"));
    Pages->addTab(LogPage, QStringLiteral("DebugLog"));
    TxTraceBox =
        Place(new QCheckBox(QStringLiteral("TxTrace"), LogPage), "TxTraceBox", 0, 0, 65, 17);
    RxTraceBox =
        Place(new QCheckBox(QStringLiteral("RxTrace"), LogPage), "RxTraceBox", 88, 0, 65, 17);
    PortTraceBox =
        Place(new QCheckBox(QStringLiteral("TracePort"), LogPage), "PortTraceBox", 176, 0, 73, 17);
    TxTraceBox->setChecked(Started.TxTrace);
    RxTraceBox->setChecked(Started.RxTrace);
    PortTraceBox->setChecked(Started.PortTrace);
    FontSizeSpin = Spin(LogPage, "FontSizeSpin", {272, 0, 41, 22}, 9, 6, 14, 1);
    FontSizeSpin->setToolTip(QStringLiteral("fontsize"));
    FlushLabel =
        Place(new ClickLabel(QStringLiteral("stoploop"), LogPage), "FlushLabel", 336, 0, 40, 13);
    FitCaption(FlushLabel);
    FlushLabel->setFocusPolicy(Qt::NoFocus);
    FlushLabel->setCursor(Qt::PointingHandCursor);
    Log = Place(new LogView(LogPage), "Log", 0, 28, 391, 105);
    QFont logFont(QStringLiteral("Courier New"));
    logFont.setPointSize(9);
    logFont.setStyleHint(QFont::Monospace);
    Log->setFont(logFont);

    ClientsPage = new QWidget;
    ClientsPage->setObjectName(QStringLiteral("ClientsPage"));
    Pages->addTab(ClientsPage, QStringLiteral("Clients"));
    ClientsTable = new QTableView(ClientsPage);
    ClientsTable->setObjectName(QStringLiteral("ClientsTable"));
    ClientsTable->setSortingEnabled(true);
    ClientsTable->verticalHeader()->hide();
    ClientsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    ClientsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* clientsLayout = new QVBoxLayout(ClientsPage);
    clientsLayout->setContentsMargins(0, 0, 0, 0);
    clientsLayout->addWidget(ClientsTable);
    auto* sorted = new QSortFilterProxyModel(this);
    Clients = new ClientsModel(this);
    sorted->setSourceModel(Clients);
    sorted->setSortRole(Qt::EditRole);
    ClientsTable->setModel(sorted);
    // Sized once, to the captions and to the longest client an IPv4 sender can have, so the
    // table is not measured again at every refresh.
    ClientsTable->resizeColumnsToContents();
    ClientsTable->setColumnWidth(0, ClientsTable->fontMetrics().horizontalAdvance(
                                        QStringLiteral("255.255.255.255:65535  ")));
    ClientsTable->horizontalHeader()->setStretchLastSection(true);
    ClientsRefresh = new QTimer(this);

    QWidget* order[] = {
        PortSpin, ReopenPortButton, ServerPortSpin, RestartServerButton, ReplyTimeoutSpin,
        Pages,    TxTraceBox,       RxTraceBox,     PortTraceBox,        FontSizeSpin,
        Log};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

// Each control reaches the gateway's interface; each of the gateway's signals reaches the view.
void MainWindow::Connect() {
    connect(ReopenPortButton, &QPushButton::clicked, this, &MainWindow::ReopenPortClicked);
    connect(RestartServerButton, &QPushButton::clicked, this, &MainWindow::RestartServerClicked);
    for (QCheckBox* box : {TxTraceBox, RxTraceBox, PortTraceBox})
        connect(box, &QCheckBox::clicked, this, &MainWindow::TraceClicked);
    connect(Log, &LogView::DoubleClicked, Log, &LogView::Clear);
    connect(FlushLabel, &ClickLabel::Clicked, this, &MainWindow::FlushClicked);
    connect(ReplyTimeoutSpin, &SpinEdit::Changed, this, &MainWindow::ReplyTimeoutChanged);
    connect(FontSizeSpin, &SpinEdit::Changed, this, &MainWindow::FontSizeChanged);
    connect(Counters, &StatusBar::MouseDown, this, &MainWindow::StatusBarPressed);
    connect(ClientsRefresh, &QTimer::timeout, this, &MainWindow::RefreshClients);
    ClientsRefresh->start(250);

    connect(TheGateway, &Gateway::LogLines, this, &MainWindow::ShowLines);
    connect(TheGateway, &Gateway::CountersChanged, this, &MainWindow::ShowCounters);
    connect(TheGateway, &Gateway::Error, this, &MainWindow::ShowError);
    connect(TheGateway, &Gateway::PortStateChanged, this, &MainWindow::CloseMendedErrors);
    connect(TheGateway, &Gateway::Clients, this, &MainWindow::ShowClients);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    emit Closed();
}

// The window keeps its laid-out size at least; the pages, and the log on its page, grow with
// its width and height.
void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (width() < MinClientWidth) resize(MinClientWidth, height());
    if (height() < MinClientHeight) resize(width(), MinClientHeight);
    Pages->resize(width() - 4, height() - 70);
    Log->resize(width() - 12, height() - 135);
    Counters->setGeometry(0, height() - Counters->height(), width(), Counters->height());
    FitPortBox();
}

void MainWindow::FitPortBox() {
    if (!TimeoutBox) return; // still being laid out
    const QString text = PortSpin->Text();
    const int wider =
        text.startsWith(QLatin1Char('/'))
            ? std::clamp(PortSpin->WidthFor(text) - 49, 0, std::max(width() - MinClientWidth, 0))
            : 0;
    PortBox->resize(113 + wider, PortBox->height());
    PortSpin->resize(49 + wider, PortSpin->height());
    ReopenPortButton->move(64 + wider, ReopenPortButton->y());
    ServerBox->move(120 + wider, ServerBox->y());
    TimeoutBox->move(320 + wider, TimeoutBox->y());
}

void MainWindow::ShowPort(const QString& device) {
    const int number = PortNumberOf(device);
    if (number > 0) {
        PortSpin->SetValue(number);
        PortSpin->setToolTip(QString());
        return;
    }
    PortSpin->SetText(device);
    // A long path does not fit the edit.
    PortSpin->setToolTip(device);
    FitPortBox();
}

// Opens the serial port anew on what the port spin edit shows: a path, or port N. Port 0 names
// none: the operator chooses one first, here, where a dialog can be shown.
void MainWindow::ReopenPortClicked() {
    QString device = PortSpin->Text().trimmed();
    if (!device.startsWith(QLatin1Char('/'))) {
        const int number = PortSpin->Value();
        device = number == 0 ? QString() : SerialDeviceForNumber(number);
    }
    if (device.isEmpty()) {
        const std::optional<QString> chosen = SelectPortDialog(this);
        if (chosen) {
            device = *chosen;
            ShowPort(device);
        }
    }
    OnGateway([gateway = TheGateway, device] { gateway->ReopenPort(device); });
}

void MainWindow::RestartServerClicked() {
    OnGateway([gateway = TheGateway] { gateway->RestartServer(); });
}

void MainWindow::TraceClicked() {
    const bool tx = TxTraceBox->isChecked();
    const bool rx = RxTraceBox->isChecked();
    const bool port = PortTraceBox->isChecked();
    OnGateway([gateway = TheGateway, tx, rx, port] {
        gateway->SetTxTrace(tx);
        gateway->SetRxTrace(rx);
        gateway->SetPortTrace(port);
    });
}

void MainWindow::FlushClicked() {
    OnGateway([gateway = TheGateway] { gateway->Flush(); });
}

void MainWindow::ReplyTimeoutChanged() {
    const int ms = ReplyTimeoutSpin->Value();
    OnGateway([gateway = TheGateway, ms] { gateway->SetReplyTimeout(ms); });
}

void MainWindow::FontSizeChanged() {
    QFont f = Log->font();
    const int size = FontSizeSpin->Value();
    if (size > 0) f.setPointSize(size);
    Log->setFont(f);
}

// A press on the "about" panel shows what the gateway does.
void MainWindow::StatusBarPressed(Qt::MouseButton, int x, int) {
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
        Log->Append(line);
}

void MainWindow::ShowLines(const QStringList& lines) {
    Log->Append(lines);
}

// A panel shows its bare name until its counter is first raised.
void MainWindow::ShowCounters(TrafficCounters counters) {
    const int64_t values[] = {counters.TxSent, counters.RxRec, counters.PortRec, counters.PortTx};
    for (int i = 0; i < 4; ++i)
        if (values[i] > 0) Counters->SetPanelNumber(i, values[i]);
}

// The box is modal to the window but holds up nothing while it is up (no event loop of its
// own), and one that reports the serial port closes by itself once the port has opened: what it
// said is no longer so, and an operator coming back to the window later should not read it.
void MainWindow::ShowError(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Quorvane"), message,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    ErrorBoxes.removeIf([](const QPointer<QMessageBox>& b) { return b.isNull(); });
    ErrorBoxes.append(box);
    box->open();
}

void MainWindow::CloseMendedErrors(bool portOpen, const QString& device) {
    if (!portOpen || device.isEmpty()) return;
    for (const QPointer<QMessageBox>& box : ErrorBoxes)
        if (box && box->text().contains(device)) box->done(QMessageBox::Ok);
}

void MainWindow::ShowClients(const ClientsSnapshot& clients) {
    if (clients) Clients->Show(*clients, MonotonicUs());
}

// A few times a second, while the page is in sight.
void MainWindow::RefreshClients() {
    if (!isVisible() || Pages->currentWidget() != ClientsPage) return;
    OnGateway([gateway = TheGateway] { gateway->RequestClients(); });
}
