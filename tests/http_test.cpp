#include "core/http.h"

#include "support/feed_server.h"
#include "support/fixtures.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace {

using feed_server::http_url;
using feed_server::percent_encode;

const std::string too_large = "the response body is larger than request limit: 10485760";
const std::string not_utf8 = "error decoding response body: invalid UTF-8";

std::string body_url(std::string_view bytes, std::string_view type, bool gzip = false)
{
    return http_url("/body?b64=" + feed_server::base64url(bytes) + "&type=" + percent_encode(type)
        + (gzip ? "&gzip=1" : ""));
}

std::string describe(const Result<std::string>& result)
{
    return result ? "body: " + result->substr(0, 200) : "error: " + result.error();
}

/// Sets environment variables for one test and restores them after.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(const std::map<std::string, std::string>& values)
    {
        for (const char* name :
            { "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE" }) {
            const char* old = std::getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            unsetenv(name);
        }
        for (const auto& [name, value] : values)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvironmentGuard()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

struct GetCase {
    std::string name;
    std::string url;
    std::optional<std::string> body;
    std::optional<std::string> error;
};

TEST(Http, GetOutcomes)
{
    const std::string big_exact(http::body_limit, 'a');
    const std::vector<GetCase> cases = {
        { "plain", body_url("BEGIN:VCALENDAR", "text/calendar"), "BEGIN:VCALENDAR", {} },
        { "gzip undone", body_url("gzipped feed", "text/calendar", true), "gzipped feed", {} },
        { "latin-1 converted", body_url("Caf\xe9", "text/calendar; charset=ISO-8859-1"),
            "Caf\u00e9", {} },
        { "quoted charset", body_url("\x80", "text/plain; Charset=\"windows-1252\""), "\u20ac",
            {} },
        { "utf-8 named", body_url("\u00e4", "text/plain; charset=UTF-8"), "\u00e4", {} },
        { "unknown charset taken as is", body_url("\u00e4", "text/plain; charset=x-nothing"),
            "\u00e4", {} },
        { "text without charset not utf-8", body_url("Caf\xe9", "text/calendar"), {}, not_utf8 },
        { "binary type not converted", body_url("Caf\xe9", "application/octet-stream"), {},
            not_utf8 },
        { "latin-1 inside gzip", body_url("\xe9t\xe9", "text/plain; charset=latin1", true),
            "\u00e9t\u00e9", {} },
        { "status 204", http_url("/status/204"), "", {} },
        { "status 399", http_url("/status/399"), "status 399", {} },
        { "status 400", http_url("/status/400"), {}, "http status: 400" },
        { "status 404", http_url("/status/404"), {}, "http status: 404" },
        { "status 599", http_url("/status/599"), {}, "http status: 599" },
        { "status 600", http_url("/status/600"), "status 600", {} },
        { "ten redirects", http_url("/redirect/10"), "arrived", {} },
        { "eleven redirects", http_url("/redirect/11"), {}, "too many redirects" },
        { "redirect to a 404", http_url("/redirect-to?url=" + percent_encode("/status/404")), {},
            "http status: 404" },
        { "body at the limit", http_url("/big/10485760"), big_exact, {} },
        { "body one byte over", http_url("/big/10485761"), {}, too_large },
        { "body of 11 MiB", http_url("/big/11534336"), {}, too_large },
        { "file scheme", "file:///etc/hostname", {}, "URL scheme must be http or https" },
        { "ftp scheme", "ftp://127.0.0.1/x", {}, "URL scheme must be http or https" },
        { "no scheme", "127.0.0.1/feed.ics", {}, "URL scheme must be http or https" },
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = http::get_text(c.url);
        if (c.body) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.body);
        } else {
            ASSERT_FALSE(result) << describe(result);
            EXPECT_EQ(result.error(), *c.error);
        }
    }
}

TEST(Http, RedirectsLeaveHttpAndHttpsNever)
{
    std::ifstream hostname("/etc/hostname");
    std::stringstream content;
    content << hostname.rdbuf();
    for (const std::string target :
        { "file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/" }) {
        SCOPED_TRACE(target);
        const auto result = http::get_text(http_url("/redirect-to?url=" + percent_encode(target)));
        ASSERT_FALSE(result) << describe(result);
        EXPECT_NE(result.error().find("not supported"), std::string::npos) << result.error();
        EXPECT_EQ(result.error().find(content.str()), std::string::npos);
    }
}

TEST(Http, TransportFailuresAreTheClientsText)
{
    const auto refused = http::get_text("http://127.0.0.1:1/feed.ics");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());

    const auto bad_host = http::get_text("http://host.invalid/feed.ics");
    ASSERT_FALSE(bad_host);
    EXPECT_FALSE(bad_host.error().empty());
}

TEST(Http, SilentServerTimesOut)
{
    http::Request request;
    request.url = http_url("/silent");
    request.total_timeout = std::chrono::milliseconds(700);
    const auto begin = std::chrono::steady_clock::now();
    const auto result = http::send(request);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Http, GetSendsNoHeadersOfItsOwn)
{
    const auto result = http::get_text(http_url("/headers"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "host\nuser-agent\naccept\naccept-encoding\n");
}

TEST(Http, PostCarriesBodyAndContentType)
{
    // Past 1 MiB libcurl would ask for "100 Continue" first and wait for servers that ignore it.
    const std::string bodies[] = { R"({"title":"Zahnarzt \u00fc","x":[1,2]})",
        R"({"logo":")" + std::string(2 * 1024 * 1024, 'A') + R"("})" };
    for (const std::string& body : bodies) {
        http::Request request;
        request.method = http::Method::Post;
        request.url = http_url("/echo");
        request.content_type = "application/json";
        request.body = body;
        const auto response = http::send(request);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 200);
        ASSERT_TRUE(response->text) << response->text.error();
        const auto seen = nlohmann::json::parse(*response->text);
        EXPECT_EQ(seen["method"], "POST");
        EXPECT_EQ(seen["contentType"], "application/json");
        EXPECT_EQ(seen["body"], request.body);
        EXPECT_EQ(seen["headers"],
            (nlohmann::json { "host", "user-agent", "accept", "accept-encoding", "content-type",
                "content-length" }));
    }
}

TEST(Http, StatusPolicies)
{
    struct Case {
        std::string path;
        http::StatusPolicy policy;
        std::optional<long> status;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "/status/404", http::StatusPolicy::FailOnClientOrServerError, {}, "http status: 404" },
        { "/status/404", http::StatusPolicy::ReturnEvery, 404, "status 404" },
        { "/status/503", http::StatusPolicy::ReturnEvery, 503, "status 503" },
        { "/status/201", http::StatusPolicy::FailOnClientOrServerError, 201, "status 201" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        http::Request request;
        request.method = http::Method::Post;
        request.url = http_url(c.path);
        request.content_type = "application/json";
        request.body = "{}";
        request.statuses = c.policy;
        const auto response = http::send(request);
        if (!c.status) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error(), c.text);
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, *c.status);
        ASSERT_TRUE(response->text);
        EXPECT_EQ(*response->text, c.text);
    }
}

TEST(Http, UnreadableBodyStillGivesTheStatus)
{
    http::Request request;
    request.url = http_url("/big/11534336");
    request.statuses = http::StatusPolicy::ReturnEvery;
    const auto response = http::send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    ASSERT_FALSE(response->text);
    EXPECT_EQ(response->text.error(), too_large);
}

TEST(Http, ProxyFromTheEnvironment)
{
    const std::string proxy = "http://127.0.0.1:" + std::to_string(feed_server::port("http"));
    const std::string dead = "http://127.0.0.1:1";
    const std::string far = "http://feeds.invalid/team.ics";
    const std::string near = http_url("/redirect/0");
    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        std::string url;
        std::optional<std::string> body;
    };
    const std::vector<Case> cases = {
        { "ALL_PROXY", { { "ALL_PROXY", proxy } }, far, "proxied " + far },
        { "upper-case HTTP_PROXY", { { "HTTP_PROXY", proxy } }, far, "proxied " + far },
        { "https_proxy serves http too", { { "https_proxy", proxy } }, far, "proxied " + far },
        { "ALL_PROXY before HTTP_PROXY", { { "ALL_PROXY", proxy }, { "HTTP_PROXY", dead } }, far,
            "proxied " + far },
        { "all_proxy before HTTPS_PROXY", { { "all_proxy", dead }, { "HTTPS_PROXY", proxy } }, far,
            {} },
        { "HTTPS_PROXY before http_proxy", { { "HTTPS_PROXY", proxy }, { "http_proxy", dead } },
            far, "proxied " + far },
        { "empty ALL_PROXY counts as unset", { { "ALL_PROXY", "" }, { "HTTP_PROXY", proxy } }, far,
            "proxied " + far },
        { "NO_PROXY reaches directly", { { "ALL_PROXY", dead }, { "NO_PROXY", "127.0.0.1" } }, near,
            "arrived" },
        { "no_proxy reaches directly",
            { { "HTTP_PROXY", dead }, { "no_proxy", "localhost,127.0.0.1" } }, near, "arrived" },
        { "other hosts still proxied", { { "ALL_PROXY", proxy }, { "NO_PROXY", "example.org" } },
            far, "proxied " + far },
        { "no proxy at all", {}, near, "arrived" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentGuard guard(c.environment);
        const auto result = http::get_text(c.url);
        if (c.body) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.body);
        } else {
            EXPECT_FALSE(result) << describe(result);
        }
    }
}

TEST(Http, HttpsWithTheTrustedRoots)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "name", feed_server::url("https", "localhost", "/redirect/3") },
        { "address", feed_server::url("https", "127.0.0.1", "/redirect/0") },
        { "from http",
            http_url("/redirect-to?url="
                + percent_encode(feed_server::url("https", "localhost", "/redirect/0"))) },
    };
    for (const auto& [name, url] : cases) {
        SCOPED_TRACE(name);
        const auto result = http::get_text(url);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, "arrived");
    }
}

// A body sent over TLS (the identity service's password hash, an event) never follows a
// redirect into clear text; a GET still does, and so does a POST that stays on TLS.
TEST(Http, BodiesFollowNoRedirectFromHttpsToHttp)
{
    const std::string refused = "redirect from https to http refused for a request with a body";
    const auto redirect = [](const std::string& listener, const std::string& host, int status,
                              const std::string& target) {
        return feed_server::url(listener, host,
            "/redirect-post/" + std::to_string(status) + "/" + feed_server::base64url(target)
                + "/x");
    };
    const std::string clear_echo = http_url("/echo");
    const std::string tls_echo = feed_server::url("https", "localhost", "/echo");
    struct Case {
        const char* name;
        http::Method method;
        std::string url;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        { "307 to http", http::Method::Post, redirect("https", "localhost", 307, clear_echo),
            refused },
        { "308 to http", http::Method::Post, redirect("https", "localhost", 308, clear_echo),
            refused },
        { "302 to http", http::Method::Post, redirect("https", "localhost", 302, clear_echo),
            refused },
        { "307 to http by address", http::Method::Post,
            redirect("https", "127.0.0.1", 307, "http://localhost:1/echo"), refused },
        { "307 to https on the same host", http::Method::Post,
            redirect("https", "localhost", 307, tls_echo), "200 POST {\"x\":1}" },
        { "307 within http", http::Method::Post, redirect("http", "127.0.0.1", 307, clear_echo),
            "200 POST {\"x\":1}" },
        { "GET from https to http", http::Method::Get,
            feed_server::url("https", "localhost",
                "/redirect-to?url=" + percent_encode(http_url("/redirect/0"))),
            "200 arrived" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request;
        request.method = c.method;
        request.url = c.url;
        if (c.method == http::Method::Post) {
            request.body = R"({"x":1})";
            request.content_type = "application/json";
        }
        const auto response = http::send(request);
        if (!response) {
            EXPECT_EQ(response.error(), c.outcome);
            continue;
        }
        ASSERT_TRUE(response->text) << response->text.error();
        std::string seen = *response->text;
        if (c.method == http::Method::Post) {
            const auto echo = nlohmann::json::parse(seen);
            seen = echo["method"].get<std::string>() + " " + echo["body"].get<std::string>();
        }
        EXPECT_EQ(std::to_string(response->status) + " " + seen, c.outcome);
    }
}

TEST(Http, CertificatesAreCheckedWhateverTheEnvironmentSays)
{
    const test_fixtures::TestCa& ca = test_fixtures::test_ca();
    const std::string untrusted_dir
        = ca.untrusted_ca_cert.substr(0, ca.untrusted_ca_cert.rfind('/'));
    const std::vector<std::map<std::string, std::string>> environments = {
        {},
        { { "SSL_CERT_FILE", ca.untrusted_ca_cert }, { "SSL_CERT_DIR", untrusted_dir },
            { "CURL_CA_BUNDLE", ca.untrusted_ca_cert } },
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "untrusted CA", feed_server::url("untrusted", "localhost", "/redirect/0") },
        { "untrusted CA by address", feed_server::url("untrusted", "127.0.0.1", "/redirect/0") },
        { "other host name", feed_server::url("other", "localhost", "/redirect/0") },
        { "redirect to an untrusted server",
            http_url("/redirect-to?url="
                + percent_encode(feed_server::url("untrusted", "localhost", "/"))) },
    };
    for (const auto& environment : environments) {
        EnvironmentGuard guard(environment);
        for (const auto& [name, url] : cases) {
            SCOPED_TRACE(name + (environment.empty() ? "" : " with CA variables"));
            const auto result = http::get_text(url);
            ASSERT_FALSE(result) << describe(result);
            EXPECT_NE(result.error().find("SSL"), std::string::npos) << result.error();
        }
    }
}

}
