#pragma once

#include <string>
#include <vector>

// How a program started like the gateway (the service, or the floor program beside it) comes up
// and what it holds at rest: the time from its start to the READY=1 it sends to NOTIFY_SOCKET
// (a datagram socket of the benchmark's own), and its memory after it has idled with its UDP
// socket bound and the pseudo-terminal open.
struct StartResult {
    bool Ok = false;
    double ReadyMs = 0;
    long RssKb = 0; // VmRSS
    long PssKb = 0; // Pss of smaps_rollup: shared pages counted by share
};
StartResult MeasureStart(const std::string& binary, double idleSeconds);

// The Qt libraries that ldd names for binary ("libQt6Core.so.6", ...).
std::vector<std::string> QtLibrariesOf(const std::string& binary);
