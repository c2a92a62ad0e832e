// quorvane-sim: a device on the RS-485 bus, for trying out the gateway without hardware.

#include "LineTermios.h"
#include "SimArgs.h"
#include "SimFrame.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using sim::Bytes;

void Say(const char* what, const std::string& text) {
    std::fprintf(stderr, "quorvane-sim: %s%s\n", what, text.c_str());
    std::fflush(stderr);
}

// The line to the gateway, and the signals that end the program, waited on together so a
// SIGTERM ends even a long paced reply at once.
class Line {
public:
    ~Line() {
        for (int fd : {Fd, Keep, Signals})
            if (fd >= 0) ::close(fd);
    }

    bool Setup(const sim::Options& o, std::string& path) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        Signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (Signals < 0) return Fail("signalfd");
        return o.Device.empty() ? OpenPty(o.Line, path) : OpenDevice(o, path);
    }

    // Waits for the line to have bytes to read, until deadline (none: for ever).
    // 1: readable; 0: deadline passed; -1: a signal came or the line failed.
    int WaitReadable(const Clock::time_point* deadline) { return Wait(POLLIN, deadline); }

    bool SleepUntil(Clock::time_point deadline) { return Wait(0, &deadline) == 0; }

    // Appends what can be read now. False when the line is gone.
    bool ReadSome(Bytes& into) {
        uint8_t buf[512];
        for (;;) {
            const ssize_t n = ::read(Fd, buf, sizeof buf);
            if (n > 0) {
                into.insert(into.end(), buf, buf + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n == 0) {
                Say("device closed", "");
                return false;
            }
            return Fail("read");
        }
    }

    bool WriteByte(uint8_t b) {
        for (;;) {
            const ssize_t n = ::write(Fd, &b, 1);
            if (n == 1) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return Fail("write");
            if (Wait(POLLOUT, nullptr) < 0) return false;
        }
    }

    bool Stopped() const { return Stop; }

private:
    bool Fail(const char* what) {
        Say(what, ": " + std::generic_category().message(errno));
        return false;
    }

    bool OpenPty(const sim::LineSettings& line, std::string& path) {
        Fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Fd < 0 || ::grantpt(Fd) != 0 || ::unlockpt(Fd) != 0) return Fail("pseudo-terminal");
        char name[256] = {};
        if (::ptsname_r(Fd, name, sizeof name) != 0) return Fail("pseudo-terminal name");
        // Holding the device side open keeps the line up while the gateway closes and
        // reopens its port; raw, so no byte is translated before the gateway sets it up. A
        // pseudo-terminal has no rate or framing of its own, so what it does not take is moot.
        Keep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Keep < 0) return Fail(name);
        sim::ApplyLine(Keep, line);
        ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
        path = name;
        return true;
    }

    bool OpenDevice(const sim::Options& o, std::string& path) {
        Fd = ::open(o.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (Fd < 0) return Fail(o.Device.c_str());
        if (::isatty(Fd)) {
            // Not fatal: the replies keep the pace of the settings, whatever the driver does.
            if (const std::string trouble = sim::ApplyLine(Fd, o.Line); !trouble.empty())
                Say(o.Device.c_str(),
                    ": " + trouble + "; replies are still paced as " + sim::Describe(o.Line));
            ::tcflush(Fd, TCIFLUSH);
        }
        path = o.Device;
        return true;
    }

    int Wait(short events, const Clock::time_point* deadline) {
        for (;;) {
            pollfd fds[2] = {{Signals, POLLIN, 0}, {Fd, events, 0}};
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
            const int n = ::ppoll(fds, events ? 2 : 1, timeout, nullptr);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                Fail("poll");
                return -1;
            }
            if (fds[0].revents) {
                Stop = true;
                return -1;
            }
            if (n == 0) return 0;
            if (fds[1].revents & (POLLERR | POLLNVAL)) {
                Say("device error", "");
                return -1;
            }
            // POLLHUP with data still waiting is read first; a hang-up alone ends in ReadSome.
            return 1;
        }
    }

    int Fd = -1;
    int Keep = -1;
    int Signals = -1;
    bool Stop = false;
};

std::chrono::nanoseconds Ms(double ms) {
    return std::chrono::nanoseconds(static_cast<long long>(ms * 1e6));
}

// One request: bytes until the line has been silent for the gap.
bool ReadRequest(Line& line, const sim::Options& o, Bytes& request) {
    request.clear();
    if (line.WaitReadable(nullptr) < 0) return false;
    for (;;) {
        if (!line.ReadSome(request)) return false;
        const Clock::time_point quiet = Clock::now() + Ms(sim::GapMs(o));
        const int r = line.WaitReadable(&quiet);
        if (r < 0) return false;
        if (r == 0) return true;
    }
}

// Writes the pieces a character time apart, the time the line needs for each (so a
// receiver sees the gaps a real device leaves); returns when the last byte has left.
bool SendPaced(Line& line, const sim::Options& o, const Bytes& wire, Clock::time_point& next) {
    const auto charTime = Ms(sim::CharTimeMs(o.Line));
    bool first = true;
    for (const Bytes& piece : sim::Split(wire, o.SplitPieces)) {
        if (!first) next += Ms(o.SplitGapMs);
        first = false;
        for (uint8_t b : piece) {
            if (!line.SleepUntil(next) || !line.WriteByte(b)) return false;
            next += charTime;
        }
    }
    return line.SleepUntil(next);
}

} // namespace

int main(int argc, char* argv[]) {
    const sim::ParseResult parsed = sim::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.Help) {
        std::fputs(sim::UsageText().c_str(), stdout);
        return 0;
    }
    if (parsed.Version) {
        std::printf("quorvane-sim %s\n", QUORVANE_VERSION);
        return 0;
    }
    if (!parsed.Error.empty()) {
        Say("", parsed.Error);
        return 2;
    }
    const sim::Options& o = parsed.Opts;
    std::signal(SIGPIPE, SIG_IGN);

    Line line;
    std::string path;
    if (!line.Setup(o, path)) return 1;
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    if (o.Verbose) Say("device ", path + ", " + sim::Describe(o.Line));

    std::mt19937 rng{std::random_device{}()};
    Bytes request;
    while (ReadRequest(line, o, request)) {
        if (o.Verbose) Say("request ", sim::HexText(request));
        if (o.Silent) continue;
        const Bytes wire = sim::Wire(request, o, rng);
        Clock::time_point next = Clock::now();
        for (int i = 0; i < (o.Twice ? 2 : 1); ++i) {
            next += Ms(o.TurnaroundMs);
            if (!SendPaced(line, o, wire, next)) break;
            if (o.Verbose) Say("reply ", sim::HexText(wire));
        }
        if (line.Stopped()) break;
    }
    return line.Stopped() ? 0 : 1;
}
