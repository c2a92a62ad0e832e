// How long one exchange spends inside the gateway, measured end to end in one process: from a
// request datagram's send to its first byte on the serial line, and from the last byte of the
// device's reply frame to the reply datagram's arrival at the client. Prints the median and the
// worst of 100 exchanges; run it by hand (it binds UDP port 3776).

#include "BusDevice.h"
#include "Quorvane1.h"
#include "TestPty.h"
#include "TestUdp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int Exchanges = 100;

// Runs the event loop until done() holds or timeoutMs has passed; wakes on the given signal
// only, so the measured path is not slowed by polling.
template <class Sender, class Signal, class Done>
bool WaitOn(Sender* sender, Signal signal, Done done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, [&] {
        if (done()) loop.quit();
    });
    timer.start(timeoutMs);
    loop.exec();
    return done();
}

void Print(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    qInfo("%-34s median %7.2f ms   worst %7.2f ms   (n=%zu)", what, ms[ms.size() / 2], ms.back(),
          ms.size());
}

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestPty pty;
    TForm1 form({pty.Argument()});
    BusDevice device(pty);
    QUdpSocket client;
    client.bind(QHostAddress(QHostAddress::LocalHost), 0);

    QElapsedTimer clock;
    clock.start();
    qint64 firstByte = -1;
    QObject::connect(&device, &BusDevice::Arrived, [&] {
        if (firstByte < 0) firstByte = clock.nsecsElapsed();
    });

    std::vector<double> toBus, toClient;
    for (int i = 0; i < Exchanges; ++i) {
        QByteArray payload;
        payload.append(char(0x10 + i % 64)).append(char(i));
        const QByteArray frame = QByteArray("\x02\x04", 2) + payload;
        device.Take(0, 0);
        firstByte = -1;

        const qint64 sent = clock.nsecsElapsed();
        client.writeDatagram(RequestDatagram("127.0.0.1", client.localPort(), payload),
                             QHostAddress(QHostAddress::LocalHost), 3776);
        if (!device.WaitFor(payload.size(), 5000)) {
            std::fprintf(stderr, "exchange %d: request never reached the bus\n", i);
            return 1;
        }
        toBus.push_back(double(firstByte - sent) / 1e6);

        device.Answer("\x16" + frame);
        const qint64 answered = clock.nsecsElapsed();
        if (!WaitOn(
                &client, &QUdpSocket::readyRead, [&] { return client.hasPendingDatagrams(); },
                5000)) {
            std::fprintf(stderr, "exchange %d: no reply datagram\n", i);
            return 1;
        }
        const qint64 arrived = clock.nsecsElapsed();
        toClient.push_back(double(arrived - answered) / 1e6);
        QByteArray reply(int(client.pendingDatagramSize()), Qt::Uninitialized);
        client.readDatagram(reply.data(), reply.size());
        if (reply != ReplyFor(frame)) {
            std::fprintf(stderr, "exchange %d: unexpected reply %s\n", i, reply.toHex(' ').data());
            return 1;
        }
    }
    Print("request datagram -> first bus byte", toBus);
    Print("reply frame end -> reply datagram", toClient);
    form.close();
    return 0;
}
