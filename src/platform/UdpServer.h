#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

// The gateway's UDP server: listens on its bindings while active and hands every datagram of at
// most BufferSize bytes to OnDatagram, with the IPv4 address it came from, on the thread that
// runs its event loop.
class UdpServer : public QObject {
    Q_OBJECT
public:
    struct Binding {
        QHostAddress Address;
        quint16 Port = 0;
    };
    // The datagram (valid for the call only) and the IPv4 address (host byte order) it came
    // from.
    using DatagramEvent =
        std::function<void(QByteArrayView datagram, std::optional<uint32_t> sender)>;

    static constexpr int BufferSize = 8192;
    // Datagrams read in one go; more wait for the next pass of the event loop, so that a flood
    // cannot keep the serial port, the bus worker's timer or the signals waiting.
    static constexpr int DatagramsPerPass = 256;
    // Datagrams taken from the system in one call: a call costs more than the copy of a
    // datagram, so a burst is read a batch at a time.
    static constexpr int DatagramsPerCall = 32;
    // The receive buffer asked of the system for each socket.
    static constexpr int ReceiveBufferBytes = 4 * 1024 * 1024;

    explicit UdpServer(QObject* parent = nullptr);
    ~UdpServer() override;

    bool Active() const { return !Sockets.empty(); }
    // The socket of the first binding, from which replies may leave so that they come from the
    // port the clients sent to; -1 while the server does not listen.
    int ReplySocket() const { return Sockets.empty() ? -1 : Sockets.front().Fd; }
    // Datagrams thrown away for being longer than BufferSize.
    quint64 TooLong() const { return TooLongCount; }
    // Whether every binding has its socket, bound as configured.
    bool Healthy() const;
    // Closes and binds again what is not healthy, and keeps a healthy server as it is: its
    // sockets hold the datagrams the system has already accepted, and no other program can take
    // the port in between.
    void Restart();
    // True binds every binding (exclusively: a port in use is an error, thrown as
    // std::runtime_error); false closes them. Setting the current state again does nothing.
    void SetActive(bool active);

    QList<Binding> Bindings;
    // Applies only to a binding added because the server has none.
    quint16 DefaultPort = 0;
    DatagramEvent OnDatagram;

private:
    // A bound socket: its descriptor, read here, and the notifier that says it is readable.
    struct BoundSocket {
        int Fd = -1;
        QSocketNotifier* Readable = nullptr;
    };
    // Room for one batch of datagrams, each one byte longer than BufferSize.
    struct ReceiveBatch;

    void ReadPending(int fd);
    bool Open(int fd) const;
    // Closes every socket now (the port is free at once) and deletes their notifiers later, as
    // this may run inside one of their own read events.
    void CloseSockets() noexcept;

    std::vector<BoundSocket> Sockets;
    std::unique_ptr<ReceiveBatch> Batch;
    bool Reading = false;
    quint64 TooLongCount = 0;
};
