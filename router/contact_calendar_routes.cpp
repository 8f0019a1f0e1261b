// The address book, the calendar subscriptions, the agenda and event creation.

#include "router/routes.h"

#include "core/calendar.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace router::routes {

namespace {

    constexpr std::string_view text_email_missing = "E-Mail fehlt";
    constexpr std::string_view text_calendar_form = "Name und gültige iCal-URL nötig";
    constexpr std::string_view text_start_missing = "Startzeit fehlt";

    constexpr std::string_view new_calendar_color = "#2f9e57";
    constexpr std::string_view event_time_zone = "Europe/Zurich";
    // How many days get_agenda asks fetch_agenda for.
    constexpr std::int64_t agenda_days = 45;
    constexpr std::int64_t default_event_ms = 3'600'000;

    /// A JSON integer that fits 64 signed bits; nothing for a fraction, an exponent, a text
    /// or a larger number.
    std::optional<std::int64_t> int64_field(const nlohmann::json& body, std::string_view key)
    {
        const nlohmann::json* value = fields::field(body, key);
        if (!value)
            return std::nullopt;
        // This test has to come first: is_number_integer is also true for unsigned values, and
        // reading one above the signed limit as int64 would change its value. 9223372036854775807
        // passes, 9223372036854775808 gives nothing.
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        // Only signed values get this far, such as -5. Numbers written as 1.0 or 1e3 are stored as
        // floating point and fall through to nothing.
        if (value->is_number_integer())
            return value->get<std::int64_t>();
        return std::nullopt;
    }

    /// The start plus one hour, held at the largest time rather than wrapping around.
    std::int64_t one_hour_after(std::int64_t start)
    {
        constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
        // The limit is compared by subtraction because start + default_event_ms could itself
        // overflow, which is undefined for signed integers. A start of 1000 gives 3601000; a start
        // 10 ms before the limit gives the limit.
        return start > latest - default_event_ms ? latest : start + default_event_ms;
    }

    bool is_web_url(std::string_view url)
    {
        // Looks at the prefix alone and minds its case; whether anything answers at the address is
        // left to the feed test in post_calendars.
        return url.starts_with("http://") || url.starts_with("https://");
    }

    // Returns a copy so that callers can do their slow calendar work after with_session has
    // returned, without holding the session or a reference into its store.
    Result<std::vector<accounts::Calendar>> copy_calendars(AppInner& state)
    {
        return with_session(state, [](Session& session) -> Result<std::vector<accounts::Calendar>> {
            return session.store.calendars;
        });
    }

    template <class Record> void remove_by_id(std::vector<Record>& records, const std::string& id)
    {
        // An id that matches no record removes nothing and is no error, so repeating a delete
        // gives the same answer.
        std::erase_if(records, [&id](const Record& record) { return record.id == id; });
    }

}

Result<nlohmann::json> get_contacts(const Request& request)
{
    return with_session(request.state, [](Session& session) -> Result<nlohmann::json> {
        return nlohmann::json { { "contacts", accounts::to_json_value(session.store.contacts) } };
    });
}

Result<nlohmann::json> post_contacts(const Request& request)
{
    // An empty id adds a contact under a fresh id, any other id edits the contact that carries it.
    // The e-mail is checked before the list is touched, so a refused request changes nothing.
    return with_session(request.state, [&request](Session& session) -> Result<nlohmann::json> {
        std::string email = fields::sstr(request.body, "email");
        if (fields::is_blank(email))
            return fail(text_email_missing);
        std::string name = fields::sstr(request.body, "name");
        const std::string id = fields::sstr(request.body, "id");
        auto& contacts = session.store.contacts;
        if (id.empty()) {
            contacts.push_back(accounts::Contact {
                accounts::new_account_id(), std::move(name), std::move(email) });
        } else {
            const auto found = std::find_if(contacts.begin(), contacts.end(),
                [&id](const accounts::Contact& contact) { return contact.id == id; });
            // An id without a match adds no contact: new records come only from the branch with
            // the empty id.
            if (found != contacts.end()) {
                found->name = std::move(name);
                found->email = std::move(email);
            }
        }
        // A failed save leaves through TRY, so ok is answered only after the store was written.
        TRY(save_session_store(request.state, session));
        return nlohmann::json { { "ok", true } };
    });
}

Result<nlohmann::json> delete_contacts(const Request& request)
{
    return with_session(request.state, [&request](Session& session) -> Result<nlohmann::json> {
        remove_by_id(session.store.contacts, fields::sstr(request.body, "id"));
        TRY(save_session_store(request.state, session));
        return nlohmann::json { { "ok", true } };
    });
}

Result<nlohmann::json> get_calendars(const Request& request)
{
    return with_session(request.state, [](Session& session) -> Result<nlohmann::json> {
        return nlohmann::json { { "calendars", accounts::to_json_value(session.store.calendars) } };
    });
}

// The feed is fetched before the lock is taken: a slow feed holds up no other request.
Result<nlohmann::json> post_calendars(const Request& request)
{
    std::string name = fields::sstr(request.body, "name");
    std::string url = fields::sstr(request.body, "url");
    if (name.empty() || !is_web_url(url))
        return fail(text_calendar_form);
    // A feed that fails the test ends the request here, before any subscription is added. The
    // count goes into the answer only and is not stored with the calendar.
    const std::size_t events = TRY(calendar::test_feed(url));
    return with_session(request.state, [&](Session& session) -> Result<nlohmann::json> {
        // Name and url are moved into the record, so neither may be read after this statement.
        session.store.calendars.push_back(accounts::Calendar { accounts::new_account_id(),
            std::move(name), std::move(url), std::string(new_calendar_color) });
        // The answer is built from the stored record, which carries the new id and the colour that
        // the request did not contain.
        nlohmann::json added = accounts::to_json_value(session.store.calendars.back());
        TRY(save_session_store(request.state, session));
        return nlohmann::json { { "calendar", std::move(added) }, { "events", events } };
    });
}

Result<nlohmann::json> delete_calendars(const Request& request)
{
    return with_session(request.state, [&request](Session& session) -> Result<nlohmann::json> {
        remove_by_id(session.store.calendars, fields::sstr(request.body, "id"));
        TRY(save_session_store(request.state, session));
        return nlohmann::json { { "ok", true } };
    });
}

Result<nlohmann::json> get_agenda(const Request& request)
{
    const std::vector<accounts::Calendar> calendars = TRY(copy_calendars(request.state));
    return calendar::to_json_value(calendar::fetch_agenda(calendars, agenda_days));
}

Result<nlohmann::json> post_calendar_event(const Request& request)
{
    // The session is asked first, so without a usable session its error is answered even when the
    // start time is missing too.
    const std::vector<accounts::Calendar> calendars = TRY(copy_calendars(request.state));
    const std::string title = fields::sstr(request.body, "title");
    const std::optional<std::int64_t> start = int64_field(request.body, "startMs");
    if (!start)
        return fail(text_start_missing);
    const std::optional<std::int64_t> end = int64_field(request.body, "endMs");
    // An end that is missing, not an integer, or not later than the start is replaced instead of
    // refused. With startMs 5000 and endMs 5000 the event ends at 3605000; with endMs 6000 it ends
    // at 6000.
    const std::int64_t end_ms = end && *end > *start ? *end : one_hour_after(*start);
    const std::string note = fields::sstr(request.body, "note");
    // The text that comes back is answered as the calendar; a failure to create the event is
    // passed on unchanged.
    std::string used = TRY(calendar::create_calendar_event(
        calendars, title, *start, end_ms, note, std::string(event_time_zone)));
    return nlohmann::json { { "calendar", std::move(used) }, { "ok", true } };
}

}
