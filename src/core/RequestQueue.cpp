#include "RequestQueue.h"

void RequestQueue::Push(Request request) {
    const uint64_t key = SenderKey(request.Sender);
    Waiting.push_back({std::move(request), Waiting.end()});
    const Position entry = std::prev(Waiting.end());
    Lane& lane = Lanes[key];
    if (lane.Count++ == 0) {
        lane.Head = entry;
        if (Order == QueueOrder::Fair) Turns.push_back(key);
    } else {
        lane.Tail->NextOfSender = entry;
    }
    lane.Tail = entry;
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
        key = SenderKey(Waiting.front().Req.Sender);
    }
    const auto lane = Lanes.find(key);
    const Position entry = lane->second.Head;
    lane->second.Head = entry->NextOfSender;
    if (--lane->second.Count == 0)
        Lanes.erase(lane);
    else if (Order == QueueOrder::Fair)
        Turns.push_back(key);
    Request request = std::move(entry->Req);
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
    return lane == Lanes.end() ? 0 : lane->second.Count;
}
