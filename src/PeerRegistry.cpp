/*
 * Maps each address and port pair to a reusable slot index. Index finds a held pair's slot, Peers
 * holds the slots with their holder counts, and Free lists the slots freed while other pairs
 * remain held. Each FindOrAddPeer must be matched by one Release of the index it returned.
 */
#include "PeerRegistry.h"

std::string TPeerRegistry::Key(const Str255& address, uint16_t port) {
    std::string key(address.View());
    // Port bytes go low then high after the address text: port 502 (0x01F6) appends 0xF6 then
    // 0x01.
    key.push_back(char(port & 0xFF));
    key.push_back(char(port >> 8));
    return key;
}

int32_t TPeerRegistry::FindOrAddPeer(const Str255& address, uint16_t port) {
    // The 0 is a placeholder, replaced by the real slot when the pair is new.
    const auto [it, added] = Index.try_emplace(Key(address, port), 0);
    if (added) {
        if (Free.empty()) {
            it->second = int32_t(Peers.size());
            Peers.push_back({address, port, 0});
        } else {
            it->second = Free.back();
            Free.pop_back();
            Peers[size_t(it->second)] = {address, port, 0};
        }
    }
    ++Peers[size_t(it->second)].Holders;
    return it->second;
}

void TPeerRegistry::Release(int32_t index) {
    // Unknown or unheld indices are ignored, so a second release of the same hold does nothing.
    if (index < 0 || size_t(index) >= Peers.size() || Peers[size_t(index)].Holders <= 0) return;
    TPeerEntry& entry = Peers[size_t(index)];
    if (--entry.Holders > 0) return;
    Index.erase(Key(entry.IP, entry.Port));
    if (!Index.empty()) {
        Free.push_back(index); // for the next new pair
        return;
    }
    // Nobody waits any more: the registry starts afresh and gives its memory back.
    std::vector<TPeerEntry>().swap(Peers);
    std::vector<int32_t>().swap(Free);
    std::unordered_map<std::string, int32_t>().swap(Index);
}

const TPeerEntry* TPeerRegistry::At(int32_t index) const {
    if (index < 0 || size_t(index) >= Peers.size()) return nullptr;
    const TPeerEntry& entry = Peers[size_t(index)];
    return entry.Holders > 0 ? &entry : nullptr;
}
