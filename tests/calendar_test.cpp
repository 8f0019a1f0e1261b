#include "core/calendar.h"

#include "support/bounded_child.h"
#include "support/feed_server.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace calendar {

void PrintTo(const AgendaEvent& event, std::ostream* out)
{
    *out << "{" << event.calendar << ", " << event.color << ", " << event.title << ", "
         << event.location << ", allDay " << event.allDay << ", " << event.start << ", "
         << (event.end ? std::to_string(*event.end) : "no end") << "}";
}

}

namespace {

using calendar::AgendaEvent;
using calendar::internal::expand_recurrence;
using calendar::internal::fetch_agenda_at;
using feed_server::feed_url;
using feed_server::http_url;

constexpr std::int64_t hour_ms = 3'600'000;
constexpr std::int64_t day_ms = 24 * hour_ms;

std::tm fields_of(int year, int month, int day, int hour, int minute, int second)
{
    std::tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return fields;
}

std::int64_t utc_ms(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    std::tm fields = fields_of(year, month, day, hour, minute, second);
    return static_cast<std::int64_t>(timegm(&fields)) * 1000;
}

/// Midnight or a wall-clock time of the computer's zone.
std::int64_t local_ms(int year, int month, int day, int hour = 0, int minute = 0)
{
    std::tm fields = fields_of(year, month, day, hour, minute, 0);
    return static_cast<std::int64_t>(std::mktime(&fields)) * 1000;
}

/// Pins the computer's time zone for one test.
class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZoneGuard()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

/// Local wall-clock reading of an instant in the pinned zone, as "YYYYMMDDTHHMMSS".
std::string local_text(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm fields {};
    localtime_r(&seconds, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &fields);
    return text;
}

std::string crlf(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string vcalendar(std::string_view events)
{
    return crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//feed//EN\n" + std::string(events)
        + "END:VCALENDAR\n");
}

accounts::Calendar subscription(std::string name, std::string url, std::string color = "#123456")
{
    return { "id-" + name, std::move(name), std::move(url), std::move(color) };
}

// 1 January 2025, 12:00 UTC; the 45-day window runs from 00:00 that day to 15 February 12:00.
const std::int64_t now_ms = utc_ms(2025, 1, 1, 12);

AgendaEvent event(std::string title, std::int64_t start, std::optional<std::int64_t> end = {},
    bool all_day = false, std::string location = "")
{
    return { "Familie", "#123456", std::move(title), std::move(location), all_day, start, end };
}

// --- parse_dt_ms --------------------------------------------------------------------------

TEST(CalendarParseDtMs, Forms)
{
    struct Case {
        std::string value;
        bool whole_day;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        { "20250101", false, utc_ms(2025, 1, 1) },
        { "20250101", true, utc_ms(2025, 1, 1) },
        { "20250101T100000", false, utc_ms(2025, 1, 1, 10) },
        { "20250101T100000Z", false, utc_ms(2025, 1, 1, 10) },
        { "19691231T235959Z", false, -1000 },
        { "20240229", false, utc_ms(2024, 2, 29) },
        { "20250101T100000", true, {} },
        { "", false, {} },
        { "", true, {} },
        { "20250101T100000+0100", false, {} },
        { "20250101T100000.5Z", false, {} },
        { "20250101T100000ZZ", false, {} },
        { "20250101T1000", false, {} },
        { "2025010", false, {} },
        { "20250230", false, {} },
        { "20250101T240000", false, {} },
        { "2025-01-01", true, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + (c.whole_day ? " whole day" : ""));
        EXPECT_EQ(calendar::parse_dt_ms(c.value, c.whole_day), c.expected);
    }
}

// --- test_feed ------------------------------------------------------------------------------

TEST(CalendarTestFeed, CountsEventsOrFails)
{
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::size_t> count;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "three events, one in a description",
            feed_url(vcalendar("BEGIN:VEVENT\nEND:VEVENT\nBEGIN:VEVENT\nDESCRIPTION:see "
                               "BEGIN:VEVENT\nEND:VEVENT\n")),
            3, "" },
        { "no line reading", feed_url("BEGIN:VCALENDARBEGIN:VEVENTBEGIN:VEVENT\r\n begin:vevent"),
            2, "" },
        { "empty calendar", feed_url(vcalendar("")), 0, "" },
        { "over https", feed_url(vcalendar("BEGIN:VEVENT\nEND:VEVENT\n"), "https", "localhost"), 1,
            "" },
        { "events without a calendar", feed_url("BEGIN:VEVENT\nEND:VEVENT\nbegin:vcalendar\n"), {},
            "Kein iCal-Feed (VCALENDAR fehlt)" },
        { "status", http_url("/status/404"), {}, "http status: 404" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = calendar::test_feed(c.url);
        if (c.count) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.count);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// --- the feed reader ----------------------------------------------------------------------

struct FeedCase {
    std::string name;
    std::string feed;
    std::vector<AgendaEvent> expected;
};

void expect_feed_cases(
    const std::vector<FeedCase>& cases, std::int64_t now = now_ms, std::int64_t days = 45)
{
    for (const FeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto agenda
            = fetch_agenda_at({ subscription("Familie", feed_url(c.feed)) }, days, now);
        EXPECT_TRUE(agenda.errors.empty());
        EXPECT_EQ(agenda.events, c.expected);
    }
}

TEST(CalendarReader, LinesAndValues)
{
    const std::int64_t ten = utc_ms(2025, 1, 10, 10);
    const std::vector<FeedCase> cases = {
        { "folded with a blank",
            vcalendar(
                "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:Team\n meeting\nEND:VEVENT\n"),
            { event("Teammeeting", ten) } },
        { "folded with a tab",
            vcalendar(
                "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:Team\n\tmeeting\nEND:VEVENT\n"),
            { event("Teammeeting", ten) } },
        { "LF and lone CR line ends",
            "BEGIN:VCALENDAR\nBEGIN:VEVENT\rDTSTART:20250110T100000Z\nSUMMARY:A\r\n "
            "B\rEND:VEVENT\n",
            { event("AB", ten) } },
        { "continuation first in the text starts a line",
            " BEGIN:VEVENT\nBEGIN:VEVENT\nDTSTART:20250110T100000Z\nEND:VEVENT\n",
            { event("(ohne Titel)", ten) } },
        { "parameters and lower-case names",
            vcalendar(
                "BEGIN:VEVENT\ndtstart:20250110T100000Z\nSummary;LANGUAGE=de:Sitzung: Budget\n"
                "location;LANGUAGE=de:Bern\\, Saal 2\nEND:VEVENT\n"),
            { event("Sitzung: Budget", ten, {}, false, "Bern, Saal 2") } },
        { "lower-case begin opens nothing",
            vcalendar("begin:vevent\nDTSTART:20250110T100000Z\nSUMMARY:x\nEND:VEVENT\n"), {} },
        { "empty or missing summary",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:\nEND:VEVENT\n"
                      "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nEND:VEVENT\n"),
            { event("(ohne Titel)", ten), event("(ohne Titel)", ten) } },
        { "whole-day by parameter or by form",
            vcalendar(
                "BEGIN:VEVENT\nDTSTART;VALUE=DATE:20250101\nSUMMARY:Neujahr\nEND:VEVENT\n"
                "BEGIN:VEVENT\nDTSTART:20250101\nDTEND:20250102\nSUMMARY:Feiertag\nEND:VEVENT\n"),
            { event("Neujahr", utc_ms(2025, 1, 1), {}, true),
                event("Feiertag", utc_ms(2025, 1, 1), utc_ms(2025, 1, 2), true) } },
        { "date-time flagged whole-day is dropped",
            vcalendar(
                "BEGIN:VEVENT\nDTSTART;VALUE=DATE-TIME:20250110T100000\nSUMMARY:weg\nEND:VEVENT\n"),
            {} },
        { "with and without Z",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T100000\nSUMMARY:a\nEND:VEVENT\n"
                      "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:b\nEND:VEVENT\n"),
            { event("a", ten), event("b", ten) } },
        { "ends",
            vcalendar(
                "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nDTEND:20250110T100000Z\nSUMMARY:same\nEND:"
                "VEVENT\n"
                "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nDTEND:20250110T110000Z\nSUMMARY:hour\nEND:"
                "VEVENT\n"
                "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nDTEND:20250110T090000Z\nSUMMARY:back\nEND:"
                "VEVENT\n"
                "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nDTEND:bad\nSUMMARY:bad\nEND:VEVENT\n"),
            { event("same", ten), event("hour", ten, ten + hour_ms), event("back", ten),
                event("bad", ten) } },
        { "no start, or a start that does not parse",
            vcalendar("BEGIN:VEVENT\nSUMMARY:none\nEND:VEVENT\nBEGIN:VEVENT\nDTSTART:morgen\nEND:"
                      "VEVENT\n"),
            {} },
        { "END:VEVENT completes what BEGIN:VEVENT collected, again when repeated",
            vcalendar("END:VEVENT\nBEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:x\nEND:"
                      "VEVENT\nEND:VEVENT\n"),
            { event("x", ten), event("x", ten) } },
        { "lines outside events and lines without colon",
            vcalendar(
                "BEGIN:VTIMEZONE\nTZID:X\nBEGIN:STANDARD\nDTSTART:20250110T100000\nEND:STANDARD\n"
                "END:VTIMEZONE\nBEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY\nSUMMARY:kept\nEND:"
                "VEVENT\n"),
            { event("kept", ten) } },
        { "an alarm's properties are not the event's",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:Zahnarzt\nBEGIN:"
                      "VALARM\nACTION:DISPLAY\n"
                      "SUMMARY:Erinnerung\nLOCATION:Handy\nDTSTART:20250110T090000Z\nEND:VALARM\n"
                      "LOCATION:Praxis\nEND:VEVENT\n"),
            { event("Zahnarzt", ten, {}, false, "Praxis") } },
        { "END:VEVENT inside an unclosed alarm still ends the event",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:a\nBEGIN:VALARM\nSUMMARY:"
                      "b\nEND:VEVENT\n"),
            { event("a", ten) } },
    };
    expect_feed_cases(cases);
}

TEST(CalendarReader, SingleEventsInTheirZone)
{
    const std::vector<FeedCase> cases = {
        { "Zurich winter",
            vcalendar("BEGIN:VEVENT\nDTSTART;TZID=Europe/Zurich:20250110T100000\n"
                      "DTEND;TZID=Europe/Zurich:20250110T110000\nSUMMARY:a\nEND:VEVENT\n"),
            { event("a", utc_ms(2025, 1, 10, 9), utc_ms(2025, 1, 10, 10)) } },
        { "each line its own zone",
            vcalendar("BEGIN:VEVENT\nDTSTART;TZID=Europe/Zurich:20250110T100000\n"
                      "DTEND;TZID=America/New_York:20250110T100000\nSUMMARY:b\nEND:VEVENT\n"),
            { event("b", utc_ms(2025, 1, 10, 9), utc_ms(2025, 1, 10, 15)) } },
        { "quoted zone and lower-case parameter name",
            vcalendar("BEGIN:VEVENT\nDTSTART;tzid=\"Asia/"
                      "Tokyo\":20250110T100000\nSUMMARY:c\nEND:VEVENT\n"),
            { event("c", utc_ms(2025, 1, 10, 1)) } },
        { "unknown zone, UTC value, whole day: as parsed",
            vcalendar(
                "BEGIN:VEVENT\nDTSTART;TZID=Mars/Olympus:20250110T100000\nSUMMARY:d\nEND:VEVENT\n"
                "BEGIN:VEVENT\nDTSTART;TZID=Europe/Zurich:20250110T100000Z\nSUMMARY:e\nEND:VEVENT\n"
                "BEGIN:VEVENT\nDTSTART;TZID=Europe/Zurich;VALUE=DATE:20250110\n"
                "DTEND;TZID=Europe/Zurich;VALUE=DATE:20250111\nSUMMARY:f\nEND:VEVENT\n"),
            { event("f", utc_ms(2025, 1, 10), utc_ms(2025, 1, 11), true),
                event("d", utc_ms(2025, 1, 10, 10)), event("e", utc_ms(2025, 1, 10, 10)) } },
        { "the zone decides the window",
            vcalendar(
                "BEGIN:VEVENT\nDTSTART;TZID=Asia/Tokyo:20250101T080000\nSUMMARY:g\nEND:VEVENT\n"),
            {} },
    };
    expect_feed_cases(cases);
}

TEST(CalendarReader, Window)
{
    const std::string feed
        = vcalendar("BEGIN:VEVENT\nDTSTART:20241231T230000Z\nSUMMARY:13 h ago\nEND:VEVENT\n"
                    "BEGIN:VEVENT\nDTSTART:20250101T010000Z\nSUMMARY:11 h ago\nEND:VEVENT\n"
                    "BEGIN:VEVENT\nDTSTART:20241231T000000Z\nDTEND:20250102T000000Z\nSUMMARY:"
                    "running\nEND:VEVENT\n"
                    "BEGIN:VEVENT\nDTSTART:20250215T120000Z\nSUMMARY:upper bound\nEND:VEVENT\n"
                    "BEGIN:VEVENT\nDTSTART:20250215T120001Z\nSUMMARY:past it\nEND:VEVENT\n");
    expect_feed_cases({ { "45 days", feed,
        { event("11 h ago", utc_ms(2025, 1, 1, 1)),
            event("upper bound", utc_ms(2025, 2, 15, 12)) } } });
    expect_feed_cases(
        { { "no days ahead", feed, { event("11 h ago", utc_ms(2025, 1, 1, 1)) } } }, now_ms, 0);
    expect_feed_cases({ { "negative days", feed, {} } }, now_ms, -1);
    expect_feed_cases(
        { { "days beyond any date",
            vcalendar("BEGIN:VEVENT\nDTSTART:99991231T000000Z\nSUMMARY:far\nEND:VEVENT\n"
                      "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nRRULE:FREQ=DAILY\nSUMMARY:r\nEND:"
                      "VEVENT\n"),
            { event("far", utc_ms(9999, 12, 31)) } } },
        now_ms, INT64_MAX);
}

TEST(CalendarReader, RecurringEvents)
{
    TimeZoneGuard zone("Europe/Zurich");
    const auto daily
        = [](std::int64_t first, int count, std::string title, std::int64_t length = 0) {
              std::vector<AgendaEvent> out;
              for (int i = 0; i < count; ++i) {
                  const std::int64_t start = first + i * day_ms;
                  out.push_back(
                      event(title, start, length ? std::optional(start + length) : std::nullopt));
              }
              return out;
          };
    auto hourly = std::vector<AgendaEvent>();
    for (int i = 0; i < 366; ++i)
        hourly.push_back(event("stündlich", utc_ms(2025, 1, 1) + i * hour_ms));
    auto exdated = daily(utc_ms(2025, 1, 10, 9), 3, "ex");
    exdated.erase(exdated.begin() + 1);

    const std::vector<FeedCase> cases = {
        { "daily since years, 46 in the window",
            vcalendar("BEGIN:VEVENT\nDTSTART:20200101T090000Z\nRRULE:FREQ=DAILY\nSUMMARY:"
                      "täglich\nEND:VEVENT\n"),
            daily(utc_ms(2025, 1, 1, 9), 46, "täglich") },
        { "hourly since a week, the first 366 hours of the window",
            vcalendar("BEGIN:VEVENT\nDTSTART:20241225T000000Z\nRRULE:FREQ=HOURLY\nSUMMARY:"
                      "stündlich\nEND:VEVENT\n"),
            hourly },
        { "zone of the database, duration from the parsed values",
            vcalendar("BEGIN:VEVENT\nDTSTART;TZID=Europe/Zurich:20250110T100000\n"
                      "DTEND;TZID=Europe/"
                      "Zurich:20250110T113000\nRRULE:FREQ=DAILY;COUNT=2\nSUMMARY:z\nEND:VEVENT\n"),
            daily(utc_ms(2025, 1, 10, 9), 2, "z", 90 * 60'000) },
        { "floating times are local",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T100000\nRRULE:FREQ=DAILY;COUNT=2\nSUMMARY:"
                      "f\nEND:VEVENT\n"),
            daily(utc_ms(2025, 1, 10, 9), 2, "f") },
        { "recurring whole day at local midnight, single at UTC midnight",
            vcalendar("BEGIN:VEVENT\nDTSTART;VALUE=DATE:20250110\nRRULE:FREQ=YEARLY\nSUMMARY:"
                      "r\nEND:VEVENT\n"
                      "BEGIN:VEVENT\nDTSTART;VALUE=DATE:20250110\nSUMMARY:s\nEND:VEVENT\n"),
            { event("r", utc_ms(2025, 1, 9, 23), {}, true),
                event("s", utc_ms(2025, 1, 10), {}, true) } },
        { "unknown zone drops the recurring event silently",
            vcalendar("BEGIN:VEVENT\nDTSTART;TZID=Mars/"
                      "Olympus:20250110T100000\nRRULE:FREQ=DAILY\nSUMMARY:m\n"
                      "END:VEVENT\n"),
            {} },
        { "unreadable rule or missing start drops it",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T100000Z\nRRULE:FREQ=SOMETIMES\nEND:VEVENT\n"
                      "BEGIN:VEVENT\nRRULE:FREQ=DAILY\nEND:VEVENT\n"),
            {} },
        { "EXDATE removes one occurrence",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T090000Z\nRRULE:FREQ=DAILY;COUNT=3\n"
                      "EXDATE:20250111T090000Z\nSUMMARY:ex\nEND:VEVENT\n"),
            exdated },
        { "EXDATE on a single event does nothing",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T090000Z\nEXDATE:20250110T090000Z\nSUMMARY:"
                      "s\nEND:VEVENT\n"),
            { event("s", utc_ms(2025, 1, 10, 9)) } },
        { "a later RRULE replaces an earlier one",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T090000Z\nRRULE:FREQ=DAILY;COUNT=9\n"
                      "RRULE:FREQ=DAILY;COUNT=2\nSUMMARY:r\nEND:VEVENT\n"),
            daily(utc_ms(2025, 1, 10, 9), 2, "r") },
        { "an occurrence equal to the start keeps end absent when DTEND is not after it",
            vcalendar("BEGIN:VEVENT\nDTSTART:20250110T090000Z\nDTEND:20250110T090000Z\n"
                      "RRULE:FREQ=DAILY;COUNT=1\nSUMMARY:e\nEND:VEVENT\n"),
            daily(utc_ms(2025, 1, 10, 9), 1, "e") },
    };
    expect_feed_cases(cases);

    const std::string rule
        = vcalendar("BEGIN:VEVENT\nDTSTART:20200101T090000Z\nRRULE:FREQ=DAILY\nEND:VEVENT\n");
    const auto early
        = fetch_agenda_at({ subscription("Familie", feed_url(rule)) }, 45, utc_ms(2025, 1, 1, 8));
    EXPECT_EQ(early.events.size(), 45u);
}

TEST(CalendarAgenda, FeedsErrorsColoursOrder)
{
    const std::string first
        = vcalendar("BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:A1\nEND:VEVENT\n"
                    "BEGIN:VEVENT\nDTSTART:20250105T100000Z\nSUMMARY:A2\nEND:VEVENT\n"
                    "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:A3\nEND:VEVENT\n");
    const std::string second
        = vcalendar("BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:B1\nEND:VEVENT\n");
    const auto agenda = fetch_agenda_at(
        {
            subscription("Kaputt", http_url("/status/404")),
            subscription("Arbeit", feed_url(first), ""),
            subscription("Leer", feed_url("nothing here")),
            subscription("Verein", feed_url(second, "https", "localhost"), "#abcdef"),
            subscription("Zu", "http://127.0.0.1:1/x.ics"),
        },
        45, now_ms);
    ASSERT_EQ(agenda.errors.size(), 2u);
    EXPECT_EQ(agenda.errors[0], "Kaputt: http status: 404");
    EXPECT_TRUE(agenda.errors[1].starts_with("Zu: ")) << agenda.errors[1];
    std::vector<std::string> order;
    for (const AgendaEvent& e : agenda.events) {
        order.push_back(e.title);
        EXPECT_EQ(e.color, e.calendar == "Arbeit" ? "#2f9e57" : "#abcdef");
    }
    EXPECT_EQ(order, (std::vector<std::string> { "A2", "A1", "A3", "B1" }));
    EXPECT_TRUE(fetch_agenda_at({}, 45, now_ms).events.empty());
}

TEST(CalendarAgenda, JsonForm)
{
    calendar::Agenda agenda;
    agenda.events = { { "Familie", "#2f9e57", "Ärzte \\, Termin", "", true, -5, std::nullopt },
        { "F", "#1", "t", "Ort", false, 7, 9 } };
    agenda.errors = { "X: http status: 500" };
    EXPECT_EQ(calendar::to_json_value(agenda).dump(),
        R"({"errors":["X: http status: 500"],"events":[{"allDay":true,"calendar":"Familie","color":"#2f9e57",)"
        R"("end":null,"location":"","start":-5,"title":"Ärzte \\, Termin"},{"allDay":false,"calendar":"F",)"
        R"("color":"#1","end":9,"location":"Ort","start":7,"title":"t"}]})");
}

// --- what large publishers write ---------------------------------------------------------

/// Content lines joined by LF.
std::string joined_lines(std::initializer_list<std::string_view> lines)
{
    std::string out;
    for (const std::string_view line : lines)
        out.append(line).append("\n");
    return out;
}

/// One VEVENT of the given content lines.
std::string vevent(std::initializer_list<std::string_view> lines)
{
    return "BEGIN:VEVENT\n" + joined_lines(lines) + "END:VEVENT\n";
}

/// The table in both zones the page is tested in, the computer's zone pinned to each: the
/// table is built under the pin, so what is local time follows it.
void expect_feed_cases_in_both_zones(
    const std::function<std::vector<FeedCase>()>& cases, std::int64_t now = now_ms)
{
    for (const char* zone : { "Europe/Zurich", "America/New_York" }) {
        SCOPED_TRACE(zone);
        TimeZoneGuard guard(zone);
        expect_feed_cases(cases(), now);
    }
}

TEST(CalendarPublishedFeeds, MovedAndCancelledInstances)
{
    const std::string weekly = "UID:wochenstart@example.com";
    expect_feed_cases_in_both_zones([&] {
        return std::vector<FeedCase> {
            { "a weekly series with an EXDATE, one instance moved and one cancelled",
                vcalendar(
                    vevent({ "DTSTART;TZID=Europe/Zurich:20241202T100000",
                        "DTEND;TZID=Europe/Zurich:20241202T110000", "RRULE:FREQ=WEEKLY;BYDAY=MO",
                        "EXDATE;TZID=Europe/Zurich:20250113T100000", "DTSTAMP:20241201T080000Z",
                        weekly, "SUMMARY:Team\\, Wochenstart",
                        "LOCATION:Sitzungszimmer 3\\; Haus B" })
                    + vevent({ "DTSTART;TZID=Europe/Zurich:20250121T140000",
                        "DTEND;TZID=Europe/Zurich:20250121T153000",
                        "RECURRENCE-ID;TZID=Europe/Zurich:20250120T100000", weekly, "SEQUENCE:1",
                        "SUMMARY:Team\\, Wochenstart (verschoben)", "LOCATION:Raum 5" })
                    + vevent({ "DTSTART;TZID=Europe/Zurich:20250127T100000",
                        "DTEND;TZID=Europe/Zurich:20250127T110000",
                        "RECURRENCE-ID;TZID=Europe/Zurich:20250127T100000", weekly,
                        "STATUS:CANCELLED", "SUMMARY:Team\\, Wochenstart" })),
                {
                    event("Team, Wochenstart", utc_ms(2025, 1, 6, 9), utc_ms(2025, 1, 6, 10), false,
                        "Sitzungszimmer 3; Haus B"),
                    event("Team, Wochenstart (verschoben)", utc_ms(2025, 1, 21, 13),
                        utc_ms(2025, 1, 21, 14, 30), false, "Raum 5"),
                    event("Team, Wochenstart", utc_ms(2025, 2, 3, 9), utc_ms(2025, 2, 3, 10), false,
                        "Sitzungszimmer 3; Haus B"),
                    event("Team, Wochenstart", utc_ms(2025, 2, 10, 9), utc_ms(2025, 2, 10, 10),
                        false, "Sitzungszimmer 3; Haus B"),
                } },
            { "the override first in the feed, its RECURRENCE-ID in UTC, its end from DURATION",
                vcalendar(vevent({ "UID:s", "RECURRENCE-ID:20250111T080000Z",
                              "DTSTART:20250111T120000Z", "DURATION:PT2H", "SUMMARY:später" })
                    + vevent({ "UID:s", "DTSTART;TZID=Europe/Zurich:20250110T090000",
                        "RRULE:FREQ=DAILY;COUNT=3", "SUMMARY:früh" })),
                { event("früh", utc_ms(2025, 1, 10, 8)),
                    event("später", utc_ms(2025, 1, 11, 12), utc_ms(2025, 1, 11, 14)),
                    event("früh", utc_ms(2025, 1, 12, 8)) } },
            { "an all-day series, the moved day named by its date",
                vcalendar(vevent({ "UID:ferien", "DTSTART;VALUE=DATE:20250106",
                              "DTEND;VALUE=DATE:20250107", "RRULE:FREQ=WEEKLY;COUNT=3",
                              "SUMMARY:Hort zu" })
                    + vevent({ "UID:ferien", "RECURRENCE-ID;VALUE=DATE:20250113",
                        "DTSTART;VALUE=DATE:20250114", "DTEND;VALUE=DATE:20250115",
                        "SUMMARY:Hort zu (Dienstag)" })),
                { event("Hort zu", local_ms(2025, 1, 6), local_ms(2025, 1, 7), true),
                    event("Hort zu (Dienstag)", local_ms(2025, 1, 14), local_ms(2025, 1, 15), true),
                    event("Hort zu", local_ms(2025, 1, 20), local_ms(2025, 1, 21), true) } },
            { "an override without its series is a single event",
                vcalendar(
                    vevent({ "UID:anderswo", "RECURRENCE-ID;TZID=Europe/Zurich:20250108T100000",
                        "DTSTART;TZID=Europe/Zurich:20250109T100000", "SUMMARY:allein" })),
                { event("allein", utc_ms(2025, 1, 9, 9)) } },
            { "THISANDFUTURE replaces its own instance only, an override's RRULE is not read",
                vcalendar(vevent({ "UID:t", "DTSTART:20250110T080000Z", "RRULE:FREQ=DAILY;COUNT=4",
                              "SUMMARY:Serie" })
                    + vevent({ "UID:t", "RECURRENCE-ID;RANGE=THISANDFUTURE:20250111T080000Z",
                        "DTSTART:20250111T100000Z", "RRULE:FREQ=DAILY", "SUMMARY:ab jetzt" })),
                { event("Serie", utc_ms(2025, 1, 10, 8)),
                    event("ab jetzt", utc_ms(2025, 1, 11, 10)),
                    event("Serie", utc_ms(2025, 1, 12, 8)),
                    event("Serie", utc_ms(2025, 1, 13, 8)) } },
            { "a RECURRENCE-ID that names no instance takes none away",
                vcalendar(vevent({ "UID:n", "DTSTART:20250110T080000Z", "RRULE:FREQ=DAILY;COUNT=2",
                              "SUMMARY:Serie" })
                    + vevent({ "UID:n", "RECURRENCE-ID:20250110T090000Z",
                        "DTSTART:20250120T080000Z", "SUMMARY:dazu" })),
                { event("Serie", utc_ms(2025, 1, 10, 8)), event("Serie", utc_ms(2025, 1, 11, 8)),
                    event("dazu", utc_ms(2025, 1, 20, 8)) } },
            { "cancelled events and series are not shown",
                vcalendar(vevent({ "UID:a", "DTSTART:20250110T080000Z", "STATUS:CANCELLED",
                              "SUMMARY:abgesagt" })
                    + vevent({ "UID:b", "DTSTART:20250110T080000Z", "RRULE:FREQ=DAILY;COUNT=3",
                        "Status:Cancelled", "SUMMARY:Serie abgesagt" })
                    + vevent({ "UID:c", "DTSTART:20250110T080000Z", "STATUS:CONFIRMED",
                        "SUMMARY:findet statt" })),
                { event("findet statt", utc_ms(2025, 1, 10, 8)) } },
            { "a cancelled instance without a start of its own",
                vcalendar(vevent({ "UID:d", "DTSTART:20250110T080000Z", "RRULE:FREQ=DAILY;COUNT=2",
                              "SUMMARY:Serie" })
                    + vevent({ "UID:d", "RECURRENCE-ID:20250110T080000Z", "STATUS:CANCELLED" })),
                { event("Serie", utc_ms(2025, 1, 11, 8)) } },
            { "equal starts keep feed order, an override where its VEVENT stands",
                vcalendar(vevent({ "UID:o", "DTSTART;TZID=Europe/Zurich:20250106T100000",
                              "RRULE:FREQ=WEEKLY;COUNT=2", "SUMMARY:A" })
                    + vevent({ "UID:p", "DTSTART;TZID=Europe/Zurich:20250114T100000", "SUMMARY:B" })
                    + vevent({ "UID:o", "RECURRENCE-ID;TZID=Europe/Zurich:20250113T100000",
                        "DTSTART;TZID=Europe/Zurich:20250114T100000", "SUMMARY:A verschoben" })
                    + vevent({ "UID:q", "RECURRENCE-ID;TZID=Europe/Zurich:20250113T110000",
                        "DTSTART;TZID=Europe/Zurich:20250114T100000", "SUMMARY:C verschoben" })
                    + vevent(
                        { "UID:p2", "DTSTART;TZID=Europe/Zurich:20250114T100000", "SUMMARY:D" })
                    + vevent({ "UID:q", "DTSTART;TZID=Europe/Zurich:20250106T110000",
                        "RRULE:FREQ=WEEKLY;COUNT=2", "SUMMARY:C" })),
                { event("A", utc_ms(2025, 1, 6, 9)), event("C", utc_ms(2025, 1, 6, 10)),
                    event("B", utc_ms(2025, 1, 14, 9)),
                    event("A verschoben", utc_ms(2025, 1, 14, 9)),
                    event("C verschoben", utc_ms(2025, 1, 14, 9)),
                    event("D", utc_ms(2025, 1, 14, 9)) } },
        };
    });
}

TEST(CalendarPublishedFeeds, OverrideOfAnotherFeedsSeries)
{
    const std::string series = vcalendar(vevent(
        { "UID:x", "DTSTART:20250106T090000Z", "RRULE:FREQ=WEEKLY;COUNT=3", "SUMMARY:Serie" }));
    const std::string moved = vcalendar(vevent({ "UID:x", "RECURRENCE-ID:20250113T090000Z",
        "DTSTART:20250114T090000Z", "SUMMARY:verschoben" }));
    const auto agenda = fetch_agenda_at(
        { subscription("A", feed_url(series)), subscription("B", feed_url(moved)) }, 45, now_ms);
    std::vector<std::pair<std::string, std::int64_t>> seen;
    for (const AgendaEvent& e : agenda.events)
        seen.emplace_back(e.calendar + " " + e.title, e.start);
    EXPECT_EQ(seen,
        (std::vector<std::pair<std::string, std::int64_t>> { { "A Serie", utc_ms(2025, 1, 6, 9) },
            { "A Serie", utc_ms(2025, 1, 13, 9) }, { "B verschoben", utc_ms(2025, 1, 14, 9) },
            { "A Serie", utc_ms(2025, 1, 20, 9) } }));
}

// Exchange's definition of its zone name, rules as its exports carry them.
const std::string w_europe = joined_lines({ "BEGIN:VTIMEZONE", "TZID:W. Europe Standard Time",
    "BEGIN:STANDARD", "DTSTART:16010101T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10", "END:STANDARD", "BEGIN:DAYLIGHT",
    "DTSTART:16010101T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3", "END:DAYLIGHT", "END:VTIMEZONE" });

/// A definition under a name no database knows: the rules of Australia/Sydney (its summer
/// time ends at 03:00 on the first Sunday of April).
std::string southern_zone(std::string_view tzid)
{
    return "BEGIN:VTIMEZONE\nTZID:" + std::string(tzid) + "\n"
        + joined_lines({ "BEGIN:STANDARD", "DTSTART:16010101T030000", "TZOFFSETFROM:+1100",
            "TZOFFSETTO:+1000", "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=4", "END:STANDARD",
            "BEGIN:DAYLIGHT", "DTSTART:16010101T020000", "TZOFFSETFROM:+1000", "TZOFFSETTO:+1100",
            "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=10", "END:DAYLIGHT", "END:VTIMEZONE" });
}

TEST(CalendarPublishedFeeds, WindowsAndFeedDefinedZones)
{
    // 20 March 2025: the window runs across the spring changes of Europe and the autumn
    // change of Australia.
    const std::int64_t march = utc_ms(2025, 3, 20, 12);
    const std::string uid = "UID:040000008200E00074C5B7101A82E00800000000";
    expect_feed_cases_in_both_zones(
        [&] {
            return std::vector<FeedCase> {
                { "Exchange: a weekly series across the change, moved and taken out in its zone",
                    vcalendar(w_europe
                        + vevent({ "RRULE:FREQ=WEEKLY;UNTIL=20250414T070000Z;INTERVAL=1;BYDAY=MO;"
                                   "WKST=MO",
                            "EXDATE;TZID=W. Europe Standard Time:20250407T090000", uid,
                            "SUMMARY:Wochenrapport",
                            "DTSTART;TZID=W. Europe Standard Time:20250310T090000",
                            "DTEND;TZID=W. Europe Standard Time:20250310T093000",
                            "LOCATION:Teams" })
                        + vevent({ "RECURRENCE-ID;TZID=W. Europe Standard Time:20250331T090000",
                            uid, "SUMMARY:Wochenrapport (verschoben)",
                            "DTSTART;TZID=W. Europe Standard Time:20250401T110000",
                            "DTEND;TZID=W. Europe Standard Time:20250401T113000" })
                        + vevent({ "UID:einmal", "SUMMARY:Einzeltermin",
                            "DTSTART;TZID=\"W. Europe Standard Time\":20250402T150000",
                            "DTEND;TZID=\"W. Europe Standard Time\":20250402T160000" })),
                    { event("Wochenrapport", utc_ms(2025, 3, 24, 8), utc_ms(2025, 3, 24, 8, 30),
                          false, "Teams"),
                        event("Wochenrapport (verschoben)", utc_ms(2025, 4, 1, 9),
                            utc_ms(2025, 4, 1, 9, 30)),
                        event("Einzeltermin", utc_ms(2025, 4, 2, 13), utc_ms(2025, 4, 2, 14)),
                        event("Wochenrapport", utc_ms(2025, 4, 14, 7), utc_ms(2025, 4, 14, 7, 30),
                            false, "Teams") } },
                { "a Windows name without its definition",
                    vcalendar(vevent({ "DTSTART;TZID=Eastern Standard Time:20250324T090000",
                        "RRULE:FREQ=DAILY;COUNT=1", "SUMMARY:New York" })),
                    { event("New York", utc_ms(2025, 3, 24, 13)) } },
                { "the database's rules before the feed's definition of the name",
                    vcalendar(joined_lines({ "BEGIN:VTIMEZONE", "TZID:W. Europe Standard Time",
                                  "BEGIN:STANDARD", "DTSTART:16010101T000000", "TZOFFSETFROM:+0500",
                                  "TZOFFSETTO:+0500", "END:STANDARD", "END:VTIMEZONE" })
                        + vevent({ "DTSTART;TZID=W. Europe Standard Time:20250324T090000",
                            "SUMMARY:Berlin" })),
                    { event("Berlin", utc_ms(2025, 3, 24, 8)) } },
                { "a zone only the feed defines: the change in April, a repeated hour",
                    vcalendar(southern_zone("Customized Time Zone")
                        + vevent({ "DTSTART;TZID=Customized Time Zone:20250404T090000",
                            "DTEND;TZID=Customized Time Zone:20250404T100000",
                            "RRULE:FREQ=DAILY;COUNT=3", "SUMMARY:Sydney" })
                        + vevent({ "DTSTART;TZID=Customized Time Zone:20250406T023000",
                            "SUMMARY:zweimal 02:30" })
                        + vevent({ "DTSTART;TZID=Customized Time Zone:20250407T090000",
                            "DTEND;TZID=Customized Time Zone:20250407T100000", "SUMMARY:Montag" })),
                    { event("Sydney", utc_ms(2025, 4, 3, 22), utc_ms(2025, 4, 3, 23)),
                        event("Sydney", utc_ms(2025, 4, 4, 22), utc_ms(2025, 4, 4, 23)),
                        event("zweimal 02:30", utc_ms(2025, 4, 5, 15, 30)),
                        event("Sydney", utc_ms(2025, 4, 5, 23), utc_ms(2025, 4, 6)),
                        event("Montag", utc_ms(2025, 4, 6, 23), utc_ms(2025, 4, 7)) } },
                { "a definition after the events, a fixed offset, without DST",
                    vcalendar(vevent({ "DTSTART;TZID=Indien:20250401T120000", "SUMMARY:Chennai" })
                        + joined_lines({ "BEGIN:VTIMEZONE", "TZID:Indien", "BEGIN:STANDARD",
                            "DTSTART:19450101T000000", "TZOFFSETFROM:+0530", "TZOFFSETTO:+0530",
                            "END:STANDARD", "END:VTIMEZONE" })),
                    { event("Chennai", utc_ms(2025, 4, 1, 6, 30)) } },
                { "database names behind a prefix",
                    vcalendar(
                        vevent(
                            { "DTSTART;TZID=/example.org/20250101_1/Europe/Zurich:20250324T100000",
                                "RRULE:FREQ=DAILY;COUNT=2", "SUMMARY:Zürich" })
                        + vevent({ "DTSTART;TZID=/mozilla.org/20050126_1/America/"
                                   "New_York:20250325T100000",
                            "SUMMARY:New York" })),
                    { event("Zürich", utc_ms(2025, 3, 24, 9)),
                        event("Zürich", utc_ms(2025, 3, 25, 9)),
                        event("New York", utc_ms(2025, 3, 25, 14)) } },
                { "no zone anywhere: the series dropped, the single event read as UTC",
                    vcalendar(vevent({ "DTSTART;TZID=/example.org/Mars/Olympus:20250324T100000",
                                  "RRULE:FREQ=DAILY;COUNT=2", "SUMMARY:Serie" })
                        + vevent({ "DTSTART;TZID=Customized Time Zone:20250325T100000",
                            "SUMMARY:einzeln" })),
                    { event("einzeln", utc_ms(2025, 3, 25, 10)) } },
            };
        },
        march);

    // The feed's definition gives what the database gives for the zone it copies.
    TimeZoneGuard guard("America/New_York");
    const auto agenda_in = [&](std::string_view tzid, const std::string& definitions) {
        const std::string prefix = "DTSTART;TZID=" + std::string(tzid) + ":";
        std::string events;
        for (const std::string_view start :
            { "20250404T023000", "20250406T020000", "20250406T023000", "20250406T030000",
                "20251005T020000", "20251005T023000", "20251005T030000" })
            events += vevent({ prefix + std::string(start), "SUMMARY:t" });
        events += vevent({ prefix + "20250320T080000", "RRULE:FREQ=DAILY", "SUMMARY:r" });
        return fetch_agenda_at(
            { subscription("Familie", feed_url(vcalendar(definitions + events))) }, 240, march)
            .events;
    };
    const auto defined = agenda_in("Eigene Zone", southern_zone("Eigene Zone"));
    EXPECT_EQ(defined, agenda_in("Australia/Sydney", ""));
    EXPECT_EQ(defined.size(), 7u + 240u);
}

TEST(CalendarPublishedFeeds, ExtraDates)
{
    expect_feed_cases_in_both_zones([] {
        return std::vector<FeedCase> {
            { "a list in a zone joins the rule",
                vcalendar(vevent({ "DTSTART;TZID=Europe/Zurich:20250106T100000",
                    "DTEND;TZID=Europe/Zurich:20250106T110000", "RRULE:FREQ=WEEKLY;COUNT=2",
                    "RDATE;TZID=Europe/Zurich:20250108T150000,20250109T150000", "SUMMARY:r" })),
                { event("r", utc_ms(2025, 1, 6, 9), utc_ms(2025, 1, 6, 10)),
                    event("r", utc_ms(2025, 1, 8, 14), utc_ms(2025, 1, 8, 15)),
                    event("r", utc_ms(2025, 1, 9, 14), utc_ms(2025, 1, 9, 15)),
                    event("r", utc_ms(2025, 1, 13, 9), utc_ms(2025, 1, 13, 10)) } },
            { "dates of an all-day series, in local time as its own",
                vcalendar(vevent({ "DTSTART;VALUE=DATE:20250106", "RRULE:FREQ=YEARLY",
                    "RDATE;VALUE=DATE:20250120,20250110", "SUMMARY:d" })),
                { event("d", local_ms(2025, 1, 6), {}, true),
                    event("d", local_ms(2025, 1, 10), {}, true),
                    event("d", local_ms(2025, 1, 20), {}, true) } },
            { "without a rule: the start and the extra dates, a period by its start",
                vcalendar(vevent({ "DTSTART:20250105T100000Z", "DURATION:PT1H",
                    "RDATE;VALUE=PERIOD:20250115T120000Z/PT2H,20250116T120000Z/20250116T150000Z",
                    "SUMMARY:p" })),
                { event("p", utc_ms(2025, 1, 5, 10), utc_ms(2025, 1, 5, 11)),
                    event("p", utc_ms(2025, 1, 15, 12), utc_ms(2025, 1, 15, 13)),
                    event("p", utc_ms(2025, 1, 16, 12), utc_ms(2025, 1, 16, 13)) } },
            { "an EXDATE takes an extra date out, one given twice shows once",
                vcalendar(
                    vevent({ "DTSTART:20250105T100000Z", "RDATE:20250107T100000Z,20250112T100000Z",
                        "RDATE:20250105T100000Z", "EXDATE:20250112T100000Z", "SUMMARY:x" })),
                { event("x", utc_ms(2025, 1, 5, 10)), event("x", utc_ms(2025, 1, 7, 10)) } },
            { "before the start and after UNTIL they count, outside the window not",
                vcalendar(
                    vevent({ "DTSTART:20250110T100000Z", "RRULE:FREQ=DAILY;UNTIL=20250111T100000Z",
                        "RDATE:20250103T100000Z,20250120T100000Z,20241201T100000Z,20250301T100000Z",
                        "SUMMARY:u" })),
                { event("u", utc_ms(2025, 1, 3, 10)), event("u", utc_ms(2025, 1, 10, 10)),
                    event("u", utc_ms(2025, 1, 11, 10)), event("u", utc_ms(2025, 1, 20, 10)) } },
            { "floating values in local time",
                vcalendar(
                    vevent({ "DTSTART:20250106T100000", "RDATE:20250107T100000", "SUMMARY:f" })),
                { event("f", local_ms(2025, 1, 6, 10)), event("f", local_ms(2025, 1, 7, 10)) } },
            { "an RDATE that does not read drops the event, as an EXDATE does",
                vcalendar(vevent({ "DTSTART:20250106T100000Z", "RDATE:morgen", "SUMMARY:a" })
                    + vevent({ "DTSTART:20250106T100000Z",
                        "RDATE;TZID=Mars/Olympus:20250107T100000", "SUMMARY:b" })),
                {} },
        };
    });
}

TEST(CalendarPublishedFeeds, EscapedTexts)
{
    expect_feed_cases_in_both_zones([] {
        const std::int64_t ten = utc_ms(2025, 1, 10, 10);
        return std::vector<FeedCase> {
            { "every escape of RFC 5545",
                vcalendar(vevent({ "DTSTART:20250110T100000Z",
                    "SUMMARY:Team\\, Sitzung\\; Budget\\\\Plan\\nZeile zwei\\NZeile drei",
                    "LOCATION:Bern\\, Saal 2" })),
                { event("Team, Sitzung; Budget\\Plan\nZeile zwei\nZeile drei", ten, {}, false,
                    "Bern, Saal 2") } },
            { "other backslashes as written, an escaped backslash before a comma",
                vcalendar(vevent({ "DTSTART:20250110T100000Z", "SUMMARY:a\\:b\\x Ende\\",
                    "LOCATION:C:\\\\, D" })),
                { event("a\\:b\\x Ende\\", ten, {}, false, "C:\\, D") } },
            { "in every instance of a series",
                vcalendar(vevent({ "DTSTART:20250110T100000Z", "RRULE:FREQ=DAILY;COUNT=2",
                    "SUMMARY:Kurs\\, Teil 1" })),
                { event("Kurs, Teil 1", ten), event("Kurs, Teil 1", ten + day_ms) } },
        };
    });
}

TEST(CalendarPublishedFeeds, EndsFromDuration)
{
    expect_feed_cases_in_both_zones([] {
        const std::int64_t ten = utc_ms(2025, 1, 10, 10);
        const auto lasting = [](std::string_view duration, std::string_view title) {
            return vevent({ "DTSTART:20250110T100000Z", "DURATION:" + std::string(duration),
                "SUMMARY:" + std::string(title) });
        };
        return std::vector<FeedCase> {
            { "single events",
                vcalendar(lasting("PT1H30M", "a") + lasting("P2W", "b") + lasting("P1DT12H", "c")
                    + lasting("pt15m", "d") + lasting("+PT10S", "e")),
                { event("a", ten, ten + 90 * 60'000), event("b", ten, ten + 14 * day_ms),
                    event("c", ten, ten + 36 * hour_ms), event("d", ten, ten + 15 * 60'000),
                    event("e", ten, ten + 10'000) } },
            { "no end: negative, zero, not readable",
                vcalendar(lasting("-PT1H", "a") + lasting("PT0S", "b") + lasting("P1X", "c")
                    + lasting("PT", "d") + lasting("P1H", "e") + lasting("P", "f")
                    + lasting("PT1M1H", "g") + lasting("P9999999999D", "h")),
                { event("a", ten), event("b", ten), event("c", ten), event("d", ten),
                    event("e", ten), event("f", ten), event("g", ten), event("h", ten) } },
            { "DTEND before DURATION, a whole day, a series",
                vcalendar(vevent({ "DTSTART:20250110T100000Z", "DTEND:20250110T110000Z",
                              "DURATION:PT5H", "SUMMARY:e" })
                    + vevent({ "DTSTART;VALUE=DATE:20250111", "DURATION:P1D", "SUMMARY:t" })
                    + vevent({ "DTSTART;TZID=Europe/Zurich:20250112T100000", "DURATION:PT45M",
                        "RRULE:FREQ=DAILY;COUNT=2", "SUMMARY:r" })),
                { event("e", ten, ten + hour_ms),
                    event("t", utc_ms(2025, 1, 11), utc_ms(2025, 1, 12), true),
                    event("r", utc_ms(2025, 1, 12, 9), utc_ms(2025, 1, 12, 9, 45)),
                    event("r", utc_ms(2025, 1, 13, 9), utc_ms(2025, 1, 13, 9, 45)) } },
        };
    });
}

// --- the recurrence expander ----------------------------------------------------------------

std::vector<std::string> at_nine(const std::string& year_month, std::initializer_list<int> days)
{
    std::vector<std::string> out;
    for (const int day : days)
        out.push_back(year_month + (day < 10 ? "0" : "") + std::to_string(day) + "T090000");
    return out;
}

std::vector<std::string> at_nine_range(
    const std::string& year_month, int first, int last, int step = 1)
{
    std::vector<std::string> out;
    for (int day = first; day <= last; day += step)
        out.push_back(at_nine(year_month, { day })[0]);
    return out;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct RfcCase {
    std::string name;
    std::string start;
    std::string rule;
    std::vector<std::string> expected;
    /// The rule goes on for ever: compare its first occurrences.
    bool open_ended = false;
    std::string exdate = "";
};

// RFC 5545 section 3.8.5.3, in the zone of its examples (the occurrences are listed in its
// local time, EDT and EST alike).
const std::vector<RfcCase> rfc_cases = {
    { "daily for 10 occurrences", "19970902T090000", "FREQ=DAILY;COUNT=10",
        at_nine_range("199709", 2, 11) },
    { "daily until December 24, 1997", "19970902T090000", "FREQ=DAILY;UNTIL=19971224T000000Z",
        joined({ at_nine_range("199709", 2, 30), at_nine_range("199710", 1, 31),
            at_nine_range("199711", 1, 30), at_nine_range("199712", 1, 23) }) },
    { "every other day, forever", "19970902T090000", "FREQ=DAILY;INTERVAL=2",
        joined({ at_nine_range("199709", 2, 30, 2), at_nine_range("199710", 2, 30, 2),
            at_nine_range("199711", 1, 29, 2), at_nine("199712", { 1, 3 }) }),
        true },
    { "every 10 days, 5 occurrences", "19970902T090000", "FREQ=DAILY;INTERVAL=10;COUNT=5",
        joined({ at_nine("199709", { 2, 12, 22 }), at_nine("199710", { 2, 12 }) }) },
    { "every day in January, for 3 years (yearly)", "19980101T090000",
        "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
        joined({ at_nine_range("199801", 1, 31), at_nine_range("199901", 1, 31),
            at_nine_range("200001", 1, 31) }) },
    { "every day in January, for 3 years (daily)", "19980101T090000",
        "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1",
        joined({ at_nine_range("199801", 1, 31), at_nine_range("199901", 1, 31),
            at_nine_range("200001", 1, 31) }) },
    { "weekly for 10 occurrences", "19970902T090000", "FREQ=WEEKLY;COUNT=10",
        joined({ at_nine("199709", { 2, 9, 16, 23, 30 }), at_nine("199710", { 7, 14, 21, 28 }),
            at_nine("199711", { 4 }) }) },
    { "weekly until December 24, 1997", "19970902T090000", "FREQ=WEEKLY;UNTIL=19971224T000000Z",
        joined({ at_nine("199709", { 2, 9, 16, 23, 30 }), at_nine("199710", { 7, 14, 21, 28 }),
            at_nine("199711", { 4, 11, 18, 25 }), at_nine("199712", { 2, 9, 16, 23 }) }) },
    { "every other week, forever", "19970902T090000", "FREQ=WEEKLY;INTERVAL=2;WKST=SU",
        joined({ at_nine("199709", { 2, 16, 30 }), at_nine("199710", { 14, 28 }),
            at_nine("199711", { 11, 25 }), at_nine("199712", { 9, 23 }),
            at_nine("199801", { 6, 20 }), at_nine("199802", { 3, 17 }) }),
        true },
    { "weekly on Tuesday and Thursday for five weeks (until)", "19970902T090000",
        "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH",
        joined(
            { at_nine("199709", { 2, 4, 9, 11, 16, 18, 23, 25, 30 }), at_nine("199710", { 2 }) }) },
    { "weekly on Tuesday and Thursday for five weeks (count)", "19970902T090000",
        "FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH",
        joined(
            { at_nine("199709", { 2, 4, 9, 11, 16, 18, 23, 25, 30 }), at_nine("199710", { 2 }) }) },
    { "every other week on Monday, Wednesday and Friday until December 24, 1997", "19970901T090000",
        "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR",
        joined({ at_nine("199709", { 1, 3, 5, 15, 17, 19, 29 }),
            at_nine("199710", { 1, 3, 13, 15, 17, 27, 29, 31 }),
            at_nine("199711", { 10, 12, 14, 24, 26, 28 }),
            at_nine("199712", { 8, 10, 12, 22 }) }) },
    { "every other week on Tuesday and Thursday, for 8 occurrences", "19970902T090000",
        "FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH",
        joined({ at_nine("199709", { 2, 4, 16, 18, 30 }), at_nine("199710", { 2, 14, 16 }) }) },
    { "monthly on the first Friday for 10 occurrences", "19970905T090000",
        "FREQ=MONTHLY;COUNT=10;BYDAY=1FR",
        joined({ at_nine("199709", { 5 }), at_nine("199710", { 3 }), at_nine("199711", { 7 }),
            at_nine("199712", { 5 }), at_nine("199801", { 2 }), at_nine("199802", { 6 }),
            at_nine("199803", { 6 }), at_nine("199804", { 3 }), at_nine("199805", { 1 }),
            at_nine("199806", { 5 }) }) },
    { "monthly on the first Friday until December 24, 1997", "19970905T090000",
        "FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR",
        joined({ at_nine("199709", { 5 }), at_nine("199710", { 3 }), at_nine("199711", { 7 }),
            at_nine("199712", { 5 }) }) },
    { "every other month on the first and last Sunday, 10 occurrences", "19970907T090000",
        "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU",
        joined({ at_nine("199709", { 7, 28 }), at_nine("199711", { 2, 30 }),
            at_nine("199801", { 4, 25 }), at_nine("199803", { 1, 29 }),
            at_nine("199805", { 3, 31 }) }) },
    { "monthly on the second-to-last Monday for 6 months", "19970922T090000",
        "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO",
        joined({ at_nine("199709", { 22 }), at_nine("199710", { 20 }), at_nine("199711", { 17 }),
            at_nine("199712", { 22 }), at_nine("199801", { 19 }), at_nine("199802", { 16 }) }) },
    { "monthly on the third-to-the-last day, forever", "19970928T090000",
        "FREQ=MONTHLY;BYMONTHDAY=-3",
        joined({ at_nine("199709", { 28 }), at_nine("199710", { 29 }), at_nine("199711", { 28 }),
            at_nine("199712", { 29 }), at_nine("199801", { 29 }), at_nine("199802", { 26 }) }),
        true },
    { "monthly on the 2nd and 15th, 10 occurrences", "19970902T090000",
        "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15",
        joined({ at_nine("199709", { 2, 15 }), at_nine("199710", { 2, 15 }),
            at_nine("199711", { 2, 15 }), at_nine("199712", { 2, 15 }),
            at_nine("199801", { 2, 15 }) }) },
    { "monthly on the first and last day, 10 occurrences", "19970930T090000",
        "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1",
        joined({ at_nine("199709", { 30 }), at_nine("199710", { 1, 31 }),
            at_nine("199711", { 1, 30 }), at_nine("199712", { 1, 31 }),
            at_nine("199801", { 1, 31 }), at_nine("199802", { 1 }) }) },
    { "every 18 months on the 10th to 15th, 10 occurrences", "19970910T090000",
        "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15",
        joined({ at_nine_range("199709", 10, 15), at_nine_range("199903", 10, 13) }) },
    { "every Tuesday, every other month", "19970902T090000", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU",
        joined({ at_nine("199709", { 2, 9, 16, 23, 30 }), at_nine("199711", { 4, 11, 18, 25 }),
            at_nine("199801", { 6, 13, 20, 27 }), at_nine("199803", { 3, 10, 17, 24, 31 }) }),
        true },
    { "yearly in June and July for 10 occurrences", "19970610T090000",
        "FREQ=YEARLY;COUNT=10;BYMONTH=6,7",
        joined({ at_nine("199706", { 10 }), at_nine("199707", { 10 }), at_nine("199806", { 10 }),
            at_nine("199807", { 10 }), at_nine("199906", { 10 }), at_nine("199907", { 10 }),
            at_nine("200006", { 10 }), at_nine("200007", { 10 }), at_nine("200106", { 10 }),
            at_nine("200107", { 10 }) }) },
    { "every other year on January, February and March, 10 occurrences", "19970310T090000",
        "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3",
        joined({ at_nine("199703", { 10 }), at_nine("199901", { 10 }), at_nine("199902", { 10 }),
            at_nine("199903", { 10 }), at_nine("200101", { 10 }), at_nine("200102", { 10 }),
            at_nine("200103", { 10 }), at_nine("200301", { 10 }), at_nine("200302", { 10 }),
            at_nine("200303", { 10 }) }) },
    { "every third year on the 1st, 100th and 200th day, 10 occurrences", "19970101T090000",
        "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200",
        joined({ at_nine("199701", { 1 }), at_nine("199704", { 10 }), at_nine("199707", { 19 }),
            at_nine("200001", { 1 }), at_nine("200004", { 9 }), at_nine("200007", { 18 }),
            at_nine("200301", { 1 }), at_nine("200304", { 10 }), at_nine("200307", { 19 }),
            at_nine("200601", { 1 }) }) },
    { "every 20th Monday of the year, forever", "19970519T090000", "FREQ=YEARLY;BYDAY=20MO",
        joined({ at_nine("199705", { 19 }), at_nine("199805", { 18 }), at_nine("199905", { 17 }) }),
        true },
    { "Monday of week number 20, forever", "19970512T090000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO",
        joined({ at_nine("199705", { 12 }), at_nine("199805", { 11 }), at_nine("199905", { 17 }) }),
        true },
    { "every Thursday in March, forever", "19970313T090000", "FREQ=YEARLY;BYMONTH=3;BYDAY=TH",
        joined({ at_nine("199703", { 13, 20, 27 }), at_nine("199803", { 5, 12, 19, 26 }),
            at_nine("199903", { 4, 11, 18, 25 }) }),
        true },
    { "every Thursday in June, July and August, forever", "19970605T090000",
        "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8",
        joined({ at_nine("199706", { 5, 12, 19, 26 }), at_nine("199707", { 3, 10, 17, 24, 31 }),
            at_nine("199708", { 7, 14, 21, 28 }), at_nine("199806", { 4, 11, 18, 25 }),
            at_nine("199807", { 2, 9, 16, 23, 30 }), at_nine("199808", { 6, 13, 20, 27 }) }),
        true },
    { "every Friday the 13th, forever, without the start", "19970902T090000",
        "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
        joined({ at_nine("199802", { 13 }), at_nine("199803", { 13 }), at_nine("199811", { 13 }),
            at_nine("199908", { 13 }), at_nine("200010", { 13 }) }),
        true, "EXDATE;TZID=America/New_York:19970902T090000" },
    { "the first Saturday that follows the first Sunday of the month, forever", "19970913T090000",
        "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13",
        joined({ at_nine("199709", { 13 }), at_nine("199710", { 11 }), at_nine("199711", { 8 }),
            at_nine("199712", { 13 }), at_nine("199801", { 10 }), at_nine("199802", { 7 }),
            at_nine("199803", { 7 }), at_nine("199804", { 11 }), at_nine("199805", { 9 }),
            at_nine("199806", { 13 }) }),
        true },
    { "US presidential election day, every 4 years", "19961105T090000",
        "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
        joined({ at_nine("199611", { 5 }), at_nine("200011", { 7 }), at_nine("200411", { 2 }) }),
        true },
    { "the third Tuesday, Wednesday or Thursday of the month, for the next 3 months",
        "19970904T090000", "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
        joined({ at_nine("199709", { 4 }), at_nine("199710", { 7 }), at_nine("199711", { 6 }) }) },
    { "the second-to-last weekday of the month", "19970929T090000",
        "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
        joined({ at_nine("199709", { 29 }), at_nine("199710", { 30 }), at_nine("199711", { 27 }),
            at_nine("199712", { 30 }), at_nine("199801", { 29 }), at_nine("199802", { 26 }),
            at_nine("199803", { 30 }) }),
        true },
    { "every 15 minutes for 6 occurrences", "19970902T090000", "FREQ=MINUTELY;INTERVAL=15;COUNT=6",
        { "19970902T090000", "19970902T091500", "19970902T093000", "19970902T094500",
            "19970902T100000", "19970902T101500" } },
    { "every hour and a half for 4 occurrences", "19970902T090000",
        "FREQ=MINUTELY;INTERVAL=90;COUNT=4",
        { "19970902T090000", "19970902T103000", "19970902T120000", "19970902T133000" } },
    { "every 20 minutes from 9:00 to 16:40 every day", "19970902T090000",
        "FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40",
        { "19970902T090000", "19970902T092000", "19970902T094000", "19970902T100000",
            "19970902T102000", "19970902T104000", "19970902T110000", "19970902T112000",
            "19970902T114000", "19970902T120000", "19970902T122000", "19970902T124000",
            "19970902T130000", "19970902T132000", "19970902T134000", "19970902T140000",
            "19970902T142000", "19970902T144000", "19970902T150000", "19970902T152000",
            "19970902T154000", "19970902T160000", "19970902T162000", "19970902T164000",
            "19970903T090000" },
        true },
    { "week start Monday", "19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
        at_nine("199708", { 5, 10, 19, 24 }) },
    { "week start Sunday", "19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
        at_nine("199708", { 5, 17, 19, 31 }) },
    { "invalid dates are ignored", "20070115T090000", "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5",
        joined({ at_nine("200701", { 15, 30 }), at_nine("200702", { 15 }),
            at_nine("200703", { 15, 30 }) }) },
};

std::string rfc_text(const RfcCase& c)
{
    return "DTSTART;TZID=America/New_York:" + c.start + "\nRRULE:" + c.rule
        + (c.exdate.empty() ? "" : "\n" + c.exdate);
}

TEST(CalendarRecurrence, Rfc5545Examples)
{
    TimeZoneGuard zone("America/New_York");
    for (const RfcCase& c : rfc_cases) {
        SCOPED_TRACE(c.name);
        const std::size_t limit = c.open_ended ? c.expected.size() : 366;
        const auto occurrences
            = expand_recurrence(rfc_text(c), utc_ms(1990, 1, 1), utc_ms(2030, 1, 1), limit);
        ASSERT_TRUE(occurrences) << occurrences.error();
        std::vector<std::string> local;
        for (const std::int64_t ms : *occurrences)
            local.push_back(local_text(ms));
        EXPECT_EQ(local, c.expected);
    }
}

TEST(CalendarRecurrence, StartingInsideTheRuleMatchesTheWholeExpansion)
{
    for (const RfcCase& c : rfc_cases) {
        SCOPED_TRACE(c.name);
        const auto all
            = expand_recurrence(rfc_text(c), utc_ms(1990, 1, 1), utc_ms(2012, 1, 1), 100'000);
        ASSERT_TRUE(all) << all.error();
        for (const std::int64_t from :
            { utc_ms(1997, 10, 26, 6), utc_ms(1998, 3, 1), utc_ms(2003, 6, 15, 13) }) {
            const std::int64_t to = from + 400 * day_ms;
            std::vector<std::int64_t> expected;
            std::copy_if(all->begin(), all->end(), std::back_inserter(expected),
                [&](std::int64_t ms) { return ms >= from && ms <= to; });
            const auto window = expand_recurrence(rfc_text(c), from, to, 100'000);
            ASSERT_TRUE(window) << window.error();
            EXPECT_EQ(*window, expected);
        }
    }
}

TEST(CalendarRecurrence, ZonesBoundsAndLimits)
{
    TimeZoneGuard zone("Europe/Zurich");
    struct Case {
        std::string name;
        std::string text;
        std::int64_t from;
        std::int64_t to;
        std::size_t limit;
        std::vector<std::int64_t> expected;
    };
    const std::int64_t jan = utc_ms(2025, 1, 1);
    const std::vector<Case> cases = {
        { "both bounds included", "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY", jan + day_ms,
            jan + 3 * day_ms, 366, { jan + day_ms, jan + 2 * day_ms, jan + 3 * day_ms } },
        { "limit counts inside the window only",
            "DTSTART:20241201T000000Z\nRRULE:FREQ=DAILY;COUNT=100", jan, jan + 365 * day_ms, 2,
            { jan, jan + day_ms } },
        { "UNTIL in UTC against a zoned start, inclusive",
            "DTSTART;TZID=Europe/Zurich:20250101T100000\nRRULE:FREQ=DAILY;UNTIL=20250103T090000Z",
            jan, jan + 30 * day_ms, 366,
            { utc_ms(2025, 1, 1, 9), utc_ms(2025, 1, 2, 9), utc_ms(2025, 1, 3, 9) } },
        { "UNTIL one second earlier",
            "DTSTART;TZID=Europe/Zurich:20250101T100000\nRRULE:FREQ=DAILY;UNTIL=20250103T085959Z",
            jan, jan + 30 * day_ms, 366, { utc_ms(2025, 1, 1, 9), utc_ms(2025, 1, 2, 9) } },
        { "whole-day UNTIL", "DTSTART;VALUE=DATE:20250101\nRRULE:FREQ=DAILY;UNTIL=20250102",
            jan - day_ms, jan + 30 * day_ms, 366,
            { utc_ms(2024, 12, 31, 23), utc_ms(2025, 1, 1, 23) } },
        { "across the spring change",
            "DTSTART;TZID=Europe/Zurich:20250329T023000\nRRULE:FREQ=DAILY;COUNT=3", jan,
            jan + 365 * day_ms, 366,
            { utc_ms(2025, 3, 29, 1, 30), utc_ms(2025, 3, 30, 1, 30),
                utc_ms(2025, 3, 31, 0, 30) } },
        { "across the autumn change",
            "DTSTART;TZID=Europe/Zurich:20251025T023000\nRRULE:FREQ=DAILY;COUNT=2", jan,
            jan + 365 * day_ms, 366, { utc_ms(2025, 10, 25, 0, 30), utc_ms(2025, 10, 26, 0, 30) } },
        { "EXDATE lists and zones",
            "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY;COUNT=5\nEXDATE:20250102T000000Z,"
            "20250103T000000Z\n"
            "EXDATE;TZID=Europe/Zurich:20250104T010000\nEXDATE:20250105T010000",
            jan, jan + 30 * day_ms, 366, { jan } },
        { "whole-day EXDATE",
            "DTSTART;VALUE=DATE:20250101\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE;VALUE=DATE:20250102",
            jan - day_ms, jan + 30 * day_ms, 366,
            { utc_ms(2024, 12, 31, 23), utc_ms(2025, 1, 2, 23) } },
        { "window before the start", "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY",
            jan - 30 * day_ms, jan - day_ms, 366, {} },
        { "empty window", "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY", jan + day_ms, jan, 366,
            {} },
        { "lower-case rule and names", "dtstart:20250101T000000z\nrrule:freq=daily;count=2", jan,
            jan + day_ms * 9, 366, { jan, jan + day_ms } },
        { "calendar scale named",
            "DTSTART:20250101T000000Z\nRRULE:RSCALE=GREGORIAN;FREQ=DAILY;COUNT=2", jan,
            jan + day_ms * 9, 366, { jan, jan + day_ms } },
        { "extra dates join the rule's, in order and each once",
            "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY;COUNT=3\nRDATE:20250105T000000Z,"
            "20250102T000000Z\nRDATE;VALUE=DATE:20250110",
            jan, jan + 30 * day_ms, 366,
            { jan, jan + day_ms, jan + 2 * day_ms, jan + 4 * day_ms, utc_ms(2025, 1, 9, 23) } },
        { "the limit counts extra dates, EXDATE takes them out",
            "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY;COUNT=2\nRDATE:20241231T000000Z,"
            "20250103T000000Z\nEXDATE:20250103T000000Z",
            jan - 2 * day_ms, jan + 30 * day_ms, 2, { jan - day_ms, jan } },
        { "extra dates without a rule, a period by its start",
            "DTSTART;TZID=Europe/Zurich:20250101T100000\nRDATE;VALUE=PERIOD:20250103T120000Z/PT1H,"
            "20250104T120000Z/20250104T130000Z\nRDATE;TZID=America/New_York:20250105T090000",
            jan, jan + 30 * day_ms, 366,
            { utc_ms(2025, 1, 1, 9), utc_ms(2025, 1, 3, 12), utc_ms(2025, 1, 4, 12),
                utc_ms(2025, 1, 5, 14) } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto occurrences = expand_recurrence(c.text, c.from, c.to, c.limit);
        ASSERT_TRUE(occurrences) << occurrences.error();
        EXPECT_EQ(*occurrences, c.expected);
    }
}

TEST(CalendarRecurrence, UnreadableTexts)
{
    const std::int64_t jan = utc_ms(2025, 1, 1);
    for (const std::string text : {
             "RRULE:FREQ=DAILY",
             "DTSTART:20250101T000000Z",
             "\nRRULE:FREQ=DAILY",
             "DTSTART;TZID=Mars/Olympus:20250101T000000\nRRULE:FREQ=DAILY",
             "DTSTART;VALUE=DATE:20250101T000000\nRRULE:FREQ=DAILY",
             "DTSTART;VALUE=DATE-TIME:20250101\nRRULE:FREQ=DAILY",
             "DTSTART:2025-01-01\nRRULE:FREQ=DAILY",
             "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY;INTERVAL=0",
             "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY;COUNT=2;UNTIL=20250109T000000Z",
             "DTSTART:20250101T000000Z\nRRULE:BYDAY=MO",
             "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY\nEXDATE;TZID=Mars/Olympus:20250102T000000",
             "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY\nEXDATE:gestern",
             "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY\nRDATE:gestern",
             "DTSTART:20250101T000000Z\nRDATE;TZID=Mars/Olympus:20250102T000000",
             "DTSTART:20250101T000000Z\nEXDATE:20250101T000000Z",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(expand_recurrence(text, jan, jan + 45 * day_ms, 366));
    }
}

TEST(CalendarRecurrence, CostlyRulesGiveUpQuickly)
{
    const std::int64_t jan = utc_ms(2025, 3, 1);
    const auto begin = std::chrono::steady_clock::now();
    for (const std::string rule : { "FREQ=SECONDLY;BYMONTH=2", "FREQ=SECONDLY;COUNT=1000000000",
             "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29" }) {
        SCOPED_TRACE(rule);
        const auto result = expand_recurrence(
            "DTSTART:20000101T000000Z\nRRULE:" + rule, jan, jan + 45 * day_ms, 366);
        if (result) {
            EXPECT_TRUE(result->empty());
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

// --- the budget of one feed -----------------------------------------------------------------

/// A feed of `count` copies of each event (CR LF lines), served whole however long.
std::string repeated_feed(const std::vector<std::pair<int, std::string>>& events)
{
    std::string path = "/repeat";
    for (const auto& [count, event] : events)
        path += "/" + std::to_string(count) + "/" + feed_server::base64url(crlf(event));
    return http_url(path + ".ics");
}

std::string repeated_feed(int count, const std::string& event)
{
    return repeated_feed({ { count, event } });
}

TEST(CalendarBudget, CostlyFeedsAreCutAndNamed)
{
    using namespace std::chrono_literals;
    const std::string cut = "Schwer: Kalender zu umfangreich, nicht alle Termine angezeigt";
    struct Case {
        const char* name;
        std::string url;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        { "10,000 daily events",
            repeated_feed(10'000,
                "BEGIN:VEVENT\nDTSTART:20200101T090000Z\nRRULE:FREQ=DAILY\nSUMMARY:t\n"
                "END:VEVENT\n"),
            { cut } },
        { "100 events every second since 1970",
            repeated_feed(
                100, "BEGIN:VEVENT\nDTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY\nEND:VEVENT\n"),
            { cut } },
        { "100 events every minute of February",
            repeated_feed(100,
                "BEGIN:VEVENT\nDTSTART:20241201T000000Z\nRRULE:FREQ=MINUTELY;BYMONTH=2\n"
                "END:VEVENT\n"),
            { cut } },
        // Overrides and extra dates are instances as much as a rule's are.
        { "100,000 moved instances of one series",
            repeated_feed({ { 1,
                                "BEGIN:VEVENT\nUID:s\nDTSTART:20250101T090000Z\nRRULE:FREQ=DAILY\n"
                                "END:VEVENT\n" },
                { 100'000,
                    "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20250102T090000Z\n"
                    "DTSTART:20250102T100000Z\nEND:VEVENT\n" } }),
            { cut } },
        { "100,000 cancelled instances of one series",
            repeated_feed({ { 1,
                                "BEGIN:VEVENT\nUID:s\nDTSTART:20250101T090000Z\nRRULE:FREQ=DAILY\n"
                                "END:VEVENT\n" },
                { 100'000,
                    "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20250102T090000Z\nSTATUS:CANCELLED\n"
                    "END:VEVENT\n" } }),
            { cut } },
        { "an RDATE of 400,000 dates, folded",
            repeated_feed({ { 1, "BEGIN:VEVENT\nDTSTART:20250102T100000Z\nRDATE:20250103T100000Z" },
                { 400'000, "\n ,20250103T100000Z" }, { 1, "\nEND:VEVENT\n" } }),
            { cut } },
        { "150,000 single events",
            repeated_feed(150'000, "BEGIN:VEVENT\nDTSTART:20250102T100000Z\nEND:VEVENT\n"),
            { cut } },
        // Rules that never match give nothing, as before, and cost only the days looked at
        // to know it: those of one month a year little, every day of 400 years more.
        { "100 yearly events on 30 February",
            repeated_feed(100,
                "BEGIN:VEVENT\nDTSTART:20200101T100000Z\nRRULE:FREQ=YEARLY;BYMONTH=2;"
                "BYMONTHDAY=30\nEND:VEVENT\n"),
            {} },
        { "100 monthly events in April from a 31st",
            repeated_feed(100,
                "BEGIN:VEVENT\nDTSTART:20200131T100000Z\nRRULE:FREQ=MONTHLY;BYMONTH=4\n"
                "END:VEVENT\n"),
            {} },
        { "100 events each March, every twelfth month from January",
            repeated_feed(100,
                "BEGIN:VEVENT\nDTSTART:20200110T100000Z\nRRULE:FREQ=MONTHLY;INTERVAL=12;"
                "BYMONTH=3\nEND:VEVENT\n"),
            {} },
        { "100 monthly events on a sixth Monday",
            repeated_feed(100,
                "BEGIN:VEVENT\nDTSTART:20200101T100000Z\nRRULE:FREQ=MONTHLY;BYDAY=6MO\n"
                "END:VEVENT\n"),
            { cut } },
        { "100 monthly events on the seventh Monday of a month",
            repeated_feed(100,
                "BEGIN:VEVENT\nDTSTART:20200101T100000Z\nRRULE:FREQ=MONTHLY;BYDAY=MO;"
                "BYSETPOS=7\nEND:VEVENT\n"),
            { cut } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test_fixtures::BoundedOutcome outcome = test_fixtures::run_bounded([&] {
            const calendar::Agenda agenda
                = fetch_agenda_at({ subscription("Schwer", c.url) }, 45, now_ms);
            std::string errors;
            for (const std::string& error : agenda.errors)
                errors += error + "\n";
            if (agenda.events.size() > limits::max_feed_occurrences)
                errors += "too many events\n";
            if (c.errors.empty() && !agenda.events.empty())
                errors += "events\n";
            return errors;
        });
        std::string expected;
        for (const std::string& error : c.errors)
            expected += error + "\n";
        EXPECT_EQ(outcome.text, expected);
        EXPECT_LT(outcome.elapsed, 1s * test_fixtures::slowdown);
    }
}

TEST(CalendarBudget, MemoryRunningOutIsTheFeedsError)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reports a failed allocation instead of throwing";
#endif
    const std::string big
        = repeated_feed(150'000, "BEGIN:VEVENT\nDTSTART:20250102T100000Z\nEND:VEVENT\n");
    const std::string small = feed_url(vcalendar("BEGIN:VEVENT\nDTSTART:20250102T100000Z\n"
                                                 "SUMMARY:klein\nEND:VEVENT\n"));
    const test_fixtures::BoundedOutcome outcome = test_fixtures::run_bounded(
        [&] {
            const calendar::Agenda agenda = fetch_agenda_at(
                { subscription("Gross", big), subscription("Klein", small) }, 45, now_ms);
            std::string seen;
            for (const std::string& error : agenda.errors)
                seen += error + "\n";
            for (const AgendaEvent& event : agenda.events)
                seen += event.title + "\n";
            return seen;
        },
        std::size_t { 6 } << 20);
    EXPECT_EQ(outcome.text, "Gross: Nicht genug Arbeitsspeicher\nklein\n");
}

TEST(CalendarBudget, BusyRealCalendarsAreWhole)
{
    // A heavy calendar: 200 daily, 500 weekly and 500 yearly series and 2,000 single events.
    const std::string daily = "BEGIN:VEVENT\nDTSTART:20200101T090000Z\nRRULE:FREQ=DAILY\n"
                              "SUMMARY:d\nEND:VEVENT\n";
    const std::string weekly = "BEGIN:VEVENT\nDTSTART;TZID=Europe/Zurich:20190107T180000\n"
                               "RRULE:FREQ=WEEKLY;BYDAY=MO,TH\nSUMMARY:w\nEND:VEVENT\n";
    const std::string yearly = "BEGIN:VEVENT\nDTSTART;VALUE=DATE:19800115\nRRULE:FREQ=YEARLY\n"
                               "SUMMARY:y\nEND:VEVENT\n";
    const std::string single = "BEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:s\nEND:VEVENT\n";
    const auto count_of = [](const std::string& url) {
        const calendar::Agenda agenda = fetch_agenda_at({ subscription("Voll", url) }, 45, now_ms);
        EXPECT_TRUE(agenda.errors.empty()) << agenda.errors.front();
        return agenda.events.size();
    };
    const std::vector<std::pair<int, std::string>> series
        = { { 200, daily }, { 500, weekly }, { 500, yearly }, { 2000, single } };
    std::size_t expected = 0;
    for (const auto& [copies, text] : series)
        expected += static_cast<std::size_t>(copies) * count_of(repeated_feed(1, text));
    EXPECT_EQ(count_of(repeated_feed(series)), expected);
    EXPECT_GT(expected, 15'000u);
}

// --- event creation ---------------------------------------------------------------------------

std::string events_url(const std::string& scenario, const std::string& tail = "/ical/familie.ics")
{
    return http_url("/events/" + scenario + tail);
}

TEST(CalendarCreateEvent, ChoosesTheFirstWritableFeed)
{
    const auto result = calendar::create_calendar_event(
        {
            subscription("A", events_url("ok", "/ical/x.ics?token=1")),
            subscription("B", events_url("echo", "/ical/b.ics")),
            subscription("C", events_url("ok", "/ical/c.ics")),
        },
        "Zahnarzt \"Dr. Müller\"", -1000, 1735725600000, "", "");
    ASSERT_FALSE(result);
    const auto seen = nlohmann::json::parse(result.error());
    EXPECT_EQ(seen["path"], "/events/echo/ical/b/event");
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["contentType"], "application/json");
    EXPECT_EQ(seen["body"],
        R"({"endMs":1735725600000,"note":"","startMs":-1000,"title":"Zahnarzt \"Dr. Müller\"","tz":"Europe/Zurich"})");
}

TEST(CalendarCreateEvent, TargetKeepsCaseAndDropsTheEnding)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(feed_server::port("http"));
    const auto result = calendar::create_calendar_event(
        { subscription("Gross", base + "/events/echo/X.ics/ICAL/FAMILIE.ICS") }, "t", 1, 2,
        "Notiz\nzwei", "UTC");
    ASSERT_FALSE(result);
    const auto seen = nlohmann::json::parse(result.error());
    EXPECT_EQ(seen["path"], "/events/echo/X.ics/ICAL/FAMILIE/event");
    EXPECT_EQ(
        seen["body"], R"({"endMs":2,"note":"Notiz\nzwei","startMs":1,"title":"t","tz":"UTC"})");
}

TEST(CalendarCreateEvent, RedirectsKeepTheEventOnTls)
{
    const auto redirected = [](const std::string& target) {
        return feed_server::url("https", "localhost",
            "/redirect-post/307/" + feed_server::base64url(target) + "/ical/familie.ics");
    };
    const auto created = [](const std::string& url) {
        const auto result = calendar::create_calendar_event(
            { subscription("Familie", url) }, "t", 1, 2, "", "Europe/Zurich");
        return result ? *result : result.error();
    };
    EXPECT_EQ(
        created(redirected(feed_server::url("https", "localhost", "/events/ok/event"))), "Familie");
    EXPECT_EQ(created(redirected(http_url("/events/ok/event"))),
        "redirect from https to http refused for a request with a body");
    // Feeds are read with a GET, which follows the redirect as before.
    const std::string feed = feed_url(vcalendar("BEGIN:VEVENT\nEND:VEVENT\n"));
    const auto count = calendar::test_feed(feed_server::url(
        "https", "localhost", "/redirect-to?url=" + feed_server::percent_encode(feed)));
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1u);
}

TEST(CalendarCreateEvent, NothingWritable)
{
    const std::vector<accounts::Calendar> none = {
        subscription("Query", events_url("ok", "/ical/x.ics?token=1")),
        subscription("Name only", events_url("ok", "/ical.ics")),
        subscription("Other segment", events_url("ok", "/icalendar/x.ics")),
    };
    for (const auto& calendars : { none, std::vector<accounts::Calendar> {} }) {
        const auto result = calendar::create_calendar_event(calendars, "t", 1, 2, "", "");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
            "Kein schreibbarer Kalender abonniert. Abonniere zuerst deinen Familienkalender-Link "
            "(📅 Kalender).");
    }
}

TEST(CalendarCreateEvent, Answers)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "okstring", "Kalender-Fehler 200" },
        { "refused", "Termin abgelehnt" },
        { "created", "Kalender-Fehler 201" },
        { "createderror", "schon vorhanden" },
        { "forbidden", "http status: 403" },
        { "servererror", "http status: 500" },
        { "html", "Kalender-Fehler 200" },
        { "empty", "Kalender-Fehler 200" },
        { "deep", "Kalender-Fehler 200" },
    };
    for (const auto& [scenario, error] : cases) {
        SCOPED_TRACE(scenario);
        const auto result = calendar::create_calendar_event(
            { subscription("Familie", events_url(scenario)) }, "t", 1, 2, "", "Europe/Zurich");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
    }
    const auto ok = calendar::create_calendar_event(
        { subscription("Familie", events_url("ok")) }, "t", 1, 2, "", "");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "Familie");

    const auto refused = calendar::create_calendar_event(
        { subscription("Zu", "http://127.0.0.1:1/ical/x.ics") }, "t", 1, 2, "", "");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

}
