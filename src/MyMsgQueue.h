#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

class TSimpleMsgQueue;

// One queued request: the payload for the bus and the index of the peer that asked.
class TMyMsg {
public:
    explicit TMyMsg(int32_t capacity);
    virtual ~TMyMsg() = default;
    TMyMsg(const TMyMsg&) = delete;
    TMyMsg& operator=(const TMyMsg&) = delete;

    // Stores the first min(size, Capacity) bytes; the rest is cut without a report.
    void SetData(const QByteArray& bytes);
    QByteArray GetData() const;

    const uint8_t* Data() const { return Data_.get(); }
    int32_t Len() const { return Len_; }
    int32_t Capacity() const { return Capacity_; }
    TMyMsg* Prev() const { return Prev_; }
    TMyMsg* Next() const { return Next_; }

    int32_t ClientIndex = 0;
    // When its datagram came in (microseconds of a monotonic clock), for the statistics.
    int64_t ArrivedUs = 0;
    // The IPv4 address (host byte order) its datagram came from, when known: whose share of the
    // queue it takes.
    std::optional<uint32_t> Sender;

private:
    friend class TSimpleMsgQueue;
    TMyMsg* Prev_ = nullptr;
    TMyMsg* Next_ = nullptr;
    // The next request of the same sender.
    TMyMsg* NextOfSender_ = nullptr;
    std::unique_ptr<uint8_t[]> Data_;
    int32_t Len_ = 0;
    int32_t Capacity_ = 0;
};

using TMyMsgPtr = std::unique_ptr<TMyMsg>;

// Which request goes on the bus next: the oldest of all (one FIFO, as the gateway has always
// served), or the senders in turn, each sender's own requests in the order they came.
enum class TQueueOrder { Fifo, Fair };

// The one queue of requests between intake (UI thread) and the bus worker. A request is owned
// by the queue from Push until Pop hands it, and its ownership, back to the caller. First and
// Next walk the requests in the order they came, whatever the order of Pop.
class TSimpleMsgQueue {
public:
    explicit TSimpleMsgQueue(TQueueOrder order = TQueueOrder::Fifo) : Order(order) {}
    virtual ~TSimpleMsgQueue();
    TSimpleMsgQueue(const TSimpleMsgQueue&) = delete;
    TSimpleMsgQueue& operator=(const TSimpleMsgQueue&) = delete;

    void Push(TMyMsgPtr msg);
    TMyMsgPtr Pop();
    // Pops and frees until empty. Not one indivisible step: a concurrent Pop may win some.
    void Clear();

    // Readable without the lock; a hint only, the next Pop may still find the queue empty.
    int32_t Count() const { return Count_.load(std::memory_order_acquire); }
    // Requests queued from sender.
    int32_t QueuedFrom(std::optional<uint32_t> sender) const;
    const TMyMsg* First() const { return First_; }
    const TMyMsg* Last() const { return Last_; }

private:
    // One sender's requests, oldest first.
    struct TLane {
        TMyMsg* Head = nullptr;
        TMyMsg* Tail = nullptr;
        int32_t Count = 0;
    };
    static uint64_t SenderKey(std::optional<uint32_t> sender) {
        return sender ? uint64_t(*sender) : uint64_t(1) << 32;
    }
    void Unlink(TMyMsg* m);

    const TQueueOrder Order;
    TMyMsg* First_ = nullptr;
    TMyMsg* Last_ = nullptr;
    std::atomic<int32_t> Count_{0};
    // Every sender with requests queued; in the fair order also whose turn is next.
    std::unordered_map<uint64_t, TLane> Lanes;
    std::deque<uint64_t> Turns;
    mutable std::mutex Lock;
};
