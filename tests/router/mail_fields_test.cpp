// The readers of the mail routes: message numbers, list sizes, attachment positions, the
// attachment list of a send request, saved file names and the lower case of search texts.

#include "router/mail_fields.h"

#include "router_support.h"

#include <gtest/gtest.h>

namespace {

using router_test::json_of;

// Turns either outcome into text, the number or the error message, so that a table needs just one
// column for both.
std::string uid_answer(const Result<std::uint32_t>& uid)
{
    return uid ? std::to_string(*uid) : uid.error();
}

// The two messages mean different things: "uid fehlt" stands for anything that is not a
// non-negative integer, "uid ungültig" for an integer that does not fit into 32 bits.
TEST(MailFields, BodyUid)
{
    struct Case {
        const char* body;
        const char* answer;
    };
    // The limit is 4294967295, or 2^32 - 1. Values are judged by their JSON type, so 1.0 and 1e2
    // are refused as doubles, while -0 is an integer equal to zero and accepted.
    const Case cases[] = {
        { R"({"uid":0})", "0" },
        { R"({"uid":7})", "7" },
        { R"({"uid":4294967295})", "4294967295" },
        { R"({"uid":4294967296})", "uid ungültig" },
        { R"({"uid":18446744073709551615})", "uid ungültig" },
        // Beyond 64 bits the reader keeps a double, as it does for an exponent.
        { R"({"uid":18446744073709551616})", "uid fehlt" },
        { R"({"uid":-0})", "0" },
        { R"({"uid":-1})", "uid fehlt" },
        { R"({"uid":1.0})", "uid fehlt" },
        { R"({"uid":1e2})", "uid fehlt" },
        { R"({"uid":"5"})", "uid fehlt" },
        { R"({"uid":null})", "uid fehlt" },
        { R"({"uid":true})", "uid fehlt" },
        { R"({"uid":[5]})", "uid fehlt" },
        { R"({"uid":{}})", "uid fehlt" },
        { R"({})", "uid fehlt" },
        { R"([{"uid":5}])", "uid fehlt" },
        { "5", "uid fehlt" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(uid_answer(mail_fields::body_uid(json_of(c.body))), c.answer) << c.body;
    // Bodies built in memory hold small numbers as signed integers.
    EXPECT_EQ(uid_answer(mail_fields::body_uid(nlohmann::json { { "uid", 3 } })), "3");
    // A negative number must be caught before the conversion to unsigned, which would turn it into
    // a huge value.
    EXPECT_EQ(uid_answer(mail_fields::body_uid(nlohmann::json { { "uid", -3 } })), "uid fehlt");
}

// Feeds the same text to two readers with different policies: query_uid refuses what it cannot
// use, whereas list_limit always comes up with a number.
TEST(MailFields, QueryUidAndLimit)
{
    struct Case {
        // A string and not a char pointer, since one case contains a NUL that would otherwise end
        // the text early.
        std::string text;
        const char* uid;
        std::uint32_t limit;
    };
    // A readable limit is clamped to 10 to 500, an unreadable one becomes 40. So "7" gives 10 and
    // "501" gives 500. "4294967296" is too large for a uid but still a readable limit, hence 500;
    // "18446744073709551616" exceeds 64 bits and falls back to 40.
    const Case cases[] = {
        { "0", "0", 10 },
        { "7", "7", 10 },
        { "+7", "7", 10 },
        { "0010", "10", 10 },
        { "11", "11", 11 },
        { "500", "500", 500 },
        { "501", "501", 500 },
        { "4294967295", "4294967295", 500 },
        { "4294967296", "uid ungültig", 500 },
        { "18446744073709551615", "uid ungültig", 500 },
        { "18446744073709551616", "uid ungültig", 40 },
        { "", "uid ungültig", 40 },
        { "+", "uid ungültig", 40 },
        { "++7", "uid ungültig", 40 },
        { "-7", "uid ungültig", 40 },
        { " 7", "uid ungültig", 40 },
        { "7 ", "uid ungültig", 40 },
        { "7.0", "uid ungültig", 40 },
        { "1e2", "uid ungültig", 40 },
        { "0x10", "uid ungültig", 40 },
        { "\xd9\xa3", "uid ungültig", 40 }, // an Arabic-Indic digit
        { std::string("7\0", 2), "uid ungültig", 40 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uid_answer(mail_fields::query_uid(c.text)), c.uid) << c.text;
        EXPECT_EQ(mail_fields::list_limit(c.text), c.limit) << c.text;
    }
}

// There is no error result: anything but a non-negative integer gives 0, the same as an explicit
// 0.
TEST(MailFields, AttachmentIndex)
{
    struct Case {
        const char* body;
        std::size_t index;
    };
    // Large values are passed on unclamped, as the reader does not know how many attachments there
    // are. 1.5 is not rounded, and even 2.0 gives 0.
    const Case cases[] = {
        { R"({"index":3})", 3 },
        { R"({"index":0})", 0 },
        { R"({"index":18446744073709551615})", 18446744073709551615u },
        { R"({"index":-1})", 0 },
        { R"({"index":1.5})", 0 },
        { R"({"index":2.0})", 0 },
        { R"({"index":"2"})", 0 },
        { R"({"index":null})", 0 },
        { R"({})", 0 },
        { "[3]", 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(mail_fields::attachment_index(json_of(c.body)), c.index) << c.body;
}

TEST(MailFields, DecodeAttachments)
{
    struct Case {
        const char* attachments;
        std::vector<std::string> kept; // name|content type|bytes
    };
    // The name must be a string but may be empty. A content type that is missing or no string
    // becomes application/octet-stream, while an empty one is kept. Base64 is read after the last
    // comma, so "aGk=," leaves nothing and yields an empty attachment. Decoding is strict: before
    // a single '=' the last character has two unused bits that must be zero. For k (36, binary
    // 100100) they are, for l (37, binary 100101) they are not, so "aGl=" is dropped.
    const Case cases[] = {
        { R"([{"name":"a.txt","contentType":"text/plain","base64":"aGFsbG8="}])",
            { "a.txt|text/plain|hallo" } },
        { R"([{"name":"","contentType":"","base64":"aGk="}])", { "||hi" } },
        { R"([{"name":"n","base64":"aGk="}])", { "n|application/octet-stream|hi" } },
        { R"([{"name":"n","contentType":null,"base64":"aGk="}])",
            { "n|application/octet-stream|hi" } },
        { R"([{"name":"n","contentType":["x/y"],"base64":"aGk="}])",
            { "n|application/octet-stream|hi" } },
        // A data URI: what follows the last comma; its media type is not looked at.
        { R"([{"name":"n","contentType":"image/gif","base64":"data:image/png;base64,aGk="}])",
            { "n|image/gif|hi" } },
        { R"([{"name":"n","base64":"a,b,aGk="}])", { "n|application/octet-stream|hi" } },
        { R"([{"name":"n","base64":"data:x,"}])", { "n|application/octet-stream|" } },
        { R"([{"name":"n","base64":""}])", { "n|application/octet-stream|" } },
        { R"([{"name":"n","base64":"aGk=,"}])", { "n|application/octet-stream|" } },
        // Dropped: Base64 that is not canonical, and elements missing a rule's type.
        { R"([{"name":"n","base64":"aGk"}])", {} },
        { R"([{"name":"n","base64":"aGl="}])", {} },
        { R"([{"name":"n","base64":"aG k="}])", {} },
        { R"([{"name":"n","base64":"aGsb\nG8="}])", {} },
        { R"([{"name":"n","base64":"aGsbG8=="}])", {} },
        { R"([{"name":"n","base64":"aGk-"}])", {} },
        { R"([{"name":"n","base64":"aGk=,aGk"}])", {} },
        { R"([{"name":"n","base64":5}])", {} },
        { R"([{"name":"n"}])", {} },
        { R"([{"name":5,"base64":"aGk="}])", {} },
        { R"([{"name":null,"base64":"aGk="}])", {} },
        { R"([{"base64":"aGk="}])", {} },
        { R"(["aGk=", null, 5, [], [{"name":"n","base64":"aGk="}]])", {} },
        { R"({"name":"n","base64":"aGk="})", {} },
        { R"("aGk=")", {} },
        { "null", {} },
        { R"([{"name":"1","base64":"MQ=="},{"name":"x","base64":"?"},{"name":"2","base64":"Mg=="}])",
            { "1|application/octet-stream|1", "2|application/octet-stream|2" } },
    };
    for (const Case& c : cases) {
        // The reader gets the entire request body, so there is another member beside the
        // attachments.
        nlohmann::json body = { { "id", "a" } };
        body["attachments"] = json_of(c.attachments);
        std::vector<std::string> kept;
        for (const smtp_client::OutAttachment& attachment : mail_fields::decode_attachments(body))
            kept.push_back(attachment.name + "|" + attachment.content_type + "|"
                + std::string(attachment.data.begin(), attachment.data.end()));
        // The comparison includes the order. In the last case the bad middle element disappears
        // without an error and its neighbours stay.
        EXPECT_EQ(kept, c.kept) << c.attachments;
    }
    // A body without the member, or one that is an array, means no attachments and is no error.
    EXPECT_TRUE(mail_fields::decode_attachments(json_of("{}")).empty());
    EXPECT_TRUE(mail_fields::decode_attachments(json_of("[]")).empty());
}

TEST(MailFields, SafeName)
{
    struct Case {
        std::string name;
        std::string safe;
    };
    // Letters and numbers of any script, dots and plain spaces stay; the other characters here
    // become one underscore per code point, so the four-byte emoji gives a single "_". Bytes that
    // are no UTF-8 are replaced one by one. Names made of dots come through unchanged, as does a
    // length of 4000. One literal is written in two parts because "\xfea" would be read as a
    // single hex escape.
    const Case cases[] = {
        { "bericht.pdf", "bericht.pdf" },
        { "Rechnung März/2024.pdf", "Rechnung März_2024.pdf" },
        { "../../etc/passwd", ".._.._etc_passwd" },
        { "..", ".." },
        { "....", "...." },
        { "a\\b:c", "a_b_c" },
        { "tab\there", "tab_here" },
        { std::string("nul\0x", 5), "nul_x" },
        { "no\u00a0break", "no_break" },
        { "zero\u200bwidth", "zero_width" },
        { "Ελληνικά κείμενα", "Ελληνικά κείμενα" },
        { "日本語.txt", "日本語.txt" },
        { "٣ Ⅻ ½ x²", "٣ Ⅻ ½ x²" }, // Nd, Nl, No
        { "smile 😀.png", "smile _.png" },
        { "a+b=c (1).txt", "a_b_c _1_.txt" },
        { "\xff\xfe"
          "a\xc3",
            "__a_" },
        { "   ", "   " },
        { "", "" },
        { std::string(4000, 'n'), std::string(4000, 'n') },
    };
    for (const Case& c : cases)
        EXPECT_EQ(mail_fields::safe_name(c.name), c.safe) << c.name;
}

// Expects the full Unicode mapping, which plain ASCII lowering or a mapping of single characters
// could not deliver.
TEST(MailFields, LowerCase)
{
    EXPECT_EQ(mail_fields::lower("MÜLLER"), "müller");
    // The capital sharp s becomes ß and not "ss", so this is lowering and not case folding.
    EXPECT_EQ(mail_fields::lower("STRASSE ẞ"), "strasse ß");
    // A sigma at the end of a word takes its final form, U+03C2 instead of U+03C3, so the result
    // depends on the neighbouring letters.
    EXPECT_EQ(mail_fields::lower("ΟΔΟΣ"), "\u03bf\u03b4\u03bf\u03c2");
    // One code point becomes two, and two bytes become three. Positions found in the lowered text
    // therefore need not fit the original.
    EXPECT_EQ(mail_fields::lower("İ"), "i\u0307");
    // Outer spaces are kept; lowering does not trim.
    EXPECT_EQ(mail_fields::lower(" A "), " a ");
}

}
