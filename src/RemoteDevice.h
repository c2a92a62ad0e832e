#pragma once

#include "Envelope.h"
#include "MyStrings.h"

#include <cstdint>

class QIODevice;
class TUdpClient;
class TUdpServer;

// The gateway's one object on the UDP side: splits request datagrams and sends replies through
// the window's UDP components. The envelope itself is Envelope's.
class TRemoteDevice {
public:
    static constexpr int RequestBytes = Envelope::RequestBytes;
    static constexpr int MaxReply = Envelope::MaxReply;

    Str255 LocalIP;
    Str255 RemoteIP;
    uint16_t LocalPort = 0;
    uint16_t RemotePort = 0;
    TUdpClient* Client = nullptr;
    TUdpServer* Server = nullptr;

    // Points the client at RemoteIP:RemotePort on a freshly opened socket.
    void ApplyRemote();
    // Restarts the server (a healthy one keeps its sockets); LocalPort becomes its default
    // port, which leaves its binding alone.
    void ApplyLocal();
    // Wraps frame into the reply envelope (cut to 255 bytes) and sends it through the client.
    void SendFrame(Str255 frame);
    // The reply datagram for frame, as SendFrame sends it.
    QByteArray BuildReply(const Str255& frame) const;

    // Splits a request. Address and payload are always set; port only when the envelope
    // carries it, which it does only when at least one payload byte follows.
    static void ParseRequest(QIODevice& datagram, Str255& address, uint16_t& port, Str255& payload);
};
