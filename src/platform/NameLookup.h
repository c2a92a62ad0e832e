#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

// Looks host names up to IPv4 addresses without ever blocking the event loop: each lookup runs on
// a thread of its own and its answer comes back on the owner's thread through OnResolved. A lookup
// that is still running when this object goes is left to end on its own: neither the event loop
// nor the end of the process waits for a name server.
//
// One client's slow or hostile names must not hold up another's: a lookup without an answer
// after DeadlineMs is answered with an error (its thread runs on, unanswered, but counts against
// MaxThreads); a name already being looked up is not looked up a second time; and the names
// waiting for a thread are taken in turn by sender, one name of each sender in a round.
class NameLookup : public QObject {
    Q_OBJECT
public:
    // Lookups within their deadline at once, and threads alive at once (those whose lookup
    // passed its deadline but whose name server still keeps them included).
    static constexpr int MaxRunning = 8;
    static constexpr int MaxThreads = 32;
    static constexpr int DefaultDeadlineMs = 2000;

    explicit NameLookup(QObject* parent = nullptr);
    ~NameLookup() override;

    // The answer for host: its first IPv4 address (host byte order), or why there is none. Each
    // Lookup is answered once, at the latest at its deadline; an address found after the deadline
    // is passed on as well, unasked, so that it can be kept for the next reply.
    std::function<void(const QString& host, std::optional<uint32_t> ipv4, const QString& error)>
        OnResolved;

    // How long a lookup may run, from its thread's start, before it is answered with an error.
    int DeadlineMs = DefaultDeadlineMs;

    // Looks host up for sender (the IPv4 address the request came from, host byte order; none
    // when unknown, which counts as one sender of its own).
    void Lookup(const QString& host, std::optional<uint32_t> sender = {});

    // Lookups within their deadline, and threads alive.
    int Running() const { return RunningCount; }
    int Threads() const { return ThreadCount; }

private:
    // What a lookup thread hands its answer to; Owner is cleared when this object goes.
    struct Mailbox {
        std::mutex Lock;
        NameLookup* Owner = nullptr;
    };
    // A name that is waiting for a thread, being looked up, or whose thread outlived its deadline.
    struct Name {
        bool Asked = false;    // an answer is owed: it waits for a thread, or has one
        bool Thread = false;   // a thread looks it up
        bool Running = false;  // and counts against MaxRunning: its deadline has not passed
        uint64_t Deadline = 0; // which deadline is the current one
    };

    static uint64_t SenderKey(std::optional<uint32_t> sender);
    void StartNext();
    void Start(const QString& host, Name& name);
    void ArmDeadline(const QString& host, Name& name);
    void DeadlinePassed(const QString& host, uint64_t deadline, int ms);
    void Finished(const QString& host, std::optional<uint32_t> ipv4, const QString& error);

    std::shared_ptr<Mailbox> Box;
    std::unordered_map<QString, Name> Names;
    // Names waiting for a thread, per sender, and the senders in the order of their turns.
    std::unordered_map<uint64_t, std::deque<QString>> Waiting;
    std::deque<uint64_t> Turns;
    int RunningCount = 0;
    int ThreadCount = 0;
    uint64_t Deadlines = 0;
};
