/*
 * Starts and drives the gateway and simulator binaries as child processes and reads what they
 * print. Proc wraps a QProcess: Pump drains stdout and stderr into buffers and keeps only complete
 * lines, which Out, Err and the wait helpers read. WaitUntil polls a condition while letting this
 * thread's event loop run. Sim takes its device path from its first output line, and Gateway adds
 * a test environment and finds whether it has bound its port by matching socket inodes under
 * /proc. StartServing chains start, bind check and one probe exchange.
 */
#include "Processes.h"

#include "InstanceGuard.h"
#include "TestUdp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QThread>

#include <csignal>
#include <unistd.h>

// Yields an empty string when QUORVANE_BIN_DIR is unset, which leaves a Proc with no program to
// start.
QString Binary(const char* relative) {
    const QString dir = qEnvironmentVariable("QUORVANE_BIN_DIR");
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + QLatin1String(relative);
}

// The condition is tested before the deadline, so a timeout of 0 still checks it once. Between
// checks, pending events are processed for up to 10 ms, so socket reads and signals on this thread
// keep moving while it waits.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (cond()) return true;
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

Proc::Proc(const char* relativePath) {
    P.setProgram(Binary(relativePath));
}

// SIGTERM goes first, with up to 5 s to exit, before the process is killed outright.
Proc::~Proc() {
    // Asked to end first, so a gateway closes its port and removes the port's lock file.
    if (Running()) {
        P.terminate();
        if (!P.waitForFinished(5000)) {
            P.kill();
            P.waitForFinished(5000);
        }
    }
}

bool Proc::Start(const QStringList& args, const QProcessEnvironment& env) {
    P.setArguments(args);
    P.setProcessEnvironment(env);
    P.start();
    return P.waitForStarted(10000);
}

void Proc::Signal(int signal) {
    if (Running()) ::kill(pid_t(Pid()), signal);
}

// Each complete line is moved out of its buffer together with its newline, and a trailing partial
// line waits there for the rest. For example, "ab\ncd" adds "ab" to the lines and leaves "cd" in
// the buffer.
void Proc::Pump() {
    auto split = [](QByteArray& buf, QStringList& lines) {
        for (qsizetype nl; (nl = buf.indexOf('\n')) >= 0; buf.remove(0, nl + 1))
            lines << QString::fromLocal8Bit(buf.left(nl));
    };
    OutBuf += P.readAllStandardOutput();
    ErrBuf += P.readAllStandardError();
    split(OutBuf, OutLines);
    split(ErrBuf, ErrLines);
}

QStringList Proc::Out() {
    Pump();
    return OutLines;
}

QStringList Proc::Err() {
    Pump();
    return ErrLines;
}

// Counts over every line printed since start, not just the lines that are new since the last call.
int Proc::CountOut(const std::function<bool(const QString&)>& match) {
    const QStringList lines = Out();
    return int(std::count_if(lines.begin(), lines.end(), match));
}

// Returns true at once if a matching line was already printed before this call.
bool Proc::WaitOut(const std::function<bool(const QString&)>& match, int timeoutMs) {
    return WaitUntil([&] { return CountOut(match) > 0; }, timeoutMs);
}

bool Proc::WaitErr(const std::function<bool(const QString&)>& match, int timeoutMs) {
    return WaitUntil(
        [&] {
            const QStringList lines = Err();
            return std::any_of(lines.begin(), lines.end(), match);
        },
        timeoutMs);
}

// Gives -1 both when the process is still running after the timeout and when it ended by a crash.
// Pump first keeps its final output readable.
int Proc::WaitExit(int timeoutMs) {
    if (Running() && !P.waitForFinished(timeoutMs)) return -1;
    Pump();
    return P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
}

// The simulator runs with -v, and the wait ends when it prints a line or exits. An exit with no
// output returns false; otherwise the first stdout line is taken as the device path.
bool Sim::Start(const QStringList& args) {
    if (!Proc::Start(QStringList{QStringLiteral("-v")} + args,
                     QProcessEnvironment::systemEnvironment()))
        return false;
    if (!WaitUntil([this] { return !Out().isEmpty() || !Running(); }, 10000)) return false;
    if (Out().isEmpty()) return false;
    Device = Out().first();
    return true;
}

int Sim::Requests() {
    const QStringList lines = Err();
    return int(std::count_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QLatin1String("quorvane-sim: request "));
    }));
}

// Without the display variables and with the offscreen platform, the gateway's window needs no
// display. Each caller's runtimeDir replaces XDG_RUNTIME_DIR.
QProcessEnvironment Gateway::Environment(const QString& runtimeDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    // A service's own directory would come first.
    env.remove(QStringLiteral("RUNTIME_DIRECTORY"));
    return env;
}

// ExtraEnv is applied last, so its entries override the computed environment.
bool Gateway::Start(const QStringList& args, const QString& runtimeDir) {
    // A suite can be run with the bus worker's other timing.
    QStringList all = args;
    if (const QString timing = qEnvironmentVariable("QUORVANE_TEST_TIMING"); !timing.isEmpty())
        all << QStringLiteral("--timing") << timing;
    QProcessEnvironment env = Environment(runtimeDir.isEmpty() ? Runtime.path() : runtimeDir);
    for (const QString& name : ExtraEnv.keys())
        env.insert(name, ExtraEnv.value(name));
    return Proc::Start(all, env);
}

namespace {

// readlink does not terminate its result, so n sets the length, and a failed read gives an empty
// target that is skipped. From "socket:[12345]", mid(8, size - 9) keeps "12345".
QSet<QString> SocketInodes(qint64 pid) {
    QSet<QString> inodes;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const QByteArray path = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
        const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        const QByteArray t(target, n > 0 ? n : 0);
        if (t.startsWith("socket:[")) inodes << QString::fromLatin1(t.mid(8, t.size() - 9));
    }
    return inodes;
}

// The inodes of the sockets bound to a local UDP port.
QSet<QString> GatewayPortInodes(quint16 port) {
    QSet<QString> inodes;
    QFile udp(QStringLiteral("/proc/net/udp"));
    if (!udp.open(QIODevice::ReadOnly)) return inodes;
    // /proc/net/udp writes a local address as hex IP, colon, then a four-digit uppercase hex port.
    // Port 3776 becomes ":0EC0". After simplified(), field 1 is the local address and field 9 the
    // inode.
    const QByteArray hex = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : udp.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 9 && f[1].endsWith(hex)) inodes << QString::fromLatin1(f[9]);
    }
    return inodes;
}

// Who holds the port, for the message when a gateway could not bind it.
QString PortHolders(quint16 udpPort) {
    const QSet<QString> port = GatewayPortInodes(udpPort);
    QStringList holders;
    // Only numeric /proc entries count as processes. Each process holding one of the port's
    // sockets is listed with its pid and its command line, with NULs turned into spaces.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toLongLong() <= 0 || !SocketInodes(pid.toLongLong()).intersects(port)) continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        cmd.open(QIODevice::ReadOnly);
        holders << pid + QLatin1Char(' ') +
                       QString::fromLocal8Bit(cmd.readAll().replace('\0', ' '));
    }
    return holders.isEmpty() ? QStringLiteral("nobody") : holders.join(QLatin1String(", "));
}

} // namespace

// True only when the child itself holds a socket on the port, not when some other process does.
bool Gateway::Bound(quint16 port) const {
    return Running() && SocketInodes(Pid()).intersects(GatewayPortInodes(port));
}

// A first stderr line that starts with "quorvane " and contains " on " is dropped, and the lines
// after it are returned.
QStringList Gateway::Errors() {
    QStringList err = Err();
    if (!err.isEmpty() && err.first().startsWith(QLatin1String("quorvane ")) &&
        err.first().contains(QLatin1String(" on ")))
        err.removeFirst();
    return err;
}

// The wait ends early when the gateway exits or prints "Could not bind", so a refused port fails
// without using the whole timeout.
bool Gateway::WaitBound(int timeoutMs, quint16 port) {
    const auto refused = [this] {
        const QStringList err = Err();
        return std::any_of(err.begin(), err.end(), [](const QString& l) {
            return l.contains(QLatin1String("Could not bind"));
        });
    };
    bool bound = false;
    WaitUntil(
        [&] {
            bound = Bound(port);
            return bound || !Running() || refused();
        },
        timeoutMs);
    if (bound) return true;
    // Most often the port is taken by another gateway or test: say so.
    qWarning("gateway not listening on UDP %u (%s); its errors: %s; the port is held by: %s", port,
             Running() ? "running" : "ended", qPrintable(Err().join(QLatin1String(" | "))),
             qPrintable(PortHolders(port)));
    return false;
}

QString RequestLine(const char* hexDump) {
    return QStringLiteral("<< 127.0.0.1 3777 ") + QLatin1String(hexDump) + QLatin1Char(' ');
}

QString BusLine(const char* hexDump) {
    return QStringLiteral(">> ") + QLatin1String(hexDump) + QLatin1Char(' ');
}

bool IsResendLine(const QString& line) {
    return line.startsWith(QLatin1Char('*'));
}

// The count before sending is kept so that a payload already logged once still needs a new line.
// Up to five sends are made, with 10 s each to show up.
bool SendUntilLogged(Gateway& gw, TestClient& client, const QByteArray& payload) {
    const QString line = RequestLine(payload.toHex(' ').toUpper().constData());
    auto logged = [&] { return gw.CountOut([&](const QString& l) { return l == line; }); };
    const int before = logged();
    // Sent again only when the line is very late, as a second copy would be written to the
    // bus as well.
    for (int attempt = 0; attempt < 5; ++attempt) {
        client.SendRequest(payload);
        if (WaitUntil([&] { return logged() > before; }, 10000)) return true;
    }
    return false;
}

// Both variables are saved and put back afterwards, and a null value means the variable was unset,
// not empty. The lock is released as soon as it is taken.
bool WaitLockFree(const QString& runtimeDir, int timeoutMs) {
    // The guard reads the environment that the gateway would have.
    const QByteArray savedXdg = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedService = qgetenv("RUNTIME_DIRECTORY");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir));
    qunsetenv("RUNTIME_DIRECTORY");
    InstanceGuard guard;
    const bool free =
        WaitUntil([&] { return guard.Acquire().Got == InstanceGuard::Outcome::Taken; }, timeoutMs);
    guard.Release();
    const auto restore = [](const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("XDG_RUNTIME_DIR", savedXdg);
    restore("RUNTIME_DIRECTORY", savedService);
    return free;
}

// The probe sends payload 00 and succeeds only if its request line is logged and a reply datagram
// arrives within 10 s.
bool StartServing(Gateway& gw, const Sim& sim, const QString& runtimeDir) {
    if (!gw.Start({QStringLiteral("-c") + sim.Device}, runtimeDir) || !gw.WaitBound(GatewayStartMs))
        return false;
    TestClient probe;
    return SendUntilLogged(gw, probe, Hex("00")) && probe.Receive(10000).has_value();
}
