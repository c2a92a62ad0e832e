/*
 * Routes reply datagrams by target: a dotted IPv4 target goes straight to SendTo, and a named one
 * is either served from the Answers cache or parked in Pending under its name until Resolved.
 * Resolved caches the outcome, then hands every parked reply to Deliver, which sends it or reports
 * the lookup's error through the reply's Done. WaitingCount and WaitingBySender count what Pending
 * holds, and Send checks them before parking another reply.
 */
#include "ReplyRouter.h"

#include <chrono>

// When the Clock seam is set, it replaces the steady clock, so expiry can be driven by hand.
int64_t ReplyRouter::Now() const {
    if (Clock) return Clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A found address is sent to and the send's own result is reported; a failed answer reports its
// kept error instead.
void ReplyRouter::Deliver(const Answer& answer, const Reply& reply) const {
    QString error = answer.Error;
    if (answer.Address) {
        error = SendTo ? SendTo(*answer.Address, reply.Port, reply.Datagram)
                       : QStringLiteral("no way to send replies");
    }
    if (reply.Finished) reply.Finished(error);
}

size_t ReplyRouter::Waiting(uint32_t sender) const {
    const auto it = WaitingBySender.find(sender);
    return it == WaitingBySender.end() ? 0 : it->second;
}

void ReplyRouter::Send(const ReplyTarget& target, const QByteArray& datagram,
                       std::optional<uint32_t> sender, Done done) {
    const uint16_t port = target.Port;
    if (port == 0) {
        if (done) done(QStringLiteral("the request named no reply port"));
        return;
    }
    if (target.Ipv4) {
        Deliver({target.Ipv4, {}, 0}, {port, datagram, std::move(done), sender});
        return;
    }
    const std::string& key = target.Host;
    if (const auto known = Answers.find(key); known != Answers.end()) {
        // An expired answer is dropped, so the name is looked up again below rather than served
        // stale.
        if (known->second.Until > Now()) {
            Deliver(known->second, {port, datagram, std::move(done), sender});
            return;
        }
        Answers.erase(known);
    }
    if (WaitingCount >= MaxWaiting) {
        if (done) done(QStringLiteral("too many replies are waiting for name lookups"));
        return;
    }
    if (sender && Waiting(*sender) >= MaxWaitingPerSender) {
        if (done)
            done(QStringLiteral("too many replies of this sender are waiting for name lookups"));
        return;
    }
    auto& waiting = Pending[key];
    waiting.push_back({port, datagram, std::move(done), sender});
    ++WaitingCount;
    if (sender) ++WaitingBySender[*sender];
    // One lookup per name, however many replies wait for it.
    if (waiting.size() == 1 && StartLookup) StartLookup(QString::fromLatin1(key), sender);
}

void ReplyRouter::Remember(const std::string& host, Answer answer) {
    // When the cache is full, expired answers go first; if none has expired, the entry at the
    // map's unspecified first position is evicted to make room.
    if (Answers.size() >= MaxNames) {
        const int64_t now = Now();
        std::erase_if(Answers, [now](const auto& entry) { return entry.second.Until <= now; });
        if (Answers.size() >= MaxNames) Answers.erase(Answers.begin());
    }
    Answers[host] = std::move(answer);
}

void ReplyRouter::Resolved(const QString& host, std::optional<uint32_t> ipv4,
                           const QString& error) {
    const std::string key = host.toLatin1().toStdString();
    Answer answer{ipv4, ipv4 ? QString() : error, 0};
    if (!ipv4 && answer.Error.isEmpty()) answer.Error = QStringLiteral("no IPv4 address");
    answer.Until = Now() + (ipv4 ? KeepFoundMs : KeepFailedMs);
    // The answer is kept even when no reply waits, so replies sent within KeepFoundMs or
    // KeepFailedMs reuse it.
    Remember(key, answer);

    const auto waiting = Pending.find(key);
    if (waiting == Pending.end()) return;
    std::deque<Reply> replies = std::move(waiting->second);
    Pending.erase(waiting);
    // The counts drop before any Done runs, so a Done that sends again finds the places freed and
    // the name already answered.
    WaitingCount -= replies.size();
    for (const Reply& reply : replies) {
        if (!reply.Sender) continue;
        const auto share = WaitingBySender.find(*reply.Sender);
        if (--share->second == 0) WaitingBySender.erase(share);
    }
    for (const Reply& reply : replies)
        Deliver(answer, reply);
}
