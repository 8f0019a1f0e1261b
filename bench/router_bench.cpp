// The router's costs beside their floor, measured in the same run:
//   - POST /api/unlock of an existing store against one derive_master_key (it derives twice:
//     once to open the file, once for the session key);
//   - a store-changing route (POST /api/contacts) against one derivation plus writing a file
//     of the store's size;
//   - GET /api/status through the command surface while 64 requests hang on a silent
//     loopback server (a listener that never accepts: the TLS handshake waits forever);
//   - the reply text of a 3.5 MB message answer against nlohmann's dump of the same
//     envelope and against a copy of as many bytes.
// Prints the medians, both ratios and the latency percentiles.

#include "core/accounts.h"
#include "core/fs.h"
#include "core/vault.h"
#include "router/commands.h"
#include "router/pool.h"
#include "router/route.h"
#include "router/session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double time_ms(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return milliseconds(Clock::now() - start);
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "router_bench: %s\n", what);
        std::exit(1);
    }
}

accounts::Account sample_account(int n, std::uint16_t imap_port)
{
    accounts::Account account;
    account.id = "acc" + std::to_string(n);
    account.label = "Konto " + std::to_string(n);
    account.address = "user" + std::to_string(n) + "@example.ch";
    account.imap = { "127.0.0.1", imap_port, true };
    account.smtp = { "127.0.0.1", 587, false };
    account.auth = { "user", "password" };
    account.signature = std::string(200, 's');
    return account;
}

/// Bound and listening, never accepting: connections complete into the backlog and then
/// hear nothing.
int silent_listener(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0
            && ::listen(fd, 1024) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
        "no loopback listener");
    port = ntohs(address.sin_port);
    return fd;
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

}

int main()
{
    constexpr int runs = 11;
    constexpr std::string_view passphrase = "benchmark passphrase";
    std::string pattern
        = (std::filesystem::temp_directory_path() / "pellora-bench-XXXXXX").string();
    require(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    const std::filesystem::path dir = pattern;
    const std::string store_path = (dir / "accounts.json").string();

    accounts::Store store;
    store.salt = vault::new_salt();
    for (int i = 0; i < 5; ++i)
        store.accounts.push_back(sample_account(i, 993));
    store.contacts.push_back({ "c0", "Bob", "bob@example.ch" });
    require(bool(accounts::save_store(store_path, passphrase, store)), "first save failed");
    const std::size_t store_size = std::filesystem::file_size(store_path);

    // The four are measured in turns, so that a change of clock speed during the run falls
    // on all of them alike.
    auto state = std::make_shared<router::AppInner>(store_path);
    const nlohmann::json unlock_body = { { "passphrase", passphrase } };
    const nlohmann::json contact = { { "email", "eve@example.ch" }, { "name", "Eve" } };
    const std::vector<std::uint8_t> content(store_size, 'x');
    const std::string floor_path = (dir / "floor.json").string();
    std::vector<double> derives, unlocks, changes, floors;
    for (int round = 0; round <= runs; ++round) {
        const double derive = time_ms([&] {
            auto key = vault::derive_master_key(bytes_of(passphrase), store.salt);
            require(bool(key), "derivation failed");
        });
        const double unlock = time_ms([&] {
            require(
                bool(router::route(*state, "POST", "/api/unlock", unlock_body)), "unlock failed");
        });
        const double change = time_ms([&] {
            require(bool(router::route(*state, "POST", "/api/contacts", contact)), "save failed");
        });
        const double floor = time_ms([&] {
            auto key = vault::derive_master_key(bytes_of(passphrase), store.salt);
            require(key && fs::replace_file(floor_path, content), "floor write failed");
        });
        if (round == 0)
            continue; // warm-up
        derives.push_back(derive);
        unlocks.push_back(unlock);
        changes.push_back(change);
        floors.push_back(floor);
    }
    const double derive = median(derives);
    const double unlock = median(unlocks);
    const double change = median(changes);
    const double floor = median(floors);

    // The pool: 64 connection tests hang on the silent listener.
    std::uint16_t silent_port = 0;
    const int silent_fd = silent_listener(silent_port);
    state->session->store.accounts = { sample_account(99, silent_port) };
    constexpr std::size_t hanging = 64;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t hung_answers = 0;
    for (std::size_t i = 0; i < hanging; ++i)
        commands::handle(state, "api_call",
            { { "method", "POST" }, { "path", "/api/accounts/test" },
                { "body", { { "id", "acc99" } } } },
            [&](commands::Reply) {
                std::lock_guard lock(mutex);
                ++hung_answers;
                ended.notify_all();
            });
    for (int i = 0; i < 200 && router::blocking_pool().workers() < hanging; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const nlohmann::json status = { { "method", "GET" }, { "path", "/api/status" } };
    std::vector<double> latencies;
    for (int i = 0; i < 2000; ++i) {
        std::promise<void> done;
        const auto start = Clock::now();
        commands::handle(state, "api_call", status, [&done](commands::Reply) { done.set_value(); });
        done.get_future().wait();
        latencies.push_back(milliseconds(Clock::now() - start));
    }
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&latencies](double p) {
        return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    {
        std::lock_guard lock(mutex);
        require(hung_answers == 0, "the silent server answered");
    }
    const std::size_t workers = router::blocking_pool().workers();

    ::close(silent_fd);
    {
        std::unique_lock lock(mutex);
        ended.wait_for(lock, std::chrono::seconds(60), [&] { return hung_answers == hanging; });
    }
    std::filesystem::remove_all(dir);

    // A 2 MB newsletter's message answer: markup, umlauts, typographic quotes, emoji.
    std::string html;
    std::string body;
    while (html.size() < 2'300'000)
        html += "<tr><td class=\"row\" style=\"color:#333\">Grüße aus Zürich – „Angebot“ 🎉</td>"
                "</tr>\n";
    while (body.size() < 1'200'000)
        body += "Grüße aus Zürich – „Angebot“ der Woche\n";
    const nlohmann::json message
        = { { "message", { { "body", body }, { "html", html }, { "subject", "Juni" } } } };
    const commands::Reply reply = commands::Reply::success(message);
    std::vector<double> texts, dumps, copies;
    std::size_t answer_size = 0;
    for (int round = 0; round <= runs; ++round) {
        std::string text;
        const double written = time_ms([&] { text = reply.text(); });
        const double dumped = time_ms([&] {
            const nlohmann::json envelope = { { "ok", true }, { "value", message } };
            require(envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == text,
                "the reply text differs from the dump");
        });
        const double copied = time_ms([&] {
            std::string copy(text.size(), '\0');
            std::memcpy(copy.data(), text.data(), text.size());
            require(copy.back() == '}', "copy failed");
        });
        answer_size = text.size();
        if (round == 0)
            continue;
        texts.push_back(written);
        dumps.push_back(dumped);
        copies.push_back(copied);
    }

    std::printf("derive_master_key                  %8.1f ms (median of %d)\n", derive, runs);
    std::printf("POST /api/unlock                   %8.1f ms  ratio %.2f (goal <= 2.1)\n", unlock,
        unlock / derive);
    std::printf("derivation + %zu-byte file write  %8.1f ms\n", store_size, floor);
    std::printf("POST /api/contacts                 %8.1f ms  ratio %.2f (goal <= 1.1)\n", change,
        change / floor);
    std::printf("GET /api/status with %zu hanging   p50 %.3f ms  p99 %.3f ms  max %.3f ms (goal "
                "p99 <= 5) over %zu calls, %zu workers\n",
        hanging, percentile(0.5), percentile(0.99), latencies.back(), latencies.size(), workers);
    std::printf("reply text of a %zu-byte answer     %8.2f ms  beside the dump of its envelope "
                "%.2f ms, a copy %.2f ms\n",
        answer_size, median(texts), median(dumps), median(copies));
    return 0;
}
