/*
 * Tests the path of a call from the page's script into the program and back. A key is made and put
 * into the script, read_call accepts only texts carrying that key and turns them into a command
 * with arguments, and dispatch runs the command and hands its reply to a callback as JSON text.
 * The dispatch tests build the Call themselves, so the key plays no part in them. Each of these
 * tests has its own data directory and a state that starts locked.
 */
#include "shell/bridge.h"

#include "router/session.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace {

// Has the form make_key gives, 64 lowercase hex digits. The wrong keys in the cases below are cut
// from it.
const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BridgeKey, IsFreshHexOfThirtyTwoBytes)
{
    // 32 bytes at two hex digits each give 64 characters. Uppercase digits would fail the next
    // check, and two calls in a row must give different keys.
    const std::string first = bridge::make_key();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, bridge::make_key());
}

TEST(BridgeKey, ReplacesEveryPlaceholder)
{
    // Both placeholders are replaced, whichever quotes surround them, and a script without one
    // comes back unchanged.
    EXPECT_EQ(bridge::script_with_key("a='@BRIDGE_KEY@';b=\"@BRIDGE_KEY@\"", "K"), "a='K';b=\"K\"");
    EXPECT_EQ(bridge::script_with_key("no key here", "K"), "no key here");
}

TEST(BridgeCall, ReadsOnlyCallsCarryingTheKey)
{
    // The last field holds the command for an accepted text and the error otherwise.
    struct Case {
        std::string text;
        bool accepted;
        std::string command_or_error;
    };
    const std::string k = "\"key\":\"" + key + "\"";
    // The order of the fields does not matter, and white space after the object is allowed while
    // other text is not. The first wrong key has the right length of 64 but other characters, the
    // second is one short at 63. A missing, null or empty key gets the same error as a wrong one.
    // An array is unreadable even with the key in it, because the call must be an object.
    const Case cases[] = {
        { "{" + k + ",\"cmd\":\"api_call\",\"args\":{\"method\":\"GET\"}}", true, "api_call" },
        { "{\"cmd\":\"api_call\"," + k + "}", true, "api_call" },
        { "{" + k + ",\"cmd\":\"api_call\",\"args\":{}}  \n", true, "api_call" },
        { "{\"key\":\"" + key.substr(1) + "x\",\"cmd\":\"api_call\"}", false,
            "Aufruf ohne gültigen Schlüssel" },
        { "{\"key\":\"" + key.substr(1) + "\",\"cmd\":\"api_call\"}", false,
            "Aufruf ohne gültigen Schlüssel" },
        { "{\"key\":\"\",\"cmd\":\"api_call\"}", false, "Aufruf ohne gültigen Schlüssel" },
        { "{\"key\":null,\"cmd\":\"api_call\"}", false, "Aufruf ohne gültigen Schlüssel" },
        { "{\"cmd\":\"api_call\"}", false, "Aufruf ohne gültigen Schlüssel" },
        { "{" + k + "}", false, "Aufruf ohne Befehl" },
        { "{" + k + ",\"cmd\":7}", false, "Aufruf ohne Befehl" },
        { "[\"" + key + "\",\"api_call\"]", false, "Aufruf unlesbar" },
        { "", false, "Aufruf unlesbar" },
        { "{" + k + ",\"cmd\":\"api_call\"} x", false, "Aufruf unlesbar" },
        { "key=" + key, false, "Aufruf unlesbar" },
    };
    for (const auto& c : cases) {
        auto call = bridge::read_call(c.text, key);
        // A mismatch ends the test here, since the next line reads the command or the error
        // depending on this outcome.
        ASSERT_EQ(call.has_value(), c.accepted) << c.text;
        EXPECT_EQ(call ? call->command : call.error(), c.command_or_error) << c.text;
    }
}

TEST(BridgeCall, MissingArgumentsAreNull)
{
    // Absent arguments are no error at this stage; dispatch later names the argument that a
    // command lacks.
    auto call = bridge::read_call("{\"key\":\"" + key + "\",\"cmd\":\"account_logo\"}", key);
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->args.is_null());
}

/// A shared state over a data directory of its own, and calls answered as envelope texts.
class BridgeDispatch : public ::testing::Test {
protected:
    std::string call(const std::string& command, const nlohmann::json& args)
    {
        // The promise is shared with the reply callback, so it still exists if a reply comes after
        // this method has given up waiting. It can be set only once: a second reply to the same
        // call would throw.
        auto answered = std::make_shared<std::promise<std::string>>();
        std::future<std::string> text = answered->get_future();
        bridge::dispatch(
            m_state, bridge::Call { command, args },
            [this](const commands::notification::Notice& notice) { m_delivered.push_back(notice); },
            [answered](commands::Reply reply) { answered->set_value(reply.text()); });
        // A command that never replies gives a text that matches no expected envelope, so the test
        // fails after 30 seconds instead of hanging.
        if (text.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return "no answer";
        return text.get();
    }

    // Declared before the state, which takes its file path from it. Members are destroyed in
    // reverse order, so the directory also outlives the fixture's hold on the state.
    test_fixtures::TempDir m_dir { "bridge" };
    std::shared_ptr<router::AppInner> m_state
        = std::make_shared<router::AppInner>(m_dir.file("accounts.json"));
    // Notices collected over all calls of one test, in order of delivery.
    std::vector<commands::notification::Notice> m_delivered;
};

TEST_F(BridgeDispatch, AnswersEveryCommandOfThePageAsAnEnvelope)
{
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string reply;
    };
    // The cases share one state and none of them unlocks it, so account_logo with a valid id
    // answers "locked". A body left out equals a null one, and the unknown route is named without
    // its query. Command names must match exactly: another case, a trailing space or a missing
    // last letter makes them unknown. Arguments of the wrong type get the same error as missing
    // ones.
    const Case cases[] = {
        { "api_call", { { "method", "GET" }, { "path", "/api/status" } },
            R"({"ok":true,"value":{"hasStore":false,"unlocked":false}})" },
        { "api_call", { { "method", "GET" }, { "path", "/api/status" }, { "body", nullptr } },
            R"({"ok":true,"value":{"hasStore":false,"unlocked":false}})" },
        { "api_call", { { "method", "GET" }, { "path", "/api/nope?x=1" } },
            R"({"error":"Unbekannte Route: GET /api/nope","ok":false})" },
        { "api_call", { { "method", "POST" }, { "path", "/api/lock" } },
            R"({"ok":true,"value":{"unlocked":false}})" },
        { "api_call", { { "path", "/api/status" } },
            R"({"error":"Befehl api_call: Argument method fehlt oder ist kein Text","ok":false})" },
        { "api_call", { { "method", "GET" }, { "path", 5 } },
            R"({"error":"Befehl api_call: Argument path fehlt oder ist kein Text","ok":false})" },
        { "api_call", nullptr,
            R"({"error":"Befehl api_call: Argument method fehlt oder ist kein Text","ok":false})" },
        { "account_logo", { { "id", "abc" } }, R"({"error":"locked","ok":false})" },
        { "account_logo", nlohmann::json::object(),
            R"({"error":"Befehl account_logo: Argument id fehlt oder ist kein Text","ok":false})" },
        { "account_logo", { { "id", 1 } },
            R"({"error":"Befehl account_logo: Argument id fehlt oder ist kein Text","ok":false})" },
        { "Api_call", { { "method", "GET" }, { "path", "/api/status" } },
            R"({"error":"Befehl nicht gefunden: Api_call","ok":false})" },
        { "api_call ", { { "method", "GET" }, { "path", "/api/status" } },
            R"({"error":"Befehl nicht gefunden: api_call ","ok":false})" },
        { "ACCOUNT_LOGO", { { "id", "abc" } },
            R"({"error":"Befehl nicht gefunden: ACCOUNT_LOGO","ok":false})" },
        { "account_log", { { "id", "abc" } },
            R"({"error":"Befehl nicht gefunden: account_log","ok":false})" },
        { "", nullptr, R"({"error":"Befehl nicht gefunden: ","ok":false})" },
        { "notification.isPermissionGranted", nlohmann::json::object(),
            R"({"ok":true,"value":true})" },
        { "notification.requestPermission", nlohmann::json::object(),
            R"({"ok":true,"value":"granted"})" },
        { "notification.notify", { { "title", "Pellora" }, { "body", "1 neue Nachricht" } },
            R"({"ok":true,"value":null})" },
        { "notification.permissionState", nlohmann::json::object(),
            R"({"error":"Befehl nicht gefunden: notification.permissionState","ok":false})" },
        { "notification.Notify", nlohmann::json::object(),
            R"({"error":"Befehl nicht gefunden: notification.Notify","ok":false})" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.command, c.args), c.reply) << c.command << " " << c.args.dump();
    // Asking for permission and the misspelt Notify must leave no notice, so the count is taken
    // after the whole table. The exact size also guards the index below.
    ASSERT_EQ(m_delivered.size(), 1u) << "only notify delivers";
    EXPECT_EQ(m_delivered[0].title, "Pellora");
    EXPECT_EQ(m_delivered[0].body, "1 neue Nachricht");
}

TEST_F(BridgeDispatch, AnswersKeepTheRoutersKeyOrder)
{
    // Fatal on failure, because the next two answers depend on the open session. Keys come out in
    // alphabetical order, "accounts" before "unlocked".
    ASSERT_EQ(call("api_call",
                  { { "method", "POST" }, { "path", "/api/unlock" },
                      { "body", { { "passphrase", "pass" } } } }),
        R"({"ok":true,"value":{"accounts":[],"unlocked":true}})");
    // Unlocking alone writes no store file, so hasStore stays false.
    EXPECT_EQ(call("api_call", { { "method", "GET" }, { "path", "/api/status" } }),
        R"({"ok":true,"value":{"hasStore":false,"unlocked":true}})");
    // With the session open, an unknown account id is a success with a null value, no longer the
    // "locked" error.
    EXPECT_EQ(call("account_logo", { { "id", "none" } }), R"({"ok":true,"value":null})");
}

TEST_F(BridgeDispatch, WithoutStateTheCallsAreRefusedNotRun)
{
    // dispatch now gets a null state. The arguments below are valid, so the error can come only
    // from the absent state, and it still arrives through the reply callback.
    m_state.reset();
    EXPECT_EQ(call("api_call", { { "method", "GET" }, { "path", "/api/status" } }),
        R"({"error":"Anwendungszustand nicht registriert","ok":false})");
    EXPECT_EQ(call("account_logo", { { "id", "a" } }),
        R"({"error":"Anwendungszustand nicht registriert","ok":false})");
}

}
