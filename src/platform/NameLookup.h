#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

// Looks host names up to IPv4 addresses on the owner's event loop, without threads and without
// ever blocking it: c-ares asks the name servers over sockets the loop watches, and answers a
// name in /etc/hosts at once. Each answer comes back through OnResolved, never inside the call
// that asked.
//
// One client's slow or hostile names must not hold up another's: a lookup without an answer
// DeadlineMs after it was asked for (whether it waited for its turn or asked a server) is
// answered with an error; a name already being looked up is not looked up a second time; a
// sender has at most MaxRunningPerSender names asking a server at once, and the names waiting
// for a place are taken in turn by sender, one name of each sender in a round. A query whose
// deadline passed is left to end at the resolver (its answer, if an address, is still passed
// on), and counts against MaxQueries until it does.
class NameLookup : public QObject {
    Q_OBJECT
public:
    // Lookups within their deadline that ask a server at once, in all and of one sender, and
    // queries the resolver holds at once (those past their deadline included).
    static constexpr int MaxRunning = 256;
    static constexpr int MaxRunningPerSender = 2;
    static constexpr int MaxQueries = 1024;
    static constexpr int DefaultDeadlineMs = 2000;
    // A waiting name with less time than this left is not sent to a server: it could not be
    // answered in time, and would only take a place from a name that can.
    static constexpr int LeastTimeToAskMs = 20;

    explicit NameLookup(QObject* parent = nullptr);
    ~NameLookup() override;

    // The answer for host: its first IPv4 address (host byte order), or why there is none. Each
    // Lookup is answered once, at the latest at its deadline; an address found after the deadline
    // is passed on as well, unasked, so that it can be kept for the next reply.
    std::function<void(const QString& host, std::optional<uint32_t> ipv4, const QString& error)>
        OnResolved;

    // How long a lookup may take, from when it was asked for, before it is answered with an
    // error. Applies to the lookups asked for from then on.
    int DeadlineMs = DefaultDeadlineMs;

    // Looks host up for sender (the IPv4 address the request came from, host byte order; none
    // when unknown, which counts as one sender of its own).
    void Lookup(const QString& host, std::optional<uint32_t> sender = {});

    // Lookups within their deadline that ask a server, and queries the resolver holds.
    int Running() const { return RunningCount; }
    int Queries() const { return QueryCount; }

private:
    class Resolver;
    // A name that waits for its turn, asks a server, or whose query outlived its deadline.
    struct Name {
        bool Asked = false;    // an answer is owed
        bool Waiting = false;  // in its sender's queue
        bool Querying = false; // a query at the resolver
        bool Running = false;  // and counts against MaxRunning: its deadline has not passed
        uint64_t Sender = 0;   // whose place it takes while running
        uint64_t Deadline = 0; // which deadline is the current one
        QDeadlineTimer Due;    // when it is
    };

    static uint64_t SenderKey(std::optional<uint32_t> sender);
    void StartNext();
    void Start(const QString& host, Name& name);
    void StopRunning(Name& name);
    void ArmDeadline(const QString& host, Name& name);
    void DeadlinePassed(const QString& host, uint64_t deadline, int ms);
    void Finished(const QString& host, std::optional<uint32_t> ipv4, const QString& error);
    void Answer(const QString& host, std::optional<uint32_t> ipv4, const QString& error);

    std::unique_ptr<Resolver> Channel;
    std::unordered_map<QString, Name> Names;
    // Names waiting for a place, per sender, and the senders in the order of their turns.
    std::unordered_map<uint64_t, std::deque<QString>> Waiting;
    std::deque<uint64_t> Turns;
    std::unordered_map<uint64_t, int> RunningBySender;
    int RunningCount = 0;
    int QueryCount = 0;
    uint64_t Deadlines = 0;
};
