#include "ReplySender.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

QString Why(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

} // namespace

ReplySender::~ReplySender() {
    if (OwnSocket >= 0) ::close(OwnSocket);
}

QString ReplySender::Send(uint32_t ipv4, uint16_t port, QByteArrayView datagram) {
    const auto failed = [&](const QString& why) {
        return QStringLiteral("Send to %1:%2 failed: %3")
            .arg(QHostAddress(ipv4).toString())
            .arg(port)
            .arg(why);
    };
    if (FromServer && ServerSocket < 0)
        return failed(QStringLiteral("the UDP server that replies leave from is not listening"));
    if (!FromServer && OwnSocket < 0) {
        OwnSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (OwnSocket < 0) return Why(errno);
        // Nothing reads it: what others send to its port is held in as little room as the
        // system allows. (A reply that a client's host refuses leaves no error on it either: the
        // system tells an unconnected socket of none.)
        const int least = 1;
        ::setsockopt(OwnSocket, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    }
    const int fd = FromServer ? ServerSocket : OwnSocket;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ipv4);
    to.sin_port = htons(port);
    // The server's socket is the server's to read and keep: never waited on, never closed here.
    const ssize_t sent =
        ::sendto(fd, datagram.data(), size_t(datagram.size()), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == ssize_t(datagram.size())) return {};
    const int error = errno;
    // The sender's own socket is not trusted after a failure: the next reply opens a new one.
    if (!FromServer) {
        ::close(OwnSocket);
        OwnSocket = -1;
    }
    return failed(Why(error));
}
