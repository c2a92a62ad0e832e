#pragma once

// Clients of the metrics endpoint on loopback: curl as people and Prometheus use it, and a raw
// TCP connection that sends exactly the bytes it is given, as a hostile client does, both of
// which wait while the event loop runs, so an endpoint in the test's own process keeps
// answering; and a probe that blocks its own thread, for benchmarks that fetch from threads of
// their own while a gateway process serves.

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QMap>
#include <QStringList>

#include <optional>

// One answer as it came over the wire.
struct HttpAnswer {
    int Status = 0;
    QMap<QByteArray, QByteArray> Headers; // names in lower case
    QByteArray Body;
};

// Takes the first whole answer off the front of bytes (an answer to HEAD has no body, whatever
// its Content-Length says); nothing while it is not complete.
std::optional<HttpAnswer> TakeAnswer(QByteArray& bytes, bool toHead = false);

// Runs curl with args (it adds -sS -i and a time limit) while the event loop runs: the answer
// that it printed, or nothing when curl failed or did not end within timeoutMs.
std::optional<HttpAnswer> Curl(const QStringList& args, int timeoutMs = 30000);

// Whether curl can be run here.
bool HaveCurl();

// The value of one sample line of a metrics text, "name{labels} value", its name and labels
// written as the endpoint writes them.
std::optional<double> MetricSample(const QByteArray& metrics, const QByteArray& series);

// Fetches from an endpoint on 127.0.0.1, one connection a fetch, blocking the calling thread
// (any thread; no event loop). from: the loopback address it connects from (host byte order),
// so probes from several addresses are not held to the endpoint's connections of one address.
class HttpProbe {
public:
    explicit HttpProbe(quint16 port, quint32 from = 0x7F000001u) : Port(port), From(from) {}

    // A TCP port on 127.0.0.1 that nothing holds right now, for an endpoint to serve on.
    static quint16 FreePort();
    // The answer to GET path, or nothing when it did not come whole within timeoutMs.
    std::optional<HttpAnswer> Fetch(const QByteArray& path, int timeoutMs = 5000) const;
    // The value of a series of /metrics; nothing when the endpoint did not answer or has no
    // such series.
    std::optional<double> Read(const QByteArray& series) const;

private:
    quint16 Port;
    quint32 From;
};

class RawHttpClient {
public:
    // Connects to port on 127.0.0.1 from the loopback address from (127.0.0.1 unless named).
    explicit RawHttpClient(quint16 port, const QHostAddress& from = QHostAddress::LocalHost);
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool Connected() const { return Fd >= 0; }
    // Sends all of bytes while the event loop runs; false when the connection ends or the
    // system takes no more within timeoutMs.
    bool Send(QByteArrayView bytes, int timeoutMs = 10000);
    // The next answer, once it has come within timeoutMs.
    std::optional<HttpAnswer> Answer(int timeoutMs, bool toHead = false);
    // Waits until the other side has closed the connection (its end of stream or a reset).
    bool WaitClosed(int timeoutMs);
    bool Closed();
    // Closes this side.
    void Close();

    // What has come and is not taken as an answer yet.
    QByteArray Received;

private:
    void Pump();
    int Fd = -1;
    bool Ended = false;
};
