// Request intake: a datagram through a gateway (its UDP server, the exchange and the end of the
// loop's pass that hands its log lines and counters on), alone and with an operator window that
// shows its log, with the trace lines off and on; and the exchange's own intake with the
// statistics per client kept and not.

#include "BenchGateway.h"

#include "Exchange.h"
#include "Gateway.h"
#include "Timer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The datagrams a pass of the gateway's loop takes under load, piled up in its socket.
constexpr int Batch = 100;
// Queued requests at which the queue is flushed outside the measurement, well below its cap.
constexpr int FlushAt = 5000;

const std::string Payload("\x01\x03\x00\x10\x00\x02\xC5\xCE", 8);

void SetTraces(Gateway& gateway, bool on) {
    gateway.SetTxTrace(on);
    gateway.SetRxTrace(on);
    gateway.SetPortTrace(on);
}

// range(0): the three traces; range(1): an operator window shows the log lines. Each iteration
// sends a batch of datagrams to the gateway's UDP port (not measured), then runs the loop until
// the pass that took the last of them has ended. Items are datagrams.
void BM_GatewayIntake(benchmark::State& state) {
    BenchGateway::Rig* rig = BenchGateway::Get(state.range(1) != 0);
    if (rig == nullptr) {
        state.SkipWithError("the gateway did not start");
        return;
    }
    Gateway& gateway = rig->TheGateway();
    SetTraces(gateway, state.range(0) != 0);
    rig->Flush();
    const std::string datagram = rig->Request(Payload);
    int64_t sent = gateway.Core().PortRecCount;
    for ([[maybe_unused]] auto _ : state) {
        state.PauseTiming();
        if (gateway.Core().Queue().Count() >= FlushAt) rig->Flush();
        for (int i = 0; i < Batch; ++i)
            sent += rig->Send(datagram) ? 1 : 0;
        state.ResumeTiming();
        if (!rig->TakeUntil(sent)) {
            state.SkipWithError("datagrams sent to the gateway did not arrive");
            break;
        }
    }
    rig->Flush();
    SetTraces(gateway, true);
    state.SetItemsProcessed(state.iterations() * Batch);
}
BENCHMARK(BM_GatewayIntake)
    ->ArgNames({"traces", "window"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

// A serial line that takes every write.
class QuietLine : public BusPort {
public:
    bool IsOpen() const override { return true; }
    QString Write(const QByteArray&) override { return {}; }
    void DiscardInput() override {}
};

// The real clock, with deadlines that never come: the bus worker takes nothing, so the requests
// stay queued until the benchmark flushes them.
class StillDeadlines : public Timer {
public:
    int64_t NowUs() const override { return MonotonicUs(); }
    void StartAt(int64_t) override {}
    void Stop() override {}
};

// The exchange's intake of one datagram, traces off: the parse, the checks, the queue, the
// counters and, unless switched off, the statistics per client. range(0): statistics kept;
// range(1): distinct clients (reply ports) the datagrams take turns in naming.
void BM_ExchangeIntake(benchmark::State& state) {
    QuietLine line;
    StillDeadlines clock;
    Exchange exchange(line, clock);
    exchange.TxTraceOn = exchange.RxTraceOn = exchange.PortTraceOn = false;
    exchange.KeepStatistics = state.range(0) != 0;
    std::vector<QByteArray> datagrams;
    for (int64_t c = 0; c < state.range(1); ++c) {
        const uint16_t port = uint16_t(5000 + c);
        QByteArray d("127.0.0.1");
        d.append('\0').append(char(port & 0xFF)).append(char(port >> 8)).append('\0');
        d.append(Payload.data(), qsizetype(Payload.size()));
        datagrams.push_back(d);
    }
    constexpr uint32_t Sender = 0x7F000001;
    size_t n = 0;
    for ([[maybe_unused]] auto _ : state) {
        exchange.Intake(datagrams[n % datagrams.size()], Sender);
        if (++n % FlushAt == 0) {
            state.PauseTiming();
            exchange.Flush();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeIntake)
    ->ArgNames({"stats", "clients"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 1000})
    ->Args({0, 1000});

} // namespace
