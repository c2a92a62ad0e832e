#include "Envelope.h"

#include <algorithm>

namespace Envelope {

void ParseRequest(const uint8_t* datagram, size_t size, Str255& address, uint16_t& port,
                  Str255& payload) {
    payload = Str255();
    const int n = int(std::min(size, size_t(RequestBytes)));
    int p = 0;
    while (p < n && datagram[p] != 0)
        ++p;
    address = Str255(datagram, size_t(p));
    ++p; // over the NUL; one past the end when there was none

    // At least four bytes must follow the NUL: two port bytes, the separator and one byte of
    // payload.
    if (p >= n - 3) return;
    port = uint16_t(datagram[p] + 256 * datagram[p + 1]);
    payload = Str255(datagram + p + 3, size_t(n - (p + 3)));
}

QByteArray BuildReply(const Str255& localIP, uint16_t localPort, const Str255& frame) {
    QByteArray out;
    out.reserve(localIP.Length() + 4 + frame.Length());
    out.append(localIP.ToByteArray());
    out.append('\0');
    out.append(char(localPort & 0xFF));
    out.append(char(localPort >> 8));
    out.append('\0');
    out.append(frame.ToByteArray());
    out.truncate(MaxReply);
    return out;
}

} // namespace Envelope
