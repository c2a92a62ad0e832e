#pragma once

#include <QByteArray>

#include <cstdint>

class Exchange;

// What the exchange cannot know of itself: the serial port and the UDP server.
struct PortFigures {
    bool PortOpen = false;
    uint64_t PortOpens = 0;   // successful openings, the first included
    uint64_t PortReopens = 0; // openings by the port itself after its device came back
    uint64_t DatagramsTooLong = 0;
};

// The exchange's statistics in the Prometheus text exposition format (version 0.0.4): the
// gateway's own series, and per client (labelled by its reply address and port) those of the
// MaxClients clients seen last.
QByteArray MetricsText(const Exchange& exchange, const PortFigures& port, int maxClients = 100);
