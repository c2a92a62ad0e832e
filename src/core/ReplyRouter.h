#pragma once

#include "Request.h"

#include <QByteArray>

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

// Sends each reply to the address its request named. A dotted IPv4 address goes out at once; a
// host name is looked up without waiting (the platform answers later through Resolved) and the
// answer kept for a short time, so a burst of replies to one name costs one lookup. A reply
// waiting for its name holds up nothing else. Runs on the gateway's event loop.
class ReplyRouter {
public:
    // Called once per reply: an empty text when it was sent, otherwise why it was not.
    using Done = std::function<void(const QString& error)>;

    // How long an answer is kept, and how many replies may wait for names at once, in all and of
    // one sender (more are refused: a flood of requests naming slow names must not grow memory
    // without bound, nor one sender's names take the places of another's). A reply whose sender
    // is unknown counts against the total only.
    static constexpr int64_t KeepFoundMs = 30000;
    static constexpr int64_t KeepFailedMs = 5000;
    static constexpr size_t MaxNames = 1024;
    static constexpr size_t MaxWaiting = 10000;
    static constexpr size_t MaxWaitingPerSender = 100;

    // Seams.
    // Starts a lookup of host for the sender of the first reply to wait for it; the answer must
    // come back through Resolved, now or later.
    std::function<void(const QString& host, std::optional<uint32_t> sender)> StartLookup;
    // Sends the reply datagram to the IPv4 address (host byte order) and port; returns an empty
    // text when it went out, otherwise the reason.
    std::function<QString(uint32_t ipv4, uint16_t port, const QByteArray& datagram)> SendTo;
    // Milliseconds of a monotonic clock.
    std::function<int64_t()> Clock;

    // The reply datagram to target; sender: the IPv4 address (host byte order) the request came
    // from, none when unknown.
    void Send(const ReplyTarget& target, const QByteArray& datagram, std::optional<uint32_t> sender,
              Done done);
    // The answer to a lookup that StartLookup began: an address, or why there is none.
    void Resolved(const QString& host, std::optional<uint32_t> ipv4, const QString& error);

    // Replies waiting for a name, in all and of one sender.
    size_t Waiting() const { return WaitingCount; }
    // Answers kept, found or failed (at most MaxNames).
    size_t Remembered() const { return Answers.size(); }
    size_t Waiting(uint32_t sender) const;

private:
    struct Answer {
        std::optional<uint32_t> Address;
        QString Error;
        int64_t Until = 0;
    };
    struct Reply {
        uint16_t Port = 0;
        QByteArray Datagram;
        Done Finished;
        std::optional<uint32_t> Sender;
    };

    void Deliver(const Answer& answer, const Reply& reply) const;
    void Remember(const std::string& host, Answer answer);
    int64_t Now() const;

    std::unordered_map<std::string, Answer> Answers;
    std::unordered_map<std::string, std::deque<Reply>> Pending;
    size_t WaitingCount = 0;
    // Only senders with replies waiting.
    std::unordered_map<uint32_t, size_t> WaitingBySender;
};
