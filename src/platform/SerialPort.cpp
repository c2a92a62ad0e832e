#include "SerialPort.h"

#include <QSerialPort>

#include <stdexcept>

namespace {
[[noreturn]] void Fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}
} // namespace

QString SerialDeviceForNumber(int number) {
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(number);
#else
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
#endif
}

TSerialPort::TSerialPort(QObject* parent) : QObject(parent), Port(new QSerialPort(this)) {
    connect(Port, &QSerialPort::readyRead, this, &TSerialPort::HandleReadyRead);
    connect(Port, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError e) { HandleError(int(e)); });
}

TSerialPort::~TSerialPort() = default;

bool TSerialPort::Open() const {
    return Port->isOpen();
}

QString TSerialPort::DeviceName() const {
    return DevicePath.isEmpty() ? SerialDeviceForNumber(ComNumber) : DevicePath;
}

void TSerialPort::SetOpen(bool open) {
    if (!open) {
        Port->close();
        return;
    }
    if (Port->isOpen()) return;
    QString device = DeviceName();
    if (DevicePath.isEmpty() && ComNumber == 0) {
        std::optional<QString> chosen;
        if (SelectPort) chosen = SelectPort();
        if (!chosen || chosen->isEmpty()) Fail(QStringLiteral("No serial port selected"));
        device = *chosen;
    }
    Port->setPortName(device);
    Port->setReadBufferSize(BufferSize);
    if (!Port->open(QIODevice::ReadWrite))
        Fail(QStringLiteral("Cannot open serial port %1: %2").arg(device, Port->errorString()));
    const bool lineSet = Port->setBaudRate(Baud) && Port->setDataBits(QSerialPort::Data8) &&
                         Port->setParity(QSerialPort::NoParity) &&
                         Port->setStopBits(QSerialPort::OneStop) &&
                         Port->setFlowControl(QSerialPort::NoFlowControl);
    if (!lineSet) {
        const QString reason = Port->errorString();
        Port->close();
        Fail(QStringLiteral("Cannot set up serial port %1: %2").arg(device, reason));
    }
    // A device without modem lines (a pseudo-terminal) refuses these; that is no error.
    Port->setDataTerminalReady(true);
    Port->setRequestToSend(true);
    Port->clearError();
    if (OnOpened) OnOpened();
}

quint16 TSerialPort::InBuffUsed() const {
    const qint64 n = Port->isOpen() ? Port->bytesAvailable() : 0;
    return quint16(n > 0xFFFF ? 0xFFFF : n);
}

quint8 TSerialPort::GetChar() {
    char c = 0;
    if (!Port->isOpen() || !Port->getChar(&c))
        Fail(QStringLiteral("Serial port %1: no byte to read").arg(Port->portName()));
    return quint8(c);
}

QByteArray TSerialPort::Read(qint64 max) {
    if (!Port->isOpen() || max <= 0) return {};
    return Port->read(max);
}

void TSerialPort::DiscardInput() {
    if (!Port->isOpen()) return;
    Port->clear(QSerialPort::Input);
    Port->readAll();
}

void TSerialPort::PutString(const QByteArray& bytes) {
    if (!Port->isOpen()) Fail(QStringLiteral("Serial port %1 is not open").arg(DeviceName()));
    if (bytes.isEmpty()) return;
    const qint64 used = Port->bytesToWrite();
    if (used + bytes.size() > BufferSize)
        Fail(QStringLiteral(
                 "Serial port %1: output buffer full (%2 of %3 bytes in use, %4 to write)")
                 .arg(Port->portName())
                 .arg(used)
                 .arg(BufferSize)
                 .arg(bytes.size()));
    if (Port->write(bytes) != bytes.size())
        Fail(QStringLiteral("Serial port %1: write failed: %2")
                 .arg(Port->portName(), Port->errorString()));
}

void TSerialPort::HandleReadyRead() {
    const quint16 count = InBuffUsed();
    if (count > 0 && OnTriggerAvail) OnTriggerAvail(this, count);
}

void TSerialPort::HandleError(int error) {
    // Only a lost device matters once the port is open; refused modem-line requests and the
    // like are not failures of the line. A device that hangs up (a pseudo-terminal whose other
    // side has gone) reads as end of file, which QSerialPort reports as a read error at every
    // turn of the event loop: left open, the port would keep the process busy for good.
    const bool lineLost = error == QSerialPort::ResourceError || error == QSerialPort::ReadError;
    if (!lineLost || !Port->isOpen()) return;
    const QString message =
        QStringLiteral("Serial port %1 failed: %2").arg(Port->portName(), Port->errorString());
    Port->close();
    Port->clearError();
    if (OnFailure) OnFailure(message);
}
