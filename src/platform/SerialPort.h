#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QSerialPort;

// The serial port component: 4800 baud 8N1, no flow control, DTR and RTS on while open, input
// and output buffers of 4096 bytes. Used on the UI thread only; received bytes are announced
// through OnTriggerAvail with their count.
class TSerialPort : public QObject {
    Q_OBJECT
public:
    static constexpr int BufferSize = 4096;
    static constexpr qint32 Baud = 4800;

    explicit TSerialPort(QObject* parent = nullptr);
    ~TSerialPort() override;

    // The port number selects the device for the next opening; 0 asks the operator first.
    quint8 ComNumber = 0;
    // A device named directly (for instance from "-c/dev/ttyUSB0"); overrides ComNumber.
    QString DevicePath;
    // Asked for a device when ComNumber is 0; no answer fails the opening.
    std::function<std::optional<QString>()> SelectPort;
    // The received bytes waiting, announced on the UI thread.
    std::function<void(TSerialPort* port, quint16 count)> OnTriggerAvail;
    // A failure found while the port was open (device gone); the port is closed by then.
    std::function<void(const QString& message)> OnFailure;
    // The port has been opened (again).
    std::function<void()> OnOpened;

    bool Open() const;
    // Throws std::runtime_error with the system's reason when the port cannot be opened.
    void SetOpen(bool open);
    // The device that the next opening uses.
    QString DeviceName() const;

    quint16 InBuffUsed() const;
    quint8 GetChar();
    // Up to max bytes that have arrived, in order, at once.
    QByteArray Read(qint64 max);
    // Drops every byte that has arrived and has not been read, here and in the system's buffer.
    void DiscardInput();
    // All bytes go into the output buffer, or the write is refused with std::runtime_error.
    void PutString(const QByteArray& bytes);

private:
    void HandleReadyRead();
    void HandleError(int error);

    QSerialPort* Port;
};

// The device name of a port number on this system.
QString SerialDeviceForNumber(int number);
