#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Times in fixed buckets: cheap to add to, and enough to estimate the median and the slowest.
class Histogram {
public:
    // Upper bounds of the buckets in microseconds; a last bucket takes everything longer.
    static constexpr std::array<int64_t, 14> BoundsUs = {500,     1000,    2000,    5000,    10000,
                                                         20000,   50000,   100000,  200000,  500000,
                                                         1000000, 2000000, 5000000, 10000000};

    void Add(int64_t us);
    uint64_t Count() const { return Total; }
    int64_t SumUs() const { return Sum; }
    // How many took at most BoundsUs[i] (cumulative), i < BoundsUs.size().
    uint64_t AtMost(size_t i) const;
    // An estimate of quantile q (0..1) of the times, in microseconds; -1 without times. As
    // Prometheus' histogram_quantile has it, the times of the bucket that holds the quantile are
    // taken as spread evenly over the bucket, which here is narrowed to the shortest and the
    // longest time seen where those are known: one time, or times within one bucket's part, come
    // out exact, and no estimate lies outside the times seen.
    int64_t QuantileUs(double q) const;
    // What was added since before, an earlier copy of this one: its buckets alone, without the
    // shortest and longest time, so its quantiles are histogram_quantile's, and beyond the last
    // bound the last bound.
    Histogram Since(const Histogram& before) const;

private:
    std::array<uint64_t, BoundsUs.size() + 1> Buckets{};
    uint64_t Total = 0;
    int64_t Sum = 0;
    // The shortest and longest time added; -1: not known.
    int64_t MinUs = -1;
    int64_t MaxUs = -1;
};

// What one client (a reply target: the address and port its requests name) has seen.
struct ClientStats {
    std::string Address;
    uint16_t Port = 0;
    uint64_t Requests = 0;      // queued
    uint64_t Replies = 0;       // reply datagrams sent
    uint64_t Resends = 0;       // writes beyond the first, counted as they go out
    uint64_t Undeliverable = 0; // replies that could not be sent
    uint64_t DroppedQueueFull = 0;
    uint64_t DroppedWriteLimit = 0;
    uint64_t DroppedFlush = 0; // queued or on the bus when the operator flushed
    uint64_t DroppedSenderCap = 0;
    Histogram BusTime;      // first write to the reply's last byte
    Histogram RoundTrip;    // datagram in to reply out
    int64_t LastSeenUs = 0; // on the gateway's clock
};

// The exchange's statistics: one record per client, at most MaxClients of them (the one seen
// longest ago goes first), and the gateway's own figures. Finding a client that is known
// allocates nothing, so it costs intake next to nothing. Used on the gateway's event loop.
class Statistics {
public:
    explicit Statistics(size_t maxClients = 1024) : MaxClients(maxClients) {}

    // The client's record, made if it is new; it becomes the one seen last.
    ClientStats& Client(std::string_view address, uint16_t port, int64_t nowUs);
    // The clients, the one seen last first.
    const std::list<ClientStats>& Clients() const { return Order; }

    uint64_t FramesWithoutRequest = 0; // frames no written request waited for
    uint64_t FlushedRequests = 0;      // queued or on the bus when the operator flushed
    uint64_t DatagramsWithoutPayload = 0;
    // Every reply sent, whatever its client: datagram in to reply out.
    Histogram RoundTrip;

private:
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
    };
    static std::string_view Key(std::string_view address, uint16_t port, char* buffer);

    size_t MaxClients;
    std::list<ClientStats> Order;
    std::unordered_map<std::string, std::list<ClientStats>::iterator, KeyHash, std::equal_to<>>
        Index;
};
