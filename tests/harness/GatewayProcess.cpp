#include "GatewayProcess.h"

#include "ProcStats.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {
constexpr uint16_t ServerPort = 3776;

std::optional<int> Decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}
} // namespace

GatewayProcess::GatewayProcess(std::string binary, std::string device, std::string dir)
    : Binary(std::move(binary)), Device(std::move(device)), Dir(std::move(dir)) {}

GatewayProcess::~GatewayProcess() {
    if (Child > 0 && Running()) {
        ::kill(Child, SIGKILL);
        ::waitpid(Child, nullptr, 0);
    }
}

bool GatewayProcess::Start() {
    // Everything the child needs is made before fork: only async-signal-safe calls follow it.
    std::vector<std::string> env = ExtraEnv;
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("XDG_RUNTIME_DIR=" + Dir);
    // Empty, so the lock goes to Dir even when the tests run in a service of their own.
    env.push_back("RUNTIME_DIRECTORY=");
    const auto named = [&env](const std::string& v, size_t count) {
        const std::string name = v.substr(0, v.find('=') + 1);
        for (size_t i = 0; i < count; ++i)
            if (env[i].rfind(name, 0) == 0) return true;
        return false;
    };
    const size_t own = env.size();
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // No display: the gateway runs headless and logs to standard output.
        if (named(v, own) || v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0)
            continue;
        env.push_back(v);
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{Binary, "-c" + Device};
    args.insert(args.end(), Args.begin(), Args.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = StdoutPath(), err = StderrPath();

    // Appending, so a reader may truncate the file while the gateway writes.
    const int outFd =
        ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const int errFd =
        ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (outFd < 0 || errFd < 0) return false;
    ExitCode.reset();
    const pid_t parent = ::getpid();
    Child = ::fork();
    if (Child == 0) {
        // A test that dies must not leave a gateway holding the port behind it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(StdoutFd >= 0 ? StdoutFd : outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    return Child > 0;
}

bool GatewayProcess::WaitReady(int timeoutMs, bool errorsExpected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // An error at start-up (the port taken, the device missing) means it never gets ready.
        if (!Running() || (!errorsExpected && !Stderr().empty())) return false;
        // The gateway binds its port and starts its bus worker in one step of its start-up: a
        // datagram sent once the port is bound is served.
        if (ServerSocketInode() != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

unsigned long GatewayProcess::ServerSocketInode() const {
    if (Child <= 0) return 0;
    const auto mine = SocketInodesOf(Child);
    for (const UdpSocketStats& s : UdpSocketsOnPort(ServerPort))
        if (std::find(mine.begin(), mine.end(), s.Inode) != mine.end()) return s.Inode;
    return 0;
}

bool GatewayProcess::SetServerReceiveBuffer(int bytes) const {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
    const int fd = DescriptorOfSocket(Child, ServerSocketInode());
    if (Child <= 0 || fd < 0) return false;
    const int pidfd = int(::syscall(SYS_pidfd_open, Child, 0));
    if (pidfd < 0) return false;
    // A descriptor of our own for the same socket: its options are the socket's.
    const int own = int(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    ::close(pidfd);
    if (own < 0) return false;
    const bool set = ::setsockopt(own, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
    ::close(own);
    return set;
#else
    (void)bytes;
    return false;
#endif
}

bool GatewayProcess::OwnsServerPort() const {
    const auto all = UdpSocketsOnPort(ServerPort);
    return all.size() == 1 && all.front().Inode == ServerSocketInode();
}

bool GatewayProcess::Running() {
    if (Child <= 0 || ExitCode) return false;
    int status = 0;
    const pid_t r = ::waitpid(Child, &status, WNOHANG);
    if (r == 0) return true;
    if (r == Child) ExitCode = Decode(status);
    return false;
}

void GatewayProcess::Signal(int signal) const {
    if (Child > 0 && !ExitCode) ::kill(Child, signal);
}

std::optional<int> GatewayProcess::WaitExit(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Running()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ExitCode;
}

std::string GatewayProcess::Stderr() const {
    std::ifstream in(StderrPath());
    std::string all, line;
    // The first line says what runs; the rest are the errors.
    bool first = true;
    while (std::getline(in, line)) {
        if (first && line.rfind("quorvane ", 0) == 0 && line.find(" on ") != std::string::npos) {
            first = false;
            continue;
        }
        first = false;
        // What a signal did is said there too, and is no error; nor is a device that answered
        // later than the reply timeout, as a test device may on a machine under load.
        if (line.rfind("quorvane: SIGHUP: ", 0) == 0 || line.rfind("quorvane: SIGUSR1: ", 0) == 0 ||
            line.rfind("quorvane: late answer to ", 0) == 0)
            continue;
        all += line + '\n';
    }
    return all;
}

long GatewayProcess::RssKb() const {
    return RssKbOf(Child);
}
uint64_t GatewayProcess::CpuNs() const {
    return ProcessCpuNs(Child);
}
uint64_t GatewayProcess::UiThreadCpuNs() const {
    return ThreadCpuNs(Child, Child);
}
