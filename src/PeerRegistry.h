#pragma once

#include "MyStrings.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// One distinct (reply address, reply port) pair that a queued request, or the request on the
// bus, will answer to. Holders counts those requests.
struct TPeerEntry {
    Str255 IP;
    uint16_t Port = 0;
    int32_t Holders = 0;
};

// The peer registry: gives each reply target of the requests that are queued or on the bus a
// peer index, the same for the same pair for as long as a request holds it. A pair that no
// request holds any more is forgotten and its index given to the next new pair, so whatever
// comes from the network, the registry is never larger than the requests that wait.
class TPeerRegistry {
public:
    // The index of the pair, registered if it is new; the caller holds it until Release.
    int32_t FindOrAddPeer(const Str255& address, uint16_t port);
    void Release(int32_t index);

    // The pair at index while it is held, otherwise nullptr.
    const TPeerEntry* At(int32_t index) const;
    // Every slot in index order; a slot that nobody holds has Holders 0.
    const std::vector<TPeerEntry>& Entries() const { return Peers; }
    size_t Held() const { return Index.size(); }

private:
    static std::string Key(const Str255& address, uint16_t port);

    std::vector<TPeerEntry> Peers;
    std::vector<int32_t> Free;
    // Finds a pair's index without walking the registry.
    std::unordered_map<std::string, int32_t> Index;
};
