#pragma once

// Calendar feeds: fetching and checking iCalendar feeds, the agenda of a window around
// the present with recurring events expanded, and event creation on a writable feed.

#include "core/accounts.h"
#include "core/limits.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calendar {

/// One occurrence of an event as the page shows it; times in ms since the epoch (UTC).
struct AgendaEvent {
    std::string calendar;
    std::string color;
    std::string title;
    std::string location;
    bool allDay = false;
    std::int64_t start = 0;
    std::optional<std::int64_t> end;
    bool operator==(const AgendaEvent&) const = default;
};

struct Agenda {
    std::vector<AgendaEvent> events;
    /// "<subscription name>: <error text>" per feed that could not be fetched or read whole
    /// within the budget of one feed.
    std::vector<std::string> errors;
};

/// The feed's body as text, or the HTTP client's error text ("http status: 404", …).
Result<std::string> http_get(const std::string& url);

/// The number of "BEGIN:VEVENT" in the feed, or the fetch error, or "Kein iCal-Feed
/// (VCALENDAR fehlt)" when the body lacks "BEGIN:VCALENDAR".
Result<std::size_t> test_feed(const std::string& url);

/// Every subscription's events from 12 hours ago to `days` days ahead, sorted by start;
/// feeds that fail, or whose expansion the feed budget cuts short, add a text to `errors`.
/// Never fails.
Agenda fetch_agenda(const std::vector<accounts::Calendar>& calendars, std::int64_t days);

/// A feed's date ("20250101", or anything when `whole_day`) as midnight UTC, or its
/// date-time ("20250101T100000", "Z" optional) read as UTC; nothing when it does not parse.
std::optional<std::int64_t> parse_dt_ms(std::string_view value, bool whole_day);

/// Posts the event to the first subscription whose URL has an "/ical/" segment and ends in
/// ".ics" and returns that subscription's name; or the HTTP client's text, the service's
/// "error" text, "Kalender-Fehler <status>", or the text for no writable subscription.
Result<std::string> create_calendar_event(const std::vector<accounts::Calendar>& calendars,
    const std::string& title, std::int64_t start_ms, std::int64_t end_ms, const std::string& note,
    const std::string& time_zone);

/// The page's form: {"allDay","calendar","color","end","location","start","title"}, `end`
/// null when absent.
nlohmann::json to_json_value(const AgendaEvent& event);
/// {"errors","events"}.
nlohmann::json to_json_value(const Agenda& agenda);

/// Entries for tests and the benchmark: the same operations with "now" given.
namespace internal {

    /// fetch_agenda with `now_ms` in place of the system clock.
    Agenda fetch_agenda_at(
        const std::vector<accounts::Calendar>& calendars, std::int64_t days, std::int64_t now_ms);

    /// What the expansion of one feed may still spend. The expander draws steps and the
    /// time of its libical calls, the feed reader draws occurrences; whichever runs out
    /// marks it exhausted.
    struct Budget {
        std::int64_t steps = limits::max_feed_steps;
        std::size_t occurrences = limits::max_feed_occurrences;
        std::chrono::nanoseconds library_time = limits::max_feed_library_time;
        bool exhausted = false;
    };

    /// The recurrence expander: the occurrences (ms since the epoch) of a text of a DTSTART
    /// line, an RRULE line, EXDATE and RDATE lines (the RRULE may be left out when there is
    /// an RDATE), separated by LF, inside [from_ms, to_ms], at most `limit` of them, in order
    /// and each once; an error when the text does not parse. TZIDs are read as the feed
    /// reader reads them, without a feed's own definitions. With a budget, the occurrences
    /// found before it ran out.
    Result<std::vector<std::int64_t>> expand_recurrence(std::string_view text, std::int64_t from_ms,
        std::int64_t to_ms, std::size_t limit, Budget* budget = nullptr);

}

}
