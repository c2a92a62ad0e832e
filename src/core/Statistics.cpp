#include "Statistics.h"

#include "Envelope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void Histogram::Add(int64_t us) {
    us = std::max<int64_t>(us, 0);
    const auto bucket = std::lower_bound(BoundsUs.begin(), BoundsUs.end(), us) - BoundsUs.begin();
    ++Buckets[size_t(bucket)];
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
    const auto rank = uint64_t(std::ceil(q * double(Total)));
    uint64_t seen = 0;
    for (size_t b = 0; b < BoundsUs.size(); ++b) {
        seen += Buckets[b];
        if (seen >= std::max<uint64_t>(rank, 1)) return BoundsUs[b];
    }
    return 2 * BoundsUs.back();
}

std::string_view Statistics::Key(std::string_view address, uint16_t port, char* buffer) {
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
        Order.splice(Order.begin(), Order, found->second);
        found->second->LastSeenUs = nowUs;
        return *found->second;
    }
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
