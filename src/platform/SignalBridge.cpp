#include "SignalBridge.h"

#ifndef _WIN32
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace {
// In the order of emission: the signals that end the gateway come last.
constexpr int Signals[] = {SIGHUP, SIGUSR1, SIGINT, SIGTERM};
constexpr int Count = int(std::size(Signals));

// Only lock-free atomics may be touched from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> Raised[Count];
// True from the handler's write of the wake-up byte until its thread has read it, so the
// pipe never holds more than one byte and can never be full when a flag is raised.
std::atomic<bool> WakePending{false};
std::atomic<int> WakeFd{-1};
int ReadFd = -1;

void OnSignal(int signal) {
    const int saved = errno;
    for (int i = 0; i < Count; ++i)
        if (Signals[i] == signal) Raised[i].store(true);
    // The flag is raised before the wake-up is claimed: a pass that clears WakePending
    // afterwards reads the flags afterwards too, and sees this one.
    if (!WakePending.exchange(true)) {
        const int fd = WakeFd.load();
        const char wake = 0;
        if (fd >= 0) [[maybe_unused]]
            const ssize_t n = ::write(fd, &wake, 1);
    }
    errno = saved;
}

bool OpenPipe() {
    if (ReadFd >= 0) return true; // caught early: the pipe may already hold a wake-up
    int fds[2];
    if (::pipe(fds) != 0) return false;
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ReadFd = fds[0];
    WakePending.store(false);
    WakeFd.store(fds[1]);
    // A flag raised while there was no pipe still gets its wake-up.
    for (const std::atomic<bool>& raised : Raised)
        if (raised.load() && !WakePending.exchange(true)) {
            const char wake = 0;
            [[maybe_unused]] const ssize_t n = ::write(fds[1], &wake, 1);
        }
    return true;
}

bool Catch() {
    if (!OpenPipe()) return false;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : Signals)
        ::sigaction(s, &sa, nullptr);
    return true;
}
} // namespace

SignalBridge::SignalBridge(QObject* parent) : QObject(parent) {
    if (!Catch()) return;
    Notifier = new QSocketNotifier(ReadFd, QSocketNotifier::Read, this);
    connect(Notifier, &QSocketNotifier::activated, this, &SignalBridge::Drain);
}

void SignalBridge::CatchEarly() {
    Catch();
}

bool SignalBridge::EndWaiting() {
    for (int i = 0; i < Count; ++i)
        if ((Signals[i] == SIGTERM || Signals[i] == SIGINT) && Raised[i].load()) return true;
    return false;
}

SignalBridge::~SignalBridge() {
    for (int s : Signals)
        std::signal(s, SIG_DFL);
    const int wakeFd = WakeFd.exchange(-1);
    if (wakeFd >= 0) ::close(wakeFd);
    if (ReadFd >= 0) ::close(ReadFd);
    ReadFd = -1;
}

void SignalBridge::IgnoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

void SignalBridge::Drain() {
    char bytes[16];
    while (::read(ReadFd, bytes, sizeof bytes) > 0) {
    }
    WakePending.store(false);
    // The work of a signal may run the event loop (shutting down waits for the bus worker):
    // a signal that comes meanwhile waits in its flag for the next pass, not a nested one.
    Notifier->setEnabled(false);
    bool end = false;
    for (int i = 0; i < Count; ++i) {
        if (!Raised[i].exchange(false)) continue;
        if (Signals[i] == SIGHUP)
            emit ReloadAsked();
        else if (Signals[i] == SIGUSR1)
            emit FlushAsked();
        else
            end = true;
    }
    // SIGTERM and SIGINT ask for the same end: one pass asks for it once.
    if (end) emit EndAsked();
    Notifier->setEnabled(true);
}

#else
SignalBridge::SignalBridge(QObject* parent) : QObject(parent) {}
void SignalBridge::IgnoreBrokenPipe() {}
void SignalBridge::CatchEarly() {}
bool SignalBridge::EndWaiting() {
    return false;
}
SignalBridge::~SignalBridge() = default;
void SignalBridge::Drain() {}
#endif
