// Base64 of multi-megabyte sealed message files.
#include "core/base64.h"

#include <benchmark/benchmark.h>

namespace {

std::vector<std::uint8_t> sample(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 167 + (i >> 11));
    return data;
}

void base64_encode(benchmark::State& state)
{
    const auto data = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto text = base64::encode(data);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(base64_encode)->Arg(4 * 1024 * 1024);

void base64_decode(benchmark::State& state)
{
    const auto text = base64::encode(sample(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto decoded = base64::decode(text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(base64_decode)->Arg(4 * 1024 * 1024);

}

BENCHMARK_MAIN();
