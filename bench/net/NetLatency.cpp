// How long one exchange spends inside the gateway, measured end to end in one process: from a
// request datagram's send to its first byte on the serial line, and from the last byte of the
// device's reply frame to the reply datagram's arrival at the client. Prints the median and the
// worst of 100 exchanges; passes or fails nothing.
//
//   quorvane_netlatency [--timing classic|event] [--window]
//
// The gateway listens on a free UDP port of 127.0.0.1 and has a pseudo-terminal as its serial
// port; --window adds the operator window, showing the gateway's log on the same loop.

#include "Builders.h"
#include "Gateway.h"
#include "MainWindow.h"
#include "TestPty.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int Exchanges = 100;

// The device at the far end of the line: collects what the gateway writes as the event loop
// delivers it, and notes when the first byte since the last Take came.
class Device : public QObject {
    Q_OBJECT
public:
    Device(TestPty& pty, const QElapsedTimer& clock)
        : Pty(pty), Clock(clock), Notifier(pty.MasterFd(), QSocketNotifier::Read) {
        connect(&Notifier, &QSocketNotifier::activated, this, [this] {
            const QByteArray bytes = Pty.Read(0);
            if (bytes.isEmpty()) return;
            if (Buffer.isEmpty()) FirstByteNs = Clock.nsecsElapsed();
            Buffer += bytes;
            emit Arrived();
        });
    }

    const QByteArray& Received() const { return Buffer; }
    void Answer(const QByteArray& bytes) { Pty.Write(bytes); }
    qint64 FirstByteNs = -1;
    // Forgets what has come, so the next byte is a first one again.
    void Take() {
        Buffer.clear();
        FirstByteNs = -1;
    }

signals:
    void Arrived();

private:
    TestPty& Pty;
    const QElapsedTimer& Clock;
    QSocketNotifier Notifier;
    QByteArray Buffer;
};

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
    std::printf("%-34s median %7.2f ms   worst %7.2f ms   (n=%zu)\n", what, ms[ms.size() / 2],
                ms.back(), ms.size());
}

// A port of 127.0.0.1 that nobody holds right now.
uint16_t FreePort() {
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.localPort();
}

struct Options {
    Timing BusTiming = Timing::Classic;
    bool Window = false;
};

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--window") {
            o.Window = true;
        } else if (a == "--timing" && (value == "classic" || value == "event")) {
            o.BusTiming = value == "event" ? Timing::Event : Timing::Classic;
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// One exchange after another; false when one did not complete, said on standard error.
bool Measure(Device& device, QUdpSocket& client, uint16_t port, const QElapsedTimer& clock,
             std::vector<double>& toBus, std::vector<double>& toClient) {
    for (int i = 0; i < Exchanges; ++i) {
        QByteArray payload;
        payload.append(char(0x10 + i % 64)).append(char(i));
        const QByteArray frame = GatewayFrame(payload);
        device.Take();

        const qint64 sent = clock.nsecsElapsed();
        client.writeDatagram(RequestDatagram("127.0.0.1", client.localPort(), payload),
                             QHostAddress(QHostAddress::LocalHost), port);
        if (!WaitOn(
                &device, &Device::Arrived,
                [&] { return device.Received().size() >= payload.size(); }, 5000)) {
            std::fprintf(stderr, "exchange %d: request never reached the bus\n", i);
            return false;
        }
        toBus.push_back(double(device.FirstByteNs - sent) / 1e6);

        device.Answer(DeviceFrame(payload));
        const qint64 answered = clock.nsecsElapsed();
        if (!WaitOn(
                &client, &QUdpSocket::readyRead, [&] { return client.hasPendingDatagrams(); },
                5000)) {
            std::fprintf(stderr, "exchange %d: no reply datagram\n", i);
            return false;
        }
        toClient.push_back(double(clock.nsecsElapsed() - answered) / 1e6);
        QByteArray reply(int(client.pendingDatagramSize()), Qt::Uninitialized);
        client.readDatagram(reply.data(), reply.size());
        if (reply != ReplyDatagram(frame)) {
            std::fprintf(stderr, "exchange %d: unexpected reply %s\n", i, reply.toHex(' ').data());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--timing classic|event] [--window]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::unique_ptr<QCoreApplication> app(o.Window ? new QApplication(argc, argv)
                                                         : new QCoreApplication(argc, argv));
    TestPty pty;
    Settings settings;
    settings.Device = pty.DevicePath();
    settings.Listen = QStringLiteral("127.0.0.1");
    settings.Port = FreePort();
    settings.BusTiming = o.BusTiming;
    Gateway gateway(settings);
    QObject::connect(&gateway, &Gateway::Error, [](const QString& message) {
        std::fprintf(stderr, "gateway: %s\n", qPrintable(message));
    });
    if (!pty.IsOpen() || !gateway.Start()) return 1;
    std::unique_ptr<MainWindow> window;
    if (o.Window) window = std::make_unique<MainWindow>(&gateway, settings);

    QElapsedTimer clock;
    clock.start();
    Device device(pty, clock);
    QUdpSocket client;
    client.bind(QHostAddress(QHostAddress::LocalHost), 0);
    std::vector<double> toBus, toClient;
    const bool done = Measure(device, client, settings.Port, clock, toBus, toClient);
    window.reset();
    gateway.Stop();
    if (!done) return 1;
    std::printf("%s timing%s\n", o.BusTiming == Timing::Event ? "event" : "classic",
                o.Window ? ", with the operator window" : "");
    Print("request datagram -> first bus byte", toBus);
    Print("reply frame end -> reply datagram", toClient);
    return 0;
}

#include "NetLatency.moc"
