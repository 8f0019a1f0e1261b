#include "core/calendar.h"

#include "core/handle.h"
#include "core/http.h"
#include "core/text.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <date/tz.h>
#include <deque>
#include <iterator>
#include <libical/ical.h>
#include <map>
#include <mutex>
#include <numeric>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unordered_map>
#include <unordered_set>

namespace calendar {

namespace {

    const std::string text_no_vcalendar = "Kein iCal-Feed (VCALENDAR fehlt)";
    const std::string text_untitled = "(ohne Titel)";
    const std::string default_color = "#2f9e57";
    const std::string text_no_writable_calendar
        = "Kein schreibbarer Kalender abonniert. Abonniere "
          "zuerst deinen Familienkalender-Link (📅 Kalender).";
    const std::string text_calendar_error_prefix = "Kalender-Fehler ";
    const std::string text_feed_cut = "Kalender zu umfangreich, nicht alle Termine angezeigt";
    const std::string default_time_zone = "Europe/Zurich";

    constexpr std::int64_t ms_per_second = 1000;
    constexpr std::int64_t ms_per_day = 86'400'000;
    constexpr std::int64_t window_back_ms = 43'200'000;
    constexpr std::size_t occurrence_limit = 366;
    // Local time is never more than a day from UTC, so two days of slack in wall-clock time
    // always cover the window whatever the zone.
    constexpr std::int64_t wall_slack_ms = 2 * ms_per_day;
    // The expander gives up on a rule rather than spend seconds on it: a rule that only
    // matches rarely makes libical step through every candidate in between.
    constexpr std::int64_t max_scan_steps = 500'000;
    constexpr int json_depth_limit = 512;
    // Days the never-match test looks at for the time of one expansion step.
    constexpr std::int64_t days_per_step = 128;
    // The offsets of a zone that only the feed defines are worked out from this long before
    // the window, so that the change in force when it opens is among them.
    constexpr std::int64_t zone_lead_ms = 400 * ms_per_day;
    constexpr std::size_t zone_change_limit = 1000;
    // Windows zone names are short ("W. Europe Standard Time"); longer TZIDs are not asked.
    constexpr std::size_t max_windows_zone_name = 64;

    int digits_value(std::string_view text)
    {
        int value = 0;
        for (char c : text)
            value = value * 10 + (c - '0');
        return value;
    }

    // --- dates and zones ---------------------------------------------------------------

    std::int64_t floor_div(std::int64_t a, std::int64_t b)
    {
        const std::int64_t q = a / b;
        return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
    }

    // Proleptic Gregorian day numbers (H. Hinnant's algorithms), valid far beyond the
    // years the date library's types hold.
    constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
    {
        year -= month <= 2 ? 1 : 0;
        const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
        const auto year_of_era = static_cast<unsigned>(year - era * 400);
        const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
        const unsigned day_of_era
            = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
        return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
    }

    struct Civil {
        std::int64_t year;
        unsigned month;
        unsigned day;
        int hour = 0;
        int minute = 0;
        int second = 0;
    };

    constexpr Civil civil_from_days(std::int64_t days)
    {
        days += 719468;
        const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
        const auto day_of_era = static_cast<unsigned>(days - era * 146097);
        const unsigned year_of_era
            = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
        const unsigned day_of_year
            = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
        const unsigned shifted_month = (5 * day_of_year + 2) / 153;
        const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
        const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
        return { static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month,
            day };
    }

    constexpr bool is_valid_date(std::int64_t year, unsigned month, unsigned day)
    {
        if (month < 1 || month > 12 || day < 1)
            return false;
        constexpr unsigned lengths[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return day <= (month == 2 && leap ? 29 : lengths[month - 1]);
    }

    constexpr std::int64_t ms_of(const Civil& civil)
    {
        return days_from_civil(civil.year, civil.month, civil.day) * ms_per_day
            + ((civil.hour * 60 + civil.minute) * 60 + civil.second) * ms_per_second;
    }

    Civil civil_of(std::int64_t ms)
    {
        const std::int64_t days = floor_div(ms, ms_per_day);
        const std::int64_t seconds = (ms - days * ms_per_day) / ms_per_second;
        Civil civil = civil_from_days(days);
        civil.hour = static_cast<int>(seconds / 3600);
        civil.minute = static_cast<int>(seconds / 60 % 60);
        civil.second = static_cast<int>(seconds % 60);
        return civil;
    }

    /// "YYYYMMDD" as days since the epoch.
    std::optional<std::int64_t> parse_date_days(std::string_view text)
    {
        if (text.size() != 8 || !text::all_digits(text))
            return std::nullopt;
        const int year = digits_value(text.substr(0, 4));
        const auto month = static_cast<unsigned>(digits_value(text.substr(4, 2)));
        const auto day = static_cast<unsigned>(digits_value(text.substr(6, 2)));
        if (!is_valid_date(year, month, day))
            return std::nullopt;
        return days_from_civil(year, month, day);
    }

    /// "YYYYMMDDTHHMMSS" as ms since the epoch of that wall-clock reading.
    std::optional<std::int64_t> parse_date_time_ms(std::string_view text)
    {
        if (text.size() != 15 || text[8] != 'T' || !text::all_digits(text.substr(9)))
            return std::nullopt;
        const auto days = parse_date_days(text.substr(0, 8));
        const int hour = digits_value(text.substr(9, 2));
        const int minute = digits_value(text.substr(11, 2));
        const int second = digits_value(text.substr(13, 2));
        if (!days || hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
        return *days * ms_per_day + ((hour * 60 + minute) * 60 + second) * ms_per_second;
    }

    /// The changes of UTC offset of a zone that a feed defines itself (VTIMEZONE), by instant;
    /// never empty.
    struct FeedZone {
        struct Change {
            std::int64_t instant;
            std::int64_t before;
            std::int64_t after;
        };
        std::vector<Change> changes;

        std::int64_t offset_at(std::int64_t instant) const
        {
            const auto next = std::upper_bound(changes.begin(), changes.end(), instant,
                [](std::int64_t at, const Change& change) { return at < change.instant; });
            return next == changes.begin() ? next->before : std::prev(next)->after;
        }
    };

    /// The zone a date or date-time is read in: UTC ("Z"), a zone of the system's time-zone
    /// database or one the feed defines (TZID), the computer's local time (neither), or the
    /// fixed offset of a time-zone definition's own dates.
    struct Zone {
        enum class Kind { Utc, Local, Named, Fixed, Feed } kind = Kind::Utc;
        const date::time_zone* named = nullptr;
        std::int64_t offset_ms = 0;
        const FeedZone* feed = nullptr;
    };

    /// The database's zone of exactly that name, or null.
    const date::time_zone* find_zone(std::string_view name)
    {
        // Looked up without date::locate_zone, whose exception for a miss costs a microsecond
        // each: a TZID with many "/" tries many names.
        const std::vector<date::time_zone>& zones = date::get_tzdb().zones;
        const auto at = std::lower_bound(zones.begin(), zones.end(), name,
            [](const date::time_zone& zone, std::string_view key) { return zone.name() < key; });
        return at != zones.end() && at->name() == name ? &*at : nullptr;
    }

    /// The database's name for a Windows zone name ("W. Europe Standard Time", as Exchange
    /// writes them) from ICU's table of the Unicode CLDR, or empty.
    std::string windows_zone_name(std::string_view name)
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString id;
        icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                             name.data(), static_cast<int32_t>(name.size()))),
            nullptr, id, status);
        std::string out;
        if (U_SUCCESS(status))
            id.toUTF8String(out);
        return out;
    }

    /// The database zone a TZID names: the name itself, the zone of a Windows name, or else the
    /// longest trailing part after a "/" that is a name (publishers prefix the names they
    /// export: "/example.org/20250101_1/Europe/Zurich"). `lookups` counts the names tried.
    const date::time_zone* database_zone(std::string_view tzid, std::int64_t& lookups)
    {
        ++lookups;
        if (const date::time_zone* zone = find_zone(tzid))
            return zone;
        if (tzid.size() <= max_windows_zone_name) {
            ++lookups;
            const std::string name = windows_zone_name(tzid);
            if (const date::time_zone* zone = name.empty() ? nullptr : find_zone(name))
                return zone;
        }
        for (std::size_t slash = tzid.find('/'); slash != std::string_view::npos;
             slash = tzid.find('/', slash + 1)) {
            ++lookups;
            if (const date::time_zone* zone = find_zone(tzid.substr(slash + 1)))
                return zone;
        }
        return nullptr;
    }

    /// The instant of a wall-clock reading in a zone of the feed, with the rule of to_utc_ms
    /// for readings that a change skips or repeats.
    std::int64_t feed_utc_ms(const FeedZone& zone, std::int64_t wall_ms)
    {
        // Offsets are taken to change at most once in two days (true of every real zone; a
        // feed's own definition that breaks it gets one of its offsets), so the offsets in
        // force a day before and a day after the reading are the only candidates; the larger
        // gives the earlier instant, the first of a repeated reading.
        const std::int64_t earlier = zone.offset_at(wall_ms - ms_per_day);
        const std::int64_t later = zone.offset_at(wall_ms + ms_per_day);
        const std::int64_t larger = std::max(earlier, later);
        for (const std::int64_t offset : { larger, std::min(earlier, later) })
            if (zone.offset_at(wall_ms - offset) == offset)
                return wall_ms - offset;
        // A skipped reading: the offset in force before the change.
        return wall_ms - zone.offset_at(wall_ms - larger);
    }

    /// The instant of a wall-clock reading. A reading that a zone skips or repeats takes
    /// the offset in force before the change (RFC 5545 section 3.3.5).
    std::int64_t to_utc_ms(const Zone& zone, std::int64_t wall_ms)
    {
        switch (zone.kind) {
        case Zone::Kind::Utc:
            return wall_ms;
        case Zone::Kind::Fixed:
            return wall_ms - zone.offset_ms;
        case Zone::Kind::Feed:
            return feed_utc_ms(*zone.feed, wall_ms);
        case Zone::Kind::Named: {
            const date::local_seconds local { std::chrono::seconds {
                floor_div(wall_ms, ms_per_second) } };
            const auto info = zone.named->get_info(local);
            return wall_ms
                - std::chrono::duration_cast<std::chrono::milliseconds>(info.first.offset).count();
        }
        case Zone::Kind::Local: {
            const Civil civil = civil_of(wall_ms);
            std::tm fields {};
            fields.tm_year = static_cast<int>(civil.year - 1900);
            fields.tm_mon = static_cast<int>(civil.month) - 1;
            fields.tm_mday = static_cast<int>(civil.day);
            fields.tm_hour = civil.hour;
            fields.tm_min = civil.minute;
            fields.tm_sec = civil.second;
            fields.tm_isdst = -1;
            const std::time_t seconds = std::mktime(&fields);
            return static_cast<std::int64_t>(seconds) * ms_per_second
                + (wall_ms - floor_div(wall_ms, ms_per_second) * ms_per_second);
        }
        }
        return wall_ms;
    }

    // --- content lines -----------------------------------------------------------------

    struct ContentLine {
        std::string name;
        std::vector<std::pair<std::string, std::string>> parameters;
        std::string value;

        const std::string* parameter(std::string_view key) const
        {
            for (const auto& [name, value] : parameters)
                if (name == key)
                    return &value;
            return nullptr;
        }
    };

    /// NAME;KEY=VALUE;…:VALUE, names and keys upper-cased, quotes around values removed.
    std::optional<ContentLine> split_content_line(std::string_view line)
    {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        ContentLine out;
        out.value = std::string(line.substr(colon + 1));
        std::string_view left = line.substr(0, colon);
        std::size_t semicolon = left.find(';');
        out.name = text::upper_ascii(left.substr(0, semicolon));
        while (semicolon != std::string_view::npos) {
            left.remove_prefix(semicolon + 1);
            semicolon = left.find(';');
            const std::string_view parameter = left.substr(0, semicolon);
            const std::size_t equals = parameter.find('=');
            if (equals == std::string_view::npos)
                continue;
            std::string_view value = parameter.substr(equals + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            out.parameters.emplace_back(
                text::upper_ascii(parameter.substr(0, equals)), std::string(value));
        }
        return out;
    }

    // --- recurrence ----------------------------------------------------------------------

    void ical_init()
    {
        // libical fills its global UTC zone on first use; do it once before threads race.
        static std::once_flag once;
        std::call_once(once, [] { icaltimezone_get_utc_timezone(); });
    }

    icaltimetype floating_time(std::int64_t wall_ms)
    {
        const Civil civil = civil_of(wall_ms);
        icaltimetype out = icaltime_null_time();
        out.year = static_cast<int>(civil.year);
        out.month = static_cast<int>(civil.month);
        out.day = static_cast<int>(civil.day);
        out.hour = civil.hour;
        out.minute = civil.minute;
        out.second = civil.second;
        out.is_date = 0;
        out.zone = nullptr;
        return out;
    }

    std::int64_t wall_ms_of(const icaltimetype& time)
    {
        return ms_of({ time.year, static_cast<unsigned>(time.month),
            static_cast<unsigned>(time.day), time.is_date ? 0 : time.hour,
            time.is_date ? 0 : time.minute, time.is_date ? 0 : time.second });
    }

    std::int64_t frequency_ms(icalrecurrencetype_frequency frequency)
    {
        switch (frequency) {
        case ICAL_SECONDLY_RECURRENCE:
            return ms_per_second;
        case ICAL_MINUTELY_RECURRENCE:
            return 60 * ms_per_second;
        case ICAL_HOURLY_RECURRENCE:
            return 3600 * ms_per_second;
        case ICAL_DAILY_RECURRENCE:
            return ms_per_day;
        case ICAL_WEEKLY_RECURRENCE:
            return 7 * ms_per_day;
        case ICAL_MONTHLY_RECURRENCE:
            return 28 * ms_per_day;
        default:
            return 365 * ms_per_day;
        }
    }

    bool has_by_part(const icalrecurrencetype& rule)
    {
        return rule.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX
            || rule.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX
            || rule.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX
            || rule.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX
            || rule.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX
            || rule.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX
            || rule.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX
            || rule.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX
            || rule.by_set_pos[0] != ICAL_RECURRENCE_ARRAY_MAX;
    }

    // libical keeps years to four digits.
    constexpr std::int64_t last_ical_wall_ms = ms_of({ 9999, 12, 31, 23, 59, 59 });

    /// The values of one BY part of a parsed rule.
    template <std::size_t size> std::vector<int> by_values(const short (&part)[size])
    {
        std::vector<int> out;
        for (std::size_t i = 0; i < size && part[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
            out.push_back(part[i]);
        return out;
    }

    bool has_value(const std::vector<int>& values, int value)
    {
        return std::find(values.begin(), values.end(), value) != values.end();
    }

    // A value of BYMONTHDAY or BYYEARDAY: from the start when positive, from the end else.
    bool is_position(const std::vector<int>& values, int position, int length)
    {
        return values.empty() || has_value(values, position)
            || has_value(values, position - length - 1);
    }

    /// Whether no day can ever match the date parts of `rule`. For such a rule libical looks
    /// for a first day up to the year 20000, which takes it up to seconds per rule
    /// (BYMONTH=2;BYMONTHDAY=30, BYDAY=6MO, BYSETPOS=7 with one weekday a month). The
    /// calendar repeats every 400 years, so one cycle decides, the periods an INTERVAL of a
    /// yearly or monthly rule skips left out. The test leaves out what it cannot model
    /// exactly (BYWEEKNO, RSCALE and SKIP), so it only ever answers true for rules that
    /// match nothing; libical still expands all the others. `examined` is the number of
    /// days looked at, the cost of the answer.
    bool never_matches(const icalrecurrencetype& rule, const Civil& start, std::int64_t& examined)
    {
        examined = 0;
        if (rule.rscale != nullptr || rule.skip != ICAL_SKIP_OMIT
            || rule.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX)
            return false;
        std::vector<int> months = by_values(rule.by_month);
        std::vector<int> month_days = by_values(rule.by_month_day);
        const std::vector<int> year_days = by_values(rule.by_year_day);
        const std::vector<int> positions = by_values(rule.by_set_pos);
        if (std::any_of(months.begin(), months.end(), [](int m) { return m < 1 || m > 12; }))
            return false;
        // BYDAY entries as (weekday, number), libical's weekdays counting from 1 for Sunday.
        std::vector<std::pair<int, int>> week_days;
        for (const int entry : by_values(rule.by_day)) {
            const auto code = static_cast<short>(entry);
            week_days.emplace_back(static_cast<int>(icalrecurrencetype_day_day_of_week(code)),
                icalrecurrencetype_day_position(code));
        }
        const bool monthly = rule.freq == ICAL_MONTHLY_RECURRENCE;
        const bool yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
        // RFC 5545 3.3.10: what the rule leaves open is taken from DTSTART.
        const bool no_days = month_days.empty() && year_days.empty() && week_days.empty();
        if (yearly && months.empty() && no_days)
            months.push_back(static_cast<int>(start.month));
        if ((monthly || yearly) && no_days)
            month_days.push_back(static_cast<int>(start.day));
        // Numbered weekdays count within the month, or the year of a yearly rule without
        // BYMONTH; other frequencies take them as plain weekdays.
        const bool numbered = monthly || yearly;
        const bool in_month = monthly || (yearly && !months.empty());
        std::size_t times = 1;
        for (const std::size_t count : { by_values(rule.by_hour).size(),
                 by_values(rule.by_minute).size(), by_values(rule.by_second).size() })
            times *= std::max<std::size_t>(count, 1);
        const bool by_position = numbered && !positions.empty();
        // Some BYSETPOS value falls within a period of `days` matching days.
        const auto position_fits = [&](std::size_t days) {
            return std::any_of(positions.begin(), positions.end(),
                [&](int p) { return static_cast<std::size_t>(p < 0 ? -p : p) <= days * times; });
        };
        // The periods libical visits: every INTERVAL-th year or month from DTSTART's. Within
        // one cycle these are the years, or months, a multiple of the interval's common
        // divisor with the cycle away from it.
        const auto interval = static_cast<std::int64_t>(std::max<short>(rule.interval, 1));
        const std::int64_t year_step = yearly ? std::gcd(interval, std::int64_t { 400 }) : 1;
        const std::int64_t month_step = monthly ? std::gcd(interval, std::int64_t { 4800 }) : 1;
        const std::int64_t start_month = start.year * 12 + static_cast<std::int64_t>(start.month);
        constexpr int lengths[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        for (int year = 2000; year < 2400; ++year) {
            const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
            const int year_length = leap ? 366 : 365;
            // 2000-01-01 was a Saturday.
            int weekday = static_cast<int>((days_from_civil(year, 1, 1) % 7 + 11) % 7) + 1;
            int year_day = 0;
            std::size_t year_matches = 0;
            const bool year_visited
                = floor_div(year - start.year, year_step) * year_step == year - start.year;
            for (int month = 1; month <= 12; ++month) {
                const int length = month == 2 && leap ? 29 : lengths[month - 1];
                const std::int64_t month_distance = year * 12 + month - start_month;
                if (!year_visited
                    || floor_div(month_distance, month_step) * month_step != month_distance
                    || (!months.empty() && !has_value(months, month))) {
                    year_day += length;
                    weekday = (weekday - 1 + length) % 7 + 1;
                    continue;
                }
                std::size_t month_matches = 0;
                for (int day = 1; day <= length; ++day, weekday = weekday % 7 + 1) {
                    ++year_day;
                    ++examined;
                    if (!is_position(month_days, day, length)
                        || !is_position(year_days, year_day, year_length))
                        continue;
                    const int forward = in_month ? (day - 1) / 7 + 1 : (year_day - 1) / 7 + 1;
                    const int backward
                        = in_month ? (length - day) / 7 + 1 : (year_length - year_day) / 7 + 1;
                    const bool weekday_fits = week_days.empty()
                        || std::any_of(week_days.begin(), week_days.end(), [&](const auto& entry) {
                               return entry.first == weekday
                                   && (!numbered || entry.second == 0 || entry.second == forward
                                       || entry.second == -backward);
                           });
                    if (!weekday_fits)
                        continue;
                    if (!by_position)
                        return false;
                    ++month_matches;
                    ++year_matches;
                }
                if (monthly && by_position && position_fits(month_matches))
                    return false;
            }
            if (yearly && by_position && position_fits(year_matches))
                return false;
        }
        return true;
    }

    // --- the budget of one feed ----------------------------------------------------------

    // What the expansion of a feed may still spend: its steps, and the time of libical's calls
    // for what libical does out of sight (its searches for a next occurrence). `affordable`
    // only looks, `spend` draws, `in_library` runs a call and draws its time. Without a budget
    // everything is affordable.
    bool affordable(internal::Budget* budget, std::int64_t steps)
    {
        if (budget != nullptr && !budget->exhausted
            && (steps > budget->steps || budget->library_time.count() < 0))
            budget->exhausted = true;
        return budget == nullptr || !budget->exhausted;
    }

    bool spend(internal::Budget* budget, std::int64_t steps)
    {
        if (!affordable(budget, steps))
            return false;
        if (budget != nullptr)
            budget->steps -= steps;
        return true;
    }

    template <class Call> auto in_library(internal::Budget* budget, Call call)
    {
        const auto begin = std::chrono::steady_clock::now();
        auto result = call();
        if (budget != nullptr)
            budget->library_time -= std::chrono::steady_clock::now() - begin;
        return result;
    }

    // --- the recurrence expander -----------------------------------------------------------

    struct TimeValue {
        std::int64_t wall_ms = 0;
        Zone zone;
    };

    /// A recurrence set (RFC 5545 section 3.8.5.1): the instances of the start's rule, the
    /// extra instants (RDATE), without the excluded ones (EXDATE, and the instances that
    /// overrides replace).
    struct RecurrenceSet {
        TimeValue start;
        std::optional<std::string> rule;
        std::vector<std::int64_t> extra;
        std::vector<std::int64_t> excluded;
    };

    /// The occurrences of `rule_text` from `start` inside [from_ms, to_ms] that `excluded`
    /// (sorted) does not hold, at most `limit`, in order; an error when the rule does not
    /// parse. With a budget, those found before it ran out.
    Result<std::vector<std::int64_t>> expand_rule(std::string_view rule_text,
        const TimeValue& start, const std::vector<std::int64_t>& excluded, std::int64_t from_ms,
        std::int64_t to_ms, std::size_t limit, internal::Budget* budget)
    {
        ical_init();
        icalrecurrencetype rule
            = icalrecurrencetype_from_string(text::upper_ascii(rule_text).c_str());
        // The parsed rule's RSCALE text is ours to free; the iterator only borrows it.
        const Handle<char, icalmemory_free_buffer> rscale(rule.rscale);
        if (rule.freq == ICAL_NO_RECURRENCE)
            return fail("unreadable RRULE");
        // UNTIL is applied here, to instants: libical would compare a UTC limit with the
        // wall-clock times it steps through.
        std::optional<std::int64_t> until;
        if (!icaltime_is_null_time(rule.until)) {
            const std::int64_t wall = wall_ms_of(rule.until);
            until = rule.until.zone != nullptr ? wall : to_utc_ms(start.zone, wall);
        }

        std::vector<std::int64_t> out;
        if (to_ms < from_ms || limit == 0)
            return out;
        const std::int64_t scan_end = std::min(to_ms + wall_slack_ms, last_ical_wall_ms);
        if (start.wall_ms > scan_end)
            return out;
        // A rule that matches nothing costs the days looked at, libical nothing.
        std::int64_t examined = 0;
        const bool matches_nothing = never_matches(rule, civil_of(start.wall_ms), examined);
        if (!spend(budget, examined / days_per_step) || matches_nothing)
            return out;
        rule.until = floating_time(scan_end);
        Handle<icalrecur_iterator, icalrecur_iterator_free> iterator(in_library(
            budget, [&] { return icalrecur_iterator_new(rule, floating_time(start.wall_ms)); }));
        if (!iterator)
            return fail("unusable RRULE");
        std::int64_t scan_start = start.wall_ms;
        const std::int64_t skip_to = from_ms - wall_slack_ms;
        if (rule.count == 0 && skip_to > start.wall_ms && in_library(budget, [&] {
                return icalrecur_iterator_set_start(iterator.get(), floating_time(skip_to));
            }) != 0)
            scan_start = skip_to;
        const std::int64_t step_ms
            = frequency_ms(rule.freq) * std::max<std::int64_t>(1, rule.interval);
        const std::int64_t scan_until
            = has_by_part(rule) ? scan_end : std::max(scan_start, from_ms);
        const std::int64_t scan_steps = (scan_until - scan_start) / step_ms;
        if (scan_steps > max_scan_steps)
            return fail("rule too costly to expand");
        // The most this rule can cost must still fit; what it costs is counted as it goes.
        if (!affordable(budget, scan_steps))
            return out;

        // Between two occurrences libical steps through every candidate at the rule's
        // frequency: their distance is what the call cost.
        std::int64_t reached = scan_start;
        const auto charge = [&](std::int64_t wall) {
            const std::int64_t steps = std::max<std::int64_t>(1, (wall - reached) / step_ms);
            reached = std::max(reached, wall);
            return spend(budget, steps);
        };
        for (std::int64_t produced = 0;
             produced <= max_scan_steps + static_cast<std::int64_t>(limit); ++produced) {
            const icaltimetype next
                = in_library(budget, [&] { return icalrecur_iterator_next(iterator.get()); });
            if (icaltime_is_null_time(next)) {
                // COUNT ends at once; any other end is met stepping on to the scan's end.
                (void)charge(rule.count > 0 && produced == rule.count ? reached : scan_end);
                break;
            }
            const std::int64_t wall = wall_ms_of(next);
            if (!charge(wall))
                break;
            const std::int64_t instant = to_utc_ms(start.zone, wall);
            if ((until && instant > *until) || instant > to_ms)
                break;
            if (instant < from_ms || std::binary_search(excluded.begin(), excluded.end(), instant))
                continue;
            out.push_back(instant);
            if (out.size() == limit)
                break;
        }
        return out;
    }

    /// The instants of a recurrence set inside [from_ms, to_ms], at most `limit`, in order
    /// and each once: the rule's (or the start alone when there is none) and the extra ones.
    Result<std::vector<std::int64_t>> expand_set(RecurrenceSet set, std::int64_t from_ms,
        std::int64_t to_ms, std::size_t limit, internal::Budget* budget)
    {
        std::sort(set.excluded.begin(), set.excluded.end());
        const auto kept = [&](std::int64_t instant) {
            return instant >= from_ms && instant <= to_ms
                && !std::binary_search(set.excluded.begin(), set.excluded.end(), instant);
        };
        std::vector<std::int64_t> out;
        if (set.rule)
            out = TRY(
                expand_rule(*set.rule, set.start, set.excluded, from_ms, to_ms, limit, budget));
        else if (const std::int64_t first = to_utc_ms(set.start.zone, set.start.wall_ms);
                 kept(first))
            out.push_back(first);
        if (!set.extra.empty()) {
            std::copy_if(set.extra.begin(), set.extra.end(), std::back_inserter(out), kept);
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
        if (out.size() > limit)
            out.resize(limit);
        return out;
    }

    // --- time zones -----------------------------------------------------------------------

    /// The window of fetch_agenda, saturated at the ends of the integer range; a bound
    /// beyond the date-time range is unset for the expander but still limits single events.
    struct Window {
        std::int64_t from = 0;
        std::int64_t to = 0;
        std::optional<std::int64_t> from_time;
        std::optional<std::int64_t> to_time;
    };

    // The date-time range of the expander's bounds: the years -262144 to 262143.
    constexpr std::int64_t min_date_time_ms = ms_of({ -262144, 1, 1 });
    constexpr std::int64_t max_date_time_ms = ms_of({ 262143, 12, 31, 23, 59, 59 }) + 999;

    std::int64_t saturated_add(std::int64_t a, std::int64_t b)
    {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(a, b, &sum))
            return b > 0 ? INT64_MAX : INT64_MIN;
        return sum;
    }

    Window make_window(std::int64_t now_ms, std::int64_t days)
    {
        std::int64_t ahead = 0;
        if (__builtin_mul_overflow(days, ms_per_day, &ahead))
            ahead = days > 0 ? INT64_MAX : INT64_MIN;
        Window window;
        window.from = saturated_add(now_ms, -window_back_ms);
        window.to = saturated_add(now_ms, ahead);
        const auto in_range = [](std::int64_t ms) -> std::optional<std::int64_t> {
            if (ms < min_date_time_ms || ms > max_date_time_ms)
                return std::nullopt;
            return ms;
        };
        window.from_time = in_range(window.from);
        window.to_time = in_range(window.to);
        return window;
    }

    /// One STANDARD or DAYLIGHT part of a feed's time-zone definition: views of its values.
    struct Observance {
        std::string_view start;
        std::string_view offset_from;
        std::string_view offset_to;
        std::optional<std::string_view> rule;
        std::vector<std::string_view> extra_dates;
    };

    /// A VTIMEZONE of the feed (RFC 5545 section 3.6.5).
    struct ZoneDefinition {
        std::string_view tzid;
        std::vector<Observance> observances;
    };

    /// A UTC offset, "+hhmm" or "-hhmm" with optional seconds (RFC 5545 section 3.3.14).
    std::optional<std::int64_t> parse_utc_offset(std::string_view text)
    {
        if ((text.size() != 5 && text.size() != 7) || (text[0] != '+' && text[0] != '-')
            || !text::all_digits(text.substr(1)))
            return std::nullopt;
        const int hours = digits_value(text.substr(1, 2));
        const int minutes = digits_value(text.substr(3, 2));
        const int seconds = text.size() == 7 ? digits_value(text.substr(5, 2)) : 0;
        if (hours > 23 || minutes > 59 || seconds > 59)
            return std::nullopt;
        const std::int64_t ms = ((hours * 60 + minutes) * 60 + seconds) * ms_per_second;
        return text[0] == '-' ? -ms : ms;
    }

    /// A date-time of an observance: local time at the offset in force before its onset, or
    /// UTC with "Z".
    std::optional<TimeValue> observance_time(std::string_view value, std::int64_t offset_from)
    {
        const bool utc = value.ends_with('Z');
        if (utc)
            value.remove_suffix(1);
        const auto wall = parse_date_time_ms(value);
        if (!wall)
            return std::nullopt;
        return TimeValue { *wall,
            utc ? Zone {} : Zone { Zone::Kind::Fixed, nullptr, offset_from } };
    }

    /// The offset changes of a definition: each observance's first onset and extra onsets,
    /// and its rule's onsets from a year before the window to its end (so the change in force
    /// when the window opens is among them); none when no observance reads.
    std::optional<FeedZone> build_feed_zone(
        const ZoneDefinition& definition, const Window& window, internal::Budget* budget)
    {
        const auto bounded
            = [](std::int64_t ms) { return std::clamp(ms, min_date_time_ms, max_date_time_ms); };
        const std::int64_t from = bounded(saturated_add(window.from, -zone_lead_ms));
        const std::int64_t to = bounded(saturated_add(window.to, wall_slack_ms));
        FeedZone zone;
        for (const Observance& observance : definition.observances) {
            const auto before = parse_utc_offset(observance.offset_from);
            const auto after = parse_utc_offset(observance.offset_to);
            const auto start = before ? observance_time(observance.start, *before) : std::nullopt;
            if (!after || !start || !spend(budget, 1))
                continue;
            const auto change = [&](std::int64_t instant) {
                zone.changes.push_back({ instant, *before, *after });
            };
            change(to_utc_ms(start->zone, start->wall_ms));
            for (const std::string_view values : observance.extra_dates) {
                const std::vector<std::string_view> dates = text::split(values, ',');
                if (!spend(budget, static_cast<std::int64_t>(dates.size())))
                    break;
                for (const std::string_view date : dates)
                    if (const auto onset = observance_time(date.substr(0, date.find('/')), *before))
                        change(to_utc_ms(onset->zone, onset->wall_ms));
            }
            if (!observance.rule)
                continue;
            const auto onsets = expand_set({ *start, std::string(*observance.rule), {}, {} }, from,
                to, zone_change_limit, budget);
            if (onsets)
                for (const std::int64_t onset : *onsets)
                    change(onset);
        }
        if (zone.changes.empty())
            return std::nullopt;
        std::stable_sort(zone.changes.begin(), zone.changes.end(),
            [](const FeedZone::Change& a, const FeedZone::Change& b) {
                return a.instant < b.instant;
            });
        return zone;
    }

    /// Finds the zone a TZID names, each name once: a zone of the database (database_zone),
    /// or else the feed's own definition of that name. Without definitions, the database
    /// only.
    class ZoneResolver {
    public:
        ZoneResolver() = default;
        ZoneResolver(const std::vector<ZoneDefinition>& definitions, const Window& window,
            internal::Budget& budget)
            : m_definitions(&definitions)
            , m_window(&window)
            , m_budget(&budget)
        {
        }

        /// The zone, or none when nothing gives one (or the budget is spent).
        std::optional<Zone> resolve(std::string_view tzid)
        {
            if (const auto known = m_known.find(tzid); known != m_known.end())
                return known->second;
            std::optional<Zone> zone;
            if (m_budget == nullptr || !m_budget->exhausted) {
                std::int64_t lookups = 0;
                if (const date::time_zone* named = database_zone(tzid, lookups))
                    zone = Zone { Zone::Kind::Named, named };
                else if (const FeedZone* defined = defined_zone(tzid))
                    zone = Zone { Zone::Kind::Feed, nullptr, 0, defined };
                (void)spend(m_budget, lookups);
            }
            m_known.emplace(tzid, zone);
            return zone;
        }

    private:
        const FeedZone* defined_zone(std::string_view tzid)
        {
            if (m_definitions == nullptr)
                return nullptr;
            if (m_by_name.empty())
                for (const ZoneDefinition& definition : *m_definitions)
                    m_by_name.emplace(definition.tzid, &definition);
            const auto definition = m_by_name.find(tzid);
            if (definition == m_by_name.end())
                return nullptr;
            auto zone = build_feed_zone(*definition->second, *m_window, m_budget);
            return zone ? &m_feed_zones.emplace_back(std::move(*zone)) : nullptr;
        }

        const std::vector<ZoneDefinition>* m_definitions = nullptr;
        const Window* m_window = nullptr;
        internal::Budget* m_budget = nullptr;
        std::map<std::string, std::optional<Zone>, std::less<>> m_known;
        std::unordered_map<std::string_view, const ZoneDefinition*> m_by_name;
        std::deque<FeedZone> m_feed_zones;
    };

    /// One DTSTART, EXDATE, RDATE or RECURRENCE-ID value as RFC 5545 reads it: "Z" is UTC, a
    /// TZID names a zone (ZoneResolver), neither is local time; VALUE, when checked, must
    /// match the value's form.
    Result<TimeValue> read_time_value(std::string_view value, const ContentLine& line,
        ZoneResolver& zones, bool check_type = true)
    {
        const bool date_form = value.size() <= 8;
        if (const std::string* kind = line.parameter("VALUE"); kind != nullptr && check_type) {
            const std::string expected = date_form ? "DATE" : "DATE-TIME";
            if (text::upper_ascii(*kind) != expected)
                return fail("VALUE does not match the value");
        }
        TimeValue out;
        const bool utc
            = !date_form && !value.empty() && (value.back() == 'Z' || value.back() == 'z');
        if (utc)
            value.remove_suffix(1);
        std::optional<std::int64_t> wall;
        if (!date_form)
            wall = parse_date_time_ms(text::upper_ascii(value));
        else if (const auto days = parse_date_days(value))
            wall = *days * ms_per_day;
        if (!wall)
            return fail("unreadable date or date-time");
        out.wall_ms = *wall;
        if (utc) {
            out.zone.kind = Zone::Kind::Utc;
        } else if (const std::string* tzid = line.parameter("TZID")) {
            const auto zone = zones.resolve(*tzid);
            if (!zone)
                return fail("unknown time zone");
            out.zone = *zone;
        } else {
            out.zone.kind = Zone::Kind::Local;
        }
        return out;
    }

    /// The number of values of a list value ("a,b,c").
    std::int64_t value_count(std::string_view values)
    {
        return 1 + static_cast<std::int64_t>(std::count(values.begin(), values.end(), ','));
    }

    /// Appends the instants of an EXDATE or RDATE line's values; of an RDATE period (RFC 5545
    /// section 3.3.9) its start.
    Result<void> read_instants(
        const ContentLine& line, ZoneResolver& zones, std::vector<std::int64_t>& out)
    {
        const std::string* type = line.parameter("VALUE");
        const bool periods
            = line.name == "RDATE" && type != nullptr && text::iequals(*type, "PERIOD");
        std::string_view values = line.value;
        while (true) {
            const std::size_t comma = values.find(',');
            std::string_view value = values.substr(0, comma);
            if (periods)
                value = value.substr(0, value.find('/'));
            const TimeValue time = TRY(read_time_value(value, line, zones, !periods));
            out.push_back(to_utc_ms(time.zone, time.wall_ms));
            if (comma == std::string_view::npos)
                return {};
            values.remove_prefix(comma + 1);
        }
    }

    /// The recurrence set of an event's DTSTART, RRULE (if any), EXDATE and RDATE lines; an
    /// error when one does not read, none when the budget runs out on the RDATE values.
    Result<std::optional<RecurrenceSet>> read_recurrence(std::string_view dtstart_line,
        std::optional<std::string_view> rrule_line, const std::vector<std::string_view>& exdates,
        const std::vector<std::string_view>& rdates, ZoneResolver& zones, internal::Budget* budget)
    {
        const auto line_of = [](std::string_view text) -> Result<ContentLine> {
            auto line = split_content_line(text);
            if (!line)
                return fail("line without a value");
            return std::move(*line);
        };
        const ContentLine start = TRY(line_of(dtstart_line));
        RecurrenceSet set { TRY(read_time_value(start.value, start, zones)), {}, {}, {} };
        if (rrule_line)
            set.rule = TRY(line_of(*rrule_line)).value;
        for (const std::string_view text : exdates)
            TRY(read_instants(TRY(line_of(text)), zones, set.excluded));
        for (const std::string_view text : rdates) {
            const ContentLine line = TRY(line_of(text));
            // Extra dates are instances as much as the rule's are.
            if (!spend(budget, value_count(line.value)))
                return std::optional<RecurrenceSet> {};
            TRY(read_instants(line, zones, set.extra));
        }
        return std::optional(std::move(set));
    }

    // --- texts and durations ----------------------------------------------------------------

    /// A TEXT value with its escapes undone (RFC 5545 section 3.3.11): "\,", "\;", "\\", and
    /// "\n" or "\N" as a line end; any other backslash stays as written.
    std::string unescape_text(std::string_view value)
    {
        std::string out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char next = i + 1 < value.size() ? value[i + 1] : '\0';
            if (value[i] != '\\' || next == '\0') {
                out += value[i];
            } else if (next == ',' || next == ';' || next == '\\') {
                out += next;
                ++i;
            } else if (next == 'n' || next == 'N') {
                out += '\n';
                ++i;
            } else {
                out += value[i];
            }
        }
        return out;
    }

    /// A DURATION value (RFC 5545 section 3.3.6: "PT1H30M", "P1D", "P2W", "-PT15M") in ms, a
    /// day and a week counted as 24 and 168 hours; none when it does not read.
    std::optional<std::int64_t> parse_duration_ms(std::string_view text)
    {
        bool negative = false;
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
            negative = text[0] == '-';
            text.remove_prefix(1);
        }
        if (text.empty() || text::ascii_upper(text[0]) != 'P')
            return std::nullopt;
        text.remove_prefix(1);
        struct Unit {
            char letter;
            bool in_time;
            std::int64_t ms;
        };
        static constexpr Unit units[]
            = { { 'W', false, 7 * ms_per_day }, { 'D', false, ms_per_day },
                  { 'H', true, 3'600'000 }, { 'M', true, 60'000 }, { 'S', true, ms_per_second } };
        std::int64_t total = 0;
        bool in_time = false;
        bool unit_seen = false;
        std::size_t next_unit = 0;
        while (!text.empty()) {
            if (text::ascii_upper(text[0]) == 'T' && !in_time) {
                in_time = true;
                unit_seen = false;
                text.remove_prefix(1);
                continue;
            }
            std::size_t digits = 0;
            while (digits < text.size() && text::is_ascii_digit(text[digits]))
                ++digits;
            // Nine digits keep the sum of all five units far inside 64 bits.
            if (digits == 0 || digits > 9 || digits == text.size())
                return std::nullopt;
            const char letter = text::ascii_upper(text[digits]);
            while (next_unit < std::size(units)
                && (units[next_unit].letter != letter || units[next_unit].in_time != in_time))
                ++next_unit;
            if (next_unit == std::size(units))
                return std::nullopt;
            total += digits_value(text.substr(0, digits)) * units[next_unit++].ms;
            unit_seen = true;
            text.remove_prefix(digits + 1);
        }
        if (!unit_seen)
            return std::nullopt;
        return negative ? -total : total;
    }

    // --- the feed reader -------------------------------------------------------------------

    /// What the reader keeps of one event: views into the feed's unfolded text.
    struct EventState {
        std::string_view dtstart_line;
        std::string_view dtstart_value;
        bool whole_day = false;
        std::string_view dtend_line;
        std::string_view dtend_value;
        std::optional<std::string_view> duration;
        std::string_view summary;
        std::string_view location;
        std::optional<std::string_view> rrule_line;
        std::vector<std::string_view> exdate_lines;
        std::vector<std::string_view> rdate_lines;
        std::string_view uid;
        std::optional<std::string_view> recurrence_id_line;
        bool cancelled = false;

        /// A changed instance of a series (RFC 5545 section 3.8.4.4).
        bool is_override() const { return recurrence_id_line.has_value(); }
        bool recurs() const { return !is_override() && (rrule_line || !rdate_lines.empty()); }
    };

    bool icontains(std::string_view text, std::string_view needle)
    {
        return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                   [](char a, char b) { return text::ascii_upper(a) == text::ascii_upper(b); })
            != text.end();
    }

    /// A single event's date-time read in the zone its line names, when a zone is found;
    /// otherwise as parse_dt_ms read it.
    std::int64_t in_line_zone(
        std::int64_t parsed_ms, std::string_view line, std::string_view value, ZoneResolver& zones)
    {
        if (value.empty() || value.back() == 'Z')
            return parsed_ms;
        const auto content = split_content_line(line);
        const std::string* tzid = content ? content->parameter("TZID") : nullptr;
        if (tzid == nullptr)
            return parsed_ms;
        const auto zone = zones.resolve(*tzid);
        return zone ? to_utc_ms(*zone, parsed_ms) : parsed_ms;
    }

    /// The instant of an RFC 5545 date or date-time line as the expander reads it, or none.
    std::optional<std::int64_t> instance_time(std::string_view line, ZoneResolver& zones)
    {
        const auto content = split_content_line(line);
        if (!content)
            return std::nullopt;
        const auto time = read_time_value(content->value, *content, zones);
        if (!time)
            return std::nullopt;
        return to_utc_ms(time->zone, time->wall_ms);
    }

    /// Reads the unfolded lines of one feed: its events and time-zone definitions first, then
    /// the agenda entries of every event, so that an override takes its instance out of its
    /// series wherever the two stand in the feed.
    class FeedReader {
    public:
        FeedReader(const accounts::Calendar& calendar, const std::string& color,
            const Window& window, std::vector<AgendaEvent>& out, internal::Budget& budget)
            : m_calendar(calendar)
            , m_color(color)
            , m_window(window)
            , m_out(out)
            , m_budget(budget)
        {
        }

        /// One unfolded line; the view must stay valid until finish().
        void read_line(std::string_view line)
        {
            if (line.starts_with("BEGIN:VEVENT")) {
                m_event = EventState();
                m_open = true;
                m_nesting = 0;
                m_zone_depth = 0;
                return;
            }
            if (line.starts_with("END:VEVENT")) {
                // A repeated END:VEVENT completes the same event once more; one without a
                // start that replaces nothing can add nothing.
                if (!m_event.dtstart_line.empty() || m_event.is_override())
                    m_events.push_back(m_event);
                m_open = false;
                return;
            }
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                return;
            const std::string_view value = line.substr(colon + 1);
            const std::string_view name = line.substr(0, std::min(line.find(';'), colon));
            if (m_open)
                read_event_property(line, name, value);
            else
                read_zone_property(name, value);
        }

        /// Adds the agenda entries of the events read.
        void finish()
        {
            ZoneResolver zones(m_zones, m_window, m_budget);
            std::unordered_set<std::string_view> series;
            for (const EventState& event : m_events)
                if (event.recurs() && !event.uid.empty())
                    series.insert(event.uid);
            // The instants that overrides replace, by UID. An override of RANGE=THISANDFUTURE
            // replaces its own instance only.
            std::unordered_map<std::string_view, std::vector<std::int64_t>> replaced;
            for (const EventState& event : m_events) {
                if (m_budget.exhausted)
                    break;
                if (!event.is_override() || !series.contains(event.uid))
                    continue;
                if (const auto instant = instance_time(*event.recurrence_id_line, zones))
                    replaced[event.uid].push_back(*instant);
            }
            for (const EventState& event : m_events) {
                // What the budget did not cover is left out, and the feed named in the errors.
                if (m_budget.exhausted)
                    return;
                // An override costs a step wherever it stands, as each series does.
                if (event.is_override() && !spend(&m_budget, 1))
                    return;
                // A cancelled event, series or instance (RFC 5545 section 3.8.1.11) is not on
                // the agenda; a cancelled override still takes its instance out of the series.
                if (event.cancelled)
                    continue;
                if (event.recurs())
                    expand(event, zones, replaced);
                else
                    show_once(event, zones, event.is_override() && series.contains(event.uid));
            }
        }

    private:
        void read_event_property(
            std::string_view line, std::string_view name, std::string_view value)
        {
            // A component inside the event (an alarm above all) has properties of its own.
            if (text::iequals(name, "BEGIN")) {
                ++m_nesting;
                return;
            }
            if (text::iequals(name, "END")) {
                if (m_nesting > 0)
                    --m_nesting;
                return;
            }
            if (m_nesting > 0)
                return;
            EventState& event = m_event;
            if (text::iequals(name, "DTSTART")) {
                event.dtstart_line = line;
                event.dtstart_value = value;
                event.whole_day = icontains(line, "VALUE=DATE")
                    || (value.size() == 8 && text::all_digits(value));
            } else if (text::iequals(name, "DTEND")) {
                event.dtend_line = line;
                event.dtend_value = value;
            } else if (text::iequals(name, "DURATION")) {
                event.duration = value;
            } else if (text::iequals(name, "SUMMARY")) {
                event.summary = value;
            } else if (text::iequals(name, "LOCATION")) {
                event.location = value;
            } else if (text::iequals(name, "RRULE")) {
                event.rrule_line = line;
            } else if (text::iequals(name, "EXDATE")) {
                event.exdate_lines.push_back(line);
            } else if (text::iequals(name, "RDATE")) {
                event.rdate_lines.push_back(line);
            } else if (text::iequals(name, "UID")) {
                event.uid = value;
            } else if (text::iequals(name, "RECURRENCE-ID")) {
                event.recurrence_id_line = line;
            } else if (text::iequals(name, "STATUS")) {
                event.cancelled = text::iequals(text::trim_blanks(value), "CANCELLED");
            }
        }

        /// The lines of a VTIMEZONE outside every event: its TZID and the values of its
        /// STANDARD and DAYLIGHT parts.
        void read_zone_property(std::string_view name, std::string_view value)
        {
            if (text::iequals(name, "BEGIN")) {
                if (m_zone_depth == 0) {
                    if (text::iequals(value, "VTIMEZONE")) {
                        m_zones.emplace_back();
                        m_zone_depth = 1;
                    }
                    return;
                }
                if (++m_zone_depth == 2) {
                    m_in_observance
                        = text::iequals(value, "STANDARD") || text::iequals(value, "DAYLIGHT");
                    if (m_in_observance)
                        m_zones.back().observances.emplace_back();
                }
                return;
            }
            if (m_zone_depth == 0)
                return;
            if (text::iequals(name, "END")) {
                if (--m_zone_depth < 2)
                    m_in_observance = false;
                return;
            }
            ZoneDefinition& zone = m_zones.back();
            if (m_zone_depth == 1 && text::iequals(name, "TZID")) {
                zone.tzid = value;
                return;
            }
            if (m_zone_depth != 2 || !m_in_observance)
                return;
            Observance& observance = zone.observances.back();
            if (text::iequals(name, "DTSTART"))
                observance.start = value;
            else if (text::iequals(name, "TZOFFSETFROM"))
                observance.offset_from = value;
            else if (text::iequals(name, "TZOFFSETTO"))
                observance.offset_to = value;
            else if (text::iequals(name, "RRULE"))
                observance.rule = value;
            else if (text::iequals(name, "RDATE"))
                observance.extra_dates.push_back(value);
        }

        /// DTEND's length, or else DURATION's (RFC 5545 section 3.8.2.5), when positive.
        std::optional<std::int64_t> length_of(const EventState& event) const
        {
            if (!event.dtend_line.empty()) {
                const auto start = parse_dt_ms(event.dtstart_value, event.whole_day);
                const auto finish = parse_dt_ms(event.dtend_value, event.whole_day);
                if (start && finish && *finish > *start)
                    return *finish - *start;
                return std::nullopt;
            }
            const auto length = event.duration ? parse_duration_ms(*event.duration) : std::nullopt;
            return length && *length > 0 ? length : std::nullopt;
        }

        /// The instant of a single event's DTSTART or DTEND line. An override of a series in
        /// this feed reads it as the series' instances are read (floating and whole-day values
        /// in local time), falling back to the single event's reading.
        std::optional<std::int64_t> time_of(std::string_view line, std::string_view value,
            bool whole_day, ZoneResolver& zones, bool as_instance) const
        {
            if (as_instance)
                if (const auto instant = instance_time(line, zones))
                    return instant;
            const auto parsed = parse_dt_ms(value, whole_day);
            if (!parsed || whole_day)
                return parsed;
            return in_line_zone(*parsed, line, value, zones);
        }

        /// A single event or an override: one entry at its own start, when that lies inside
        /// the window. An event that began before the window is not shown.
        void show_once(const EventState& event, ZoneResolver& zones, bool as_instance)
        {
            const auto begin = time_of(
                event.dtstart_line, event.dtstart_value, event.whole_day, zones, as_instance);
            if (!begin || *begin < m_window.from || *begin > m_window.to)
                return;
            std::optional<std::int64_t> end;
            if (!event.dtend_line.empty())
                end = time_of(
                    event.dtend_line, event.dtend_value, event.whole_day, zones, as_instance);
            else if (const auto length = length_of(event))
                end = saturated_add(*begin, *length);
            add(event, { { *begin, end && *end > *begin ? end : std::nullopt } });
        }

        /// A series: its instances inside the window, less those that overrides replace.
        void expand(const EventState& event, ZoneResolver& zones,
            const std::unordered_map<std::string_view, std::vector<std::int64_t>>& replaced)
        {
            const auto length = length_of(event);
            if (!m_window.from_time || !m_window.to_time)
                return;
            // Each series costs a step, also one whose lines do not read.
            if (!spend(&m_budget, 1))
                return;
            auto set = read_recurrence(event.dtstart_line, event.rrule_line, event.exdate_lines,
                event.rdate_lines, zones, &m_budget);
            if (!set || !*set)
                return;
            if (const auto found = replaced.find(event.uid); found != replaced.end())
                (*set)->excluded.insert(
                    (*set)->excluded.end(), found->second.begin(), found->second.end());
            const auto occurrences = expand_set(std::move(**set), *m_window.from_time,
                *m_window.to_time, occurrence_limit, &m_budget);
            if (!occurrences)
                return;
            std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> entries;
            entries.reserve(occurrences->size());
            for (const std::int64_t occurrence : *occurrences)
                entries.emplace_back(
                    occurrence, length ? std::optional(occurrence + *length) : std::nullopt);
            add(event, entries);
        }

        /// Entries (start, end) of one event, as far as the budget's occurrences reach.
        void add(const EventState& event,
            const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>& entries)
        {
            const std::string title
                = event.summary.empty() ? text_untitled : unescape_text(event.summary);
            const std::string location = unescape_text(event.location);
            for (const auto& [start, end] : entries) {
                if (m_budget.occurrences == 0) {
                    m_budget.exhausted = true;
                    return;
                }
                --m_budget.occurrences;
                m_out.push_back(
                    { m_calendar.name, m_color, title, location, event.whole_day, start, end });
            }
        }

        const accounts::Calendar& m_calendar;
        const std::string& m_color;
        const Window& m_window;
        std::vector<AgendaEvent>& m_out;
        internal::Budget& m_budget;
        std::vector<EventState> m_events;
        std::vector<ZoneDefinition> m_zones;
        EventState m_event;
        bool m_open = false;
        int m_nesting = 0;
        int m_zone_depth = 0;
        bool m_in_observance = false;
    };

    /// The lines of `text`; CR LF, a lone CR and LF each end one.
    std::vector<std::string_view> split_lines(std::string_view text)
    {
        std::vector<std::string_view> lines;
        std::size_t position = 0;
        while (true) {
            const std::size_t end = std::min(text.find_first_of("\r\n", position), text.size());
            lines.push_back(text.substr(position, end - position));
            if (end == text.size())
                return lines;
            position = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
    }

    /// Unfolds the feed's lines in place and hands each to the reader: CR LF, a lone CR or LF
    /// ends a line; a line that begins with a blank or a tab continues the one before without
    /// that character (RFC 5545 section 3.1). The views stay valid as long as `text`.
    void read_feed(std::string& text, FeedReader& reader)
    {
        char* const data = text.data();
        std::size_t position = 0;
        // The unfolded text so far ends at `written`, never past `position`; the line being
        // collected begins at `line_start`.
        std::size_t written = 0;
        std::size_t line_start = 0;
        bool collected = false;
        while (true) {
            const std::size_t end = std::min(text.find_first_of("\r\n", position), text.size());
            std::size_t piece = position;
            if (collected && end > position && (data[position] == ' ' || data[position] == '\t')) {
                ++piece;
            } else {
                if (collected)
                    reader.read_line(std::string_view(data + line_start, written - line_start));
                line_start = written;
                collected = true;
            }
            std::memmove(data + written, data + piece, end - piece);
            written += end - piece;
            if (end == text.size())
                break;
            position = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
        reader.read_line(std::string_view(data + line_start, written - line_start));
    }

    // --- the event service's answer ------------------------------------------------------------

    /// Reads the members "ok" and "error" of a top-level JSON object without building the
    /// value, with the nesting depth capped.
    class AnswerMembers : public nlohmann::json_sax<nlohmann::json> {
    public:
        std::optional<bool> ok;
        std::optional<std::string> error;

        bool null() override { return member(Value {}); }
        bool boolean(bool value) override { return member(Value { value, std::nullopt }); }
        bool number_integer(number_integer_t) override { return member(Value {}); }
        bool number_unsigned(number_unsigned_t) override { return member(Value {}); }
        bool number_float(number_float_t, const string_t&) override { return member(Value {}); }
        bool string(string_t& value) override { return member(Value { std::nullopt, value }); }
        bool binary(binary_t&) override { return member(Value {}); }
        bool start_object(std::size_t) override { return open(true); }
        bool start_array(std::size_t) override { return open(false); }
        bool end_object() override { return close(); }
        bool end_array() override { return close(); }
        bool key(string_t& name) override
        {
            if (m_depth == 1)
                m_key = name;
            return true;
        }
        bool parse_error(
            std::size_t, const std::string&, const nlohmann::detail::exception&) override
        {
            return false;
        }

    private:
        struct Value {
            std::optional<bool> boolean;
            std::optional<std::string> text;
        };

        bool member(const Value& value)
        {
            if (m_depth == 1 && m_top_is_object) {
                if (m_key == "ok")
                    ok = value.boolean;
                else if (m_key == "error")
                    error = value.text;
            }
            return true;
        }

        bool open(bool object)
        {
            if (m_depth == 0)
                m_top_is_object = object;
            else
                member(Value {});
            return ++m_depth <= json_depth_limit;
        }

        bool close()
        {
            --m_depth;
            return true;
        }

        int m_depth = 0;
        bool m_top_is_object = false;
        std::string m_key;
    };

    std::string event_body(const std::string& title, std::int64_t start_ms, std::int64_t end_ms,
        const std::string& note, const std::string& time_zone)
    {
        nlohmann::json body = nlohmann::json::object();
        body["endMs"] = end_ms;
        body["note"] = note;
        body["startMs"] = start_ms;
        body["title"] = title;
        body["tz"] = time_zone.empty() ? default_time_zone : time_zone;
        // Texts come from the page's JSON and so are UTF-8; should one not be, it must not
        // throw out of the module.
        return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    bool is_writable(const accounts::Calendar& calendar)
    {
        const std::string url = text::lower_ascii(calendar.url);
        return url.find("/ical/") != std::string::npos && url.ends_with(".ics");
    }

}

Result<std::string> http_get(const std::string& url) { return http::get_text(url); }

Result<std::size_t> test_feed(const std::string& url)
try {
    const std::string body = TRY(http_get(url));
    if (body.find("BEGIN:VCALENDAR") == std::string::npos)
        return fail(text_no_vcalendar);
    std::size_t count = 0;
    const std::string_view needle = "BEGIN:VEVENT";
    for (std::size_t at = body.find(needle); at != std::string::npos;
         at = body.find(needle, at + needle.size()))
        ++count;
    return count;
} catch (...) {
    return failure_of_exception();
}

std::optional<std::int64_t> parse_dt_ms(std::string_view value, bool whole_day)
{
    if (whole_day || (value.size() == 8 && text::all_digits(value))) {
        const auto days = parse_date_days(value);
        if (!days)
            return std::nullopt;
        return *days * ms_per_day;
    }
    if (value.ends_with('Z'))
        value.remove_suffix(1);
    return parse_date_time_ms(value);
}

Agenda fetch_agenda(const std::vector<accounts::Calendar>& calendars, std::int64_t days)
{
    const auto now
        = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return internal::fetch_agenda_at(calendars, days, now.time_since_epoch().count());
}

Result<std::string> create_calendar_event(const std::vector<accounts::Calendar>& calendars,
    const std::string& title, std::int64_t start_ms, std::int64_t end_ms, const std::string& note,
    const std::string& time_zone)
try {
    const auto chosen = std::find_if(calendars.begin(), calendars.end(), is_writable);
    if (chosen == calendars.end())
        return fail(text_no_writable_calendar);

    http::Request request;
    request.method = http::Method::Post;
    request.url = chosen->url.substr(0, chosen->url.size() - 4) + "/event";
    request.content_type = "application/json";
    request.body = event_body(title, start_ms, end_ms, note, time_zone);
    const http::Response response = TRY(http::send(request));

    const std::string text = response.text ? *response.text : std::string();
    AnswerMembers members;
    const bool is_json = nlohmann::json::sax_parse(text, &members);
    if (is_json && members.ok == true && response.status == 200)
        return chosen->name;
    if (is_json && members.error)
        return fail(*members.error);
    return fail(text_calendar_error_prefix + std::to_string(response.status));
} catch (...) {
    return failure_of_exception();
}

nlohmann::json to_json_value(const AgendaEvent& event)
{
    nlohmann::json out = nlohmann::json::object();
    out["allDay"] = event.allDay;
    out["calendar"] = event.calendar;
    out["color"] = event.color;
    out["end"] = event.end ? nlohmann::json(*event.end) : nlohmann::json(nullptr);
    out["location"] = event.location;
    out["start"] = event.start;
    out["title"] = event.title;
    return out;
}

nlohmann::json to_json_value(const Agenda& agenda)
{
    nlohmann::json events = nlohmann::json::array();
    for (const AgendaEvent& event : agenda.events)
        events.push_back(to_json_value(event));
    nlohmann::json out = nlohmann::json::object();
    out["errors"] = agenda.errors;
    out["events"] = std::move(events);
    return out;
}

namespace internal {

    Agenda fetch_agenda_at(
        const std::vector<accounts::Calendar>& calendars, std::int64_t days, std::int64_t now_ms)
    {
        const Window window = make_window(now_ms, days);
        Agenda agenda;
        for (const accounts::Calendar& calendar : calendars) {
            const std::size_t first_event = agenda.events.size();
            try {
                const std::string color = calendar.color.empty() ? default_color : calendar.color;
                auto body = http_get(calendar.url);
                if (!body) {
                    agenda.errors.push_back(calendar.name + ": " + body.error());
                    continue;
                }
                Budget budget;
                FeedReader reader(calendar, color, window, agenda.events, budget);
                read_feed(*body, reader);
                reader.finish();
                if (budget.exhausted)
                    agenda.errors.push_back(calendar.name + ": " + text_feed_cut);
            } catch (...) {
                // A feed that takes the memory is reported like one that cannot be fetched.
                agenda.events.erase(
                    agenda.events.begin() + static_cast<std::ptrdiff_t>(first_event),
                    agenda.events.end());
                Failure failure = failure_of_exception();
                try {
                    agenda.errors.push_back(calendar.name + ": " + failure.text);
                } catch (...) {
                    // Not even the text fits; the other feeds are still read.
                }
            }
        }
        std::stable_sort(agenda.events.begin(), agenda.events.end(),
            [](const AgendaEvent& a, const AgendaEvent& b) { return a.start < b.start; });
        return agenda;
    }

    Result<std::vector<std::int64_t>> expand_recurrence(std::string_view text, std::int64_t from_ms,
        std::int64_t to_ms, std::size_t limit, Budget* budget)
    {
        // Each event costs a step, also one whose rule does not parse.
        if (!spend(budget, 1))
            return std::vector<std::int64_t> {};
        std::optional<std::string_view> dtstart;
        std::optional<std::string_view> rrule;
        std::vector<std::string_view> exdates;
        std::vector<std::string_view> rdates;
        for (const std::string_view line : split_lines(text)) {
            if (line.empty())
                continue;
            const auto content = split_content_line(line);
            if (!content)
                return fail("line without a value");
            if (content->name == "DTSTART" && !dtstart)
                dtstart = line;
            else if (content->name == "RRULE" && !rrule)
                rrule = line;
            else if (content->name == "EXDATE")
                exdates.push_back(line);
            else if (content->name == "RDATE")
                rdates.push_back(line);
            else
                return fail("unexpected line " + content->name);
        }
        if (!dtstart)
            return fail("no DTSTART");
        if (!rrule && rdates.empty())
            return fail("no RRULE");
        ZoneResolver zones;
        auto set = TRY(read_recurrence(*dtstart, rrule, exdates, rdates, zones, budget));
        if (!set)
            return std::vector<std::int64_t> {};
        return expand_set(std::move(*set), from_ms, to_ms, limit, budget);
    }

}

}
