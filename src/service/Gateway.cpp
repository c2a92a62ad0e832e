#include "Gateway.h"

#include "EndOfPass.h"
#include "Guarded.h"
#include "HttpEndpoint.h"
#include "MetricsText.h"
#include "NameLookup.h"
#include "OwnProcess.h"
#include "PreciseTimer.h"
#include "ReplySender.h"
#include "SerialPort.h"
#include "ServiceManager.h"
#include "StatusPage.h"
#include "UdpServer.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// The serial line as the settings ask for it.
SerialLine LineOf(const Settings& s) {
    SerialLine line;
    line.Baud = s.Baud;
    line.DataBits = QSerialPort::DataBits(s.DataBits);
    line.Parity = ParityOfLetter(s.Parity);
    line.StopBits = s.StopBitsX2 == 4   ? QSerialPort::TwoStop
                    : s.StopBitsX2 == 3 ? QSerialPort::OneAndHalfStop
                                        : QSerialPort::OneStop;
    line.FlowControl = s.FlowControl == 'H'   ? QSerialPort::HardwareControl
                       : s.FlowControl == 'S' ? QSerialPort::SoftwareControl
                                              : QSerialPort::NoFlowControl;
    line.Rs485 = s.Rs485;
    line.Rs485DelayBeforeMs = s.Rs485DelayBeforeMs;
    line.Rs485DelayAfterMs = s.Rs485DelayAfterMs;
    line.LowLatency = s.LowLatency;
    return line;
}

// A file of the status page, built into the binary.
QByteArray StatusResource(const QString& name) {
    QFile file(QStringLiteral(":/status/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const int TrafficCountersType = qRegisterMetaType<TrafficCounters>();
const int ClientsSnapshotType = qRegisterMetaType<ClientsSnapshot>();

} // namespace

// The bus's serial line: the gateway's serial port.
class Gateway::SerialLine : public BusPort {
public:
    explicit SerialLine(SerialPort& port) : Port(port) {}
    bool IsOpen() const override { return Port.Open(); }
    QString Write(const QByteArray& bytes) override { return Port.Write(bytes); }
    void DiscardInput() override { Port.DiscardInput(); }

private:
    SerialPort& Port;
};

// The exchange's clock and deadline: the platform's precise timer on this event loop.
class Gateway::LoopTimer : public Timer {
public:
    explicit LoopTimer(QObject* parent) : Precise(new PreciseTimer(parent)) {
        Precise->Expired = [this] {
            if (Expired) Expired();
        };
    }
    int64_t NowUs() const override { return PreciseTimer::NowUs(); }
    void StartAt(int64_t dueUs) override { Precise->StartAt(dueUs); }
    void Stop() override { Precise->Stop(); }

private:
    PreciseTimer* Precise;
};

Gateway::Gateway(const Settings& settings, QObject* parent)
    : QObject(parent), Config(settings), Serial(new SerialPort(this)), Server(new UdpServer(this)),
      Names(new NameLookup(this)), Line(std::make_unique<SerialLine>(*Serial)),
      Clock(std::make_unique<LoopTimer>(this)), Replies(std::make_unique<ReplySender>()),
      Manager(new ServiceManager(this)), PassEnd(new EndOfPass([this] { EndPass(); }, this)) {
    TheExchange = std::make_unique<Exchange>(*Line, *Clock, Config.BusTiming, Config.Order);
    Wire();
    // The status page tells since when the port is as it is: a reopen starts anew, as does a
    // port that goes, but a closed port that stays closed keeps its time.
    connect(this, &Gateway::PortStateChanged, this, [this](bool open, const QString&) {
        if (open || PortWasOpen || PortSinceMs == 0)
            PortSinceMs = QDateTime::currentMSecsSinceEpoch();
        PortWasOpen = open;
    });
}

Gateway::~Gateway() {
    Stop();
}

QString Gateway::DeviceText(const Settings& s) {
    if (!s.Device.isEmpty()) return s.Device;
    return s.PortNumber == 0 ? QStringLiteral("a port chosen in a dialog")
                             : SerialDeviceForNumber(s.PortNumber);
}

QString Gateway::LineText(const Settings& s) {
    return LineOf(s).Describe();
}

QString Gateway::Describe(const Settings& s) {
    return QStringLiteral("%1 %2, UDP %3:%4").arg(DeviceText(s), LineText(s), s.Listen).arg(s.Port);
}

QString Gateway::LineNow() const {
    if (!Serial->Open()) return LineText(Config);
    const QString latency = Serial->LatencyState();
    return Serial->HeldLine().Describe() +
           (latency.isEmpty() ? QString() : QStringLiteral(", ") + latency);
}

QString Gateway::DescribeNow() const {
    const QString device = Device().isEmpty() ? DeviceText(Config) : Device();
    return QStringLiteral("%1 %2, UDP %3:%4")
        .arg(device, LineNow(), Config.Listen)
        .arg(Config.Port);
}

// The exchange reaches the log, the counters, the serial line and the replies through its
// seams; the platform's parts reach the exchange through theirs.
void Gateway::Wire() {
    Exchange& x = *TheExchange;
    x.TxTraceOn = Config.TxTrace;
    x.RxTraceOn = Config.RxTrace;
    x.PortTraceOn = Config.PortTrace;
    x.QueueCap = Config.QueueCap;
    x.SenderCap = Config.SenderCap;
    x.Allow = Config.Allow;
    x.ReplyTo = Config.ReplyTo;
    x.ReplyAllow = Config.ReplyAllow;
    BusMachine& bus = x.Bus();
    bus.ReplyTimeoutMs = Config.ReplyTimeoutMs;
    bus.MaxWrites = Config.MaxWrites;
    bus.CharUs = std::max<int64_t>(int64_t(1e6 * CharBits(Config) / Config.Baud), 1);
    bus.GapUs = int64_t(Config.GapChars * double(bus.CharUs));

    x.OnLog = [this](const QString& line) { Log(line); };
    x.OnCounter = [this](Counter, int64_t) {
        CountersRaised = true;
        PassEnd->Request();
    };
    // A reply that cannot be used is the remote sender's doing: a "!" line, and a line on
    // standard error without a window, never a message box.
    x.OnWarning = [this](const QString& message) { emit Warning(message); };
    x.OnNotice = [this](const QString& message) { emit Notice(message); };
    // Metrics by client address need a table of their own; the window's page and metrics by
    // reply port use the one by reply target.
    x.KeepAddressStatistics = !Config.Metrics.isEmpty() && !Config.MetricsClientPort;
    x.Router.StartLookup = [this](const QString& host, std::optional<uint32_t> sender) {
        Names->Lookup(host, sender);
    };
    Names->OnResolved = [this](const QString& host, std::optional<uint32_t> ipv4,
                               const QString& error) {
        TheExchange->Router.Resolved(host, ipv4, error);
    };
    x.Router.SendTo = [this](uint32_t ipv4, uint16_t port, const QByteArray& datagram) {
        if (Config.ReplyFrom == ReplySource::Server)
            return ReplySender(Server->ReplySocket()).Send(ipv4, port, datagram);
        return Replies->Send(ipv4, port, datagram);
    };

    Server->Bindings = {{QHostAddress(Config.Listen), Config.Port}};
    Server->OnDatagram = [this](QByteArrayView datagram, std::optional<uint32_t> sender) {
        TheExchange->Intake(datagram, sender);
    };

    Serial->ComNumber = Config.PortNumber;
    Serial->DevicePath = Config.Device;
    Serial->Line = LineOf(Config);
    Serial->OnBytes = [this](const QByteArray& bytes) { TheExchange->Receive(bytes); };
    // A lost device is reported once, and told of in the log when it goes and when it is back.
    Serial->OnFailure = [this](const QString& message) {
        TheExchange->PortLost();
        Log(QStringLiteral("! ") + message + QStringLiteral("; waiting for it to come back"));
        Report(message);
        emit PortStateChanged(false, Serial->Device());
    };
    Serial->OnWarning = [this](const QString& message) {
        Log(QStringLiteral("! ") + message);
        emit Warning(message);
    };
    // A retry that finds the device refused (a line its driver does not hold, another adapter)
    // says so once; the port keeps trying quietly.
    Serial->OnRefused = [this](const QString& message) {
        Log(QStringLiteral("! ") + message);
        emit Warning(message);
    };
    Serial->OnRestored = [this] {
        Log(QStringLiteral("! Serial port %1 is open again").arg(Serial->Device()));
    };
    Serial->OnOpened = [this] {
        TheExchange->PortOpened();
        emit PortStateChanged(true, Serial->Device());
    };
}

bool Gateway::Start() {
    if (Started) return Listening();
    Started = true;
    StartedMs = QDateTime::currentMSecsSinceEpoch();
    OpenPort(true);
    if (StartRefused && EndOnRefusedLine) return false;
    Guarded([this] { Server->Restart(); }, [this](const QString& m) { Report(m); });
    TheExchange->Start();
    const bool served = Serve();
    if (Listening() && served) Manager->Ready();
    if (Manager->Managed()) {
        StatusTimer = new QTimer(this);
        connect(StatusTimer, &QTimer::timeout, this, &Gateway::TellServiceManager);
        StatusTimer->start(2000);
        TellServiceManager();
    }
    return Listening() && served;
}

void Gateway::Stop() {
    if (!Started) return;
    Started = false;
    TheExchange->Stop();
    Serial->SetOpen(false);
    Server->SetActive(false);
    if (StatusTimer) StatusTimer->stop();
    if (HistoryTimer) HistoryTimer->stop();
    Manager->Stopping();
    // What this pass logged goes out before the gateway goes.
    EndPass();
}

// A port that cannot be opened is reported; the rest goes on, the port keeps trying by itself,
// and a reopen can try at once.
void Gateway::OpenPort(bool atStart) {
    // A line the driver does not hold is refused at the start; at a reopen it is a "!" line of
    // the log as well, as the port goes on trying.
    const auto report = [this, atStart](const QString& m) {
        if (Serial->LastRefusal() == SerialPort::Refusal::Line) {
            if (atStart)
                StartRefused = true;
            else
                Log(QStringLiteral("! ") + m);
        }
        Report(m);
    };
    if (!ChosenDevice.isEmpty()) Serial->DevicePath = ChosenDevice;
    if (Serial->DevicePath.isEmpty() && Serial->ComNumber == 0) {
        Report(NoDeviceText);
        return;
    }
    Guarded([this] { Serial->SetOpen(true); }, report);
    // Who holds the lock that kept the port closed, so the operator knows what to stop.
    if (const QString holder = Serial->LockHolder(); !holder.isEmpty() && !Serial->Open()) {
        Log(QStringLiteral("! ") + holder);
        emit Warning(holder);
    }
    if (!Serial->Open()) emit PortStateChanged(false, Serial->Device());
}

void Gateway::ReopenPort(const QString& device) {
    if (!device.isEmpty()) ChosenDevice = device;
    Serial->SetOpen(false);
    OpenPort();
}

void Gateway::RestartServer() {
    Guarded([this] { Server->Restart(); }, [this](const QString& m) { Report(m); });
}

void Gateway::Flush() {
    TheExchange->Flush();
}

void Gateway::SetReplyTimeout(int ms) {
    TheExchange->SetReplyTimeout(ms);
}

void Gateway::SetTxTrace(bool on) {
    TheExchange->TxTraceOn = on;
}

void Gateway::SetRxTrace(bool on) {
    TheExchange->RxTraceOn = on;
}

void Gateway::SetPortTrace(bool on) {
    TheExchange->PortTraceOn = on;
}

void Gateway::AnswerReload(const QString& signal) {
    ReopenPort();
    RestartServer();
    emit Notice(
        QStringLiteral("%1: serial port %2 %3, UDP server %4")
            .arg(signal, Serial->Device(),
                 QLatin1String(Serial->Open() ? "open again" : "not open"),
                 Listening()
                     ? QStringLiteral("listening on %1:%2").arg(Config.Listen).arg(Config.Port)
                     : QStringLiteral("not listening")));
}

void Gateway::AnswerFlush(const QString& signal) {
    const int dropped = TheExchange->Queue().Count() + (TheExchange->Bus().OnBus() ? 1 : 0);
    Flush();
    emit Notice(QStringLiteral("%1: request queue flushed, %2 %3 dropped")
                    .arg(signal)
                    .arg(dropped)
                    .arg(QLatin1String(dropped == 1 ? "request" : "requests")));
}

void Gateway::RequestClients() {
    const auto& clients = TheExchange->Stats.Clients();
    emit Clients(std::make_shared<const std::vector<ClientStats>>(clients.begin(), clients.end()));
}

bool Gateway::Listening() const {
    return Server->Active();
}

bool Gateway::PortOpen() const {
    return Serial->Open();
}

QString Gateway::Device() const {
    return Serial->Device();
}

QByteArray Gateway::MetricsNow() const {
    PortFigures port;
    port.PortOpen = Serial->Open();
    port.PortOpens = Serial->Opens();
    port.PortReopens = Serial->Reopens();
    port.DatagramsTooLong = Server->TooLong();
    port.BusBytesWritten = Serial->BytesWritten();
    port.BusBytesRead = Serial->BytesRead();
    MetricsContent content;
    content.ClientPort = Config.MetricsClientPort;
    content.Version = QUORVANE_VERSION;
    if (const std::optional<OwnProcess> own = ReadOwnProcess())
        content.Process =
            ProcessFigures{own->CpuSeconds,       own->ResidentBytes, own->VirtualBytes,
                           own->StartTimeSeconds, own->OpenFds,       own->MaxFds};
    return MetricsText(*TheExchange, port, content);
}

bool Gateway::Serve() {
    if (Config.Metrics.isEmpty()) return true;
    const qsizetype colon = Config.Metrics.lastIndexOf(QLatin1Char(':'));
    Http = new HttpEndpoint(this);
    Http->Body = [this] { return MetricsNow(); };
    // Building /metrics or the status page for a table of a thousand clients takes the loop
    // long enough to slow the bus when scrapers ask back to back: each is built at most once a
    // second, however many ask.
    Http->MaxPageAgeMs = 1000;
    RoutePages();
    bool served = false;
    Guarded(
        [&] {
            Http->Listen(QHostAddress(Config.Metrics.left(colon)),
                         quint16(Config.Metrics.mid(colon + 1).toUInt()));
            served = true;
        },
        [this](const QString& m) { Report(m); });
    return served;
}

// The page's figures are made when asked for, from what the gateway keeps anyway; the one
// thing kept for the page alone is a sample of the traffic once a second.
void Gateway::RoutePages() {
    const QList<std::pair<QByteArray, QByteArray>> fresh = {{"Cache-Control", "no-store"}};
    Http->Route("/", [this, fresh] {
        return HttpEndpoint::Response{"text/html; charset=utf-8", StatusPageNow(), fresh};
    });
    Http->Route("/status.json", [this, fresh] {
        return HttpEndpoint::Response{"application/json", StatusJsonNow(), fresh};
    });
    const QList<std::pair<QByteArray, QByteArray>> kept = {{"Cache-Control", "max-age=300"}};
    Http->Route("/status.js", [script = StatusResource(QStringLiteral("status.js")), kept] {
        return HttpEndpoint::Response{"text/javascript; charset=utf-8", script, kept};
    });
    Http->Route("/status.css", [style = StatusResource(QStringLiteral("status.css")), kept] {
        return HttpEndpoint::Response{"text/css; charset=utf-8", style, kept};
    });
    History.Sample(TheExchange->Stats.RoundTrip, QDateTime::currentMSecsSinceEpoch());
    HistoryTimer = new QTimer(this);
    HistoryTimer->setTimerType(Qt::PreciseTimer);
    connect(HistoryTimer, &QTimer::timeout, this, [this] {
        History.Sample(TheExchange->Stats.RoundTrip, QDateTime::currentMSecsSinceEpoch());
    });
    HistoryTimer->start(1000);
}

QJsonObject Gateway::StatusNow() const {
    GatewayFacts facts;
    facts.Version = QStringLiteral(QUORVANE_VERSION);
    facts.Instance = Config.Instance;
    facts.Device = Device().isEmpty() ? DeviceText(Config) : Device();
    facts.Line = LineNow();
    facts.Udp = Config.Listen + QLatin1Char(':') + QString::number(Config.Port);
    facts.Timing = Config.BusTiming == Timing::Event
                       ? QStringLiteral("event, gap %1 characters").arg(Config.GapChars)
                       : QStringLiteral("classic");
    facts.Metrics = Config.Metrics;
    facts.Listening = Listening();
    facts.PortOpen = PortOpen();
    facts.StartedMs = StartedMs;
    facts.PortSinceMs = PortSinceMs;
    return StatusObject(
        {facts, *TheExchange, Notes, History, QDateTime::currentMSecsSinceEpoch(), Clock->NowUs()});
}

QByteArray Gateway::StatusJsonNow() const {
    return StatusJson(StatusNow());
}

QByteArray Gateway::StatusPageNow() const {
    if (PageTemplate.isEmpty()) PageTemplate = StatusResource(QStringLiteral("status.html"));
    return StatusHtml(StatusNow(), PageTemplate);
}

void Gateway::Log(const QString& line) {
    if (line.startsWith(QLatin1Char('!'))) Notes.Add(QDateTime::currentMSecsSinceEpoch(), line);
    PendingLines.append(Config.LogTime ? LogTimeNow() + QLatin1Char(' ') + line : line);
    PassEnd->Request();
}

// The time of a log line, made once a millisecond: with traces on, a burst of datagrams logs
// many lines in one.
QString Gateway::LogTimeNow() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (now.toMSecsSinceEpoch() != LogTimeMs) {
        LogTimeMs = now.toMSecsSinceEpoch();
        LogTimeText = now.toString(Qt::ISODateWithMs);
    }
    return LogTimeText;
}

void Gateway::Report(const QString& message) {
    emit Error(message);
}

// The lines and counters of a pass go out together, once: a flood of datagrams costs one signal
// a pass, not one a line.
void Gateway::EndPass() {
    if (!PendingLines.isEmpty()) {
        const QStringList lines = std::exchange(PendingLines, {});
        emit LogLines(lines);
    }
    if (CountersRaised) {
        CountersRaised = false;
        const Exchange& x = *TheExchange;
        emit CountersChanged({x.TxSentCount, x.RxRecCount, x.PortRecCount, x.PortTxCount});
    }
}

void Gateway::TellServiceManager() {
    const BusState bus = TheExchange->Bus().State();
    const bool free = bus == BusState::Idle || bus == BusState::HoldingForLateAnswers;
    Manager->Status(QStringLiteral("%1 queued, serial port %2, bus %3")
                        .arg(TheExchange->Queue().Count())
                        .arg(QLatin1String(Serial->Open() ? "open" : "closed"),
                             QLatin1String(free ? "free" : "waiting")));
}
