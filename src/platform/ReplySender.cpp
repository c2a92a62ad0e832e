/*
 * Sends one UDP datagram to an IPv4 address and port and returns an empty text on success,
 * otherwise a readable reason. With FromServer set it uses the server's descriptor. Otherwise it
 * opens a nonblocking socket for this one send and closes it afterwards.
 */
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

QString ReplySender::Send(uint32_t ipv4, uint16_t port, QByteArrayView datagram) const {
    const auto failed = [&](const QString& why) {
        return QStringLiteral("Send to %1:%2 failed: %3")
            .arg(QHostAddress(ipv4).toString())
            .arg(port)
            .arg(why);
    };
    if (FromServer && ServerSocket < 0)
        return failed(QStringLiteral("the UDP server that replies leave from is not listening"));
    const int fd =
        FromServer ? ServerSocket : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Why(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ipv4);
    to.sin_port = htons(port);
    // The server's socket is the server's to read and keep: never waited on, never closed here.
    const ssize_t sent =
        ::sendto(fd, datagram.data(), size_t(datagram.size()), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    if (!FromServer) ::close(fd);
    // A send that takes only part of the datagram counts as a failure.
    if (sent == ssize_t(datagram.size())) return {};
    return failed(Why(error));
}
