/*
 * Implements the loopback HTTP clients on plain sockets, all parsing replies with TakeAnswer.
 * HttpProbe::Fetch reads a blocking socket, Curl parses the output that curl -i printed, and
 * RawHttpClient reads a non-blocking socket while WaitUntil runs the event loop. The raw client
 * keeps bytes not yet taken as an answer in Received. Pump sets its Ended flag at end of stream or
 * on a hard error, and both Answer and Closed go through Pump, so waiting for an answer can also
 * discover the close.
 */
#include "TestHttp.h"

#include "Wait.h"

#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The head ends at the first blank line, and the body must be complete too. For example, with the
// head ending at index 40 and Content-Length 5, the buffer needs 49 bytes; those are removed and
// anything after them stays for the next answer.
std::optional<HttpAnswer> TakeAnswer(QByteArray& bytes, bool toHead) {
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0) return std::nullopt;
    const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
    HttpAnswer answer;
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2) return std::nullopt;
    answer.Status = statusLine[1].toInt();
    // Lines come from splitting on '\n', so trimming drops each '\r'. A repeated header name keeps
    // only its last value in the map.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        answer.Headers.insert(lines[i].left(colon).trimmed().toLower(),
                              lines[i].mid(colon + 1).trimmed());
    }
    // A missing or unreadable Content-Length counts as 0, giving an empty body.
    const qsizetype length = toHead ? 0 : answer.Headers.value("content-length").toLongLong();
    if (bytes.size() < headEnd + 4 + length) return std::nullopt;
    answer.Body = bytes.mid(headEnd + 4, length);
    bytes.remove(0, headEnd + 4 + length);
    return answer;
}

std::optional<double> MetricSample(const QByteArray& metrics, const QByteArray& series) {
    for (const QByteArray& line : metrics.split('\n'))
        if (line.startsWith(series + ' ')) return line.mid(series.size() + 1).toDouble();
    return std::nullopt;
}

namespace {

sockaddr_in Ipv4(quint32 address, quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// A socket that closes with its scope.
struct OwnedFd {
    int Value;
    ~OwnedFd() {
        if (Value >= 0) ::close(Value);
    }
};

} // namespace

// Port 0 makes the kernel pick a free port, which getsockname reads back. The socket closes on
// return, freeing the port, and any failure yields 0.
quint16 HttpProbe::FreePort() {
    const OwnedFd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in a = Ipv4(INADDR_LOOPBACK, 0);
    socklen_t len = sizeof a;
    if (s.Value < 0 || ::bind(s.Value, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.Value, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Binding From with port 0 fixes only the source address and leaves the source port to the kernel.
std::optional<HttpAnswer> HttpProbe::Fetch(const QByteArray& path, int timeoutMs) const {
    const OwnedFd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in local = Ipv4(From, 0);
    const sockaddr_in server = Ipv4(INADDR_LOOPBACK, Port);
    if (s.Value < 0 ||
        ::bind(s.Value, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s.Value, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return std::nullopt;
    const QByteArray get =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE. A partial send counts as
    // failure.
    if (::send(s.Value, get.constData(), size_t(get.size()), MSG_NOSIGNAL) != get.size())
        return std::nullopt;
    QByteArray received;
    char buf[16384];
    for (;;) {
        pollfd p{s.Value, POLLIN, 0};
        // Each poll gets the full timeoutMs, so the limit applies to each wait for data, not to
        // the whole fetch.
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        const ssize_t n = ::recv(s.Value, buf, sizeof buf, 0);
        if (n > 0) received.append(buf, n);
        // Parsing after every read returns the answer as soon as it is whole, without waiting for
        // the server to close.
        if (std::optional<HttpAnswer> answer = TakeAnswer(received)) return answer;
        if (n <= 0 && errno != EINTR) return std::nullopt;
    }
}

std::optional<double> HttpProbe::Read(const QByteArray& series) const {
    const std::optional<HttpAnswer> answer = Fetch("/metrics");
    if (!answer || answer->Status != 200) return std::nullopt;
    return MetricSample(answer->Body, series);
}

bool HaveCurl() {
    return !QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty();
}

std::optional<HttpAnswer> Curl(const QStringList& args, int timeoutMs) {
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{"-sS", "-i", "--max-time", QString::number(timeoutMs / 1000)} + args);
    if (!WaitUntil([&] { return curl.state() == QProcess::NotRunning; }, timeoutMs + 5000))
        return std::nullopt;
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        qWarning("curl %s: %s", qPrintable(args.join(u' ')), curl.readAllStandardError().data());
        return std::nullopt;
    }
    QByteArray out = curl.readAllStandardOutput();
    // Only an exact "-I" argument, which makes curl send HEAD, tells TakeAnswer to ignore
    // Content-Length.
    return TakeAnswer(out, args.contains(QStringLiteral("-I")));
}

// O_NONBLOCK is set only after connect, so connect itself blocks. Any failed step closes the
// socket, leaving Connected() false.
RawHttpClient::RawHttpClient(quint16 port, const QHostAddress& from) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from.toIPv4Address());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the system completes the handshake itself, whether or not the server has
    // taken the connection yet.
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::fcntl(Fd, F_SETFL, O_NONBLOCK) != 0)
        Close();
}

RawHttpClient::~RawHttpClient() {
    Close();
}

void RawHttpClient::Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}

// Reads until the socket would block, retrying on EINTR. End of stream or any other error sets
// Ended, after which nothing more is read.
void RawHttpClient::Pump() {
    char buf[65536];
    while (Fd >= 0 && !Ended) {
        const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
        if (n > 0) {
            Received.append(buf, n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            Ended = true;
        } else if (errno == EAGAIN) {
            break;
        }
    }
}

bool RawHttpClient::Closed() {
    Pump();
    return Ended;
}

// The predicate returns false on EAGAIN, so WaitUntil retries later. It returns true once
// everything is sent or on a hard error, and success is judged by the byte count.
bool RawHttpClient::Send(QByteArrayView bytes, int timeoutMs) {
    qsizetype sent = 0;
    (void)WaitUntil(
        [&] {
            while (Fd >= 0 && sent < bytes.size()) {
                const ssize_t n =
                    ::send(Fd, bytes.data() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
                if (n < 0) return errno != EAGAIN && errno != EINTR;
                sent += n;
            }
            return true;
        },
        timeoutMs);
    return sent == bytes.size();
}

// Stopping on Ended without a whole answer returns nothing at once instead of waiting out the
// timeout.
std::optional<HttpAnswer> RawHttpClient::Answer(int timeoutMs, bool toHead) {
    std::optional<HttpAnswer> answer;
    (void)WaitUntil(
        [&] {
            Pump();
            answer = TakeAnswer(Received, toHead);
            return answer || Ended;
        },
        timeoutMs);
    return answer;
}

bool RawHttpClient::WaitClosed(int timeoutMs) {
    return WaitUntil([&] { return Closed(); }, timeoutMs);
}
