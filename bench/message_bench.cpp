// Parsing and sanitising a generated corpus of mail with build_msg_full, against GMime's
// bare parse of the same bytes and against Python's email package (message_bench.py),
// printing both throughput ratios at the end. With --memory it instead opens a few large
// messages, each in a process of its own, and prints each one's peak memory and time: a
// message of very many tiny attachments beside one-part messages of the same size.
//
// Where build_msg_full spends its time on this corpus, by the clock: the HTML bodies
// (3.5 MB, all taken by the fast HTML parser at about 130 MB/s, against 14 MB/s for
// gumbo) cost about half of GMime's bare parse; everything else is GMime's parse and
// release of the message plus about 20% of that parse (10 ms): the attachment sizes,
// counted from the base64 text without decoding it, the address headers and the date,
// and copying the text bodies and checking their UTF-8.
#include "core/gmime_init.h"
#include "core/message.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int corpus_size = 1000;

const char* words[] = { "Angebot", "Rechnung", "meeting", "Zürich", "Grüsse", "project", "update",
    "Übersicht", "naïve", "Bericht", "release", "Straße", "team", "draft", "Kalender", "report" };

class Generator {
public:
    explicit Generator(unsigned seed)
        : m_random(seed)
    {
    }

    std::string message(int index)
    {
        std::string headers = "From: " + encoded_name() + " <sender" + std::to_string(index)
            + "@example.org>\r\n" + "To: Anna Muster <anna@example.org>, bob@example.net\r\n"
            + (index % 3 == 0 ? "Cc: \"Team, Projekt\" <team@example.org>\r\n" : "") + "Subject: "
            + encoded_subject() + "\r\n" + "Date: Tue, 4 Jun 2024 09:" + two_digits(index % 60)
            + ":03 +0200\r\n" + "Message-ID: <" + std::to_string(index) + "@bench.example.org>\r\n"
            + "MIME-Version: 1.0\r\n";
        switch (index % 10) {
        case 0:
        case 1:
        case 2:
            return headers + text_part(2000 + random(2000));
        case 3:
        case 4:
        case 5:
            return headers + alternative("alt" + std::to_string(index));
        case 6:
            return headers + html_part(4000 + random(4000));
        case 7:
        case 8:
            return headers + "Content-Type: multipart/mixed; boundary=\"mix" + std::to_string(index)
                + "\"\r\n\r\n--mix" + std::to_string(index) + "\r\n"
                + alternative("alt" + std::to_string(index)) + "\r\n--mix" + std::to_string(index)
                + "\r\n" + binary_part("application/pdf", "Bericht Q2.pdf", 10000 + random(50000))
                + "\r\n--mix" + std::to_string(index) + "\r\n"
                + binary_part("image/png", "Bild.png", 5000 + random(25000)) + "\r\n--mix"
                + std::to_string(index) + "--\r\n";
        default:
            return headers + "Content-Type: multipart/mixed; boundary=\"mix" + std::to_string(index)
                + "\"\r\n\r\n--mix" + std::to_string(index) + "\r\n" + text_part(1500) + "\r\n--mix"
                + std::to_string(index) + "\r\n"
                + binary_part("image/jpeg", "Foto.jpg", 20000 + random(20000)) + "\r\n--mix"
                + std::to_string(index) + "\r\nContent-Type: message/rfc822\r\n\r\n"
                + "From: inner@example.org\r\nSubject: Weitergeleitet\r\n\r\nInnerer Text\r\n--mix"
                + std::to_string(index) + "--\r\n";
        }
    }

private:
    std::size_t random(std::size_t below) { return m_random() % below; }
    std::string word() { return words[random(std::size(words))]; }
    static std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

    std::string encoded_name()
    {
        return random(2) ? "=?UTF-8?B?SsO8cmcgTcO8bGxlcg==?=" : "=?ISO-8859-1?Q?Andr=E9_Sch=F6n?=";
    }

    std::string encoded_subject()
    {
        return "=?UTF-8?Q?"
            + std::string(random(2) ? "Gr=C3=BCsse_aus_Z=C3=BCrich" : "Re=3A_Angebot")
            + "?= " + word() + " =?ISO-8859-1?Q?=DCbersicht?=";
    }

    std::string prose(std::size_t length)
    {
        std::string text;
        while (text.size() < length) {
            text += word();
            text += random(12) == 0 ? ".\r\n" : " ";
        }
        return text;
    }

    std::string text_part(std::size_t length)
    {
        return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            + prose(length) + "\r\n";
    }

    std::string html_body(std::size_t length)
    {
        std::string html = "<html><head><style>td{font:12px sans-serif}</style></head><body>"
                           "<table width=\"100%\" cellpadding=\"0\">";
        int row = 0;
        while (html.size() < length) {
            html += "<tr><td class=\"c\" style=\"padding:4px\"><a href=\"https://example.org/p/"
                + std::to_string(row) + "?utm=x\" onclick=\"track()\">" + word() + " &amp; "
                + word() + "</a> <img src=\"https://img.example.org/" + std::to_string(row)
                + ".png\" width=\"20\"><br>" + prose(120) + " <b>" + word() + "</b></td></tr>\r\n";
            ++row;
        }
        return html + "</table><script>track()</script></body></html>";
    }

    std::string html_part(std::size_t length)
    {
        return "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            + html_body(length) + "\r\n";
    }

    std::string alternative(const std::string& boundary)
    {
        return "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n--"
            + boundary + "\r\n" + text_part(1500 + random(1500)) + "\r\n--" + boundary + "\r\n"
            + html_part(3000 + random(6000)) + "\r\n--" + boundary + "--\r\n";
    }

    std::string binary_part(const char* type, const char* name, std::size_t length)
    {
        static const char alphabet[]
            = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string part = std::string("Content-Type: ") + type + "; name=\"" + name
            + "\"\r\nContent-Disposition: attachment; filename=\"" + name
            + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        std::size_t encoded = (length + 2) / 3 * 4;
        for (std::size_t i = 0; i < encoded; ++i) {
            part += alphabet[random(64)];
            if (i % 76 == 75)
                part += "\r\n";
        }
        return part + "\r\n";
    }

    std::mt19937 m_random;
};

struct Corpus {
    std::vector<std::string> messages;
    std::size_t bytes = 0;
};

const Corpus& corpus()
{
    static const Corpus instance = [] {
        Corpus made;
        Generator generator(2024);
        for (int i = 0; i < corpus_size; ++i) {
            made.messages.push_back(generator.message(i));
            made.bytes += made.messages.back().size();
        }
        return made;
    }();
    return instance;
}

void run_over_corpus(benchmark::State& state, void (*parse)(const std::string&))
{
    const Corpus& messages = corpus();
    for (auto _ : state)
        for (const std::string& raw : messages.messages)
            parse(raw);
    state.SetItemsProcessed(
        state.iterations() * static_cast<std::int64_t>(messages.messages.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(messages.bytes));
}

void build_msg_full(const std::string& raw)
{
    static const accounts::Account account;
    auto full = message::build_msg_full(
        account, 1, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    benchmark::DoNotOptimize(full);
}

void gmime_bare_parse(const std::string& raw)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    benchmark::DoNotOptimize(message);
    if (message)
        g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
}

void BM_BuildMsgFull(benchmark::State& state) { run_over_corpus(state, build_msg_full); }
void BM_GMimeBareParse(benchmark::State& state) { run_over_corpus(state, gmime_bare_parse); }

BENCHMARK(BM_BuildMsgFull)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GMimeBareParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the messages per second of each run for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            double seconds = run.GetAdjustedRealTime() / 1e3; // kMillisecond
            if (seconds > 0)
                m_rates[run.run_name.function_name] = corpus_size / seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double rate(const std::string& name) const
    {
        auto it = m_rates.find(name);
        return it == m_rates.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> m_rates;
};

// Messages per second of Python's email package over the same corpus, or 0.
double python_rate()
{
    std::filesystem::path directory = std::filesystem::temp_directory_path()
        / ("pellora-message-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const Corpus& messages = corpus();
    for (std::size_t i = 0; i < messages.messages.size(); ++i)
        std::ofstream(directory / (std::to_string(i) + ".eml"), std::ios::binary)
            << messages.messages[i];
    std::string command = std::string("/usr/bin/python3 ") + PELLORA_SOURCE_DIR
        + "/bench/message_bench.py " + directory.string();
    double rate = 0;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf", &rate) != 1)
            rate = 0;
        ::pclose(pipe);
    }
    std::filesystem::remove_all(directory);
    return rate;
}

// ---- Peak memory of opening one large message (--memory).

struct LargeMessage {
    const char* name;
    std::string (*make)(std::size_t size);
};

std::string mixed_head()
{
    return "From: a@example.org\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n";
}

// One-byte attachments of about a hundred bytes each, up to `size` bytes.
std::string many_attachments(std::size_t size)
{
    std::string raw = mixed_head();
    raw.reserve(size + 256);
    for (std::size_t i = 0; raw.size() + 128 < size; ++i)
        raw += "--b\r\nContent-Type: application/octet-stream; name=\"a" + std::to_string(i)
            + ".bin\"\r\nContent-Disposition: attachment\r\n\r\nx\r\n";
    raw += "--b--\r\n";
    return raw;
}

// One base64 attachment filling the message.
std::string one_attachment(std::size_t size)
{
    std::string raw = "From: a@example.org\r\nSubject: one\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n";
    raw.reserve(size + 128);
    while (raw.size() + 78 <= size)
        raw += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    return raw;
}

// One plain-text body filling the message.
std::string one_text(std::size_t size)
{
    std::string raw = "From: a@example.org\r\nSubject: text\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    raw.reserve(size + 128);
    while (raw.size() + 78 <= size)
        raw += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tem\r\n";
    return raw;
}

const LargeMessage large_messages[] = {
    { "one base64 attachment", one_attachment },
    { "one text body", one_text },
    { "one-byte attachments", many_attachments },
};

// Opens the message in a child process: the child's peak resident size (the message itself
// included) and the seconds that build_msg_full and two attachment_from_raw calls took.
void open_in_child(const LargeMessage& kind, std::size_t size)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string raw = kind.make(size);
        std::span bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
        static const accounts::Account account;
        auto start = std::chrono::steady_clock::now();
        auto full = message::build_msg_full(account, 1, bytes);
        std::size_t listed = full ? full->attachments.size() : 0;
        if (listed > 0) {
            benchmark::DoNotOptimize(message::attachment_from_raw(bytes, 0));
            benchmark::DoNotOptimize(message::attachment_from_raw(bytes, listed - 1));
        }
        double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char line[160];
        int n = std::snprintf(line, sizeof line, "%zu %zu %.2f", raw.size(), listed, seconds);
        [[maybe_unused]] auto written = ::write(pipe_ends[1], line, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char line[160] = {};
    [[maybe_unused]] auto got = ::read(pipe_ends[0], line, sizeof line - 1);
    ::close(pipe_ends[0]);
    int status = 0;
    struct rusage usage { };
    ::wait4(child, &status, 0, &usage);
    std::size_t bytes = 0;
    std::size_t listed = 0;
    double seconds = 0;
    std::sscanf(line, "%zu %zu %lf", &bytes, &listed, &seconds);
    std::printf("%-22s %6.1f MB  peak %7.1f MiB  %6.2f s  %7zu attachments listed\n", kind.name,
        static_cast<double>(bytes) / 1e6, static_cast<double>(usage.ru_maxrss) / 1024, seconds,
        listed);
    std::fflush(stdout);
}

int memory_report(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(static_cast<std::size_t>(std::atof(argv[i]) * 1e6));
    if (sizes.empty())
        sizes = { 25'000'000 };
    for (std::size_t size : sizes)
        for (const LargeMessage& kind : large_messages)
            open_in_child(kind, size);
    return 0;
}

}

int main(int argc, char** argv)
{
    gmime_init::ensure();
    if (argc > 1 && std::strcmp(argv[1], "--memory") == 0)
        return memory_report(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::printf("corpus: %d messages, %zu bytes\n", corpus_size, corpus().bytes);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ours = reporter.rate("BM_BuildMsgFull");
    double gmime = reporter.rate("BM_GMimeBareParse");
    double python = python_rate();
    std::printf("build_msg_full: %.0f messages/s\n", ours);
    std::printf("GMime bare parse: %.0f messages/s\n", gmime);
    std::printf("Python email: %.0f messages/s\n", python);
    if (gmime > 0)
        std::printf("build_msg_full / GMime bare parse = %.2f (target >= 0.5)\n", ours / gmime);
    if (python > 0)
        std::printf("build_msg_full / Python email = %.1f (target >= 10)\n", ours / python);
    benchmark::Shutdown();
    return 0;
}
