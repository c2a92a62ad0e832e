#include "NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace {

// The blocking lookup, on its own thread. IPv4 only: the reply envelope names IPv4 peers, and
// a name whose first address is IPv6 must not send the reply there.
void Resolve(const QByteArray& host, std::optional<uint32_t>& ipv4, QString& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.constData(), nullptr, &hints, &found);
    if (rc == 0 && found && found->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        ipv4 = ntohl(in->sin_addr.s_addr);
    } else {
        error = QStringLiteral("name not found (%1)")
                    .arg(QString::fromLocal8Bit(rc == 0 ? "no IPv4 address" : ::gai_strerror(rc)));
    }
    if (found) ::freeaddrinfo(found);
}

} // namespace

TNameLookup::TNameLookup(QObject* parent) : QObject(parent), Box(std::make_shared<Mailbox>()) {
    Box->Owner = this;
}

TNameLookup::~TNameLookup() {
    std::lock_guard lock(Box->Lock);
    Box->Owner = nullptr;
}

void TNameLookup::Lookup(const QString& host) {
    Waiting.push_back(host);
    StartNext();
}

void TNameLookup::StartNext() {
    while (Running < MaxRunning && !Waiting.empty()) {
        const QString host = Waiting.front();
        Waiting.pop_front();
        ++Running;
        std::thread([box = Box, host] {
            std::optional<uint32_t> ipv4;
            QString error;
            Resolve(host.toLatin1(), ipv4, error);
            std::lock_guard lock(box->Lock);
            // Posted to the owner's thread; a posted call dies with its owner if that goes first.
            if (box->Owner)
                QMetaObject::invokeMethod(
                    box->Owner,
                    [owner = box->Owner, host, ipv4, error] { owner->Finished(host, ipv4, error); },
                    Qt::QueuedConnection);
        }).detach();
    }
}

void TNameLookup::Finished(const QString& host, std::optional<uint32_t> ipv4,
                           const QString& error) {
    --Running;
    StartNext();
    if (OnResolved) OnResolved(host, ipv4, error);
}
