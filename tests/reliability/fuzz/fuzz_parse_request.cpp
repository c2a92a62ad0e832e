// Any datagram split into reply address, port and payload: no read outside the datagram, every
// part a view into its counted bytes, and the split follows the envelope's rules on every input.

#include "Envelope.h"

#include <QByteArrayView>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "envelope rule broken: %s\n", what);
    std::abort();
}

std::string_view Bytes(const uint8_t* p, size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

// Whether view lies within the first n bytes of data.
bool Within(const char* view, size_t length, const uint8_t* data, size_t n) {
    const auto* begin = reinterpret_cast<const char*>(data);
    return length == 0 || (view >= begin && view + length <= begin + n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer's own buffer, exactly size bytes: a read past its end is the sanitizer's to see.
    const Envelope::Parts parts = Envelope::ParseRequest(QByteArrayView(data, qsizetype(size)));

    const size_t n = size < 128 ? size : 128;
    Check(Within(parts.Address.data(), parts.Address.size(), data, n),
          "address within the counted bytes");
    Check(Within(parts.Payload.data(), size_t(parts.Payload.size()), data, n),
          "payload within the counted bytes");
    const void* nul = n ? std::memchr(data, 0, n) : nullptr;
    const size_t a = nul ? size_t(static_cast<const uint8_t*>(nul) - data) : n;
    Check(parts.Address == Bytes(data, a), "address is the text before the first NUL");
    const std::string_view payload(parts.Payload.data(), size_t(parts.Payload.size()));
    if (nul && n - a - 1 >= 4) {
        Check(parts.Port == (data[a + 1] | data[a + 2] << 8), "port, low byte first");
        Check(payload == Bytes(data + a + 4, n - a - 4), "payload runs to the 128th byte");
    } else {
        Check(parts.Port == 0, "no port without a payload");
        Check(payload.empty(), "no payload without four bytes after the NUL");
    }
    return 0;
}
