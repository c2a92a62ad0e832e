#include "Access.h"

#include "Str255.h"

#include <QStringList>

#include <string_view>

bool AddressList::Admits(uint32_t ipv4) const {
    if (Blocks.empty()) return true;
    for (const Cidr& b : Blocks)
        if (b.Contains(ipv4)) return true;
    return false;
}

namespace {

// A number written in decimal digits alone, from 0 to max, with no leading zero (which some
// readers of addresses take for octal): no sign, no blank, one spelling for each number.
std::optional<uint32_t> Decimal(const QString& text, uint32_t max) {
    if (text.isEmpty() || text.size() > 10 || (text.size() > 1 && text.front() == u'0')) return {};
    uint64_t n = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return {};
        n = n * 10 + (c.unicode() - u'0');
    }
    if (n > max) return {};
    return uint32_t(n);
}

} // namespace

std::optional<Cidr> ParseCidr(const QString& text) {
    const QStringList parts = text.trimmed().split(QLatin1Char('/'));
    if (parts.size() > 2) return {};
    const QByteArray dotted = parts[0].toLatin1();
    const std::optional<uint32_t> address =
        ParseIpv4(std::string_view(dotted.constData(), size_t(dotted.size())));
    if (!address) return {};
    uint32_t bits = 32;
    if (parts.size() == 2) {
        const std::optional<uint32_t> prefix = Decimal(parts[1], 32);
        if (!prefix) return {};
        bits = *prefix;
    }
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return Cidr{*address & mask, mask};
}
