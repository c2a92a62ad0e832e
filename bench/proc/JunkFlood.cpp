/*
 * Floods the gateway's UDP port from a background thread with a fixed set of malformed datagrams.
 * It cycles through them at a paced rate until a deadline or until Stop. Start stops any earlier
 * flood first. Stop joins the thread and then reads the Sent and Seconds that Run left behind.
 */
#include "JunkFlood.h"

#include "Builders.h"
#include "UdpClient.h"

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> JunkKinds() {
    // A fixed seed, so every flood sends the same 32 datagrams.
    std::mt19937 rng(4711);
    std::vector<std::string> kinds;
    for (int i = 0; i < 31; ++i) {
        if (i % 2 == 0) {
            // An address that never ends: no NUL, so no payload either.
            std::string d(size_t(1 + rng() % 120), 'x');
            for (char& c : d)
                c = char(1 + rng() % 255);
            kinds.push_back(d);
        } else {
            kinds.push_back(RequestDatagram("127.0.0.1", uint16_t(rng()), {}).toStdString());
        }
    }
    // 9000 bytes, longer than 8192.
    kinds.push_back(std::string(9000, '\x55'));
    return kinds;
}

} // namespace

void JunkFlood::Start(double perSecond, Clock::time_point until) {
    Stop();
    Halt = false;
    Sender = std::thread([this, perSecond, until] { Run(perSecond, until); });
}

double JunkFlood::Stop() {
    Halt = true;
    if (Sender.joinable()) Sender.join();
    // Sent and Seconds are plain fields; they are read only after the join.
    return Seconds > 0 ? double(Sent) / Seconds : 0;
}

void JunkFlood::Run(double perSecond, Clock::time_point until) {
    const std::vector<std::string> kinds = JunkKinds();
    UdpClient sender;
    Sent = 0;
    const auto start = Clock::now();
    for (auto now = start; now < until && !Halt; now = Clock::now()) {
        // This is the number of datagrams owed so far. For example, 1000/s at 0.5 s gives 500.
        const auto due = uint64_t(perSecond * std::chrono::duration<double>(now - start).count());
        if (Sent >= due) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        // At most a burst between looks at the clock, so the flood ends on time.
        for (int burst = 0; Sent < due && burst < 256; ++burst)
            sender.Send(kinds[Sent++ % kinds.size()]);
    }
    Seconds = std::chrono::duration<double>(Clock::now() - start).count();
}
