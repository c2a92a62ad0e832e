#include "SerialPort.h"

#include "Rs485.h"

#include <QSerialPortInfo>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace {

[[noreturn]] void Fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

std::optional<TAdapterId> UsbAdapterAt(const QString& device) {
    const QSerialPortInfo info(device);
    if (info.isNull() || !info.hasVendorIdentifier() || !info.hasProductIdentifier()) return {};
    return TAdapterId{info.vendorIdentifier(), info.productIdentifier(), info.serialNumber()};
}

} // namespace

QString TSerialLine::Describe() const {
    const char parity = Parity == QSerialPort::EvenParity    ? 'E'
                        : Parity == QSerialPort::OddParity   ? 'O'
                        : Parity == QSerialPort::MarkParity  ? 'M'
                        : Parity == QSerialPort::SpaceParity ? 'S'
                                                             : 'N';
    const QString stop = StopBits == QSerialPort::TwoStop          ? QStringLiteral("2")
                         : StopBits == QSerialPort::OneAndHalfStop ? QStringLiteral("1.5")
                                                                   : QStringLiteral("1");
    return QStringLiteral("%1 %2%3%4")
        .arg(Baud)
        .arg(int(DataBits))
        .arg(QLatin1Char(parity))
        .arg(stop);
}

QString TAdapterId::Describe() const {
    return QStringLiteral("%1:%2 serial \"%3\"")
        .arg(Vendor, 4, 16, QLatin1Char('0'))
        .arg(Product, 4, 16, QLatin1Char('0'))
        .arg(Serial);
}

QString SerialDeviceForNumber(int number) {
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(number);
#else
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
#endif
}

TSerialPort::TSerialPort(QObject* parent)
    : QObject(parent), Identify(UsbAdapterAt), Port(new QSerialPort(this)),
      Retry(new QTimer(this)) {
    Retry->setSingleShot(true);
    connect(Retry, &QTimer::timeout, this, &TSerialPort::TryAgain);
    connect(Port, &QSerialPort::readyRead, this, &TSerialPort::HandleReadyRead);
    connect(Port, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError e) { HandleError(int(e)); });
}

TSerialPort::~TSerialPort() = default;

bool TSerialPort::Open() const {
    return Port->isOpen();
}

bool TSerialPort::Retrying() const {
    return Retry->isActive();
}

QString TSerialPort::DeviceName() const {
    return DevicePath.isEmpty() ? SerialDeviceForNumber(ComNumber) : DevicePath;
}

void TSerialPort::SetOpen(bool open) {
    if (!open) {
        Retry->stop();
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
    try {
        OpenDevice(device);
    } catch (...) {
        LastDevice = device;
        KeepTrying();
        throw;
    }
}

void TSerialPort::OpenDevice(const QString& device) {
    Retry->stop();
    Port->setPortName(device);
    Port->setReadBufferSize(BufferSize);
    const std::optional<TAdapterId> adapter = CheckAdapter(device);
    if (!Port->open(QIODevice::ReadWrite))
        Fail(QStringLiteral("Cannot open serial port %1: %2").arg(device, Port->errorString()));
    try {
        SetUpLine(device);
    } catch (...) {
        Port->close();
        throw;
    }
    LastDevice = device;
    RememberAdapter(device, adapter);
    RetryMs = FirstRetryMs;
    ++OpenCount;
    Port->clearError();
    if (OnOpened) OnOpened();
}

void TSerialPort::SetUpLine(const QString& device) {
    const bool lineSet = Port->setBaudRate(Line.Baud) && Port->setDataBits(Line.DataBits) &&
                         Port->setParity(Line.Parity) && Port->setStopBits(Line.StopBits) &&
                         Port->setFlowControl(Line.FlowControl);
    if (!lineSet)
        Fail(QStringLiteral("Cannot set up serial port %1 for %2: %3")
                 .arg(device, Line.Describe(), Port->errorString()));
    if (Line.Rs485) {
        EnableRs485(int(Port->handle()), device, Line.Rs485DelayBeforeMs, Line.Rs485DelayAfterMs);
        return; // RTS is the driver's now
    }
    // A device without modem lines (a pseudo-terminal) refuses these; that is no error.
    Port->setDataTerminalReady(true);
    if (Line.FlowControl != QSerialPort::HardwareControl) Port->setRequestToSend(true);
}

// The first adapter opened at a path is the one the requests are meant for: a different one
// that stands there later (another adapter plugged in, renumbered by the system) must not get
// them, nor have its line set up. Returns the adapter found, for RememberAdapter.
std::optional<TAdapterId> TSerialPort::CheckAdapter(const QString& device) {
    std::optional<TAdapterId> now = Identify ? Identify(device) : std::nullopt;
    if (AdapterPath != device || !Adapter || !now || *now == *Adapter) return now;
    Fail(QStringLiteral("Serial port %1: a different adapter is there now (%2, not %3); name the "
                        "adapter by its /dev/serial/by-id/ path")
             .arg(device, now->Describe(), Adapter->Describe()));
}

// Only an opening that succeeded says which adapter the requests are meant for: one that
// failed (the device busy, its line refused) may have met an adapter that was never used, and
// a path without an identity at first (the device absent, or not a USB adapter then) takes the
// first adapter that opens there later.
void TSerialPort::RememberAdapter(const QString& device, const std::optional<TAdapterId>& adapter) {
    if (AdapterPath != device) {
        AdapterPath = device;
        Adapter.reset();
    }
    if (!Adapter) Adapter = adapter;
}

void TSerialPort::KeepTrying() {
    if (LastDevice.isEmpty() || Retry->isActive()) return;
    Retry->start(RetryMs);
}

void TSerialPort::TryAgain() {
    if (Port->isOpen() || LastDevice.isEmpty()) return;
    try {
        OpenDevice(LastDevice);
    } catch (const std::exception&) {
        RetryMs = std::min(2 * RetryMs, LastRetryMs);
        Retry->start(RetryMs);
        return;
    }
    ++ReopenCount;
    if (OnRestored) OnRestored();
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
    KeepTrying();
    if (OnFailure) OnFailure(message);
}
