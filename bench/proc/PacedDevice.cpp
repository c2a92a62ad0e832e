/*
 * Runs a simulated serial device on the master side of a pseudo-terminal, in its own thread, using
 * the bench's line framing and transaction shape. The device's hooks call Heard and Answered from
 * that thread. Both append under Lock and wake the waiters on Arrived, which TakeExchanges and
 * WaitForBytes block on. SetShape swaps the device's options and clears the bytes heard. FrameFor
 * builds the reply frame the device would send for a request under the current shape.
 */
#include "PacedDevice.h"

#include <algorithm>

PacedDevice::PacedDevice(const LineFraming& line) : Line(line) {
    // Without a pseudo-terminal no device or thread exists, and the destructor checks Device for
    // that case.
    if (!Pty.IsOpen()) return;
    sim::SimDevice::Hooks hooks;
    hooks.Request = [this](const sim::Bytes& request, Clock::time_point) { Heard(request); };
    hooks.Reply = [this](const sim::Bytes&, Clock::time_point requestSeen,
                         Clock::time_point replyDone) { Answered(requestSeen, replyDone); };
    Device =
        std::make_unique<sim::SimDevice>(Pty.MasterFd(), OptionsFor(Current), std::move(hooks));
    // The thread starts only after Device is built, because Run and the hooks use it.
    Worker = std::thread([this] { Device->Run(); });
}

PacedDevice::~PacedDevice() {
    if (!Device) return;
    // Stop must come before join, or Run would not return and join would block.
    Device->Stop();
    Worker.join();
}

sim::Options PacedDevice::OptionsFor(const Shape& shape) const {
    sim::Options o;
    o.Line.Baud = Line.Baud;
    o.Line.DataBits = Line.DataBits;
    o.Line.Par = Line.Parity == 'E'   ? sim::Parity::Even
                 : Line.Parity == 'O' ? sim::Parity::Odd
                 : Line.Parity == 'M' ? sim::Parity::Mark
                 : Line.Parity == 'S' ? sim::Parity::Space
                                      : sim::Parity::None;
    o.Line.StopBits = Line.StopBitsX2 / 2.0;
    o.KeepLineTime = true;
    o.TurnaroundMs = shape.TurnaroundMs;
    // The reply frame counts STX and LEN, but the device's size excludes them. A 255-byte frame
    // gives 253, and frames under 2 bytes give 0.
    o.Size = std::max<size_t>(shape.ReplyFrameBytes, 2) - 2; // less STX and LEN
    o.SizedEcho = true;
    o.Silent = shape.Silent;
    o.WholeReply = shape.WholeReply;
    return o;
}

void PacedDevice::SetShape(const Shape& shape) {
    std::lock_guard<std::mutex> g(Lock);
    Current = shape;
    Seen.clear();
    if (Device) Device->SetOptions(OptionsFor(shape));
}

std::string PacedDevice::FrameFor(const std::string& request) const {
    sim::Options o;
    {
        std::lock_guard<std::mutex> g(Lock);
        o = OptionsFor(Current);
    }
    const sim::Bytes frame =
        sim::BuildFrame(sim::ReplyData(sim::Bytes(request.begin(), request.end()), o));
    // The first byte, the SYN, is dropped, leaving STX onward.
    return std::string(frame.begin() + 1, frame.end()); // without SYN
}

std::vector<PacedDevice::Exchange> PacedDevice::TakeExchanges() {
    std::lock_guard<std::mutex> g(Lock);
    std::vector<Exchange> out;
    out.swap(Done);
    return out;
}

std::vector<PacedDevice::Exchange> PacedDevice::TakeExchanges(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> g(Lock);
    // Waits until count exchanges are in or the timeout passes, then hands over whatever has
    // arrived, which may be fewer.
    Arrived.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return Done.size() >= count; });
    std::vector<Exchange> out;
    out.swap(Done);
    return out;
}

bool PacedDevice::WaitForBytes(const std::string& needle, int timeoutMs) {
    std::unique_lock<std::mutex> g(Lock);
    return Arrived.wait_for(g, std::chrono::milliseconds(timeoutMs),
                            [&] { return Seen.find(needle) != std::string::npos; });
}

void PacedDevice::Heard(const sim::Bytes& request) {
    std::lock_guard<std::mutex> g(Lock);
    // Request bytes are only kept while the shape is silent.
    if (!Current.Silent) return;
    Seen.append(request.begin(), request.end());
    // Once more than 65536 bytes have gathered, only the last 4096 are kept. That bounds the
    // memory but can split a needle across the cut.
    if (Seen.size() > 65536) Seen.erase(0, Seen.size() - 4096);
    Arrived.notify_all();
}

void PacedDevice::Answered(Clock::time_point requestSeen, Clock::time_point replyDone) {
    std::lock_guard<std::mutex> g(Lock);
    Done.push_back({requestSeen, replyDone});
    Arrived.notify_all();
}
