#include "Envelope.h"

#include <algorithm>

namespace Envelope {

Parts ParseRequest(QByteArrayView datagram) {
    const QByteArrayView counted =
        datagram.first(std::min<qsizetype>(datagram.size(), RequestBytes));
    const auto* b = reinterpret_cast<const uint8_t*>(counted.data());
    const qsizetype n = counted.size();
    qsizetype p = 0;
    while (p < n && b[p] != 0)
        ++p;
    Parts parts;
    parts.Address = std::string_view(counted.data(), size_t(p));
    ++p; // over the NUL; one past the end when there was none

    // At least four bytes must follow the NUL: two port bytes, the separator and one byte of
    // payload.
    if (p >= n - 3) return parts;
    parts.Port = uint16_t(b[p] + 256 * b[p + 1]);
    parts.Payload = counted.sliced(p + 3);
    return parts;
}

QByteArray BuildReply(std::string_view localAddress, uint16_t localPort, QByteArrayView frame) {
    QByteArray out;
    out.reserve(qsizetype(localAddress.size()) + 4 + frame.size());
    out.append(localAddress.data(), qsizetype(localAddress.size()));
    out.append('\0');
    out.append(char(localPort & 0xFF));
    out.append(char(localPort >> 8));
    out.append('\0');
    out.append(frame);
    out.truncate(MaxReply);
    return out;
}

} // namespace Envelope
