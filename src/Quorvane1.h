#pragma once

#include "MyStrings.h"

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QCheckBox;
class QGroupBox;
class QIODevice;
class QLabel;
class QPushButton;
class QTabWidget;
class TClickLabel;
class TCommThread;
class TLogView;
class TRemoteDevice;
class TSerialPort;
class TSimpleMsgQueue;
class TSpinEdit;
class TStatusBar;
class TUdpClient;
class TUdpServer;

// One distinct (reply address, reply port) pair; its position in PeerList is its peer index.
struct TPeerEntry {
    Str255 IP;
    uint16_t Port = 0;
};

// The bus worker, made and started by the window's start-up.
extern TCommThread* BusWorker;

// The operator window. It owns the UDP server and client, the serial port, the debug log and
// the counters; its creation runs the gateway's start-up and its closing the shut-down.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // args: the command line without the program name.
    explicit TForm1(const QStringList& args, QWidget* parent = nullptr);
    ~TForm1() override;

    // Controls, as laid out.
    QGroupBox* GroupBox1;
    TSpinEdit* SpinEdit1;
    QPushButton* ComPortSetBtn;
    QGroupBox* GroupBox2;
    QLabel* Label1;
    TSpinEdit* ServerPortSpin;
    QPushButton* SetServer;
    QGroupBox* GroupBox3;
    TSpinEdit* Timeoutspin;
    TStatusBar* StatusBar1;
    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QCheckBox* TxTraceEnableCheck;
    QCheckBox* RxTraceEnableCheck;
    QCheckBox* TracePortEnablecheck;
    TSpinEdit* FontSizeSpin;
    TClickLabel* stoploop;
    TLogView* DebugLog;

    // Components.
    TUdpClient* UDPC;
    TUdpServer* UDPS;
    TSerialPort* sp;

    // Gateway state.
    uint8_t PortNumber = 1;
    // Counters are 64-bit so they go on counting past the largest 32-bit value.
    int64_t TxSentCount = 0;
    int64_t RxRecCount = 0;
    int64_t PortTxCount = 0;
    int64_t PortRecCount = 0;
    bool RxTraceOn = false;
    bool TxTraceOn = false;
    bool PortTraceOn = false;
    std::unique_ptr<TSimpleMsgQueue> Queue;
    std::unique_ptr<std::vector<TPeerEntry>> PeerList;
    std::unique_ptr<TRemoteDevice> Device;
    uint8_t RxExpectedLen = 0;
    uint8_t RxCount = 0;

    // The port number and device that the first command-line argument names.
    struct PortChoice {
        uint8_t Number = 1;
        QString Device;
    };
    static PortChoice ParseCommandLine(const QStringList& args);

    int32_t FindOrAddPeer(const Str255& address, uint16_t port);

    // Event handlers.
    void FormCreate(const QStringList& args);
    void FormClose();
    void FormResize();
    void UDPSUDPRead(TUdpServer* sender, QIODevice& data);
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
    void CompleteFrame();
    void Count(int64_t& counter, int panel, const char* name);

    std::unique_ptr<TCommThread> Worker;
    // Finds a pair's index without walking the whole registry; PeerList stays the record.
    std::unordered_map<std::string, int32_t> PeerIndex;
    bool ShutDown = false;
};
