#include "TestPty.h"

#include "RawPty.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

TestPty::TestPty() {
    std::string path;
    if (!OpenRawPty(Master, Slave, path)) return;
    Path = QString::fromStdString(path);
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
