#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A client of the gateway on loopback over a plain socket: fast enough to load the gateway
// harder than it can take, and usable without an event loop. Bytes travel in std::string.
class UdpPeer {
public:
    static constexpr uint16_t ServerPort = 3776;

    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t Port() const { return LocalPort; }
    // The request envelope that asks for the reply at this peer: 127.0.0.1, NUL, port, 0.
    std::string Request(const std::string& payload) const;
    // Sends one datagram to 127.0.0.1:to; false when the kernel refused it.
    bool Send(const std::string& datagram, uint16_t to = ServerPort) const;
    // The next datagram within timeoutMs.
    std::optional<std::string> Receive(int timeoutMs) const;
    // Throws away whatever has arrived.
    void Drain() const;

private:
    int Fd = -1;
    uint16_t LocalPort = 0;
};

// The reply datagram for frame: the gateway's prefix 127.0.0.1, NUL, 3777, 0, then the frame,
// cut to 255 bytes.
std::string ReplyDatagram(const std::string& frame);
// A request envelope for an arbitrary reply address and port.
std::string RequestEnvelope(const std::string& address, uint16_t port, const std::string& payload);
