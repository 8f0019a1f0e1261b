// Agenda expansion: a year of 200 recurring events in several zones through our expander,
// beside libical's bare iterator over the same rules (its own zones, no window skipping, no
// EXDATE), and the ratio of the two.

#include "core/calendar.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <libical/ical.h>
#include <map>
#include <string>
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

void bare_iterator(benchmark::State& state)
{
    std::size_t occurrences = 0;
    for (auto _ : state) {
        occurrences = 0;
        for (const Rule& r : agenda_rules) {
            icaltimezone* zone = icaltimezone_get_builtin_timezone(r.zone.c_str());
            icaltimetype start = icaltime_from_string(r.start.c_str());
            start = icaltime_set_timezone(&start, zone);
            icalrecur_iterator* iterator
                = icalrecur_iterator_new(icalrecurrencetype_from_string(r.rule.c_str()), start);
            std::size_t found = 0;
            for (icaltimetype next = icalrecur_iterator_next(iterator);
                 !icaltime_is_null_time(next) && found < limit;
                 next = icalrecur_iterator_next(iterator)) {
                const std::int64_t ms
                    = static_cast<std::int64_t>(icaltime_as_timet_with_zone(next, zone)) * 1000;
                if (ms > window_to)
                    break;
                if (ms >= window_from)
                    ++found;
            }
            icalrecur_iterator_free(iterator);
            occurrences += found;
        }
        benchmark::DoNotOptimize(occurrences);
    }
    state.counters["occurrences"] = static_cast<double>(occurrences);
}

BENCHMARK(ours)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_iterator)->Unit(benchmark::kMillisecond);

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
    benchmark::Shutdown();
    return 0;
}
