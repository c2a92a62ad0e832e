// The floor of the service's footprint: a bare QCoreApplication that holds what the gateway
// holds at rest, a UDP socket bound to 0.0.0.0:3776 and the serial device open, and does
// nothing else. Started like the gateway ("-c/dev/DEVICE", further arguments ignored); on its
// first event-loop pass it sends READY=1 to NOTIFY_SOCKET, as a service manager would hear it
// from the gateway, so that both starts are timed the same way.

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QSerialPort>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void TellReady() {
    const QByteArray path = qgetenv("NOTIFY_SOCKET");
    if (path.isEmpty() || size_t(path.size()) >= sizeof(sockaddr_un::sun_path)) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.constData(), size_t(path.size()));
    if (a.sun_path[0] == '@') a.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    static const char ready[] = "READY=1";
    ::sendto(fd, ready, sizeof ready - 1, 0, reinterpret_cast<const sockaddr*>(&a),
             socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size())));
    ::close(fd);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QString device;
    for (const QString& a : app.arguments().mid(1))
        if (a.startsWith(QLatin1String("-c/"))) device = a.mid(2);
    if (device.isEmpty()) {
        std::fprintf(stderr, "usage: quorvane_floor -c/dev/DEVICE\n");
        return 2;
    }
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 3776)) {
        std::fprintf(stderr, "cannot bind UDP 3776: %s\n", qPrintable(socket.errorString()));
        return 1;
    }
    // Read and dropped, so that a stray datagram costs what it costs the gateway to take it.
    QObject::connect(&socket, &QUdpSocket::readyRead, [&socket] {
        while (socket.hasPendingDatagrams())
            socket.receiveDatagram();
    });
    QSerialPort port(device);
    port.setBaudRate(4800);
    if (!port.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(device),
                     qPrintable(port.errorString()));
        return 1;
    }
    QObject::connect(&port, &QSerialPort::readyRead, [&port] { port.readAll(); });
    QTimer::singleShot(0, TellReady);
    return QCoreApplication::exec();
}
