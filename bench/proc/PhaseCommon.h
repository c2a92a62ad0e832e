#pragma once

#include "GatewayRun.h"
#include "Latency.h"
#include "Report.h"
#include "Runs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// What the transaction phases share: the lines, the device's turnaround, the gateway started
// in a timing, and the cells of a figure taken in both timings.
namespace Phase {

constexpr int TurnaroundMs = 10;
// The gateway's default --gap, in character times.
constexpr double GapChars = 3.5;
inline const LineFraming Slow{4800};
inline const LineFraming Fast{115200};
inline const Timing Timings[] = {Timing::Classic, Timing::Event};

Design DesignOf(Timing timing, const LineFraming& line);
// The gateway headless on a paced device of line, in timing; nothing (and a line on standard
// error) when it did not start.
std::unique_ptr<GatewayRun> Start(const std::string& binary, Timing timing, const LineFraming& line,
                                  const std::vector<std::string>& extra = {});
void Progress(const std::string& what);
std::string Fixed(double v, int decimals);
// "1 run", "3 runs".
std::string RunsText(int count);

// A cell for each timing, of the runs of name.
std::vector<Cell> Cells(const Runs& runs, const std::string& name);
// ... with their shares: the line's limit over the median (latency) or the median over the
// limit (throughput), the limits from the runs of lineName and floorName.
enum class Better { Lower, Higher };
std::vector<Cell> Cells(const Runs& runs, const std::string& name, Better better,
                        const std::string& lineName, const std::string& floorName);

// Whether the median of a timing's runs of name lies within [low, high].
bool Within(const Runs& runs, Timing timing, const std::string& name, double low, double high);

// Connections fetching a path of the gateway's HTTP endpoint until destroyed, each from a
// loopback address of its own (the endpoint holds at most four connections of one address):
// back to back, or one fetch an interval as an open status page does.
class Fetching {
public:
    Fetching(uint16_t port, const std::string& path, int connections,
             std::chrono::milliseconds interval = std::chrono::milliseconds(0));
    ~Fetching();
    Fetching(const Fetching&) = delete;
    Fetching& operator=(const Fetching&) = delete;

    // Answered fetches a second since it began.
    double Rate() const;

    std::atomic<int> Fetched{0};
    std::atomic<int> Failed{0};

private:
    std::chrono::steady_clock::time_point Begun;
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Threads;
};

} // namespace Phase
