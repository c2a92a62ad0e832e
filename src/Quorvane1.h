#pragma once

#include "Settings.h"

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <memory>

class QCheckBox;
class QGroupBox;
class QHostAddress;
class QIODevice;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;
class TBusPort;
class TClickLabel;
class TClientsModel;
class TCommThread;
class TExchange;
class TLineWriter;
class TLogView;
class TMetricsServer;
class TNameLookup;
class TRemoteDevice;
class TSerialPort;
class TSpinEdit;
class TStatusBar;
class TUdpClient;
class TUdpServer;

// The bus worker, made and started by the window's start-up.
extern TCommThread* BusWorker;

// The operator window. It owns the UDP server and client, the serial port and the debug log,
// and wires them to the exchange, which does the gateway's work; its creation runs the
// gateway's start-up and its closing the shut-down.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // With a log writer (no display) the debug log's lines go there from the start.
    explicit TForm1(const TSettings& settings, TLineWriter* logWriter = nullptr,
                    QWidget* parent = nullptr);
    // The settings that a command line (without the program name) gives.
    explicit TForm1(const QStringList& args);
    ~TForm1() override;

    // Controls, as laid out.
    QGroupBox* GroupBox1 = nullptr;
    TSpinEdit* SpinEdit1 = nullptr;
    QPushButton* ComPortSetBtn = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label1 = nullptr;
    TSpinEdit* ServerPortSpin = nullptr;
    QPushButton* SetServer = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    TSpinEdit* Timeoutspin = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QCheckBox* TxTraceEnableCheck = nullptr;
    QCheckBox* RxTraceEnableCheck = nullptr;
    QCheckBox* TracePortEnablecheck = nullptr;
    TSpinEdit* FontSizeSpin = nullptr;
    TClickLabel* stoploop = nullptr;
    TLogView* DebugLog = nullptr;
    // The second page: the clients' statistics, sortable by any column.
    QWidget* TabSheet2 = nullptr;
    QTableView* ClientsView = nullptr;
    TClientsModel* Clients = nullptr;

    // Components.
    TUdpClient* UDPC = nullptr;
    TUdpServer* UDPS = nullptr;
    TSerialPort* sp = nullptr;
    // Looks up the reply addresses that are host names.
    TNameLookup* Names = nullptr;
    // Without a display the debug log's lines go here instead of to the hidden DebugLog.
    TLineWriter* const LogWriter;
    // The metrics endpoint, when it is asked for.
    TMetricsServer* Metrics = nullptr;
    // The metrics as the endpoint serves them.
    QByteArray MetricsNow() const;

    // Gateway state: the port number, the reply endpoint and the exchange (made by start-up).
    uint8_t PortNumber = 1;
    std::unique_ptr<TRemoteDevice> Device;
    std::unique_ptr<TExchange> Exchange;

    // What the operator set, as start-up found it.
    const TSettings Settings;
    // What the settings run: "/dev/ttyUSB0 4800 8N1, UDP 0.0.0.0:3776".
    static QString Describe(const TSettings& settings);

    // Event handlers.
    void FormCreate();
    void FormClose();
    void FormResize();
    void UDPSUDPRead(TUdpServer* sender, QIODevice& data, const QHostAddress& from);
    void spTriggerAvail(TSerialPort* cp, uint16_t count);
    void ComPortSetBtnClick();
    void SetServerClick();
    void TxTraceEnableCheckClick();
    void RxTraceEnableCheckClick();
    void TracePortEnablecheckClick();
    void DebugLogDblClick();
    void stoploopClick();
    void TimeoutspinChange();
    void FontSizeSpinChange();
    void StatusBar1MouseDown(Qt::MouseButton button, int x, int y);

    static constexpr int MinClientWidth = 403;
    static constexpr int MinClientHeight = 240;

signals:
    // Shut-down has run; the window is closing.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void LoadLayout();
    void WireExchange();
    void ServeMetrics();
    void RefreshClients();
    void Log(const QString& line);

    std::unique_ptr<TBusPort> BusPort;
    QTimer* ClientsRefresh = nullptr;
    std::unique_ptr<TCommThread> Worker;
    bool ShutDown = false;
};
