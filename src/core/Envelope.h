#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <string_view>

// The datagram envelope, the same both ways: address text, NUL, port low byte, port high byte,
// separator, then the bytes for (or from) the serial bus.
namespace Envelope {

// Only the first RequestBytes bytes of a request count; a reply holds at most MaxReply bytes.
constexpr int RequestBytes = 128;
constexpr int MaxReply = 255;

// A request split into its parts, each a view into the datagram.
struct Parts {
    std::string_view Address;
    // Set only when the envelope carries it, which it does only when at least one payload byte
    // follows the header.
    uint16_t Port = 0;
    QByteArrayView Payload;
};

// Splits a request; the address is always set, the rest only when the envelope is whole.
Parts ParseRequest(QByteArrayView datagram);

// The reply datagram for frame under the gateway's own prefix, cut to MaxReply bytes.
QByteArray BuildReply(std::string_view localAddress, uint16_t localPort, QByteArrayView frame);

} // namespace Envelope
