// The reply frame receiver, one byte at a time.

#include "RxAssembler.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Whole frames of the given length, SYN included, each after a re-arm as the worker does.
void BM_RxAssemblerStep(benchmark::State& state) {
    const int len = int(state.range(0));
    std::vector<uint8_t> line = {0x16, 0x02, uint8_t(len)};
    for (int i = 2; i < len; ++i)
        line.push_back(uint8_t(i));
    int32_t rxState = 0;
    Str255 frame;
    uint8_t expected = 0, count = 0;
    for ([[maybe_unused]] auto _ : state) {
        frame.Clear();
        rxState = 0;
        bool done = false;
        for (uint8_t b : line)
            done = TRxAssembler::Step(b, rxState, frame, expected, count);
        benchmark::DoNotOptimize(done);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(line.size()));
    state.SetLabel("items are bytes");
}
BENCHMARK(BM_RxAssemblerStep)->ArgName("frame")->Arg(8)->Arg(255);

} // namespace
