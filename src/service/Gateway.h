#pragma once

#include "Exchange.h"
#include "Settings.h"
#include "TrafficHistory.h"

#include <QMetaType>
#include <QObject>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

class EndOfPass;
class HttpEndpoint;
class QJsonObject;
class NameLookup;
class QTimer;
class SerialPort;
class ServiceManager;
class UdpServer;

// The four traffic counters at one moment.
struct TrafficCounters {
    int64_t TxSent = 0;
    int64_t RxRec = 0;
    int64_t PortRec = 0;
    int64_t PortTx = 0;
    friend bool operator==(const TrafficCounters&, const TrafficCounters&) = default;
};

// The clients' statistics at one moment, the client seen last first.
using ClientsSnapshot = std::shared_ptr<const std::vector<ClientStats>>;

Q_DECLARE_METATYPE(TrafficCounters)
Q_DECLARE_METATYPE(ClientsSnapshot)

// The gateway: owns the serial port, the UDP server, the reply sender, the name lookups, the
// exchange with its bus and bus worker, the metrics endpoint and what the service manager
// hears, and wires them together. Everything it owns runs on the event loop of the thread it
// lives on: the main thread without a window, a thread of its own with one. Its interface is
// what an operator or a service manager does; what it has to say comes as Qt signals, which a
// window shows and a service writes out.
class Gateway : public QObject {
    Q_OBJECT
public:
    explicit Gateway(const Settings& settings, QObject* parent = nullptr);
    ~Gateway() override;

    const Settings& Configuration() const { return Config; }
    // The device the settings name ("a port chosen in a dialog" for port 0).
    static QString DeviceText(const Settings& settings);
    // What the settings run: "/dev/ttyUSB0 4800 8N1, UDP 0.0.0.0:3776".
    static QString Describe(const Settings& settings);
    // The serial line as the settings say: "4800 8N1".
    static QString LineText(const Settings& settings);

    // What is said when the settings name no device and none was chosen.
    QString NoDeviceText = QStringLiteral("No serial port selected");
    // A start whose port's driver does not hold the line as asked ends there (Start returns
    // false, LineRefused says why): a service, which nobody watches, must not run on a line
    // other than the one set. With a window the refusal is shown and the port keeps trying.
    bool EndOnRefusedLine = false;

    // How it does (on its own thread).
    bool Listening() const;
    bool PortOpen() const;
    QString Device() const;
    // Whether the start found the port's driver not holding the line as asked.
    bool LineRefused() const { return StartRefused; }
    // The line in effect: as the driver holds it while the port is open ("9600 8N1", and
    // ", low latency" or ", low latency refused" when asked for), as set otherwise.
    QString LineNow() const;
    // What runs, as Describe says it, with the line in effect.
    QString DescribeNow() const;
    const Exchange& Core() const { return *TheExchange; }
    QByteArray MetricsNow() const;
    // The status page and its figures as JSON, as the metrics endpoint serves them at / and at
    // /status.json.
    QByteArray StatusPageNow() const;
    QByteArray StatusJsonNow() const;
    // The last "!" lines of the log, and the traffic second by second (sampled while the metrics
    // endpoint is served).
    const RecentNotes& Warnings() const { return Notes; }
    const TrafficHistory& Traffic() const { return History; }

public slots:
    // Start-up: opens the serial port (a port that cannot be opened is reported, and tried again
    // by itself), binds the UDP server, serves the metrics and starts the bus worker. Whether the
    // UDP server listens and the metrics, where asked for, are served.
    bool Start();
    // Shut-down: the bus worker ends its pass, the serial port and the UDP server close.
    void Stop();
    // Opens the serial port anew (on device, when one was chosen in a dialog).
    void ReopenPort(const QString& device = QString());
    // Binds the UDP server again where it does not listen as set; a healthy one keeps its socket.
    void RestartServer();
    // Drops every queued request and abandons the one on the bus.
    void Flush();
    void SetReplyTimeout(int ms);
    void SetTxTrace(bool on);
    void SetRxTrace(bool on);
    void SetPortTrace(bool on);
    // Answered with Clients.
    void RequestClients();
    // What a signal (named by signal, "SIGHUP") asks of a service: the serial port opened anew
    // and the UDP server repaired, or the queue flushed; a Notice says what came of it.
    void AnswerReload(const QString& signal);
    void AnswerFlush(const QString& signal);

signals:
    // The debug log's lines of one pass of the event loop, in order.
    void LogLines(const QStringList& lines);
    // The counters, once a pass in which one of them was raised.
    void CountersChanged(TrafficCounters counters);
    void PortStateChanged(bool open, const QString& device);
    // Something the operator should hear of even without a window; the log has it too.
    void Warning(const QString& message);
    // An error for the default error report: a message box, or a line on standard error.
    void Error(const QString& message);
    // A line for standard error (the journal) alone, not for the debug log: what a signal did,
    // the sender of a refused request.
    void Notice(const QString& message);
    void Clients(ClientsSnapshot clients);

private:
    class SerialLine;
    class LoopTimer;

    void Wire();
    void OpenPort(bool atStart = false);
    // Whether the metrics are served, or none were asked for.
    bool Serve();
    void Log(const QString& line);
    QString LogTimeNow();
    void Report(const QString& message);
    void EndPass();
    void TellServiceManager();
    QJsonObject StatusNow() const;
    void RoutePages();

    const Settings Config;
    SerialPort* Serial;
    UdpServer* Server;
    NameLookup* Names;
    std::unique_ptr<SerialLine> Line;
    std::unique_ptr<LoopTimer> Clock;
    std::unique_ptr<Exchange> TheExchange;
    HttpEndpoint* Http = nullptr;
    ServiceManager* Manager;
    QTimer* StatusTimer = nullptr;
    EndOfPass* PassEnd;
    QString ChosenDevice;
    QStringList PendingLines;
    int64_t LogTimeMs = -1;
    QString LogTimeText;
    TrafficCounters Counters;
    bool CountersRaised = false;
    bool Started = false;
    bool StartRefused = false;
    // For the status page: when the gateway started and the serial port last opened or went
    // (wall clock, ms), what went wrong lately and the traffic of the last minutes.
    int64_t StartedMs = 0;
    int64_t PortSinceMs = 0;
    bool PortWasOpen = false;
    RecentNotes Notes;
    TrafficHistory History;
    QTimer* HistoryTimer = nullptr;
    // Read from the binary when the page is first asked for.
    mutable QByteArray PageTemplate;
};
