#include "NameLookup.h"

#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// Each try of the resolver waits at most this long for a name server (whole seconds, as the
// resolver counts), and tries at most this often: together about the deadline, so a thread whose
// name server never answers ends soon after its lookup was answered with an error.
constexpr int ResolverTryS = 1;
constexpr int ResolverTries = 2;

// The resolver's settings are per thread (glibc); this thread's lookups give up early whatever
// /etc/resolv.conf says, and never later than it says.
void ShortenResolverTries() {
    if (::res_init() != 0) return;
    _res.retrans = std::min(_res.retrans, ResolverTryS);
    _res.retry = std::min(_res.retry, ResolverTries);
}

// The blocking lookup, on its own thread. IPv4 only: the reply envelope names IPv4 peers, and
// a name whose first address is IPv6 must not send the reply there.
void Resolve(const QByteArray& host, std::optional<uint32_t>& ipv4, QString& error) {
    ShortenResolverTries();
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

NameLookup::NameLookup(QObject* parent) : QObject(parent), Box(std::make_shared<Mailbox>()) {
    Box->Owner = this;
}

NameLookup::~NameLookup() {
    std::lock_guard lock(Box->Lock);
    Box->Owner = nullptr;
}

uint64_t NameLookup::SenderKey(std::optional<uint32_t> sender) {
    return sender ? uint64_t(*sender) : uint64_t(1) << 32;
}

void NameLookup::Lookup(const QString& host, std::optional<uint32_t> sender) {
    Name& name = Names[host];
    // Already waiting or running: its one answer serves every asker.
    if (name.Asked) return;
    name.Asked = true;
    // Its thread outlived an earlier deadline and still asks the name server: that answer will
    // do, within a deadline of its own.
    if (name.Thread) {
        ArmDeadline(host, name);
        return;
    }
    const uint64_t key = SenderKey(sender);
    std::deque<QString>& queue = Waiting[key];
    if (queue.empty()) Turns.push_back(key);
    queue.push_back(host);
    StartNext();
}

void NameLookup::StartNext() {
    while (RunningCount < MaxRunning && ThreadCount < MaxThreads && !Turns.empty()) {
        // One name of the sender whose turn it is; it goes to the back if it has more.
        const uint64_t key = Turns.front();
        Turns.pop_front();
        const auto queue = Waiting.find(key);
        const QString host = queue->second.front();
        queue->second.pop_front();
        if (queue->second.empty())
            Waiting.erase(queue);
        else
            Turns.push_back(key);
        Start(host, Names[host]);
    }
}

void NameLookup::Start(const QString& host, Name& name) {
    name.Thread = true;
    name.Running = true;
    ++RunningCount;
    ++ThreadCount;
    ArmDeadline(host, name);
    try {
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
    } catch (const std::system_error& e) {
        // No thread to be had: this lookup ends as one whose thread found nothing, and is
        // answered later all the same, never inside the asker's call.
        const QString error =
            QStringLiteral("name lookup not started (%1)").arg(QString::fromLocal8Bit(e.what()));
        QMetaObject::invokeMethod(
            this, [this, host, error] { Finished(host, std::nullopt, error); },
            Qt::QueuedConnection);
    }
}

void NameLookup::ArmDeadline(const QString& host, Name& name) {
    name.Deadline = ++Deadlines;
    QTimer::singleShot(DeadlineMs, this, [this, host, deadline = name.Deadline, ms = DeadlineMs] {
        DeadlinePassed(host, deadline, ms);
    });
}

void NameLookup::DeadlinePassed(const QString& host, uint64_t deadline, int ms) {
    const auto it = Names.find(host);
    if (it == Names.end() || !it->second.Asked || it->second.Deadline != deadline) return;
    Name& name = it->second;
    name.Asked = false;
    // Its thread may stay blocked in the name server a while yet: it no longer holds a place
    // among the running lookups, only among the threads.
    if (name.Running) {
        name.Running = false;
        --RunningCount;
    }
    StartNext();
    if (OnResolved)
        OnResolved(host, std::nullopt,
                   QStringLiteral("name lookup timed out after %1 s").arg(ms / 1000.0));
}

void NameLookup::Finished(const QString& host, std::optional<uint32_t> ipv4, const QString& error) {
    const auto it = Names.find(host);
    if (it == Names.end()) return;
    const bool asked = it->second.Asked;
    if (it->second.Running) --RunningCount;
    --ThreadCount;
    // A name waits for a thread only while none looks it up, so nothing else is left of it.
    Names.erase(it);
    StartNext();
    // After the deadline an address is still worth keeping; a failure was told already.
    if (OnResolved && (asked || ipv4)) OnResolved(host, ipv4, error);
}
