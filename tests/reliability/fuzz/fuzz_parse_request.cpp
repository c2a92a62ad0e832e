// Any datagram split into reply address, port and payload: no read outside the datagram or
// the parser's buffer, and the split follows the envelope's rules on every input.

#include "Envelope.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Outputs filled beforehand: the parser must set address and payload, and the port
    // only when the envelope carries one.
    Str255 address("stale address");
    Str255 payload("stale payload");
    uint16_t port = 0xBEEF;
    Envelope::ParseRequest(data, size, address, port, payload);

    const size_t n = size < 128 ? size : 128;
    const void* nul = n ? std::memchr(data, 0, n) : nullptr;
    const size_t a = nul ? size_t(static_cast<const uint8_t*>(nul) - data) : n;
    Check(address.View() == Bytes(data, a), "address is the text before the first NUL");
    if (nul && n - a - 1 >= 4) {
        Check(port == (data[a + 1] | data[a + 2] << 8), "port, low byte first");
        Check(payload.View() == Bytes(data + a + 4, n - a - 4), "payload runs to the 128th byte");
    } else {
        Check(port == 0xBEEF, "port untouched without a payload");
        Check(payload.IsEmpty(), "no payload without four bytes after the NUL");
    }
    return 0;
}
