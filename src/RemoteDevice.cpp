/*
 * Binds the exchange's replies and requests to the UDP client and server: ApplyRemote and
 * ApplyLocal push the endpoint fields into them, and BuildReply, SendFrame and ParseRequest leave
 * the datagram format to Envelope.
 */
#include "RemoteDevice.h"

#include "platform/UdpClient.h"
#include "platform/UdpServer.h"

#include <QIODevice>

void TRemoteDevice::ApplyRemote() {
    // The client is made inactive before its host and port change, then active again with them.
    Client->SetActive(false);
    Client->Host = RemoteIP.ToLatin1();
    Client->Port = RemotePort;
    Client->SetActive(true);
}

void TRemoteDevice::ApplyLocal() {
    Server->DefaultPort = LocalPort;
    Server->Restart();
}

QByteArray TRemoteDevice::BuildReply(const Str255& frame) const {
    return Envelope::BuildReply(LocalIP, LocalPort, frame);
}

void TRemoteDevice::SendFrame(Str255 frame) {
    Client->Send(BuildReply(frame));
}

void TRemoteDevice::ParseRequest(QIODevice& datagram, Str255& address, uint16_t& port,
                                 Str255& payload) {
    uint8_t buf[RequestBytes];
    const qint64 read = datagram.read(reinterpret_cast<char*>(buf), RequestBytes);
    // At most RequestBytes are read; a failed or empty read is parsed as zero bytes.
    Envelope::ParseRequest(buf, read > 0 ? size_t(read) : 0, address, port, payload);
}
