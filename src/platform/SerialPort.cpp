#include "SerialPort.h"

#include "LineDriver.h"
#include "Rs485.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSerialPortInfo>
#include <QTimer>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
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

QSerialPort::Parity ParityOfLetter(char letter) {
    switch (letter) {
    case 'E':
        return QSerialPort::EvenParity;
    case 'O':
        return QSerialPort::OddParity;
    case 'M':
        return QSerialPort::MarkParity;
    case 'S':
        return QSerialPort::SpaceParity;
    default:
        return QSerialPort::NoParity;
    }
}

namespace {

QString ParityWords(QSerialPort::Parity parity) {
    switch (parity) {
    case QSerialPort::EvenParity:
        return QStringLiteral("even parity");
    case QSerialPort::OddParity:
        return QStringLiteral("odd parity");
    case QSerialPort::MarkParity:
        return QStringLiteral("mark parity");
    case QSerialPort::SpaceParity:
        return QStringLiteral("space parity");
    default:
        return QStringLiteral("no parity");
    }
}

QString StopBitsNumber(QSerialPort::StopBits stop) {
    return stop == QSerialPort::TwoStop          ? QStringLiteral("2")
           : stop == QSerialPort::OneAndHalfStop ? QStringLiteral("1.5")
                                                 : QStringLiteral("1");
}

} // namespace

QStringList LineDifferences(const SerialLine& asked, const SerialLine& held) {
    QStringList differences;
    if (held.Baud != asked.Baud)
        differences << QStringLiteral("%1 baud, not %2 as asked").arg(held.Baud).arg(asked.Baud);
    if (held.DataBits != asked.DataBits)
        differences << QStringLiteral("%1 data bits, not %2 as asked")
                           .arg(int(held.DataBits))
                           .arg(int(asked.DataBits));
    if (held.Parity != asked.Parity)
        differences << QStringLiteral("%1, not %2 as asked")
                           .arg(ParityWords(held.Parity), ParityWords(asked.Parity));
    if (held.StopBits != asked.StopBits)
        differences << QStringLiteral("%1 %2, not %3 as asked")
                           .arg(StopBitsNumber(held.StopBits),
                                QLatin1String(held.StopBits == QSerialPort::OneStop ? "stop bit"
                                                                                    : "stop bits"),
                                StopBitsNumber(asked.StopBits));
    return differences;
}

QString LineRefusal(const QString& device, const QStringList& differences) {
    return QStringLiteral("Serial port %1 holds %2")
        .arg(device, differences.join(QLatin1String("; ")));
}

QString AdapterId::Describe() const {
    return QStringLiteral("%1:%2 serial \"%3\"")
        .arg(Vendor, 4, 16, QLatin1Char('0'))
        .arg(Product, 4, 16, QLatin1Char('0'))
        .arg(Serial);
}

bool IsPseudoTerminal(int fd) {
#ifdef Q_OS_LINUX
    // The slaves of Unix 98 pseudo-terminals (/dev/pts/N) and of the old BSD ones (ttyp0...).
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
#else
    Q_UNUSED(fd);
    return false;
#endif
}

QString SerialLockNote(const QString& device) {
#ifdef Q_OS_UNIX
    // Where the serial programs of this system (QSerialPort among them) put their lock files,
    // named after the device below /dev with '/' as '_'; other programs lock the device a
    // symbolic link leads to.
    static const char* const directories[] = {"/var/lock",         "/etc/locks", "/var/spool/locks",
                                              "/var/spool/uucp",   "/tmp",       "/var/tmp",
                                              "/var/lock/lockdev", "/run/lock"};
    QStringList names;
    for (QString path : {device, QFileInfo(device).canonicalFilePath()}) {
        if (path.isEmpty()) continue;
        if (path.startsWith(QLatin1String("/dev/"))) path = path.mid(5);
        const QString name =
            QStringLiteral("LCK..") + path.replace(QLatin1Char('/'), QLatin1Char('_'));
        if (!names.contains(name)) names << name;
    }
    for (const char* directory : directories) {
        for (const QString& name : names) {
            QFile lock(QLatin1String(directory) + QLatin1Char('/') + name);
            if (!lock.exists()) continue;
            const QString file = lock.fileName();
            bool ok = false;
            const qint64 pid =
                lock.open(QIODevice::ReadOnly) ? lock.readLine(32).trimmed().toLongLong(&ok) : 0;
            if (!ok || pid <= 0)
                return QStringLiteral("Serial port %1 is locked: %2").arg(device, file);
            QString holder = QStringLiteral("process %1").arg(pid);
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (comm.open(QIODevice::ReadOnly))
                holder +=
                    QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(comm.readAll().trimmed()));
            else if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                holder += QStringLiteral(", which no longer runs");
            return QStringLiteral("Serial port %1 is locked by %2: %3").arg(device, holder, file);
        }
    }
#else
    Q_UNUSED(device);
#endif
    return {};
}

QString SerialDeviceForNumber(int number) {
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(number);
#else
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
#endif
}

SerialPort::SerialPort(QObject* parent)
    : QObject(parent), Port(new QSerialPort(this)), Retry(new QTimer(this)),
      NodeWatch(new QFileSystemWatcher(this)) {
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
    connect(NodeWatch, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (Port->isOpen() || !Retry->isActive()) return;
        WatchForNode(); // a folder on the way to the path may have come
        RetryMs = FirstRetryMs;
        Retry->start(NodeSettleMs);
    });
    connect(Port, &QSerialPort::readyRead, this, &SerialPort::HandleReadyRead);
    connect(Port, &QSerialPort::bytesWritten, this,
            [this](qint64 bytes) { WrittenCount += quint64(std::max<qint64>(bytes, 0)); });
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
        StopWatching();
        Port->close();
        return;
    }
    if (Port->isOpen()) return;
    const QString device = DeviceName();
    if (DevicePath.isEmpty() && ComNumber == 0) Fail(QStringLiteral("No serial port selected"));
    try {
        OpenDevice(device);
    } catch (const std::exception& e) {
        LastDevice = device;
        if (Refused != Refusal::None) RefusalTold = QString::fromLocal8Bit(e.what());
        KeepTrying();
        throw;
    } catch (...) {
        LastDevice = device;
        KeepTrying();
        throw;
    }
}

void SerialPort::OpenDevice(const QString& device) {
    Retry->stop();
    Refused = Refusal::None;
    Port->setPortName(device);
    Port->setReadBufferSize(BufferSize);
    const std::optional<AdapterId> adapter = CheckAdapter(device);
    LockNote.clear();
    if (!Port->open(QIODevice::ReadWrite)) {
        // QSerialPort reports a lock file that another program holds as a permission error.
        if (Port->error() == QSerialPort::PermissionError) LockNote = SerialLockNote(device);
        Fail(QStringLiteral("Cannot open serial port %1: %2").arg(device, Port->errorString()));
    }
    try {
        SetUpLine(device);
    } catch (...) {
        Port->close();
        throw;
    }
    LastDevice = device;
    StopWatching();
    RememberAdapter(device, adapter);
    RefusalTold.clear();
    RetryMs = FirstRetryMs;
    ++OpenCount;
    Port->clearError();
    if (OnOpened) OnOpened();
}

void SerialPort::SetUpLine(const QString& device) {
#ifdef Q_OS_UNIX
    // termios has 1 or 2 stop bits and nothing between: 1.5 would be set as one of them.
    if (Line.StopBits == QSerialPort::OneAndHalfStop) {
        Refused = Refusal::Line;
        Fail(QStringLiteral("Serial port %1 cannot hold 1.5 stop bits: this system's serial "
                            "drivers (termios) have 1 or 2; set stop-bits to 1 or 2")
                 .arg(device));
    }
#endif
    // A pseudo-terminal has no wire for a parity bit or a shorter character to change: it
    // runs at 8 data bits without parity, told once, so settings meant for the real line can be
    // tried on a simulated device. A real port that refuses them is refused in turn.
    SerialLine line = Line;
    if ((line.DataBits != QSerialPort::Data8 || line.Parity != QSerialPort::NoParity) &&
        IsPseudoTerminal(int(Port->handle()))) {
        line.DataBits = QSerialPort::Data8;
        line.Parity = QSerialPort::NoParity;
        if (PtyToldFor != device && OnWarning)
            OnWarning(QStringLiteral("Serial port %1 is a pseudo-terminal: parity and character "
                                     "size are not applied there (%2 asked, %3 in effect)")
                          .arg(device, Line.Describe(), line.Describe()));
        PtyToldFor = device;
    }
    // Every setting is tried, also after one fails: QSerialPort reads each back itself and
    // fails one the driver put back ("Invalid argument": ftdi_sio keeps its character size for
    // 6 data bits), and then the driver's whole line says which it did not take.
    QString setError;
    const auto set = [this, &setError](bool ok) {
        if (!ok && setError.isEmpty()) setError = Port->errorString();
    };
    set(Port->setBaudRate(line.Baud));
    set(Port->setDataBits(line.DataBits));
    set(Port->setParity(line.Parity));
    set(Port->setStopBits(line.StopBits));
    set(Port->setFlowControl(line.FlowControl));
    ReadBack(device, line);
    if (!setError.isEmpty())
        Fail(QStringLiteral("Cannot set up serial port %1 for %2: %3")
                 .arg(device, Line.Describe(), setError));
    if (Line.LowLatency)
        SetLowLatency(device);
    else
        LatencyText.clear();
    if (Line.Rs485) {
        EnableRs485(int(Port->handle()), device, Line.Rs485DelayBeforeMs, Line.Rs485DelayAfterMs);
        return; // RTS is the driver's now
    }
    // A device without modem lines (a pseudo-terminal) refuses these; that is no error.
    Port->setDataTerminalReady(true);
    if (Line.FlowControl != QSerialPort::HardwareControl) Port->setRequestToSend(true);
}

// What the driver holds is what runs: a driver that takes a setting without holding it (a rate
// its clock cannot make, a character size it does not have) is refused as one that says no.
void SerialPort::ReadBack(const QString& device, const SerialLine& line) {
    Held = line;
    DriverLine driver;
    QString why;
    if (!ReadDriverLine(int(Port->handle()), driver, why)) return; // nothing to compare
    Held.Baud = qint32(driver.Baud);
    Held.DataBits = QSerialPort::DataBits(driver.DataBits);
    Held.Parity = ParityOfLetter(driver.Parity);
    Held.StopBits = driver.StopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    const QStringList differences = LineDifferences(line, Held);
    if (differences.isEmpty()) return;
    Refused = Refusal::Line;
    Fail(LineRefusal(device, differences));
}

// Low latency is asked of the driver (ASYNC_LOW_LATENCY) and, for an adapter with a latency
// timer in sysfs (FTDI's, 16 ms by default), of the timer: 1 ms. What is refused is said once
// for the device; the line runs all the same.
void SerialPort::SetLowLatency(const QString& device) {
    QStringList refused;
    bool taken = false;
    if (const QString why = AskLowLatency(int(Port->handle())); why.isEmpty())
        taken = true;
    else
        refused << QStringLiteral("the driver refuses it (%1)").arg(why);
#ifdef Q_OS_LINUX
    // By-id links and other symbolic links lead to the tty whose name sysfs knows.
    const QString node = QFileInfo(device).canonicalFilePath();
    const QString timer = QStringLiteral("/sys/class/tty/%1/device/latency_timer")
                              .arg(QFileInfo(node.isEmpty() ? device : node).fileName());
    if (QFileInfo::exists(timer)) {
        QFile file(timer);
        const QByteArray was = SysfsValue(timer);
        if (was == "1") {
            taken = true;
        } else if (file.open(QIODevice::WriteOnly) && file.write("1") == 1 && file.flush()) {
            file.close();
            taken = true;
        } else {
            refused << QStringLiteral("its latency timer stays at %1 ms (%2: %3)")
                           .arg(QString::fromLatin1(was.isEmpty() ? QByteArray("?") : was), timer,
                                file.errorString());
        }
    }
#endif
    LatencyText = QLatin1String(taken ? "low latency" : "low latency refused");
    if (refused.isEmpty() || LatencyToldFor == device) return;
    LatencyToldFor = device;
    if (OnWarning)
        OnWarning(QStringLiteral("Serial port %1: %2: %3")
                      .arg(device, QLatin1String(taken ? "low latency in part" : "no low latency"),
                           refused.join(QLatin1String("; "))));
}

// The first adapter opened at a path is the one the requests are meant for: a different one
// that stands there later (another adapter plugged in, renumbered by the system) must not get
// them, nor have its line set up. Returns the adapter found, for RememberAdapter.
std::optional<AdapterId> SerialPort::CheckAdapter(const QString& device) {
    std::optional<AdapterId> now = Identify ? Identify(device) : std::nullopt;
    if (AdapterPath != device || !Adapter || !now || *now == *Adapter) return now;
    Refused = Refusal::Adapter;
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
    WatchForNode();
}

// Watches the folder of the device's path (or, while that is missing, as /dev/serial/by-id is
// without adapters, the nearest folder above it that exists).
void SerialPort::WatchForNode() {
    QString folder = QFileInfo(LastDevice).absolutePath();
    while (!QFileInfo(folder).isDir() && folder.size() > 1)
        folder = QFileInfo(folder).absolutePath();
    const QStringList watched = NodeWatch->directories();
    if (watched == QStringList{folder}) return;
    StopWatching();
    NodeWatch->addPath(folder);
}

void SerialPort::StopWatching() {
    const QStringList watched = NodeWatch->directories();
    if (!watched.isEmpty()) NodeWatch->removePaths(watched);
}

void SerialPort::TryAgain() {
    if (Port->isOpen() || LastDevice.isEmpty()) return;
    try {
        OpenDevice(LastDevice);
    } catch (const std::exception& e) {
        RetryMs = std::min(2 * RetryMs, LastRetryMs);
        Retry->start(RetryMs);
        WatchForNode();
        // The device is there and refused: said once, as the operator can act on it; a device
        // still missing is what the retrying waits for.
        const QString message = QString::fromLocal8Bit(e.what());
        if (Refused != Refusal::None && message != RefusalTold) {
            RefusalTold = message;
            if (OnRefused) OnRefused(message);
        }
        return;
    }
    ++ReopenCount;
    if (OnRestored) OnRestored();
}

void SerialPort::DiscardInput() {
    if (!Port->isOpen()) return;
    Port->clear(QSerialPort::Input);
    ReadCount += quint64(Port->readAll().size());
}

QString SerialPort::Write(const QByteArray& bytes) {
    if (!Port->isOpen()) return QStringLiteral("Serial port %1 is not open").arg(DeviceName());
    if (bytes.isEmpty()) return {};
    const qint64 used = Port->bytesToWrite();
    if (used + bytes.size() > BufferSize)
        return QStringLiteral(
                   "Serial port %1: output buffer full (%2 of %3 bytes in use, %4 to write)")
            .arg(Device())
            .arg(used)
            .arg(BufferSize)
            .arg(bytes.size());
    // With nothing waiting before them, the bytes go straight to the line, as far as the system
    // takes them now: QSerialPort's buffer and its write notifier would cost the event loop
    // more passes. What the system does not take (or a write that fails, whose failure
    // QSerialPort then meets and reports) goes the buffered way.
    qint64 direct = 0;
    if (used == 0) {
        direct = std::max<qint64>(
            ::write(int(Port->handle()), bytes.constData(), size_t(bytes.size())), 0);
        WrittenCount += quint64(direct);
        if (direct == bytes.size()) return {};
    }
    const QByteArrayView rest = QByteArrayView(bytes).sliced(direct);
    if (Port->write(rest.data(), rest.size()) != rest.size())
        return QStringLiteral("Serial port %1: write failed: %2")
            .arg(Device(), Port->errorString());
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
    ReadCount += quint64(bytes.size());
    if (!bytes.isEmpty() && OnBytes) OnBytes(bytes);
}

void SerialPort::HandleError(int error) {
    // Only a lost device matters once the port is open; refused modem-line requests and the
    // like are not failures of the line. A device that hangs up (a pseudo-terminal whose other
    // side has gone) reads as end of file, which QSerialPort reports as a read error at every
    // turn of the event loop: left open, the port would keep the process busy for good. A write
    // that fails counts when the device is gone.
    if (!Port->isOpen()) return;
    const QString gone = DeviceGoneCause(int(Port->handle()));
    const bool lineLost = error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
                          (error == QSerialPort::WriteError && !gone.isEmpty());
    if (!lineLost) return;
    // The whole path, as the operator named it, and one cause in plain words: after an end of
    // file QSerialPort's text is whatever errno held before.
    const QString message = QStringLiteral("Serial port %1 failed: %2")
                                .arg(Device(), gone.isEmpty() ? LostCause(error) : gone);
    Port->close();
    Port->clearError();
    KeepTrying();
    if (OnFailure) OnFailure(message);
}

// The cause of a failure on a device that is still there.
QString SerialPort::LostCause(int error) const {
    switch (error) {
    case QSerialPort::ResourceError:
        return QStringLiteral("device removed");
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
        return QStringLiteral("input/output error");
    default:
        return Port->errorString().toLower();
    }
}
