#include "ReplySender.h"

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

QString Dotted(uint32_t ipv4) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(ipv4 >> 24)
        .arg((ipv4 >> 16) & 0xFF)
        .arg((ipv4 >> 8) & 0xFF)
        .arg(ipv4 & 0xFF);
}

} // namespace

QString ReplySender::Send(uint32_t ipv4, uint16_t port, QByteArrayView datagram) const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Why(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ipv4);
    to.sin_port = htons(port);
    const ssize_t sent = ::sendto(fd, datagram.data(), size_t(datagram.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int error = errno;
    ::close(fd);
    if (sent == ssize_t(datagram.size())) return {};
    return QStringLiteral("Send to %1:%2 failed: %3").arg(Dotted(ipv4)).arg(port).arg(Why(error));
}
