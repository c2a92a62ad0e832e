#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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

private:
    friend class TSimpleMsgQueue;
    TMyMsg* Prev_ = nullptr;
    TMyMsg* Next_ = nullptr;
    std::unique_ptr<uint8_t[]> Data_;
    int32_t Len_ = 0;
    int32_t Capacity_ = 0;
};

using TMyMsgPtr = std::unique_ptr<TMyMsg>;

// The one FIFO of requests between intake (UI thread) and the bus worker. A request is owned
// by the queue from Push until Pop hands it, and its ownership, back to the caller.
class TSimpleMsgQueue {
public:
    TSimpleMsgQueue() = default;
    virtual ~TSimpleMsgQueue();
    TSimpleMsgQueue(const TSimpleMsgQueue&) = delete;
    TSimpleMsgQueue& operator=(const TSimpleMsgQueue&) = delete;

    void Push(TMyMsgPtr msg);
    TMyMsgPtr Pop();
    // Pops and frees until empty. Not one indivisible step: a concurrent Pop may win some.
    void Clear();

    // Readable without the lock; a hint only, the next Pop may still find the queue empty.
    int32_t Count() const { return Count_.load(std::memory_order_acquire); }
    const TMyMsg* First() const { return First_; }
    const TMyMsg* Last() const { return Last_; }

private:
    TMyMsg* First_ = nullptr;
    TMyMsg* Last_ = nullptr;
    std::atomic<int32_t> Count_{0};
    std::mutex Lock;
};
