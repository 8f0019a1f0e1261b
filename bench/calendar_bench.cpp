// Agenda expansion: a year of 200 recurring events in several zones through our expander,
// beside libical's bare iterator over the same rules (its own zones, no window skipping, no
// EXDATE), and the ratio of the two. Then a whole feed as large web calendars publish it
// (those series with ends, texts, EXDATEs and moved instances, and 1,000 single events),
// served on loopback: our agenda of 45 days beside libical's parser and iterator over the
// same body, each fetching it anew as the agenda does.

#include "core/calendar.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <libical/ical.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Rule {
    std::string zone;
    std::string start;
    std::string rule;
};

const char* const zones[]
    = { "Europe/Zurich", "America/New_York", "Asia/Tokyo", "Australia/Sydney", "Europe/London" };
const char* const rules[] = {
    "FREQ=DAILY",
    "FREQ=DAILY;INTERVAL=3",
    "FREQ=WEEKLY;BYDAY=MO,WE,FR",
    "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU",
    "FREQ=MONTHLY;BYMONTHDAY=15",
    "FREQ=MONTHLY;BYDAY=-1FR",
    "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
    "FREQ=WEEKLY;BYDAY=SA;COUNT=40",
};

std::vector<Rule> make_rules()
{
    std::vector<Rule> out;
    for (int i = 0; i < 200; ++i) {
        char start[32];
        std::snprintf(
            start, sizeof start, "202501%02dT%02d%02d00", 1 + i % 28, 6 + i % 12, (i * 5) % 60);
        out.push_back({ zones[i % 5], start, rules[i % 8] });
    }
    return out;
}

const std::vector<Rule> agenda_rules = make_rules();
const std::int64_t window_from = 1'735'689'600'000; // 2025-01-01T00:00:00Z
const std::int64_t window_to = window_from + 365LL * 86'400'000;
constexpr std::size_t limit = 366;

void ours(benchmark::State& state)
{
    std::vector<std::string> texts;
    for (const Rule& r : agenda_rules)
        texts.push_back("DTSTART;TZID=" + r.zone + ":" + r.start + "\nRRULE:" + r.rule);
    std::size_t occurrences = 0;
    for (auto _ : state) {
        occurrences = 0;
        for (const std::string& text : texts) {
            const auto result
                = calendar::internal::expand_recurrence(text, window_from, window_to, limit);
            occurrences += result ? result->size() : 0;
        }
        benchmark::DoNotOptimize(occurrences);
    }
    state.counters["occurrences"] = static_cast<double>(occurrences);
}

std::int64_t ms_in(icaltimetype time, const icaltimezone* zone)
{
    return static_cast<std::int64_t>(icaltime_as_timet_with_zone(time, zone)) * 1000;
}

/// libical's iterator alone: the occurrences of `rule` inside [from, to], at most `limit`.
std::size_t bare_count(icalrecurrencetype rule, icaltimetype start, const icaltimezone* zone,
    std::int64_t from, std::int64_t to)
{
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, start);
    std::size_t found = 0;
    for (icaltimetype next = icalrecur_iterator_next(iterator);
         !icaltime_is_null_time(next) && found < limit; next = icalrecur_iterator_next(iterator)) {
        const std::int64_t ms = ms_in(next, zone);
        if (ms > to)
            break;
        if (ms >= from)
            ++found;
    }
    icalrecur_iterator_free(iterator);
    return found;
}

void bare_iterator(benchmark::State& state)
{
    std::size_t occurrences = 0;
    for (auto _ : state) {
        occurrences = 0;
        for (const Rule& r : agenda_rules) {
            icaltimezone* zone = icaltimezone_get_builtin_timezone(r.zone.c_str());
            icaltimetype start = icaltime_from_string(r.start.c_str());
            start = icaltime_set_timezone(&start, zone);
            occurrences += bare_count(icalrecurrencetype_from_string(r.rule.c_str()), start, zone,
                window_from, window_to);
        }
        benchmark::DoNotOptimize(occurrences);
    }
    state.counters["occurrences"] = static_cast<double>(occurrences);
}

// --- a whole feed --------------------------------------------------------------------------

/// The feed: the 200 series (every fourth with an EXDATE, the daily ones with one instance
/// moved), then 1,000 single events in March 2025.
std::string make_feed()
{
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//feed//EN\r\n";
    const auto line = [&](const std::string& text) { out += text + "\r\n"; };
    for (std::size_t i = 0; i < agenda_rules.size(); ++i) {
        const Rule& r = agenda_rules[i];
        const std::string zone = ";TZID=" + r.zone + ":";
        const std::string time = r.start.substr(8);
        const std::string uid = "UID:series-" + std::to_string(i) + "@bench.example";
        line("BEGIN:VEVENT");
        line(uid);
        line("DTSTAMP:20250101T000000Z");
        line("DTSTART" + zone + r.start);
        const int hour = std::stoi(r.start.substr(9, 2)) + 1;
        line("DTEND" + zone + r.start.substr(0, 9) + (hour < 10 ? "0" : "") + std::to_string(hour)
            + r.start.substr(11));
        line("RRULE:" + r.rule);
        if (i % 4 == 0)
            line("EXDATE" + zone + "20250305" + time);
        line("SUMMARY:Termin\\, Nr. " + std::to_string(i));
        line("LOCATION:Raum " + std::to_string(i % 17) + "\\; Haus B");
        line("END:VEVENT");
        if (r.rule == "FREQ=DAILY") {
            line("BEGIN:VEVENT");
            line(uid);
            line("RECURRENCE-ID" + zone + "20250310" + time);
            line("DTSTART" + zone + "20250311" + time);
            line("SUMMARY:Termin verschoben");
            line("END:VEVENT");
        }
    }
    for (int i = 0; i < 1000; ++i) {
        char start[32];
        std::snprintf(start, sizeof start, "202503%02dT%02d%02d00", 1 + i % 31, 7 + i % 12, i % 60);
        line("BEGIN:VEVENT");
        line("UID:single-" + std::to_string(i) + "@bench.example");
        line("DTSTART;TZID=" + std::string(zones[i % 5]) + ":" + start);
        line("DURATION:PT45M");
        line("SUMMARY:Einzeltermin " + std::to_string(i));
        line("END:VEVENT");
    }
    return out + "END:VCALENDAR\r\n";
}

/// Answers every GET on 127.0.0.1 with the feed, one connection at a time.
class FeedServer {
public:
    explicit FeedServer(std::string body)
        : m_body(std::move(body))
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), size);
        listen(m_socket, 16);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size);
        m_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed.ics";
        m_thread = std::thread([this] { serve(); });
    }
    ~FeedServer()
    {
        m_stop = true;
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        m_thread.join();
    }
    const std::string& url() const { return m_url; }

private:
    void serve()
    {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/calendar; charset=utf-8\r\n"
                                 "Connection: close\r\nContent-Length: "
            + std::to_string(m_body.size()) + "\r\n\r\n";
        while (!m_stop) {
            const int peer = accept(m_socket, nullptr, nullptr);
            if (peer < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(peer, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string answer = head + m_body;
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t wrote = write(peer, answer.data() + sent, answer.size() - sent);
                if (wrote <= 0)
                    break;
                sent += static_cast<std::size_t>(wrote);
            }
            close(peer);
        }
    }

    std::string m_body;
    int m_socket = -1;
    std::string m_url;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

const std::int64_t feed_now = 1'740'830'400'000; // 2025-03-01T12:00:00Z
constexpr std::int64_t feed_days = 45;

FeedServer& feed_server()
{
    static FeedServer server(make_feed());
    return server;
}

void feed_ours(benchmark::State& state)
{
    const std::vector<accounts::Calendar> calendars
        = { { "bench", "Bench", feed_server().url(), "#2f9e57" } };
    std::size_t events = 0;
    for (auto _ : state) {
        const calendar::Agenda agenda
            = calendar::internal::fetch_agenda_at(calendars, feed_days, feed_now);
        events = agenda.events.size();
        benchmark::DoNotOptimize(events);
    }
    state.counters["events"] = static_cast<double>(events);
}

void feed_libical(benchmark::State& state)
{
    const std::int64_t from = feed_now - 43'200'000;
    const std::int64_t to = feed_now + feed_days * 86'400'000;
    std::size_t events = 0;
    for (auto _ : state) {
        events = 0;
        const auto body = calendar::http_get(feed_server().url());
        icalcomponent* feed = icalparser_parse_string(body ? body->c_str() : "");
        for (icalcomponent* event = icalcomponent_get_first_component(feed, ICAL_VEVENT_COMPONENT);
             event != nullptr;
             event = icalcomponent_get_next_component(feed, ICAL_VEVENT_COMPONENT)) {
            const icaltimetype start = icalcomponent_get_dtstart(event);
            const icaltimezone* zone
                = start.zone != nullptr ? start.zone : icaltimezone_get_utc_timezone();
            icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
            if (rule == nullptr) {
                const std::int64_t ms = ms_in(start, zone);
                events += ms >= from && ms <= to ? 1 : 0;
                continue;
            }
            events += bare_count(icalproperty_get_rrule(rule), start, zone, from, to);
        }
        icalcomponent_free(feed);
        benchmark::DoNotOptimize(events);
    }
    state.counters["events"] = static_cast<double>(events);
}

BENCHMARK(ours)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_iterator)->Unit(benchmark::kMillisecond);
BENCHMARK(feed_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(feed_libical)->Unit(benchmark::kMillisecond);

/// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.times.count("ours") && reporter.times.count("bare_iterator"))
        std::printf("ours / libical bare iterator: %.2f\n",
            reporter.times["ours"] / reporter.times["bare_iterator"]);
    if (reporter.times.count("feed_ours") && reporter.times.count("feed_libical"))
        std::printf("feed: ours / libical parser and iterator: %.2f\n",
            reporter.times["feed_ours"] / reporter.times["feed_libical"]);
    benchmark::Shutdown();
    return 0;
}
