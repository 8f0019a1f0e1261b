#include "core/pop3_client.h"

#include "core/fs.h"
#include "core/localstore.h"
#include "core/tls.h"

#include "support/bounded_child.h"
#include "support/fixtures.h"
#include "support/scripted_server.h"
#include "support/slow_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pop3_client;
namespace fx = test_fixtures;

namespace {

using namespace std::chrono_literals;

// The vault takes any 32 bytes; a fixed key spares the slow key derivation.
const vault::Key key = [] {
    vault::Key k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(0x40 + i);
    return k;
}();

std::vector<std::uint8_t> bytes(std::string_view text) { return { text.begin(), text.end() }; }
std::string text(const std::vector<std::uint8_t>& data) { return { data.begin(), data.end() }; }

accounts::Account scripted_account(const fx::ScriptedServer& server, bool leave_on_server = false)
{
    return fx::pop3_account({ "localhost", server.port(), true, "u", "p" }, leave_on_server);
}

// A temporary base directory for the local store of one test.
struct TempBase {
    const fx::TempDir temp { "pop3" };
    const std::string path = temp.path().string();
    std::string dir(const accounts::Account& account) const
    {
        return *localstore::account_dir(path, account.id);
    }
};

// The server side of a greeting and a successful login of user "u", password "p".
fx::Script logged_in(fx::Script rest)
{
    fx::Script script = { fx::send("+OK POP3 ready"), fx::expect("USER u"), fx::send("+OK"),
        fx::expect("PASS p"), fx::send("+OK logged in") };
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

fx::Script quit() { return { fx::expect("QUIT"), fx::send("+OK bye") }; }

fx::Script concat(std::initializer_list<fx::Script> parts)
{
    fx::Script script;
    for (const fx::Script& part : parts)
        script.insert(script.end(), part.begin(), part.end());
    return script;
}

fx::Script listing(std::initializer_list<std::string> lines)
{
    fx::Script script = { fx::expect("UIDL"), fx::send("+OK") };
    for (const std::string& line : lines)
        script.push_back(fx::send(line));
    script.push_back(fx::send("."));
    return script;
}

// RETR of `number`, answered with these message lines and the end line.
fx::Script retr(int number, std::initializer_list<std::string> lines)
{
    fx::Script script = { fx::expect("RETR " + std::to_string(number)), fx::send("+OK") };
    for (const std::string& line : lines)
        script.push_back(fx::send(line));
    script.push_back(fx::send("."));
    return script;
}

fx::Script dele(int number, std::string answer = "+OK")
{
    return { fx::expect("DELE " + std::to_string(number)), fx::send(std::move(answer)) };
}

const std::vector<std::string> login_lines = { "USER u", "PASS p" };

std::vector<std::string> with_login(std::vector<std::string> lines)
{
    lines.insert(lines.begin(), login_lines.begin(), login_lines.end());
    return lines;
}

template <class T> std::string error_of(const Result<T>& result)
{
    return result ? "<success>" : result.error();
}

// Collects what the retrieval loop hands to the store; fails the call numbered `fail_at`,
// and answers that the uids in `stored_meanwhile` were there already (another run's).
struct Collector {
    std::vector<detail::Fetched> fetched;
    int calls = 0;
    int fail_at = 0;
    std::set<std::string> stored_meanwhile;
    detail::StoreStep step()
    {
        return [this](const detail::Fetched& message) -> Result<localstore::Added> {
            if (++calls == fail_at)
                return fail("store failed");
            fetched.push_back(message);
            return stored_meanwhile.count(message.uid) ? localstore::Added::AlreadyStored
                                                       : localstore::Added::Stored;
        };
    }
};

}

TEST(Pop3HeadTexts, FromSubjectAndDate)
{
    struct Case {
        std::string headers;
        detail::HeadTexts expected;
    };
    const std::vector<Case> cases = {
        { "From: Ann Example <ann@example.org>\r\nSubject: Hello\r\n"
          "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n",
            { "Ann Example", "Hello", "2003-07-01T10:52:37+02:00" } },
        { "From: ann@example.org\r\nDate: Tue, 1 Jul 2003 10:52:37 +0000\r\n",
            { "ann@example.org", "", "2003-07-01T10:52:37Z" } },
        { "From: \"\" <ann@example.org>\r\nDate: Sat, 31 Dec 2005 23:05:09 -0530\r\n",
            { "ann@example.org", "", "2005-12-31T23:05:09-05:30" } },
        { "From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <j@example.org>\r\n"
          "Subject: =?utf-8?b?R3LDvMOfZQ==?=\r\n",
            { "Jürgen Müller", "Grüße", "" } },
        { "From: Team: Bob <bob@example.org>, c@example.org;\r\n", { "Bob", "", "" } },
        { "From: Nobody:;, Dora <dora@example.org>\r\n", { "Dora", "", "" } },
        // A display name counts also where the address is empty or missing.
        { "From: Ann Example <>\r\n", { "Ann Example", "", "" } },
        { "From: Ann Example\r\n", { "Ann Example", "", "" } },
        { "From: <>, b@example.org\r\n", { "", "", "" } },
        // A folded name is unfolded, its white space runs made one space.
        { "From: Ann\r\n  Example <ann@example.org>\r\n", { "Ann Example", "", "" } },
        { "Subject: no sender\r\nDate: not a date\r\n", { "", "no sender", "" } },
        { "", { "", "", "" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        EXPECT_EQ(detail::head_texts(bytes(c.headers + "\r\nbody\r\n")), c.expected);
    }
    EXPECT_EQ(detail::head_texts({}), detail::HeadTexts {});
    // Undeclared 8-bit bytes still give UTF-8 text, which the store's index requires.
    const detail::HeadTexts latin
        = detail::head_texts(bytes("From: J\xf6rg <j@x>\r\nSubject: Gr\xfc\xdf"
                                   "e\r\n\r\nx\r\n"));
    EXPECT_FALSE(latin.subject.empty());
    TempBase base;
    EXPECT_TRUE(localstore::add_message(
        key, base.path + "/pop3/a", "u", {}, latin.from, latin.subject, ""));
}

TEST(Pop3Scripted, StatAnswers)
{
    struct Case {
        std::string answer;
        std::uint32_t count;
    };
    const std::vector<Case> cases = {
        { "+OK 3 4096", 3 },
        { "+OK", 0 },
        { "+OK many messages", 0 },
        { "+OK 99999999999 1", 0 },
        { "+OK 4294967296", 0 },
        { "+OK 4294967295 0", 4294967295u },
        { "+OK +7 200", 7 },
        { "+OK + 200", 0 },
        { "+OK -1 200", 0 },
        { "+OK 12abc", 0 },
        { "+OK\t5\t100", 5 },
        { "+OK\xe3\x80\x80"
          "8 1",
            8 }, // an ideographic space is white space too
        { "+OKAY 2 20", 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        fx::ScriptedServer server(fx::ServerMode::Tls,
            logged_in(concat({ { fx::expect("STAT"), fx::send(c.answer) }, quit() })));
        const Result<Pop3Test> result = test_connection(scripted_account(server));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, (Pop3Test { true, c.count }));
        ASSERT_TRUE(server.wait());
        EXPECT_EQ(server.transcript(), with_login({ "STAT", "QUIT" }));
        EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    }
    EXPECT_EQ(json_record::to_json(Pop3Test { true, 3 }).dump(), R"({"count":3,"ok":true})");
}

TEST(Pop3Scripted, LoginAndStatFailures)
{
    struct Case {
        const char* name;
        fx::Script script;
        std::string error;
        std::vector<std::string> transcript; // never a QUIT
    };
    const std::vector<Case> cases = {
        { "greeting refused", { fx::send("-ERR maildrop busy") }, "POP3: -ERR maildrop busy", {} },
        { "user refused", { fx::send("+OK"), fx::expect("USER u"), fx::send("-ERR unknown") },
            "POP3: -ERR unknown", { "USER u" } },
        { "password refused",
            { fx::send("+OK"), fx::expect("USER u"), fx::send("+OK"), fx::expect("PASS p"),
                fx::send(" \t-ERR invalid password \t") },
            "POP3: -ERR invalid password", login_lines },
        { "lower-case ok", { fx::send("+ok hi") }, "POP3: +ok hi", {} },
        { "stat refused", logged_in({ fx::expect("STAT"), fx::send("-ERR later") }),
            "POP3: -ERR later", with_login({ "STAT" }) },
        { "closed before the greeting", { fx::close_connection() },
            "POP3-Verbindung unerwartet geschlossen", {} },
        { "closed after USER", { fx::send("+OK"), fx::expect("USER u"), fx::close_connection() },
            "POP3-Verbindung unerwartet geschlossen", { "USER u" } },
        { "greeting not UTF-8", { fx::send("+OK \xff\xfe") }, "stream did not contain valid UTF-8",
            {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ScriptedServer server(fx::ServerMode::Tls, c.script);
        EXPECT_EQ(error_of(test_connection(scripted_account(server))), c.error);
        ASSERT_TRUE(server.wait());
        EXPECT_EQ(server.transcript(), c.transcript);
    }
}

TEST(Pop3Scripted, TimeOutsAndCertificates)
{
    {
        fx::ScriptedServer server(fx::ServerMode::Silent, fx::Script {});
        EXPECT_EQ(error_of(detail::test_connection(scripted_account(server), 300ms)),
            "WouldBlock hit during handshake");
    }
    {
        // The answer to STAT never comes.
        fx::ScriptedServer server(fx::ServerMode::Tls, logged_in({ fx::expect("STAT") }));
        EXPECT_EQ(error_of(detail::test_connection(scripted_account(server), 300ms)),
            fs::os_error_text(EAGAIN));
    }
    {
        fx::ScriptedServer server(fx::ServerMode::TlsOtherName, logged_in({}));
        EXPECT_EQ(error_of(test_connection(scripted_account(server))).rfind("IO error: ", 0), 0u);
    }
}

TEST(Pop3Scripted, EndpointRules)
{
    // Without an endpoint of its own the account uses its IMAP host on port 995, never its
    // IMAP port (where a server would answer here).
    fx::ScriptedServer imap_port(fx::ServerMode::Tls, logged_in({}));
    accounts::Account account = scripted_account(imap_port);
    account.imap = { "127.0.0.1", imap_port.port(), true };
    account.pop3.reset();
    EXPECT_EQ(error_of(test_connection(account)), fs::os_error_text(ECONNREFUSED));

    // A plain endpoint is refused before any network work.
    account.pop3 = accounts::HostPort { "localhost", imap_port.port(), false };
    EXPECT_EQ(error_of(test_connection(account)), "POP3 bitte über TLS (Port 995) verwenden.");
    TempBase base;
    EXPECT_EQ(error_of(sync_to_store(account, key, base.path)),
        "POP3 bitte über TLS (Port 995) verwenden.");

    // A login name or password cannot add commands: refused before anything is sent.
    struct Case {
        std::string user;
        std::string pass;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "u\r\nDELE 1", "p", "Invalid character in input: '\\r'" },
        { "u", "p\nDELE 1", "Invalid character in input: '\\n'" },
        { "u", std::string("p\0x", 3), "Invalid character in input: '\\0'" },
    };
    for (const Case& c : cases) {
        account.pop3 = accounts::HostPort { "localhost", imap_port.port(), true };
        account.auth = { c.user, c.pass };
        EXPECT_EQ(error_of(test_connection(account)), c.error);
        EXPECT_EQ(error_of(sync_to_store(account, key, base.path)), c.error);
    }
    EXPECT_TRUE(imap_port.transcript().empty());
    EXPECT_FALSE(imap_port.wait(10ms)); // nobody connected
}

TEST(Pop3Scripted, ListingMessagesAndDeletion)
{
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in(concat({
            listing({ "1 aaa", "2 bbb", "x ccc", "4", "+3 ddd extra", "5\teee  ", "6 fff",
                "99999999999 ggg" }),
            retr(2, { "Subject: b", "", "..a", ".x", "..", "a\rb" }),
            dele(2, "-ERR locked"),
            { fx::expect("RETR 3"), fx::send("+OK"), fx::send_raw("L1\nL2\n\n.\n") },
            dele(3),
            retr(5, {}),
            dele(5),
            quit(),
        })));
    Collector collector;
    const Result<std::uint32_t> count
        = detail::fetch_new(scripted_account(server), { "aaa", "fff" }, true, collector.step(), 5s);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 3u);
    ASSERT_EQ(collector.fetched.size(), 3u);
    EXPECT_EQ(collector.fetched[0].uid, "bbb");
    EXPECT_EQ(text(collector.fetched[0].raw), "Subject: b\r\n\r\n.a\r\nx\r\n.\r\na\rb\r\n");
    EXPECT_EQ(collector.fetched[1].uid, "ddd");
    EXPECT_EQ(text(collector.fetched[1].raw), "L1\r\nL2\r\n\r\n");
    EXPECT_EQ(collector.fetched[2].uid, "eee");
    EXPECT_EQ(text(collector.fetched[2].raw), "");
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.transcript(),
        with_login({ "UIDL", "RETR 2", "DELE 2", "RETR 3", "DELE 3", "RETR 5", "DELE 5", "QUIT" }));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// A server listing one uid for several messages: only the first of them is retrieved (and
// deleted once stored); the others are neither retrieved nor deleted. Only what this run
// stored counts, while a message another run stored first is still deleted.
TEST(Pop3Scripted, RepeatedUidsFetchTheFirstAndLeaveTheRest)
{
    struct Case {
        const char* name;
        std::set<std::string> known;
        std::set<std::string> stored_meanwhile;
        bool delete_stored;
        fx::Script rest;
        std::vector<std::string> transcript;
        std::vector<std::string> fetched;
        std::uint32_t count;
    };
    const std::vector<Case> cases = {
        { "a new uid listed three times", {}, {}, true,
            concat({ listing({ "1 dup", "2 dup", "3 new", "4 dup" }), retr(1, { "first" }), dele(1),
                retr(3, { "new" }), dele(3), quit() }),
            { "UIDL", "RETR 1", "DELE 1", "RETR 3", "DELE 3", "QUIT" }, { "dup", "new" }, 2 },
        { "a stored uid listed twice", { "old" }, {}, true,
            concat({ listing({ "1 old", "2 x", "3 old" }), retr(2, { "x" }), dele(2), quit() }),
            { "UIDL", "RETR 2", "DELE 2", "QUIT" }, { "x" }, 1 },
        { "stored meanwhile by another run", {}, { "raced" }, true,
            concat({ listing({ "1 raced", "2 raced", "3 y" }), retr(1, { "r" }), dele(1),
                retr(3, { "y" }), dele(3), quit() }),
            { "UIDL", "RETR 1", "DELE 1", "RETR 3", "DELE 3", "QUIT" }, { "raced", "y" }, 1 },
        { "left on the server", {}, {}, false,
            concat({ listing({ "1 dup", "2 dup" }), retr(1, { "first" }), quit() }),
            { "UIDL", "RETR 1", "QUIT" }, { "dup" }, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ScriptedServer server(fx::ServerMode::Tls, logged_in(c.rest));
        Collector collector;
        collector.stored_meanwhile = c.stored_meanwhile;
        const Result<std::uint32_t> count = detail::fetch_new(
            scripted_account(server), c.known, c.delete_stored, collector.step(), 5s);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, c.count);
        std::vector<std::string> fetched;
        for (const detail::Fetched& message : collector.fetched)
            fetched.push_back(message.uid);
        EXPECT_EQ(fetched, c.fetched);
        ASSERT_TRUE(server.wait());
        EXPECT_EQ(server.transcript(), with_login(c.transcript));
        EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    }

    // Into the local store: the first message keeps the uid, and nothing is lost on the
    // server. The next run with the same listing fetches and deletes nothing.
    fx::ScriptedServer server(fx::ServerMode::Tls,
        std::vector<fx::Script> {
            logged_in(concat(
                { listing({ "1 dup", "2 dup" }), retr(1, { "Subject: one" }), dele(1), quit() })),
            logged_in(concat({ listing({ "1 dup", "2 dup" }), quit() })),
        });
    TempBase base;
    const accounts::Account account = scripted_account(server);
    EXPECT_EQ(*detail::sync_to_store(account, key, base.path, 5s), 1u);
    EXPECT_EQ(*detail::sync_to_store(account, key, base.path, 5s), 0u);
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.transcript(0), with_login({ "UIDL", "RETR 1", "DELE 1", "QUIT" }));
    EXPECT_EQ(server.transcript(1), with_login({ "UIDL", "QUIT" }));
    const std::vector<localstore::StoredHead> heads
        = localstore::list_heads(key, base.dir(account));
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].subject, "one");
}

TEST(Pop3Scripted, LeaveOnServerSendsNoDele)
{
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in(
            concat({ listing({ "1 a", "2 b" }), retr(1, { "A" }), retr(2, { "B" }), quit() })));
    TempBase base;
    const accounts::Account account = scripted_account(server, true);
    EXPECT_EQ(*detail::sync_to_store(account, key, base.path, 5s), 2u);
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.transcript(), with_login({ "UIDL", "RETR 1", "RETR 2", "QUIT" }));
    EXPECT_EQ(localstore::seen_uids(key, base.dir(account)), (std::set<std::string> { "a", "b" }));
}

TEST(Pop3Scripted, FailuresBeforeTheFirstRetrSendNoQuit)
{
    struct Case {
        const char* name;
        fx::Script rest;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "UIDL refused", { fx::expect("UIDL"), fx::send("-ERR no UIDL") }, "POP3: -ERR no UIDL" },
        { "listing not UTF-8", { fx::expect("UIDL"), fx::send("+OK"), fx::send("1 \xc3") },
            "stream did not contain valid UTF-8" },
        { "listing cut",
            { fx::expect("UIDL"), fx::send("+OK"), fx::send("1 a"), fx::close_connection() },
            "POP3-Verbindung unerwartet geschlossen" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ScriptedServer server(fx::ServerMode::Tls, logged_in(c.rest));
        Collector collector;
        EXPECT_EQ(
            error_of(detail::fetch_new(scripted_account(server), {}, true, collector.step(), 5s)),
            c.error);
        ASSERT_TRUE(server.wait());
        EXPECT_EQ(server.transcript(), with_login({ "UIDL" }));
        EXPECT_TRUE(collector.fetched.empty());
    }
}

TEST(Pop3Hostile, EndlessAnswersFailWithinBoundedMemory)
{
    struct Case {
        const char* name;
        fx::Script rest;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "a message without its end line",
            concat({ listing({ "1 a" }),
                { fx::expect("RETR 1"), fx::send("+OK"),
                    fx::send_repeated(std::string(998, 'x') + "\r\n") } }),
            "POP3-Nachricht größer als 256 MiB" },
        { "a listing without its end line",
            { fx::expect("UIDL"), fx::send("+OK"), fx::send_repeated("1 a\r\n") },
            "POP3-UIDL-Liste zu lang" },
        { "a listing of ever longer uids",
            { fx::expect("UIDL"), fx::send("+OK"),
                fx::send_repeated("1 " + std::string(60'000, 'u') + "\r\n") },
            "POP3-UIDL-Liste zu lang" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ScriptedServer server(fx::ServerMode::Tls, logged_in(c.rest));
        const fx::BoundedOutcome outcome = fx::run_bounded([&] {
            Collector collector;
            return error_of(
                detail::fetch_new(scripted_account(server), {}, true, collector.step(), 5s));
        });
        EXPECT_EQ(outcome.text, c.error);
        EXPECT_LT(outcome.elapsed, 30s * fx::slowdown);
        // The connection is dropped at once: no QUIT follows.
        ASSERT_TRUE(server.wait());
        for (const std::string& line : server.transcript())
            EXPECT_NE(line, "QUIT");
    }
}

TEST(Pop3Hostile, MemoryRunningOutIsAnErrorText)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reports a failed allocation instead of throwing";
#endif
    // A message within the size limit, but larger than the memory the child may take.
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in(concat({ listing({ "1 a" }),
            { fx::expect("RETR 1"), fx::send("+OK"),
                fx::send_repeated(std::string(998, 'x') + "\r\n", 150'000), fx::send(".") } })));
    const fx::BoundedOutcome outcome = fx::run_bounded(
        [&] {
            TempBase base;
            return error_of(sync_to_store(scripted_account(server), key, base.path));
        },
        std::size_t { 96 } << 20);
    EXPECT_EQ(outcome.text, "Nicht genug Arbeitsspeicher");
}

TEST(Pop3Scripted, RetrErrorStillSendsQuit)
{
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in(concat({ listing({ "1 a", "2 b", "3 c" }), retr(1, { "A" }), dele(1),
            { fx::expect("RETR 2"), fx::send("-ERR no such message") }, quit() })));
    TempBase base;
    const accounts::Account account = scripted_account(server);
    EXPECT_EQ(
        error_of(detail::sync_to_store(account, key, base.path, 5s)), "POP3: -ERR no such message");
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.transcript(), with_login({ "UIDL", "RETR 1", "DELE 1", "RETR 2", "QUIT" }));
    EXPECT_EQ(localstore::seen_uids(key, base.dir(account)), std::set<std::string> { "a" });
}

TEST(Pop3Scripted, StoreFailureStopsAndKeepsTheRestOnTheServer)
{
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in(concat({ listing({ "1 m1", "2 m2", "3 m3", "4 m4", "5 m5" }), retr(1, { "one" }),
            dele(1), retr(2, { "two" }), dele(2), retr(3, { "three" }), quit() })));
    Collector collector;
    collector.fail_at = 3;
    EXPECT_EQ(error_of(detail::fetch_new(scripted_account(server), {}, true, collector.step(), 5s)),
        "store failed");
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.transcript(),
        with_login({ "UIDL", "RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "QUIT" }));
    ASSERT_EQ(collector.fetched.size(), 2u);
}

TEST(Pop3Scripted, DroppedConnectionStoresNothingHalfAndDeletesNothing)
{
    // The first session drops in the middle of the second message: the first stays stored,
    // and no QUIT lets the server delete anything. The next run fetches the second again.
    fx::ScriptedServer server(fx::ServerMode::Tls,
        std::vector<fx::Script> {
            logged_in(
                concat({ listing({ "1 a", "2 b" }), retr(1, { "Subject: A", "", "a" }), dele(1),
                    { fx::expect("RETR 2"), fx::send("+OK"), fx::send("Subject: B"), fx::send(""),
                        fx::send_raw("half a li"), fx::close_connection() } })),
            logged_in(concat({ listing({ "1 a", "2 b" }), retr(2, { "Subject: B", "", "b" }),
                dele(2), quit() })),
        });
    TempBase base;
    const accounts::Account account = scripted_account(server);
    EXPECT_EQ(error_of(detail::sync_to_store(account, key, base.path, 5s)),
        "POP3-Verbindung unerwartet geschlossen");
    EXPECT_EQ(localstore::seen_uids(key, base.dir(account)), std::set<std::string> { "a" });

    EXPECT_EQ(*detail::sync_to_store(account, key, base.path, 5s), 1u);
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.transcript(0), with_login({ "UIDL", "RETR 1", "DELE 1", "RETR 2" }));
    EXPECT_EQ(server.transcript(1), with_login({ "UIDL", "RETR 2", "DELE 2", "QUIT" }));
    const std::vector<localstore::StoredHead> heads
        = localstore::list_heads(key, base.dir(account));
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].uid, "b");
    EXPECT_EQ(heads[0].subject, "B");
    EXPECT_EQ(text(*localstore::read_raw(key, base.dir(account), heads[0].num)),
        "Subject: B\r\n\r\nb\r\n");
}

// ---- Against the private Dovecot.

namespace {

struct DovecotUser {
    std::string name = fx::unique_user();
    accounts::Account account(bool leave_on_server = false) const
    {
        accounts::Account account = fx::pop3_account(fx::dovecot_pop3(name), leave_on_server);
        account.id = name;
        return account;
    }
    void seed(const std::string& message) const
    {
        const Result<void> seeded = fx::seed_message(name, "INBOX", message);
        ASSERT_TRUE(seeded) << seeded.error();
    }
};

std::string message(int serial, const std::string& from, const std::string& subject)
{
    return "From: " + from + "\r\nTo: someone@example.org\r\nSubject: " + subject
        + "\r\nDate: Tue, 1 Jul 2003 10:52:3" + std::to_string(serial % 10)
        + " +0200\r\nMessage-ID: <" + std::to_string(serial)
        + "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
          "Line one\r\n.leading dot\r\n..two dots\r\n.\r\n\r\ntrailing \r\n";
}

// Runs a synchronisation in a child process, so that what the parent reads afterwards can
// only have come from the disk; gives its count, or -1 when it failed.
int sync_in_child(const accounts::Account& account, const std::string& base)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const Result<std::uint32_t> count = sync_to_store(account, key, base);
        ::_exit(count ? static_cast<int>(*count) : 255);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    return code == 255 ? -1 : code;
}

}

TEST(Pop3Dovecot, SyncStoresExactBytesAndDeletesOnTheServer)
{
    DovecotUser user;
    const std::vector<std::string> sent = {
        message(1, "Ann Example <ann@example.org>", "First"),
        message(2, "bob@example.org", "=?utf-8?q?Gr=C3=BC=C3=9Fe?="),
        message(3, "\"Carla\" <carla@example.org>", "Third"),
    };
    for (const std::string& m : sent)
        user.seed(m);
    TempBase base;
    const accounts::Account account = user.account();
    EXPECT_EQ(*test_connection(account), (Pop3Test { true, 3 }));

    EXPECT_EQ(sync_in_child(account, base.path), 3);

    const std::string dir = base.dir(account);
    const std::vector<localstore::StoredHead> heads = localstore::list_heads(key, dir);
    ASSERT_EQ(heads.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> texts
        = { { "Carla", "Third" }, { "bob@example.org", "Grüße" }, { "Ann Example", "First" } };
    for (std::size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heads[i].num, 2 - i); // most recently stored first
        EXPECT_EQ(heads[i].from, texts[i].first);
        EXPECT_EQ(heads[i].subject, texts[i].second);
        EXPECT_EQ(heads[i].date, "2003-07-01T10:52:3" + std::to_string(3 - i) + "+02:00");
        EXPECT_FALSE(heads[i].seen || heads[i].flagged);
        EXPECT_EQ(text(*localstore::read_raw(key, dir, heads[i].num)), sent[2 - i]);
    }
    EXPECT_EQ(*test_connection(account), (Pop3Test { true, 0 }));
    EXPECT_EQ(*sync_to_store(account, key, base.path), 0u);
}

TEST(Pop3Dovecot, LeaveOnServerFetchesEachMessageOnce)
{
    DovecotUser user;
    user.seed(message(1, "a@example.org", "One"));
    user.seed(message(2, "b@example.org", "Two"));
    TempBase base;
    const accounts::Account account = user.account(true);
    EXPECT_EQ(*sync_to_store(account, key, base.path), 2u);
    EXPECT_EQ(*sync_to_store(account, key, base.path), 0u);
    EXPECT_EQ(*test_connection(account), (Pop3Test { true, 2 }));

    // A message deleted locally comes back under a new number while the server keeps it.
    const std::string dir = base.dir(account);
    ASSERT_TRUE(localstore::remove(key, dir, 0));
    EXPECT_EQ(*sync_to_store(account, key, base.path), 1u);
    const std::vector<localstore::StoredHead> heads = localstore::list_heads(key, dir);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].num, 2u);
    EXPECT_EQ(heads[0].subject, "One");
}

TEST(Pop3Dovecot, MarksDuringASyncAreKept)
{
    DovecotUser user;
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(message(i, "a@example.org", "M" + std::to_string(i)));
    ASSERT_TRUE(fx::seed_maildir(user.name, "INBOX", many));
    TempBase base;
    const accounts::Account account = user.account();
    const std::string dir = base.dir(account);

    // The user marks every message as soon as it shows up while the synchronisation runs.
    std::atomic<bool> done { false };
    std::thread marker([&] {
        std::set<std::uint64_t> marked;
        while (marked.size() < many.size()) {
            for (const localstore::StoredHead& head : localstore::list_heads(key, dir))
                if (!marked.count(head.num) && localstore::set_seen(key, dir, head.num, true)
                    && localstore::set_flagged(key, dir, head.num, true))
                    marked.insert(head.num);
            if (done && localstore::list_heads(key, dir).size() == marked.size())
                break;
        }
    });
    const Result<std::uint32_t> count = sync_to_store(account, key, base.path);
    done = true;
    marker.join();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, many.size());
    const std::vector<localstore::StoredHead> heads = localstore::list_heads(key, dir);
    ASSERT_EQ(heads.size(), many.size());
    for (const localstore::StoredHead& head : heads)
        EXPECT_TRUE(head.seen && head.flagged) << head.uid;
}

TEST(Pop3Dovecot, WrongPassword)
{
    DovecotUser user;
    accounts::Account account = user.account();
    account.auth.pass = "wrong";
    const Result<Pop3Test> result = test_connection(account);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("POP3: -ERR", 0), 0u) << result.error();
}

namespace {

using fx::short_bounds;

std::string synced(const accounts::Account& account)
{
    Collector collector;
    return error_of(detail::fetch_new(account, {}, true, collector.step(), 5s));
}

std::string tested(const accounts::Account& account)
{
    return error_of(detail::test_connection(account, 5s));
}

}

TEST(Pop3Bounds, SlowServersEndWithinTheirBounds)
{
    struct Case {
        const char* name;
        fx::Script script;
        std::function<std::string(const accounts::Account&)> operation;
        std::chrono::milliseconds bound;
    };
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += "line\r\n";
    const auto four_times = [](const std::string& line) { return line + line + line + line; };
    const fx::Script retr_1 = { fx::expect("UIDL"), fx::send("+OK"), fx::send("1 aaa"),
        fx::send("."), fx::expect("RETR 1") };
    const std::vector<Case> cases = {
        { "greeting dripped", { fx::send_paced("+OK POP3 ready\r\n", 1, 100ms) }, tested,
            short_bounds.reply },
        { "answer to RETR dripped",
            logged_in(concat({ retr_1, { fx::send_paced("+OK 600 octets\r\n", 1, 100ms) } })),
            synced, short_bounds.reply },
        // 75 bytes a window, in lines that each arrive within any per-read time-out.
        { "message dripped",
            logged_in(concat({ retr_1, { fx::send("+OK"), fx::send_paced(lines, 5, 20ms) } })),
            synced, short_bounds.data_window },
        // Far above the least pace, also when a loaded machine stretches the server's
        // pauses: only the bound of the whole connection ends them.
        { "listing lines without end",
            logged_in({ fx::expect("UIDL"), fx::send("+OK"),
                fx::send_every(four_times("1 a-uid-of-some-forty-characters-in-all\r\n"), 5ms) }),
            synced, short_bounds.operation },
        { "message lines without end",
            logged_in(concat({ retr_1,
                { fx::send("+OK"),
                    fx::send_every(
                        four_times("a message line of some forty characters\r\n"), 5ms) } })),
            synced, short_bounds.operation },
    };
    tls::detail::ScopedBounds bounds(short_bounds);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = fx::check_ends_within(
            fx::ServerMode::Tls, c.script,
            [&](std::uint16_t port) {
                return c.operation(fx::pop3_account({ "localhost", port, true, "u", "p" }));
            },
            std::string(tls::text_too_slow), c.bound);
        // Closed without QUIT, so the server deletes nothing.
        for (const auto& line : sent)
            EXPECT_NE(line, "QUIT");
    }
}

TEST(Pop3Bounds, StalledServersRunIntoTheReadTimeOut)
{
    // The bounds as they are: only the per-read time-out can end these.
    const std::vector<std::pair<const char*, fx::Script>> cases = {
        { "after the greeting", { fx::send("+OK POP3 ready"), fx::expect("USER u") } },
        { "inside a message",
            logged_in({ fx::expect("UIDL"), fx::send("+OK"), fx::send("1 aaa"), fx::send("."),
                fx::expect("RETR 1"), fx::send("+OK"), fx::send_raw("From: a@b\r\nSubj") }) },
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        fx::ScriptedServer server(fx::ServerMode::Tls, script);
        const auto started = std::chrono::steady_clock::now();
        Collector collector;
        EXPECT_EQ(error_of(detail::fetch_new(
                      scripted_account(server), {}, true, collector.step(), 300ms)),
            fs::os_error_text(EAGAIN));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + fx::bound_margin);
        EXPECT_TRUE(collector.fetched.empty());
    }
}

TEST(Pop3Bounds, ALargeMessageAtASteadyRateArrives)
{
    // 32 KiB a window, for several windows and longer than a reply may take: a big message
    // on a slow link, scaled down.
    std::string message;
    while (message.size() < 128 * 1024)
        message += std::string(78, 'm') + "\r\n";
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in(concat({ { fx::expect("UIDL"), fx::send("+OK"), fx::send("1 big"), fx::send("."),
                               fx::expect("RETR 1"), fx::send("+OK"),
                               fx::send_paced(message + ".\r\n", 2048, 20ms) },
            quit() })));
    tls::detail::ScopedBounds bounds(fx::steady_bounds);
    Collector collector;
    const auto count = detail::fetch_new(scripted_account(server), {}, false, collector.step(), 5s);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1u);
    ASSERT_EQ(collector.fetched.size(), 1u);
    EXPECT_EQ(text(collector.fetched.front().raw), message);
}
