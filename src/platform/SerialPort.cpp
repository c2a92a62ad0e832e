#include "SerialPort.h"

#include "Rs485.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QTimer>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace {

[[noreturn]] void Fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

#ifdef Q_OS_LINUX
// The first line of a small file in sysfs, trimmed; empty when it cannot be read.
QByteArray SysfsValue(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readLine(256).trimmed();
}

// The adapter behind one device, read from that device's own entry in sysfs: the system's
// list of ports opens every tty there, tens of milliseconds before the port can open. The
// identity is the USB device's (idVendor, idProduct, serial), or a PCI card's (vendor, device).
std::optional<AdapterId> UsbAdapterAt(const QString& device) {
    const QString node = QFileInfo(device).canonicalFilePath();
    if (node.isEmpty()) return {};
    QString dir =
        QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(QFileInfo(node).fileName()))
            .canonicalFilePath();
    for (; dir.startsWith(QLatin1String("/sys/devices/")); dir = QFileInfo(dir).path()) {
        bool vendorOk = false;
        bool productOk = false;
        const QByteArray usbVendor = SysfsValue(dir + QLatin1String("/idVendor"));
        if (!usbVendor.isEmpty()) {
            const quint16 vendor = usbVendor.toUShort(&vendorOk, 16);
            const quint16 product =
                SysfsValue(dir + QLatin1String("/idProduct")).toUShort(&productOk, 16);
            if (!vendorOk || !productOk) return {};
            return AdapterId{vendor, product,
                             QString::fromLatin1(SysfsValue(dir + QLatin1String("/serial")))};
        }
        const QByteArray pciVendor = SysfsValue(dir + QLatin1String("/vendor"));
        if (dir.contains(QLatin1String("/pci")) && !pciVendor.isEmpty()) {
            const quint16 vendor = pciVendor.toUShort(&vendorOk, 0);
            const quint16 product =
                SysfsValue(dir + QLatin1String("/device")).toUShort(&productOk, 0);
            if (!vendorOk || !productOk) return {};
            return AdapterId{vendor, product, {}};
        }
    }
    return {};
}
#else
std::optional<AdapterId> UsbAdapterAt(const QString& device) {
    const QSerialPortInfo info(device);
    if (info.isNull() || !info.hasVendorIdentifier() || !info.hasProductIdentifier()) return {};
    return AdapterId{info.vendorIdentifier(), info.productIdentifier(), info.serialNumber()};
}
#endif

// Which device node a path leads to now: a node that is the same as before is the same adapter.
struct DeviceNode {
    bool Known = false;
    quint64 Device = 0;
    quint64 Inode = 0;
    quint64 Special = 0;
    friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

DeviceNode NodeAt(const QString& device) {
    struct stat st = {};
    if (::stat(QFile::encodeName(device).constData(), &st) != 0) return {};
    return {true, quint64(st.st_dev), quint64(st.st_ino), quint64(st.st_rdev)};
}

} // namespace

QString SerialLine::Describe() const {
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

QString AdapterId::Describe() const {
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

SerialPort::SerialPort(QObject* parent)
    : QObject(parent), Port(new QSerialPort(this)), Retry(new QTimer(this)) {
    // The same node as last time is the same adapter; only another node is looked up in the
    // system's list of ports.
    Identify = [node = std::make_shared<std::pair<DeviceNode, std::optional<AdapterId>>>()](
                   const QString& device) {
        const DeviceNode now = NodeAt(device);
        if (!now.Known) return UsbAdapterAt(device);
        if (now != node->first) *node = {now, UsbAdapterAt(device)};
        return node->second;
    };
    Retry->setSingleShot(true);
    connect(Retry, &QTimer::timeout, this, &SerialPort::TryAgain);
    connect(Port, &QSerialPort::readyRead, this, &SerialPort::HandleReadyRead);
    connect(Port, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError e) { HandleError(int(e)); });
}

SerialPort::~SerialPort() = default;

bool SerialPort::Open() const {
    return Port->isOpen();
}

bool SerialPort::Retrying() const {
    return Retry->isActive();
}

QString SerialPort::DeviceName() const {
    return DevicePath.isEmpty() ? SerialDeviceForNumber(ComNumber) : DevicePath;
}

void SerialPort::SetOpen(bool open) {
    if (!open) {
        Retry->stop();
        Port->close();
        return;
    }
    if (Port->isOpen()) return;
    const QString device = DeviceName();
    if (DevicePath.isEmpty() && ComNumber == 0) Fail(QStringLiteral("No serial port selected"));
    try {
        OpenDevice(device);
    } catch (...) {
        LastDevice = device;
        KeepTrying();
        throw;
    }
}

void SerialPort::OpenDevice(const QString& device) {
    Retry->stop();
    Port->setPortName(device);
    Port->setReadBufferSize(BufferSize);
    const std::optional<AdapterId> adapter = CheckAdapter(device);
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

void SerialPort::SetUpLine(const QString& device) {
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
std::optional<AdapterId> SerialPort::CheckAdapter(const QString& device) {
    std::optional<AdapterId> now = Identify ? Identify(device) : std::nullopt;
    if (AdapterPath != device || !Adapter || !now || *now == *Adapter) return now;
    Fail(QStringLiteral("Serial port %1: a different adapter is there now (%2, not %3); name the "
                        "adapter by its /dev/serial/by-id/ path")
             .arg(device, now->Describe(), Adapter->Describe()));
}

// Only an opening that succeeded says which adapter the requests are meant for: one that
// failed (the device busy, its line refused) may have met an adapter that was never used, and
// a path without an identity at first (the device absent, or not a USB adapter then) takes the
// first adapter that opens there later.
void SerialPort::RememberAdapter(const QString& device, const std::optional<AdapterId>& adapter) {
    if (AdapterPath != device) {
        AdapterPath = device;
        Adapter.reset();
    }
    if (!Adapter) Adapter = adapter;
}

void SerialPort::KeepTrying() {
    if (LastDevice.isEmpty() || Retry->isActive()) return;
    Retry->start(RetryMs);
}

void SerialPort::TryAgain() {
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

void SerialPort::DiscardInput() {
    if (!Port->isOpen()) return;
    Port->clear(QSerialPort::Input);
    Port->readAll();
}

QString SerialPort::Write(const QByteArray& bytes) {
    if (!Port->isOpen()) return QStringLiteral("Serial port %1 is not open").arg(DeviceName());
    if (bytes.isEmpty()) return {};
    const qint64 used = Port->bytesToWrite();
    if (used + bytes.size() > BufferSize)
        return QStringLiteral(
                   "Serial port %1: output buffer full (%2 of %3 bytes in use, %4 to write)")
            .arg(Port->portName())
            .arg(used)
            .arg(BufferSize)
            .arg(bytes.size());
    if (Port->write(bytes) != bytes.size())
        return QStringLiteral("Serial port %1: write failed: %2")
            .arg(Port->portName(), Port->errorString());
    // Onto the line now, not at the next pass of the event loop, when the system takes bytes
    // now. A line that takes none (its device holds it, or the system's buffer is full) gets
    // them once it can: written now they would fail, and QSerialPort reports that failure as
    // a lost device, which would close the port.
    pollfd line{int(Port->handle()), POLLOUT, 0};
    if (::poll(&line, 1, 0) == 1 && (line.revents & POLLOUT) != 0) Port->flush();
    return {};
}

void SerialPort::HandleReadyRead() {
    if (!Port->isOpen()) return;
    const QByteArray bytes = Port->readAll();
    if (!bytes.isEmpty() && OnBytes) OnBytes(bytes);
}

void SerialPort::HandleError(int error) {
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
