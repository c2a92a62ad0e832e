// The datagram envelope both ways, and the hex helper of the trace lines.

#include "Envelope.h"
#include "Str255.h"

#include <benchmark/benchmark.h>

namespace {

QByteArray Request(int payload) {
    QByteArray d("127.0.0.1");
    d.append('\0').append(char(0x88)).append(char(0x13)).append('\0');
    for (int i = 0; i < payload; ++i)
        d.append(char(i * 7));
    return d;
}

QByteArray Frame(int length) {
    QByteArray f;
    f.append('\x02').append(char(length));
    for (int i = 2; i < length; ++i)
        f.append(char(i));
    return f;
}

// One datagram as intake sees it: the received bytes, split where they lie.
void BM_ParseRequest(benchmark::State& state) {
    const QByteArray datagram = Request(int(state.range(0)));
    for ([[maybe_unused]] auto _ : state) {
        const Envelope::Parts parts = Envelope::ParseRequest(datagram);
        benchmark::DoNotOptimize(parts);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRequest)->ArgName("payload")->Arg(8)->Arg(115);

// A reply datagram under the gateway's own prefix, for a short frame and for the longest.
void BM_BuildReply(benchmark::State& state) {
    const QByteArray frame = Frame(int(state.range(0)));
    for ([[maybe_unused]] auto _ : state)
        benchmark::DoNotOptimize(Envelope::BuildReply("127.0.0.1", 3777, frame));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildReply)->ArgName("frame")->Arg(8)->Arg(255);

void BM_HexDump(benchmark::State& state) {
    QByteArray bytes;
    for (int i = 0; i < state.range(0); ++i)
        bytes.append(char(i));
    const Str255 s(bytes);
    for ([[maybe_unused]] auto _ : state)
        benchmark::DoNotOptimize(HexDump(s));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HexDump)->ArgName("bytes")->Arg(255);

} // namespace
