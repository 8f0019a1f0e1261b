// Writing and reading the store payload of a large account set (20 accounts with key pairs
// and logos), the work every unlock and save does besides key derivation and sealing.
#include "core/accounts.h"

#include <benchmark/benchmark.h>

namespace {

accounts::Store sample_store()
{
    accounts::Store store;
    for (int i = 0; i < 20; ++i) {
        accounts::Account account;
        account.id = "id" + std::to_string(i);
        account.label = "Konto \"" + std::to_string(i) + "\"";
        account.address = "user" + std::to_string(i) + "@example.org";
        account.imap = { "imap.example.org", 993, true };
        account.smtp = { "smtp.example.org", 465, true };
        account.auth = { "user", "secret\\pass" };
        account.pgp
            = accounts::Pgp { std::string(3000, 'P') + "\n", std::string(6000, 'S') + "\n" };
        account.signature = "--\r\nGrüsse";
        account.logo = "data:image/png;base64," + std::string(20000, 'A');
        store.accounts.push_back(std::move(account));
    }
    for (int i = 0; i < 10; ++i) {
        store.calendars.push_back(
            { "c" + std::to_string(i), "Kalender", "https://example.org/c.ics", "#2f9e57" });
        store.contacts.push_back({ "k" + std::to_string(i), "Name", "name@example.org" });
    }
    return store;
}

void BM_WritePayload(benchmark::State& state)
{
    const accounts::Store store = sample_store();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = accounts::write_payload(store);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePayload);

void BM_ReadPayload(benchmark::State& state)
{
    const std::string text = accounts::write_payload(sample_store());
    for (auto _ : state) {
        auto payload = accounts::read_payload(text);
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPayload);

}

BENCHMARK_MAIN();
