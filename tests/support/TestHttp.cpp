#include "TestHttp.h"

#include "Wait.h"

#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::optional<HttpAnswer> TakeAnswer(QByteArray& bytes, bool toHead) {
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0) return std::nullopt;
    const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
    HttpAnswer answer;
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2) return std::nullopt;
    answer.Status = statusLine[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        answer.Headers.insert(lines[i].left(colon).trimmed().toLower(),
                              lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = toHead ? 0 : answer.Headers.value("content-length").toLongLong();
    if (bytes.size() < headEnd + 4 + length) return std::nullopt;
    answer.Body = bytes.mid(headEnd + 4, length);
    bytes.remove(0, headEnd + 4 + length);
    return answer;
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
    return TakeAnswer(out, args.contains(QStringLiteral("-I")));
}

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
