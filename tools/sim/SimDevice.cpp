#include "SimDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace sim {

namespace {

std::chrono::nanoseconds Ms(double ms) {
    return std::chrono::nanoseconds(static_cast<long long>(ms * 1e6));
}

// What n characters take on the line.
std::chrono::nanoseconds LineTime(const Options& o, std::size_t n) {
    return Ms(CharTimeMs(o.Line) * double(n));
}

std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + std::generic_category().message(errno);
}

} // namespace

SimDevice::SimDevice(int line, const Options& options, Hooks hooks)
    : Line(line), StopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), Hook(std::move(hooks)),
      Shared(options), Rng(std::random_device{}()) {
    ::fcntl(Line, F_SETFL, ::fcntl(Line, F_GETFL) | O_NONBLOCK);
}

SimDevice::~SimDevice() {
    if (StopEvent >= 0) ::close(StopEvent);
}

void SimDevice::SetOptions(const Options& options) {
    std::lock_guard<std::mutex> g(Lock);
    Shared = options;
}

void SimDevice::Stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(StopEvent, &one, sizeof one);
}

SimDevice::End SimDevice::Run() {
    if (StopEvent < 0) {
        Fail(End::LineFailed, ErrnoText("eventfd"));
        return Ending;
    }
    Bytes request;
    Options o;
    for (;;) {
        if (Wait(POLLIN, nullptr) < 0) return Ending;
        const Clock::time_point firstByte = Clock::now();
        {
            // What was set while the line was quiet holds from this request on.
            std::lock_guard<std::mutex> g(Lock);
            o = Shared;
        }
        if (!ReadRequest(o, request, firstByte)) return Ending;
        if (Hook.Request) Hook.Request(request, firstByte);
        if (!o.Silent && !Answer(o, request, firstByte)) return Ending;
    }
}

// False when Run is to end; a reply that the line refused (said through Trouble) is not that.
bool SimDevice::Answer(const Options& o, const Bytes& request, Clock::time_point firstByte) {
    const Bytes wire = Wire(request, o, Rng);
    // Kept line time: the request left the line its length in character times after its first
    // byte, whenever the last of it was read.
    Clock::time_point next =
        o.KeepLineTime ? firstByte + LineTime(o, request.size()) : Clock::now();
    for (int i = 0; i < (o.Twice ? 2 : 1); ++i) {
        next += Ms(o.TurnaroundMs);
        if (!SendPaced(o, wire, next)) return !Ended;
        if (Hook.Reply) Hook.Reply(wire, firstByte, Clock::now());
    }
    return true;
}

// One request, once its first byte has come: with the line's time kept, bytes until the line would
// have carried them all; otherwise bytes until the line has been silent for the gap.
bool SimDevice::ReadRequest(const Options& o, Bytes& request, Clock::time_point firstByte) {
    request.clear();
    for (;;) {
        if (!ReadSome(request)) return false;
        const Clock::time_point end =
            o.KeepLineTime ? firstByte + LineTime(o, request.size()) : Clock::now() + Ms(GapMs(o));
        const int r = Wait(POLLIN, &end);
        if (r < 0) return false;
        if (r == 0) return true;
    }
}

// Puts the pieces on the line a character time a byte, the time the line needs for each (so a
// receiver sees the gaps a real device leaves); returns when the last byte has left. next is
// when the first byte starts to leave, and is moved on past the last.
bool SimDevice::SendPaced(const Options& o, const Bytes& wire, Clock::time_point& next) {
    const auto charTime = Ms(CharTimeMs(o.Line));
    // On a real line a byte written leaves at once and takes a character time; on a
    // pseudo-terminal it arrives at once, so it is handed over when the line would have brought it.
    const auto handover = o.KeepLineTime ? charTime : std::chrono::nanoseconds(0);
    bool first = true;
    for (const Bytes& piece : Split(wire, o.SplitPieces)) {
        if (!first) next += Ms(o.SplitGapMs);
        first = false;
        if (o.WholeReply) {
            next += charTime * std::ptrdiff_t(piece.size());
            if (!SleepUntil(next - charTime + handover) || !Write(piece.data(), piece.size()))
                return false;
            continue;
        }
        for (uint8_t b : piece) {
            if (!SleepUntil(next + handover) || !Write(&b, 1)) return false;
            next += charTime;
        }
    }
    return SleepUntil(next);
}

bool SimDevice::ReadSome(Bytes& into) {
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(Line, buf, sizeof buf);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n == 0) return Fail(End::LineClosed, "device closed");
        return Fail(End::LineFailed, ErrnoText("read"));
    }
}

bool SimDevice::Write(const uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(Line, bytes, n);
        if (done > 0) {
            bytes += done;
            n -= std::size_t(done);
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno != EAGAIN) {
            if (Hook.Trouble) Hook.Trouble(ErrnoText("write"));
            return false;
        }
        if (Wait(POLLOUT, nullptr) < 0) return false;
    }
    return true;
}

int SimDevice::Wait(short events, const Clock::time_point* deadline) {
    for (;;) {
        pollfd fds[3] = {{StopEvent, POLLIN, 0}, {ExtraStop, POLLIN, 0}, {Line, events, 0}};
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
            if (left.count() <= 0 && !events) return 0;
            const long long ns = std::max<long long>(left.count(), 0);
            ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
            timeout = &ts;
        }
        // A negative descriptor is skipped by poll.
        const int n = ::ppoll(fds, events ? 3 : 2, timeout, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Fail(End::LineFailed, ErrnoText("poll"));
            return -1;
        }
        if (fds[0].revents || fds[1].revents) {
            Ended = true;
            Ending = End::Stopped;
            return -1;
        }
        if (n == 0) return 0;
        if (fds[2].revents & (POLLERR | POLLNVAL)) {
            Fail(End::LineFailed, "device error");
            return -1;
        }
        // POLLHUP with data still waiting is read first; a hang-up alone ends in ReadSome.
        return 1;
    }
}

bool SimDevice::Fail(End end, const std::string& trouble) {
    Ended = true;
    Ending = end;
    if (Hook.Trouble) Hook.Trouble(trouble);
    return false;
}

} // namespace sim
