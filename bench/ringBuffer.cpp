// Cost of a ring write as the number of waiting listeners grows, and of one
// reader's read-and-validate step.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "server/ringBuffer.h"
#include "server/signalPipe.h"

// The first argument is the number of waiters, the second whether each pipe is cleared after every
// wake. The waiters are registered once, outside the timed loop.
static void BM_RingWriteWithWaiters(benchmark::State& state) {
    ringBuffer ring;
    ring.allocate(131072);
    // Held by pointer, so the addresses given to the ring stay fixed as the vector grows.
    std::vector<std::unique_ptr<signalPipe>> pipes;
    for (int64_t i = 0; i < state.range(0); ++i) {
        pipes.push_back(std::make_unique<signalPipe>());
        ring.waitForData(pipes.back().get(), 0);
    }
    std::vector<uint8_t> chunk(4096, 0x55);
    for (auto _ : state) {
        ring.write(chunk.data(), chunk.size(), true);
        ring.wakeWaiters();
        // Every listener drains its wake-up, as after a real wake.
        if (state.range(1))
            for (auto& p : pipes) p->clear();
    }
    // The pipes are destroyed before the ring, being declared after it, so they are taken out of
    // it first.
    for (auto& p : pipes) ring.removeWaiter(p.get());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
}
// Eight runs; those with no waiters give the base cost of a write.
BENCHMARK(BM_RingWriteWithWaiters)->ArgsProduct({{0, 10, 100, 1000}, {0, 1}});

static void BM_ReaderCopyAndValidate(benchmark::State& state) {
    ringBuffer ring;
    ring.allocate(131072);
    std::vector<uint8_t> chunk(65536, 0x33);
    ring.write(chunk.data(), chunk.size(), true);
    std::vector<uint8_t> out(state.range(0));
    uint32_t pos = 0;
    for (auto _ : state) {
        size_t got = 0;
        benchmark::DoNotOptimize(ring.copyOut(pos, out.data(), out.size(), got));
        // Steps through 32 offsets from 0 to 31744 and wraps to 0. The longest read ends at 31744
        // + 16384 = 48128, within the 65536 bytes written.
        pos = (pos + 1024) & 0x7FFF;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReaderCopyAndValidate)->Arg(1024)->Arg(16384);

static void BM_ReaderSpansAndValidate(benchmark::State& state) {
    ringBuffer ring;
    ring.allocate(131072);
    std::vector<uint8_t> chunk(65536, 0x33);
    ring.write(chunk.data(), chunk.size(), true);
    uint32_t pos = 0;
    for (auto _ : state) {
        ringBuffer::piece pieces[2];
        size_t n = 0;
        // Obtains the pieces without copying them out, then validates the same position, so the
        // difference from the copying benchmark shows what the copy costs.
        benchmark::DoNotOptimize(ring.readable(pos, 16384, pieces, n));
        benchmark::DoNotOptimize(ring.validate(pos));
        pos = (pos + 1024) & 0x7FFF;
    }
}
BENCHMARK(BM_ReaderSpansAndValidate);
