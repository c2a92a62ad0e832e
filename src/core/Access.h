#pragma once

// Who may use the gateway: the address blocks that lists of senders and reply targets admit,
// and where a request may have its reply sent. The exchange applies them; the settings read
// them.

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// An IPv4 address block: an address with a prefix length (a single address is a /32).
struct Cidr {
    uint32_t Network = 0;
    uint32_t Mask = 0;
    bool Contains(uint32_t ipv4) const { return (ipv4 & Mask) == Network; }
};

// The addresses a list admits; an empty list admits every one.
struct AddressList {
    std::vector<Cidr> Blocks;
    bool Admits(uint32_t ipv4) const;
    bool Any() const { return Blocks.empty(); }
};

// Where a request may have its reply sent: anywhere (as the envelope has always allowed), only
// back to the address it came from, or to the addresses of a list.
enum class ReplyPolicy { Any, Sender, List };

// Parses "a.b.c.d" or "a.b.c.d/n" (n from 0 to 32), each number in decimal digits alone
// without a leading zero.
std::optional<Cidr> ParseCidr(const QString& text);
