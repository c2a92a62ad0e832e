#include "HttpEndpoint.h"

#include <QDateTime>
#include <QLocale>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

#include <sys/socket.h>

namespace {

// What an answer depends on in a request head.
struct HttpRequest {
    int Refusal = 0; // the status the request is refused with; 0 when it can be served
    QByteArray Method;
    QByteArray Path;    // the target up to a '?'
    bool Body = false;  // a body is announced, which is never read
    bool Close = false; // the connection ends after the answer
    QByteArray Length;  // the Content-Length given, to tell a second, different one
};

bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool IsToken(QByteArrayView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Bytes of a header value: no control characters but the tab.
bool IsFieldChar(char c) {
    return c == '\t' || (uchar(c) >= 0x20 && c != 0x7f);
}

// "METHOD target HTTP/1.x" with single spaces; a target of visible characters only, taken as
// it comes (no percent-decoding: /%6detrics is not /metrics).
void ParseRequestLine(QByteArrayView line, HttpRequest& request) {
    const qsizetype methodEnd = line.indexOf(' ');
    const qsizetype targetEnd = methodEnd < 0 ? -1 : line.indexOf(' ', methodEnd + 1);
    if (targetEnd < 0) {
        request.Refusal = 400;
        return;
    }
    const QByteArrayView method = line.first(methodEnd);
    const QByteArrayView target = line.sliced(methodEnd + 1, targetEnd - methodEnd - 1);
    const QByteArrayView version = line.sliced(targetEnd + 1);
    const bool visible =
        std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!IsToken(method) || target.isEmpty() || !visible || version.size() != 8 ||
        !version.startsWith("HTTP/") || !IsDigit(version[5]) || version[6] != '.' ||
        !IsDigit(version[7])) {
        request.Refusal = 400;
        return;
    }
    if (version[5] != '1') {
        request.Refusal = 505;
        return;
    }
    request.Method = method.toByteArray();
    const qsizetype query = target.indexOf('?');
    request.Path = (query < 0 ? target : target.first(query)).toByteArray();
    // HTTP/1.0 closes after each answer; later minor versions keep the connection as 1.1 does.
    request.Close = version[7] == '0';
}

// "name: value"; what the answer depends on goes into request.
void ParseHeader(QByteArrayView line, HttpRequest& request) {
    const qsizetype colon = line.indexOf(':');
    // A name that is no token also covers a space before the colon and a folded line.
    const QByteArrayView name = line.first(std::max<qsizetype>(colon, 0));
    const QByteArrayView value = line.sliced(colon + 1).trimmed();
    if (!IsToken(name) || !std::all_of(value.begin(), value.end(), IsFieldChar)) {
        request.Refusal = 400;
        return;
    }
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        const bool number = !value.isEmpty() && std::all_of(value.begin(), value.end(), IsDigit);
        if (!number || (!request.Length.isNull() && request.Length != value)) {
            request.Refusal = 400;
            return;
        }
        request.Length = value.toByteArray();
        request.Body = request.Body ||
                       std::any_of(value.begin(), value.end(), [](char c) { return c != '0'; });
    } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
        request.Body = true;
    } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
        for (const QByteArray& option : value.toByteArray().split(','))
            if (option.trimmed().compare("close", Qt::CaseInsensitive) == 0) request.Close = true;
    }
}

// A whole head: the request line, then header lines, each ending in CRLF or LF.
HttpRequest ParseHead(const QByteArray& head) {
    HttpRequest request;
    QList<QByteArray> lines = head.split('\n');
    lines.removeLast(); // after the blank line's LF
    lines.removeLast(); // the blank line
    if (lines.isEmpty()) {
        request.Refusal = 400;
        return request;
    }
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) line.chop(1);
        if (line.contains('\r')) request.Refusal = 400;
    }
    if (request.Refusal == 0) ParseRequestLine(lines.first(), request);
    for (qsizetype i = 1; i < lines.size() && request.Refusal == 0; ++i)
        ParseHeader(lines[i], request);
    return request;
}

QByteArray Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

// What a refusal says: its status in words.
HttpEndpoint::Response RefusalPage(int status) {
    HttpEndpoint::Response response{
        "text/plain; charset=utf-8", QByteArray::number(status) + ' ' + Reason(status) + '\n', {}};
    if (status == 405)
        response.Headers.append(std::pair<QByteArray, QByteArray>("Allow", "GET, HEAD"));
    return response;
}

// The status line and the headers, then the body unless the request was HEAD.
QByteArray Message(int status, const HttpEndpoint::Response& response, bool withBody, bool close) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + Reason(status) + "\r\n";
    out += "Date: " +
           QLocale::c()
               .toString(QDateTime::currentDateTimeUtc(), u"ddd, dd MMM yyyy hh:mm:ss 'GMT'")
               .toLatin1() +
           "\r\n";
    if (!response.ContentType.isEmpty()) out += "Content-Type: " + response.ContentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.Body.size()) + "\r\n";
    // Whatever a page holds, a browser runs and loads only what the endpoint itself serves, and
    // takes each answer for the type it is said to be.
    out += "Content-Security-Policy: default-src 'self'\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : response.Headers)
        out += name + ": " + value + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (withBody) out += response.Body;
    return out;
}

} // namespace

// One client's connection: it reads one request head at a time, never more than MaxHeadBytes
// of it, and reads nothing more while its answer is on the way out, so a client that sends
// faster than it reads waits in its own socket's buffers, not in the gateway's memory.
class HttpEndpoint::Connection : public QObject {
public:
    Connection(HttpEndpoint* server, QTcpSocket* socket);

private:
    void ReadRequests();
    // Where the head at the front of Head ends (after its blank line), or -1 while it does not.
    qsizetype HeadEnd();
    void Send(const QByteArray& message, bool close);
    void Written();
    void Drop();

    void Expire();

    HttpEndpoint* Server;
    QTcpSocket* Socket;
    QHostAddress Peer;
    // Until a whole request that is served has come in, and then until its answer has been
    // handed to the system: its expiry closes the connection. A refused request does not
    // restart it, nor does its answer.
    QTimer Deadline;
    // The connection's whole life.
    QTimer Life;
    QByteArray Head;
    qsizetype Scanned = 0; // from where Head may still hold the end of a head
    bool Answering = false;
    bool Paced = false;  // a request waits until its address may be served its page again
    bool Served = false; // the last request answered was served a page
    bool CloseAfterAnswer = false;
    bool Dropped = false;
};

HttpEndpoint::Connection::Connection(HttpEndpoint* server, QTcpSocket* socket)
    : QObject(server), Server(server), Socket(socket), Peer(socket->peerAddress()) {
    Socket->setParent(this);
    ++Server->Open;
    ++Server->OpenFrom[Peer];
    Socket->setReadBufferSize(MaxHeadBytes);
    Deadline.setSingleShot(true);
    Deadline.setInterval(server->IdleTimeoutMs);
    connect(&Deadline, &QTimer::timeout, this, &Connection::Drop);
    Life.setSingleShot(true);
    Life.setInterval(server->LifeMs);
    connect(&Life, &QTimer::timeout, this, &Connection::Expire);
    connect(Socket, &QTcpSocket::readyRead, this, &Connection::ReadRequests);
    connect(Socket, &QTcpSocket::bytesWritten, this, &Connection::Written);
    connect(Socket, &QTcpSocket::disconnected, this, &Connection::Drop);
    connect(Socket, &QTcpSocket::errorOccurred, this, &Connection::Drop);
    Deadline.start();
    Life.start();
}

void HttpEndpoint::Connection::ReadRequests() {
    if (Dropped || Answering || Paced) return;
    Head += Socket->read(MaxHeadBytes - Head.size());
    const qsizetype end = HeadEnd();
    if (end < 0) {
        if (Head.size() >= MaxHeadBytes) Send(Message(431, RefusalPage(431), true, true), true);
        return;
    }
    // A page asked for again too soon waits here, and is built afresh when its turn comes.
    const HttpRequest asked = ParseHead(Head.left(end));
    if (asked.Refusal == 0 && !asked.Body && (asked.Method == "GET" || asked.Method == "HEAD")) {
        if (const qint64 waitMs = Server->WaitBeforeServing(Peer, asked.Path); waitMs > 0) {
            Paced = true;
            QTimer::singleShot(int(waitMs), this, [this] {
                Paced = false;
                ReadRequests();
            });
            return;
        }
    }
    bool close = false;
    const QByteArray answer = Server->Answer(Head.left(end), &close, &Served);
    Head.remove(0, end);
    Scanned = 0;
    // The client has as long to take a page as it had to send the request; a refusal has to go
    // out within the time the connection had left.
    if (Served) Deadline.start();
    Send(answer, close);
}

qsizetype HttpEndpoint::Connection::HeadEnd() {
    // Empty lines before a request line are ignored, as HTTP/1.1 asks.
    while (Head.startsWith('\n') || Head.startsWith("\r\n"))
        Head.remove(0, Head.startsWith('\n') ? 1 : 2);
    for (qsizetype lf = Head.indexOf('\n', Scanned); lf >= 0; lf = Head.indexOf('\n', lf + 1)) {
        if (Head.mid(lf + 1, 1) == "\n") return lf + 2;
        if (Head.mid(lf + 1, 2) == "\r\n") return lf + 3;
    }
    Scanned = std::max<qsizetype>(0, Head.size() - 2);
    return -1;
}

void HttpEndpoint::Connection::Send(const QByteArray& message, bool close) {
    Answering = true;
    CloseAfterAnswer = close;
    Socket->write(message);
}

void HttpEndpoint::Connection::Written() {
    if (!Answering || Socket->bytesToWrite() > 0) return;
    Answering = false;
    if (CloseAfterAnswer) {
        Drop();
        return;
    }
    if (Served) Deadline.start();
    // A request that came in behind the one answered.
    ReadRequests();
}

// At the end of its life a connection is closed, after the answer on its way, if any: the
// client sees a whole answer, then the close, as after any persistent connection's end.
void HttpEndpoint::Connection::Expire() {
    if (Answering)
        CloseAfterAnswer = true;
    else
        Drop();
}

// Closes the connection at once. After a last answer that has been handed to the system, the
// system still delivers it; an answer that the client did not take in time is thrown away.
void HttpEndpoint::Connection::Drop() {
    if (Dropped) return;
    Dropped = true;
    --Server->Open;
    if (--Server->OpenFrom[Peer] <= 0) Server->OpenFrom.remove(Peer);
    Deadline.stop();
    Life.stop();
    disconnect(Socket, nullptr, this, nullptr);
    Socket->abort();
    deleteLater();
}

HttpEndpoint::HttpEndpoint(QObject* parent) : QObject(parent), Server(new QTcpServer(this)) {
    Age.start();
    Server->setProxy(QNetworkProxy::NoProxy);
    connect(Server, &QTcpServer::newConnection, this, &HttpEndpoint::Accept);
    Route("/metrics", [this] {
        return Response{
            "text/plain; version=0.0.4; charset=utf-8", Body ? Body() : QByteArray(), {}};
    });
}

HttpEndpoint::~HttpEndpoint() = default;

void HttpEndpoint::Route(const QByteArray& path, Page page) {
    Routes[path] = std::move(page);
    LastBuilt.erase(path);
}

qint64 HttpEndpoint::WaitBeforeServing(const QHostAddress& peer, const QByteArray& path) {
    if (MaxPageAgeMs <= 0 || Routes.find(path) == Routes.end()) return 0;
    const qint64 now = Age.elapsed();
    const auto key = std::make_pair(peer, path);
    if (const auto next = NextServing.constFind(key); next != NextServing.cend() && *next > now)
        return *next - now;
    if (NextServing.size() >= qsizetype(MaxConnections) * 64)
        NextServing.removeIf([now](auto entry) { return entry.value() <= now; });
    NextServing.insert(key, now + MaxPageAgeMs);
    return 0;
}

// A page that fails is not kept: the next request builds it again.
HttpEndpoint::Response HttpEndpoint::PageAt(const QByteArray& path, const Page& page) const {
    if (MaxPageAgeMs <= 0) return page();
    const auto last = LastBuilt.find(path);
    if (last != LastBuilt.end() && Age.elapsed() - last->second.AtMs < MaxPageAgeMs)
        return last->second.Page;
    Built built{page(), Age.elapsed()};
    return LastBuilt.insert_or_assign(path, std::move(built)).first->second.Page;
}

void HttpEndpoint::Listen(const QHostAddress& address, quint16 port) {
    if (!Server->listen(address, port))
        throw std::runtime_error(QStringLiteral("Could not serve metrics on %1:%2: %3")
                                     .arg(address.toString())
                                     .arg(port)
                                     .arg(Server->errorString())
                                     .toStdString());
}

quint16 HttpEndpoint::Port() const {
    return Server->serverPort();
}

void HttpEndpoint::Accept() {
    while (QTcpSocket* socket = Server->nextPendingConnection()) {
        if (Open >= MaxConnections ||
            OpenFrom.value(socket->peerAddress()) >= MaxConnectionsPerAddress) {
            Refuse(socket);
            continue;
        }
        new Connection(this, socket);
    }
}

// Answers 503 and closes at once. A fresh socket takes so short an answer whole; a request
// already there is read first (as much as a head may be), so that the system closes the
// connection in order instead of resetting it, which may lose the answer on its way.
void HttpEndpoint::Refuse(QTcpSocket* socket) {
    socket->write(Message(503, RefusalPage(503), true, true));
    socket->flush();
    char discard[MaxHeadBytes];
    (void)::recv(int(socket->socketDescriptor()), discard, sizeof discard, MSG_DONTWAIT);
    socket->abort();
    socket->deleteLater();
}

QByteArray HttpEndpoint::Answer(const QByteArray& head, bool* close, bool* served) const {
    *served = false;
    HttpRequest request = ParseHead(head);
    const bool headOnly = request.Method == "HEAD";
    if (request.Refusal == 0 && request.Method != "GET" && !headOnly) request.Refusal = 405;
    if (request.Refusal == 0 && request.Body) request.Refusal = 413;
    // A body that is not read leaves the connection out of step with the client.
    *close = request.Close || request.Body || (request.Refusal != 0 && request.Refusal != 405);
    if (request.Refusal != 0)
        return Message(request.Refusal, RefusalPage(request.Refusal), !headOnly, *close);
    const auto route = Routes.find(request.Path);
    if (route == Routes.end()) return Message(404, RefusalPage(404), !headOnly, *close);
    try {
        QByteArray message = Message(200, PageAt(route->first, route->second), !headOnly, *close);
        *served = true;
        return message;
    } catch (...) {
        // A page that fails is answered, and nothing of it reaches the event loop.
        *close = true;
        return Message(500, RefusalPage(500), !headOnly, *close);
    }
}
