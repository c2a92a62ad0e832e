// The gateway binary under pressure: junk and floods that must neither grow its memory nor
// starve the bus, a queue that refuses what is beyond its cap, a log reader that stalls, reloads
// while traffic flows and another program wants the port, and a device that goes and comes
// back at its path without the operator's help.

#include "Builders.h"
#include "GatewayRig.h"

#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs a body on a thread of its own until it is told to stop; stops and joins it at the end of
// its scope, so a failed check never leaves it running.
class Background {
public:
    explicit Background(std::function<void(const std::atomic<bool>& stop)> body)
        : Thread([this, body = std::move(body)] { body(Stop); }) {}
    ~Background() { Finish(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void Finish() {
        Stop = true;
        if (Thread.joinable()) Thread.join();
    }

private:
    std::atomic<bool> Stop{false};
    std::thread Thread;
};

// A descriptor closed at the end of its scope.
struct OwnedFd {
    int Fd = -1;
    ~OwnedFd() {
        if (Fd >= 0) ::close(Fd);
    }
};

// A UDP socket on the gateway's port on every address, or -1 when the port is taken.
int BindServerPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(UdpClient::ServerPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

size_t CountLines(const std::string& path, const std::function<bool(const std::string&)>& match) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += match(line) ? 1 : 0;
    return n;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A reply address that no other datagram of the run names: a registry that kept one entry for
// each would grow by hundreds of bytes a datagram.
QByteArray DistinctAddress(size_t i) {
    return "127." + QByteArray::number(uint((i >> 16) & 0xFF)) + '.' +
           QByteArray::number(uint((i >> 8) & 0xFF)) + '.' + QByteArray::number(uint(i & 0xFF));
}

enum JunkKind { NoPayload, CutInPort, NoNul };

QByteArray Junk(int kind, size_t i) {
    const QByteArray address = DistinctAddress(i);
    const auto port = uint16_t(1024 + i % 60000);
    switch (kind) {
    case NoPayload:
        return RequestDatagram(address, port, {});
    case CutInPort:
        return address + '\0' + char(port & 0xFF);
    default:
        // No NUL among the 128 bytes that count: all of them read as the address.
        return address + QByteArray(140, 'x');
    }
}

// The requests that the "! N request(s) refused: the queue is full (CAP requests)" lines tell
// of, and how many such lines there are.
struct Refusals {
    size_t Requests = 0;
    size_t Lines = 0;
};

Refusals QueueFullRefusals(const GatewayRig& rig, int cap) {
    static const std::regex line(
        R"(^! (\d+) (requests?) refused: the queue is full \((\d+) requests\)$)");
    Refusals r;
    std::smatch m;
    CountLines(rig.Gateway.StdoutPath().toStdString(), [&](const std::string& l) {
        if (!std::regex_match(l, m, line)) return false;
        const size_t n = std::stoul(m[1]);
        // A line with a wrong word or cap counts for nothing, so the sums fail.
        if ((n == 1) != (m[2] == "request") || std::stoi(m[3]) != cap) return false;
        r.Requests += n;
        ++r.Lines;
        return true;
    });
    return r;
}

// Sends payload from client until the gateway has logged it: the kernel may drop a datagram
// while the gateway's socket is busy. sent counts the datagrams sent.
bool SendUntilQueued(const GatewayRig& rig, const UdpClient& client, const QByteArray& payload,
                     size_t& sent) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        client.Send(client.Request(payload));
        ++sent;
        if (PollUntil([&] { return rig.Queued(LogHex(payload)) > 0; }, 5000)) return true;
    }
    return false;
}

// Reads a pipe on a thread of its own from the moment it exists, and keeps its notes: the lines
// that begin with "! ".
class PipeReader {
public:
    explicit PipeReader(int fd)
        : Reader([this, fd](const std::atomic<bool>& stop) {
              std::string partial;
              char buf[65536];
              while (!stop) {
                  pollfd p{fd, POLLIN, 0};
                  if (::poll(&p, 1, 50) <= 0) continue;
                  const ssize_t n = ::read(fd, buf, sizeof buf);
                  if (n <= 0) return;
                  partial.append(buf, size_t(n));
                  Keep(partial);
              }
          }) {}

    std::vector<std::string> Notes() {
        std::lock_guard lock(Lock);
        return Kept;
    }

private:
    // Moves the whole lines of text that are notes to Kept, and leaves the last partial line.
    void Keep(std::string& text) {
        size_t begin = 0;
        for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            if (text.compare(begin, 2, "! ") != 0) continue;
            std::lock_guard lock(Lock);
            Kept.push_back(text.substr(begin, end - begin));
        }
        text.erase(0, begin);
    }

    std::mutex Lock;
    std::vector<std::string> Kept;
    Background Reader; // last: it stops before the notes go
};

// The payload of the longest request from 127.0.0.1: its two trace lines, cut to 255
// characters, take 512 bytes of the log.
constexpr size_t LongPayload = 115;
constexpr size_t LogBytesPerLongRequest = 512;

QByteArray Counter(char head, uint32_t n) {
    QByteArray p(1, head);
    for (int i = 0; i < 4; ++i)
        p.push_back(char(n >> (8 * i)));
    return p;
}

const char* const StartFailed =
    "gateway did not start, or UDP port 3776 is held by another program";

} // namespace

class TestPressure : public QObject {
    Q_OBJECT
private slots:
    void junkLeavesNothing_data();
    void junkLeavesNothing();
    void queueCapRefusesTheRest();
    void floodDoesNotStarveBus();
    void stalledOutputBlocksNothing_data();
    void stalledOutputBlocksNothing();
    void reloadKeepsPort();
    void portTakenAtStart();
    void deviceComesBack();
    void deviceMissingAtStart();
};

void TestPressure::junkLeavesNothing_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("no payload") << int(NoPayload);
    QTest::newRow("cut in the port") << int(CutInPort);
    QTest::newRow("no NUL") << int(NoNul);
}

// Datagrams that ask for nothing leave nothing behind, however many reply addresses they name.
void TestPressure::junkLeavesNothing() {
    QFETCH(int, kind);
    constexpr size_t Count = 300000;
    // A registry entry for each would take 100 MB and more; a bound on gross growth only.
    constexpr long GrowthAllowedKb = 16L * 1024;
    GatewayRig rig;
    QVERIFY2(rig.Start(), StartFailed);
    UdpClient client, sender;
    int requests = 0;
    QVERIFY(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x01"), requests));
    const long before = rig.Gateway.RssKb();

    const size_t sent = rig.SendPaced(sender, Count, [kind](size_t i) { return Junk(kind, i); });
    QCOMPARE(sent, Count);
    QVERIFY(rig.WaitSocketEmpty(120000));
    QVERIFY(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x02"), requests));
    const long after = rig.Gateway.RssKb();
    qInfo("resident %ld kB before, %ld kB after %zu datagrams", before, after, Count);
    QVERIFY2(!BoundMemory || after - before <= GrowthAllowedKb,
             qPrintable(QStringLiteral("grew by %1 kB").arg(after - before)));
    // None of it was taken as a request.
    QVERIFY(rig.WaitQueued(size_t(requests), 10000));
    QVERIFY(rig.WaitReplies(2));
    QCOMPARE(rig.Gateway.Errors(), QStringList());
}

// With a cap of 100 and a device that never answers, one request is on the bus and 100 wait;
// every other one is refused and told of, at most once a second, the rest at the flush. Floods
// far beyond the cap, from as many reply addresses, then leave nothing behind.
void TestPressure::queueCapRefusesTheRest() {
    constexpr int Cap = 100;
    constexpr size_t Requests = 1000;
    constexpr size_t Flood = 50000;
    constexpr int Cycles = 4;
    // Without the cap, and with a registry entry for each address, a cycle would add tens of
    // megabytes; a bound on gross growth only.
    constexpr long GrowthAllowedKb = 16L * 1024;
    GatewayRig rig;
    rig.Args = {"--queue-cap", QString::number(Cap)};
    QVERIFY2(rig.Start(), StartFailed);
    UdpClient client;
    const QByteArray first = UniquePayload();
    QVERIFY(client.Send(client.Request(first)));
    QVERIFY(rig.Device.WaitFor(first, 10000));

    const auto start = Clock::now();
    const uint64_t dropsBefore = rig.ServerSocket().Drops;
    const size_t sent = rig.SendPaced(client, Requests - 1,
                                      [&](size_t) { return client.Request(UniquePayload()); });
    QCOMPARE(sent, Requests - 1);
    QVERIFY(rig.WaitSocketEmpty(60000));
    const size_t drops = rig.ServerSocket().Drops - dropsBefore;
    QVERIFY2(rig.WaitQueued(Cap + 1, 30000), std::to_string(rig.Queued()).c_str());
    rig.Gateway.Signal(SIGUSR1);
    const size_t refused = Requests - Cap - 1 - drops;
    QVERIFY(PollUntil([&] { return QueueFullRefusals(rig, Cap).Requests >= refused; }, 30000));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Refusals told = QueueFullRefusals(rig, Cap);
    QCOMPARE(told.Requests, refused);
    // One line a second at most while they come, and the flush's.
    QVERIFY2(told.Lines >= 1 && told.Lines <= size_t(seconds) + 3,
             qPrintable(QStringLiteral("%1 lines in %2 s").arg(told.Lines).arg(seconds)));

    UdpClient flooder;
    long settled = 0;
    // Only the flood's own requests count: a copy of the check request below, resent when
    // the first was slow to reach the line, may be queued in the next cycle.
    const QByteArray floodHead = LogHex(QByteArray("\xC3\x01", 2));
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        const size_t queuedBefore = rig.Queued(floodHead);
        const size_t refusedBefore = QueueFullRefusals(rig, Cap).Requests;
        const uint64_t cycleDropsBefore = rig.ServerSocket().Drops;
        const size_t flooded = rig.SendPaced(flooder, Flood, [&](size_t i) {
            return RequestDatagram(DistinctAddress(size_t(cycle) * Flood + i), 4000,
                                   QByteArray("\xC3\x01", 2));
        });
        QCOMPARE(flooded, Flood);
        QVERIFY(rig.WaitSocketEmpty(120000));
        const size_t cycleDrops = rig.ServerSocket().Drops - cycleDropsBefore;
        rig.Gateway.Signal(SIGUSR1);
        const auto accounted = [&] {
            return rig.Queued(floodHead) - queuedBefore + QueueFullRefusals(rig, Cap).Requests -
                   refusedBefore + cycleDrops;
        };
        QVERIFY2(PollUntil([&] { return accounted() >= Flood; }, 60000),
                 std::to_string(accounted()).c_str());
        QCOMPARE(accounted(), Flood);
        // The bus, free after the last flush, takes one of them besides the cap's worth.
        const size_t taken = rig.Queued(floodHead) - queuedBefore;
        QVERIFY2(taken == Cap || taken == Cap + 1, std::to_string(taken).c_str());

        rig.Device.ClearSeen();
        int more = 0;
        QVERIFY(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x03"), more));
        const long after = rig.Gateway.RssKb();
        qInfo("cycle %d: resident %ld kB after %zu requests and the flush", cycle, after, Flood);
        if (cycle == 0) settled = after;
        QVERIFY2(!BoundMemory || after <= settled + GrowthAllowedKb,
                 qPrintable(QStringLiteral("%1 kB after cycle %2, %3 kB after the first")
                                .arg(after)
                                .arg(cycle)
                                .arg(settled)));
    }
    QVERIFY(rig.Gateway.Running());
    QCOMPARE(rig.Gateway.Errors(), QStringList());
}

// A sender that floods the gateway with junk as fast as it can must not keep the bus from
// serving another client.
void TestPressure::floodDoesNotStarveBus() {
    GatewayRig rig;
    // Each request is written once: an answer frees the bus at once, with no later answers to
    // wait for.
    rig.Args = {"--reply-timeout", "600000"};
    QVERIFY2(rig.Start(), StartFailed);
    UdpClient first, other;
    // A request on the bus that the device has not answered yet, and another client's request
    // waiting behind it: neither has to get through the flood.
    const QByteArray head = UniquePayload(), next = UniquePayload();
    first.Send(first.Request(head));
    QVERIFY(rig.Device.WaitFor(head, 10000));
    other.Send(other.Request(next));
    QVERIFY(rig.WaitQueued(2, 10000));

    // A receive buffer as a busy service is given holds a backlog of junk that carries the flood
    // over the moments its sender is off the CPU, and the sender runs on two threads: from the
    // gateway's side the flood never lets up.
    if (!rig.Gateway.SetServerReceiveBuffer(4 << 20))
        qWarning("the gateway's receive buffer keeps its size: the flood may let up at times");
    std::atomic<uint64_t> flooded{0};
    const uint64_t dropsBefore = rig.ServerSocket().Drops;
    const auto send = [&flooded](const std::atomic<bool>& stop) {
        const UdpClient junk;
        const QByteArray datagram = junk.Request({});
        while (!stop)
            if (junk.Send(datagram)) ++flooded;
    };
    Background flood(send), more(send);
    // The flood is under way and more than the gateway reads at once: junk waits in its socket,
    // or overflows it.
    QVERIFY(PollUntil(
        [&] {
            const UdpSocketStats socket = rig.ServerSocket();
            return socket.Drops > dropsBefore || socket.RxQueue > uint64_t{64} * 1024;
        },
        30000));

    // The device answers; the bus goes on to the other client's request.
    const uint64_t floodedBefore = flooded;
    const QByteArray headFrame = GatewayFrame("\x11"), nextFrame = GatewayFrame("\x44\x55\x66");
    rig.Device.Write("\x16" + headFrame);
    const bool onLine = rig.Device.WaitFor(next, 60000);
    std::optional<QByteArray> reply;
    if (onLine) {
        rig.Device.Write("\x16" + nextFrame);
        reply = other.Receive(30000);
    }
    const uint64_t floodedMeanwhile = flooded - floodedBefore;
    flood.Finish();
    more.Finish();
    QVERIFY2(onLine, "the waiting request did not reach the bus while the flood lasted");
    QVERIFY2(reply, "no reply while the flood lasted");
    QCOMPARE(*reply, ReplyDatagram(nextFrame));
    QVERIFY2(floodedMeanwhile > 0, "the flood had stopped before the answer came");
    QCOMPARE(first.Receive(10000), std::optional(ReplyDatagram(headFrame)));
    qInfo("%llu junk datagrams sent while the bus served two requests",
          static_cast<unsigned long long>(floodedMeanwhile));
    QVERIFY(rig.Gateway.Running());
}

void TestPressure::stalledOutputBlocksNothing_data() {
    QTest::addColumn<bool>("readAgain");
    QTest::newRow("stalled to the end") << false;
    QTest::newRow("read again") << true;
}

// Standard output is a pipe that nobody reads: requests go on being taken and answered far
// beyond what the pipe holds, SIGTERM still ends the gateway cleanly, and once the pipe is read
// again a line tells how many log lines were lost.
void TestPressure::stalledOutputBlocksNothing() {
    QFETCH(bool, readAgain);
    constexpr size_t Batch = 4096;
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    const OwnedFd readEnd{ends[0]};
    GatewayRig rig;
    rig.Gateway.StdoutFd = ends[1];
    const bool started = rig.Start();
    // The gateway's copy is the only writer, so the pipe ends with it.
    ::close(ends[1]);
    QVERIFY2(started, StartFailed);
    const int capacity = ::fcntl(readEnd.Fd, F_GETPIPE_SZ);
    QVERIFY(capacity > 0);

    // Log lines many times what the pipe holds; to have lines dropped, more than the gateway
    // keeps for a stalled reader too (4 MB), with room to spare.
    const size_t logBytes = readAgain ? size_t(12) << 20 : 16 * size_t(capacity);
    const size_t fill = logBytes / LogBytesPerLongRequest;
    UdpClient client, sender;
    QByteArray request = sender.Request(QByteArray(LongPayload, '\xB7'));
    for (size_t done = 0; done < fill; done += Batch) {
        const size_t n = std::min(Batch, fill - done);
        QVERIFY2(rig.SendPaced(sender, n, [&](size_t) { return request; }) == n,
                 "intake stopped while standard output was stalled");
        QVERIFY(rig.WaitSocketEmpty(60000));
        // Nobody answers them; flushed, so they never meet the queue's cap.
        rig.Gateway.Signal(SIGUSR1);
    }
    int unread = 0;
    QVERIFY(PollUntil(
        [&] { return ::ioctl(readEnd.Fd, FIONREAD, &unread) == 0 && unread >= capacity - 4096; },
        30000));

    int requests = 0;
    for (char i = 1; i <= 5; ++i)
        QVERIFY2(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame(QByteArray(1, i)),
                              requests),
                 "no answer while standard output was stalled");

    std::optional<PipeReader> reader;
    if (readAgain) {
        reader.emplace(readEnd.Fd);
        static const std::regex note(
            R"(^! (\d+) log lines dropped: standard output did not keep up$)");
        std::smatch m;
        const auto told = [&] {
            for (const std::string& line : reader->Notes())
                if (std::regex_match(line, m, note)) return std::stoul(m[1]);
            return 0ul;
        };
        QVERIFY2(PollUntil([&] { return told() > 0; }, 120000),
                 "no line tells of the lines dropped");
    }
    rig.Gateway.Signal(SIGTERM);
    QCOMPARE(rig.Gateway.WaitExit(30000), 0);
    QCOMPARE(rig.Gateway.Errors(), QStringList());
}

// Reloads (SIGHUP) under traffic keep the UDP socket: a program that tries to take the port all
// the while never gets it, and every datagram sent meanwhile reaches intake.
void TestPressure::reloadKeepsPort() {
    constexpr int Reloads = 20;
    GatewayRig rig;
    // Every request that arrives is counted in the queue, however many the reloads take.
    rig.Args = {"--queue-cap", "0"};
    QVERIFY2(rig.Start(), StartFailed);
    UdpClient client, sender;
    int exchanged = 0;
    QVERIFY(rig.Exchange(client, rig.Device, UniquePayload(), GatewayFrame("\x01"), exchanged));
    const unsigned long socket = rig.Gateway.ServerSocketInode();
    const uint64_t dropsBefore = rig.ServerSocket().Drops;

    std::atomic<int> taken{0};
    Background squatter([&taken](const std::atomic<bool>& stop) {
        while (!stop) {
            const int fd = BindServerPort();
            if (fd >= 0) {
                ++taken;
                ::close(fd);
            }
            std::this_thread::yield();
        }
    });
    std::atomic<size_t> sent{0};
    Background traffic([&](const std::atomic<bool>& stop) {
        for (uint32_t i = 0; !stop; ++i) {
            if (sender.Send(sender.Request(Counter('\xC7', i)))) ++sent;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    size_t probes = 0;
    for (int reload = 0; reload < Reloads; ++reload) {
        rig.Gateway.Signal(SIGHUP);
        // Two requests after the signal, the second sent once the first is in: the reload has
        // been handled before the second is read.
        for (int i = 0; i < 2; ++i)
            QVERIFY2(SendUntilQueued(rig, client, UniquePayload(), probes),
                     qPrintable(QStringLiteral("reload %1: intake lost (the port was taken %2 "
                                               "times)")
                                    .arg(reload)
                                    .arg(taken.load())));
    }
    traffic.Finish();
    squatter.Finish();
    QCOMPARE(taken.load(), 0);
    QCOMPARE(rig.Gateway.ServerSocketInode(), socket);

    QVERIFY(rig.WaitSocketEmpty(30000));
    const uint64_t drops = rig.ServerSocket().Drops - dropsBefore;
    const size_t expected = size_t(exchanged) + probes + sent;
    QVERIFY2(PollUntil([&] { return rig.Queued() + drops >= expected; }, 60000),
             qPrintable(QStringLiteral("%1 of %2 requests in, %3 dropped by the kernel")
                            .arg(rig.Queued())
                            .arg(expected)
                            .arg(drops)));
    QVERIFY(rig.Queued() <= expected);
    qInfo("%zu requests during %d reloads, %llu dropped by the kernel", expected, Reloads,
          static_cast<unsigned long long>(drops));
    QVERIFY(rig.Gateway.Running());
    QCOMPARE(rig.Gateway.Errors(), QStringList());
}

// A service that cannot have its port is deaf: it ends, saying why, so its manager can start it
// again.
void TestPressure::portTakenAtStart() {
    const OwnedFd held{BindServerPort()};
    QVERIFY2(held.Fd >= 0, "UDP port 3776 is held by another program");
    GatewayRig rig;
    QVERIFY(rig.Gateway.Start({QStringLiteral("-c") + rig.DevicePath}));
    QCOMPARE(rig.Gateway.WaitExit(60000), 1);
    const QString errors = rig.Gateway.Errors().join(u'\n');
    QVERIFY2(errors.contains(QLatin1String("Could not bind")), qPrintable(errors));
}

// The device vanishes while a request waits for its answer and a new one appears at the same
// path: with no word from the operator, the port opens again and the request is written to it.
void TestPressure::deviceComesBack() {
    QTemporaryDir links;
    const QString link = links.path() + QStringLiteral("/bus");
    TestPty first;
    QVERIFY(RelinkDevice(link, first.DevicePath()));
    GatewayRig rig(link);
    // No resend at a timeout within the test: a write to the new device is the reopening's.
    rig.Args = {"--reply-timeout", "600000"};
    QVERIFY2(rig.Start(), StartFailed);
    UdpClient client;
    int requests = 0;
    QVERIFY(rig.Exchange(client, first, UniquePayload(), GatewayFrame("\x01"), requests));

    const QByteArray payload = UniquePayload();
    client.Send(client.Request(payload));
    QVERIFY(first.WaitFor(payload, 10000));
    first.CloseMaster();
    const auto failed = [&] {
        return CountLines(rig.Gateway.StdoutPath().toStdString(), [](const std::string& l) {
            return l.rfind("! Serial port ", 0) == 0 && l.find(" failed: ") != std::string::npos &&
                   EndsWith(l, "; waiting for it to come back");
        });
    };
    const auto openAgain = [&] {
        return CountLines(rig.Gateway.StdoutPath().toStdString(), [&](const std::string& l) {
            return l == "! Serial port " + link.toStdString() + " is open again";
        });
    };
    // Reported once on standard error, as any failure of the line.
    QVERIFY(PollUntil(
        [&] {
            return CountLinesWithPrefix(rig.Gateway.StderrPath().toStdString(),
                                        "quorvane: Serial port ") > 0;
        },
        15000));

    // While it waits for the device, the gateway is as good as idle.
    const uint64_t cpuBefore = rig.Gateway.CpuNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = double(rig.Gateway.CpuNs() - cpuBefore) / 1e9;
    QVERIFY2(used < 0.3, qPrintable(QStringLiteral("%1 s of CPU in 1 s").arg(used)));

    TestPty second;
    QVERIFY(RelinkDevice(link, second.DevicePath()));
    QVERIFY2(second.WaitFor(payload, 30000), "the waiting request did not reach the new device");
    const QByteArray frame = GatewayFrame("\x21\x22\x23");
    second.Write("\x16" + frame);
    const auto reply = client.Receive(10000);
    QVERIFY(reply);
    QCOMPARE(*reply, ReplyDatagram(frame));
    QVERIFY(PollUntil([&] { return failed() > 0 && openAgain() > 0; }, 10000));
    QCOMPARE(failed(), size_t(1));
    QCOMPARE(openAgain(), size_t(1));
    QVERIFY(rig.Gateway.Running());
}

// A device missing when the gateway starts is opened when it appears, and the request that
// waited for it is written to it.
void TestPressure::deviceMissingAtStart() {
    QTemporaryDir links;
    const QString link = links.path() + QStringLiteral("/bus");
    GatewayRig rig(link);
    rig.Args = {"--reply-timeout", "600000"};
    QVERIFY2(rig.Start(true), StartFailed);
    // Ready means the UDP port is bound; the port's error may be written just after.
    QVERIFY2(PollUntil([&] { return rig.Gateway.Errors().join(u'\n').contains(link); }, 10000),
             qPrintable(rig.Gateway.Errors().join(u'\n')));

    UdpClient client;
    const QByteArray payload = UniquePayload();
    client.Send(client.Request(payload));
    QVERIFY(rig.WaitQueued(1, 10000));
    TestPty device;
    QVERIFY(RelinkDevice(link, device.DevicePath()));
    QVERIFY2(device.WaitFor(payload, 30000), "the waiting request did not reach the new device");
    const QByteArray frame = GatewayFrame("\x31\x32");
    device.Write("\x16" + frame);
    const auto reply = client.Receive(10000);
    QVERIFY(reply);
    QCOMPARE(*reply, ReplyDatagram(frame));
    QVERIFY(PollUntil(
        [&] {
            return CountLinesWithPrefix(rig.Gateway.StdoutPath().toStdString(),
                                        "! Serial port " + link.toStdString() + " is open again") ==
                   1;
        },
        10000));
    QVERIFY(rig.Gateway.Running());
}

QTEST_GUILESS_MAIN(TestPressure)
#include "tst_pressure.moc"
