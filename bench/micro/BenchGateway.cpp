#include "BenchGateway.h"

#include "Gateway.h"
#include "MainWindow.h"
#include "TestPty.h"
#include "UdpClient.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// A port of 127.0.0.1 that nobody holds right now.
uint16_t FreePort() {
    const UdpClient probe;
    return probe.Port();
}

class GatewayRig : public BenchGateway::Rig {
public:
    explicit GatewayRig(bool window) {
        Settings settings;
        settings.Device = Pty.DevicePath();
        settings.Listen = QStringLiteral("127.0.0.1");
        settings.Port = FreePort();
        Port = settings.Port;
        The = std::make_unique<Gateway>(settings);
        QObject::connect(The.get(), &Gateway::Error, [](const QString& message) {
            std::fprintf(stderr, "gateway: %s\n", qPrintable(message));
        });
        // The pass that took the awaited datagram has ended once its counters go out, after
        // its log lines; the loop is woken so it does not wait for the bus worker's next pass.
        QObject::connect(The.get(), &Gateway::CountersChanged, [this](TrafficCounters c) {
            Taken = c.PortRec;
            if (Taken >= Awaited) QAbstractEventDispatcher::instance()->wakeUp();
        });
        Started = Pty.IsOpen() && The->Start();
        // Made once the gateway runs: a failed start is told on standard error, not in a
        // message box that nobody closes.
        if (window && Started) View = std::make_unique<MainWindow>(The.get(), settings);
    }
    ~GatewayRig() override {
        View.reset();
        if (The) The->Stop();
    }

    bool Started = false;

    Gateway& TheGateway() override { return *The; }

    bool Send(const std::string& datagram) override { return Client.Send(datagram, Port); }

    std::string Request(const std::string& payload) const override {
        return Client.Request(payload).toStdString();
    }

    bool TakeUntil(int64_t requests) override {
        Awaited = requests;
        // The bus worker's passes wake the loop at least every 50 ms, so a datagram that never
        // comes cannot hold the run for longer than the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Taken < Awaited && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // A window shows the lines of a pass in a call of its own, posted by that pass.
        if (View) QCoreApplication::sendPostedEvents();
        return Taken >= Awaited;
    }

    void Flush() override {
        The->Flush();
        // The flush's own pass ends here, not in the next measurement.
        QAbstractEventDispatcher::instance()->wakeUp();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents();
        Pty.Drain();
    }

private:
    TestPty Pty;
    UdpClient Client;
    uint16_t Port = 0;
    std::unique_ptr<Gateway> The;
    std::unique_ptr<MainWindow> View;
    int64_t Taken = 0;
    int64_t Awaited = 0;
};

std::unique_ptr<GatewayRig> Rigs[2];

} // namespace

BenchGateway::Rig* BenchGateway::Get(bool window) {
    std::unique_ptr<GatewayRig>& rig = Rigs[window ? 1 : 0];
    if (!rig) rig = std::make_unique<GatewayRig>(window);
    return rig->Started ? rig.get() : nullptr;
}

void BenchGateway::Release() {
    for (auto& rig : Rigs)
        rig.reset();
}
