#include "GatewayRig.h"
#include "Builders.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

GatewayRig::GatewayRig(const QString& devicePath)
    : DevicePath(devicePath.isEmpty() ? Device.DevicePath() : devicePath),
      Gateway(BuiltBinary("src/quorvane"), Dir.path()) {}

void RemoveDeadPortLock(const QString& devicePath) {
    // Qt names the lock by the path, less a leading /dev/, with '_' for '/'.
    QString name = devicePath.startsWith(QLatin1String("/dev/")) ? devicePath.mid(5) : devicePath;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        QFile lock(QLatin1String(dir) + QStringLiteral("/LCK..") + name);
        if (!lock.open(QIODevice::ReadOnly)) continue;
        bool number = false;
        const long pid = lock.readLine().trimmed().toLong(&number);
        lock.close();
        if (number && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) lock.remove();
    }
}

GatewayRig::~GatewayRig() {
    // Asked to end, the gateway closes its port, which removes the port's lock file; one killed
    // (by the process's own destructor, or at a start that failed) leaves it behind.
    if (Gateway.Running()) {
        Gateway.Signal(SIGTERM);
        Gateway.WaitExit(30000);
    }
    Gateway.Signal(SIGKILL);
    Gateway.WaitExit(10000);
    RemoveDeadPortLock(DevicePath);
    // The gateway's output tells what went wrong; keep it.
    if (QTest::currentTestFailed()) {
        Dir.setAutoRemove(false);
        qWarning("gateway output kept in %s", qPrintable(Dir.path()));
    }
}

bool GatewayRig::Start(bool errorsExpected) {
    if (!Dir.isValid() || !Device.IsOpen()) return false;
    // Another program on the port (a test of another build, say) would take our datagrams:
    // wait for it to finish, and start again if it took the port back in the meantime.
    for (int attempt = 0; attempt < 10; ++attempt) {
        PollUntil([] { return UdpSocketsOnPort(UdpClient::ServerPort).empty(); }, 180000, 50000);
        if (!Gateway.Start(QStringList{QStringLiteral("-c") + DevicePath} + Args)) return false;
        if (Gateway.WaitReady(60000, errorsExpected) && Gateway.OwnsServerPort()) return true;
        Gateway.Signal(SIGKILL);
        Gateway.WaitExit(10000);
    }
    return false;
}

bool GatewayRig::Exchange(const UdpClient& client, TestPty& dev, const QByteArray& payload,
                          const QByteArray& frame, int& sent, const QByteArray& lead) {
    bool onLine = false;
    for (int attempt = 0; attempt < 4 && !onLine; ++attempt) {
        client.Send(client.Request(payload));
        ++sent;
        onLine = dev.WaitFor(payload, 5000);
    }
    if (!onLine) return false;
    QByteArray line = lead;
    line += '\x16';
    dev.Write(line + frame);
    const auto reply = client.Receive(10000);
    return reply && *reply == ReplyDatagram(frame);
}

size_t GatewayRig::Queued(const QByteArray& hexHead) const {
    return CountLinesWithPrefix(Gateway.StdoutPath().toStdString(),
                                "<< 127.0.0.1 3777 " + hexHead.toStdString());
}
size_t GatewayRig::FramesReceived() const {
    return CountLinesWithPrefix(Gateway.StdoutPath().toStdString(), "<< 02 ");
}
size_t GatewayRig::RepliesSent() const {
    return CountLinesWithPrefix(Gateway.StdoutPath().toStdString(), ">> 127.0.0.1 ");
}

bool GatewayRig::WaitReplies(size_t n, int timeoutMs) const {
    return PollUntil([&] { return RepliesSent() >= n; }, timeoutMs) && RepliesSent() == n;
}

bool GatewayRig::WaitQueued(size_t n, int timeoutMs, const QByteArray& hexHead) const {
    return PollUntil([&] { return Queued(hexHead) >= n; }, timeoutMs) && Queued(hexHead) == n;
}

UdpSocketStats GatewayRig::ServerSocket() const {
    return UdpSocketByInode(Gateway.ServerSocketInode()).value_or(UdpSocketStats{});
}

bool GatewayRig::WaitSocketEmpty(int timeoutMs) const {
    return PollUntil([&] { return ServerSocket().RxQueue == 0; }, timeoutMs);
}

size_t GatewayRig::SendPaced(const UdpClient& client, size_t count,
                             const std::function<QByteArray(size_t)>& datagram) const {
    constexpr size_t Batch = 8;
    constexpr uint64_t Backlog = 64ULL * 1024;
    const unsigned long inode = Gateway.ServerSocketInode();
    const auto backlog = [inode] {
        return UdpSocketByInode(inode).value_or(UdpSocketStats{}).RxQueue;
    };
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i % Batch == 0 && !PollUntil([&] { return backlog() < Backlog; }, 30000, 200)) break;
        if (client.Send(datagram(i))) ++sent;
    }
    return sent;
}

bool RelinkDevice(const QString& link, const QString& target) {
    const QByteArray fresh = QFile::encodeName(link + QStringLiteral(".new"));
    ::unlink(fresh.constData());
    return ::symlink(QFile::encodeName(target).constData(), fresh.constData()) == 0 &&
           std::rename(fresh.constData(), QFile::encodeName(link).constData()) == 0;
}

QByteArray UniquePayload(qsizetype length) {
    static uint32_t serial = 0;
    QByteArray p(length, '\0');
    for (char& c : p)
        c = char(QRandomGenerator::global()->bounded(256));
    ++serial;
    // A fixed head and a serial number keep it apart from every other payload of the run.
    p[0] = char(0xA5);
    for (qsizetype i = 1; i < 4 && i < length; ++i)
        p[i] = char(serial >> (8 * (i - 1)));
    return p;
}
