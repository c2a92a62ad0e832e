/*
 * Runs test programs as child processes with their standard output and error in files, reads those
 * files back as lines, and builds the simulator and gateway helpers on that. ChildProcess prepares
 * the argument and environment arrays before fork, redirects output into the files and learns the
 * exit through waitpid; Out and Err read only the bytes added since the last call, holding an
 * unfinished line until its newline comes. SimProcess takes its device path from the first line it
 * prints; GatewayProcess adds a headless environment and the suite's timing, and finds its UDP
 * socket by matching socket inodes on its port against those its descriptors hold. The free
 * functions chain these into sending until logged, waiting for the instance lock and starting a
 * served gateway.
 */
#include "Processes.h"

#include "Builders.h"
#include "InstanceGuard.h"
#include "ProcStats.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Shell-style status: an exit gives its code, a signal 128 plus its number, so SIGKILL (9) gives
// 137.
int Decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The pointers point into the strings of texts, which must outlive them unchanged; the final
// nullptr ends the array as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (std::string& t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Who holds the port, for the message when a gateway could not bind it.
QString PortHolders(quint16 port) {
    QStringList holders;
    const auto sockets = UdpSocketsOnPort(port);
    // Non-numeric names such as "self" give 0 from toInt and are skipped.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() <= 0) continue;
        const auto held = SocketInodesOf(pid_t(pid.toInt()));
        const bool holds = std::any_of(sockets.begin(), sockets.end(), [&](const auto& s) {
            return std::find(held.begin(), held.end(), s.Inode) != held.end();
        });
        if (!holds) continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // A process that ended or cannot be read is left out; the NULs that separate its arguments
        // become spaces below.
        if (!cmd.open(QIODevice::ReadOnly)) continue;
        holders << pid + QLatin1Char(' ') +
                       QString::fromLocal8Bit(cmd.readAll().replace('\0', ' '));
    }
    return holders.isEmpty() ? QStringLiteral("nobody") : holders.join(QLatin1String(", "));
}

} // namespace

QString BuiltBinary(const char* relative) {
    const QString dir = qEnvironmentVariable("QUORVANE_BIN_DIR");
    // Empty when the variable is unset, and Start then refuses the empty program.
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + QLatin1String(relative);
}

QStringList TestTimingArguments() {
    const QString timing = qEnvironmentVariable("QUORVANE_TEST_TIMING");
    if (timing.isEmpty()) return {};
    return {QStringLiteral("--timing"), timing};
}

ChildProcess::ChildProcess(const QString& program, const QString& dir) : Program(program) {
    // Without a directory, a temporary one owned by the object holds the output files.
    if (dir.isEmpty()) {
        OwnDir = std::make_unique<QTemporaryDir>();
        OutputDir = OwnDir->path();
    } else {
        OutputDir = dir;
    }
}

ChildProcess::~ChildProcess() {
    // SIGTERM first, SIGKILL only after five seconds, then a wait so the child is reaped.
    if (!Running()) return;
    Signal(SIGTERM);
    if (WaitExit(5000) < 0) {
        Signal(SIGKILL);
        WaitExit(5000);
    }
}

QProcessEnvironment ChildProcess::Environment() const {
    return QProcessEnvironment::systemEnvironment();
}

bool ChildProcess::Start(const QStringList& args) {
    // Checked before fork, as an execve failure in the child would show only as exit status 127.
    if (Program.isEmpty() || ::access(QFile::encodeName(Program).constData(), X_OK) != 0)
        return false;
    // Everything the child needs is made before fork: only async-signal-safe calls follow it.
    QProcessEnvironment environment = Environment();
    // ExtraEnv's values replace those of the same names.
    environment.insert(ExtraEnv);
    std::vector<std::string> env;
    for (const QString& v : environment.toStringList())
        env.push_back(v.toStdString());
    std::vector<std::string> argv{QFile::encodeName(Program).toStdString()};
    for (const QString& a : args)
        argv.push_back(a.toStdString());
    std::vector<char*> envp = Pointers(env);
    std::vector<char*> argp = Pointers(argv);

    // Appending, so a reader may truncate the file while the program writes.
    const int outFd = ::open(QFile::encodeName(StdoutPath()).constData(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const int errFd = ::open(QFile::encodeName(StderrPath()).constData(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    // Nothing is forked unless both files are open.
    if (outFd < 0 || errFd < 0) {
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        return false;
    }
    // Restarting resets the line state, as O_TRUNC has emptied both files.
    OutLines = {};
    ErrLines = {};
    Ended = false;
    ExitCode = -1;
    const pid_t parent = ::getpid();
    Child = ::fork();
    if (Child == 0) {
        // A test that dies must not leave a gateway holding the port behind it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the child has been reparented and would
        // never receive SIGKILL, so it exits at once.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(StdoutFd >= 0 ? StdoutFd : outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        // Standard input from /dev/null keeps the child off the test's terminal.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    // A failed fork leaves Child at -1, and Start returns false.
    return Child > 0;
}

bool ChildProcess::Running() const {
    // Once ended, waitpid is not called again, as the child has been reaped and its pid may be
    // reused; ExitCode stays as found.
    if (Child <= 0 || Ended) return false;
    int status = 0;
    const pid_t r = ::waitpid(Child, &status, WNOHANG);
    if (r == 0) return true;
    Ended = true;
    // When waitpid fails (r is -1) the child counts as ended but ExitCode stays -1.
    if (r == Child) ExitCode = Decode(status);
    return false;
}

void ChildProcess::Signal(int signal) const {
    if (Child > 0 && !Ended) ::kill(Child, signal);
}

int ChildProcess::WaitExit(int timeoutMs) {
    // -1 on timeout, and also for a child that ended without a status read.
    if (!PollUntil([this] { return !Running(); }, timeoutMs)) return -1;
    return ExitCode;
}

void ChildProcess::ReadLines(const QString& path, Lines& lines) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return;
    // A reader that truncated the file starts it over.
    if (f.size() < lines.Offset) {
        lines.Offset = 0;
        lines.Partial.clear();
    }
    if (!f.seek(lines.Offset)) return;
    const QByteArray more = f.readAll();
    lines.Offset += more.size();
    lines.Partial += more;
    // Each complete line moves to Whole; text after the last newline stays in Partial until its
    // newline arrives.
    for (qsizetype nl; (nl = lines.Partial.indexOf('\n')) >= 0; lines.Partial.remove(0, nl + 1))
        lines.Whole << QString::fromLocal8Bit(lines.Partial.left(nl));
}

QStringList ChildProcess::Out() {
    ReadLines(StdoutPath(), OutLines);
    return OutLines.Whole;
}

QStringList ChildProcess::Err() {
    ReadLines(StderrPath(), ErrLines);
    return ErrLines.Whole;
}

int ChildProcess::CountOut(const std::function<bool(const QString&)>& match) {
    const QStringList lines = Out();
    return int(std::count_if(lines.begin(), lines.end(), match));
}

bool ChildProcess::WaitOut(const std::function<bool(const QString&)>& match, int timeoutMs) {
    return WaitUntil([&] { return CountOut(match) > 0; }, timeoutMs);
}

bool ChildProcess::WaitErr(const std::function<bool(const QString&)>& match, int timeoutMs) {
    return WaitUntil(
        [&] {
            const QStringList lines = Err();
            return std::any_of(lines.begin(), lines.end(), match);
        },
        timeoutMs);
}

bool SimProcess::Start(const QStringList& args) {
    // With -v the simulator prints its device path first; wait up to ten seconds for that line or
    // its end.
    if (!ChildProcess::Start(QStringList{QStringLiteral("-v")} + args)) return false;
    if (!WaitUntil([this] { return !Out().isEmpty() || !Running(); }, 10000)) return false;
    // Ending without printing anything means no device.
    if (Out().isEmpty()) return false;
    Device = Out().first();
    return true;
}

int SimProcess::Requests() {
    const QStringList lines = Err();
    return int(std::count_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QLatin1String("quorvane-sim: request "));
    }));
}

QProcessEnvironment GatewayProcess::Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No display: the gateway runs headless and logs to standard output.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The same variable that WaitLockFree sets when it checks the instance lock in a runtime
    // directory.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), RuntimeDir());
    // A service's own directory would come first.
    env.remove(QStringLiteral("RUNTIME_DIRECTORY"));
    return env;
}

bool GatewayProcess::Start(const QStringList& args, const QString& runtimeDir) {
    // Set before the child starts, as its environment is built inside ChildProcess::Start.
    Runtime = runtimeDir;
    // The whole suite runs in either bus timing; a test that names one keeps it.
    if (args.contains(QStringLiteral("--timing"))) return ChildProcess::Start(args);
    return ChildProcess::Start(args + TestTimingArguments());
}

unsigned long GatewayProcess::ServerSocketInode(quint16 port) const {
    if (Pid() <= 0) return 0;
    const auto mine = SocketInodesOf(Pid());
    for (const UdpSocketStats& s : UdpSocketsOnPort(port))
        if (std::find(mine.begin(), mine.end(), s.Inode) != mine.end()) return s.Inode;
    return 0;
}

bool GatewayProcess::Bound(quint16 port) const {
    return Running() && ServerSocketInode(port) != 0;
}

bool GatewayProcess::WaitBound(int timeoutMs, quint16 port) {
    // A "Could not bind" line on standard error ends the wait early, as binding will not follow.
    const auto refused = [this] {
        const QStringList err = Err();
        return std::any_of(err.begin(), err.end(), [](const QString& l) {
            return l.contains(QLatin1String("Could not bind"));
        });
    };
    bool bound = false;
    // Stops on binding, on the child's end, on a refusal or at timeoutMs.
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

bool GatewayProcess::WaitReady(int timeoutMs, bool errorsExpected) {
    bool ready = false;
    PollUntil(
        [&] {
            // An error at start-up (the port taken, the device missing) means it never gets
            // ready.
            if (!Running() || (!errorsExpected && !Errors().isEmpty())) return true;
            // The gateway binds its port and starts its bus worker in one step of its start-up:
            // a datagram sent once the port is bound is served.
            ready = ServerSocketInode() != 0;
            return ready;
        },
        timeoutMs, 10000);
    return ready;
}

bool GatewayProcess::OwnsServerPort() const {
    const auto all = UdpSocketsOnPort(UdpClient::ServerPort);
    // True only when exactly one socket is on the server port and it is this gateway's; false when
    // another process binds it too or nobody does.
    return all.size() == 1 && all.front().Inode == ServerSocketInode();
}

QStringList GatewayProcess::Errors() {
    QStringList err = Err();
    // The first line says what runs; the rest are the errors.
    if (!err.isEmpty() && err.first().startsWith(QLatin1String("quorvane ")) &&
        err.first().contains(QLatin1String(" on ")))
        err.removeFirst();
    // What a signal did is said there too, and is no error; nor is a device that answered
    // later than the reply timeout, as a test device may on a machine under load.
    err.removeIf([](const QString& l) {
        return l.startsWith(QLatin1String("quorvane: SIGHUP: ")) ||
               l.startsWith(QLatin1String("quorvane: SIGUSR1: ")) ||
               l.startsWith(QLatin1String("quorvane: late answer to "));
    });
    return err;
}

bool GatewayProcess::SetServerReceiveBuffer(int bytes) const {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
    // pidfd_getfd needs permission to trace the gateway; any failure below returns false with
    // nothing changed.
    const int fd = DescriptorOfSocket(Pid(), ServerSocketInode());
    if (Pid() <= 0 || fd < 0) return false;
    const int pidfd = int(::syscall(SYS_pidfd_open, Pid(), 0));
    if (pidfd < 0) return false;
    // A descriptor of our own for the same socket: its options are the socket's.
    const int own = int(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    ::close(pidfd);
    if (own < 0) return false;
    // Linux keeps twice the requested size, as it does for every SO_RCVBUF.
    const bool set = ::setsockopt(own, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
    ::close(own);
    return set;
#else
    (void)bytes;
    return false;
#endif
}

long GatewayProcess::RssKb() const {
    return RssKbOf(Pid());
}
uint64_t GatewayProcess::CpuNs() const {
    return ProcessCpuNs(Pid());
}
// The main thread's id equals the process id, so this is the main thread's time alone.
uint64_t GatewayProcess::UiThreadCpuNs() const {
    return ThreadCpuNs(Pid(), Pid());
}

QString RequestLine(const char* hexDump) {
    return QStringLiteral("<< 127.0.0.1 3777 ") + QLatin1String(hexDump) + QLatin1Char(' ');
}

// BusLine("01 02") gives ">> 01 02 ".
QString BusLine(const char* hexDump) {
    return QStringLiteral(">> ") + QLatin1String(hexDump) + QLatin1Char(' ');
}

bool IsResendLine(const QString& line) {
    return line.startsWith(QLatin1Char('*'));
}

bool SendUntilLogged(GatewayProcess& gw, UdpClient& client, const QByteArray& payload) {
    // Bytes 0x0a 0xff become "0A FF", the spelling RequestLine expects.
    const QString line = RequestLine(payload.toHex(' ').toUpper().constData());
    auto logged = [&] { return gw.CountOut([&](const QString& l) { return l == line; }); };
    // Counted first, so an identical request logged earlier is not taken for this one.
    const int before = logged();
    // Sent again only when the line is very late, as a second copy would be written to the
    // bus as well.
    for (int attempt = 0; attempt < 5; ++attempt) {
        client.SendRequest(payload);
        if (WaitUntil([&] { return logged() > before; }, 10000)) return true;
    }
    return false;
}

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
        // A null value means the variable was unset before, so it is unset again rather than set
        // empty.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("XDG_RUNTIME_DIR", savedXdg);
    restore("RUNTIME_DIRECTORY", savedService);
    return free;
}

bool StartServing(GatewayProcess& gw, const SimProcess& sim, const QString& runtimeDir) {
    // Serves the simulator's device; false when the gateway fails to start or to bind its port
    // within GatewayStartMs.
    if (!gw.Start({QStringLiteral("-c") + sim.Device}, runtimeDir) || !gw.WaitBound(GatewayStartMs))
        return false;
    UdpClient probe;
    // The probe's request must be logged and answered within ten seconds, showing requests reach
    // the bus and replies come back.
    return SendUntilLogged(gw, probe, Hex("00")) && probe.Receive(Deadline(10000)).has_value();
}
