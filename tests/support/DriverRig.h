#pragma once

// The driver rig: a Linux guest under QEMU's software emulation whose serial ports are real
// drivers, an emulated FTDI USB-serial adapter (ftdi_sio, /dev/ttyUSB0) and a 16550 UART (8250,
// /dev/ttyS1), with the gateway and its clients run inside it from this build (the host's root
// is the guest's, read-only over virtio-9p). The test plays the devices on the host ends of the
// two ports (QEMU character devices on unix sockets), drives the guest through a control agent
// on its virtio console (tests/drivers/guest-init) and unplugs and plugs the adapter again
// through QEMU's monitor (QMP). tests/drivers/build-guest makes the kernel and the initramfs.
//
// Everything here waits with the event loop running, so the devices answer the gateway while
// the test waits for the guest.

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class ChildProcess;

// The device at the far end of one of the guest's serial ports: the host end of its QEMU
// character device. Like BusDevice on a pseudo-terminal it collects what the gateway writes;
// answering, it plays a device that echoes each request as a frame, SYN STX LEN DATA
// (16 02 LEN payload), once the line has been quiet for QuietMs.
class ChardevDevice : public QObject {
    Q_OBJECT
public:
    explicit ChardevDevice(const QString& socketPath);
    ~ChardevDevice() override;

    bool Connect(int timeoutMs);
    bool Connected() const;

    // Answers each request with its echo frame (on by default).
    bool Echo = true;
    // How long the line must be quiet before what came counts as one request.
    int QuietMs = 15;
    // How long the device takes to answer a request.
    int AnswerDelayMs = 0;

    // What came since the last Take, requests and all.
    const QByteArray& Received() const { return Buffer; }
    // The requests echoed so far, each as it came.
    const QList<QByteArray>& Requests() const { return Echoed; }
    bool WaitFor(int n, int timeoutMs);
    QByteArray Take(int n, int timeoutMs);
    void Answer(const QByteArray& bytes);
    void Clear();

signals:
    void Arrived();

private:
    void ReadAvailable();
    void EchoRequest();

    QString Path;
    QLocalSocket Socket;
    QTimer Quiet;
    QByteArray Buffer;
    QByteArray Pending;
    QList<QByteArray> Echoed;
};

// QEMU's monitor protocol on a unix socket: commands and the events they bring.
class QmpClient : public QObject {
    Q_OBJECT
public:
    explicit QmpClient(const QString& socketPath);
    bool Connect(int timeoutMs);
    // The command's "return" object; an empty object and Error() set when it failed.
    QJsonObject Execute(const QString& command, const QJsonObject& arguments = {},
                        int timeoutMs = 10000);
    // Waits for an event of that name (one that came already counts), and forgets it.
    bool WaitEvent(const QString& name, int timeoutMs);
    QString Error() const { return LastError; }

private:
    bool ReadMessage(QJsonObject& message, int timeoutMs);

    QString Path;
    QLocalSocket Socket;
    QByteArray Buffer;
    QList<QJsonObject> Events;
    QString LastError;
};

// What a command run in the guest left: its exit status (-1: no answer in time) and its
// standard output and error together.
struct GuestResult {
    int Status = -1;
    QByteArray Output;
    QString Text() const { return QString::fromUtf8(Output); }
    QStringList Lines() const;
};

// One guest: QEMU started by Boot, ended with the object.
class GuestVm : public QObject {
    Q_OBJECT
public:
    // The adapter's USB serial number at the start, and its place on the xHCI bus.
    static constexpr const char* AdapterSerial = "RIG0001";
    static constexpr const char* AdapterPort = "1";

    GuestVm();
    ~GuestVm() override;

    // Why no guest can run on this host (no QEMU, kernel, busybox, not root ...); empty when one
    // can. Builds the kernel and initramfs into the build directory the first time.
    static QString Unavailable();

    // Starts QEMU and waits until the guest's agent answers; false with Why() set otherwise.
    bool Boot();
    QString Why() const { return WhyNot; }
    // Seconds from QEMU's start to the agent's first answer.
    double BootSeconds() const { return BootTime; }
    // The kernel's console (ttyS0), for a failure's message.
    QString ConsoleTail(int lines = 30) const;

    // Runs a shell command in the guest, the event loop running meanwhile.
    GuestResult Run(const QString& shell, int timeoutMs = 30000);

    ChardevDevice& Usb() { return *UsbEnd; }
    ChardevDevice& Uart() { return *UartEnd; }
    QmpClient& Monitor() { return *Qmp; }

    // The adapter pulled out (device_del, until the guest has let it go) and plugged in again,
    // at the same USB port, with serial as its serial number.
    bool Unplug();
    bool Plug(const QString& serial = QLatin1String(AdapterSerial));

    // The QEMU process's CPU time so far, in seconds.
    double CpuSeconds() const;

private:
    QString WhyNot;
    double BootTime = 0;
    QString Dir;
    std::unique_ptr<class QTemporaryDir> OwnDir;
    std::unique_ptr<ChildProcess> Qemu;
    std::unique_ptr<QLocalSocket> Control;
    QByteArray ControlBuffer;
    std::unique_ptr<ChardevDevice> UsbEnd, UartEnd;
    std::unique_ptr<QmpClient> Qmp;
    int NextId = 1;
    bool Plugged = true;
};

// Shell quoting for a word of a guest command.
QString ShellQuote(const QString& word);

// A program of this build in the guest: its path, the same as on the host.
QString GuestBinary(const char* relative);

// The gateway (the service, src/quorvaned) running in the guest, with its standard output and
// error in files there and a runtime directory of its own.
class GuestGateway {
public:
    GuestGateway(GuestVm& vm, const QString& name);
    ~GuestGateway();
    // Starts it with args (and the suite's bus timing, as GatewayProcess does).
    bool Start(const QStringList& args);
    bool Running();
    // Asks it to end and waits: its exit status, -1 when it did not end.
    int Stop(int timeoutMs = 10000);
    // Waits for its end: the exit status, -1 when it still runs after timeoutMs.
    int WaitExit(int timeoutMs);
    QStringList Out();
    QStringList Err();
    int CountOut(const std::function<bool(const QString&)>& match);
    // Waits for a line, looking a few times a second.
    bool WaitOut(const std::function<bool(const QString&)>& match, int timeoutMs);
    bool WaitErr(const std::function<bool(const QString&)>& match, int timeoutMs);
    // Whether its UDP port 3776 is bound, as /proc/net/udp in the guest says.
    bool WaitBound(int timeoutMs);
    QString Dir() const { return Scratch; }

private:
    bool WaitLines(const QString& file, const std::function<bool(const QString&)>& match,
                   int timeoutMs);
    GuestVm& Vm;
    QString Scratch;
    int Pid = -1;
};

// quorvane-send run in the guest to its end.
GuestResult GuestSend(GuestVm& vm, const QStringList& args, int timeoutMs = 30000);

// A gateway log line without its time (--log-time on): the text after the first blank when the
// line starts with a time.
QString WithoutTime(const QString& line);
// The time in front of a log line (--log-time on), in milliseconds since the epoch; -1 when
// there is none.
qint64 LineTimeMs(const QString& line);
