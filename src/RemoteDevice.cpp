#include "RemoteDevice.h"

#include "platform/UdpClient.h"
#include "platform/UdpServer.h"

#include <QIODevice>

void TRemoteDevice::ApplyRemote() {
    Client->SetActive(false);
    Client->Host = RemoteIP.ToLatin1();
    Client->Port = RemotePort;
    Client->SetActive(true);
}

void TRemoteDevice::ApplyLocal() {
    Server->SetActive(false);
    Server->DefaultPort = LocalPort;
    Server->SetActive(true);
}

QByteArray TRemoteDevice::BuildReply(const Str255& frame) const {
    QByteArray out;
    out.reserve(LocalIP.Length() + 4 + frame.Length());
    out.append(LocalIP.ToByteArray());
    out.append('\0');
    out.append(char(LocalPort & 0xFF));
    out.append(char(LocalPort >> 8));
    out.append('\0');
    out.append(frame.ToByteArray());
    out.truncate(MaxReply);
    return out;
}

void TRemoteDevice::SendFrame(Str255 frame) {
    Client->Send(BuildReply(frame));
}

void TRemoteDevice::ParseRequest(QIODevice& datagram, Str255& address, uint16_t& port,
                                 Str255& payload) {
    payload = Str255();
    uint8_t buf[RequestBytes];
    const qint64 read = datagram.read(reinterpret_cast<char*>(buf), RequestBytes);
    const int n = read > 0 ? int(read) : 0;

    int p = 0;
    while (p < n && buf[p] != 0)
        ++p;
    address = Str255(buf, size_t(p));
    ++p; // over the NUL; one past the end when there was none

    // At least four bytes must follow the NUL: two port bytes, the separator and one byte of
    // payload.
    if (p >= n - 3) return;
    port = uint16_t(buf[p] + 256 * buf[p + 1]);
    payload = Str255(buf + p + 3, size_t(n - (p + 3)));
}
