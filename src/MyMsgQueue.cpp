/*
 * Keeps queued requests on one doubly linked list in arrival order, threaded a second time through
 * per-sender lanes. A lane is keyed by the sender's address, and an unknown sender gets a key just
 * past the 32-bit range. Push appends a message to both under the lock. Pop picks a lane (the
 * oldest request's sender in FIFO order, the front of Turns in fair order), takes that lane's head
 * and unlinks it from the main list. Count_ changes only under the lock but may be read without
 * it.
 */
#include "MyMsgQueue.h"

#include <algorithm>
#include <cstring>

// A negative capacity becomes 0, and then no buffer exists. The buffer is left uninitialized
// because SetData writes every byte that GetData and Data later expose.
TMyMsg::TMyMsg(int32_t capacity) : Capacity_(std::max(capacity, 0)) {
    if (Capacity_ > 0) Data_ = std::make_unique_for_overwrite<uint8_t[]>(size_t(Capacity_));
}

void TMyMsg::SetData(const QByteArray& bytes) {
    Len_ = std::min<int32_t>(int32_t(bytes.size()), Capacity_);
    if (Len_ > 0) std::memcpy(Data_.get(), bytes.constData(), size_t(Len_));
}

QByteArray TMyMsg::GetData() const {
    return Len_ > 0 ? QByteArray(reinterpret_cast<const char*>(Data_.get()), Len_) : QByteArray();
}

TSimpleMsgQueue::~TSimpleMsgQueue() {
    while (Pop()) {
    }
}

void TSimpleMsgQueue::Push(TMyMsgPtr msg) {
    if (!msg) return;
    TMyMsg* m = msg.release();
    m->Prev_ = m->Next_ = m->NextOfSender_ = nullptr;
    const uint64_t key = SenderKey(m->Sender);
    std::lock_guard guard(Lock);
    // Count, not First_, decides whether the list is empty; both change together under the lock.
    if (Count_.load(std::memory_order_relaxed) == 0) {
        First_ = Last_ = m;
    } else {
        Last_->Next_ = m;
        m->Prev_ = Last_;
        Last_ = m;
    }
    TLane& lane = Lanes[key];
    // A sender new to the queue joins the back of Turns, and Pop puts it back there while its lane
    // still holds requests.
    if (lane.Count++ == 0) {
        lane.Head = m;
        if (Order == TQueueOrder::Fair) Turns.push_back(key);
    } else {
        lane.Tail->NextOfSender_ = m;
    }
    lane.Tail = m;
    Count_.fetch_add(1, std::memory_order_release);
}

void TSimpleMsgQueue::Unlink(TMyMsg* m) {
    (m->Prev_ ? m->Prev_->Next_ : First_) = m->Next_;
    (m->Next_ ? m->Next_->Prev_ : Last_) = m->Prev_;
}

TMyMsgPtr TSimpleMsgQueue::Pop() {
    TMyMsg* m = nullptr;
    {
        std::lock_guard guard(Lock);
        const int32_t n = Count_.load(std::memory_order_relaxed);
        if (n == 0) return nullptr;
        // The oldest request is the head of its sender's lane; in the fair order the sender
        // whose turn it is gives its oldest, and goes to the back of the turns.
        uint64_t key = 0;
        if (Order == TQueueOrder::Fair) {
            key = Turns.front();
            Turns.pop_front();
        } else {
            // In FIFO order the lane of the oldest request's sender has that very request as its
            // head, since each lane keeps arrival order.
            key = SenderKey(First_->Sender);
        }
        const auto lane = Lanes.find(key);
        m = lane->second.Head;
        lane->second.Head = m->NextOfSender_;
        if (--lane->second.Count == 0)
            Lanes.erase(lane);
        else if (Order == TQueueOrder::Fair)
            Turns.push_back(key);
        Unlink(m);
        Count_.store(n - 1, std::memory_order_release);
    }
    // Links are cleared so a popped message points into no list.
    m->Prev_ = m->Next_ = m->NextOfSender_ = nullptr;
    return TMyMsgPtr(m);
}

int32_t TSimpleMsgQueue::QueuedFrom(std::optional<uint32_t> sender) const {
    std::lock_guard guard(Lock);
    const auto lane = Lanes.find(SenderKey(sender));
    return lane == Lanes.end() ? 0 : lane->second.Count;
}

void TSimpleMsgQueue::Clear() {
    while (Count() > 0) {
        if (!Pop()) break;
    }
}
