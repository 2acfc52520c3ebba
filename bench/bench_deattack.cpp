// The compensation-attack detector per 8-byte block at 1 KiB and 256 KiB
// packets (its cost should stay flat per block), beside the CRC-32 of the
// same bytes, which every protocol-1 packet also pays.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/crc32.h"
#include "protocol/deattack.h"

namespace {

std::vector<uint8_t> random_blocks(size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t x = 12345;
    for (auto& c : b) c = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    return b;
}

void BM_DetectAttack(benchmark::State& state) {
    auto buf = random_blocks(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(velk::detect_attack(buf.data(), static_cast<uint32_t>(buf.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["ns_per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)) / 8,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Crc32(benchmark::State& state) {
    auto buf = random_blocks(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(velk::velk_crc32(buf.data(), static_cast<uint32_t>(buf.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_DetectAttack)->Arg(1024)->Arg(256 * 1024);
BENCHMARK(BM_Crc32)->Arg(1024)->Arg(256 * 1024);
BENCHMARK_MAIN();
