// Dispatch: the route index, unknown routes, and what every route answers without a session
// to bodies of any shape.

#include "router/route.h"

#include "router_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using router_test::answer_of;
using router_test::error_of;
using router_test::json_of;
using router_test::RouterTest;

class Route : public RouterTest { };

TEST_F(Route, IndexHoldsThirtySixRoutesOnThirtyPaths)
{
    std::set<std::string_view> paths;
    std::set<std::pair<std::string_view, std::string_view>> routes;
    for (const router::RouteEntry& entry : router::route_index()) {
        paths.insert(entry.path);
        routes.insert({ entry.method, entry.path });
        EXPECT_TRUE(entry.method == "GET" || entry.method == "POST" || entry.method == "DELETE");
        EXPECT_TRUE(entry.path.starts_with("/api/")) << entry.path;
    }
    EXPECT_EQ(routes.size(), 36u);
    EXPECT_EQ(paths.size(), 30u);
}

TEST_F(Route, UnknownRoutes)
{
    struct Case {
        const char* method;
        const char* path;
        const char* error;
    };
    const Case cases[] = {
        { "GET", "/api/status/", "Unbekannte Route: GET /api/status/" },
        { "get", "/api/status", "Unbekannte Route: get /api/status" },
        { "POST", "/api/status", "Unbekannte Route: POST /api/status" },
        { "PUT", "/api/status?x=1", "Unbekannte Route: PUT /api/status" },
        { "GET", "?a=1", "Unbekannte Route: GET " },
        { "GET", "", "Unbekannte Route: GET " },
        { "", "/api/status", "Unbekannte Route:  /api/status" },
        { "GET", "/API/STATUS", "Unbekannte Route: GET /API/STATUS" },
        { "GET", "/api/stat%75s", "Unbekannte Route: GET /api/stat%75s" },
        { "GET", "api/status", "Unbekannte Route: GET api/status" },
        { "GET ", "/api/status", "Unbekannte Route: GET  /api/status" },
        { "GET", "/api/status#x", "Unbekannte Route: GET /api/status#x" },
        { "GET", "/api/status/?", "Unbekannte Route: GET /api/status/" },
        { "DELETE", "/api/unlock", "Unbekannte Route: DELETE /api/unlock" },
        { "GET", "/api/accounts/test", "Unbekannte Route: GET /api/accounts/test" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(call(c.method, c.path)), c.error) << c.method << " " << c.path;
}

TEST_F(Route, QueryIsSplitOffEveryMethod)
{
    EXPECT_EQ(answer_of(call("GET", "/api/status?")), R"({"hasStore":false,"unlocked":false})");
    EXPECT_EQ(
        answer_of(call("GET", "/api/status?a=1&&b")), R"({"hasStore":false,"unlocked":false})");
    EXPECT_EQ(answer_of(call("POST", "/api/lock?x=%zz")), R"({"unlocked":false})");
    EXPECT_EQ(error_of(call("DELETE", "/api/accounts?id=1")), "locked");
    EXPECT_EQ(error_of(call("POST", "/api/unlock?passphrase=x")), "Passphrase fehlt");
}

// Without a session each route answers its first failing check, for bodies of every shape.
TEST_F(Route, WithoutASessionEveryRouteAnswersItsFirstCheck)
{
    struct Case {
        const char* method;
        const char* path;
        const char* answer;
    };
    const Case cases[] = {
        { "GET", "/api/status", R"({"hasStore":false,"unlocked":false})" },
        { "POST", "/api/unlock", "error: Passphrase fehlt" },
        { "POST", "/api/lock", R"({"unlocked":false})" },
        { "POST", "/api/reset", R"({"ok":true})" },
        { "POST", "/api/suite/login", "error: E-Mail und Passphrase nötig" },
        { "POST", "/api/suite/connect", "error: Vantick-E-Mail fehlt" },
        { "GET", "/api/accounts", "error: locked" },
        { "POST", "/api/accounts", "error: locked" },
        { "DELETE", "/api/accounts", "error: locked" },
        { "POST", "/api/accounts/test", "error: id fehlt" },
        { "GET", "/api/contacts", "error: locked" },
        { "POST", "/api/contacts", "error: locked" },
        { "DELETE", "/api/contacts", "error: locked" },
        { "GET", "/api/calendars", "error: locked" },
        { "POST", "/api/calendars", "error: Name und gültige iCal-URL nötig" },
        { "DELETE", "/api/calendars", "error: locked" },
        { "GET", "/api/agenda", "error: locked" },
        { "POST", "/api/calendar/event", "error: locked" },
    };
    std::string deep;
    for (int i = 0; i < 255; ++i)
        deep += "{\"a\":[";
    deep += "1";
    for (int i = 0; i < 255; ++i)
        deep += "]}";
    const nlohmann::json bodies[] = {
        nullptr,
        json_of("[]"),
        json_of("[{\"passphrase\":\"x\",\"id\":\"y\"}]"),
        json_of("\"text\""),
        json_of("17"),
        json_of("{}"),
        json_of(deep),
        json_of(R"({"passphrase":5,"email":["a@b"],"id":7,"name":{},"url":true})"),
        json_of(R"({"passphrase":"","email":" \u3000 ","id":null,"name":"x","url":"HTTP://x"})"),
    };
    for (const nlohmann::json& body : bodies) {
        for (const Case& c : cases)
            EXPECT_EQ(answer_of(call(c.method, c.path, body)), c.answer)
                << c.method << " " << c.path << " " << body.dump().substr(0, 80);
        // Nothing above may have left the lock taken.
        ASSERT_TRUE(m_state->session_lock.try_lock());
        m_state->session_lock.unlock();
    }
}

TEST_F(Route, FieldsPassingTheirCheckReachTheSessionCheck)
{
    EXPECT_EQ(error_of(call("POST", "/api/suite/connect", R"({"email":"a@b.ch"})")), "locked");
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test", R"({"id":""})")), "locked");
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test", R"({"id":"x"})")), "locked");
    EXPECT_EQ(error_of(call("POST", "/api/calendar/event", R"({"startMs":1.5})")), "locked");
}

TEST_F(Route, LongAndOddQueriesAreRead)
{
    const std::string long_value(1 << 20, 'a');
    EXPECT_EQ(answer_of(call("GET", "/api/status?q=" + long_value + "&" + long_value)),
        R"({"hasStore":false,"unlocked":false})");
    std::string escapes = "/api/status?";
    for (int i = 0; i < 10000; ++i)
        escapes += "%FF%C3=%E2%82&";
    EXPECT_EQ(answer_of(call("GET", escapes)), R"({"hasStore":false,"unlocked":false})");
}

}
