/*
 * Records times in fixed microsecond buckets and keeps one record per client in a list ordered by
 * last sight. The list is indexed by a key of address bytes and port, and the oldest record is
 * evicted once MaxClients is reached.
 */
#include "Statistics.h"

#include "Envelope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void Histogram::Add(int64_t us) {
    us = std::max<int64_t>(us, 0);
    // A time equal to a bound stays in that bucket: 1000 goes to index 1, and anything over
    // 10000000 goes to index 14.
    const auto bucket = std::lower_bound(BoundsUs.begin(), BoundsUs.end(), us) - BoundsUs.begin();
    ++Buckets[size_t(bucket)];
    MinUs = Total == 0 ? us : std::min(MinUs, us);
    MaxUs = Total == 0 ? us : std::max(MaxUs, us);
    ++Total;
    Sum += us;
}

uint64_t Histogram::AtMost(size_t i) const {
    uint64_t n = 0;
    for (size_t b = 0; b <= i && b < Buckets.size(); ++b)
        n += Buckets[b];
    return n;
}

int64_t Histogram::QuantileUs(double q) const {
    if (Total == 0) return -1;
    // Example: times 700, 800, 900 and 3000 with q 0.5 give rank 2. The bucket (500, 1000] holds
    // 3, is narrowed to 700..1000, and a share of 2/3 yields 900.
    const double rank = std::clamp(q, 0.0, 1.0) * double(Total);
    const bool known = MinUs >= 0;
    uint64_t below = 0;
    for (size_t b = 0; b < Buckets.size(); ++b) {
        const uint64_t in = Buckets[b];
        if (in == 0 || double(below + in) < rank) {
            below += in;
            continue;
        }
        int64_t lower = b == 0 ? 0 : BoundsUs[b - 1];
        int64_t upper = b < BoundsUs.size() ? BoundsUs[b] : BoundsUs.back();
        if (known) {
            lower = std::max(lower, MinUs);
            upper = b < BoundsUs.size() ? std::min(upper, MaxUs) : MaxUs;
        }
        const double share = std::max(rank - double(below), 0.0) / double(in);
        return lower + std::llround(double(upper - lower) * share);
    }
    return known ? MaxUs : BoundsUs.back();
}

Histogram Histogram::Since(const Histogram& before) const {
    Histogram gained;
    for (size_t b = 0; b < Buckets.size(); ++b)
        gained.Buckets[b] = Buckets[b] - before.Buckets[b];
    gained.Total = Total - before.Total;
    gained.Sum = Sum - before.Sum;
    return gained;
}

std::string_view Statistics::Key(std::string_view address, uint16_t port, char* buffer) {
    // The key is the address bytes, cut to RequestBytes, followed by the port, low byte first; the
    // buffer needs RequestBytes + 2.
    const size_t n = std::min<size_t>(address.size(), Envelope::RequestBytes);
    std::memcpy(buffer, address.data(), n);
    buffer[n] = char(port & 0xFF);
    buffer[n + 1] = char(port >> 8);
    return {buffer, n + 2};
}

ClientStats& Statistics::Client(std::string_view address, uint16_t port, int64_t nowUs) {
    char buffer[Envelope::RequestBytes + 2];
    const std::string_view key = Key(address, port, buffer);
    if (const auto found = Index.find(key); found != Index.end()) {
        // splice relinks the node at the front without allocating, and Index's iterator to it
        // stays valid.
        Order.splice(Order.begin(), Order, found->second);
        found->second->LastSeenUs = nowUs;
        return *found->second;
    }
    // The back of the list is the client seen longest ago; its key is rebuilt so it can be erased
    // from Index.
    if (Order.size() >= MaxClients && !Order.empty()) {
        char old[Envelope::RequestBytes + 2];
        Index.erase(std::string(Key(Order.back().Address, Order.back().Port, old)));
        Order.pop_back();
    }
    Order.push_front({});
    ClientStats& c = Order.front();
    c.Address = std::string(address.substr(0, Envelope::RequestBytes));
    c.Port = port;
    c.LastSeenUs = nowUs;
    Index.emplace(std::string(key), Order.begin());
    return c;
}
