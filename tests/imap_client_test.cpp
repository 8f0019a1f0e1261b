#include "core/imap_client.h"
#include "core/tls.h"

#include "support/bounded_child.h"
#include "support/fixtures.h"
#include "support/scripted_server.h"
#include "support/slow_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace imap_client;
namespace fx = test_fixtures;

namespace {

// Logs in as a fresh Dovecot user of the running test.
struct DovecotUser {
    std::string name = fx::unique_user();
    accounts::Account account = fx::imap_account(fx::dovecot_imap(name));

    std::string login_line() const
    {
        return "a1 LOGIN \"" + name + "\" \"" + fx::dovecot().password + "\"";
    }

    void seed(const std::string& mailbox, const std::string& message) const
    {
        auto seeded = fx::seed_message(name, mailbox, message);
        ASSERT_TRUE(seeded) << seeded.error();
    }
};

std::string message(const std::string& from, const std::string& subject, const std::string& body)
{
    static int serial = 0;
    return "From: " + from + "\r\nTo: someone@example.org\r\nSubject: " + subject
        + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0100\r\nMessage-ID: <" + std::to_string(++serial)
        + "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        + body + "\r\n";
}

std::vector<std::uint32_t> uids_of(const std::vector<MsgHead>& heads)
{
    std::vector<std::uint32_t> uids;
    for (const auto& head : heads)
        uids.push_back(head.uid);
    return uids;
}

const MsgHead* head_with_uid(const std::vector<MsgHead>& heads, std::uint32_t uid)
{
    auto found = std::find_if(
        heads.begin(), heads.end(), [&](const MsgHead& head) { return head.uid == uid; });
    return found == heads.end() ? nullptr : &*found;
}

// The scripted server's side of a greeting and a successful LOGIN of user "u", password "p".
fx::Script logged_in(fx::Script rest)
{
    fx::Script script = { fx::send("* OK ready"), fx::expect("a1 LOGIN \"u\" \"p\""),
        fx::reply_tagged("OK Logged in") };
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

accounts::Account scripted_account(
    const fx::ScriptedServer& server, const std::string& user = "u", const std::string& pass = "p")
{
    return fx::imap_account({ "localhost", server.port(), true, user, pass });
}

std::string error_of(const Result<TestResult>& result) { return result ? "" : result.error(); }

// One conversation with the scripted server: its side, and the error the operation gives.
struct ScriptCase {
    const char* name;
    fx::Script script;
    std::function<std::string(const accounts::Account&)> operation;
    std::string error;
};

std::string tested(const accounts::Account& account) { return error_of(test_connection(account)); }

std::string listed(const accounts::Account& account)
{
    auto result = list_messages(account, "INBOX", 40);
    return result ? std::string() : result.error();
}

}

// Pure parts first: role detection, the keyword filter and building heads.

TEST(ImapRoles, AttributesThenNames)
{
    struct Case {
        std::vector<std::string> attributes;
        std::string name;
        std::string role;
    };
    const std::vector<Case> cases = {
        { { "\\Sent" }, "Gesendete Objekte", "sent" },
        { { "\\Archive" }, "Archive", "archive" },
        { { "\\HasNoChildren", "\\Trash" }, "Bin", "trash" },
        { { "\\Junk", "\\Trash" }, "X", "junk" },
        { { "\\DRAFTS" }, "X", "drafts" },
        { { "\\HasChildren", "\\All", "\\Flagged" }, "Stuff", "" },
        { {}, "Sent Items", "sent" },
        { {}, "INBOX.Spam", "junk" },
        { {}, "Archives", "archive" },
        { {}, "Gelöschte Elemente", "trash" },
        { {}, "INBOX", "inbox" },
        { {}, "inbox", "inbox" },
        { {}, "INBOX.Drafts", "drafts" },
        { {}, "INBOX.Work", "" },
        { {}, "Presentations", "sent" },
        { {}, "GELÖSCHT", "" },
        { {}, "Entwürfe", "" },
        { {}, "Entwurf", "drafts" },
        { {}, "Papierkorb", "trash" },
        { {}, "Deleted Items", "" },
        { { "\\HasNoChildren" }, "Gesendet", "sent" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(role_of(c.attributes, c.name), c.role) << c.name;
}

TEST(ImapKeywords, FilterKeepsLettersDigitsDashAndUnderscore)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "Wichtig", "Wichtig" },
        { "Wich tig", "Wichtig" },
        { "\\Seen", "Seen" },
        { "Schön", "Schön" },
        { "a-b_c.d(e)\"f\"", "a-b_cdef" },
        { "Ⅻ½٣", "Ⅻ½٣" }, // Nl, No and Nd digits
        { " !?*%", "" },
        { "\r\n\t", "" },
        { std::string("a\xff"
                      "b\xc3",
              4),
            "ab" },
    };
    for (const auto& [keyword, filtered] : cases)
        EXPECT_EQ(filter_keyword(keyword), filtered) << keyword;
}

TEST(ImapHeads, FromFetchAnswers)
{
    using imap_parser::Address;
    auto fetch_with = [](std::vector<Address> from, std::vector<std::string> flags) {
        imap_parser::Fetch fetch;
        fetch.uid = 7;
        fetch.flags = std::move(flags);
        imap_parser::Envelope envelope;
        envelope.subject = "=?utf-8?q?Gr=C3=BC=C3=9Fe?=";
        envelope.date = "Mon, 1 Jan 2024 10:00:00 +0100";
        envelope.from = std::move(from);
        fetch.envelope = envelope;
        return fetch;
    };
    auto address = [](std::optional<std::string> name, std::optional<std::string> mailbox,
                       std::optional<std::string> host) {
        Address out;
        out.name = std::move(name);
        out.mailbox = std::move(mailbox);
        out.host = std::move(host);
        return out;
    };

    auto named = head_from_fetch(fetch_with({ address("Anna", "anna", "example.org") }, {}));
    EXPECT_EQ(named.uid, 7u);
    EXPECT_EQ(named.from, "Anna");
    EXPECT_EQ(named.from_email, "anna@example.org");
    EXPECT_EQ(named.subject, "Grüße");
    EXPECT_EQ(named.date, "Mon, 1 Jan 2024 10:00:00 +0100");

    for (auto name : { std::optional<std::string> {}, std::optional<std::string> { "" } }) {
        auto unnamed = head_from_fetch(fetch_with({ address(name, "bob", "example.org") }, {}));
        EXPECT_EQ(unnamed.from, "bob@example.org");
        EXPECT_EQ(unnamed.from_email, "bob@example.org");
    }
    auto blank = head_from_fetch(fetch_with({ address(" ", "c", "d") }, {}));
    EXPECT_EQ(blank.from, " ");

    auto group = head_from_fetch(fetch_with({ address({}, "undisclosed-recipients", {}) }, {}));
    EXPECT_EQ(group.from_email, "undisclosed-recipients");
    auto no_mailbox = head_from_fetch(fetch_with({ address({}, {}, "host") }, {}));
    EXPECT_EQ(no_mailbox.from_email, "");
    EXPECT_EQ(no_mailbox.from, "");

    auto nil_from = head_from_fetch(fetch_with({}, {}));
    EXPECT_EQ(nil_from.from, "");
    EXPECT_EQ(nil_from.from_email, "");
    EXPECT_EQ(nil_from.subject, "Grüße");

    auto only_first
        = head_from_fetch(fetch_with({ address("A", "a", "x"), address("B", "b", "y") }, {}));
    EXPECT_EQ(only_first.from, "A");

    auto flagged = head_from_fetch(
        fetch_with({}, { "\\Seen", "\\Deleted", "$Forwarded", "Work", "\\Draft", "\\Recent" }));
    EXPECT_TRUE(flagged.seen);
    EXPECT_FALSE(flagged.answered);
    EXPECT_FALSE(flagged.flagged);
    EXPECT_EQ(flagged.keywords, (std::vector<std::string> { "$Forwarded", "Work" }));

    auto all = head_from_fetch(fetch_with({}, { "\\Answered", "\\Flagged" }));
    EXPECT_TRUE(all.answered && all.flagged && !all.seen);

    imap_parser::Fetch bare;
    auto empty = head_from_fetch(bare);
    EXPECT_EQ(empty, MsgHead {});

    auto invalid = fetch_with({ address(std::string("J\xfcrg"), "j", "x") }, {});
    invalid.envelope->subject = std::string("a\xc3(b\xe2\x82", 6);
    auto replaced = head_from_fetch(invalid);
    EXPECT_EQ(replaced.from, "J\xef\xbf\xbdrg");
    EXPECT_EQ(replaced.subject, "a\xef\xbf\xbd(b\xef\xbf\xbd");
}

TEST(ImapHeads, EncodedWordsOfSubjectAndNameAreDecoded)
{
    struct Case {
        const char* name;
        std::string raw;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        { "Q word and plain text", "=?utf-8?q?T=C3=A4gliche?= Zusammenfassung",
            "Tägliche Zusammenfassung" },
        { "plain text and Q word", "Hans =?utf-8?q?M=C3=BCller?=", "Hans Müller" },
        { "B word", "=?UTF-8?B?R3LDvMOfZQ==?=", "Grüße" },
        { "ISO-8859-1", "=?iso-8859-1?q?J=FCrg?=", "Jürg" },
        { "adjacent words join", "=?utf-8?q?Gr=C3=BC?= =?utf-8?q?=C3=9Fe?=", "Grüße" },
        { "raw UTF-8 beside a word", "Grüße =?utf-8?q?T=C3=A4gliche?=", "Grüße Tägliche" },
        { "raw UTF-8 exactly as sent", "  Grüße\taus  Zürich ", "  Grüße\taus  Zürich " },
        { "no word, only its marks", "Preis =? 5 ?=", "Preis =? 5 ?=" },
        { "an invalid raw byte beside a word", "\xff =?utf-8?q?=C3=A4?=", "\xEF\xBF\xBD ä" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imap_parser::Fetch fetch;
        fetch.uid = 3;
        imap_parser::Envelope envelope;
        envelope.subject = c.raw;
        envelope.date = "=?utf-8?q?Mon?=, 1 Jan 2024";
        imap_parser::Address sender;
        sender.name = c.raw;
        sender.mailbox = "=?utf-8?q?a?=";
        sender.host = "example.org";
        envelope.from = { sender };
        fetch.envelope = envelope;
        auto head = head_from_fetch(fetch);
        EXPECT_EQ(head.subject, c.decoded);
        EXPECT_EQ(head.from, c.decoded);
        // Addresses and the date are no header text: they stay as sent.
        EXPECT_EQ(head.from_email, "=?utf-8?q?a?=@example.org");
        EXPECT_EQ(head.date, "=?utf-8?q?Mon?=, 1 Jan 2024");
    }

    // A name that decodes to nothing gives way to the address, as an empty one does.
    imap_parser::Fetch fetch;
    imap_parser::Envelope envelope;
    imap_parser::Address sender;
    sender.name = "=?utf-8?q?"
                  "?="; // an empty "Q" word
    sender.mailbox = "leer";
    sender.host = "example.org";
    envelope.from = { sender };
    fetch.envelope = envelope;
    EXPECT_EQ(head_from_fetch(fetch).from, "leer@example.org");
}

// Against the scripted fake server: what a real server does not show.

TEST(ImapScripted, FailuresOfCommands)
{
    using Case = ScriptCase;
    const auto test = tested;
    const auto list = listed;
    auto select_ok = fx::Script { fx::expect("a2 SELECT \"INBOX\""), fx::send("* 1 EXISTS"),
        fx::reply_tagged("OK [READ-WRITE] Select completed") };
    auto after_select = [&](fx::Script rest) {
        fx::Script script = select_ok;
        script.insert(script.end(), rest.begin(), rest.end());
        return logged_in(script);
    };
    std::vector<Case> cases;
    cases.push_back({ "NO without text",
        { fx::send("* OK ready"), fx::expect("a1 LOGIN \"u\" \"p\""), fx::reply_tagged("NO") },
        test, "No Response: no explanation given" });
    cases.push_back({ "NO with code and text",
        { fx::send("* OK ready"), fx::expect("a1 LOGIN \"u\" \"p\""),
            fx::reply_tagged("NO [AUTHENTICATIONFAILED] Authentication failed.") },
        test, "No Response: Authentication failed." });
    cases.push_back({ "BAD",
        logged_in(
            { fx::expect("a2 CAPABILITY"), fx::reply_tagged("BAD [CLIENTBUG] Unknown command") }),
        test, "Bad Response: Unknown command" });
    cases.push_back(
        { "BAD without text", logged_in({ fx::expect("a2 CAPABILITY"), fx::reply_tagged("BAD") }),
            test, "Bad Response: no explanation given" });
    cases.push_back({ "CAPABILITY answer without data",
        logged_in({ fx::expect("a2 CAPABILITY"), fx::reply_tagged("OK Capability completed.") }),
        test, "Unable to parse status response" });
    cases.push_back({ "CAPABILITY without any capability",
        logged_in(
            { fx::expect("a2 CAPABILITY"), fx::send("* CAPABILITY"), fx::reply_tagged("OK") }),
        test, "Unable to parse status response" });
    cases.push_back(
        { "closed before the greeting", { fx::close_connection() }, test, "Connection Lost" });
    cases.push_back({ "closed in the greeting",
        { fx::send_raw("* OK rea"), fx::close_connection() }, test, "Connection Lost" });
    cases.push_back({ "BYE then close",
        logged_in({ fx::expect("a2 SELECT \"INBOX\""), fx::send("* BYE Server shutting down"),
            fx::close_connection() }),
        list, "Connection Lost" });
    cases.push_back({ "SEARCH data answering SELECT",
        logged_in({ fx::expect("a2 SELECT \"INBOX\""), fx::send("* SEARCH 1 2"),
            fx::reply_tagged("OK") }),
        list, "Encountered unexpected parse response" });
    cases.push_back({ "LIST data answering SEARCH",
        after_select({ fx::expect("a3 UID SEARCH ALL"), fx::send("* LIST () \"/\" INBOX"),
            fx::reply_tagged("OK") }),
        list, "Encountered unexpected parse response" });
    cases.push_back({ "an answer kind without a form",
        after_select({ fx::expect("a3 UID SEARCH ALL"), fx::send("* ENABLED UTF8=ACCEPT"),
            fx::reply_tagged("OK") }),
        list, "Encountered unexpected parse response" });
    cases.push_back({ "PREAUTH after login",
        logged_in({ fx::expect("a2 CAPABILITY"), fx::send("* PREAUTH x"), fx::reply_tagged("OK") }),
        test, "Encountered unexpected parse response" });
    cases.push_back({ "continuation request out of place",
        logged_in({ fx::expect("a2 CAPABILITY"), fx::send("+ go on") }), test,
        "Encountered unexpected parse response" });
    cases.push_back({ "completion of another tag",
        logged_in({ fx::expect("a2 CAPABILITY"), fx::send("a7 OK done") }), test,
        "Encountered unexpected parse response" });
    cases.push_back({ "an answer that does not parse",
        after_select(
            { fx::expect("a3 UID SEARCH ALL"), fx::send("* SEARCH 1 x"), fx::reply_tagged("OK") }),
        list, "Unable to parse status response" });
    cases.push_back({ "FETCH with UID 0",
        after_select({ fx::expect("a3 UID SEARCH ALL"), fx::send("* SEARCH 5"),
            fx::reply_tagged("OK"), fx::expect("a4 UID FETCH 5 (UID FLAGS ENVELOPE)"),
            fx::send("* 1 FETCH (UID 0)"), fx::reply_tagged("OK") }),
        list, "Unable to parse status response" });
    cases.push_back({ "closed inside a literal",
        after_select({ fx::expect("a3 UID SEARCH ALL"), fx::send("* SEARCH 5"),
            fx::reply_tagged("OK"), fx::expect("a4 UID FETCH 5 (UID FLAGS ENVELOPE)"),
            fx::send_raw("* 1 FETCH (UID 5 ENVELOPE (NIL {10}\r\nabc"), fx::close_connection() }),
        list, "Connection Lost" });

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ScriptedServer server(fx::ServerMode::Tls, c.script);
        EXPECT_EQ(c.operation(scripted_account(server)), c.error);
        ASSERT_TRUE(server.wait());
        EXPECT_TRUE(server.errors().empty()) << server.errors().front();
        // A failed command ends the session without LOGOUT.
        for (const auto& line : server.transcript())
            EXPECT_EQ(line.find("LOGOUT"), std::string::npos) << line;
    }
}

TEST(ImapHostile, EndlessAnswersFailWithinBoundedMemory)
{
    using namespace std::chrono_literals;
    using Case = ScriptCase;
    const auto test = tested;
    const auto list = listed;
    auto folders = [](const accounts::Account& account) {
        auto result = list_mailboxes(account);
        return result ? std::string() : result.error();
    };
    auto remove = [](const accounts::Account& account) {
        auto result = delete_message(account, "INBOX", 5);
        return result ? std::string() : result.error();
    };
    auto selected = [](fx::Script rest) {
        fx::Script script = { fx::expect("a2 SELECT \"INBOX\""), fx::reply_tagged("OK") };
        script.insert(script.end(), rest.begin(), rest.end());
        return logged_in(script);
    };
    // The FETCH of list_messages for UID 5, answered with `answers`.
    auto fetching = [&](fx::Script answers) {
        fx::Script script = { fx::expect("a3 UID SEARCH ALL"), fx::send("* SEARCH 5"),
            fx::reply_tagged("OK"), fx::expect("a4 UID FETCH 5 (UID FLAGS ENVELOPE)") };
        script.insert(script.end(), answers.begin(), answers.end());
        return selected(script);
    };
    const std::string kilobyte(1000, 'x');
    fx::Script four_big_answers;
    for (int i = 0; i < 4; ++i)
        four_big_answers.insert(four_big_answers.end(),
            { fx::send_raw("* 1 FETCH (UID 5 BODY[] {100000000}\r\n"),
                fx::send_repeated(kilobyte, 100'000), fx::send(")") });
    std::string million_numbers = "* SEARCH";
    for (int i = 0; i < 1'000'000; ++i)
        million_numbers += " 7";
    const std::vector<Case> cases = {
        { "a literal larger than any message",
            fetching({ fx::send_raw("* 1 FETCH (UID 5 ENVELOPE (NIL {4000000000}\r\n"),
                fx::send_repeated(kilobyte) }),
            list, "IMAP-Antwort zu groß" },
        { "literals of one answer larger than a message together",
            fetching({ fx::send_raw("* 1 FETCH (UID 5 BODY[] {200000000}\r\n"),
                fx::send_repeated(kilobyte, 200'000), fx::send_raw(" BODY[1] {100000000}\r\n"),
                fx::send_repeated(kilobyte) }),
            list, "IMAP-Antwort zu groß" },
        { "answers to one command larger than a message and a line together",
            fetching(four_big_answers), list, "IMAP-Antwort zu groß" },
        { "an answer line without end",
            selected({ fx::send_raw("* OK "), fx::send_repeated(kilobyte) }), list,
            "IMAP-Antwortzeile zu lang" },
        { "a greeting without end", { fx::send_raw("* OK "), fx::send_repeated(kilobyte) }, test,
            "IMAP-Antwortzeile zu lang" },
        { "SEARCH numbers without end",
            selected(
                { fx::expect("a3 UID SEARCH ALL"), fx::send_repeated(million_numbers + "\r\n") }),
            list, "IMAP-Antwort mit zu vielen Einträgen" },
        { "LIST answers without end",
            logged_in(
                { fx::expect("a2 LIST \"\" *"), fx::send_repeated("* LIST () \"/\" Ordner\r\n") }),
            folders, "IMAP-Antwort mit zu vielen Einträgen" },
        { "FETCH answers without end",
            fetching({ fx::send_repeated("* 1 FETCH (UID 5 FLAGS ())\r\n") }), list,
            "IMAP-Antwort mit zu vielen Einträgen" },
        // Answers no caller reads are not kept: a big EXPUNGE is not an endless listing.
        { "an EXPUNGE of more messages than kept answers",
            selected({ fx::expect("a3 UID STORE 5 +FLAGS (\\Deleted)"), fx::reply_tagged("OK"),
                fx::expect("a4 EXPUNGE"), fx::send_repeated("* 1 EXPUNGE\r\n", 600'000),
                fx::reply_tagged("OK"), fx::expect("a5 LOGOUT"), fx::reply_tagged("OK") }),
            remove, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ScriptedServer server(fx::ServerMode::Tls, c.script);
        const fx::BoundedOutcome outcome
            = fx::run_bounded([&] { return c.operation(scripted_account(server)); });
        EXPECT_EQ(outcome.text, c.error);
        EXPECT_LT(outcome.elapsed, 30s * fx::slowdown);
        ASSERT_TRUE(server.wait());
        if (!c.error.empty()) {
            for (const auto& line : server.transcript())
                EXPECT_EQ(line.find("LOGOUT"), std::string::npos) << line;
        }
    }
}

namespace {

// A FETCH answer of the list's form for `uid` with `subject`.
std::string head_answer(
    std::uint32_t uid, const std::string& subject, const std::string& flags = "")
{
    return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags
        + ") ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0100\" \"" + subject
        + "\" ((\"Anna\" NIL \"anna\" \"example.org\")) NIL NIL NIL NIL NIL NIL \"<"
        + std::to_string(uid) + "@example.org>\"))";
}

std::vector<std::string> subjects_of(const std::vector<MsgHead>& heads)
{
    std::vector<std::string> subjects;
    for (const auto& head : heads)
        subjects.push_back(std::to_string(head.uid) + " " + head.subject);
    return subjects;
}

}

TEST(ImapScripted, ListsHoldOnlyTheMessagesAskedFor)
{
    struct Case {
        const char* name;
        fx::Script answers; // to UID FETCH 9,7 (UID FLAGS ENVELOPE)
        std::vector<std::string> heads;
    };
    const std::vector<Case> cases = {
        { "the answers asked for",
            { fx::send(head_answer(9, "neun")), fx::send(head_answer(7, "sieben")) },
            { "9 neun", "7 sieben" } },
        { "in ascending order",
            { fx::send(head_answer(7, "sieben")), fx::send(head_answer(9, "neun")) },
            { "9 neun", "7 sieben" } },
        // RFC 3501 7.4.2: another client changed a flag.
        { "an unsolicited flag update",
            { fx::send(head_answer(9, "neun")), fx::send("* 7 FETCH (FLAGS (\\Seen))"),
                fx::send(head_answer(7, "sieben")), fx::send("* 2 FETCH (UID 4 FLAGS (\\Seen))") },
            { "9 neun", "7 sieben" } },
        { "a flag update for a UID asked for",
            { fx::send("* 9 FETCH (UID 9 FLAGS (\\Seen))"), fx::send(head_answer(9, "neun")),
                fx::send(head_answer(7, "sieben")) },
            { "9 neun", "7 sieben" } },
        { "a UID twice",
            { fx::send(head_answer(9, "neun")), fx::send(head_answer(9, "nochmal")),
                fx::send(head_answer(7, "sieben")), fx::send(head_answer(7, "wieder")) },
            { "9 neun", "7 sieben" } },
        { "a UID not asked for",
            { fx::send(head_answer(4, "vier")), fx::send(head_answer(7, "sieben")) },
            { "7 sieben" } },
        { "no answer with an envelope", { fx::send("* 9 FETCH (UID 9 FLAGS ())") }, {} },
        // The messages were deleted in the meantime.
        { "no answer at all", {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool searching : { false, true }) {
            fx::Script script = { fx::expect("a2 SELECT \"INBOX\""), fx::reply_tagged("OK"),
                fx::expect(searching ? "a3 UID SEARCH TEXT \"Wort\"" : "a3 UID SEARCH ALL"),
                fx::send("* SEARCH 4 9 7"), fx::reply_tagged("OK"),
                fx::expect("a4 UID FETCH 9,7 (UID FLAGS ENVELOPE)") };
            script.insert(script.end(), c.answers.begin(), c.answers.end());
            script.insert(script.end(),
                { fx::reply_tagged("OK Fetch completed."), fx::expect("a5 LOGOUT"),
                    fx::reply_tagged("OK") });
            fx::ScriptedServer server(fx::ServerMode::Tls, logged_in(script));
            auto account = scripted_account(server);
            auto heads = searching ? imap_client::search(account, "INBOX", "Wort", 2)
                                   : list_messages(account, "INBOX", 2);
            ASSERT_TRUE(heads) << heads.error();
            EXPECT_EQ(subjects_of(*heads), c.heads);
            // Flags come from the answer that made the head.
            for (const auto& head : *heads)
                EXPECT_FALSE(head.seen) << head.uid;
            ASSERT_TRUE(server.wait());
            EXPECT_TRUE(server.errors().empty()) << server.errors().front();
        }
    }
}

TEST(ImapHostile, RowsBeyondThoseAskedForCostNoMemory)
{
    using namespace std::chrono_literals;
    // Half a million rows for a list of 40, each kept, would take hundreds of MiB.
    const std::size_t rows = 500'000;
    for (std::uint32_t uid : { 5u, 6u }) {
        SCOPED_TRACE(uid == 5 ? "the UID asked for, again and again" : "a UID not asked for");
        fx::ScriptedServer server(fx::ServerMode::Tls,
            logged_in({ fx::expect("a2 SELECT \"INBOX\""), fx::reply_tagged("OK"),
                fx::expect("a3 UID SEARCH ALL"), fx::send("* SEARCH 5"), fx::reply_tagged("OK"),
                fx::expect("a4 UID FETCH 5 (UID FLAGS ENVELOPE)"),
                fx::send_repeated(head_answer(uid, "Zeile") + "\r\n", rows), fx::reply_tagged("OK"),
                fx::expect("a5 LOGOUT"), fx::reply_tagged("OK") }));
        const fx::BoundedOutcome outcome = fx::run_bounded(
            [&] {
                auto heads = list_messages(scripted_account(server), "INBOX", 40);
                return heads ? std::to_string(heads->size()) : heads.error();
            },
            std::size_t { 64 } << 20);
        EXPECT_EQ(outcome.text, uid == 5 ? "1" : "0");
        EXPECT_LT(outcome.elapsed, 30s * fx::slowdown);
        server.wait();
    }
}

TEST(ImapScripted, FolderListsEndAtTheirCap)
{
    using namespace std::chrono_literals;
    const std::size_t cap = 65'536;
    for (std::size_t count : { cap, cap + 1 }) {
        SCOPED_TRACE(count);
        fx::ScriptedServer server(fx::ServerMode::Tls,
            logged_in({ fx::expect("a2 LIST \"\" *"),
                fx::send_repeated("* LIST (\\HasNoChildren) \".\" Ordner\r\n", count),
                fx::reply_tagged("OK List completed."), fx::expect("a3 LOGOUT"),
                fx::reply_tagged("OK") }));
        const fx::BoundedOutcome outcome = fx::run_bounded([&] {
            auto folders = list_mailboxes(scripted_account(server));
            return folders ? std::to_string(folders->size()) : folders.error();
        });
        EXPECT_EQ(outcome.text,
            count == cap ? std::to_string(cap) : "IMAP-Antwort mit zu vielen Einträgen");
        EXPECT_LT(outcome.elapsed, 30s * fx::slowdown);
        server.wait();
    }
}

TEST(ImapScripted, CapabilitiesAndLogoutDroppedStillReturnsResult)
{
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in({ fx::expect("a2 CAPABILITY"),
            fx::send("* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN imap4rev1 auth=PLAIN"),
            fx::reply_tagged("OK Capability completed."), fx::expect("a3 LOGOUT"),
            fx::close_connection() }));
    auto result = test_connection(scripted_account(server));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    auto texts = result->capabilities;
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(
        texts, (std::vector<std::string> { "Atom(\"IDLE\")", "Auth(\"PLAIN\")", "Imap4rev1" }));
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(server.errors().empty());
}

TEST(ImapScripted, LogoutAnsweredWithNoStillSucceeds)
{
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in({ fx::expect("a2 SELECT \"INBOX\""), fx::reply_tagged("OK"),
            fx::expect("a3 UID SEARCH UNSEEN"), fx::send("* SEARCH 3 4 3"), fx::reply_tagged("OK"),
            fx::expect("a4 LOGOUT"), fx::reply_tagged("NO not now") }));
    auto count = unseen_count(scripted_account(server), "INBOX");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);
    ASSERT_TRUE(server.wait());
}

TEST(ImapScripted, PasswordWithQuoteAndBackslashIsEscaped)
{
    fx::ScriptedServer server(fx::ServerMode::Tls,
        { fx::send("* OK ready"), fx::expect("a1 LOGIN \"us\\\\er\" \"p\\\"a\\\\ss\""),
            fx::reply_tagged("OK"), fx::expect("a2 CAPABILITY"), fx::send("* CAPABILITY IMAP4rev1"),
            fx::reply_tagged("OK"), fx::expect("a3 LOGOUT"), fx::send("* BYE"),
            fx::reply_tagged("OK") });
    auto result = test_connection(scripted_account(server, "us\\er", "p\"a\\ss"));
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

TEST(ImapScripted, LineBreakOrNulInCredentialsRefusedBeforeLogin)
{
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        { "u\n", "p", "Invalid character in input: '\\n'" },
        { "u", "p\rx", "Invalid character in input: '\\r'" },
        { "u", "a\r\n", "Invalid character in input: '\\r'" },
        { "u", std::string("p\0w", 3), "Invalid character in input: '\\0'" },
    };
    for (const auto& [user, pass, error] : cases) {
        fx::ScriptedServer server(fx::ServerMode::Tls, fx::Script { fx::send("* OK ready") });
        EXPECT_EQ(error_of(test_connection(scripted_account(server, user, pass))), error);
        ASSERT_TRUE(server.wait());
        EXPECT_TRUE(server.transcript().empty()) << server.transcript().front();
    }
}

TEST(ImapScripted, NotSecureRefusedBeforeAnyConnection)
{
    fx::ScriptedServer server(fx::ServerMode::Plain, fx::Script { fx::send("* OK ready") });
    auto account = scripted_account(server);
    account.imap.secure = false;
    EXPECT_EQ(
        error_of(test_connection(account)), "Bitte SSL/TLS (Port 993) verwenden — STARTTLS folgt.");
    auto listed = list_messages(account, "INBOX", 40);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Bitte SSL/TLS (Port 993) verwenden — STARTTLS folgt.");
    auto flagged = flag_seen(account, "INBOX", 1, true);
    ASSERT_FALSE(flagged);
    EXPECT_EQ(flagged.error(), "Bitte SSL/TLS (Port 993) verwenden — STARTTLS folgt.");
    // Nobody connected: the one scripted session never ran.
    EXPECT_FALSE(server.wait(std::chrono::milliseconds(300)));
}

TEST(ImapScripted, SilentPeerTimesOutInHandshake)
{
    fx::ScriptedServer server(fx::ServerMode::Silent, fx::Script {});
    auto session = detail::open_session(scripted_account(server), std::chrono::milliseconds(300));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "WouldBlock hit during handshake");
}

TEST(ImapScripted, AppendCreatesDefaultFolderAndWaitsForContinuation)
{
    std::string bytes = "Subject: x\r\n\r\nhi\r\n";
    fx::Script listing = logged_in(
        { fx::expect("a2 LIST \"\" *"), fx::send("* LIST (\\HasNoChildren) \"/\" INBOX"),
            fx::send("* LIST () \"/\" \"Sent Items\""), fx::reply_tagged("OK List completed."),
            fx::expect("a3 LOGOUT"), fx::send("* BYE"), fx::reply_tagged("OK") });
    fx::Script appending = logged_in({ fx::expect("a2 CREATE \"Drafts\""), fx::reply_tagged("OK"),
        fx::expect("a3 APPEND \"Drafts\" () {" + std::to_string(bytes.size()) + "}"),
        fx::send("+ OK"), fx::read_literal(), fx::expect(""),
        fx::send("a3 OK [APPENDUID 1 1] Append completed."), fx::expect("a4 LOGOUT"),
        fx::reply_tagged("OK") });
    fx::ScriptedServer server(fx::ServerMode::Tls, std::vector<fx::Script> { listing, appending });
    auto target = append_to_role(scripted_account(server), "drafts", bytes);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "Drafts");
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    auto second = server.transcript(1);
    EXPECT_NE(std::find(second.begin(), second.end(), bytes), second.end());
}

TEST(ImapScripted, AppendAnsweredWithoutContinuationFails)
{
    fx::Script listing
        = logged_in({ fx::expect("a2 LIST \"\" *"), fx::send("* LIST (\\Sent) \"/\" Gesendet"),
            fx::reply_tagged("OK"), fx::expect("a3 LOGOUT"), fx::reply_tagged("OK") });
    fx::Script refusing = logged_in({ fx::expect("a2 CREATE \"Gesendet\""),
        fx::reply_tagged("NO [ALREADYEXISTS] Mailbox already exists"),
        fx::expect_prefix("a3 APPEND \"Gesendet\" () {"),
        fx::reply_tagged("NO [OVERQUOTA] Quota exceeded") });
    fx::ScriptedServer server(fx::ServerMode::Tls, std::vector<fx::Script> { listing, refusing });
    auto target = append_to_role(scripted_account(server), "sent", "x");
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), "Could not append mail to mailbox");
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    for (const auto& line : server.transcript(1))
        EXPECT_EQ(line.find("LOGOUT"), std::string::npos) << line;
}

TEST(ImapScripted, UnquotableRoleFolderFailsTheMoveNotTheCreate)
{
    // A literal may carry a line break that no quoted string can: the CREATE is refused
    // and, like any failed CREATE, passed over; the move after it reports the refusal.
    fx::Script listing = logged_in(
        { fx::expect("a2 LIST \"\" *"), fx::send_raw("* LIST (\\Junk) \"/\" {4}\r\nJ\r\nk\r\n"),
            fx::reply_tagged("OK"), fx::expect("a3 LOGOUT"), fx::reply_tagged("OK") });
    fx::Script creating = logged_in({ fx::expect("a2 LOGOUT"), fx::reply_tagged("OK") });
    fx::Script moving = logged_in({ fx::expect("a2 SELECT \"INBOX\""), fx::reply_tagged("OK") });
    fx::ScriptedServer server(
        fx::ServerMode::Tls, std::vector<fx::Script> { listing, creating, moving });
    auto target = move_to_special(scripted_account(server), "INBOX", 3, "junk");
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), "Invalid character in input: '\\r'");
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    EXPECT_EQ(server.transcript(2),
        (std::vector<std::string> { "a1 LOGIN \"u\" \"p\"", "a2 SELECT \"INBOX\"" }));
}

// Against the loopback Dovecot: whole conversations and what the server keeps.

TEST(ImapDovecot, ConnectionTestAndWrongPassword)
{
    DovecotUser user;
    detail::ScopedTranscript transcript;
    auto result = test_connection(user.account);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    const auto& texts = result->capabilities;
    for (std::string expected :
        { "Imap4rev1", "Atom(\"UIDPLUS\")", "Atom(\"MOVE\")", "Atom(\"SPECIAL-USE\")" })
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
    auto sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 CAPABILITY", "a3 LOGOUT" }));

    transcript.lines.clear();
    auto wrong = user.account;
    wrong.auth.pass = "wrong";
    EXPECT_EQ(error_of(test_connection(wrong)), "No Response: Authentication failed.");
    ASSERT_EQ(transcript.lines.size(), 1u);
}

TEST(ImapDovecot, ListsFoldersWithRoles)
{
    DovecotUser user;
    detail::ScopedTranscript transcript;
    auto folders = list_mailboxes(user.account);
    ASSERT_TRUE(folders) << folders.error();
    auto role = [&](const std::string& name) -> std::string {
        for (const auto& folder : *folders)
            if (folder.name == name)
                return folder.role + "|" + folder.delimiter;
        return "missing";
    };
    EXPECT_EQ(role("INBOX"), "inbox|.");
    EXPECT_EQ(role("Sent"), "sent|.");
    EXPECT_EQ(role("Drafts"), "drafts|.");
    EXPECT_EQ(role("Trash"), "trash|.");
    EXPECT_EQ(role("Junk"), "junk|.");
    EXPECT_EQ(role("Archive"), "archive|.");
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 LIST \"\" *", "a3 LOGOUT" }));
}

TEST(ImapDovecot, ListsNewestMessagesWithEnvelopes)
{
    DovecotUser user;
    user.seed("INBOX", message("Anna Beispiel <anna@example.org>", "Erste", "eins"));
    user.seed("INBOX", message("bob@example.org", "Grüße aus Zürich", "zwei"));
    user.seed(
        "INBOX", message("\"Jürg\" <juerg@example.org>", "=?utf-8?q?Gr=C3=BC=C3=9Fe?=", "drei"));

    detail::ScopedTranscript transcript;
    auto heads = list_messages(user.account, "INBOX", 2);
    ASSERT_TRUE(heads) << heads.error();
    EXPECT_EQ(uids_of(*heads), (std::vector<std::uint32_t> { 3, 2 }));
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 SELECT \"INBOX\"", "a3 UID SEARCH ALL",
            "a4 UID FETCH 3,2 (UID FLAGS ENVELOPE)", "a5 LOGOUT" }));
    const auto& newest = (*heads)[0];
    EXPECT_EQ(newest.from, "Jürg");
    EXPECT_EQ(newest.from_email, "juerg@example.org");
    EXPECT_EQ(newest.subject, "Grüße");
    EXPECT_EQ(newest.date, "Mon, 1 Jan 2024 10:00:00 +0100");
    EXPECT_FALSE(newest.seen);
    // Dovecot sends 8-bit subjects as literals.
    EXPECT_EQ((*heads)[1].subject, "Grüße aus Zürich");
    EXPECT_EQ((*heads)[1].from, "bob@example.org");

    auto all = list_messages(user.account, "INBOX", 500);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(uids_of(*all), (std::vector<std::uint32_t> { 3, 2, 1 }));
    EXPECT_EQ((*all)[2].from, "Anna Beispiel");

    transcript.lines.clear();
    auto none = list_messages(user.account, "INBOX", 0);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    auto empty = list_messages(user.account, "Drafts", 40);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    for (const auto& line : transcript.lines)
        EXPECT_EQ(line.find("FETCH"), std::string::npos) << line;
    EXPECT_EQ(transcript.lines.back(), "a4 LOGOUT");

    transcript.lines.clear();
    auto missing = list_messages(user.account, "Nirgends", 40);
    ASSERT_FALSE(missing);
    // Dovecot adds its timing to the text.
    EXPECT_EQ(missing.error().rfind("No Response: Mailbox doesn't exist: Nirgends", 0), 0u)
        << missing.error();
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 SELECT \"Nirgends\"" }));
}

TEST(ImapDovecot, SearchAndUnseenCount)
{
    DovecotUser user;
    user.seed("INBOX", message("a@example.org", "Rezept", "ein Apfelkuchen heute"));
    user.seed("INBOX", message("b@example.org", "Anderes", "nichts davon"));
    user.seed("INBOX", message("c@example.org", "Noch ein Rezept", "Apfelkuchen mit Zimt"));

    detail::ScopedTranscript transcript;
    auto found = imap_client::search(user.account, "INBOX", "Apfelkuchen", 50);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(uids_of(*found), (std::vector<std::uint32_t> { 3, 1 }));
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 SELECT \"INBOX\"",
            "a3 UID SEARCH TEXT \"Apfelkuchen\"", "a4 UID FETCH 3,1 (UID FLAGS ENVELOPE)",
            "a5 LOGOUT" }));

    transcript.lines.clear();
    auto quoted = imap_client::search(user.account, "INBOX", "\"Apfelkuchen\"", 50);
    ASSERT_TRUE(quoted) << quoted.error();
    EXPECT_EQ(transcript.lines[2], "a3 UID SEARCH TEXT \" Apfelkuchen \"");

    auto nothing = imap_client::search(user.account, "INBOX", "Birnenkompott", 50);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_TRUE(nothing->empty());

    auto refused = imap_client::search(user.account, "INBOX", "a\nb", 50);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid character in input: '\\n'");

    auto unseen = unseen_count(user.account, "INBOX");
    ASSERT_TRUE(unseen) << unseen.error();
    EXPECT_EQ(*unseen, 3u);
    ASSERT_TRUE(flag_seen(user.account, "INBOX", 2, true));
    EXPECT_EQ(*unseen_count(user.account, "INBOX"), 2u);
    auto none = unseen_count(user.account, "Drafts");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0u);
}

TEST(ImapDovecot, FlagsAndKeywords)
{
    DovecotUser user;
    user.seed("INBOX", message("a@example.org", "Eins", "x"));
    user.seed("INBOX", message("b@example.org", "Zwei", "y"));

    detail::ScopedTranscript transcript;
    ASSERT_TRUE(flag_seen(user.account, "INBOX", 2, true));
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 SELECT \"INBOX\"",
            "a3 UID STORE 2 +FLAGS (\\Seen)", "a4 LOGOUT" }));
    ASSERT_TRUE(flag_flagged(user.account, "INBOX", 2, true));
    ASSERT_TRUE(set_keyword(user.account, "INBOX", 2, "Wich tig!", true));
    ASSERT_TRUE(set_keyword(user.account, "INBOX", 2, "\\Seen", true));
    auto heads = *list_messages(user.account, "INBOX", 10);
    const auto* second = head_with_uid(heads, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->seen);
    EXPECT_TRUE(second->flagged);
    EXPECT_EQ(second->keywords, (std::vector<std::string> { "Wichtig", "Seen" }));
    EXPECT_FALSE(head_with_uid(heads, 1)->seen);

    transcript.lines.clear();
    ASSERT_TRUE(flag_seen(user.account, "INBOX", 2, false));
    ASSERT_TRUE(flag_flagged(user.account, "INBOX", 2, false));
    ASSERT_TRUE(set_keyword(user.account, "INBOX", 2, "Wichtig", false));
    EXPECT_EQ(transcript.lines[2], "a3 UID STORE 2 -FLAGS (\\Seen)");
    EXPECT_EQ(transcript.lines[6], "a3 UID STORE 2 -FLAGS (\\Flagged)");
    EXPECT_EQ(transcript.lines[10], "a3 UID STORE 2 -FLAGS (Wichtig)");
    heads = *list_messages(user.account, "INBOX", 10);
    second = head_with_uid(heads, 2);
    EXPECT_FALSE(second->seen || second->flagged);
    EXPECT_EQ(second->keywords, (std::vector<std::string> { "Seen" }));

    transcript.lines.clear();
    auto bad = set_keyword(user.account, "INBOX", 2, " !?", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Ungültiges Schlagwort");
    EXPECT_TRUE(transcript.lines.empty());

    // A UID the folder does not hold changes nothing and still succeeds.
    EXPECT_TRUE(flag_seen(user.account, "INBOX", 99, true));

    transcript.lines.clear();
    auto missing = flag_seen(user.account, "Nirgends", 1, true);
    ASSERT_FALSE(missing);
    // Dovecot adds its timing to the text.
    EXPECT_EQ(missing.error().rfind("No Response: Mailbox doesn't exist: Nirgends", 0), 0u)
        << missing.error();
    EXPECT_EQ(transcript.lines.size(), 2u);
}

TEST(ImapDovecot, UmlautKeywordIsSentAsUtf8)
{
    DovecotUser user;
    user.seed("INBOX", message("a@example.org", "Eins", "x"));
    detail::ScopedTranscript transcript;
    auto result = set_keyword(user.account, "INBOX", 1, "Schön", true);
    ASSERT_GE(transcript.lines.size(), 3u);
    EXPECT_EQ(transcript.lines[2], "a3 UID STORE 1 +FLAGS (Schön)");
    // Dovecot refuses 8-bit keywords; its own answer is returned.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Bad Response: ", 0), 0u) << result.error();
}

TEST(ImapDovecot, MoveAndMoveToSpecial)
{
    DovecotUser user;
    user.seed("INBOX", message("a@example.org", "Eins", "x"));
    user.seed("INBOX", message("b@example.org", "Zwei", "y"));
    user.seed("INBOX", message("c@example.org", "Drei", "z"));

    detail::ScopedTranscript transcript;
    ASSERT_TRUE(move_message(user.account, "INBOX", 1, "Archive"));
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> {
            user.login_line(), "a2 SELECT \"INBOX\"", "a3 UID MOVE 1 \"Archive\"", "a4 LOGOUT" }));
    EXPECT_EQ(uids_of(*list_messages(user.account, "Archive", 10)).size(), 1u);

    transcript.lines.clear();
    auto junk = move_to_special(user.account, "INBOX", 2, "junk");
    ASSERT_TRUE(junk) << junk.error();
    EXPECT_EQ(*junk, "Junk");
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 LIST \"\" *", "a3 LOGOUT",
            user.login_line(), "a2 CREATE \"Junk\"", "a3 LOGOUT", user.login_line(),
            "a2 SELECT \"INBOX\"", "a3 UID MOVE 2 \"Junk\"", "a4 LOGOUT" }));
    auto in_junk = *list_messages(user.account, "Junk", 10);
    ASSERT_EQ(in_junk.size(), 1u);
    EXPECT_EQ(in_junk[0].subject, "Zwei");

    transcript.lines.clear();
    auto unknown = move_to_special(user.account, "INBOX", 3, "spam");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unbekannte Rolle: spam");
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 LIST \"\" *", "a3 LOGOUT" }));

    auto nowhere = move_message(user.account, "INBOX", 3, "Nirgends");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().rfind("No Response: ", 0), 0u) << nowhere.error();

    transcript.lines.clear();
    auto bad_target = move_message(user.account, "INBOX", 3, "a\rb");
    ASSERT_FALSE(bad_target);
    EXPECT_EQ(bad_target.error(), "Invalid character in input: '\\r'");
    EXPECT_EQ(
        transcript.lines, (std::vector<std::string> { user.login_line(), "a2 SELECT \"INBOX\"" }));

    transcript.lines.clear();
    EXPECT_FALSE(move_message(user.account, "INBOX", 3, "Q\"uote"));
    EXPECT_EQ(transcript.lines[2], "a3 UID MOVE 3 \"Q\\\"uote\"");
    EXPECT_EQ(
        uids_of(*list_messages(user.account, "INBOX", 10)), (std::vector<std::uint32_t> { 3 }));
}

TEST(ImapDovecot, AppendToRoleFolder)
{
    DovecotUser user;
    std::string draft = message("me@example.org", "Entwurf 1", "noch nicht fertig");

    detail::ScopedTranscript transcript;
    auto target = append_to_role(user.account, "drafts", draft);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "Drafts");
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 LIST \"\" *", "a3 LOGOUT",
            user.login_line(), "a2 CREATE \"Drafts\"",
            "a3 APPEND \"Drafts\" () {" + std::to_string(draft.size()) + "}", draft,
            "a4 LOGOUT" }));
    auto drafts = *list_messages(user.account, "Drafts", 10);
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].subject, "Entwurf 1");
    EXPECT_FALSE(drafts[0].seen);

    auto other = append_to_role(user.account, "outbox", draft);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, "Sent");
    EXPECT_EQ(list_messages(user.account, "Sent", 10)->size(), 1u);
}

TEST(ImapDovecot, DeleteExpungesEveryMarkedMessage)
{
    DovecotUser user;
    for (auto subject : { "Eins", "Zwei", "Drei", "Vier" })
        user.seed("INBOX", message("a@example.org", subject, "x"));

    {
        auto session = imap_client::session(user.account);
        ASSERT_TRUE(session) << session.error();
        ASSERT_TRUE(session->select("INBOX"));
        ASSERT_TRUE(session->run("UID STORE 1 +FLAGS (\\Deleted)"));
        session->logout();
    }
    detail::ScopedTranscript transcript;
    ASSERT_TRUE(delete_message(user.account, "INBOX", 2));
    EXPECT_EQ(transcript.lines,
        (std::vector<std::string> { user.login_line(), "a2 SELECT \"INBOX\"",
            "a3 UID STORE 2 +FLAGS (\\Deleted)", "a4 EXPUNGE", "a5 LOGOUT" }));
    EXPECT_EQ(
        uids_of(*list_messages(user.account, "INBOX", 10)), (std::vector<std::uint32_t> { 4, 3 }));

    // Marked earlier, removed by the deletion of a UID the folder does not hold.
    {
        auto session = imap_client::session(user.account);
        ASSERT_TRUE(session) << session.error();
        ASSERT_TRUE(session->select("INBOX"));
        ASSERT_TRUE(session->run("UID STORE 3 +FLAGS (\\Deleted)"));
        session->logout();
    }
    ASSERT_TRUE(delete_message(user.account, "INBOX", 77));
    EXPECT_EQ(
        uids_of(*list_messages(user.account, "INBOX", 10)), (std::vector<std::uint32_t> { 4 }));
}

TEST(ImapDovecot, SessionFetchesWholeMessagesAcrossManyReads)
{
    DovecotUser user;
    std::string body;
    for (int line = 0; body.size() < 300 * 1024; ++line)
        body += "Zeile " + std::to_string(line) + " {5}\r\n";
    auto big = message("a@example.org", "Gross", body);
    auto small = message("b@example.org", "Klein", "x");
    user.seed("INBOX", big);
    user.seed("INBOX", small);

    auto session = imap_client::session(user.account);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->select("INBOX"));
    auto data = session->run("UID FETCH 1:2 (UID BODY.PEEK[])");
    ASSERT_TRUE(data) << data.error();
    std::vector<std::string> bodies;
    for (const auto& item : *data)
        if (auto* fetch = std::get_if<imap_parser::Fetch>(&item)) {
            ASSERT_EQ(fetch->sections.size(), 1u);
            EXPECT_EQ(fetch->sections[0].section, "");
            bodies.push_back(fetch->sections[0].data.value_or(""));
        }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], big);
    EXPECT_EQ(bodies[1], small);
    session->logout();
}

namespace {

using namespace std::chrono_literals;

using fx::short_bounds;

// The FETCH of list_messages for UID 5 after SELECT and SEARCH, answered with `answers`.
fx::Script fetching_uid_5(fx::Script answers)
{
    fx::Script script = logged_in({ fx::expect("a2 SELECT \"INBOX\""), fx::reply_tagged("OK"),
        fx::expect("a3 UID SEARCH ALL"), fx::send("* SEARCH 5"), fx::reply_tagged("OK"),
        fx::expect("a4 UID FETCH 5 (UID FLAGS ENVELOPE)") });
    script.insert(script.end(), answers.begin(), answers.end());
    return script;
}

std::string folders(const accounts::Account& account)
{
    auto result = list_mailboxes(account);
    return result ? std::string() : result.error();
}

}

TEST(ImapBounds, SlowServersEndWithinTheirBounds)
{
    struct Case {
        const char* name;
        fx::Script script;
        std::function<std::string(const accounts::Account&)> operation;
        std::chrono::milliseconds bound;
    };
    const std::string envelope_start = "* 1 FETCH (UID 5 ENVELOPE (NIL {600}\r\n";
    const std::vector<Case> cases = {
        { "greeting dripped", { fx::send_paced("* OK ready\r\n", 1, 100ms) }, tested,
            short_bounds.reply },
        { "completion dripped",
            logged_in({ fx::expect("a2 CAPABILITY"), fx::send("* CAPABILITY IMAP4rev1"),
                fx::send_paced("a2 OK done\r\n", 1, 100ms) }),
            tested, short_bounds.reply },
        // 75 bytes a window inside the literal.
        { "literal dripped",
            fetching_uid_5(
                { fx::send_raw(envelope_start), fx::send_paced(std::string(600, 's'), 5, 20ms) }),
            listed, short_bounds.data_window },
        // Each line is complete at once; only the bound of the whole connection ends them.
        { "status lines without end",
            logged_in(
                { fx::expect("a2 LIST \"\" *"), fx::send_every("* OK still busy\r\n", 100ms) }),
            folders, short_bounds.operation },
        { "listing lines above the least pace without end",
            logged_in({ fx::expect("a2 LIST \"\" *"),
                fx::send_every("* LIST () \"/\" \"Ordner mit langem Namen\"\r\n", 5ms) }),
            folders, short_bounds.operation },
    };
    tls::detail::ScopedBounds bounds(short_bounds);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = fx::check_ends_within(
            fx::ServerMode::Tls, c.script,
            [&](std::uint16_t port) {
                return c.operation(fx::imap_account({ "localhost", port, true, "u", "p" }));
            },
            std::string(tls::text_too_slow), c.bound);
        for (const auto& line : sent)
            EXPECT_EQ(line.find("LOGOUT"), std::string::npos) << line;
    }
}

TEST(ImapBounds, StalledServersRunIntoTheReadTimeOut)
{
    // The bounds as they are: only the per-read time-out can end these.
    struct Case {
        const char* name;
        fx::Script script;
        std::string command;
    };
    const std::vector<Case> cases = {
        { "after the greeting", { fx::send("* OK ready"), fx::expect("a1 LOGIN \"u\" \"p\"") },
            "" },
        { "inside a literal",
            logged_in({ fx::expect("a2 UID FETCH 5 (BODY.PEEK[])"),
                fx::send_raw("* 1 FETCH (UID 5 BODY[] {1000}\r\nFrom: a@b\r\n") }),
            "UID FETCH 5 (BODY.PEEK[])" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ScriptedServer server(fx::ServerMode::Tls, c.script);
        const auto started = std::chrono::steady_clock::now();
        auto session = detail::open_session(scripted_account(server), 300ms);
        std::string error = session ? std::string() : session.error();
        if (session && !c.command.empty()) {
            auto answers = session->run(c.command);
            error = answers ? std::string() : answers.error();
        }
        EXPECT_EQ(error, "Resource temporarily unavailable (os error 11)");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + fx::bound_margin);
    }
}

TEST(ImapBounds, ALargeBodyAtASteadyRateArrives)
{
    // 32 KiB a window, for several windows and longer than a reply may take: a big message
    // on a slow link, scaled down.
    const std::string body(128 * 1024, 'm');
    fx::ScriptedServer server(fx::ServerMode::Tls,
        logged_in({ fx::expect("a2 UID FETCH 5 (BODY.PEEK[])"),
            fx::send_raw("* 1 FETCH (UID 5 BODY[] {" + std::to_string(body.size()) + "}\r\n"),
            fx::send_paced(body, 2048, 20ms), fx::send(")"), fx::reply_tagged("OK") }));
    tls::detail::ScopedBounds bounds(fx::steady_bounds);
    auto session = detail::open_session(scripted_account(server), 5s);
    ASSERT_TRUE(session) << session.error();
    auto answers = session->run("UID FETCH 5 (BODY.PEEK[])");
    ASSERT_TRUE(answers) << answers.error();
    ASSERT_EQ(answers->size(), 1u);
    const auto* fetch = std::get_if<imap_parser::Fetch>(&answers->front());
    ASSERT_NE(fetch, nullptr);
    ASSERT_EQ(fetch->sections.size(), 1u);
    EXPECT_EQ(fetch->sections.front().data, body);
}
