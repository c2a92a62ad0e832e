#pragma once

// What the gateway's tests build over and over: request envelopes, a device's answer frames and
// the reply datagrams a client gets. Qt Core only, so the core's tests can use it too.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

// Decodes "01 10 20"-style hex into bytes.
inline QByteArray Hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// Bytes as the gateway's log shows them: "A5 01 ".
inline QByteArray LogHex(QByteArrayView bytes) {
    return bytes.toByteArray().toHex(' ').toUpper() + ' ';
}

// n bytes counting up from from and wrapping, zero bytes included: 00 01 02 ...
inline QByteArray Counting(int n, int from = 0) {
    QByteArray a;
    for (int i = 0; i < n; ++i)
        a.append(char(from + i));
    return a;
}

// A request envelope: reply address text, NUL, reply port (low byte first), separator, payload.
inline QByteArray RequestDatagram(const QByteArray& address, uint16_t port,
                                  const QByteArray& payload, char separator = 0) {
    QByteArray d = address;
    d.append('\0');
    d.append(char(port & 0xFF));
    d.append(char(port >> 8));
    d.append(separator);
    d.append(payload);
    return d;
}

// A reply frame as the gateway forwards it: STX, LEN (counting STX and itself), data.
inline QByteArray GatewayFrame(const QByteArray& data) {
    return QByteArray(1, '\x02') + char(data.size() + 2) + data;
}

// The same frame as a device puts it on the line: SYN first.
inline QByteArray DeviceFrame(const QByteArray& data) {
    return QByteArray(1, '\x16') + GatewayFrame(data);
}

// The reply datagram a client gets for a frame: the gateway's prefix 127.0.0.1, NUL, 3777, 0,
// then the frame, at most 255 bytes in all.
inline QByteArray ReplyDatagram(const QByteArray& frame) {
    return RequestDatagram("127.0.0.1", 3777, frame).left(255);
}
