#include "MyMsgQueue.h"

#include <algorithm>
#include <cstring>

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
    m->Prev_ = m->Next_ = nullptr;
    std::lock_guard guard(Lock);
    if (Count_.load(std::memory_order_relaxed) == 0) {
        First_ = Last_ = m;
    } else {
        Last_->Next_ = m;
        m->Prev_ = Last_;
        Last_ = m;
    }
    Count_.fetch_add(1, std::memory_order_release);
}

TMyMsgPtr TSimpleMsgQueue::Pop() {
    TMyMsg* m = nullptr;
    {
        std::lock_guard guard(Lock);
        const int32_t n = Count_.load(std::memory_order_relaxed);
        if (n == 0) return nullptr;
        m = First_;
        if (n == 1) {
            First_ = Last_ = nullptr;
        } else {
            First_ = m->Next_;
            First_->Prev_ = nullptr;
        }
        Count_.store(n - 1, std::memory_order_release);
    }
    m->Prev_ = m->Next_ = nullptr;
    return TMyMsgPtr(m);
}

void TSimpleMsgQueue::Clear() {
    while (Count() > 0) {
        if (!Pop()) break;
    }
}
