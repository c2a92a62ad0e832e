// The datagram envelope and the hex helpers.

#include "MyStrings.h"
#include "RemoteDevice.h"

#include <QBuffer>

#include <benchmark/benchmark.h>

namespace {

QByteArray Request(int payload) {
    QByteArray d("127.0.0.1");
    d.append('\0').append(char(0x88)).append(char(0x13)).append('\0');
    for (int i = 0; i < payload; ++i)
        d.append(char(i * 7));
    return d;
}

// One datagram as intake sees it: a fresh stream over the received bytes, then the split.
void BM_ParseRequest(benchmark::State& state) {
    QByteArray datagram = Request(int(state.range(0)));
    for ([[maybe_unused]] auto _ : state) {
        QBuffer stream(&datagram);
        stream.open(QIODevice::ReadOnly);
        Str255 address, payload;
        uint16_t port = 0;
        TRemoteDevice::ParseRequest(stream, address, port, payload);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRequest)->ArgName("payload")->Arg(8)->Arg(115);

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
