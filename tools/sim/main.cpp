// quorvane-sim: a device on the RS-485 bus, for trying out the gateway without hardware.

#include "LineTermios.h"
#include "SimArgs.h"
#include "SimDevice.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace {

using sim::Bytes;

void Say(const char* what, const std::string& text) {
    std::fprintf(stderr, "quorvane-sim: %s%s\n", what, text.c_str());
    std::fflush(stderr);
}

// The line to the gateway, and the signals that end the program: a signalfd that the device
// waits on too, so a SIGTERM ends even a long paced reply at once.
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

    int Device() const { return Fd; }
    int SignalFd() const { return Signals; }

private:
    static bool Fail(const char* what) {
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

    int Fd = -1;
    int Keep = -1;
    int Signals = -1;
};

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

    sim::SimDevice::Hooks hooks;
    hooks.Trouble = [](const std::string& trouble) { Say(trouble.c_str(), ""); };
    if (o.Verbose) {
        hooks.Request = [](const Bytes& request, sim::SimDevice::Clock::time_point) {
            Say("request ", sim::HexText(request));
        };
        hooks.Reply = [](const Bytes& wire, sim::SimDevice::Clock::time_point,
                         sim::SimDevice::Clock::time_point) { Say("reply ", sim::HexText(wire)); };
    }
    sim::SimDevice device(line.Device(), o, std::move(hooks));
    device.StopOnReadable(line.SignalFd());
    return device.Run() == sim::SimDevice::End::Stopped ? 0 : 1;
}
