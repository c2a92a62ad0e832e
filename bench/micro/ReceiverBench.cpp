// The reply frame receiver, one byte at a time.

#include "FrameAssembler.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Whole frames of the given length, SYN included, each after a re-arm as the bus does for
// every request it takes.
void BM_FrameAssemblerFeed(benchmark::State& state) {
    const int len = int(state.range(0));
    std::vector<uint8_t> line = {FrameAssembler::SYN, FrameAssembler::STX, uint8_t(len)};
    for (int i = 2; i < len; ++i)
        line.push_back(uint8_t(i));
    FrameAssembler receiver;
    for ([[maybe_unused]] auto _ : state) {
        receiver.Rearm();
        bool done = false;
        for (uint8_t b : line)
            done = receiver.Feed(b) == FrameAssembler::Fed::Completed;
        benchmark::DoNotOptimize(done);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(line.size()));
    state.SetLabel("items are bytes");
}
BENCHMARK(BM_FrameAssemblerFeed)->ArgName("frame")->Arg(8)->Arg(255);

} // namespace
