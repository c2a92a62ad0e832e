#include "RequestQueue.h"

void RequestQueue::Push(Request request) {
    const uint64_t key = SenderKey(request.Sender);
    Waiting.push_back(std::move(request));
    std::deque<TEntry>& lane = Lanes[key];
    if (lane.empty() && Order == QueueOrder::Fair) Turns.push_back(key);
    lane.push_back(std::prev(Waiting.end()));
}

std::optional<Request> RequestQueue::Pop() {
    if (Waiting.empty()) return std::nullopt;
    // The oldest request is the head of its sender's lane; in the fair order the sender whose
    // turn it is gives its oldest, and goes to the back of the turns.
    uint64_t key = 0;
    if (Order == QueueOrder::Fair) {
        key = Turns.front();
        Turns.pop_front();
    } else {
        key = SenderKey(Waiting.front().Sender);
    }
    const auto lane = Lanes.find(key);
    const TEntry entry = lane->second.front();
    lane->second.pop_front();
    if (lane->second.empty())
        Lanes.erase(lane);
    else if (Order == QueueOrder::Fair)
        Turns.push_back(key);
    Request request = std::move(*entry);
    Waiting.erase(entry);
    return request;
}

int32_t RequestQueue::Clear() {
    const int32_t n = Count();
    Waiting.clear();
    Lanes.clear();
    Turns.clear();
    return n;
}

int32_t RequestQueue::QueuedFrom(std::optional<uint32_t> sender) const {
    const auto lane = Lanes.find(SenderKey(sender));
    return lane == Lanes.end() ? 0 : int32_t(lane->second.size());
}
