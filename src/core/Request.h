#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>

// Where a request's reply goes: the address as the request named it (a dotted IPv4 address or
// a host name), and the port.
struct ReplyTarget {
    std::string Host;
    uint16_t Port = 0;
    // Host as a dotted IPv4 address (host byte order), when it is one: such a reply needs no
    // name lookup.
    std::optional<uint32_t> Ipv4;

    friend bool operator==(const ReplyTarget&, const ReplyTarget&) = default;
};

// One request from intake to its reply: the payload for the bus, where the reply goes, and
// what the statistics and the queue's shares need to know of it.
struct Request {
    QByteArray Payload;
    ReplyTarget Target;
    // The IPv4 address (host byte order) its datagram came from, when known.
    std::optional<uint32_t> Sender;
    // When its datagram came in (microseconds of the gateway's clock).
    int64_t ArrivedUs = 0;
};
