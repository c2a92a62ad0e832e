#pragma once

#include "MyStrings.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// The datagram envelope, the same both ways: address text, NUL, port low byte, port high byte,
// separator, then the bytes for (or from) the serial bus.
namespace Envelope {

// Only the first RequestBytes bytes of a request count; a reply holds at most MaxReply bytes.
constexpr int RequestBytes = 128;
constexpr int MaxReply = 255;

// Splits a request. Address and payload are always set; port only when the envelope carries
// it, which it does only when at least one payload byte follows the header.
void ParseRequest(const uint8_t* datagram, size_t size, Str255& address, uint16_t& port,
                  Str255& payload);

// The reply datagram for frame under the gateway's own prefix, cut to MaxReply bytes.
QByteArray BuildReply(const Str255& localIP, uint16_t localPort, const Str255& frame);

} // namespace Envelope
