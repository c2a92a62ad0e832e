// What the operator window does per datagram: the peer registry lookup and the whole of
// request intake, with the trace lines on and off.

#include "BenchWindow.h"

#include "Exchange.h"
#include "MyMsgQueue.h"
#include "Quorvane1.h"
#include "platform/LogView.h"

#include <QBuffer>
#include <QCheckBox>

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

void FillRegistry(TForm1& w) {
    static bool filled = false;
    if (filled) return;
    for (int i = 0; i < Peers; ++i)
        w.Exchange->FindOrAddPeer(PeerAddress(i), uint16_t(5000 + i % 7));
    filled = true;
}

// A pair already registered: random ones, or the newest (the far end of a walk in order).
void BM_FindOrAddPeer(benchmark::State& state) {
    TForm1& w = BenchWindow::Get();
    FillRegistry(w);
    std::vector<std::pair<Str255, uint16_t>> keys;
    for (int k = 0; k < 1024; ++k) {
        const int i = state.range(0) ? Peers - 1 : (k * 7919) % Peers;
        keys.emplace_back(PeerAddress(i), uint16_t(5000 + i % 7));
    }
    size_t k = 0;
    for (auto _ : state) {
        const auto& [address, port] = keys[k++ & 1023];
        benchmark::DoNotOptimize(w.Exchange->FindOrAddPeer(address, port));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("10000 peers");
}
BENCHMARK(BM_FindOrAddPeer)->ArgName("newest")->Arg(0)->Arg(1);

void SetTraces(TForm1& w, bool on) {
    for (QCheckBox* box : {w.TxTraceEnableCheck, w.RxTraceEnableCheck, w.TracePortEnablecheck})
        if (box->isChecked() != on) box->click();
}

// One request datagram through intake: parse, registry, queue, counters and, with traces on,
// two log lines. The log shows what was appended once per pass of the event loop; under load
// a pass handles the datagrams that have piled up, taken here as 100.
void BM_Intake(benchmark::State& state) {
    TForm1& w = BenchWindow::Get();
    SetTraces(w, state.range(0) != 0);
    QByteArray datagram("127.0.0.1");
    datagram.append('\0').append(char(0x88)).append(char(0x13)).append('\0');
    datagram.append("\x01\x03\x00\x10\x00\x02\xC5\xCE", 8);
    int64_t n = 0;
    for (auto _ : state) {
        QBuffer stream(&datagram);
        stream.open(QIODevice::ReadOnly);
        w.UDPSUDPRead(w.UDPS, stream);
        if (++n % 100 == 0) w.DebugLog->Flush();
        if (n % 20000 == 0) {
            state.PauseTiming();
            w.Exchange->Queue().Clear();
            state.ResumeTiming();
        }
    }
    w.DebugLog->Flush();
    w.Exchange->Queue().Clear();
    SetTraces(w, true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Intake)->ArgName("traces")->Arg(0)->Arg(1);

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
