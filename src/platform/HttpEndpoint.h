#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <functional>
#include <map>
#include <utility>

class QTcpServer;
class QTcpSocket;

// A small HTTP/1.1 endpoint of read-only pages on the event loop of its thread: GET and HEAD of the
// paths routed (exactly, a query after '?' aside), 405 for any other method, 404 for any other
// path. Whoever reaches the port may be hostile, so nothing it sends can grow without bound: a
// connection holds at most one request head of MaxHeadBytes and one answer at a time, request
// bodies are refused without being read, at most MaxConnections are open at once and
// MaxConnectionsPerAddress of one client address (one more is answered 503 and closed at once),
// a connection that has not been served a page within IdleTimeoutMs of connecting or of its
// last page is closed, and none lives longer than LifeMs. Every answer forbids a browser to load
// anything from elsewhere or to guess another content type than the one given.
//
// So no client can keep the monitoring out: one address holds at most a quarter of the
// connections, and a connection that is not served pages (a refused request does not count as
// one: a HEAD of a path not served every few seconds would otherwise keep it for ever) soon
// gives its place back, as does any connection after LifeMs.
class HttpEndpoint : public QObject {
    Q_OBJECT
public:
    struct Response {
        QByteArray ContentType;
        QByteArray Body;
        // Sent after the content type and the length, each as "name: value".
        QList<std::pair<QByteArray, QByteArray>> Headers;
    };
    using Page = std::function<Response()>;

    static constexpr int MaxConnections = 16;
    static constexpr int MaxConnectionsPerAddress = 4;
    // The request line and the headers together, the blank line that ends them included.
    static constexpr qsizetype MaxHeadBytes = qsizetype(8) * 1024;
    static constexpr int DefaultIdleTimeoutMs = 10000;
    static constexpr int DefaultLifeMs = 60000;

    explicit HttpEndpoint(QObject* parent = nullptr);
    ~HttpEndpoint() override;

    // The Prometheus text served at /metrics.
    std::function<QByteArray()> Body;
    // Applies to the connections accepted from then on.
    int IdleTimeoutMs = DefaultIdleTimeoutMs;
    // How long a connection may stay open, whatever it sends; then it is closed once its answer
    // (if one is on the way) has gone out. Applies to the connections accepted from then on.
    int LifeMs = DefaultLifeMs;

    // A page built less than this long ago is served again rather than built anew (0: each
    // request builds its page). However many clients scrape, a page then costs the loop one
    // build a period; its figures are at most that old, which a scraper polling every few
    // seconds, or a status page refreshed once a second, does not notice. And one client
    // address is served a page at most once a period: one that asks again sooner waits for the
    // next build, so clients asking back to back cost the loop the sending of a page a period
    // each, not one a request.
    int MaxPageAgeMs = 0;

    // Serves page at path (from '/' up to a '?'), in place of whatever was served there.
    void Route(const QByteArray& path, Page page);
    // Throws std::runtime_error when the address and port cannot be bound.
    void Listen(const QHostAddress& address, quint16 port);
    // The port listened on: the one the system chose when Listen was given port 0.
    quint16 Port() const;

private:
    class Connection;
    friend class Connection;

    void Accept();
    void Refuse(QTcpSocket* socket);
    // The answer to one request head, whether the connection must end after it, and whether a
    // page was served (200) rather than the request refused.
    QByteArray Answer(const QByteArray& head, bool* close, bool* served) const;

    // The page at a route as last built, and when (on Age's clock).
    struct Built {
        Response Page;
        qint64 AtMs = 0;
    };
    Response PageAt(const QByteArray& path, const Page& page) const;
    // How long peer must wait before it is served the page at path again (0: now, and from now
    // on it waits a period).
    qint64 WaitBeforeServing(const QHostAddress& peer, const QByteArray& path);

    QTcpServer* Server;
    std::map<QByteArray, Page> Routes;
    mutable std::map<QByteArray, Built> LastBuilt;
    QElapsedTimer Age;
    // When an address may next be served a page (on Age's clock); those past are cleared out
    // once there are many.
    QHash<std::pair<QHostAddress, QByteArray>, qint64> NextServing;
    int Open = 0;
    // Connections open by client address; only addresses with one.
    QHash<QHostAddress, int> OpenFrom;
};
