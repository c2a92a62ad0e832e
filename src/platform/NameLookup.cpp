#include "NameLookup.h"

#include <QSocketNotifier>
#include <QTimer>

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

namespace {

// Each try waits at most this long for a name server, and a query tries at most this often:
// together about the deadline, so a query whose server never answers ends soon after its
// lookup was answered with an error.
constexpr int ResolverTryMs = 1000;
constexpr int ResolverTries = 2;

QString NotFound(const char* why) {
    return QStringLiteral("name not found (%1)").arg(QString::fromLocal8Bit(why));
}

// The first IPv4 address of an answer: the reply envelope names IPv4 peers, and a name whose
// first address is IPv6 must not send the reply there.
std::optional<uint32_t> FirstIpv4(const ares_addrinfo* found) {
    for (const ares_addrinfo_node* n = found ? found->nodes : nullptr; n; n = n->ai_next)
        if (n->ai_family == AF_INET)
            return ntohl(reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr.s_addr);
    return std::nullopt;
}

} // namespace

// The c-ares channel on the owner's event loop: a notifier for each socket it asks the loop to
// watch, and a timer for its next try or time-out.
class NameLookup::Resolver : public QObject {
public:
    using Done = std::function<void(const QString& host, std::optional<uint32_t> ipv4,
                                    const QString& error)>;

    explicit Resolver(Done done) : OnDone(std::move(done)) {
        static std::once_flag library;
        std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        ares_options options{};
        options.timeout = ResolverTryMs;
        options.tries = ResolverTries;
        options.sock_state_cb = &Resolver::SocketState;
        options.sock_state_cb_data = this;
        const int rc = ares_init_options(
            &Channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
        if (rc != ARES_SUCCESS) {
            Channel = nullptr;
            InitError = QStringLiteral("name lookup not started (%1)")
                            .arg(QString::fromLocal8Bit(ares_strerror(rc)));
        }
        Timer.setSingleShot(true);
        connect(&Timer, &QTimer::timeout, this,
                [this] { Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    }

    // The queries still held end with ARES_EDESTRUCTION, which answers nobody.
    ~Resolver() override {
        if (Channel) ares_destroy(Channel);
    }

    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The address /etc/hosts gives host, read at once.
    std::optional<uint32_t> FromHostsFile(const QString& host) {
        if (!Channel) return std::nullopt;
        hostent* found = nullptr;
        std::optional<uint32_t> ipv4;
        if (ares_gethostbyname_file(Channel, host.toLatin1().constData(), AF_INET, &found) ==
                ARES_SUCCESS &&
            found && found->h_addrtype == AF_INET && found->h_addr_list[0]) {
            in_addr a{};
            std::copy_n(found->h_addr_list[0], sizeof a, reinterpret_cast<char*>(&a));
            ipv4 = ntohl(a.s_addr);
        }
        if (found) ares_free_hostent(found);
        return ipv4;
    }

    // Asks for host; Done is called once with the answer, possibly inside this call.
    void Query(const QString& host) {
        if (!Channel) {
            OnDone(host, std::nullopt, InitError);
            return;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_INET;
        ares_getaddrinfo(Channel, host.toLatin1().constData(), nullptr, &hints, &Resolver::Answered,
                         new Asked{this, host});
        Rearm();
    }

private:
    struct Asked {
        Resolver* Owner;
        QString Host;
    };
    struct Watch {
        QSocketNotifier* Read = nullptr;
        QSocketNotifier* Write = nullptr;
    };

    static void Answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* found) {
        const std::unique_ptr<Asked> asked(static_cast<Asked*>(arg));
        const std::optional<uint32_t> ipv4 =
            status == ARES_SUCCESS ? FirstIpv4(found) : std::nullopt;
        if (found) ares_freeaddrinfo(found);
        if (status == ARES_EDESTRUCTION) return;
        const QString error = ipv4                     ? QString()
                              : status == ARES_SUCCESS ? NotFound("no IPv4 address")
                                                       : NotFound(ares_strerror(status));
        asked->Owner->OnDone(asked->Host, ipv4, error);
    }

    static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Resolver*>(data);
        Watch& watch = self->Sockets[fd];
        self->Watching(watch.Read, readable != 0, fd, QSocketNotifier::Read);
        self->Watching(watch.Write, writable != 0, fd, QSocketNotifier::Write);
        if (!readable && !writable) self->Sockets.erase(fd);
    }

    // A notifier goes later, as this may run inside its own signal.
    void Watching(QSocketNotifier*& notifier, bool wanted, ares_socket_t fd,
                  QSocketNotifier::Type type) {
        if (wanted && !notifier) {
            notifier = new QSocketNotifier(fd, type, this);
            const bool read = type == QSocketNotifier::Read;
            connect(notifier, &QSocketNotifier::activated, this, [this, fd, read] {
                Process(read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
            });
        } else if (!wanted && notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
    }

    void Process(ares_socket_t readFd, ares_socket_t writeFd) {
        ares_process_fd(Channel, readFd, writeFd);
        Rearm();
    }

    void Rearm() {
        timeval tv{};
        if (ares_timeout(Channel, nullptr, &tv))
            Timer.start(int(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000));
        else
            Timer.stop();
    }

    ares_channel Channel = nullptr;
    QString InitError;
    std::unordered_map<ares_socket_t, Watch> Sockets;
    QTimer Timer;
    Done OnDone;
};

NameLookup::NameLookup(QObject* parent)
    : QObject(parent),
      // Answers come through the event loop: never inside the call that asked, and never after
      // this object has gone.
      Channel(std::make_unique<Resolver>(
          [this](const QString& host, std::optional<uint32_t> ipv4, const QString& error) {
              QMetaObject::invokeMethod(
                  this, [this, host, ipv4, error] { Finished(host, ipv4, error); },
                  Qt::QueuedConnection);
          })) {}

NameLookup::~NameLookup() = default;

uint64_t NameLookup::SenderKey(std::optional<uint32_t> sender) {
    return sender ? uint64_t(*sender) : uint64_t(1) << 32;
}

void NameLookup::Lookup(const QString& host, std::optional<uint32_t> sender) {
    // /etc/hosts answers at once, however many other names wait for their servers.
    if (!Names.count(host)) {
        if (const std::optional<uint32_t> ipv4 = Channel->FromHostsFile(host)) {
            QMetaObject::invokeMethod(
                this, [this, host, ipv4] { Answer(host, ipv4, QString()); }, Qt::QueuedConnection);
            return;
        }
    }
    Name& name = Names[host];
    // Already waiting or asking: its one answer serves every asker.
    if (name.Asked) return;
    name.Asked = true;
    ArmDeadline(host, name);
    // Its query outlived an earlier deadline and still asks the server: that answer will do.
    if (name.Querying) return;
    name.Sender = SenderKey(sender);
    name.Waiting = true;
    std::deque<QString>& queue = Waiting[name.Sender];
    if (queue.empty()) Turns.push_back(name.Sender);
    queue.push_back(host);
    StartNext();
}

void NameLookup::StartNext() {
    // A sender at its share of places keeps its turn for when one comes free.
    size_t passed = 0;
    while (RunningCount < MaxRunning && QueryCount < MaxQueries && passed < Turns.size()) {
        const uint64_t key = Turns.front();
        Turns.pop_front();
        if (const auto running = RunningBySender.find(key);
            running != RunningBySender.end() && running->second >= MaxRunningPerSender) {
            Turns.push_back(key);
            ++passed;
            continue;
        }
        passed = 0;
        // One name of the sender whose turn it is; it goes to the back if it has more.
        const auto queue = Waiting.find(key);
        const QString host = queue->second.front();
        queue->second.pop_front();
        if (queue->second.empty())
            Waiting.erase(queue);
        else
            Turns.push_back(key);
        Name& name = Names[host];
        name.Waiting = false;
        // Its deadline answers it in a moment.
        if (name.Due.remainingTime() < LeastTimeToAskMs) continue;
        Start(host, name);
    }
}

void NameLookup::Start(const QString& host, Name& name) {
    name.Querying = true;
    name.Running = true;
    ++RunningCount;
    ++RunningBySender[name.Sender];
    ++QueryCount;
    Channel->Query(host);
}

void NameLookup::StopRunning(Name& name) {
    if (!name.Running) return;
    name.Running = false;
    --RunningCount;
    if (const auto running = RunningBySender.find(name.Sender); --running->second == 0)
        RunningBySender.erase(running);
}

void NameLookup::ArmDeadline(const QString& host, Name& name) {
    name.Deadline = ++Deadlines;
    name.Due.setRemainingTime(DeadlineMs, Qt::PreciseTimer);
    QTimer::singleShot(DeadlineMs, Qt::PreciseTimer, this,
                       [this, host, deadline = name.Deadline, ms = DeadlineMs] {
                           DeadlinePassed(host, deadline, ms);
                       });
}

void NameLookup::DeadlinePassed(const QString& host, uint64_t deadline, int ms) {
    const auto it = Names.find(host);
    if (it == Names.end() || !it->second.Asked || it->second.Deadline != deadline) return;
    Name& name = it->second;
    name.Asked = false;
    if (name.Waiting) {
        // It never got a place: it leaves its sender's queue, and its sender's turn if that
        // was its last name.
        std::deque<QString>& queue = Waiting[name.Sender];
        queue.erase(std::find(queue.begin(), queue.end(), host));
        if (queue.empty()) {
            Waiting.erase(name.Sender);
            Turns.erase(std::find(Turns.begin(), Turns.end(), name.Sender));
        }
    }
    if (!name.Querying) {
        Names.erase(it);
    } else {
        // Its query may wait for the server a while yet: it no longer holds a place among the
        // running lookups, only among the resolver's queries.
        StopRunning(name);
    }
    StartNext();
    Answer(host, std::nullopt, QStringLiteral("name lookup timed out after %1 s").arg(ms / 1000.0));
}

void NameLookup::Finished(const QString& host, std::optional<uint32_t> ipv4, const QString& error) {
    const auto it = Names.find(host);
    if (it == Names.end() || !it->second.Querying) return;
    const bool asked = it->second.Asked;
    StopRunning(it->second);
    --QueryCount;
    // A name waits for a place only while it has no query, so nothing else is left of it.
    Names.erase(it);
    StartNext();
    // After the deadline an address is still worth keeping; a failure was told already.
    if (asked || ipv4) Answer(host, ipv4, error);
}

void NameLookup::Answer(const QString& host, std::optional<uint32_t> ipv4, const QString& error) {
    if (OnResolved) OnResolved(host, ipv4, error);
}
