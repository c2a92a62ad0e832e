#pragma once

#include "Request.h"

#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>

// Which request goes on the bus next: the oldest of all (one FIFO, as the gateway has always
// served), or the senders in turn, each sender's own requests in the order they came.
enum class QueueOrder { Fifo, Fair };

// The requests that wait for the bus, for all clients. Runs on the gateway's event loop.
class RequestQueue {
public:
    explicit RequestQueue(QueueOrder order = QueueOrder::Fifo) : Order(order) {}

    void Push(Request request);
    std::optional<Request> Pop();
    // Drops every request; how many there were.
    int32_t Clear();

    int32_t Count() const { return int32_t(Waiting.size()); }
    bool Empty() const { return Waiting.empty(); }
    // Requests queued from sender.
    int32_t QueuedFrom(std::optional<uint32_t> sender) const;

private:
    struct Entry;
    using Position = std::list<Entry>::iterator;
    // A request, and the next request of the same sender.
    struct Entry {
        Request Req;
        Position NextOfSender;
    };
    // One sender's requests, oldest first.
    struct Lane {
        Position Head;
        Position Tail;
        int32_t Count = 0;
    };
    static uint64_t SenderKey(std::optional<uint32_t> sender) {
        return sender ? uint64_t(*sender) : uint64_t(1) << 32;
    }

    QueueOrder Order;
    // In the order they came.
    std::list<Entry> Waiting;
    // The senders with requests queued; in the fair order also whose turn is next.
    std::unordered_map<uint64_t, Lane> Lanes;
    std::deque<uint64_t> Turns;
};
