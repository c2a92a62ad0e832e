// What the operator window does per datagram: the peer registry lookup and the whole of
// request intake, with the trace lines on and off.

#include "BenchWindow.h"

#include "Exchange.h"
#include "MyMsgQueue.h"
#include "PeerRegistry.h"
#include "Quorvane1.h"
#include "platform/LogView.h"

#include <QBuffer>
#include <QCheckBox>
#include <QHostAddress>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

std::unique_ptr<TForm1> Window;
int Master = -1, Slave = -1;

Str255 PeerAddress(int i) {
    return Str255(
        QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 0xFF).arg(i & 0xFF).toLatin1());
}

constexpr int Peers = 10000;

// A registry holding 10,000 pairs, as under a full queue of distinct clients.
TPeerRegistry& Registry() {
    static TPeerRegistry registry;
    if (registry.Held() == 0)
        for (int i = 0; i < Peers; ++i)
            registry.FindOrAddPeer(PeerAddress(i), uint16_t(5000 + i % 7));
    return registry;
}

// A pair already registered (random ones, or the newest) is found and let go again, as a
// request's intake and its end do.
void BM_FindOrAddPeer(benchmark::State& state) {
    TPeerRegistry& registry = Registry();
    std::vector<std::pair<Str255, uint16_t>> keys;
    for (int k = 0; k < 1024; ++k) {
        const int i = state.range(0) ? Peers - 1 : (k * 7919) % Peers;
        keys.emplace_back(PeerAddress(i), uint16_t(5000 + i % 7));
    }
    size_t k = 0;
    for ([[maybe_unused]] auto _ : state) {
        const auto& [address, port] = keys[k++ & 1023];
        const int32_t index = registry.FindOrAddPeer(address, port);
        benchmark::DoNotOptimize(index);
        registry.Release(index);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("10000 peers");
}
BENCHMARK(BM_FindOrAddPeer)->ArgName("newest")->Arg(0)->Arg(1);

void SetTraces(TForm1& w, bool on) {
    for (QCheckBox* box : {w.TxTraceEnableCheck, w.RxTraceEnableCheck, w.TracePortEnablecheck})
        if (box->isChecked() != on) box->click();
}

// One request datagram through intake: parse, registry, queue, counters, the statistics per
// client unless they are switched off and, with traces on, two log lines. The log shows what
// was appended once per pass of the event loop; under load a pass handles the datagrams that
// have piled up, taken here as 100. range(0): traces; range(1): statistics kept; range(2):
// distinct clients (reply ports) the datagrams take turns in naming.
void BM_Intake(benchmark::State& state) {
    TForm1& w = BenchWindow::Get();
    SetTraces(w, state.range(0) != 0);
    w.Exchange->KeepStatistics = state.range(1) != 0;
    std::vector<QByteArray> datagrams;
    for (int64_t c = 0; c < state.range(2); ++c) {
        const uint16_t port = uint16_t(5000 + c);
        QByteArray d("127.0.0.1");
        d.append('\0').append(char(port & 0xFF)).append(char(port >> 8)).append('\0');
        d.append("\x01\x03\x00\x10\x00\x02\xC5\xCE", 8);
        datagrams.push_back(d);
    }
    int64_t n = 0;
    for ([[maybe_unused]] auto _ : state) {
        QBuffer stream(&datagrams[size_t(n) % datagrams.size()]);
        stream.open(QIODevice::ReadOnly);
        w.UDPSUDPRead(w.UDPS, stream, QHostAddress(QHostAddress::LocalHost));
        if (++n % 100 == 0) w.DebugLog->Flush();
        if (n % 5000 == 0) {
            state.PauseTiming();
            w.Exchange->Flush();
            state.ResumeTiming();
        }
    }
    w.DebugLog->Flush();
    w.Exchange->Flush();
    w.Exchange->KeepStatistics = true;
    SetTraces(w, true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Intake)
    ->ArgNames({"traces", "stats", "clients"})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({0, 0, 1})
    ->Args({0, 0, 1000})
    ->Args({0, 1, 1000});

} // namespace

TForm1& BenchWindow::Get() {
    if (!Window) {
        char name[256] = {};
        ::openpty(&Master, &Slave, name, nullptr, nullptr);
        termios t{};
        ::tcgetattr(Slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(Slave, TCSANOW, &t);
        Window = std::make_unique<TForm1>(
            QStringList{QStringLiteral("-c") + QString::fromLocal8Bit(name)});
    }
    return *Window;
}

void BenchWindow::Release() {
    Window.reset();
    if (Master >= 0) ::close(Master);
    if (Slave >= 0) ::close(Slave);
}
