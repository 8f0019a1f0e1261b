#include "core/tls.h"

#include "support/fixtures.h"
#include "support/scripted_server.h"
#include "support/slow_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace test_fixtures;

namespace {

constexpr auto io_timeout = 5s;
// The real server's logins can take longer than that while the whole suite runs in parallel;
// the client's own sessions wait this long too.
constexpr auto dovecot_timeout = 30s;

std::string line_of(Result<std::optional<std::string>> read)
{
    if (!read)
        return "error: " + read.error();
    return read->value_or("<closed>");
}

std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}

TEST(Tls, HandshakeWithTrustedCertificateCarriesLinesBothWays)
{
    // The localhost leaf names both the host name and 127.0.0.1 (IP SAN).
    for (const char* host : { "localhost", "127.0.0.1" }) {
        SCOPED_TRACE(host);
        ScriptedServer server(
            ServerMode::Tls, { send("* OK ready"), expect("a1 NOOP"), reply_tagged("OK done") });
        auto connection = tls::connect(host, server.port(), io_timeout);
        ASSERT_TRUE(connection) << connection.error();
        EXPECT_TRUE(connection->is_tls());
        EXPECT_EQ(line_of(connection->read_line()), "* OK ready");
        ASSERT_TRUE(connection->write_all("a1 NOOP\r\n"));
        EXPECT_EQ(line_of(connection->read_line()), "a1 OK done");
        connection->close();
        ASSERT_TRUE(server.wait());
        EXPECT_EQ(server.transcript(), std::vector<std::string> { "a1 NOOP" });
        EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    }
}

TEST(Tls, RejectedCertificatesFailTheHandshakeBeforeAnythingIsSent)
{
    struct Case {
        ServerMode mode;
        const char* host;
        const char* error;
    };
    const Case cases[] = {
        { ServerMode::TlsOtherName, "localhost",
            "IO error: certificate verify failed: hostname mismatch" },
        { ServerMode::TlsOtherName, "127.0.0.1",
            "IO error: certificate verify failed: IP address mismatch" },
        { ServerMode::TlsUntrusted, "localhost",
            "IO error: certificate verify failed: unable to get local issuer certificate" },
    };
    // OpenSSL's default locations name the untrusted CA: they must not be consulted.
    ::setenv("SSL_CERT_FILE", test_ca().untrusted_ca_cert.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ScriptedServer server(c.mode, { send("* OK must not be read") });
        auto connection = tls::connect(c.host, server.port(), io_timeout);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), c.error);
        ASSERT_TRUE(server.wait());
        EXPECT_TRUE(server.transcript().empty());
    }
}

TEST(Tls, PlainTextServerOnTheTlsPortIsAnIoError)
{
    ScriptedServer server(ServerMode::Plain, { send("* OK IMAP4rev1 plain text here") });
    auto connection = tls::connect("localhost", server.port(), io_timeout);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().rfind("IO error: ", 0), 0u) << connection.error();
}

TEST(Tls, SilentPeerRunsIntoTheReadTimeOutDuringTheHandshake)
{
    ScriptedServer server(ServerMode::Silent, Script {});
    auto started = std::chrono::steady_clock::now();
    auto connection = tls::connect("localhost", server.port(), 300ms);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), "WouldBlock hit during handshake");
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 5s);
}

TEST(Tls, ReadTimeOutAfterTheHandshakeGivesTheSystemText)
{
    ScriptedServer server(ServerMode::Tls, { send("* OK ready"), expect("never sent") });
    auto connection = tls::connect("localhost", server.port(), 300ms);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(line_of(connection->read_line()), "* OK ready");
    EXPECT_EQ(
        line_of(connection->read_line()), "error: Resource temporarily unavailable (os error 11)");
}

TEST(Tls, ConnectFallsBackToTheNextAddress)
{
    // The server listens on 127.0.0.1 only, so 127.0.0.2 refuses the same port.
    ScriptedServer server(ServerMode::Tls, { send("* OK second address") });
    auto connection = tls::Connection::open_plain_addresses(
        { "127.0.0.2", "127.0.0.1" }, server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->start_tls("localhost")) << "handshake";
    EXPECT_EQ(line_of(connection->read_line()), "* OK second address");
}

TEST(Tls, ConnectFailuresGiveTheSystemsTexts)
{
    RefusingPort refusing;
    auto all_refuse = tls::Connection::open_plain_addresses(
        { "127.0.0.2", "127.0.0.1" }, refusing.port(), io_timeout);
    ASSERT_FALSE(all_refuse);
    EXPECT_EQ(all_refuse.error(), "Connection refused (os error 111)");

    auto direct = tls::connect("127.0.0.1", refusing.port(), io_timeout);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "Connection refused (os error 111)");

    auto unresolvable
        = tls::Connection::open_plain_addresses({ "not an address" }, 993, io_timeout);
    ASSERT_FALSE(unresolvable);
    EXPECT_EQ(
        unresolvable.error(), "failed to lookup address information: Name or service not known");
}

TEST(Tls, ConnectTimeOutGivesUpOnAPeerThatNeverAccepts)
{
    // A listener whose accept queue is full drops further SYNs, so a connect to it hangs
    // until the caller's limit.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(address.sin_port);

    std::vector<tls::Connection> filling;
    std::optional<std::string> timed_out;
    for (int attempt = 0; attempt < 8 && !timed_out; ++attempt) {
        auto started = std::chrono::steady_clock::now();
        auto connection = tls::Connection::open_plain("127.0.0.1", port, io_timeout, 300ms);
        if (connection) {
            filling.push_back(std::move(*connection));
            continue;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        timed_out = connection.error();
    }
    ::close(listener);
    ASSERT_TRUE(timed_out) << "the accept queue never filled";
    EXPECT_EQ(*timed_out, "Connection timed out (os error 110)");
}

TEST(Tls, EndlessLineFailsInsteadOfGrowingWithoutBound)
{
    ScriptedServer server(ServerMode::Plain,
        { send_raw(std::string(tls::max_line + 100000, 'x')), close_connection() });
    auto connection = tls::Connection::open_plain("127.0.0.1", server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(line_of(connection->read_line()), "error: line too long");
}

TEST(Tls, WritingAfterThePeerClosedFailsWithoutKillingTheProcess)
{
    for (ServerMode mode : { ServerMode::Tls, ServerMode::Plain }) {
        SCOPED_TRACE(mode == ServerMode::Tls ? "tls" : "plain");
        ScriptedServer server(mode, { send("* BYE"), close_connection() });
        auto connection = mode == ServerMode::Tls
            ? tls::connect("localhost", server.port(), io_timeout)
            : tls::Connection::open_plain("localhost", server.port(), io_timeout);
        ASSERT_TRUE(connection) << connection.error();
        EXPECT_EQ(line_of(connection->read_line()), "* BYE");
        EXPECT_EQ(line_of(connection->read_line()), "<closed>");
        // The first writes may still land in the socket buffer; the reset ends that.
        std::string error;
        for (int i = 0; i < 100 && error.empty(); ++i) {
            auto written = connection->write_all(std::string(4096, 'x'));
            if (!written)
                error = written.error();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(error == "Broken pipe (os error 32)"
            || error == "Connection reset by peer (os error 104)")
            << error;
    }
}

TEST(Tls, StartTlsUpgradesAPlainConnectionAndDropsBytesSentBeforeIt)
{
    ScriptedServer server(ServerMode::Plain,
        { send("220 ready"), expect("STARTTLS"),
            // An answer pushed ahead of the handshake must not be read as a protected one.
            send_raw("220 go ahead\r\n250 injected\r\n"), start_tls(), expect("EHLO localhost"),
            send("250 hello") });
    auto connection = tls::Connection::open_plain("localhost", server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_FALSE(connection->is_tls());
    EXPECT_EQ(line_of(connection->read_line()), "220 ready");
    ASSERT_TRUE(connection->write_all("STARTTLS\r\n"));
    EXPECT_EQ(line_of(connection->read_line()), "220 go ahead");
    auto upgraded = connection->start_tls("localhost");
    ASSERT_TRUE(upgraded) << upgraded.error();
    EXPECT_TRUE(connection->is_tls());
    ASSERT_TRUE(connection->write_all("EHLO localhost\r\n"));
    EXPECT_EQ(line_of(connection->read_line()), "250 hello");
    connection->close();
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.transcript(), (std::vector<std::string> { "STARTTLS", "EHLO localhost" }));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

TEST(Tls, BufferedLinesAndExactReads)
{
    std::string long_line(20000, 'L');
    ScriptedServer server(ServerMode::Tls,
        { send_raw("crlf\r\nbare lf\n\r\n{5}\r\nhello world\r\n" + long_line + "\r\ncut off"),
            close_connection() });
    auto connection = tls::connect("localhost", server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(line_of(connection->read_line()), "crlf");
    EXPECT_EQ(line_of(connection->read_line()), "bare lf");
    EXPECT_EQ(line_of(connection->read_line()), "");
    EXPECT_EQ(line_of(connection->read_line()), "{5}");
    EXPECT_EQ(line_of(connection->read_exact(5)), "hello");
    EXPECT_EQ(line_of(connection->read_line()), " world");
    EXPECT_EQ(line_of(connection->read_line()), long_line);
    // The peer closed before the line was complete.
    EXPECT_EQ(line_of(connection->read_line()), "<closed>");
    EXPECT_EQ(line_of(connection->read_exact(100)), "<closed>");
}

TEST(Tls, ScriptedServerReadsLiterals)
{
    ScriptedServer server(ServerMode::Tls,
        { send("* OK"), expect_prefix("A1 APPEND INBOX {"), send("+ go ahead"), read_literal(),
            expect(""), reply_tagged("OK appended") });
    auto connection = tls::connect("localhost", server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(line_of(connection->read_line()), "* OK");
    ASSERT_TRUE(connection->write_all("A1 APPEND INBOX {7}\r\n"));
    EXPECT_EQ(line_of(connection->read_line()), "+ go ahead");
    ASSERT_TRUE(connection->write_all("a\r\nb\r\nc\r\n"));
    EXPECT_EQ(line_of(connection->read_line()), "A1 OK appended");
    connection->close();
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.transcript(),
        (std::vector<std::string> { "A1 APPEND INBOX {7}", "a\r\nb\r\nc", "" }));
}

TEST(Tls, TrustedRootsHoldTheBuiltInSetAndTheTestCa)
{
    const std::string& pem = tls::trusted_roots_pem();
    std::size_t count = 0;
    for (auto at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1))
        ++count;
    EXPECT_GT(count, 100u);
    std::string test_ca_pem = file_text(test_ca().ca_cert);
    ASSERT_FALSE(test_ca_pem.empty());
    EXPECT_NE(pem.find(test_ca_pem), std::string::npos);
}

TEST(Tls, DovecotFixtureGreetsOverImplicitTls)
{
    struct Case {
        std::uint16_t port;
        const char* greeting;
    };
    const Case cases[] = { { dovecot().imaps_port, "* OK" }, { dovecot().pop3s_port, "+OK" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        auto connection = tls::connect("localhost", c.port, dovecot_timeout);
        ASSERT_TRUE(connection) << connection.error();
        std::string greeting = line_of(connection->read_line());
        EXPECT_EQ(greeting.rfind(c.greeting, 0), 0u) << greeting;
    }
}

namespace {

// The untagged lines and the completion of one IMAP command.
std::vector<std::string> imap_command(tls::Connection& connection, const std::string& command)
{
    std::vector<std::string> lines;
    if (!connection.write_all(command + "\r\n"))
        return lines;
    std::string tag = command.substr(0, command.find(' ')) + " ";
    for (;;) {
        auto line = connection.read_line();
        if (!line || !*line)
            return lines;
        lines.push_back(**line);
        if (lines.back().rfind(tag, 0) == 0)
            return lines;
    }
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted)
{
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

}

TEST(Tls, DovecotFixtureSeedsMailForAUserOfItsOwn)
{
    std::string user = unique_user();
    auto seeded = seed_message(user, "INBOX", "Subject: saved\r\n\r\nby doveadm\r\n");
    ASSERT_TRUE(seeded) << seeded.error();
    std::vector<std::string> bulk;
    for (int i = 0; i < 3; ++i)
        bulk.push_back("Subject: bulk-" + std::to_string(i) + "\r\n\r\nstraight into new/\r\n");
    auto written = seed_maildir(user, "INBOX", bulk);
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(seed_maildir(user, "Archive", { "Subject: archived\r\n\r\nold\r\n" }));

    Endpoint imap = dovecot_imap(user);
    auto connection = tls::connect(imap.host, imap.port, dovecot_timeout);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->read_line());
    auto login = imap_command(*connection, "a1 LOGIN " + imap.user + " " + imap.pass);
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login.back().rfind("a1 OK", 0), 0u) << login.back();
    EXPECT_TRUE(contains(imap_command(*connection, "a2 SELECT INBOX"), "* 4 EXISTS"));
    // The bulk files are numbered in the order they were given.
    EXPECT_TRUE(contains(imap_command(*connection, "a3 SEARCH SUBJECT bulk-2"), "* SEARCH 4"));
    EXPECT_TRUE(contains(imap_command(*connection, "a4 SELECT Archive"), "* 1 EXISTS"));
    imap_command(*connection, "a5 LOGOUT");

    Endpoint pop3 = dovecot_pop3(user);
    connection = tls::connect(pop3.host, pop3.port, dovecot_timeout);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(line_of(connection->read_line()).substr(0, 3), "+OK");
    for (const std::string& command : { "USER " + pop3.user, "PASS " + pop3.pass }) {
        ASSERT_TRUE(connection->write_all(command + "\r\n"));
        EXPECT_EQ(line_of(connection->read_line()).substr(0, 3), "+OK");
    }
    ASSERT_TRUE(connection->write_all("STAT\r\n"));
    EXPECT_EQ(line_of(connection->read_line()).rfind("+OK 4 ", 0), 0u);
}

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

const std::string too_slow = "error: " + std::string(tls::text_too_slow);

}

TEST(TlsBounds, AReplyLineMustBeCompleteWithinItsBound)
{
    struct Case {
        const char* name;
        ScriptRow sending;
        std::string line;
    };
    const Case cases[] = {
        { "dripped a byte at a time", send_paced("* OK ready\r\n", 1, 100ms), too_slow },
        { "whole after a pause", send_paced("* OK ready\r\n", 12, 250ms), "* OK ready" },
        { "in two halves within the bound", send_paced("* OK ready\r\n", 6, 150ms), "* OK ready" },
    };
    tls::detail::ScopedBounds bounds(short_bounds);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(ServerMode::Tls, { c.sending });
        auto connection = tls::connect("localhost", server.port(), io_timeout);
        ASSERT_TRUE(connection) << connection.error();
        const auto started = Clock::now();
        EXPECT_EQ(line_of(connection->read_line()), c.line);
        EXPECT_LT(since(started), short_bounds.reply + bound_margin);
        if (c.line == too_slow) {
            EXPECT_GE(since(started), short_bounds.reply - 50ms);
            // The connection is closed: the server sees the client go at once.
            EXPECT_FALSE(connection->read_line());
            EXPECT_TRUE(server.wait(1s));
        }
    }
}

TEST(TlsBounds, DataIsCutWhenAWindowBringsTooLittle)
{
    const std::string four_kib(4096, 'd');
    struct Case {
        const char* name;
        Script script;
        std::chrono::milliseconds cut_after;
    };
    const Case cases[] = {
        // 150 bytes a window: each piece beats any per-read time-out, the pace does not.
        { "dripped", { send_paced(std::string(600, 'd'), 10, 20ms) }, short_bounds.data_window },
        // A good window, then nothing: the next window brings too little.
        { "stalled after a good window", { send_raw(four_kib), send_paced("d", 1, 5s) },
            2 * short_bounds.data_window },
    };
    tls::detail::ScopedBounds bounds(short_bounds);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(ServerMode::Tls, c.script);
        auto connection = tls::connect("localhost", server.port(), io_timeout);
        ASSERT_TRUE(connection) << connection.error();
        const auto started = Clock::now();
        EXPECT_EQ(line_of(connection->read_exact(100'000)), too_slow);
        EXPECT_GE(since(started), c.cut_after - 50ms);
        EXPECT_LT(since(started), c.cut_after + bound_margin);
    }
}

TEST(TlsBounds, ShortDataLinesCountAsOneStretch)
{
    // Each line arrives at once, but all of them together fall below the pace.
    tls::detail::ScopedBounds bounds(short_bounds);
    ScriptedServer server(ServerMode::Tls, { send_every("1 uid\r\n", 10ms) });
    auto connection = tls::connect("localhost", server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    const auto started = Clock::now();
    std::string line;
    int lines = 0;
    while ((line = line_of(connection->read_line(tls::max_line, tls::Pace::Data))) == "1 uid")
        ++lines;
    EXPECT_EQ(line, too_slow);
    EXPECT_GT(lines, 5);
    EXPECT_LT(since(started), short_bounds.data_window + bound_margin);
}

TEST(TlsBounds, DataAtASteadyRateArrivesOverManyWindows)
{
    // 32 KiB a window, for more than the reply bound and several windows: the scaled-down
    // picture of a big message on a slow link.
    const std::string body(128 * 1024, 'm');
    tls::detail::ScopedBounds bounds(steady_bounds);
    ScriptedServer server(ServerMode::Tls, { send_paced(body, 2048, 20ms) });
    auto connection = tls::connect("localhost", server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    const auto started = Clock::now();
    EXPECT_EQ(line_of(connection->read_exact(body.size())), body);
    EXPECT_GT(since(started), short_bounds.reply);
    EXPECT_GT(since(started), 3 * short_bounds.data_window);
}

TEST(TlsBounds, TheOperationBoundEndsAStreamOfTimelyReplies)
{
    tls::detail::ScopedBounds bounds(short_bounds);
    ScriptedServer server(ServerMode::Tls, { send_every("* OK still here\r\n", 100ms) });
    const auto started = Clock::now();
    auto connection = tls::connect("localhost", server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    std::string line;
    while ((line = line_of(connection->read_line())) == "* OK still here")
        ;
    EXPECT_EQ(line, too_slow);
    EXPECT_GE(since(started), short_bounds.operation - 50ms);
    EXPECT_LT(since(started), short_bounds.operation + bound_margin);
    EXPECT_TRUE(server.wait(1s));
}

TEST(TlsBounds, TheOperationBoundHoldsForWritesToAPeerThatReadsNothing)
{
    tls::detail::ScopedBounds bounds(short_bounds);
    ScriptedServer server(ServerMode::Silent, Script {});
    auto connection = tls::Connection::open_plain("127.0.0.1", server.port(), io_timeout);
    ASSERT_TRUE(connection) << connection.error();
    const auto started = Clock::now();
    // More than the socket buffers of both sides take.
    auto written = connection->write_all(std::string(64 << 20, 'w'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), tls::text_too_slow);
    EXPECT_GE(since(started), short_bounds.operation - 200ms);
    EXPECT_LT(since(started), short_bounds.operation + bound_margin);
}

TEST(TlsBounds, AHandshakeDrippedInsideOneRecordRunsIntoTheReplyBound)
{
    // A record header that announces 16 KiB, then a byte now and then: OpenSSL waits inside
    // one read of the record, where only the socket's own waits can end it.
    tls::detail::ScopedBounds bounds(short_bounds);
    ScriptedServer server(ServerMode::Plain,
        { send_raw(std::string("\x16\x03\x03\x40\x00", 5)), send_every("x", 50ms) });
    const auto started = Clock::now();
    auto connection = tls::connect("localhost", server.port(), io_timeout);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), "WouldBlock hit during handshake");
    EXPECT_GE(since(started), short_bounds.reply - 50ms);
    EXPECT_LT(since(started), short_bounds.reply + bound_margin);
}
