/*
 * Checks how raw mail bytes become the fields, bodies and attachment lists of a message. Many
 * tests write a mail with plain line feeds, let mail() turn it into wire form and build() parse it
 * for an account without a key, then compare the result with a table of cases. The attachment
 * tests also ask attachment_from_raw for the same bytes by index, because the list and the single
 * lookup must agree. The OpenPGP tests share the keys that pgp_material() makes once, and the
 * closing group fetches from a Dovecot mailbox which its fixture seeds for each test. Expected
 * texts are UTF-8, and the German error texts are compared word for word.
 */
#include "core/message.h"

#include "core/imap_client.h"
#include "core/limits.h"
#include "core/pgp.h"
#include "support/fixtures.h"
#include "support/icu_utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Default-constructed, so no key pair has been set in its pgp member as with_key does. It is
// const, so the worker threads of ConcurrentBuilds can read it together.
const accounts::Account without_key;

// A message from LF-separated lines, sent with CRLF as on the wire.
std::vector<std::uint8_t> mail(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    for (char c : text) {
        // A carriage return goes in before each line feed, so the three characters a, line feed, b
        // become four bytes. Text passed here must not hold CR LF already, or its lines would end
        // in CR CR LF.
        if (c == '\n')
            bytes.push_back('\r');
        // The cast keeps the bit pattern, so the Latin-1 and UTF-8 bytes above 0x7F in the test
        // texts arrive unchanged whether char is signed or not.
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return bytes;
}

// Parses for the account without a key. The check is an EXPECT because an ASSERT needs a function
// returning void; after a failure the caller gets an empty MsgFull, so its own comparisons still
// run instead of reading a result that is not there.
message::MsgFull build(std::string_view text, std::uint32_t uid = 1)
{
    auto result = message::build_msg_full(without_key, uid, mail(text));
    // The part after the shift operator is evaluated when the check fails, so error() is not
    // called on a result that holds a value. The same holds for the other checks here that print
    // an error.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.has_value() ? *result : message::MsgFull {};
}

// Copies by range, not as a C string, so zero bytes inside the data stay in the text.
std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(Message, UnreadableBytes)
{
    // The third input gives its length because a string made from the bare literal would end at
    // the leading zero byte and just repeat the empty case.
    const std::string inputs[] = { "", "no header line at all", std::string("\0\1\2", 3) };
    for (const std::string& input : inputs) {
        std::vector<std::uint8_t> bytes(input.begin(), input.end());
        auto full = message::build_msg_full(without_key, 1, bytes);
        // ASSERT ends the test here when parsing succeeds, since the next line calls error() and
        // that needs a failed result. Both entry points must refuse the same bytes with the same
        // text.
        ASSERT_FALSE(full.has_value()) << input;
        EXPECT_EQ(full.error(), "Nachricht nicht lesbar");
        auto attachment = message::attachment_from_raw(bytes, 0);
        ASSERT_FALSE(attachment.has_value());
        EXPECT_EQ(attachment.error(), "Nachricht nicht lesbar");
    }
}

// The sender is shown from the first mailbox of the header: name and address together, or the bare
// address when the name is missing or empty. A name without an address keeps an empty pair of
// angle brackets.
TEST(Message, SenderForms)
{
    struct Case {
        std::string header;
        std::string from;
    };
    // Order and syntax decide the first mailbox. A quoted comma does not split a name, so Doe,
    // John is one sender; a group gives its first member, and an empty group is passed over, so
    // Nobody followed by Zed yields Zed. A comment in parentheses after a bare address serves as
    // the name, a source route is dropped, and a folded header line joins with one space.
    const Case cases[] = {
        { "From: Alice Example <alice@example.org>\n", "Alice Example <alice@example.org>" },
        { "From: bob@example.org\n", "bob@example.org" },
        { "From: <bob@example.org>\n", "bob@example.org" },
        { "From: Carol <>\n", "Carol <>" },
        { "From: \"Carol\" <>, dave@example.org\n", "Carol <>" },
        { "From: Dave\n", "Dave <>" },
        { "From: \"Doe, John\" <john@example.org>\n", "Doe, John <john@example.org>" },
        { "From: \"\" <empty@example.org>\n", "empty@example.org" },
        { "From: =?UTF-8?B?w4RybWluIE3DvGxsZXI=?= <a@example.org>\n",
            "\xC3\x84rmin M\xC3\xBCller <a@example.org>" },
        { "From: =?ISO-8859-1?Q?J=FCrg?= <j@example.org>\n", "J\xC3\xBCrg <j@example.org>" },
        { "From: =?UTF-8?Q?M=C3=BCller,_Hans_(HR)?= <h@example.org>, x@example.org\n",
            "M\xC3\xBCller, Hans (HR) <h@example.org>" },
        { "From: legacy@example.org (Old Style)\n", "Old Style <legacy@example.org>" },
        { "From: <@relay.example.org:routed@example.org>\n", "routed@example.org" },
        { "From: Folded\n Name <f@example.org>\n", "Folded Name <f@example.org>" },
        { "From: Friends: a@example.org, B <b@example.org>;\n", "a@example.org" },
        { "From: Undisclosed recipients:;\n", "" },
        { "From: Nobody:; , Zed <z@example.org>\n", "Zed <z@example.org>" },
        { "From: \n", "" },
        { "", "" },
    };
    for (const Case& c : cases) {
        // The Subject line follows in each case, so the last one, which has no From at all, is
        // still a readable message and tests the empty sender, not the error for bytes without a
        // header.
        message::MsgFull full = build(c.header + "Subject: s\n\nbody\n");
        EXPECT_EQ(full.from, c.from) << c.header;
    }
}

// The field to holds the first To entry in display form, while recipients holds bare addresses, To
// before Cc, joined by a comma and a space. Groups are flattened into their members. With Cc
// alone, to stays empty and is not filled from it.
TEST(Message, Recipients)
{
    struct Case {
        std::string headers;
        std::string to;
        std::string recipients;
    };
    const Case cases[] = {
        { "To: Ann <ann@example.org>, bob@example.org\nCc: Cid <cid@example.org>\n",
            "Ann <ann@example.org>", "ann@example.org, bob@example.org, cid@example.org" },
        { "", "", "" },
        { "Cc: only@example.org\n", "", "only@example.org" },
        { "To: Team: a@example.org, b@example.org;, c@example.org\n", "a@example.org",
            "a@example.org, b@example.org, c@example.org" },
        // An entry without an address is skipped; an empty address still counts.
        { "To: Just A Name, x@example.org\n", "Just A Name <>", "x@example.org" },
        { "To: Empty <>, x@example.org\n", "Empty <>", ", x@example.org" },
        { "To: undisclosed-recipients:;\n", "", "" },
    };
    for (const Case& c : cases) {
        message::MsgFull full = build("From: f@example.org\n" + c.headers + "\nbody\n");
        EXPECT_EQ(full.to, c.to) << c.headers;
        EXPECT_EQ(full.recipients, c.recipients) << c.headers;
    }
}

// Each encoded word is decoded on its own before adjacent words join (RFC 2047 6.2), so
// "=" padding at the end of one word never cuts the words after it.
TEST(Message, EncodedWordsInSubjectAndNames)
{
    struct Case {
        std::string encoded;
        std::string text;
    };
    // White space between two adjacent encoded words goes, while a blank next to plain text stays.
    // A word with an unknown encoding letter is left as it came; one with an unknown charset still
    // yields its bytes. In the longest unpadded case 17 characters give 12 bytes from the first
    // 16, and the 17th holds only six bits. A hex escape swallows any hex digit after it, so
    // letters from a to f following one are written as escapes too.
    const Case cases[] = {
        { "=?UTF-8?B?w6Q=?= =?UTF-8?B?w7Y=?= tail", "\xC3\xA4\xC3\xB6 tail" },
        { "=?ISO-8859-1?B?5A==?= =?ISO-8859-1?B?9g==?=", "\xC3\xA4\xC3\xB6" },
        { "=?UTF-8?B?w6Q=?= =?UTF-8?Q?=C3=B6?= =?utf-8?b?w7w=?=", "\xC3\xA4\xC3\xB6\xC3\xBC" },
        // One character split across two words of one charset.
        { "=?UTF-8?B?w6Q=?= =?UTF-8?B?4g==?= =?UTF-8?B?gqw=?=", "\xC3\xA4\xE2\x82\xAC" },
        { "=?UTF-8?B?w6Q=?=\n =?UTF-8?B?w7Y=?=", "\xC3\xA4\xC3\xB6" },
        { "=?UTF-8?B?w6Q=?=\n\t=?UTF-8?B?w7Y=?= x", "\xC3\xA4\xC3\xB6 x" },
        { "vor =?UTF-8?B?w6Q=?= nach", "vor \xC3\xA4 nach" },
        { "=?UTF-8?X?w6Q=?= plain", "=?UTF-8?X?w6Q=?= plain" },
        { "=?UTF-8?B?w6Q=?= =?bogus?Q?abc?=", "\xC3\xA4\x61\x62\x63" },
        // Words without their "=" padding: one, two or three missing (a lone last character
        // carries no whole byte), or one of two.
        { "=?UTF-8?B?SGVsbG8gV29ybGQ?=", "Hello World" },
        { "=?UTF-8?B?R3LDvHNzZQ?=", "Gr\xC3\xBCsse" },
        { "=?UTF-8?B?R3LDvHNzZQ=?=", "Gr\xC3\xBCsse" },
        { "=?UTF-8?B?SGVsbG8gV29ybGQhQ?=", "Hello World!" },
        { "=?ISO-8859-1?B?R3L832U?=", "Gr\xC3\xBC\xC3\x9F\x65" },
        { "=?iso-8859-1?b?5A?= =?ISO-8859-1?B?TfxsbGVy?=", "\xC3\xA4M\xC3\xBCller" },
        { "=?UTF-8?B?w6Q?= =?UTF-8?B?w7Y?= tail", "\xC3\xA4\xC3\xB6 tail" },
        { "=?UTF-8?B?4g?= =?UTF-8?B?gqw?=", "\xE2\x82\xAC" },
    };
    for (const Case& c : cases) {
        // The same words stand in front of each address and in the subject, so every header that
        // is compared must go through the same decoding. The addresses differ per header, which
        // shows up a mix-up between them.
        std::string headers = "From: " + c.encoded + " <f@example.org>\nTo: " + c.encoded
            + " <t@example.org>\nCc: " + c.encoded + " <c@example.org>\nSubject: " + c.encoded
            + "\n";
        message::MsgFull full = build(headers + "\nbody\n");
        EXPECT_EQ(full.subject, c.text) << c.encoded;
        EXPECT_EQ(full.from, c.text + " <f@example.org>") << c.encoded;
        EXPECT_EQ(full.to, c.text + " <t@example.org>") << c.encoded;
        // header_texts is a second way to the same headers and must decode them alike. Its
        // from_name is the display name alone, whereas full.from also carries the address.
        auto texts = message::header_texts(mail(headers + "\nbody\n"));
        ASSERT_TRUE(texts) << c.encoded;
        EXPECT_EQ(texts->subject, c.text) << c.encoded;
        EXPECT_EQ(texts->from_name, c.text) << c.encoded;
    }
    // GMime keeps the last of several Subject headers.
    EXPECT_EQ(build("Subject: first\nSubject: =?UTF-8?B?w6Q=?= =?UTF-8?B?w7Y=?=\n\nx\n").subject,
        "\xC3\xA4\xC3\xB6");
}

TEST(Message, SubjectAndDate)
{
    struct Case {
        std::string headers;
        std::string subject;
        std::string date;
    };
    // Dates come out in ISO 8601 form with the sender's own offset and clock time, not converted
    // to UTC: 4 Jun 2024 09:05:03 +0200 becomes 2024-06-04T09:05:03+02:00. An offset of zero is
    // written as Z, whether it was sent as +0000, -0000 or GMT. The weekday may be missing, and a
    // missing or unparsable date gives an empty text, not an error.
    const Case cases[] = {
        { "Subject: Plain words\nDate: Tue, 4 Jun 2024 09:05:03 +0200\n", "Plain words",
            "2024-06-04T09:05:03+02:00" },
        { "Subject: =?UTF-8?B?R3LDvHNzZQ==?=\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n",
            "Gr\xC3\xBCsse", "2024-01-01T00:00:00Z" },
        { "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= aus =?iso-8859-1?q?Z=FCrich?=\n"
          "Date: 5 Mar 1999 23:59:59 -0530\n",
            "Gr\xC3\xBC\xC3\x9F\x65 aus Z\xC3\xBCrich", "1999-03-05T23:59:59-05:30" },
        { "Subject: =?UTF-8?Q?a?= =?UTF-8?Q?b?=\nDate: Sun, 31 Dec 2023 12:00:00 -0000\n", "ab",
            "2023-12-31T12:00:00Z" },
        { "Date: Fri, 7 Jun 2024 08:00:00 GMT\n", "", "2024-06-07T08:00:00Z" },
        { "Subject: no date\n", "no date", "" },
        { "Subject: bad date\nDate: not a date\n", "bad date", "" },
    };
    for (const Case& c : cases) {
        message::MsgFull full = build("From: f@example.org\n" + c.headers + "\nbody\n");
        EXPECT_EQ(full.subject, c.subject) << c.headers;
        EXPECT_EQ(full.date, c.date) << c.headers;
    }
}

// The number is taken from the argument, since nothing in the mail bytes states it.
TEST(Message, UidIsTheCallersNumber) { EXPECT_EQ(build("Subject: x\n\nbody\n", 4711).uid, 4711u); }

TEST(Message, TextOnlyMessage)
{
    message::MsgFull full = build("From: f@example.org\nContent-Type: text/plain; charset=utf-8\n\n"
                                  "Hello <World> & more\nsecond line\n");
    // The body keeps the CR LF line ends of the wire. The HTML is made from the same text by
    // escaping the ampersand and angle brackets and putting a br element in place of each line
    // break.
    EXPECT_EQ(full.body, "Hello <World> & more\r\nsecond line\r\n");
    EXPECT_EQ(full.html, "Hello &lt;World&gt; &amp; more<br>second line<br>");
    EXPECT_FALSE(full.encrypted);
    EXPECT_TRUE(full.attachments.empty());
}

// A part without a Content-Type counts as plain text, the default of MIME, and gets the same HTML
// rendering as a declared one.
TEST(Message, TextWithoutContentType)
{
    message::MsgFull full = build("From: f@example.org\n\nbare text\n");
    EXPECT_EQ(full.body, "bare text\r\n");
    EXPECT_EQ(full.html, "bare text<br>");
}

TEST(Message, AlternativeGivesBoth)
{
    message::MsgFull full
        = build("From: f@example.org\nMIME-Version: 1.0\n"
                "Content-Type: multipart/alternative; boundary=alt\n\n"
                "--alt\nContent-Type: text/plain; charset=utf-8\n\nplain version\n"
                "--alt\nContent-Type: text/html; charset=utf-8\n\n"
                "<p onclick=\"x()\">html <img src=\"https://e.org/t.png\"> version</p>\n"
                "--alt--\n");
    // There is no line end here, unlike in a text-only message, because the line break in front of
    // a delimiter line is not part of the content.
    EXPECT_EQ(full.body, "plain version");
    // The HTML comes from its own part, not from the text. The onclick handler is removed and the
    // remote address moves from src to data-remote, so displaying the result does not load the
    // image.
    EXPECT_EQ(full.html, "<p>html <img data-remote=\"https://e.org/t.png\"> version</p>");
    EXPECT_TRUE(full.attachments.empty());
}

TEST(Message, HtmlOnlyUsesTheTextRendering)
{
    message::MsgFull full
        = build("From: f@example.org\nContent-Type: text/html; charset=utf-8\n\n"
                "<html><head><style>p{}</style></head><body><h1>Hi</h1><p>A &amp; B<br>C</p>"
                "<script>x()</script></body></html>\n");
    // The text rendering ends a heading with a blank line and turns br into one line feed, while
    // the contents of style and script vanish. It uses bare line feeds, unlike a body taken from a
    // text part, and it decodes the entity that the HTML result below keeps.
    EXPECT_EQ(full.body, "Hi\n\nA & B\nC");
    // The parser reads the final CR LF as one line feed.
    EXPECT_EQ(full.html, "<h1>Hi</h1><p>A &amp; B<br>C</p>\n");
}

// With an empty text alternative the body comes from the HTML by the tag switch and the
// four chained replacements.
TEST(Message, EmptyTextFallsBackToStrippedHtml)
{
    struct Case {
        std::string html;
        std::string body;
    };
    // The order of the replacements shows in the first two cases. An escaped ampersand followed by
    // lt; first becomes the entity for the left angle bracket and then the bracket itself, so the
    // ampersand is replaced before the bracket. A doubly escaped ampersand loses one level only,
    // as each replacement runs once. In the third case a no-break space and an ideographic space
    // are trimmed at the ends, while the nbsp entity inside becomes an ordinary blank.
    const Case cases[] = {
        { "<p>&amp;lt;</p>", "<" },
        { "<p>&amp;amp;</p>", "&amp;" },
        { "<div>\xE3\x80\x80 a&nbsp;b &gt; c \xC2\xA0</div>\n\n", "a b > c" },
        { "<p>x</p>", "x" },
    };
    for (const Case& c : cases) {
        // The text part holds one empty line, and its line break belongs to the delimiter that
        // follows. So the part exists but has no content, which is what brings in the fallback.
        message::MsgFull full
            = build("From: f@example.org\nContent-Type: multipart/alternative; boundary=b\n\n"
                    "--b\nContent-Type: text/plain\n\n\n"
                    "--b\nContent-Type: text/html; charset=utf-8\n\n"
                + c.html + "\n--b--\n");
        EXPECT_EQ(full.body, c.body) << c.html;
    }
}

// A message that is itself an image has no text to show and becomes its own single attachment.
// Without any file name it is called Anhang. Twelve base64 characters with one padding sign give 9
// - 1 = 8 bytes.
TEST(Message, NoBodyAtAll)
{
    message::MsgFull full = build(
        "From: f@example.org\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n"
        "iVBORw0KGgo=\n");
    EXPECT_EQ(full.body, "");
    EXPECT_EQ(full.html, "");
    ASSERT_EQ(full.attachments.size(), 1u);
    EXPECT_EQ(full.attachments[0], (message::Attachment { "Anhang", "image/png", 8, true }));
}

TEST(Message, CharsetsDecodedToUtf8)
{
    struct Case {
        std::string part;
        std::string body;
    };
    // The transfer encoding is undone first and the charset conversion follows, so =FC becomes one
    // byte and then the two bytes of the UTF-8 letter. A byte that is invalid in declared UTF-8
    // turns into U+FFFD and the text around it stays. Text labelled us-ascii that is in fact valid
    // UTF-8 is kept as UTF-8 and not read as Windows-1252.
    const Case cases[] = {
        { "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
          "quoted-printable\n\nGr=FC=DFe",
            "Gr\xC3\xBC\xC3\x9F\x65" },
        { "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: "
          "base64\n\nw6TDtsO8DQo=",
            "\xC3\xA4\xC3\xB6\xC3\xBC" },
        { "Content-Type: text/plain; charset=windows-1252\n\n\x80 \x93q\x94",
            "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D" },
        // Undeclared or mislabelled 8-bit text is read as Windows-1252.
        { "Content-Type: text/plain\n\ncaf\xE9", "caf\xC3\xA9" },
        { "Content-Type: text/plain; charset=x-unknown\n\ncaf\xE9", "caf\xC3\xA9" },
        { "Content-Type: text/plain; charset=utf-8\n\nbad \xFF byte", "bad \xEF\xBF\xBD byte" },
        { "Content-Type: text/plain; charset=us-ascii\n\nutf8 \xC3\xA4 inside",
            "utf8 \xC3\xA4 inside" },
    };
    for (const Case& c : cases) {
        message::MsgFull full = build("From: f@example.org\n" + c.part + "\n");
        // The line feed added to each part reaches the body as CR LF. In the base64 case that
        // added break lies outside the encoding and is ignored; the CR LF expected there comes out
        // of the encoded bytes themselves.
        EXPECT_EQ(full.body, c.body + "\r\n") << c.part;
    }
}

// RFC 2045 section 6.7 rule 3: blanks at the end of a quoted-printable line came from
// transport and go before decoding, so "=" and blanks still make a soft line break.
TEST(Message, QuotedPrintableLinesLoseTheirTrailingBlanks)
{
    struct Case {
        std::string encoded;
        std::string body;
    };
    // Only literal blanks are dropped. A blank written as =20 or =09 is data and survives, even at
    // the end of its line. The case ending in = and two blanks leaves a soft break before the
    // final line end, so its body has no CR LF at all. A line of blanks alone still counts as an
    // empty line.
    const Case cases[] = {
        { "soft=  \nbreak", "softbreak\r\n" },
        { "soft=\t \t\nbreak", "softbreak\r\n" },
        { "=C3=A4= \n=C3=B6", "\xC3\xA4\xC3\xB6\r\n" },
        { "hard  \nline\t", "hard\r\nline\r\n" },
        { "last=  ", "last" },
        { "kept=20\nkept=09=\nhere", "kept \r\nkept\there\r\n" },
        { "  \nafter a blank line", "\r\nafter a blank line\r\n" },
    };
    for (const Case& c : cases) {
        message::MsgFull full
            = build("From: f@example.org\nContent-Type: text/plain; "
                    "charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
                + c.encoded + "\n");
        EXPECT_EQ(full.body, c.body) << c.encoded;
    }
    // HTML bodies and attachments alike; an attachment's size is that of its decoded bytes.
    std::vector<std::uint8_t> raw = mail(
        "From: f@example.org\nContent-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: multipart/alternative; boundary=a\n\n"
        "--a\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
        "plain soft= \nbreak\n"
        "--a\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n"
        "<p>html soft=\t\nbreak</p>\n"
        "--a--\n"
        "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: "
        "quoted-printable\n\nab=  \ncd \n"
        "--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Disposition: attachment\n"
        "Content-Transfer-Encoding: quoted-printable\n\n=E4= \n=F6  \n"
        "--b--\n");
    // The outer multipart holds an alternative with both bodies and, after it, two attachments at
    // index 0 and 1. Each of the four parts has a soft break hidden behind trailing blanks, so
    // each would come out wrong if its path skipped the trimming.
    auto full = message::build_msg_full(without_key, 1, raw);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->body, "plain softbreak");
    EXPECT_EQ(full->html, "<p>html softbreak</p>");
    ASSERT_EQ(full->attachments.size(), 2u);
    EXPECT_EQ(full->attachments[0].size, 4u);
    EXPECT_EQ(as_text(message::attachment_from_raw(raw, 0)->data), "abcd");
    // For a text attachment the charset conversion counts as decoding too: two Latin-1 bytes
    // become two letters of two bytes each, so the size is 4 and matches the data handed out.
    EXPECT_EQ(full->attachments[1].size, 4u);
    EXPECT_EQ(as_text(message::attachment_from_raw(raw, 1)->data), "\xC3\xA4\xC3\xB6");
}

// RFC 3676 with DelSp=yes: the space before a soft line break was added by the writer, so
// the lines are joined without it; everything else of the text stays.
TEST(Message, FlowedTextWithDeletedSpacesIsJoined)
{
    struct Case {
        std::string text;
        std::string body;
    };
    // In the first case the blank before each break goes and the next line is appended directly,
    // so flo and wed become flowed. Stuffing is removed before lines are joined, so a stuffed line
    // whose text begins with an angle bracket is text and not a quote. Where joining is refused,
    // by a change of quote depth or the signature separator, the trailing blank of the line before
    // stays in the body.
    const Case cases[] = {
        { "This is flo \nwed text with del \nsp.\n", "This is flowed text with delsp.\r\n" },
        { "hard break\nsoft \nbreak\n\nnext\n", "hard break\r\nsoftbreak\r\n\r\nnext\r\n" },
        // Only the one space the writer added goes.
        { "two  \nspaces\n", "two spaces\r\n" },
        // Space-stuffing (section 4.4) goes, on the first line and on joined ones.
        { " From the start \n >and on\n", "From the start>and on\r\n" },
        // Quote marks stay, once per paragraph, with the space after them.
        { "> quoted flo \n> wed\n>> deep \n>>er\n", "> quoted flowed\r\n>> deeper\r\n" },
        { ">quoted \n>on\nplain\n", ">quotedon\r\nplain\r\n" },
        // A line of another quote depth ends the paragraph: the line stays as it is.
        { "> quoted \nunquoted \ntext\n", "> quoted \r\nunquotedtext\r\n" },
        // The signature separator is no flowed line, and nothing flows into it.
        { "body \ntext\n-- \nAnna \nMuster\n", "bodytext\r\n-- \r\nAnnaMuster\r\n" },
        { "last line \n-- \nsig\n", "last line \r\n-- \r\nsig\r\n" },
        // A flowed line at the end has nothing to join.
        { "the end \n", "the end \r\n" },
        { "no final break \nhere", "no final breakhere" },
    };
    for (const Case& c : cases) {
        message::MsgFull full
            = build("From: f@example.org\nContent-Type: text/plain; charset=utf-8; format=flowed; "
                    "delsp=yes\n\n"
                + c.text);
        EXPECT_EQ(full.body, c.body) << c.text;
    }
    // The HTML rendering of the text is made from the joined body; parameters are read
    // without regard to case.
    message::MsgFull full = build("From: f@example.org\nContent-Type: text/plain; "
                                  "Format=Flowed; DelSp=Yes\n\nflo \nwed <b>\n");
    EXPECT_EQ(full.body, "flowed <b>\r\n");
    EXPECT_EQ(full.html, "flowed &lt;b&gt;<br>");
}

TEST(Message, FlowedTextWithoutDeletedSpacesKeepsItsLines)
{
    // Both parameters are needed for joining: flowed text without DelSp, and DelSp without flowed,
    // leave the lines as they are. The blank before the line break is then still there.
    const std::string parameters[]
        = { "format=flowed", "format=flowed; delsp=no", "format=fixed; delsp=yes", "delsp=yes" };
    for (const std::string& parameter : parameters) {
        message::MsgFull full = build("From: f@example.org\nContent-Type: text/plain; " + parameter
            + "\n\nThis is flo \nwed\n");
        EXPECT_EQ(full.body, "This is flo \r\nwed\r\n") << parameter;
    }
}

// One text body followed by seven attachments, each with a different way of giving or omitting its
// name, type and encoding. Several tests depend on the order and the count: a new part means a new
// row in the expected list, a check of the fixed indices 0, 3, 5 and 6 in
// AttachmentFromRawMatchesTheList, and a new number in ConcurrentBuilds.
const char* attachments_message
    = "From: f@example.org\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=mix\n\n"
      "--mix\n"
      "Content-Type: text/plain; charset=utf-8\n\n"
      "See the files.\n"
      "--mix\n"
      "Content-Type: application/pdf; name=\"by-name.pdf\"\n"
      "Content-Disposition: attachment; filename=\"by-filename.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\n"
      "JVBERi0xLjQK\n"
      "--mix\n"
      "Content-Type: IMAGE/PNG; name=\"only-name.png\"\n"
      "Content-Transfer-Encoding: base64\n\n"
      "iVBORw0KGgoAAAANSUhEUg==\n"
      "--mix\n"
      "Content-Type: application/octet-stream\n\n"
      "raw bytes\n"
      "--mix\n"
      "Content-Disposition: attachment; filename*=utf-8''%C3%A4rger.bin\n\n"
      "no type\n"
      "--mix\n"
      "Content-Type: image\n"
      "Content-Disposition: attachment\n\n"
      "x\n"
      "--mix\n"
      "Content-Type: text/plain; charset=iso-8859-1; name=notes.txt\n"
      "Content-Disposition: attachment\n"
      "Content-Transfer-Encoding: quoted-printable\n\n"
      "=E4=F6=FC\n"
      "--mix\n"
      "Content-Type: message/rfc822\n\n"
      "From: inner@example.org\n"
      "Subject: inner\n\n"
      "inner body\n"
      "--mix--\n";

TEST(Message, AttachmentsInMessageOrder)
{
    message::MsgFull full = build(attachments_message);
    EXPECT_EQ(full.body, "See the files.");
    // The columns are name, type, size and whether it is an image. A filename in
    // Content-Disposition wins over the name in Content-Type, and a percent-encoded one is
    // decoded. Types come out in lower case; a part without a type has an empty one, and a bare
    // image type keeps its slash and still counts as an image. The first size is 9 because 12
    // base64 characters without padding give 9 bytes.
    const std::vector<message::Attachment> expected = {
        { "by-filename.pdf", "application/pdf", 9, false },
        { "only-name.png", "image/png", 16, true },
        { "Anhang", "application/octet-stream", 9, false },
        { "\xC3\xA4rger.bin", "", 7, false },
        { "Anhang", "image/", 1, true },
        // The decoded UTF-8 text: three letters of two bytes each.
        { "notes.txt", "text/plain", 6, false },
        { "Anhang", "message/rfc822", 0, false },
    };
    ASSERT_EQ(full.attachments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& got = full.attachments[i];
        EXPECT_EQ(got.name, expected[i].name) << i;
        EXPECT_EQ(got.content_type, expected[i].content_type) << i;
        EXPECT_EQ(got.isImage, expected[i].isImage) << i;
        // The last row, the embedded message, is left out of the exact comparison. Its size only
        // has to be above zero, which is checked after the loop.
        if (i + 1 < expected.size()) {
            EXPECT_EQ(got.size, expected[i].size) << i;
        }
    }
    EXPECT_GT(full.attachments.back().size, 0u);
}

// The position in the list is the index a caller passes back to attachment_from_raw, so both
// functions must count the same parts in the same order. If one of them skipped or added a part, a
// user would open a different file from the one chosen.
TEST(Message, AttachmentFromRawMatchesTheList)
{
    std::vector<std::uint8_t> raw = mail(attachments_message);
    message::MsgFull full = *message::build_msg_full(without_key, 1, raw);
    for (std::size_t i = 0; i < full.attachments.size(); ++i) {
        auto attachment = message::attachment_from_raw(raw, i);
        ASSERT_TRUE(attachment.has_value()) << i;
        EXPECT_EQ(attachment->name, full.attachments[i].name) << i;
        EXPECT_EQ(attachment->content_type, full.attachments[i].content_type) << i;
        EXPECT_EQ(attachment->data.size(), full.attachments[i].size) << i;
    }
    EXPECT_EQ(as_text(message::attachment_from_raw(raw, 0)->data), "%PDF-1.4\n");
    // The line break before a boundary belongs to the boundary.
    EXPECT_EQ(as_text(message::attachment_from_raw(raw, 3)->data), "no type");
    EXPECT_EQ(as_text(message::attachment_from_raw(raw, 5)->data), "\xC3\xA4\xC3\xB6\xC3\xBC");
    EXPECT_NE(
        as_text(message::attachment_from_raw(raw, 6)->data).find("inner body"), std::string::npos);

    // The number of attachments is the first index past the end, which makes it the tightest check
    // of the range. A message without attachments refuses index 0 in the same way.
    auto past_the_end = message::attachment_from_raw(raw, full.attachments.size());
    ASSERT_FALSE(past_the_end.has_value());
    EXPECT_EQ(past_the_end.error(), "Anhang nicht gefunden");
    EXPECT_EQ(message::attachment_from_raw(mail("Subject: none\n\ntext\n"), 0).error(),
        "Anhang nicht gefunden");
}

// The size of a base64 attachment is counted without decoding it, so it is held to what
// attachment_from_raw decodes with GMime for every form of broken encoding.
std::vector<std::uint8_t> base64_attachment(std::string_view body)
{
    std::string raw = "Content-Type: application/octet-stream\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n";
    raw += body;
    return { raw.begin(), raw.end() };
}

// The two lengths of one attachment: the one in the message's list and the one of the data
// actually handed out.
struct SizePair {
    std::uint64_t listed = 0;
    std::size_t decoded = 0;
};

// Takes both lengths from the same bytes. It returns a value and so cannot use ASSERT; it throws
// instead, which GoogleTest reports as a failure of the running test. The size check runs before
// the first element is read.
SizePair listed_and_decoded(std::string_view body)
{
    std::vector<std::uint8_t> raw = base64_attachment(body);
    auto full = message::build_msg_full(without_key, 1, raw);
    auto attachment = message::attachment_from_raw(raw, 0);
    if (!full || full->attachments.size() != 1 || !attachment)
        throw std::runtime_error("no single attachment");
    return { full->attachments[0].size, attachment->data.size() };
}

TEST(Message, Base64SizesAreTheDecodedLengths)
{
    // Each full group of four characters gives 3 bytes. When an = ends the data, two characters
    // left over give 1 more byte, three give 2 and a single one none: QU=JD gives 1, QUJ=D gives
    // 2, and QUJDQ= stays at 3. Without an = the leftover counts for nothing, so QUJDRA gives 3
    // where QUJDRA== gives 4. The case with a zero byte states its length of 5, or the view would
    // stop at that byte.
    const struct {
        std::string_view body;
        std::uint64_t size;
    } cases[] = {
        { "", 0 },
        { "QUJD", 3 },
        { "QUJDRA==", 4 },
        { "QUJDREU=", 5 },
        { "QUJD\r\nREVG\r\n", 6 },
        // A quartet cut off by the end gives nothing.
        { "QUJDRA", 3 },
        { "QUJDREU", 3 },
        { "QUJDR", 3 },
        // Bytes outside the alphabet are skipped wherever they stand.
        { "Q U\tJ\r\nD", 3 },
        { "QU*JD!", 3 },
        { "\xC3\xA4QUJD\x80", 3 },
        { std::string_view("Q\0UJD", 5), 3 },
        { "-_.~", 0 },
        // The first "=" ends the data, wherever it stands in a quartet.
        { "QQ==QUJD", 1 },
        { "QUJDRA=QUJD", 4 },
        { "QU=JD", 1 },
        { "QUJ=D", 2 },
        { "QUJD=", 3 },
        { "QUJDQ=", 3 },
        { "=QUJD", 0 },
        { "====", 0 },
        { "QUJDRA===", 4 },
        { "QUJDRA\r\n=\r\n=", 4 },
        { "QUJD\r\n=\r\nREVG", 3 },
    };
    for (const auto& c : cases) {
        SizePair sizes = listed_and_decoded(c.body);
        // Both lengths are held to the expected number, not just to each other, so an error common
        // to the counting and the decoding would still show.
        EXPECT_EQ(sizes.decoded, c.size) << c.body;
        EXPECT_EQ(sizes.listed, c.size) << c.body;
    }
}

TEST(Message, Base64SizesOfRandomBodies)
{
    // Mostly the alphabet, with padding, line breaks, white space and junk mixed in; some
    // bodies run past GMime's 4096-byte reads.
    const std::string_view pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                  "====\r\n\r\n \t-_.*\x80\xFF";
    // The seed is fixed and the sequence of this generator is laid down by the C++ standard, so a
    // body that fails in one run comes again in the next.
    std::mt19937 random(20240604);
    for (int round = 0; round < 3000; ++round) {
        // One round in ten may have up to 11999 characters, enough to cross the read size more
        // than once; the others stay below 200. A length of zero is possible and tests the empty
        // body.
        std::size_t length = random() % (round % 10 == 0 ? 12000 : 200);
        bool junk = round % 3 == 0;
        std::string body;
        for (std::size_t i = 0; i < length; ++i) {
            char c = pool[random() % pool.size()];
            // Most bodies keep their padding to the end, as real encoders do.
            if (c == '=' && !junk && i + 2 < length)
                c = 'A';
            // In junk rounds about one character in fifty is replaced by any byte value at all,
            // which also brings in zero bytes and others that the pool does not hold.
            body += junk && random() % 50 == 0 ? static_cast<char>(random()) : c;
        }
        SizePair sizes = listed_and_decoded(body);
        // ASSERT stops at the first mismatch, so one broken rule does not print thousands of
        // bodies.
        ASSERT_EQ(sizes.listed, sizes.decoded) << body;
    }
}

TEST(Message, BodiesAndAttachmentsOfNestedParts)
{
    message::MsgFull full = build(
        "From: f@example.org\nContent-Type: multipart/mixed; boundary=outer\n\n"
        "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
        "--inner\nContent-Type: text/plain\n\nfirst text\n"
        "--inner\nContent-Type: multipart/related; boundary=rel\n\n"
        "--rel\nContent-Type: text/html\n\n<p>first <img src=\"cid:logo\"></p>\n"
        "--rel\nContent-Type: image/gif\nContent-ID: <logo>\n"
        "Content-Transfer-Encoding: base64\n\nR0lGODlh\n"
        "--rel--\n"
        "--inner--\n"
        "--outer\nContent-Type: text/plain\nContent-Disposition: inline\n\nfooter text\n"
        "--outer\nContent-Type: text/html\nContent-Disposition: attachment; filename=page.html\n\n"
        "<p>attached page</p>\n"
        "--outer--\n");
    // The bodies are the first text and the first HTML found, at whatever depth. The text part
    // after them is listed as an attachment even though it is marked inline, and so is the image
    // that belongs to the HTML.
    EXPECT_EQ(full.body, "first text");
    // The image pointed at another part of the message by a cid address. That src is gone from the
    // result, and unlike an https address it leaves no data-remote behind.
    EXPECT_EQ(full.html, "<p>first <img></p>");
    ASSERT_EQ(full.attachments.size(), 3u);
    EXPECT_EQ(full.attachments[0], (message::Attachment { "Anhang", "image/gif", 6, true }));
    EXPECT_EQ(full.attachments[1].content_type, "text/plain");
    EXPECT_EQ(full.attachments[2].name, "page.html");
}

// A message of very many parts is read as far as the part that the delimiter line number
// limits::max_message_parts begins; the parts before it come out exactly as they would in
// a whole parse, and nothing after it is listed or handed out.
std::string many_parts_message(std::size_t attachments, const std::string& between = "")
{
    std::string text = "From: f@example.org\nSubject: many\nContent-Type: multipart/mixed; "
                       "boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee the files.\n";
    for (std::size_t i = 0; i < attachments; ++i)
        text += "--b\nContent-Type: application/octet-stream; name=\"a" + std::to_string(i)
            + ".bin\"\n\n" + between + "x" + std::to_string(i) + "\n";
    return text + "--b--\n";
}

TEST(Message, PartsBeyondTheBoundAreNotListed)
{
    constexpr std::size_t bound = limits::max_message_parts;
    struct Case {
        std::size_t attachments;
        std::size_t listed;
    };
    // The text part takes the first delimiter line.
    const Case cases[]
        = { { bound - 1, bound - 1 }, { bound, bound - 1 }, { 4 * bound, bound - 1 } };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> raw = mail(many_parts_message(c.attachments));
        auto full = message::build_msg_full(without_key, 1, raw);
        ASSERT_TRUE(full) << full.error();
        EXPECT_EQ(full->subject, "many");
        EXPECT_EQ(full->body, "See the files.");
        ASSERT_EQ(full->attachments.size(), c.listed) << c.attachments;
        // The last listed part sits right at the cut, so its name, its content and its size would
        // show first if reading stopped too early.
        const std::size_t last = c.listed - 1;
        EXPECT_EQ(full->attachments[last].name, "a" + std::to_string(last) + ".bin");
        auto bytes = message::attachment_from_raw(raw, last);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(as_text(bytes->data), "x" + std::to_string(last));
        EXPECT_EQ(full->attachments[last].size, bytes->data.size());
        // In the two larger cases a part with this index is present in the bytes, but the lookup
        // must stop at the same place as the list.
        EXPECT_EQ(message::attachment_from_raw(raw, c.listed).error(), "Anhang nicht gefunden");
        ASSERT_TRUE(message::header_texts(raw));
        EXPECT_EQ(message::header_texts(raw)->subject, "many");
    }
}

// Lines that begin with "--" but are no delimiter of the message do not count, however many
// there are; a nested multipart's boundary does, also when its header is folded.
TEST(Message, OnlyDelimiterLinesCountTowardsTheBound)
{
    constexpr std::size_t bound = limits::max_message_parts;
    std::string dashes;
    // Three kinds of lookalikes in turn: a row of dashes, a signature separator, and a line that
    // begins with the real delimiter --b but goes on after it. Each of the three attachments
    // carries all of them, so the message has three times the bound of such lines.
    for (std::size_t i = 0; i < bound; ++i)
        dashes += i % 3 == 0 ? "----------\n" : i % 3 == 1 ? "-- \n" : "--b-not\n";
    std::vector<std::uint8_t> raw = mail(many_parts_message(3, dashes));
    auto full = message::build_msg_full(without_key, 1, raw);
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->attachments.size(), 3u);
    // The expected text goes through mail() as well, because the attachment's content keeps the CR
    // LF line ends it was sent with.
    std::string expected = as_text(mail(dashes + "x2"));
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both long texts.
    EXPECT_TRUE(as_text(message::attachment_from_raw(raw, 2)->data) == expected);

    std::string nested = "From: f@example.org\nContent-Type: multipart/mixed; boundary=outer\n\n"
                         "--outer\nContent-Type: text/plain\n\nbody\n"
                         "--outer\nContent-Type: multipart/mixed;\n\tboundary=\"inner\"\n\n";
    // The inner multipart alone has as many parts as the bound allows lines, and the two outer
    // delimiter lines before it have used up two of them. The last two inner parts and the image
    // named late therefore lie behind the cut.
    for (std::size_t i = 0; i < bound; ++i)
        nested += "--inner\nContent-Type: application/octet-stream\n\ny\n";
    nested += "--inner--\n--outer\nContent-Type: image/png\n\nlate\n--outer--\n";
    full = message::build_msg_full(without_key, 1, mail(nested));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->body, "body");
    // Two delimiter lines of the outer multipart, then inner ones up to the bound.
    EXPECT_EQ(full->attachments.size(), bound - 2);
    EXPECT_EQ(full->attachments.back().content_type, "application/octet-stream");
}

// Broken structure degrades to text instead of losing it (RFC 2045 section 5.2, RFC 2046
// section 5.1): a multipart whose boundary never appears, and text parts whose type does not
// say which text.
TEST(Message, BrokenStructureKeepsItsText)
{
    struct Case {
        std::string name;
        std::string mail;
        std::string body;
        std::vector<std::string> attachment_types;
    };
    const std::string multipart
        = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n\n";
    // A multipart without any delimiter line shows its raw content as the body, with plain line
    // feeds, while a single part of unclear type keeps CR LF. Text without a subtype becomes the
    // body only if no text part came before it and it neither names a file nor is marked as an
    // attachment; otherwise it is listed with the type text/. A part whose type cannot be parsed
    // is listed as a single slash.
    const Case cases[] = {
        { "boundary never appears", multipart + "Hello there\nsecond line\n",
            "Hello there\nsecond line\n", {} },
        { "preamble and closing line only", multipart + "preamble only\n--B--\n", "preamble only",
            {} },
        { "no boundary parameter",
            "MIME-Version: 1.0\nContent-Type: multipart/mixed\n\nGr\xC3\xBC\xC3\x9F"
            "e\n",
            "Gr\xC3\xBC\xC3\x9F\x65\n", {} },
        { "text without subtype", "MIME-Version: 1.0\nContent-Type: text\n\nbare\n", "bare\r\n",
            {} },
        { "unparsable type", "MIME-Version: 1.0\nContent-Type: ;;;\n\nodd\n", "odd\r\n", {} },
        { "text without subtype inside a multipart, then an unparsable part",
            multipart
                + "--B\nContent-Type: text\n\nfirst\n--B\nContent-Type: @@@\n\nsecond\n--B--\n",
            "first", { "/" } },
        { "a real text part comes first",
            multipart
                + "--B\nContent-Type: text/plain\n\nreal\n--B\nContent-Type: "
                  "text\n\nloose\n--B--\n",
            "real", { "text/" } },
        { "text without subtype that names a file stays an attachment",
            multipart
                + "--B\nContent-Type: text; name=a.txt\n\nfile\n--B\nContent-Type: "
                  "text/plain\n\nbody\n--B--\n",
            "body", { "text/" } },
        { "marked as attachment",
            multipart + "--B\nContent-Type: text\nContent-Disposition: attachment\n\nfile\n--B--\n",
            "", { "text/" } },
    };
    for (const Case& c : cases) {
        message::MsgFull full = build("From: f@example.org\n" + c.mail);
        EXPECT_EQ(full.body, c.body) << c.name;
        std::vector<std::string> types;
        for (const auto& attachment : full.attachments)
            types.push_back(attachment.content_type);
        EXPECT_EQ(types, c.attachment_types) << c.name;
        auto raw = mail("From: f@example.org\n" + c.mail);
        // Each listed part must also be obtainable by its index, and the index after the last must
        // fail, so the lookup treats broken structure just as the list does.
        for (std::size_t i = 0; i < c.attachment_types.size(); ++i)
            EXPECT_TRUE(message::attachment_from_raw(raw, i)) << c.name;
        EXPECT_FALSE(message::attachment_from_raw(raw, c.attachment_types.size())) << c.name;
    }
}

TEST(Message, TextsAreValidUtf8WhateverTheHeadersCarry)
{
    // The headers carry raw Latin-1 bytes without any encoded word. The byte F6 comes out as the
    // two-byte UTF-8 letter in the name and in the address; for the subject and the attachment's
    // name only valid UTF-8 is required.
    message::MsgFull full
        = build("From: Bj\xF6rn <bj\xF6rn@example.org>\nSubject: caf\xE9 \xFF\n"
                "Content-Type: application/octet-stream; name=\"n\xE4me\"\n\nx\n");
    // The loop goes over pointers, so no text is copied. The at() call throws if the message lists
    // no attachment, which fails the test instead of reading past the end.
    for (const std::string* text : { &full.from, &full.to, &full.recipients, &full.subject,
             &full.body, &full.attachments.at(0).name })
        EXPECT_TRUE(icu_utf8::is_valid(*text)) << *text;
    EXPECT_EQ(full.from, "Bj\xC3\xB6rn <bj\xC3\xB6rn@example.org>");
}

// GMime is set up once by whichever call comes first; calls on worker threads share nothing
// else.
TEST(Message, ConcurrentBuilds)
{
    const std::vector<std::uint8_t> raw = mail(attachments_message);
    // Each thread adds to its own element, so no lock is needed and the vector must not grow while
    // they run. The counts are read after all threads have been joined.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto full = message::build_msg_full(without_key, 1, raw);
                // The 7 is the number of attachments in attachments_message. The size is read only
                // when the build succeeded, and either kind of failure adds one to this thread's
                // count.
                mismatches[t] += !full || full->attachments.size() != 7;
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int count : mismatches)
        EXPECT_EQ(count, 0);
}

// Two key pairs and a message encrypted for the first, made once for the suite.
struct PgpMaterial {
    pgp::KeyPair own;
    pgp::KeyPair other;
    std::string mail;
};

const PgpMaterial& pgp_material()
{
    // A local static is made at the first call and then shared, so the slow key generation runs
    // once and only if an OpenPGP test is run. If the lambda throws, the calling test fails and
    // the next call tries again.
    static const PgpMaterial material = [] {
        auto made = [](Result<pgp::KeyPair> key) {
            if (!key)
                throw std::runtime_error(key.error());
            return *key;
        };
        PgpMaterial result { made(pgp::generate_key_pair("Empf\xC3\xA4nger", "to@example.org")),
            made(pgp::generate_key_pair("Andere", "other@example.org")), {} };
        // The message is encrypted for the first key alone. The second pair therefore stands for
        // an account that has a valid key, but the wrong one.
        auto armored = pgp::encrypt_for("Geheimer Text \xC3\xA4\xC3\xB6\xC3\xBC\n",
            std::vector<std::string> { result.own.public_key });
        if (!armored)
            throw std::runtime_error(armored.error());
        result.mail = "From: f@example.org\nContent-Type: text/plain\n\n" + *armored;
        return result;
    }();
    return material;
}

// Gives an otherwise default account this key pair. Only the account decides whether
// build_msg_full can decrypt; the mail bytes are the same in each case.
accounts::Account with_key(const pgp::KeyPair& key)
{
    accounts::Account account;
    account.pgp = accounts::Pgp { key.public_key, key.secret_key };
    return account;
}

TEST(InlineOpenPgp, DecryptedWithTheAccountsKey)
{
    const PgpMaterial& material = pgp_material();
    auto full = message::build_msg_full(with_key(material.own), 3, mail(material.mail));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_TRUE(full->encrypted);
    // The text ends in a bare line feed, as it was when encrypted; the CR LF that mail() wrote
    // applies to the armor around it.
    EXPECT_EQ(full->body, "Geheimer Text \xC3\xA4\xC3\xB6\xC3\xBC\n");
    // No HTML is made from decrypted text, unlike the plain text messages above, where it is
    // rendered from the body.
    EXPECT_EQ(full->html, "");
}

TEST(InlineOpenPgp, ShownAsItCameWithoutTheRightKey)
{
    const PgpMaterial& material = pgp_material();
    // No key and the wrong key must look the same to the reader: the build succeeds, the message
    // is not marked as encrypted, and the armored text stands in both the body and the HTML.
    const accounts::Account accounts[] = { without_key, with_key(material.other) };
    for (const accounts::Account& account : accounts) {
        auto full = message::build_msg_full(account, 3, mail(material.mail));
        ASSERT_TRUE(full.has_value()) << full.error();
        EXPECT_FALSE(full->encrypted);
        EXPECT_NE(full->body.find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
        EXPECT_NE(full->html.find("-----BEGIN PGP MESSAGE-----<br>"), std::string::npos);
    }
}

// The OpenPGP check and the decryption read a flowed body as it was sent, and the decrypted
// text is shown as it was encrypted.
TEST(InlineOpenPgp, FlowedBodyIsDecryptedAsSent)
{
    const PgpMaterial& material = pgp_material();
    // The blank before the first line break is what joining would remove: treated as flowed, the
    // text would read Geheim flowed. The exact comparison at the end shows that the decrypted text
    // was left alone, although the part's header asks for joining.
    const std::string plain = "Geheim flo \nwed\n";
    auto armored = pgp::encrypt_for(plain, std::vector<std::string> { material.own.public_key });
    ASSERT_TRUE(armored) << armored.error();
    std::string text = "From: f@example.org\nContent-Type: text/plain; format=flowed; "
                       "delsp=yes\n\n"
        + *armored;
    auto full = message::build_msg_full(with_key(material.own), 3, mail(text));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_TRUE(full->encrypted);
    EXPECT_EQ(full->body, plain);
}

// GoogleTest makes a new object of this type for each test, so each one gets its own user and a
// mailbox in which the seeded message is the only one. That is why the tests can rely on UID 1 and
// on its seen flag starting out unset.
struct DovecotMailbox : ::testing::Test {
    std::string user = test_fixtures::unique_user();
    // Members are initialised in the order of their declaration, so user has to stay above
    // account, which is made from it.
    accounts::Account account = test_fixtures::imap_account(test_fixtures::dovecot_imap(user));
    // The line ends are written out as CR LF here, since this text goes to the server without
    // passing through mail().
    const std::string raw = "From: Anna <anna@example.org>\r\nTo: bob@example.org\r\n"
                            "Subject: Seen or not\r\nDate: Mon, 1 Jan 2024 10:00:00 +0100\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\nHallo Bob\r\n";

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to fetch
        // from a mailbox that was not filled.
        auto seeded = test_fixtures::seed_message(user, "INBOX", raw);
        ASSERT_TRUE(seeded) << seeded.error();
    }

    // Asks the server for the flag anew on each call. It returns false when listing fails or the
    // folder does not hold exactly one message; a failed listing is reported as well, so a check
    // for unseen cannot pass quietly because of it.
    bool seen()
    {
        auto heads = imap_client::list_messages(account, "INBOX", 10);
        EXPECT_TRUE(heads.has_value()) << heads.error();
        return heads && heads->size() == 1 && heads->front().seen;
    }
};

TEST_F(DovecotMailbox, FetchRawLeavesTheMessageUnseen)
{
    auto bytes = message::fetch_raw(account, "INBOX", 1);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_NE(as_text(*bytes).find("Hallo Bob"), std::string::npos);
    EXPECT_NE(as_text(*bytes).find("Subject: Seen or not"), std::string::npos);
    // Reading the raw bytes must not change the mailbox; only opening the message through
    // fetch_message sets the flag.
    EXPECT_FALSE(seen());
}

TEST_F(DovecotMailbox, FetchMessageMarksItSeen)
{
    // Establishes the starting state, so that the flag found at the end can be put down to the
    // fetch. It also shows that listing the folder does not set the flag by itself.
    ASSERT_FALSE(seen());
    auto full = message::fetch_message(account, "INBOX", 1);
    ASSERT_TRUE(full.has_value()) << full.error();
    // The UID used for the fetch is passed on into the parsed message, and the other fields come
    // from the seeded text.
    EXPECT_EQ(full->uid, 1u);
    EXPECT_EQ(full->from, "Anna <anna@example.org>");
    EXPECT_EQ(full->subject, "Seen or not");
    EXPECT_EQ(full->body, "Hallo Bob\r\n");
    EXPECT_EQ(full->date, "2024-01-01T10:00:00+01:00");
    EXPECT_TRUE(seen());
}

TEST_F(DovecotMailbox, UnknownUidOrFolder)
{
    auto message = message::fetch_message(account, "INBOX", 99);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), "Nachricht nicht gefunden");
    auto raw = message::fetch_raw(account, "INBOX", 99);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error(), "Nachricht nicht gefunden");

    auto folder = message::fetch_raw(account, "Nirgends", 1);
    ASSERT_FALSE(folder.has_value());
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix. What follows is the server's own wording and is left open. An unknown folder is thus
    // told apart from an unknown UID, which has a fixed text.
    EXPECT_EQ(folder.error().rfind("No Response: ", 0), 0u) << folder.error();
    // The seeded message must still be unseen after the three failed fetches, so a wrong UID does
    // not mark some other message.
    EXPECT_FALSE(seen());
}

}
