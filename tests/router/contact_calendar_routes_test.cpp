// Contacts, calendar subscriptions, the agenda and event creation; feeds and the event
// service come from the loopback feed server.

#include "core/accounts.h"

#include "router_support.h"
#include "support/feed_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using feed_server::feed_url;
using feed_server::http_url;
using router_test::answer_of;
using router_test::error_of;
using router_test::json_of;
using router_test::RouterTest;

// The smallest feed that a subscription accepts: a calendar without events.
constexpr const char* empty_feed = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";

// Builds a feed with two events. The first starts an hour from now, so it lies in a one-day agenda
// whenever the test runs. The second has no properties: it counts when subscribing ("events":2)
// but does not appear in the agenda.
std::string feed_with_event_in_an_hour()
{
    const auto now = std::chrono::system_clock::now() + std::chrono::hours(1);
    const std::time_t when = std::chrono::system_clock::to_time_t(now);
    std::tm utc {};
    gmtime_r(&when, &utc);
    char stamp[32];
    // The trailing Z marks the time as UTC, which is why it is filled from gmtime_r and not from
    // local time.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Probe\r\nDTSTART:") + stamp
        + "\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class ContactCalendarRoutes : public RouterTest {
protected:
    // Refers to the live list in the session, so call it only after unlock(). A route that adds or
    // deletes may invalidate references to its elements.
    const std::vector<accounts::Contact>& contacts() const
    {
        return m_state->session->store.contacts;
    }
    const std::vector<accounts::Calendar>& calendars() const
    {
        return m_state->session->store.calendars;
    }

    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // the failure recorded.
    void subscribe(const std::string& name, const std::string& url)
    {
        auto added
            = call("POST", "/api/calendars", nlohmann::json { { "name", name }, { "url", url } });
        ASSERT_TRUE(added) << added.error();
    }

    /// What the event service received, from its "echo" answer (it refuses with the request).
    nlohmann::json event_sent(const nlohmann::json& body)
    {
        const std::string error = error_of(call("POST", "/api/calendar/event", body));
        const nlohmann::json seen = json_of(error);
        return json_of(seen.value("body", std::string("null")));
    }
};

TEST_F(ContactCalendarRoutes, Contacts)
{
    unlock();
    for (const char* body :
        { "{}", R"({"email":""})", R"({"email":" \u00a0\u3000"})", R"({"email":5})", "null" })
        EXPECT_EQ(error_of(call("POST", "/api/contacts", body)), "E-Mail fehlt") << body;

    EXPECT_EQ(answer_of(call("POST", "/api/contacts", R"({"email":" ada@example.ch "})")),
        R"({"ok":true})");
    // The same address again makes a second contact with its own id; addresses are not unique.
    // Outer blanks matter only for the emptiness check, the stored text keeps them.
    EXPECT_EQ(answer_of(call("POST", "/api/contacts", R"({"email":" ada@example.ch ","name":5})")),
        R"({"ok":true})");
    ASSERT_EQ(contacts().size(), 2u);
    EXPECT_EQ(contacts()[0].email, " ada@example.ch ");
    EXPECT_EQ(contacts()[0].name, "");
    EXPECT_NE(contacts()[0].id, contacts()[1].id);

    // A copy, because the update and the delete below change the element it comes from.
    const std::string first = contacts()[0].id;
    EXPECT_EQ(answer_of(call("POST", "/api/contacts",
                  nlohmann::json { { "id", first }, { "name", "Ada" }, { "email", "a@x.ch" } })),
        R"({"ok":true})");
    // An unknown id neither adds a contact nor fails: the answer is ok and the list stays at two.
    EXPECT_EQ(answer_of(call("POST", "/api/contacts", R"({"id":"nosuch","email":"z@x.ch"})")),
        R"({"ok":true})");
    ASSERT_EQ(contacts().size(), 2u);
    EXPECT_EQ(contacts()[0], (accounts::Contact { first, "Ada", "a@x.ch" }));

    EXPECT_EQ(answer_of(call("GET", "/api/contacts")),
        R"({"contacts":[{"email":"a@x.ch","id":")" + first
            + R"(","name":"Ada"},{"email":" ada@example.ch ","id":")" + contacts()[1].id
            + R"(","name":""}]})");

    // Deleting is forgiving: an unknown, missing or mistyped id answers ok and removes nothing.
    for (const char* body : { R"({"id":"nosuch"})", "{}", R"({"id":5})" })
        EXPECT_EQ(answer_of(call("DELETE", "/api/contacts", body)), R"({"ok":true})") << body;
    EXPECT_EQ(contacts().size(), 2u);
    EXPECT_EQ(answer_of(call("DELETE", "/api/contacts", nlohmann::json { { "id", first } })),
        R"({"ok":true})");
    ASSERT_EQ(contacts().size(), 1u);
    // Reads the file back to show that the changes were saved and not just made in the session.
    auto saved = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->contacts, contacts());
}

TEST_F(ContactCalendarRoutes, CalendarFormAndFeedComeBeforeTheSession)
{
    // There is no unlock() in this test, so each error other than "locked" shows a check that runs
    // before the session is looked at.
    const std::string good = feed_url(empty_feed);
    for (const nlohmann::json& body : {
             nlohmann::json { { "name", "" }, { "url", good } },
             nlohmann::json { { "url", good } },
             nlohmann::json { { "name", "F" }, { "url", "HTTP://127.0.0.1/x.ics" } },
             nlohmann::json { { "name", "F" }, { "url", "ftp://127.0.0.1/x.ics" } },
             nlohmann::json { { "name", "F" }, { "url", " http://127.0.0.1/x.ics" } },
             nlohmann::json { { "name", 5 }, { "url", good } },
             nlohmann::json(nullptr),
         })
        EXPECT_EQ(error_of(call("POST", "/api/calendars", body)), "Name und gültige iCal-URL nötig")
            << body.dump();
    // The failed fetch is reported although the session is locked, and only the good feed after it
    // gets as far as "locked".
    EXPECT_EQ(error_of(call("POST", "/api/calendars",
                  nlohmann::json { { "name", "F" }, { "url", http_url("/status/404") } })),
        "http status: 404");
    EXPECT_EQ(error_of(call(
                  "POST", "/api/calendars", nlohmann::json { { "name", "F" }, { "url", good } })),
        "locked");
}

TEST_F(ContactCalendarRoutes, Subscriptions)
{
    unlock();
    EXPECT_EQ(error_of(call("POST", "/api/calendars",
                  nlohmann::json { { "name", "Web" }, { "url", feed_url("<html></html>") } })),
        "Kein iCal-Feed (VCALENDAR fehlt)");
    EXPECT_TRUE(calendars().empty());

    const std::string url = feed_url(feed_with_event_in_an_hour());
    auto added = call(
        "POST", "/api/calendars", nlohmann::json { { "name", " Familie " }, { "url", url } });
    ASSERT_TRUE(added) << added.error();
    ASSERT_EQ(calendars().size(), 1u);
    const std::string id = calendars()[0].id;
    // The name keeps its blanks, and the colour comes from the route, as the request sent none.
    // The count of 2 includes the event without properties.
    EXPECT_EQ(added->dump(),
        R"({"calendar":{"color":"#2f9e57","id":")" + id + R"(","name":" Familie ","url":")" + url
            + R"("},"events":2})");
    // The list shows the very object that the subscribing call returned.
    EXPECT_EQ(answer_of(call("GET", "/api/calendars")),
        R"({"calendars":[)" + (*added)["calendar"].dump() + "]}");
    subscribe("Leer", feed_url(empty_feed));
    EXPECT_EQ(calendars().size(), 2u);

    EXPECT_EQ(answer_of(call("DELETE", "/api/calendars", R"({"id":"nosuch"})")), R"({"ok":true})");
    EXPECT_EQ(answer_of(call("DELETE", "/api/calendars", nlohmann::json { { "id", id } })),
        R"({"ok":true})");
    ASSERT_EQ(calendars().size(), 1u);
    EXPECT_EQ(calendars()[0].name, "Leer");
    auto saved = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->calendars, calendars());
}

TEST_F(ContactCalendarRoutes, Agenda)
{
    EXPECT_EQ(error_of(call("GET", "/api/agenda")), "locked");
    unlock();
    EXPECT_EQ(answer_of(call("GET", "/api/agenda")), R"({"errors":[],"events":[]})");
    subscribe("Familie", feed_url(feed_with_event_in_an_hour()));
    // A subscription whose feed went away since it was added.
    m_state->session->store.calendars.push_back({ "gone", "Weg", http_url("/status/500"), "" });
    auto agenda = call("GET", "/api/agenda?days=1");
    ASSERT_TRUE(agenda) << agenda.error();
    // A failing feed adds one line under its calendar's name, while the events of the other
    // calendar still arrive.
    EXPECT_EQ((*agenda)["errors"].dump(), R"(["Weg: http status: 500"])");
    ASSERT_EQ((*agenda)["events"].size(), 1u);
    const nlohmann::json& event = (*agenda)["events"][0];
    EXPECT_EQ(event["calendar"], "Familie");
    EXPECT_EQ(event["title"], "Probe");
    EXPECT_EQ(event["color"], "#2f9e57");
}

TEST_F(ContactCalendarRoutes, EventTimes)
{
    // The start time is invalid as well, but the locked session is reported first.
    EXPECT_EQ(error_of(call("POST", "/api/calendar/event", R"({"startMs":"x"})")), "locked");
    unlock();
    EXPECT_EQ(error_of(call("POST", "/api/calendar/event", R"({"startMs":1000})")),
        "Kein schreibbarer Kalender abonniert. Abonniere zuerst deinen Familienkalender-Link (📅 "
        "Kalender).");
    // The read-only calendar comes first in the list, so the events reach the echo service only if
    // the route passes over it to the second.
    m_state->session->store.calendars.push_back(
        { "c1", "Nur lesen", feed_url(empty_feed), "#000000" });
    m_state->session->store.calendars.push_back(
        { "c2", "Echo", http_url("/events/echo/ical/family.ics"), "#000000" });

    // The start must be an integer within the signed 64-bit range. 1e3 is refused although it
    // equals 1000, since JSON parsing makes it a floating-point number; the two long values lie
    // one beyond either end of the range.
    for (const char* body : { "{}", R"({"startMs":1.5})", R"({"startMs":1e3})",
             R"({"startMs":"1000"})", R"({"startMs":9223372036854775808})",
             R"({"startMs":-9223372036854775809})", R"({"startMs":null})", "null" })
        EXPECT_EQ(error_of(call("POST", "/api/calendar/event", body)), "Startzeit fehlt") << body;

    constexpr std::int64_t hour = 3'600'000;
    constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* body;
        std::int64_t start;
        std::int64_t end;
    };
    // An end is kept only if it is a valid integer later than the start: 1001 stays, while 1000
    // and 999 give way to start plus one hour, 3601000. In the late cases only 775807 ms remain up
    // to the largest time, less than an hour, so the default end stops there; a given end one
    // millisecond after the start is still kept.
    const Case cases[] = {
        { R"({"startMs":1000})", 1000, 1000 + hour },
        { R"({"startMs":1000,"endMs":1000})", 1000, 1000 + hour },
        { R"({"startMs":1000,"endMs":999})", 1000, 1000 + hour },
        { R"({"startMs":1000,"endMs":1001})", 1000, 1001 },
        { R"({"startMs":1000,"endMs":2000.5})", 1000, 1000 + hour },
        { R"({"startMs":1000,"endMs":"5000"})", 1000, 1000 + hour },
        { R"({"startMs":1000,"endMs":18446744073709551615})", 1000, 1000 + hour },
        { R"({"startMs":-5000})", -5000, -5000 + hour },
        { R"({"startMs":-9223372036854775808})", std::numeric_limits<std::int64_t>::min(),
            std::numeric_limits<std::int64_t>::min() + hour },
        // Start plus one hour past the largest time stays at the largest time.
        { R"({"startMs":9223372036854775807})", latest, latest },
        { R"({"startMs":9223372036854000000})", 9223372036854000000, latest },
        { R"({"startMs":9223372036854000000,"endMs":9223372036854000001})", 9223372036854000000,
            9223372036854000001 },
    };
    for (const Case& c : cases) {
        const nlohmann::json sent = event_sent(json_of(c.body));
        // The fallback 0 is no expected value in any case, so a member missing from the request
        // cannot pass unnoticed.
        EXPECT_EQ(sent.value("startMs", std::int64_t { 0 }), c.start) << c.body;
        EXPECT_EQ(sent.value("endMs", std::int64_t { 0 }), c.end) << c.body;
    }
    EXPECT_EQ(event_sent(json_of(R"({"startMs":1000,"title":"Termin","note":"Notiz"})")).dump(),
        R"({"endMs":3601000,"note":"Notiz","startMs":1000,"title":"Termin","tz":"Europe/Zurich"})");
    // A title or note of the wrong type is sent as empty text, and the event is still created.
    EXPECT_EQ(event_sent(json_of(R"({"startMs":1000,"title":5,"note":[]})")).dump(),
        R"({"endMs":3601000,"note":"","startMs":1000,"title":"","tz":"Europe/Zurich"})");

    // Turns the second calendar from the echoing address to one that accepts. The reply then names
    // the calendar that took the event.
    m_state->session->store.calendars[1].url = http_url("/events/ok/ical/family.ics");
    EXPECT_EQ(answer_of(call("POST", "/api/calendar/event", R"({"startMs":1000})")),
        R"({"calendar":"Echo","ok":true})");
}

}
