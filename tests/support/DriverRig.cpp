/*
 * Drives a QEMU guest for end-to-end tests. GuestVm::Boot starts QEMU with the host root shared
 * read-only and its chardev, control and QMP sockets in a temporary directory, connects to them,
 * and waits for the guest's control agent to print @@READY. After that, Run sends numbered base64
 * shell commands over the control socket and collects the @@OUT and @@END replies. ChardevDevice
 * plays a serial device on a chardev socket, and QmpClient issues the QMP commands behind Plug and
 * Unplug. GuestGateway runs the gateway in the guest through shell scripts that leave its pid,
 * output and exit status as files in a scratch directory, and its other methods read those back
 * through Run.
 */
#include "DriverRig.h"

#include "Processes.h"
#include "Wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>

namespace {

// Where the rig's scripts are: this source tree's tests/drivers.
QString RigSourceDir() {
    // A macro supplied at compile time that expands to a string literal.
    return QStringLiteral(QUORVANE_RIG_DIR);
}

QString GuestBuildDir() {
    // When the variable is unset this is just "/guest"; Unavailable reports that case as a skip
    // reason.
    return qEnvironmentVariable("QUORVANE_BIN_DIR") + QStringLiteral("/guest");
}

QString QemuBinary() {
    return QStandardPaths::findExecutable(QStringLiteral("qemu-system-x86_64"));
}

// What build-guest said when it failed for another reason than a host without the parts.
QString& BuildFailure() {
    // Unavailable sets this and Boot refuses to run while it holds text; it lives for the whole
    // test process.
    static QString failure;
    return failure;
}

// Reads whole lines off a socket's buffer.
bool TakeLine(QByteArray& buffer, QByteArray& line) {
    // Splits off one complete line and drops a trailing CR. With no newline yet, the partial line
    // stays buffered: "ab\r\ncd" yields "ab" and keeps "cd".
    const qsizetype nl = buffer.indexOf('\n');
    if (nl < 0) return false;
    line = buffer.left(nl);
    if (line.endsWith('\r')) line.chop(1);
    buffer.remove(0, nl + 1);
    return true;
}

bool ConnectLocal(QLocalSocket& socket, const QString& path, int timeoutMs) {
    return WaitUntil(
        [&] {
            // Each attempt first waits for the socket file to exist, then allows up to 1 s to
            // connect; abort resets a failed attempt before WaitUntil retries, until timeoutMs
            // runs out.
            if (!QFileInfo::exists(path)) return false;
            socket.connectToServer(path);
            if (socket.waitForConnected(1000)) return true;
            socket.abort();
            return false;
        },
        timeoutMs);
}

} // namespace

// ChardevDevice

ChardevDevice::ChardevDevice(const QString& socketPath) : Path(socketPath) {
    // Quiet is single-shot and restarted on every arrival, so EchoRequest runs only after the line
    // has been silent for QuietMs, and it treats the whole burst as one request.
    Quiet.setSingleShot(true);
    connect(&Socket, &QLocalSocket::readyRead, this, &ChardevDevice::ReadAvailable);
    connect(&Quiet, &QTimer::timeout, this, &ChardevDevice::EchoRequest);
}

ChardevDevice::~ChardevDevice() = default;

bool ChardevDevice::Connect(int timeoutMs) {
    return ConnectLocal(Socket, Path, timeoutMs);
}

bool ChardevDevice::Connected() const {
    return Socket.state() == QLocalSocket::ConnectedState;
}

void ChardevDevice::ReadAvailable() {
    const QByteArray bytes = Socket.readAll();
    if (bytes.isEmpty()) return;
    Buffer += bytes;
    // Buffer keeps everything for Take, while Pending holds only the current burst for the echo.
    Pending += bytes;
    Quiet.start(QuietMs);
    emit Arrived();
}

void ChardevDevice::EchoRequest() {
    // With Echo off, the burst is discarded so that it does not join the next one.
    if (!Echo || Pending.isEmpty()) {
        Pending.clear();
        return;
    }
    const QByteArray request = Pending;
    Pending.clear();
    Echoed << request;
    // The answer is SYN, STX, a length that counts STX and itself, then the request; a 3-byte
    // request gets length 5.
    QByteArray frame("\x16\x02", 2);
    frame += char(request.size() + 2);
    frame += request;
    // A delayed answer carries its own copy of the frame, and Qt drops the timer's call if this
    // object is destroyed first.
    if (AnswerDelayMs > 0)
        QTimer::singleShot(AnswerDelayMs, this, [this, frame] { Answer(frame); });
    else
        Answer(frame);
}

bool ChardevDevice::WaitFor(int n, int timeoutMs) {
    return WaitUntil([&] { return Buffer.size() >= n; }, timeoutMs);
}

QByteArray ChardevDevice::Take(int n, int timeoutMs) {
    // The wait's result is ignored: after a timeout, whatever has arrived is returned, which may
    // be fewer than n bytes or none, and the buffer is emptied.
    WaitFor(n, timeoutMs);
    QByteArray out;
    out.swap(Buffer);
    return out;
}

void ChardevDevice::Answer(const QByteArray& bytes) {
    Socket.write(bytes);
    Socket.flush();
}

void ChardevDevice::Clear() {
    // A Quiet timeout that is still pending will fire, but it finds Pending empty and only clears
    // it.
    Buffer.clear();
    Pending.clear();
    Echoed.clear();
}

// QmpClient

QmpClient::QmpClient(const QString& socketPath) : Path(socketPath) {
    // Everything read is appended to Buffer, which ReadMessage splits into JSON lines.
    connect(&Socket, &QLocalSocket::readyRead, this, [this] { Buffer += Socket.readAll(); });
}

bool QmpClient::Connect(int timeoutMs) {
    if (!ConnectLocal(Socket, Path, timeoutMs)) return false;
    QJsonObject greeting;
    // QMP first sends a greeting object with a QMP key and accepts commands only after
    // qmp_capabilities, so Connect succeeds only if that command returns without error.
    if (!ReadMessage(greeting, timeoutMs) || !greeting.contains(QLatin1String("QMP"))) {
        LastError = QStringLiteral("no QMP greeting");
        return false;
    }
    Execute(QStringLiteral("qmp_capabilities"));
    return LastError.isEmpty();
}

bool QmpClient::ReadMessage(QJsonObject& message, int timeoutMs) {
    QByteArray line;
    if (!WaitUntil([&] { return TakeLine(Buffer, line); }, timeoutMs)) return false;
    // A line that is not a JSON object yields an empty object, which still counts as a message
    // read.
    message = QJsonDocument::fromJson(line).object();
    return true;
}

QJsonObject QmpClient::Execute(const QString& command, const QJsonObject& arguments,
                               int timeoutMs) {
    // LastError is cleared on every call, so Error() reflects only this command.
    LastError.clear();
    QJsonObject request{{QStringLiteral("execute"), command}};
    if (!arguments.isEmpty()) request.insert(QStringLiteral("arguments"), arguments);
    Socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
    Socket.flush();
    QJsonObject message;
    while (ReadMessage(message, timeoutMs)) {
        // Events that arrive before the reply are queued for WaitEvent instead of being taken for
        // the answer.
        if (message.contains(QLatin1String("event"))) {
            Events << message;
            continue;
        }
        if (message.contains(QLatin1String("error"))) {
            LastError = message.value(QLatin1String("error"))
                            .toObject()
                            .value(QLatin1String("desc"))
                            .toString();
            return {};
        }
        return message.value(QLatin1String("return")).toObject();
    }
    // Reached when no line arrives within timeoutMs. A successful command with no return value
    // also gives an empty object, so callers check Error().
    LastError = QStringLiteral("no answer to %1").arg(command);
    return {};
}

bool QmpClient::WaitEvent(const QString& name, int timeoutMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    // Queued events are searched first, so an event that Execute read earlier is still found. Each
    // wait for a new message is bounded by the time left divided by Patience(), plus one.
    const qint64 limit = Deadline(timeoutMs);
    for (;;) {
        for (qsizetype i = 0; i < Events.size(); ++i)
            if (Events[i].value(QLatin1String("event")).toString() == name) {
                // The matching event is removed, so a later wait for the same name needs a new
                // event.
                Events.removeAt(i);
                return true;
            }
        const qint64 left = limit - elapsed.elapsed();
        QJsonObject message;
        if (left <= 0 || !ReadMessage(message, int(left) / Patience() + 1)) return false;
        // Any message that is not an event is dropped here.
        if (message.contains(QLatin1String("event"))) Events << message;
    }
}

// GuestResult

QStringList GuestResult::Lines() const {
    // A trailing newline leaves an empty last element, which is removed: "a\nb\n" gives two lines.
    QStringList lines = Text().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// GuestVm

GuestVm::GuestVm() = default;

GuestVm::~GuestVm() {
    if (Control && Control->state() == QLocalSocket::ConnectedState) {
        // A clean end of the guest is not needed: QEMU ends at SIGTERM (ChildProcess).
        Control->abort();
    }
}

QString GuestVm::Unavailable() {
    // The checks return a reason to skip. An empty result means the rig can be used, or that
    // build-guest failed for another reason, which BuildFailure keeps so Boot can report it.
    if (::geteuid() != 0)
        return QStringLiteral("not root: the guest reads the host's whole root over 9p");
    if (QemuBinary().isEmpty())
        return QStringLiteral("no qemu-system-x86_64 (package qemu-system-x86)");
    const QString bin = qEnvironmentVariable("QUORVANE_BIN_DIR");
    if (bin.isEmpty()) return QStringLiteral("QUORVANE_BIN_DIR is not set");
    if (bin == QLatin1String("/run") || bin.startsWith(QLatin1String("/run/")))
        return QStringLiteral("the build lies under /run, which the guest's own /run hides");
    QProcess help;
    help.start(QemuBinary(), {QStringLiteral("-device"), QStringLiteral("help")});
    help.waitForFinished(30000);
    const QByteArray devices = help.readAllStandardOutput();
    // The help output lists device names in double quotes, so each name is searched with its
    // quotes and cannot match inside a longer name.
    for (const char* device : {"virtio-9p-pci", "usb-serial", "qemu-xhci", "isa-serial"})
        if (!devices.contains(QByteArray("\"") + device + "\""))
            return QStringLiteral("this QEMU has no %1 device").arg(QLatin1String(device));
    QProcess build;
    // build-guest gets up to five minutes. Exit code 77 makes its stderr the skip reason; any
    // other failure, or a timeout, is stored in BuildFailure and still returns empty.
    build.start(RigSourceDir() + QStringLiteral("/build-guest"), {GuestBuildDir()});
    if (!build.waitForFinished(300000)) {
        BuildFailure() = QStringLiteral("build-guest did not end: ") + build.errorString();
        return {};
    }
    QString said = QString::fromLocal8Bit(build.readAllStandardError()).trimmed();
    if (build.exitStatus() == QProcess::NormalExit && build.exitCode() == 77) return said;
    if (build.exitStatus() != QProcess::NormalExit || build.exitCode() != 0)
        BuildFailure() = QStringLiteral("build-guest failed: ") + said;
    return {};
}

bool GuestVm::Boot() {
    if (!BuildFailure().isEmpty()) {
        WhyNot = BuildFailure();
        return false;
    }
    // Each boot gets its own temporary directory for the console log and all sockets, and
    // QTemporaryDir removes it when OwnDir is destroyed.
    OwnDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/rig-XXXXXX"));
    Dir = OwnDir->path();
    const QString guest = GuestBuildDir();
    const QString append =
        QStringLiteral("console=ttyS0 loglevel=4 panic=-1 rig.init=%1/guest-init")
            .arg(RigSourceDir());
    // TCG emulation with one CPU and 384 MB of memory; rig.init points the guest at guest-init in
    // the rig's source tree, and the host's / is shared read-only under the 9p tag root.
    const QStringList args{
        QStringLiteral("-M"), QStringLiteral("pc,accel=tcg"), QStringLiteral("-m"),
        QStringLiteral("384"), QStringLiteral("-smp"), QStringLiteral("1"),
        QStringLiteral("-nodefaults"), QStringLiteral("-no-user-config"),
        QStringLiteral("-display"), QStringLiteral("none"), QStringLiteral("-no-reboot"),
        QStringLiteral("-kernel"), guest + QStringLiteral("/vmlinux"), QStringLiteral("-initrd"),
        guest + QStringLiteral("/initramfs.cpio"), QStringLiteral("-append"), append,
        QStringLiteral("-virtfs"),
        QStringLiteral("local,path=/,mount_tag=root,readonly=on,security_model=none,"
                       "multidevs=remap,id=root"),
        // ttyS0: the kernel's console, into a file.
        QStringLiteral("-chardev"), QStringLiteral("file,id=con,path=%1/console.log").arg(Dir),
        QStringLiteral("-serial"), QStringLiteral("chardev:con"),
        // ttyS1: the UART the test plays a device on.
        QStringLiteral("-chardev"),
        QStringLiteral("socket,id=c1,path=%1/uart.sock,server=on,wait=off").arg(Dir),
        QStringLiteral("-device"), QStringLiteral("isa-serial,chardev=c1,index=1"),
        // The FTDI adapter on an xHCI controller.
        QStringLiteral("-device"), QStringLiteral("qemu-xhci,id=xhci"), QStringLiteral("-chardev"),
        QStringLiteral("socket,id=c0,path=%1/usb.sock,server=on,wait=off").arg(Dir),
        QStringLiteral("-device"),
        QStringLiteral("usb-serial,id=ftdi,chardev=c0,bus=xhci.0,port=%1,serial=%2,"
                       "always-plugged=on")
            .arg(QLatin1String(AdapterPort), QLatin1String(AdapterSerial)),
        // The control agent on the virtio console.
        QStringLiteral("-device"), QStringLiteral("virtio-serial-pci"), QStringLiteral("-chardev"),
        QStringLiteral("socket,id=ctl,path=%1/control.sock,server=on,wait=off").arg(Dir),
        QStringLiteral("-device"), QStringLiteral("virtconsole,chardev=ctl"),
        QStringLiteral("-qmp"), QStringLiteral("unix:%1/qmp.sock,server=on,wait=off").arg(Dir)};
    // BootTime is measured from just before QEMU starts until @@READY is seen.
    QElapsedTimer started;
    started.start();
    Qemu = std::make_unique<ChildProcess>(QemuBinary(), Dir);
    if (!Qemu->Start(args)) {
        WhyNot = QStringLiteral("cannot start ") + QemuBinary();
        return false;
    }
    // Control data piles up in ControlBuffer, which both the ready wait below and Run consume line
    // by line.
    Control = std::make_unique<QLocalSocket>();
    connect(Control.get(), &QLocalSocket::readyRead, this,
            [this] { ControlBuffer += Control->readAll(); });
    UsbEnd = std::make_unique<ChardevDevice>(Dir + QStringLiteral("/usb.sock"));
    UartEnd = std::make_unique<ChardevDevice>(Dir + QStringLiteral("/uart.sock"));
    Qmp = std::make_unique<QmpClient>(Dir + QStringLiteral("/qmp.sock"));
    // The control socket is tried first, for up to 20 s, then each of the others for 5 s; any
    // failure puts QEMU's stderr into WhyNot.
    if (!ConnectLocal(*Control, Dir + QStringLiteral("/control.sock"), 20000) ||
        !UsbEnd->Connect(5000) || !UartEnd->Connect(5000) || !Qmp->Connect(5000)) {
        WhyNot = QStringLiteral("QEMU's sockets did not open: ") + Qemu->Err().join(' ');
        return false;
    }
    QByteArray line;
    const bool ready = WaitUntil(
        [&] {
            // Lines before the marker are skipped. The wait also ends early if QEMU exits, and the
            // check after it tells the two cases apart.
            while (TakeLine(ControlBuffer, line))
                if (line.startsWith("@@READY")) return true;
            return !Qemu->Running();
        },
        120000);
    if (!ready || !Qemu->Running()) {
        WhyNot = QStringLiteral("the guest did not come up: ") + Qemu->Err().join(' ') +
                 QStringLiteral("\n") + ConsoleTail();
        return false;
    }
    BootTime = double(started.nsecsElapsed()) / 1e9;
    return true;
}

QString GuestVm::ConsoleTail(int lines) const {
    QFile file(Dir + QStringLiteral("/console.log"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Keeps the last lines entries. A file that ends in a newline leaves an empty final entry, so
    // one fewer real line is shown.
    if (all.size() > lines) all = all.mid(all.size() - lines);
    return all.join(QLatin1Char('\n'));
}

GuestResult GuestVm::Run(const QString& shell, int timeoutMs) {
    GuestResult result;
    if (!Control || Control->state() != QLocalSocket::ConnectedState) return result;
    // Each command carries a fresh id, so replies to an earlier command that timed out are not
    // taken for this one's. The script is sent as base64 so its newlines cannot break the line
    // protocol.
    const QByteArray id = QByteArray::number(NextId++);
    Control->write(id + ' ' + shell.toUtf8().toBase64() + '\n');
    Control->flush();
    const QByteArray outTag = "@@OUT " + id + ' ';
    const QByteArray endTag = "@@END " + id + ' ';
    QByteArray line;
    WaitUntil(
        [&] {
            while (TakeLine(ControlBuffer, line)) {
                // Output comes from the @@OUT line, and @@END carries the exit status and
                // completes the call; lines for other ids are consumed and dropped.
                if (line.startsWith(outTag))
                    result.Output = QByteArray::fromBase64(line.mid(outTag.size()));
                else if (line.startsWith(endTag)) {
                    result.Status = line.mid(endTag.size()).toInt();
                    return true;
                }
            }
            return Control->state() != QLocalSocket::ConnectedState;
        },
        timeoutMs);
    // After a timeout or a dropped socket, whatever was parsed so far is returned.
    return result;
}

bool GuestVm::Unplug() {
    // Unplugging when already unplugged counts as success, while Plug refuses a second plug.
    if (!Plugged) return true;
    Qmp->Execute(QStringLiteral("device_del"), {{QStringLiteral("id"), QStringLiteral("ftdi")}});
    if (!Qmp->Error().isEmpty()) return false;
    // The guest lets the device go (the xHCI port's change seen by its driver) before QEMU
    // deletes it.
    if (!Qmp->WaitEvent(QStringLiteral("DEVICE_DELETED"), 20000)) return false;
    Plugged = false;
    return true;
}

bool GuestVm::Plug(const QString& serial) {
    if (Plugged) return false;
    // Uses the id, chardev, bus, port and always-plugged setting from the boot command line, with
    // the serial taken from the argument.
    Qmp->Execute(QStringLiteral("device_add"),
                 {{QStringLiteral("driver"), QStringLiteral("usb-serial")},
                  {QStringLiteral("id"), QStringLiteral("ftdi")},
                  {QStringLiteral("chardev"), QStringLiteral("c0")},
                  {QStringLiteral("bus"), QStringLiteral("xhci.0")},
                  {QStringLiteral("port"), QLatin1String(AdapterPort)},
                  {QStringLiteral("serial"), serial},
                  {QStringLiteral("always-plugged"), true}});
    if (!Qmp->Error().isEmpty()) return false;
    Plugged = true;
    return true;
}

double GuestVm::CpuSeconds() const {
    if (!Qemu) return 0;
    // Reads the QEMU process's user and system CPU time in clock ticks from /proc and converts it
    // to seconds.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(Qemu->Pid()));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command's name, which ends at the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the name, field 0 is the state, so indices 11 and 12 are utime and stime (fields 14
    // and 15 of the whole line); fewer fields give 0.
    if (fields.size() < 13) return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

// Helpers

QString ShellQuote(const QString& word) {
    // Wraps the word in single quotes and turns each embedded ' into '\'', which closes the quote,
    // adds an escaped quote and reopens: it's becomes 'it'\''s'.
    QString quoted = word;
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString GuestBinary(const char* relative) {
    return BuiltBinary(relative);
}

// GuestGateway

GuestGateway::GuestGateway(GuestVm& vm, const QString& name)
    : Vm(vm), Scratch(QStringLiteral("/run/rig/gw-") + name) {}

GuestGateway::~GuestGateway() {
    if (Pid > 0) Stop(5000);
}

bool GuestGateway::Start(const QStringList& args) {
    // The test timing arguments go after the caller's own.
    QStringList words{GuestBinary("src/quorvaned")};
    for (const QString& a : args + TestTimingArguments())
        words << a;
    QStringList quoted;
    for (const QString& w : words)
        quoted << ShellQuote(w);
    const QString d = ShellQuote(Scratch);
    // Empties and recreates the scratch directory with a private rt for XDG_RUNTIME_DIR, then
    // starts the gateway in a background subshell that records its pid, waits for it and writes
    // its exit status to status. The last loop waits until pid is non-empty and prints it; pid.new
    // is renamed into place so a partly written file is never read.
    const QString shell =
        QStringLiteral("rm -rf %1 && mkdir -p %1/rt && chmod 700 %1/rt && cd %1 || exit 1\n"
                       "( XDG_RUNTIME_DIR=%1/rt QT_QPA_PLATFORM=offscreen %2 >%1/out 2>%1/err "
                       "& echo $! >%1/pid.new; mv %1/pid.new %1/pid; wait $!; "
                       "echo $? >%1/status ) >/dev/null 2>&1 &\n"
                       "while [ ! -s %1/pid ]; do sleep 0.01; done; cat %1/pid")
            .arg(d, quoted.join(QLatin1Char(' ')));
    const GuestResult r = Vm.Run(shell);
    // Succeeds only when the script exits 0 and prints a positive pid.
    Pid = r.Status == 0 ? r.Text().trimmed().toInt() : -1;
    if (Pid <= 0) qWarning("the gateway did not start (%d): %s", r.Status, qPrintable(r.Text()));
    return Pid > 0;
}

bool GuestGateway::Running() {
    // The status file appears only once the gateway has exited, so its absence means it is still
    // running.
    return Pid > 0 &&
           Vm.Run(QStringLiteral("[ ! -e %1/status ]").arg(ShellQuote(Scratch))).Status == 0;
}

int GuestGateway::WaitExit(int timeoutMs) {
    if (Pid <= 0) return -1;
    int status = -1;
    WaitUntil(
        [&] {
            const GuestResult r = Vm.Run(QStringLiteral("cat %1/status").arg(ShellQuote(Scratch)));
            // cat fails until the status file exists, and each miss spends 100 ms in the event
            // loop before WaitUntil tries again.
            if (r.Status != 0) {
                RunLoopFor(100);
                return false;
            }
            status = r.Text().trimmed().toInt();
            return true;
        },
        timeoutMs);
    // Once a status is read, Pid is reset, so Running then reports false and Stop returns -1.
    if (status >= 0) Pid = -1;
    return status;
}

int GuestGateway::Stop(int timeoutMs) {
    if (Pid <= 0) return -1;
    // Sends SIGTERM and waits up to timeoutMs for the status. If none arrives, the process list,
    // the kernel stack and the tail of stderr are logged before SIGKILL, and -1 is returned.
    Vm.Run(QStringLiteral("kill -TERM %1").arg(Pid));
    const int status = WaitExit(timeoutMs);
    if (status < 0) {
        qWarning(
            "the gateway did not end: %s",
            qPrintable(Vm.Run(QStringLiteral("ps -o pid,stat,wchan:30,args ax | grep -v ' \\[';"
                                             " cat /proc/%1/stack; tail -5 %2/err")
                                  .arg(Pid)
                                  .arg(ShellQuote(Scratch)))
                           .Text()));
        Vm.Run(QStringLiteral("kill -KILL %1").arg(Pid));
    }
    return status;
}

QStringList GuestGateway::Out() {
    return Vm.Run(QStringLiteral("cat %1/out").arg(ShellQuote(Scratch))).Lines();
}

QStringList GuestGateway::Err() {
    return Vm.Run(QStringLiteral("cat %1/err").arg(ShellQuote(Scratch))).Lines();
}

int GuestGateway::CountOut(const std::function<bool(const QString&)>& match) {
    const QStringList lines = Out();
    return int(std::count_if(lines.begin(), lines.end(), match));
}

bool GuestGateway::WaitLines(const QString& file, const std::function<bool(const QString&)>& match,
                             int timeoutMs) {
    return WaitUntil(
        [&] {
            // The whole file is read again on each round, so a line written before the call also
            // matches.
            const QStringList lines =
                Vm.Run(QStringLiteral("cat %1/%2").arg(ShellQuote(Scratch), file)).Lines();
            for (const QString& l : lines)
                if (match(l)) return true;
            RunLoopFor(100);
            return false;
        },
        timeoutMs);
}

bool GuestGateway::WaitOut(const std::function<bool(const QString&)>& match, int timeoutMs) {
    return WaitLines(QStringLiteral("out"), match, timeoutMs);
}

bool GuestGateway::WaitErr(const std::function<bool(const QString&)>& match, int timeoutMs) {
    return WaitLines(QStringLiteral("err"), match, timeoutMs);
}

bool GuestGateway::WaitBound(int timeoutMs) {
    return WaitUntil(
        [&] {
            // Checks /proc/net/udp in the guest, case-insensitively, for the fixed local port with
            // an unset remote end, once every 100 ms.
            if (Vm.Run(QStringLiteral("grep -qi ':0EC0 00000000:0000' /proc/net/udp")).Status == 0)
                return true;
            RunLoopFor(100);
            return false;
        },
        timeoutMs);
}

GuestResult GuestSend(GuestVm& vm, const QStringList& args, int timeoutMs) {
    // Every argument is quoted, so the guest shell passes each one through to the tool unchanged.
    QStringList quoted{ShellQuote(GuestBinary("tools/send/quorvane-send"))};
    for (const QString& a : args)
        quoted << ShellQuote(a);
    return vm.Run(quoted.join(QLatin1Char(' ')), timeoutMs);
}

QString WithoutTime(const QString& line) {
    // Strips the leading timestamp and its blank only when LineTimeMs can parse one; other lines
    // come back unchanged.
    return LineTimeMs(line) >= 0 ? line.mid(line.indexOf(QLatin1Char(' ')) + 1) : line;
}

qint64 LineTimeMs(const QString& line) {
    const qsizetype blank = line.indexOf(QLatin1Char(' '));
    // A timestamp needs at least 20 characters before the first blank; shorter prefixes, and any
    // that Qt cannot parse as ISO with milliseconds, give -1.
    if (blank < 20) return -1;
    const QDateTime t = QDateTime::fromString(line.left(blank), Qt::ISODateWithMs);
    return t.isValid() ? t.toMSecsSinceEpoch() : -1;
}
