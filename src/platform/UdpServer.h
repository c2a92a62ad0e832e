#pragma once

#include <QBuffer>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QUdpSocket;

// The UDP server component: listens on its bindings while Active and hands every datagram of
// at most BufferSize bytes to OnUDPRead as a stream positioned at 0, on the UI thread.
class TUdpServer : public QObject {
    Q_OBJECT
public:
    struct Binding {
        QHostAddress Address;
        quint16 Port = 0;
    };
    using ReadEvent = std::function<void(TUdpServer* sender, QIODevice& data, const Binding& from)>;

    static constexpr int BufferSize = 8192;
    // Datagrams read in one go; more wait for the next pass of the event loop, so that a flood
    // cannot keep the serial port, the bus worker's steps or the signals waiting.
    static constexpr int DatagramsPerPass = 256;

    explicit TUdpServer(QObject* parent = nullptr);
    ~TUdpServer() override;

    bool Active() const { return !Sockets.empty(); }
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
    ReadEvent OnUDPRead;

private:
    void ReadPending(QUdpSocket* socket);
    // Closes every socket now (the port is free at once) and deletes them later, as this may
    // run inside one of their own read events.
    void CloseSockets() noexcept;

    std::vector<std::unique_ptr<QUdpSocket>> Sockets;
    QByteArray Buffer;
    QBuffer Stream;
    bool Reading = false;
    quint64 TooLongCount = 0;
};
