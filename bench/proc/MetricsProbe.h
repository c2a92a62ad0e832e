#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A reader of the gateway's metrics endpoint (--metrics PORT) on 127.0.0.1: how deep its queue
// is and what it refused, told by the gateway itself rather than guessed from its log.
class MetricsProbe {
public:
    // from: the loopback address the probe connects from (host byte order), so probes from
    // several addresses are not held to the endpoint's connections of one address.
    explicit MetricsProbe(uint16_t port, uint32_t from = 0x7F000001u) : Port(port), From(from) {}

    // A port on 127.0.0.1 that nothing holds right now, for the gateway to serve metrics on.
    static uint16_t FreePort();
    // The value of a series, its name and labels as the endpoint writes them
    // ("quorvane_queue_depth", or with labels "quorvane_x{reason=\"queue_full\"}"); nothing
    // when the endpoint did not answer or has no such series.
    std::optional<double> Read(const std::string& series) const;
    // The body of a page the endpoint serves (GET path), or an empty text when it did not
    // answer.
    std::string Fetch(const std::string& path = "/metrics") const;

private:
    uint16_t Port;
    uint32_t From;
};
