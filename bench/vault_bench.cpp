// Key derivation beside libsodium's own Argon2id on the same input, and seal/open of
// message-sized plaintexts.
#include "core/vault.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string_view>

namespace {

const std::string_view passphrase = "passphrase";
const std::string_view salt16 = "saltsaltsaltsalt";
const std::string_view salt8 = "saltsalt";

std::span<const std::uint8_t> bytes(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

void derive_master_key(benchmark::State& state, std::string_view salt)
{
    for (auto _ : state) {
        auto key = vault::derive_master_key(bytes(passphrase), bytes(salt));
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK_CAPTURE(derive_master_key, salt16, salt16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(derive_master_key, salt8, salt8)->Unit(benchmark::kMillisecond);

void sodium_pwhash(benchmark::State& state)
{
    if (sodium_init() < 0) {
        state.SkipWithError("sodium_init failed");
        return;
    }
    unsigned char key[32];
    for (auto _ : state) {
        const int status = crypto_pwhash(key, sizeof key, passphrase.data(), passphrase.size(),
            reinterpret_cast<const unsigned char*>(salt16.data()), 3, std::size_t { 65536 } * 1024,
            crypto_pwhash_ALG_ARGON2ID13);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(sodium_pwhash)->Unit(benchmark::kMillisecond);

vault::Key bench_key()
{
    vault::Key key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    return key;
}

void seal(benchmark::State& state)
{
    const auto key = bench_key();
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 'm');
    for (auto _ : state) {
        auto sealed = vault::seal(key, plaintext);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(seal)->Arg(1024)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);

void open(benchmark::State& state)
{
    const auto key = bench_key();
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 'm');
    const auto sealed = *vault::seal(key, plaintext);
    for (auto _ : state) {
        auto opened = vault::open(key, sealed);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(open)->Arg(1024)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);

}

BENCHMARK_MAIN();
