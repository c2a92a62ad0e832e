#include "Intake.h"

#include "GatewayRun.h"
#include "ProcStats.h"
#include "TestPty.h"
#include "UdpClient.h"

#include "Gateway.h"
#include "MainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

// 15,000 datagrams: 30,000 trace lines, more than the log keeps.
constexpr double WarmUpRate = 5000;
constexpr double WarmUpSeconds = 3;

uint64_t Drops(unsigned long inode) {
    const auto s = UdpSocketByInode(inode);
    return s ? s->Drops : 0;
}

bool WaitDrained(unsigned long inode, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        const auto s = UdpSocketByInode(inode);
        if (!s || s->RxQueue == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

IntakeTrial RunTrial(const IntakeTarget& t, double rate, double seconds) {
    UdpClient client;
    const QByteArray datagram = client.Request(QByteArray("\x01\x03\x00\x10\x00\x02\xC5\xCE", 8));
    const unsigned long inode = t.SocketInode();
    IntakeTrial r;
    r.Rate = rate;
    const uint64_t drops = Drops(inode);
    const uint64_t rcvbuf = UdpRcvbufErrors();
    const uint64_t ui = t.UiThreadCpuNs();
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto now = start; now < end; now = Clock::now()) {
        const auto due = uint64_t(rate * std::chrono::duration<double>(now - start).count());
        if (r.Sent >= due) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        while (r.Sent < due)
            r.Sent += client.Send(datagram);
    }
    r.Achieved = double(r.Sent) / std::chrono::duration<double>(Clock::now() - start).count();
    WaitDrained(inode, 60000);
    r.UiUsPerDatagram =
        double(t.UiThreadCpuNs() - ui) / 1000.0 / double(std::max<uint64_t>(r.Sent, 1));
    r.Dropped = Drops(inode) - drops;
    r.RcvbufErrors = UdpRcvbufErrors() - rcvbuf;
    t.Flush();
    if (t.AfterTrial) t.AfterTrial();
    return r;
}

} // namespace

IntakeResult SearchIntake(const IntakeTarget& target, double trialSeconds, int narrowingSteps) {
    IntakeResult result;
    // The bounds of the search: the highest rate taken (and what was sent at it) and the
    // lowest one dropped (0: none yet).
    double good = 0, bad = 0;
    bool& senderBound = result.SenderBound;
    const auto trial = [&](double rate) {
        const IntakeTrial t = RunTrial(target, rate, trialSeconds);
        result.Trials.push_back(t);
        std::fprintf(stderr, "  %8.0f/s (%.0f/s sent): %s (%llu dropped)\n", rate, t.Achieved,
                     t.Ok() ? "taken" : "dropped", static_cast<unsigned long long>(t.Dropped));
        if (!t.Ok()) {
            bad = rate;
        } else {
            good = rate;
            result.MaxRate = t.Achieved;
            result.UiUsAtMax = t.UiUsPerDatagram;
            // The sender could not keep up: a higher rate would measure the sender.
            senderBound = t.Achieved < 0.9 * rate;
        }
        return t;
    };
    // The log holds its bound of lines from here on, as in any gateway that has run a while:
    // a log that is still filling up costs far less a line.
    RunTrial(target, WarmUpRate, WarmUpSeconds);
    result.UiUsAtFixed = trial(FixedRate).UiUsPerDatagram;
    for (double rate = FixedRate * 2; bad == 0 && !senderBound && rate <= 640000; rate *= 2)
        trial(rate);
    if (senderBound) return result;
    if (bad == 0) bad = good * 2;
    for (int i = 0; i < narrowingSteps; ++i) {
        const double rate = std::round((good + bad) / 2 / 500) * 500;
        if (rate <= good || rate >= bad) break;
        trial(rate);
        if (senderBound) break;
    }
    return result;
}

IntakeResult MeasureProcessIntake(const std::string& binary, bool traces, double trialSeconds,
                                  int steps) {
    const char* on = traces ? "on" : "off";
    GatewayRun s(binary, {"--tx-trace", on, "--rx-trace", on, "--port-trace", on});
    PacedDevice::Shape silent;
    silent.Silent = true;
    s.Device.SetShape(silent);
    if (!s.Start()) return {};
    UdpClient control;
    IntakeTarget t;
    t.SocketInode = [&] { return s.Gateway->ServerSocketInode(); };
    t.UiThreadCpuNs = [&] { return s.Gateway->UiThreadCpuNs(); };
    t.Flush = [&] { s.Flush(control); };
    // With traces on, two lines a datagram go to standard output; keep the file from growing.
    t.AfterTrial = [&] {
        if (::truncate(QFile::encodeName(s.Gateway->StdoutPath()).constData(), 0) != 0)
            std::perror("truncate");
    };
    return SearchIntake(t, trialSeconds, steps);
}

IntakeResult MeasureWindowIntake(bool traces, double trialSeconds, int steps) {
    TestPty pty;
    if (!pty.IsOpen()) return {};
    for (int i = 0; i < 600 && !UdpSocketsOnPort(UdpClient::ServerPort).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    IntakeResult result;
    {
        // The desktop program's set-up: the gateway on UDP port 3776 and its window, both on
        // this thread's loop; the traces are switched with the window's boxes, as an operator
        // does.
        Settings settings;
        settings.Device = pty.DevicePath();
        Gateway gateway(settings);
        // A start that fails says why here rather than in a message box nobody can close.
        QObject::connect(&gateway, &Gateway::Error, [](const QString& message) {
            std::fprintf(stderr, "gateway: %s\n", qPrintable(message));
        });
        if (!gateway.Start()) return {};
        MainWindow window(&gateway, settings);
        for (QCheckBox* box : window.findChildren<QCheckBox*>())
            if (box->objectName().endsWith(QLatin1String("TraceBox")) && box->isChecked() != traces)
                box->click();
        const pid_t pid = ::getpid();
        IntakeTarget t;
        t.SocketInode = [pid] {
            const auto mine = SocketInodesOf(pid);
            for (const UdpSocketStats& s : UdpSocketsOnPort(UdpClient::ServerPort))
                if (std::find(mine.begin(), mine.end(), s.Inode) != mine.end()) return s.Inode;
            return 0ul;
        };
        t.UiThreadCpuNs = [pid] { return ThreadCpuNs(pid, pid); };
        t.Flush = [&gateway] {
            QMetaObject::invokeMethod(&gateway, &Gateway::Flush, Qt::BlockingQueuedConnection);
        };
        // Nobody answers on the line; what the gateway wrote to it goes.
        t.AfterTrial = [&pty] { pty.Drain(); };
        std::thread driver([&] {
            result = SearchIntake(t, trialSeconds, steps);
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        });
        QApplication::exec();
        driver.join();
        gateway.Stop();
    }
    return result;
}
