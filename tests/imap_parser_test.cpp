#include "core/imap_parser.h"
#include "support/paths.h"
#include "support/split_feed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace imap_parser;

namespace {

std::string lit(std::string_view bytes)
{
    return "{" + std::to_string(bytes.size()) + "}\r\n" + std::string(bytes);
}

// Frames `input` whole, then split at every byte (each prefix must ask for more), then
// fed one byte at a time through one framer; every way must give the whole length.
void expect_frames_whole(const std::string& input)
{
    auto whole = response_length(input);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(*whole, input.size()) << input;
    split_feed::every_split(input, [&](std::string_view head) {
        Framer framer;
        auto first = framer.next(head);
        ASSERT_TRUE(first) << first.error();
        ASSERT_FALSE(*first) << "complete after " << head.size() << " bytes of " << input;
        auto second = framer.next(input);
        ASSERT_TRUE(second && *second) << "split at " << head.size();
        ASSERT_EQ(**second, input.size()) << "split at " << head.size();
    });
    Framer bytewise;
    for (std::size_t n = 1; n <= input.size(); ++n) {
        auto got = bytewise.next(std::string_view(input).substr(0, n));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->has_value(), n == input.size()) << "after " << n << " bytes";
    }
}

Result<Response> parse_whole(const std::string& input)
{
    std::size_t pos = 0;
    auto response = parse_response(input, pos);
    if (response && pos != input.size())
        return fail("stopped at " + std::to_string(pos));
    return response;
}

// Every proper prefix is incomplete, so it must fail (and never read past its end).
void expect_prefixes_fail(const std::string& input)
{
    split_feed::every_proper_prefix(input, [](std::string_view view) {
        // A copy of its own, so that a read past its end is the sanitizers' to catch.
        std::string prefix(view);
        std::size_t pos = 0;
        EXPECT_FALSE(parse_response(prefix, pos))
            << "prefix of " << prefix.size() << " bytes parsed";
    });
}

const Untagged& untagged_of(const Result<Response>& response)
{
    return std::get<Untagged>(*response);
}

struct Case {
    const char* name;
    std::string input;
    Response expected;
};

Address address(const char* name, const char* mailbox, const char* host)
{
    Address out;
    if (name)
        out.name = name;
    if (mailbox)
        out.mailbox = mailbox;
    if (host)
        out.host = host;
    return out;
}

std::vector<Case> good_cases()
{
    std::vector<Case> cases;
    cases.push_back({ "continuation", "+ Ready for literal data\r\n",
        Continuation { "Ready for literal data" } });
    cases.push_back({ "bare continuation", "+\r\n", Continuation { "" } });
    cases.push_back({ "tagged ok", "a1 OK LOGIN completed\r\n",
        Tagged { "a1", { Status::Ok, {}, "LOGIN completed" } } });
    cases.push_back(
        { "tagged no without text", "a2 NO\r\n", Tagged { "a2", { Status::No, {}, "" } } });
    cases.push_back(
        { "tagged bad with space only", "a2 BAD \r\n", Tagged { "a2", { Status::Bad, {}, "" } } });

    ResponseCode auth_failed;
    auth_failed.name = "AUTHENTICATIONFAILED";
    cases.push_back(
        { "tagged no with code", "a3 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
            Tagged { "a3", { Status::No, auth_failed, "Authentication failed." } } });
    cases.push_back({ "code without text", "a3 NO [AUTHENTICATIONFAILED]\r\n",
        Tagged { "a3", { Status::No, auth_failed, "" } } });

    ResponseCode appenduid;
    appenduid.name = "APPENDUID";
    appenduid.arguments = "1700000000 4";
    appenduid.number = 1700000000;
    appenduid.uids = "4";
    cases.push_back({ "appenduid", "A9 OK [APPENDUID 1700000000 4] Append completed.\r\n",
        Tagged { "A9", { Status::Ok, appenduid, "Append completed." } } });

    ResponseCode copyuid;
    copyuid.name = "COPYUID";
    copyuid.arguments = "38505 304,319:320 3956:3958";
    copyuid.number = 38505;
    copyuid.source_uids = "304,319:320";
    copyuid.uids = "3956:3958";
    cases.push_back(
        { "copyuid untagged before a move", "* OK [COPYUID 38505 304,319:320 3956:3958] Moved\r\n",
            Untagged { StatusResponse { Status::Ok, copyuid, "Moved" } } });

    ResponseCode read_write;
    read_write.name = "READ-WRITE";
    cases.push_back({ "lower-case status and code", "x ok [read-write] Select completed\r\n",
        Tagged { "x", { Status::Ok, read_write, "Select completed" } } });

    ResponseCode uidvalidity;
    uidvalidity.name = "UIDVALIDITY";
    uidvalidity.arguments = "3857529045";
    uidvalidity.number = 3857529045u;
    cases.push_back({ "uidvalidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
        Untagged { StatusResponse { Status::Ok, uidvalidity, "UIDs valid" } } });

    ResponseCode permanent;
    permanent.name = "PERMANENTFLAGS";
    permanent.arguments = "(\\Deleted \\Seen \\*)";
    permanent.items = { "\\Deleted", "\\Seen", "\\*" };
    cases.push_back({ "permanentflags", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
        Untagged { StatusResponse { Status::Ok, permanent, "Limited" } } });

    ResponseCode capability_code;
    capability_code.name = "CAPABILITY";
    capability_code.arguments = "IMAP4rev1 LITERAL+ AUTH=PLAIN";
    capability_code.items = { "IMAP4rev1", "LITERAL+", "AUTH=PLAIN" };
    cases.push_back({ "greeting with capability code",
        "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
        Untagged { StatusResponse { Status::Ok, capability_code, "Dovecot ready." } } });

    ResponseCode unknown_code;
    unknown_code.name = "X-SOMETHING";
    unknown_code.arguments = "any (text) here";
    cases.push_back(
        { "unknown code keeps its arguments", "* NO [X-Something any (text) here] hm\r\n",
            Untagged { StatusResponse { Status::No, unknown_code, "hm" } } });
    cases.push_back({ "unclosed bracket is text", "* OK [not a code\r\n",
        Untagged { StatusResponse { Status::Ok, {}, "[not a code" } } });
    cases.push_back({ "bye", "* BYE Logging out\r\n",
        Untagged { StatusResponse { Status::Bye, {}, "Logging out" } } });
    cases.push_back({ "preauth", "* PREAUTH ready\r\n",
        Untagged { StatusResponse { Status::Preauth, {}, "ready" } } });

    cases.push_back({ "capability", "* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\n",
        Untagged { Capability { { "IMAP4rev1", "IDLE", "AUTH=PLAIN" } } } });

    cases.push_back({ "list inbox atom", "* LIST (\\HasNoChildren) \".\" INBOX\r\n",
        Untagged { MailboxList { false, { "\\HasNoChildren" }, ".", "INBOX" } } });
    cases.push_back({ "list quoted name with special use",
        "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n",
        Untagged { MailboxList { false, { "\\HasNoChildren", "\\Sent" }, "/", "Sent Items" } } });
    cases.push_back({ "list nil delimiter", "* LIST () NIL Foo\r\n",
        Untagged { MailboxList { false, {}, std::nullopt, "Foo" } } });
    cases.push_back(
        { "list literal name", "* LIST (\\Noselect) \"/\" " + lit("My \"Box\"\r\nX") + "\r\n",
            Untagged { MailboxList { false, { "\\Noselect" }, "/", "My \"Box\"\r\nX" } } });
    cases.push_back({ "lsub escaped name and delimiter", "* LSUB () \"\\\\\" \"a\\\\b\\\"c\"\r\n",
        Untagged { MailboxList { true, {}, "\\", "a\\b\"c" } } });
    cases.push_back(
        { "list extended data", "* LIST () \"/\" Foo (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
            Untagged { MailboxList { false, {}, "/", "Foo" } } });
    cases.push_back({ "list name with bracket", "* LIST () \"/\" [Gmail]/Sent\r\n",
        Untagged { MailboxList { false, {}, "/", "[Gmail]/Sent" } } });

    cases.push_back({ "empty search", "* SEARCH\r\n", Untagged { Search {} } });
    cases.push_back({ "search", "* SEARCH 2 84 882\r\n", Untagged { Search { { 2, 84, 882 } } } });
    cases.push_back(
        { "search trailing space", "* SEARCH 1 2 \r\n", Untagged { Search { { 1, 2 } } } });

    cases.push_back({ "status", "* STATUS \"INBOX\" (MESSAGES 231 uidnext 44292)\r\n",
        Untagged { MailboxStatus { "INBOX", { { "MESSAGES", 231 }, { "UIDNEXT", 44292 } } } } });
    cases.push_back({ "status empty", "* STATUS blurdybloop ()\r\n",
        Untagged { MailboxStatus { "blurdybloop", {} } } });
    cases.push_back({ "exists", "* 23 EXISTS\r\n", Untagged { Exists { 23 } } });
    cases.push_back({ "recent zero", "* 0 RECENT\r\n", Untagged { Recent { 0 } } });
    cases.push_back({ "expunge", "* 44 EXPUNGE\r\n", Untagged { Expunge { 44 } } });
    cases.push_back({ "flags",
        "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n",
        Untagged { Flags {
            { "\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft", "$Forwarded" } } } });

    // RFC 3501 section 8's example envelope.
    Fetch rfc_example;
    rfc_example.sequence = 12;
    rfc_example.uid = 4711;
    rfc_example.flags = std::vector<std::string> { "\\Seen", "$Forwarded", "Work" };
    Envelope envelope;
    envelope.date = "Wed, 17 Jul 1996 02:23:25 -0700 (PDT)";
    envelope.subject = "IMAP4rev1 WG mtg summary and minutes";
    envelope.from = { address("Terry Gray", "gray", "cac.washington.edu") };
    envelope.sender = envelope.from;
    envelope.reply_to = envelope.from;
    envelope.to = { address(nullptr, "imap", "cac.washington.edu") };
    envelope.cc = { address(nullptr, "minutes", "CNRI.Reston.VA.US"),
        address("John Klensin", "KLENSIN", "MIT.EDU") };
    envelope.message_id = "<B27397-0100000@cac.washington.edu>";
    rfc_example.envelope = envelope;
    cases.push_back({ "fetch envelope",
        "* 12 FETCH (UID 4711 FLAGS (\\Seen $Forwarded Work) ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 "
        "-0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" ((\"Terry Gray\" NIL \"gray\" "
        "\"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry "
        "Gray\" NIL \"gray\" \"cac.washington.edu\")) ((NIL NIL \"imap\" \"cac.washington.edu\")) "
        "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" "
        "\"MIT.EDU\")) NIL NIL \"<B27397-0100000@cac.washington.edu>\"))\r\n",
        Untagged { rfc_example } });

    // 8-bit subjects and names arrive as literals; the date may hold a literal-looking end.
    Fetch eight_bit;
    eight_bit.sequence = 1;
    eight_bit.uid = 3;
    eight_bit.flags = std::vector<std::string> {};
    Envelope eight_bit_envelope;
    eight_bit_envelope.date = "x {3}";
    eight_bit_envelope.subject = "Grüße aus Zürich";
    eight_bit_envelope.from = { address("Jürg", "j", nullptr) };
    eight_bit.envelope = eight_bit_envelope;
    cases.push_back({ "fetch literals in envelope",
        "* 1 FETCH (FLAGS () UID 3 ENVELOPE (\"x {3}\" " + lit("Grüße aus Zürich") + " (("
            + lit("Jürg") + " NIL \"j\" NIL)) NIL NIL NIL NIL NIL NIL NIL))\r\n",
        Untagged { eight_bit } });

    // Group syntax, an empty list and a space between addresses (servers send all three).
    Fetch groups;
    groups.sequence = 2;
    Envelope groups_envelope;
    groups_envelope.to = { address(nullptr, "undisclosed-recipients", nullptr), Address {} };
    groups.envelope = groups_envelope;
    cases.push_back({ "fetch group addresses",
        "* 2 FETCH (ENVELOPE (NIL NIL () NIL NIL ((NIL NIL \"undisclosed-recipients\" NIL) (NIL "
        "NIL "
        "NIL NIL)) NIL NIL NIL NIL))\r\n",
        Untagged { groups } });

    // A body whose own lines end in what looks like literal counts.
    std::string message = "Subject: a {5}\r\n\r\nline {3}\r\n{0}\r\n";
    Fetch body;
    body.sequence = 3;
    body.uid = 9;
    body.sections = { BodySection { "", std::nullopt, message } };
    body.flags = std::vector<std::string> { "\\Seen" };
    cases.push_back({ "fetch body literal",
        "* 3 FETCH (UID 9 BODY[] " + lit(message) + " FLAGS (\\Seen))\r\n", Untagged { body } });

    Fetch peek;
    peek.sequence = 4;
    peek.sections = { BodySection { "HEADER.FIELDS (SUBJECT \"X]\")", 0, "Subject: x\r\n\r\n" },
        BodySection { "1.MIME", std::nullopt, std::nullopt },
        BodySection { "", std::nullopt, "" } };
    peek.rfc822_size = 44827;
    peek.internal_date = "17-Jul-1996 02:44:25 -0700";
    cases.push_back({ "fetch sections and sizes",
        "* 4 FETCH (BODY[HEADER.FIELDS (SUBJECT \"X]\")]<0> " + lit("Subject: x\r\n\r\n")
            + " BODY[1.MIME] NIL BODY.PEEK[] {0}\r\n RFC822.SIZE 44827 INTERNALDATE \"17-Jul-1996 "
              "02:44:25 -0700\")\r\n",
        Untagged { peek } });

    Fetch structure;
    structure.sequence = 5;
    auto atom = [](const char* text, Value::Kind kind = Value::Kind::String) {
        return Value { kind, text, {} };
    };
    auto list = [](std::vector<Value> items) {
        return Value { Value::Kind::List, {}, std::move(items) };
    };
    Value part = list({ atom("TEXT"), atom("PLAIN"), list({ atom("CHARSET"), atom("US-ASCII") }),
        Value {}, Value {}, atom("7BIT"), atom("1152", Value::Kind::Number),
        atom("23", Value::Kind::Number) });
    structure.other = { { "BODYSTRUCTURE", list({ part, part, atom("MIXED") }) },
        { "MODSEQ", list({ atom("12345", Value::Kind::Number) }) },
        { "X-LABELS",
            list({ atom("\\Inbox", Value::Kind::Atom), atom("foo", Value::Kind::Atom) }) } };
    std::string part_text
        = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 1152 23)";
    cases.push_back({ "fetch bodystructure and unknown items",
        "* 5 FETCH (BODYSTRUCTURE (" + part_text + part_text
            + " \"MIXED\") MODSEQ (12345) X-LABELS (\\Inbox foo))\r\n",
        Untagged { structure } });

    cases.push_back({ "other kind", "* ENABLED UTF8=ACCEPT\r\n",
        Untagged { Other { std::nullopt, "ENABLED", "UTF8=ACCEPT" } } });
    cases.push_back({ "other kind with literal", "* ID (\"name\" " + lit("x\r\ny") + ")\r\n",
        Untagged { Other { std::nullopt, "ID", "(\"name\" {4}\r\nx\r\ny)" } } });
    cases.push_back(
        { "other numbered kind", "* 7 VANISHED\r\n", Untagged { Other { 7, "VANISHED", "" } } });
    return cases;
}

}

TEST(ImapParser, GoodResponsesWholeAndSplitAtEveryByte)
{
    for (const auto& c : good_cases()) {
        SCOPED_TRACE(c.name);
        expect_frames_whole(c.input);
        auto response = parse_whole(c.input);
        ASSERT_TRUE(response) << response.error();
        EXPECT_TRUE(*response == c.expected);
        expect_prefixes_fail(c.input);
    }
}

TEST(ImapParser, ResponsesOneAfterAnotherInOneBuffer)
{
    std::string first = "* 1 FETCH (UID 5 BODY[] " + lit("a\r\n") + ")\r\n";
    std::string buffer = first + "* 2 EXISTS\r\na1 OK done\r\n";
    auto length = response_length(buffer);
    ASSERT_TRUE(length && *length);
    EXPECT_EQ(**length, first.size());

    std::size_t pos = 0;
    std::vector<Response> responses;
    while (pos < buffer.size()) {
        auto response = parse_response(buffer, pos);
        ASSERT_TRUE(response) << response.error();
        responses.push_back(*response);
    }
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_TRUE(std::get<Untagged>(responses[1]) == Untagged { Exists { 2 } });
    EXPECT_EQ(std::get<Tagged>(responses[2]).tag, "a1");
}

TEST(ImapParser, MalformedResponsesFail)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "empty line", "\r\n" },
        { "bare LF", "a1 OK done\n" },
        { "tagged preauth", "a1 PREAUTH x\r\n" },
        { "unknown status word", "a1 MAYBE\r\n" },
        { "capability without data", "* CAPABILITY\r\n" },
        { "uid zero", "* 12 FETCH (UID 0)\r\n" },
        { "fetch of sequence zero", "* 0 FETCH (UID 1)\r\n" },
        { "unclosed fetch", "* 12 FETCH (UID 1\r\n" },
        { "empty fetch", "* 12 FETCH ()\r\n" },
        { "fetch item without value", "* 12 FETCH (UID)\r\n" },
        { "two spaces between fetch items", "* 12 FETCH (UID 1  FLAGS ())\r\n" },
        { "two-character delimiter", "* LIST (\\Noselect) \"ab\" Foo\r\n" },
        { "bad escape", "* LIST () \"/\" \"a\\x\"\r\n" },
        { "CR LF inside quoted", "* LIST () \"/\" \"a\r\nb\"\r\n" },
        { "unterminated quoted", "* LIST () \"/\" \"abc\r\n" },
        { "double space in search", "* SEARCH 1  2\r\n" },
        { "search zero", "* SEARCH 0\r\n" },
        { "number out of range", "* 4294967296 EXISTS\r\n" },
        { "uidvalidity not a number", "* OK [UIDVALIDITY x] y\r\n" },
        { "appenduid without uid", "a1 OK [APPENDUID 5] y\r\n" },
        { "copyuid bad set", "a1 OK [COPYUID 5 1: 2] y\r\n" },
        { "envelope too short", "* 1 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n" },
        { "address too short",
            "* 1 FETCH (ENVELOPE (NIL NIL ((NIL NIL NIL)) NIL NIL NIL NIL NIL NIL NIL))\r\n" },
        { "nstring as atom", "* 1 FETCH (ENVELOPE (foo NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n" },
        { "NILX is no NIL", "* LIST () NILX Foo\r\n" },
        { "deep nesting",
            "* 1 FETCH (BODYSTRUCTURE " + std::string(max_depth + 1, '(')
                + std::string(max_depth + 1, ')') + ")\r\n" },
        { "unterminated section", "* 1 FETCH (BODY[HEADER {0}\r\n)\r\n" },
        { "literal count without bytes", "* 1 FETCH (BODY[] {5}\r\nab)\r\n" },
        { "garbage after the end", "a1 OK done\r\nx" },
        { "status list unterminated", "* STATUS INBOX (MESSAGES 1\r\n" },
        { "text ending in a literal count", "a1 NO too big {3}\r\nabc\r\n" },
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        auto length = response_length(input);
        ASSERT_TRUE(length);
        std::size_t pos = 0;
        auto response = parse_response(input, pos);
        if (std::string_view(name) == "garbage after the end") {
            // The response itself is fine; what follows belongs to the next one.
            ASSERT_TRUE(response);
            EXPECT_EQ(pos, input.size() - 1);
            continue;
        }
        EXPECT_FALSE(response) << "parsed";
        if (!response) {
            EXPECT_NE(response.error().find(" at offset "), std::string::npos) << response.error();
        }
        if (*length) {
            // Split anywhere, the framing still finds the same end.
            expect_frames_whole(input.substr(0, **length));
        }
    }
}

TEST(ImapParser, NestingJustBelowTheCapParses)
{
    std::string input = "* 1 FETCH (BODYSTRUCTURE " + std::string(max_depth, '(')
        + std::string(max_depth, ')') + ")\r\n";
    auto response = parse_whole(input);
    ASSERT_TRUE(response) << response.error();
    const auto& fetch = std::get<Fetch>(untagged_of(response));
    ASSERT_EQ(fetch.other.size(), 1u);
}

TEST(ImapParser, FramingOfLiteralsAndLineEnds)
{
    struct FrameCase {
        const char* name;
        std::string input;
        std::optional<std::size_t> length;
    };
    const std::vector<FrameCase> cases = {
        { "plain line", "a1 OK x\r\nrest", 9 },
        { "no line end yet", "a1 OK x\r", std::nullopt },
        { "literal then more", "* 1 FETCH (BODY[] {3}\r\nabc)\r\nnext", 29 },
        { "literal plus form", "a {2+}\r\nxy\r\n", 12 },
        { "zero literal", "a {0}\r\n\r\n", 9 },
        { "literal bytes missing", "a {10}\r\nabc\r\n", std::nullopt },
        { "literal holding a count", "a {8}\r\nb {99}\r\n\r\n", 17 },
        { "empty braces are no literal", "* OK {}\r\n", 9 },
        { "non-digits are no literal", "* OK {1a}\r\n", 11 },
        { "braces inside the line", "* OK {5} x\r\n", 12 },
        { "bare LF ends a line", "* OK x\n", 7 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto length = response_length(c.input);
        ASSERT_TRUE(length) << length.error();
        EXPECT_EQ(*length, c.length);
    }
    auto huge = response_length("* 1 FETCH (BODY[] {99999999999999999999999})\r\n");
    EXPECT_TRUE(huge);
    auto overflow = response_length("* 1 FETCH (BODY[] {99999999999999999999999}\r\n");
    EXPECT_FALSE(overflow);
    auto almost = response_length("a {18446744073709551615}\r\n");
    EXPECT_FALSE(almost);
}

TEST(ImapParser, QuotedWriterEscapes)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "abc", "\"abc\"" },
        { "", "\"\"" },
        { "pa\"ss\\word", "\"pa\\\"ss\\\\word\"" },
        { "Gelöschte Elemente", "\"Gelöschte Elemente\"" },
        { "tab\there", "\"tab\there\"" },
    };
    for (const auto& [text, expected] : cases) {
        auto got = quoted_string(text);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, expected);
    }
}

TEST(ImapParser, QuotedWriterRefusesLineBreaksAndNul)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "a\rb\n", "Invalid character in input: '\\r'" },
        { "a\nb\r", "Invalid character in input: '\\n'" },
        { std::string("a\0b", 3), "Invalid character in input: '\\0'" },
        { std::string("x\0\r", 3), "Invalid character in input: '\\0'" },
        { "\n", "Invalid character in input: '\\n'" },
    };
    for (const auto& [text, expected] : cases) {
        auto got = quoted_string(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), expected);
    }
}

TEST(ImapParser, QuotedWriterOutputParsesBack)
{
    for (std::string text : { "a\"b", "\\", "x y \\\" z", "" }) {
        auto written = *quoted_string(text);
        std::string line = "* LIST () \"/\" " + written + "\r\n";
        auto response = parse_whole(line);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(std::get<MailboxList>(untagged_of(response)).mailbox, text);
    }
}

namespace {

// A finding's stream, framed response by response: each parse must end exactly where
// its frame ends (or fail), or the client would read the next answer out of step.
void expect_frames_parse_exactly(const std::string& file)
{
    std::ifstream in(test_paths::data_dir() + "/imap_parser/" + file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view rest = stream;
    while (!rest.empty()) {
        auto length = response_length(rest);
        ASSERT_TRUE(length);
        if (!*length)
            break;
        std::size_t pos = 0;
        auto response = parse_response(rest.substr(0, **length), pos);
        if (response) {
            EXPECT_EQ(pos, **length);
        }
        rest.remove_prefix(**length);
    }
}

}

TEST(ImapParser, FuzzTextEndingInLiteralCountStaysInFrame)
{
    expect_frames_parse_exactly("fuzz-bf187502.bin");
}
