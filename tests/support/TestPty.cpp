#include "TestPty.h"

#include <QElapsedTimer>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

TestPty::TestPty() {
    char name[256] = {};
    if (::openpty(&Master, &Slave, name, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(Slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(Slave, TCSANOW, &t);
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
    ::fcntl(Master, F_SETFD, FD_CLOEXEC);
    ::fcntl(Slave, F_SETFD, FD_CLOEXEC);
    Path = QString::fromLocal8Bit(name);
    // The slave stays open here as well, so the line does not hang up between the gateway's
    // closing and reopening of the port.
}

TestPty::~TestPty() {
    CloseMaster();
    if (Slave >= 0) ::close(Slave);
}

void TestPty::CloseMaster() {
    if (Master >= 0) ::close(Master);
    Master = -1;
}

void TestPty::Write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (Master >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(Master, bytes.constData() + done, size_t(bytes.size() - done));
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

QByteArray TestPty::Read(int timeoutMs) {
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

QByteArray TestPty::ReadExactly(int n, int timeoutMs) {
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (out.size() < n && timer.elapsed() < timeoutMs)
        out += Read(int(timeoutMs - timer.elapsed()));
    return out;
}

void TestPty::Drain() {
    while (!Read(0).isEmpty()) {
    }
}
