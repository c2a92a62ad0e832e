#include "PacedDevice.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

PacedDevice::PacedDevice(const LineFraming& line) : Line(line), CharTime(line.CharTime()) {
    if (!Pty.IsOpen()) return;
    Master = Pty.MasterFd();
    Worker = std::thread([this] { Run(); });
}

PacedDevice::~PacedDevice() {
    Stop = true;
    if (Worker.joinable()) Worker.join();
}

void PacedDevice::SetShape(const Shape& shape) {
    std::lock_guard<std::mutex> g(Lock);
    Current = shape;
    Seen.clear();
}

std::string PacedDevice::FrameFor(const std::string& request) const {
    size_t len;
    {
        std::lock_guard<std::mutex> g(Lock);
        len = Current.ReplyFrameBytes;
    }
    std::string frame = "\x02";
    frame.push_back(char(len));
    for (size_t i = 0; frame.size() < len; ++i)
        frame.push_back(i < request.size() ? request[i] : char(i));
    return frame;
}

std::vector<PacedDevice::Exchange> PacedDevice::TakeExchanges() {
    std::lock_guard<std::mutex> g(Lock);
    std::vector<Exchange> out;
    out.swap(Done);
    return out;
}

std::vector<PacedDevice::Exchange> PacedDevice::TakeExchanges(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> g(Lock);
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

void PacedDevice::Run() {
    char buf[4096];
    while (!Stop) {
        pollfd p{Master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const auto firstByte = Clock::now();
        // The gateway writes a request in one go and waits for its reply before the next:
        // what arrives together is one request.
        std::string request;
        for (;;) {
            const ssize_t n = ::read(Master, buf, sizeof buf);
            if (n > 0) request.append(buf, size_t(n));
            pollfd more{Master, POLLIN, 0};
            if (::poll(&more, 1, 2) <= 0) break;
        }
        if (request.empty()) continue;
        bool silent;
        {
            std::lock_guard<std::mutex> g(Lock);
            silent = Current.Silent;
            if (silent) {
                Seen += request;
                if (Seen.size() > 65536) Seen.erase(0, Seen.size() - 4096);
                Arrived.notify_all();
            }
        }
        if (!silent) Answer(request, firstByte);
    }
}

void PacedDevice::Answer(const std::string& request, Clock::time_point firstByte) {
    Shape shape;
    {
        std::lock_guard<std::mutex> g(Lock);
        shape = Current;
    }
    std::string line(1, '\x16');
    line += FrameFor(request);
    const auto start = firstByte + CharTime * int64_t(request.size()) +
                       std::chrono::milliseconds(shape.TurnaroundMs);
    for (size_t i = 0; i < line.size();) {
        const size_t end = shape.WholeReply ? line.size() : i + 1;
        std::this_thread::sleep_until(start + CharTime * int64_t(end));
        const ssize_t n = ::write(Master, &line[i], end - i);
        if (n > 0) {
            i += size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break; // the other end is gone
        } else {
            pollfd p{Master, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
    std::lock_guard<std::mutex> g(Lock);
    Done.push_back({firstByte, Clock::now()});
    Arrived.notify_all();
}
