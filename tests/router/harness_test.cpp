// The page harness end to end: started as the browser tests start it, it answers the bridge
// through the command surface, enforces its key and serves the bridge script and ui/.

#include "core/http.h"

#include "router_support.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// the environment of the test process.
extern char** environ;

namespace {

using router_test::json_of;

// Runs one harness as a child process for the lifetime of the object. The constructor returns only
// once the child has printed its address, so requests can follow at once, and the destructor ends
// the child. Each test creates its own, which keeps recorded notifications, delays and sessions
// apart.
class HarnessProcess {
public:
    HarnessProcess()
    {
        int output[2];
        if (::pipe(output) != 0)
            throw std::runtime_error("pipe");
        // These actions run in the child before the program starts: the write end of the pipe
        // becomes its standard output, and the read end, which only the parent needs, is closed.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        // argv takes pointers to writable characters, hence the string instead of the bare
        // literal.
        std::string program = PELLORA_HARNESS;
        char* argv[] = { program.data(), nullptr };
        // posix_spawn returns the error number itself, with 0 for success, and does not search
        // PATH.
        const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        // The parent's copy of the write end is closed by now. If it were still open, fgets would
        // wait forever for a child that exits without printing, instead of seeing the end of the
        // file.
        FILE* out = ::fdopen(output[0], "r");
        char line[256] = {};
        if (spawned != 0 || !out || !std::fgets(line, sizeof line, out))
            throw std::runtime_error("the harness did not start");
        std::fclose(out);
        m_url = line;
        // Only the line ending goes; the slash at the end of the address stays, and request()
        // relies on it.
        while (!m_url.empty() && (m_url.back() == '\n' || m_url.back() == '\r'))
            m_url.pop_back();
    }
    // Runs only if the constructor completed, so m_pid is a child that was really started. waitpid
    // blocks until it has exited and leaves no zombie behind.
    ~HarnessProcess()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

    const std::string& url() const { return m_url; }

    http::Response request(
        http::Method method, const std::string& path, const std::string& body = "")
    {
        http::Request request;
        request.method = method;
        request.url = m_url + path.substr(1);
        request.body = body;
        request.content_type = "application/json";
        // Refusals such as 403 and 400 are results the tests look at, so they have to come back as
        // responses and not as errors.
        request.statuses = http::StatusPolicy::ReturnEvery;
        auto response = http::send(request);
        // The streamed error() is evaluated only when the check fails, that is when there is an
        // error to read. The test then goes on with a default response.
        EXPECT_TRUE(response) << response.error();
        return response ? *response : http::Response {};
    }
    // Joins status and body, as in "200 {...}", so that one comparison covers both; callers cut
    // off the first four characters to get at either part.
    std::string text(http::Method method, const std::string& path, const std::string& body = "")
    {
        http::Response response = request(method, path, body);
        return std::to_string(response.status) + " "
            + (response.text ? *response.text : "(unreadable)");
    }

    // Reads the key out of the served script, the way a page would come by it. Returns an empty
    // string if the pattern is not found, which the size check in the first test would catch.
    std::string key()
    {
        const std::string script = text(http::Method::Get, "/__harness/bridge.js");
        std::smatch found;
        const std::regex pattern("const key = '([0-9a-f]+)';");
        return std::regex_search(script, found, pattern) ? found[1].str() : std::string();
    }

    // Wraps a command in the envelope of the bridge. nlohmann::json sorts object members by name,
    // so the order in which they are written here does not matter, and expected answers list
    // theirs alphabetically.
    std::string bridge(const std::string& key, const std::string& cmd, const nlohmann::json& args)
    {
        return text(http::Method::Post, "/__bridge__",
            nlohmann::json { { "key", key }, { "cmd", cmd }, { "args", args } }.dump());
    }

private:
    pid_t m_pid = -1;
    std::string m_url;
};

TEST(Harness, AnswersTheBridgeWithItsKeyOnly)
{
    HarnessProcess harness;
    EXPECT_TRUE(std::regex_match(harness.url(), std::regex(R"(http://127\.0\.0\.1:[0-9]+/)")))
        << harness.url();
    const std::string key = harness.key();
    // Fatal, because the checks below would only produce misleading failures without a proper key.
    ASSERT_EQ(key.size(), 48u);

    const nlohmann::json status = { { "method", "GET" }, { "path", "/api/status" } };
    EXPECT_EQ(harness.bridge(key, "api_call", status),
        R"(200 {"ok":true,"value":{"hasStore":false,"unlocked":false}})");
    EXPECT_EQ(harness.bridge(key, "api_call",
                  { { "method", "POST" }, { "path", "/api/unlock" }, { "body", nullptr } }),
        R"(200 {"error":"Passphrase fehlt","ok":false})");
    EXPECT_EQ(harness.bridge(key, "account_logo", { { "id", "x" } }),
        R"(200 {"error":"locked","ok":false})");
    // Command names are case-sensitive. An unknown command is still answered with 200, and the
    // failure is told in the body.
    EXPECT_EQ(harness.bridge(key, "API_CALL", status),
        R"(200 {"error":"Befehl nicht gefunden: API_CALL","ok":false})");

    // Without the key nothing runs: not even the unlock that would open a session.
    const nlohmann::json unlock = { { "method", "POST" }, { "path", "/api/unlock" },
        { "body", { { "passphrase", "x" } } } };
    // One digit too many shows that matching the beginning of the key is not enough. An empty key
    // and a missing key member are refused likewise.
    EXPECT_EQ(harness.bridge(key + "0", "api_call", unlock).substr(0, 4), "403 ");
    EXPECT_EQ(harness.bridge("", "api_call", unlock).substr(0, 4), "403 ");
    EXPECT_EQ(harness
                  .text(http::Method::Post, "/__bridge__",
                      nlohmann::json { { "cmd", "api_call" }, { "args", unlock } }.dump())
                  .substr(0, 4),
        "403 ");
    // A body that is no JSON gets 400, not the 403 of a wrong key.
    EXPECT_EQ(harness.text(http::Method::Post, "/__bridge__", "not json").substr(0, 4), "400 ");
    // The same status as at the start, still locked and without a store, proves that the refused
    // unlocks had no effect.
    EXPECT_EQ(harness.bridge(key, "api_call", status),
        R"(200 {"ok":true,"value":{"hasStore":false,"unlocked":false}})");

    // The data directory is the harness's own.
    const nlohmann::json info
        = json_of(harness.text(http::Method::Get, "/__harness/info").substr(4));
    // rfind with position 0 finds a match only at the very start, so this asks whether the store
    // path begins with the data directory.
    EXPECT_EQ(
        info["storePath"].get<std::string>().rfind(info["dataDir"].get<std::string>(), 0), 0u);
    EXPECT_NE(
        info["dataDir"].get<std::string>().find("ch.brenholt.pellora.app"), std::string::npos);
    EXPECT_EQ(info["identityBaseUrl"].get<std::string>().rfind("https://localhost:", 0), 0u);
}

TEST(Harness, RecordsNotificationsAndDelaysAnswers)
{
    HarnessProcess harness;
    const std::string key = harness.key();
    EXPECT_EQ(harness.bridge(key, "notification.isPermissionGranted", nlohmann::json::object()),
        R"(200 {"ok":true,"value":true})");
    EXPECT_EQ(harness.bridge(key, "notification.notify",
                  { { "title", "Pellora" }, { "body", "3 neue Nachrichten" } }),
        R"(200 {"ok":true,"value":null})");
    // Calls are listed in the order they came in, and permission queries are recorded as well as
    // notifications.
    EXPECT_EQ(harness.text(http::Method::Get, "/__harness/notifications"),
        R"(200 [{"args":{},"cmd":"notification.isPermissionGranted"},{"args":{"body":"3 neue Nachrichten","title":"Pellora"},"cmd":"notification.notify"}])");

    // A delay is set per method and path; the answer shows the table under keys such as "GET
    // /api/status".
    EXPECT_EQ(harness.text(http::Method::Post, "/__harness/delay",
                  R"({"method":"GET","path":"/api/status","ms":400})"),
        R"(200 {"GET /api/status":400})");
    const auto start = std::chrono::steady_clock::now();
    // The "?x" checks that the query is ignored when the delay is looked up. Only a lower bound is
    // tested below, since a busy machine may take any time longer.
    EXPECT_EQ(harness.bridge(key, "api_call", { { "method", "GET" }, { "path", "/api/status?x" } }),
        R"(200 {"ok":true,"value":{"hasStore":false,"unlocked":false}})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST(Harness, ServesTheBridgeScriptAndUi)
{
    HarnessProcess harness;
    const std::string script = harness.text(http::Method::Get, "/__harness/bridge.js");
    // The placeholder must have been replaced by the real key.
    EXPECT_EQ(script.find("@BRIDGE_KEY@"), std::string::npos);
    EXPECT_NE(script.find("__BRIDGE__"), std::string::npos);

    // The served file is compared with the one in the source tree, and "?v=1" must not become part
    // of the file name.
    std::ifstream readme(test_paths::source_dir() + "/ui/README.md");
    std::ostringstream content;
    content << readme.rdbuf();
    EXPECT_EQ(harness.text(http::Method::Get, "/README.md?v=1"), "200 " + content.str());
    // Parent directories, plain and percent-encoded, a hidden file, an empty path segment, a
    // missing file and a GET on the bridge. Only 200 is ruled out; which error status comes back
    // is left open.
    for (const char* path : { "/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/.hidden", "/a//b",
             "/nosuchfile.js", "/__bridge__" })
        EXPECT_EQ(harness.request(http::Method::Get, path).status == 200, false) << path;
}

}
