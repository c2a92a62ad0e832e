#include "TestPty.h"

#include "Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

TestPty::TestPty() {
    char name[256] = {};
    if (::openpty(&Master, &Slave, name, nullptr, nullptr) != 0) {
        Master = Slave = -1;
        return;
    }
    // The gateway sets the line up itself; raw mode keeps the kernel from touching the bytes
    // before it does.
    termios t{};
    ::tcgetattr(Slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(Slave, TCSANOW, &t);
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
    // A gateway started as a child must not inherit either side.
    ::fcntl(Master, F_SETFD, FD_CLOEXEC);
    ::fcntl(Slave, F_SETFD, FD_CLOEXEC);
    SlavePath = name;
}

TestPty::~TestPty() {
    CloseMaster();
    if (Slave >= 0) ::close(Slave);
}

void TestPty::CloseMaster() {
    if (Master >= 0) ::close(Master);
    Master = -1;
}

void TestPty::Write(QByteArrayView bytes) {
    qsizetype done = 0;
    while (Master >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(Master, bytes.data() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd p{Master, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

QByteArray TestPty::ReadWaiting(int timeoutMs) {
    QByteArray out;
    if (Master < 0) return out;
    pollfd p{Master, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(Master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

QByteArray TestPty::Read(int timeoutMs) {
    QByteArray out = ReadWaiting(timeoutMs);
    SeenBytes += out;
    return out;
}

QByteArray TestPty::ReadExactly(int n, int timeoutMs) {
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (out.size() < n && timer.elapsed() < timeoutMs)
        out += Read(int(timeoutMs - timer.elapsed()));
    return out;
}

bool TestPty::WaitFor(QByteArrayView needle, int timeoutMs) {
    timeoutMs = Deadline(timeoutMs);
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (SeenBytes.contains(needle)) return true;
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0) return false;
        Read(int(left));
    }
}

void TestPty::Drain() {
    while (!ReadWaiting(0).isEmpty()) {
    }
}

int TestPty::Unread() const {
    int n = 0;
    if (Slave < 0 || ::ioctl(Slave, FIONREAD, &n) != 0) return -1;
    return n;
}

bool TestPty::WaitUntilTaken(int timeoutMs) const {
    // Bytes written to the master reach the slave's queue a moment later, from a kernel
    // worker: an empty queue right after a write may only mean they have not arrived yet.
    // So the queue must stay empty for a while.
    constexpr auto Settled = std::chrono::milliseconds(150);
    timeoutMs = Deadline(timeoutMs);
    const auto start = std::chrono::steady_clock::now();
    auto emptySince = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (Unread() != 0)
            emptySince = now;
        else if (now - emptySince >= Settled)
            return true;
        if (now - start >= std::chrono::milliseconds(timeoutMs)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

QByteArray ReadOnMaster(TestPty& pty, int n, int timeoutMs) {
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (out.size() < n && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        out += pty.Read(5);
    }
    QCoreApplication::processEvents();
    return out + pty.Read(50);
}
