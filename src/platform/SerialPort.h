#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTimer;

// How the line is set up. The defaults are the gateway's own: 4800 baud 8N1, no flow control,
// the kernel's RS-485 direction control off.
struct SerialLine {
    qint32 Baud = 4800;
    QSerialPort::DataBits DataBits = QSerialPort::Data8;
    QSerialPort::Parity Parity = QSerialPort::NoParity;
    QSerialPort::StopBits StopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl FlowControl = QSerialPort::NoFlowControl;
    // RTS raised by the driver while sending, with delays before and after (milliseconds).
    bool Rs485 = false;
    int Rs485DelayBeforeMs = 0;
    int Rs485DelayAfterMs = 0;
    // The driver asked to hand over received bytes at once (a USB adapter's latency timer at
    // 1 ms); off leaves the adapter as it is.
    bool LowLatency = false;

    // "4800 8N1" and so on.
    QString Describe() const;
};

// The parity of its letter as the settings and the line's description write it: N, E, O, M
// (mark) or S (space); anything else is none.
QSerialPort::Parity ParityOfLetter(char letter);

// What the driver holds that differs from what was asked, one phrase each, in the order rate,
// data bits, parity, stop bits: "9600 baud, not 250000 as asked", "7 data bits, not 8 as
// asked", "no parity, not even parity as asked", "1 stop bit, not 2 as asked". Empty when the
// driver holds the line as asked. Only the rate and the framing count.
QStringList LineDifferences(const SerialLine& asked, const SerialLine& held);

// The refusal of a line the driver does not hold as asked: "Serial port /dev/ttyS1 holds 9600
// baud, not 250000 as asked" (more differences follow after "; ").
QString LineRefusal(const QString& device, const QStringList& differences);

// What tells one USB serial adapter from another.
struct AdapterId {
    quint16 Vendor = 0;
    quint16 Product = 0;
    QString Serial;
    friend bool operator==(const AdapterId&, const AdapterId&) = default;
    QString Describe() const;
};

// The serial port component: the line as Line says, DTR and RTS on while open, input and
// output buffers of 4096 bytes. Used on the thread that runs its event loop; received bytes are
// handed to OnBytes as they come.
//
// While the port should be open and is not (its device vanished, or was missing when it was
// opened), it opens itself again as soon as the device is back at its path: tried after 0.5 s,
// then twice as long each time, up to every 5 s, and moments after anything changes in the
// folder of its path (a node or a link that appears there starts the tries over). A path where a
// different USB adapter stands than the one first opened there is refused (a device without an
// identity, or an opening that failed, names no adapter: the first one that opens there is the
// one).
class QFileSystemWatcher;

class SerialPort : public QObject {
    Q_OBJECT
public:
    static constexpr int BufferSize = 4096;
    static constexpr int FirstRetryMs = 500;
    static constexpr int LastRetryMs = 5000;
    // How long after a change in the device's folder it is tried: the system names the node,
    // then gives it its permissions and links in quick succession.
    static constexpr int NodeSettleMs = 50;

    explicit SerialPort(QObject* parent = nullptr);
    ~SerialPort() override;

    // The port number selects the device for the next opening; 0 names none (a device chosen
    // in a dialog comes as DevicePath).
    quint8 ComNumber = 0;
    // A device named directly (for instance from "-c/dev/ttyUSB0"); overrides ComNumber.
    QString DevicePath;
    SerialLine Line;
    // The bytes that have arrived, in order.
    std::function<void(const QByteArray& bytes)> OnBytes;
    // A failure found while the port was open (device gone); the port is closed by then.
    std::function<void(const QString& message)> OnFailure;
    // The port has been opened (again), by SetOpen or by itself.
    std::function<void()> OnOpened;
    // The port has opened itself again after its device was lost or missing.
    std::function<void()> OnRestored;
    // A retry found the device at its path but refused it (the driver does not hold the line as
    // asked, or a different adapter stands there): said once for each refusal, then the port
    // keeps trying quietly. A refusal that SetOpen threw has been told by its caller already.
    std::function<void(const QString& message)> OnRefused;
    // Something about the line the operator should hear of that does not keep it from working:
    // a pseudo-terminal, which takes neither parity nor a character size other than 8 bits,
    // runs without them (told once per device).
    std::function<void(const QString& message)> OnWarning;
    // The adapter at a device path, if it is a USB adapter the system can tell apart. The
    // system's list of ports is read only when the device node at the path is another than the
    // one identified last: the list takes many milliseconds to read.
    std::function<std::optional<AdapterId>(const QString& device)> Identify;

    bool Open() const;
    // Throws std::runtime_error with the system's reason when the port cannot be opened (it
    // then keeps trying by itself). Closing stops the trying.
    void SetOpen(bool open);
    // The device that the next opening uses.
    QString DeviceName() const;
    // The device open now, or last opened or tried.
    QString Device() const { return LastDevice.isEmpty() ? DeviceName() : LastDevice; }
    // Whether the port is waiting for its device to come back.
    bool Retrying() const;
    // Why the last opening failed, when the device was there but refused: its driver does not
    // hold the line as asked (or cannot, as 1.5 stop bits), or a different adapter is there.
    enum class Refusal { None, Line, Adapter };
    Refusal LastRefusal() const { return Refused; }
    // The line as the driver holds it, read back at the last opening (on a system where it
    // cannot be read back, the line set); meaningful while the port is open.
    const SerialLine& HeldLine() const { return Held; }
    // With LowLatency: "low latency" when the driver took it, "low latency refused" when it
    // took none of it. Empty without LowLatency, or before an opening.
    QString LatencyState() const { return LatencyText; }
    // Openings so far, and those of them the port made by itself after losing its device.
    quint64 Opens() const { return OpenCount; }
    quint64 Reopens() const { return ReopenCount; }

    // Bytes the port has handed to the line, and bytes it has read from it, since it was made.
    quint64 BytesWritten() const { return WrittenCount; }
    quint64 BytesRead() const { return ReadCount; }
    // When the last opening failed because another program holds the device's lock file: which
    // program, and the file. Empty otherwise.
    QString LockHolder() const { return LockNote; }

    // Drops every byte that has arrived and has not been read, here and in the system's buffer.
    void DiscardInput();
    // All bytes go into the output buffer, or none: an empty text when they went, otherwise why
    // not (the port is not open, the buffer has no room for them).
    QString Write(const QByteArray& bytes);

private:
    void OpenDevice(const QString& device);
    void SetUpLine(const QString& device);
    void ReadBack(const QString& device, const SerialLine& line);
    void SetLowLatency(const QString& device);
    QString LostCause(int error) const;
    std::optional<AdapterId> CheckAdapter(const QString& device);
    void RememberAdapter(const QString& device, const std::optional<AdapterId>& adapter);
    void KeepTrying();
    void WatchForNode();
    void StopWatching();
    void TryAgain();
    void HandleReadyRead();
    void HandleError(int error);

    QSerialPort* Port;
    QTimer* Retry;
    QFileSystemWatcher* NodeWatch;
    int RetryMs = FirstRetryMs;
    quint64 OpenCount = 0;
    quint64 ReopenCount = 0;
    quint64 WrittenCount = 0;
    quint64 ReadCount = 0;
    QString LockNote;
    // The pseudo-terminal whose line has been told of, and the device whose low latency refusal.
    QString PtyToldFor;
    QString LatencyToldFor;
    SerialLine Held;
    QString LatencyText;
    Refusal Refused = Refusal::None;
    // The refusal last told (by OnRefused, or by SetOpen's caller); cleared by an opening.
    QString RefusalTold;
    // The device last opened, tried again when it is lost.
    QString LastDevice;
    // The path last opened, and the first adapter that opened there with an identity.
    std::optional<QString> AdapterPath;
    std::optional<AdapterId> Adapter;
};

// The device name of a port number on this system.
QString SerialDeviceForNumber(int number);

// Whether the open descriptor is a pseudo-terminal: a line without a wire, which the kernel
// keeps at 8 data bits and no parity whatever it is asked.
bool IsPseudoTerminal(int fd);

// Who holds the lock file of a device (LCK..name, as the serial programs of this system write
// it): "Serial port /dev/ttyUSB0 is locked by process 1234 (minicom): /run/lock/LCK..ttyUSB0".
// Empty when no lock file is found.
QString SerialLockNote(const QString& device);
