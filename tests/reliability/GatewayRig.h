#pragma once

#include "Builders.h"
#include "ProcStats.h"
#include "Processes.h"
#include "TestPty.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <functional>

// A headless gateway on a pseudo-terminal that the test plays as the device, with its lock
// and output files in a directory of its own.
class GatewayRig {
public:
    // devicePath: the path given to the gateway; empty means the rig's own device.
    explicit GatewayRig(const QString& devicePath = QString());
    ~GatewayRig();
    GatewayRig(const GatewayRig&) = delete;
    GatewayRig& operator=(const GatewayRig&) = delete;

    QTemporaryDir Dir;
    TestPty Device;
    // The path given to the gateway as its serial device.
    QString DevicePath;
    GatewayProcess Gateway;
    // The gateway's arguments after its device's.
    QStringList Args;

    // Starts the gateway and waits until it is ready and alone on UDP port 3776. With
    // errorsExpected, errors it reports at start-up (a missing device) do not count as a failed
    // start.
    bool Start(bool errorsExpected = false);

    // One request from client, answered by dev with SYN and frame. Sends the request again
    // when it does not reach the line within a few seconds (it may have been queued behind
    // a flush that had not yet run). True when the client's first datagram is exactly the
    // reply for frame; sent counts the requests sent. lead goes on the line before the SYN.
    bool Exchange(const UdpClient& client, TestPty& dev, const QByteArray& payload,
                  const QByteArray& frame, int& sent, const QByteArray& lead = {});

    // Lines of the gateway's output: requests queued ("<< 127.0.0.1 3777 "), frames received
    // ("<< 02 ", a frame begins with STX) and replies sent to loopback peers (">> 127.0.0.1 ").
    // hexHead limits the count to payloads that begin so ("C3 ").
    size_t Queued(const QByteArray& hexHead = {}) const;
    size_t FramesReceived() const;
    size_t RepliesSent() const;
    // A reply's trace line is written after its datagram has gone, so a client can hold the
    // reply before the line is out: waits until n replies are logged, then checks no more are.
    bool WaitReplies(size_t n, int timeoutMs = 10000) const;
    // Waits until the number of queued-request lines reaches n; false if it never does or
    // if it goes past n.
    bool WaitQueued(size_t n, int timeoutMs, const QByteArray& hexHead = {}) const;

    // The gateway's socket on UDP port 3776.
    UdpSocketStats ServerSocket() const;
    // Waits until the gateway has read every datagram waiting on its socket.
    bool WaitSocketEmpty(int timeoutMs) const;
    // Sends datagrams from client without overrunning the gateway's socket: before every few
    // datagrams it waits until the gateway has caught up. Returns the number sent.
    size_t SendPaced(const UdpClient& client, size_t count,
                     const std::function<QByteArray(size_t)>& datagram) const;
};

// Whether resident memory is worth bounding: not in a sanitizer build, where freed memory
// waits in quarantine and the leak checks at exit find what leaks.
#ifdef QUORVANE_SANITIZED
constexpr bool BoundMemory = false;
#else
constexpr bool BoundMemory = true;
#endif

// Removes the serial port lock file (QSerialPort's LCK..<path>, in /run/lock) that a gateway
// killed on devicePath left behind; a lock whose owner still runs stays.
void RemoveDeadPortLock(const QString& devicePath);

// Points link at target in one step, as a device manager does when a device comes (back) at a
// path.
bool RelinkDevice(const QString& link, const QString& target);

// A payload that no other request of the test carries.
QByteArray UniquePayload(qsizetype length = 8);
