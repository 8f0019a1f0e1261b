// The mail routes beside the core calls they wrap, in the same run: a folder's newest 40
// through GET /api/inbox beside imap_client::list_messages, the unified inbox of four
// accounts beside their four list_messages calls, and POST /api/send of a 10 MiB attachment
// (Base64 in the body, as the page sends it) beside smtp_client::send_mail of the same
// message, with the peak memory of each send measured in a child process of its own.
// Run through bench/compare_mail_routes.sh, which starts the servers, seeds the folders and
// sets the environment read here.

#include "core/base64.h"
#include "core/fs.h"
#include "core/imap_client.h"
#include "core/smtp_client.h"
#include "router/route.h"
#include "router/session.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t attachment_size = 10 * 1024 * 1024;
constexpr std::uint32_t unified_accounts = 4;

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::uint16_t port_of(const char* name)
{
    return static_cast<std::uint16_t>(std::atoi(environment(name).c_str()));
}

accounts::Account imap_account(const std::string& id, const std::string& user)
{
    accounts::Account account;
    account.id = id;
    account.label = "Konto " + id;
    account.address = user + "@example.org";
    account.imap = { "localhost", port_of("PELLORA_BENCH_IMAP_PORT"), true };
    account.smtp = { "localhost", port_of("PELLORA_BENCH_SMTP_PORT"), true };
    account.auth = { user, environment("PELLORA_BENCH_PASS") };
    account.protocol = "imap";
    return account;
}

// The sending account reads mail by POP3, so neither send also files a copy over IMAP: both
// measure the submission alone.
accounts::Account sending_account()
{
    accounts::Account account = imap_account("send", "bench-send");
    account.protocol = "pop3";
    return account;
}

std::vector<accounts::Account> unified_list()
{
    std::vector<accounts::Account> list;
    for (std::uint32_t i = 1; i <= unified_accounts; ++i)
        list.push_back(imap_account("u" + std::to_string(i), "bench" + std::to_string(i)));
    return list;
}

/// A state with an unlocked session holding these accounts (no store file is involved).
std::unique_ptr<router::AppInner> state_with(std::vector<accounts::Account> list)
{
    auto state = std::make_unique<router::AppInner>("/nonexistent/pellora-bench/accounts.json");
    router::Session session;
    session.store.accounts = std::move(list);
    state->session = std::move(session);
    return state;
}

std::vector<std::uint8_t> attachment_data(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (std::uint8_t& byte : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<std::uint8_t>(x);
    }
    return data;
}

smtp_client::Outgoing outgoing(std::size_t size)
{
    smtp_client::Outgoing message;
    message.to = "Empfänger <empfaenger@example.org>";
    message.subject = "Grosser Anhang";
    message.body = "Im Anhang die Daten.";
    message.attachments.push_back(
        { "daten.bin", "application/octet-stream", attachment_data(size) });
    return message;
}

/// The body of POST /api/send for the same message, the attachment as a data URI.
nlohmann::json send_body(const smtp_client::Outgoing& message)
{
    nlohmann::json attachments = nlohmann::json::array();
    for (const smtp_client::OutAttachment& attachment : message.attachments)
        attachments.push_back(
            { { "name", attachment.name }, { "contentType", attachment.content_type },
                { "base64",
                    "data:" + attachment.content_type + ";base64,"
                        + base64::encode(attachment.data) } });
    return { { "id", "send" }, { "to", message.to }, { "subject", message.subject },
        { "body", message.body }, { "attachments", std::move(attachments) } };
}

// ---- Timed pairs.

void inbox_list_messages(benchmark::State& state)
{
    const accounts::Account account = imap_account("inbox", "bench");
    for (auto _ : state) {
        auto heads = imap_client::list_messages(account, "INBOX", 40);
        if (!heads || heads->size() != 40) {
            state.SkipWithError(heads ? "fewer than 40 heads" : heads.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(heads->data());
    }
}

void inbox_route(benchmark::State& state)
{
    auto app = state_with({ imap_account("inbox", "bench") });
    const nlohmann::json none;
    for (auto _ : state) {
        auto answer = router::route(*app, "GET", "/api/inbox?id=inbox&limit=40", none);
        if (!answer || answer->at("messages").size() != 40) {
            state.SkipWithError(answer ? "fewer than 40 heads" : answer.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(answer->size());
    }
}

void unified_list_messages(benchmark::State& state)
{
    const std::vector<accounts::Account> list = unified_list();
    for (auto _ : state) {
        for (const accounts::Account& account : list) {
            auto heads = imap_client::list_messages(account, "INBOX", 15);
            if (!heads || heads->size() != 15) {
                state.SkipWithError(heads ? "fewer than 15 heads" : heads.error().c_str());
                return;
            }
            benchmark::DoNotOptimize(heads->data());
        }
    }
}

void unified_route(benchmark::State& state)
{
    auto app = state_with(unified_list());
    const nlohmann::json none;
    for (auto _ : state) {
        auto answer = router::route(*app, "GET", "/api/unified", none);
        if (!answer || answer->at("messages").size() != 15 * unified_accounts) {
            state.SkipWithError(answer ? "an account is missing" : answer.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(answer->size());
    }
}

void send_send_mail(benchmark::State& state)
{
    const accounts::Account account = sending_account();
    const smtp_client::Outgoing message = outgoing(attachment_size);
    for (auto _ : state) {
        state.PauseTiming();
        smtp_client::Outgoing copy = message;
        state.ResumeTiming();
        auto sent = smtp_client::send_mail(account, std::move(copy));
        if (!sent) {
            state.SkipWithError(sent.error().c_str());
            break;
        }
    }
}

void send_route(benchmark::State& state)
{
    auto app = state_with({ sending_account() });
    const nlohmann::json body = send_body(outgoing(attachment_size));
    for (auto _ : state) {
        auto answer = router::route(*app, "POST", "/api/send", body);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            break;
        }
    }
}

/// Keeps each benchmark's mean wall time per iteration, in milliseconds.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                means[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> means;
};

// ---- Peak memory of one send, in a child process of its own.

std::size_t status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoul(line.substr(std::string(field).size()));
    return 0;
}

/// Runs in the child: a small send first (libraries initialised, connections warmed), then
/// the measured one; prints its peak resident size above the resident size before it, in
/// bytes. The input (the request body, or the Outgoing) is part of the baseline.
int measure_peak(const std::string& what)
{
    const accounts::Account account = sending_account();
    auto app = state_with({ account });
    Result<smtp_client::SendResult> warm = smtp_client::send_mail(account, outgoing(1024));
    if (!warm) {
        std::fprintf(stderr, "%s\n", warm.error().c_str());
        return 1;
    }
    std::string error;
    std::size_t baseline = 0;
    auto start = [&baseline] {
        baseline = status_kib("VmRSS:");
        // Writing 5 resets the peak resident size (VmHWM) to the current one.
        std::ofstream("/proc/self/clear_refs") << "5";
    };
    if (what == "route") {
        const nlohmann::json body = send_body(outgoing(attachment_size));
        start();
        auto answer = router::route(*app, "POST", "/api/send", body);
        if (!answer)
            error = answer.error();
    } else {
        smtp_client::Outgoing message = outgoing(attachment_size);
        start();
        auto sent = smtp_client::send_mail(account, std::move(message));
        if (!sent)
            error = sent.error();
    }
    const std::size_t peak = status_kib("VmHWM:");
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%zu\n", (peak > baseline ? peak - baseline : 0) * 1024);
    return 0;
}

/// The child's printed peak, or -1 when it failed.
double peak_in_child(const char* self, const std::string& what)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string flag = "--peak=" + what;
    char* argv[] = { const_cast<char*>(self), flag.data(), nullptr };
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) < 0 || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0 || out.empty())
        return -1;
    return std::stod(out);
}

int iterations(const char* name, int fallback)
{
    const int value = std::atoi(environment(name).c_str());
    return value > 0 ? value : fallback;
}

}

// The TLS module's test hook: trust the fixture's CA in this program only.
extern "C" const char* pellora_test_extra_roots_pem()
{
    static const std::string pem = [] {
        Result<std::vector<std::uint8_t>> bytes = fs::read_file(environment("PELLORA_BENCH_CA"));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }();
    return pem.empty() ? nullptr : pem.c_str();
}

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]).rfind("--peak=", 0) == 0)
        return measure_peak(std::string(argv[1]).substr(7));
    if (port_of("PELLORA_BENCH_IMAP_PORT") == 0 || port_of("PELLORA_BENCH_SMTP_PORT") == 0) {
        std::fprintf(stderr, "run through bench/compare_mail_routes.sh\n");
        return 1;
    }
    const int list_runs = iterations("PELLORA_BENCH_LIST_ITERATIONS", 100);
    const int send_runs = iterations("PELLORA_BENCH_SEND_ITERATIONS", 8);
    struct Pair {
        const char* core;
        void (*core_run)(benchmark::State&);
        const char* routed;
        void (*route_run)(benchmark::State&);
        int runs;
    };
    const Pair pairs[] = {
        { "inbox/list_messages", inbox_list_messages, "inbox/route", inbox_route, list_runs },
        { "unified/4x_list_messages", unified_list_messages, "unified/route", unified_route,
            list_runs / 2 },
        { "send_10MiB/send_mail", send_send_mail, "send_10MiB/route", send_route, send_runs },
    };
    // Each pair twice, the second time in the other order, so that a drift of the servers or
    // a cache warmed by the first of two falls on both sides.
    for (int round = 0; round < 2; ++round)
        for (const Pair& pair : pairs) {
            std::pair<const char*, void (*)(benchmark::State&)> runs[]
                = { { pair.core, pair.core_run }, { pair.routed, pair.route_run } };
            if (round == 1)
                std::swap(runs[0], runs[1]);
            for (const auto& [name, run] : runs)
                benchmark::RegisterBenchmark(
                    (std::string(name) + "/" + std::to_string(round)).c_str(), run)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->Iterations(pair.runs);
        }
    benchmark::Initialize(&argc, argv);
    // Warm the server's caches and the client's libraries before anything is timed.
    for (int i = 0; i < 20; ++i) {
        (void)imap_client::list_messages(imap_account("inbox", "bench"), "INBOX", 40);
        for (const accounts::Account& account : unified_list())
            (void)imap_client::list_messages(account, "INBOX", 15);
    }
    (void)smtp_client::send_mail(sending_account(), outgoing(1024));
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    bool complete = true;
    for (const Pair& pair : pairs) {
        double core = 0;
        double routed = 0;
        for (int round = 0; round < 2; ++round) {
            const std::string suffix = "/" + std::to_string(round);
            if (!collector.means.count(pair.core + suffix)
                || !collector.means.count(pair.routed + suffix)) {
                complete = false;
                continue;
            }
            core += collector.means[pair.core + suffix];
            routed += collector.means[pair.routed + suffix];
        }
        if (core > 0)
            std::printf("%-26s core %9.2f ms  route %9.2f ms  ratio %.3f\n", pair.routed, core / 2,
                routed / 2, routed / core);
    }
    const double core_peak = peak_in_child(argv[0], "core");
    const double route_peak = peak_in_child(argv[0], "route");
    if (core_peak < 0 || route_peak < 0) {
        std::fprintf(stderr, "a peak-memory child failed\n");
        return 1;
    }
    const double mib = 1024.0 * 1024.0;
    std::printf("send_10MiB peak above baseline: send_mail %.1f MiB (%.2f x attachment), "
                "route %.1f MiB (%.2f x attachment)\n",
        core_peak / mib, core_peak / attachment_size, route_peak / mib,
        route_peak / attachment_size);
    return complete ? 0 : 1;
}
