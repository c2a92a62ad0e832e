#pragma once

#include <QByteArray>

#include <cstdint>

class Exchange;

#include <optional>

// What the exchange cannot know of itself: the serial port and the UDP server.
struct PortFigures {
    bool PortOpen = false;
    uint64_t PortOpens = 0;   // successful openings, the first included
    uint64_t PortReopens = 0; // openings by the port itself after its device came back
    uint64_t DatagramsTooLong = 0;
    uint64_t BusBytesWritten = 0; // handed to the serial line
    uint64_t BusBytesRead = 0;    // read from it
};

// The gateway's process, as the standard process_* series of Prometheus name it.
struct ProcessFigures {
    double CpuSeconds = 0; // user and system
    double ResidentBytes = 0;
    double VirtualBytes = 0;
    double StartTimeSeconds = 0; // since the Unix epoch
    double OpenFds = 0;
    double MaxFds = 0;
};

// What the page holds beside the exchange's own figures.
struct MetricsContent {
    // The clients seen last that have series of their own.
    int MaxClients = 100;
    // Client series by reply address and port (the exchange's Stats), for clients that keep
    // one port; otherwise by address alone (its AddressStats), so a client that opens a socket
    // of its own for each request still makes one series.
    bool ClientPort = false;
    // quorvane_build_info's version; none: no such series.
    QByteArray Version;
    std::optional<ProcessFigures> Process;
};

// The exchange's statistics in the Prometheus text exposition format (version 0.0.4): the
// gateway's own series, the process's and per client those of the MaxClients clients seen last.
QByteArray MetricsText(const Exchange& exchange, const PortFigures& port,
                       const MetricsContent& content = {});
