#include "SignalBridge.h"

#ifndef _WIN32
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int Pipe[2] = {-1, -1};
constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

void OnSignal(int signal) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(Pipe[0], &b, 1);
    errno = saved;
}
} // namespace

TSignalBridge::TSignalBridge(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, Pipe) != 0) return;
    Notifier = new QSocketNotifier(Pipe[1], QSocketNotifier::Read, this);
    connect(Notifier, &QSocketNotifier::activated, this, &TSignalBridge::Drain);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : Signals)
        ::sigaction(s, &sa, nullptr);
}

TSignalBridge::~TSignalBridge() {
    for (int s : Signals)
        std::signal(s, SIG_DFL);
    if (Pipe[0] >= 0) ::close(Pipe[0]);
    if (Pipe[1] >= 0) ::close(Pipe[1]);
    Pipe[0] = Pipe[1] = -1;
}

void TSignalBridge::Drain() {
    unsigned char b = 0;
    while (::read(Pipe[1], &b, 1) == 1)
        emit Received(b);
}

#else
TSignalBridge::TSignalBridge(QObject* parent) : QObject(parent) {}
TSignalBridge::~TSignalBridge() = default;
void TSignalBridge::Drain() {}
#endif
