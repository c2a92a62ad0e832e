#include "Relay.h"

#include "ProcStats.h"
#include "Wait.h"

#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Found(const char* program) {
    // Searches each directory of PATH, or a default list when PATH is unset, and returns the first
    // executable match. An empty string means not found, which Present relies on.
    std::istringstream dirs(qEnvironmentVariable("PATH", "/usr/bin:/bin").toStdString());
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// ser2net's line settings: "4800n81".
std::string Ser2netLine(const LineFraming& line) {
    const char parity = char(std::tolower(static_cast<unsigned char>(line.Parity)));
    // Parity is lowercased. Only a StopBitsX2 of 4 writes two stop bits; any other value writes
    // one.
    return std::to_string(line.Baud) + parity + std::to_string(line.DataBits) +
           (line.StopBitsX2 == 4 ? "2" : "1");
}

} // namespace

Relay::Relay(Kind kind, const LineFraming& line, const UdpClient& client)
    : Device(line), Program(kind), Client(client) {
    char dir[] = "/tmp/quorvane-relay-XXXXXX";
    // mkdtemp fills in the Xs in place. If it fails, Dir stays empty and Start refuses to run.
    if (::mkdtemp(dir)) Dir = dir;
}

Relay::~Relay() {
    if (Child > 0) {
        ::kill(Child, SIGTERM);
        // SIGTERM comes first, and the child is reaped with a non-blocking waitpid while polling.
        // Only a child that has not exited by then gets SIGKILL and a blocking wait.
        if (!PollUntil([this] { return ::waitpid(Child, nullptr, WNOHANG) == Child; }, 5000,
                       10000)) {
            ::kill(Child, SIGKILL);
            ::waitpid(Child, nullptr, 0);
        }
    }
    std::error_code ignored;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ignored);
}

const char* Relay::Name(Kind kind) {
    return kind == Kind::Socat ? "socat" : "ser2net";
}

bool Relay::Present(Kind kind) {
    return !Found(Name(kind)).empty();
}

std::string Relay::Output() const {
    std::ifstream in(Dir + "/output");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Relay::Start() {
    if (Dir.empty() || !Present(Program)) return false;
    // Another program on the port would take the datagrams meant for the relay.
    if (!PollUntil([] { return UdpSocketsOnPort(Port).empty(); }, 60000, 10000)) return false;
    const std::string local = "127.0.0.1:" + std::to_string(Port);
    std::vector<std::string> args;
    if (Program == Kind::Socat) {
        // One socket both ways, no fork: every datagram goes to the line and everything read
        // from the line goes to the client, as soon as it is read.
        args = {Found("socat"), "-b", "4096",
                "UDP4-DATAGRAM:127.0.0.1:" + std::to_string(Client.Port()) + ",bind=" + local,
                "FILE:" + Device.Path() + ",rawer"};
    } else {
        // chardelay off: ser2net would otherwise hold what it reads from the line for two
        // character times (at least 1 ms) to send it in one datagram.
        const std::string config = Dir + "/ser2net.yaml";
        std::ofstream(config) << "connection: &bus\n"
                              << "  accepter: udp,127.0.0.1," << Port << "\n"
                              << "  connector: serialdev," << Device.Path() << ","
                              << Ser2netLine(Device.Framing()) << ",local\n"
                              << "  options:\n"
                              << "    kickolduser: true\n"
                              << "    chardelay: false\n";
        args = {Found("ser2net"), "-n", "-u", "-c", config};
    }
    if (!Spawn(args)) return false;
    // Listening counts only when a UDP socket on the port has an inode among the child's own
    // sockets, so a socket held by another process is not taken for the relay's.
    const bool listens = PollUntil(
        [this] {
            const auto mine = SocketInodesOf(Child);
            for (const UdpSocketStats& s : UdpSocketsOnPort(Port))
                if (std::find(mine.begin(), mine.end(), s.Inode) != mine.end()) return true;
            return false;
        },
        10000, 10000);
    // The relay is ready only when it listens and WarmUp has seen one correct exchange; ser2net
    // opens the line only on the first datagram.
    return listens && WarmUp();
}

bool Relay::Spawn(const std::vector<std::string>& args) {
    // execv wants mutable char pointers, so the arguments are copied and the null-terminated
    // pointer array points into the copy, which lives until exec.
    std::vector<std::string> own = args;
    std::vector<char*> argv;
    argv.reserve(own.size() + 1);
    for (std::string& a : own)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = Dir + "/output";
    // O_CLOEXEC keeps this descriptor out of any other program the parent runs. The dup2 calls
    // below give the child copies without the flag, so its stdout and stderr stay open across
    // exec.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFd < 0) return false;
    const pid_t parent = ::getpid();
    // fork returns 0 in the child and -1 on failure; a failed fork makes Spawn return false.
    Child = ::fork();
    if (Child == 0) {
        // A benchmark that dies must not leave a relay holding the port behind it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come, so a changed
        // parent pid ends the child at once.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(outFd, STDERR_FILENO);
        // Standard input comes from /dev/null. execv does not search PATH, so argv[0] must be the
        // full path from Found. A failed exec exits with 127 without running the parent's exit
        // handlers.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outFd);
    return Child > 0;
}

bool Relay::WarmUp() {
    const Route way = Way();
    const std::string payload("\x01\x03\x00\x10\x00\x02\xC5\xCE", 8);
    // Up to five attempts are made. After each, the 50 ms pause, the Drain and TakeExchanges
    // discard late bytes and the device's record, so later measurements start clean. Success needs
    // a reply equal to the expected one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        Client.Send(payload, Port);
        const auto reply = ReceiveJoined(Client, way.ReplyFor(payload).size(), 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Client.Drain();
        Device.TakeExchanges();
        if (reply && *reply == way.ReplyFor(payload)) return true;
    }
    return false;
}

RelayThroughput MeasureRelayThroughput(const Route& route, const UdpClient& client, double seconds,
                                       const PacedDevice::Shape& shape) {
    route.Device.SetShape(shape);
    RelayThroughput r;
    // The first two seconds are a warm-up: exchanges in them run and count errors, but they count
    // no transactions. Counting then lasts for seconds more.
    const auto warm = Clock::now() + std::chrono::seconds(2);
    const auto end =
        warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    size_t counted = 0;
    std::string payload(shape.RequestBytes, '\0');
    for (uint32_t i = 0; Clock::now() < end; ++i) {
        // The payload changes with i: byte b is byte b%4 of i plus b. For example, i = 0x0102
        // gives byte 1 the value 0x01 + 1 = 0x02.
        for (size_t b = 0; b < payload.size(); ++b)
            payload[b] = char((i >> (8 * (b % 4))) + b);
        const QByteArray expected = route.ReplyFor(payload);
        client.Send(route.RequestFor(client, payload), route.Port);
        const auto reply = ReceiveJoined(client, expected.size(), 1000);
        const auto now = Clock::now();
        if (!reply || *reply != expected) {
            ++r.Errors;
            // Whatever is still on its way belongs to the request given up.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            client.Drain();
        } else if (now >= warm && now < end) {
            ++counted;
        }
    }
    // The device's record of these exchanges is discarded so that a later measurement does not see
    // them.
    route.Device.TakeExchanges();
    // The count is divided by the requested seconds, not by the time the last exchange actually
    // ended.
    r.PerSecond = double(counted) / seconds;
    return r;
}
