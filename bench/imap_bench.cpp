// Lists the newest 40 messages of a large folder on a loopback Dovecot, the way the
// folder view does. Run through bench/compare_imaplib.sh, which starts the server, seeds
// the folder and sets the environment read here.
#include "core/imap_client.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

accounts::Account bench_account()
{
    accounts::Account account;
    account.imap.host = "localhost";
    account.imap.port
        = static_cast<std::uint16_t>(std::atoi(environment("PELLORA_BENCH_IMAP_PORT").c_str()));
    account.imap.secure = true;
    account.auth.user = environment("PELLORA_BENCH_USER");
    account.auth.pass = environment("PELLORA_BENCH_PASS");
    return account;
}

void list_newest_40(benchmark::State& state)
{
    auto account = bench_account();
    auto mailbox = environment("PELLORA_BENCH_MAILBOX");
    if (account.imap.port == 0 || mailbox.empty()) {
        state.SkipWithError("run through bench/compare_imaplib.sh");
        return;
    }
    for (auto _ : state) {
        auto heads = imap_client::list_messages(account, mailbox, 40);
        if (!heads || heads->size() != 40) {
            state.SkipWithError(heads ? "fewer than 40 heads" : heads.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(heads->data());
    }
}

}

// The TLS module's test hook: trust the fixture's CA in this program only.
extern "C" const char* pellora_test_extra_roots_pem()
{
    static const std::string pem = [] {
        std::ifstream file(environment("PELLORA_BENCH_CA"));
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }();
    return pem.empty() ? nullptr : pem.c_str();
}

// PELLORA_BENCH_ITERATIONS fixes the number of runs, so the comparison script can give
// imaplib the same count.
int main(int argc, char** argv)
{
    auto* bench = benchmark::RegisterBenchmark("list_newest_40", list_newest_40)
                      ->Unit(benchmark::kMillisecond)
                      ->UseRealTime();
    if (int iterations = std::atoi(environment("PELLORA_BENCH_ITERATIONS").c_str()); iterations > 0)
        bench->Iterations(iterations);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
