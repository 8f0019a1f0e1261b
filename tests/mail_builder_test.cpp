/*
 * Builds messages with build_message, parses the result again with GMime and compares what comes
 * back with what went in. Where the exact bytes matter, such as header order, folding or the
 * closing boundary, the tests search the built string itself. Most start from simple_message() and
 * change the one field under test, and a fixed time keeps the Date header predictable. Form::Sent
 * and Form::Draft differ in header order and in whether attachments are written.
 */
#include "core/mail_builder.h"

#include "support/mail_check.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace mail_check;
using namespace smtp_client;
using std::chrono::system_clock;

// Tue, 05 Mar 2024 09:04:00 UTC, the same value as in the date table below; the header order test
// searches for this date as literal text.
const system_clock::time_point march_5 = system_clock::from_time_t(1709629440);

// A null name leaves the optional display name unset, which is not the same as setting it to an
// empty string.
Mailbox mailbox(const char* name, const char* user, const char* domain)
{
    Mailbox out;
    if (name)
        out.name = name;
    out.address = { user, domain };
    return out;
}

// The baseline has no Cc and no attachment, and its text is short ASCII, so a sent build is a
// single 7bit part with seven headers: From, To, Subject and the four of single_part_tail. The
// header count in the display name test relies on this.
Composed simple_message()
{
    Composed message;
    message.from = mailbox("Anna Muster", "anna", "example.com");
    message.to = mailbox(nullptr, "bob", "example.org");
    message.subject = "Hello";
    message.text = "Hi Bob\n";
    return message;
}

TEST(SmtpMessage, DateIsUtcInRfc5322Form)
{
    struct Case {
        std::time_t time;
        const char* text;
    };
    // 951868799 is the last second of 29 February 2000, a leap day in a year divisible by 100 and
    // by 400; one second more would be 1 March.
    const Case cases[] = {
        { 0, "Thu, 01 Jan 1970 00:00:00 +0000" },
        { 1709629440, "Tue, 05 Mar 2024 09:04:00 +0000" },
        { 951868799, "Tue, 29 Feb 2000 23:59:59 +0000" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_date(system_clock::from_time_t(c.time)), c.text);
        Composed message = simple_message();
        // Reading the header back to the same time_t also checks the zone: an offset that did not
        // match the printed clock time would shift the value.
        EXPECT_EQ(
            parse_with_gmime(build_message(message, Form::Sent, system_clock::from_time_t(c.time)))
                .date,
            c.time);
    }
}

TEST(SmtpMessage, HeaderOrderOfEachForm)
{
    using Names = std::vector<std::string>;
    Composed with_cc = simple_message();
    with_cc.cc
        = { mailbox("Carl", "carl", "example.net"), mailbox(nullptr, "dora", "example.net") };
    Composed with_attachment = with_cc;
    with_attachment.attachments = { { "a.txt", "text/plain", { 'x' } } };
    // Copied from with_cc and not from with_attachment, so the missing To is the one difference
    // from the plain draft row.
    Composed draft_without_to = with_cc;
    draft_without_to.to.reset();
    struct Case {
        const char* title;
        // The first row binds this reference to a temporary from simple_message(). Brace
        // initialization of an aggregate extends that temporary's life to that of the array;
        // giving Case a constructor would end this and leave the reference dangling.
        const Composed& message;
        Form form;
        Names names;
    };
    const Names single_part_tail
        = { "MIME-Version", "Date", "Content-Type", "Content-Transfer-Encoding" };
    // head is taken by value, so the tail can be appended to it without touching the shared
    // single_part_tail.
    auto names = [&](Names head, const Names& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // A sent message has To before Subject, a draft has Subject before To. With attachments the
    // top level is multipart and carries no Content-Transfer-Encoding, so that row spells out its
    // list instead of using the shared tail.
    const Case cases[] = {
        { "sent", simple_message(), Form::Sent,
            names({ "From", "To", "Subject" }, single_part_tail) },
        { "sent with cc", with_cc, Form::Sent,
            names({ "From", "To", "Subject", "Cc" }, single_part_tail) },
        { "sent with attachment", with_attachment, Form::Sent,
            { "From", "To", "Subject", "Cc", "MIME-Version", "Date", "Content-Type" } },
        { "draft", with_cc, Form::Draft,
            names({ "From", "Subject", "To", "Cc" }, single_part_tail) },
        { "draft ignores attachments", with_attachment, Form::Draft,
            names({ "From", "Subject", "To", "Cc" }, single_part_tail) },
        { "draft without to", draft_without_to, Form::Draft,
            names({ "From", "Subject", "Cc" }, single_part_tail) },
    };
    for (const Case& c : cases) {
        std::string built = build_message(c.message, c.form, march_5);
        expect_well_formed(built);
        Parsed parsed = parse_with_gmime(built);
        EXPECT_EQ(parsed.header_names, c.names) << c.title;
        EXPECT_EQ(
            parsed.from, (std::vector<ParsedMailbox> { { "Anna Muster", "anna@example.com" } }))
            << c.title;
        EXPECT_EQ(parsed.subject, "Hello") << c.title;
        EXPECT_NE(built.find("MIME-Version: 1.0\r\nDate: Tue, 05 Mar 2024 09:04:00 +0000\r\n"),
            std::string::npos)
            << c.title;
        if (c.message.cc.size() == 2) {
            EXPECT_EQ(parsed.cc,
                (std::vector<ParsedMailbox> {
                    { "Carl", "carl@example.net" }, { "", "dora@example.net" } }))
                << c.title;
        }
        // A sent message has the text part plus one part for each attachment, so with_attachment
        // gives 1 + 1 = 2; as a draft the same message gives 1.
        EXPECT_EQ(parsed.parts.size(), c.form == Form::Sent ? 1 + c.message.attachments.size() : 1)
            << c.title;
    }
}

TEST(SmtpMessage, DisplayNamesAndSubjectsReadBackUnchanged)
{
    struct Case {
        const char* text;
        const char* raw; // a fragment the header must hold, or "" for none in particular
    };
    const std::string long_name(150, 'x');
    const std::string long_umlauts = "Ä" + std::string(40, 'b') + " Grüsse " + std::string(90, 'c');
    // The rows cover three ways of writing a text: plain, quoted with backslashes, and as encoded
    // words. Text that already looks like an encoded word must be encoded once more, or a reader
    // would decode it and show something other than what was typed. Two rows point into the long
    // strings above, which therefore have to outlive the table.
    const Case cases[] = {
        { "Anna Muster", "Anna Muster" },
        { "Jürg Müller", "=?utf-8?B?" },
        { "Muster, Anna", "\"Muster, Anna\"" },
        { "Say \"hi\"", "\"Say \\\"hi\\\"\"" },
        { "  Anna  ", "=?utf-8?B?" },
        { "=?utf-8?B?Zm9v?=", "=?utf-8?B?PT91dGYt" },
        { "Evil\r\nBcc: victim@example.net", "=?utf-8?B?" },
        { "Tab\there", "=?utf-8?B?" },
        { long_name.c_str(), "" },
        { long_umlauts.c_str(), "" },
    };
    for (const Case& c : cases) {
        Composed message = simple_message();
        message.from.name = c.text;
        message.to->name = c.text;
        message.subject = c.text;
        std::string built = build_message(message, Form::Sent, march_5);
        expect_well_formed(built);
        // An empty raw fragment is found at position 0, so the two long rows pass this check
        // whatever the header looks like; the comparisons below cover them.
        EXPECT_NE(header_block(built).find(c.raw), std::string::npos) << c.text << "\n" << built;
        Parsed parsed = parse_with_gmime(built);
        // GMime trims a decoded display name; the encoded words themselves keep the blanks.
        std::string name = c.text;
        // The second search must see the string after the first erase, which C++17 evaluation
        // order ensures. "  Anna  " becomes "Anna  ", the last non-blank is at 3, and erase(4)
        // leaves "Anna".
        name.erase(0, name.find_first_not_of(' ')).erase(name.find_last_not_of(' ') + 1);
        EXPECT_EQ(parsed.from, (std::vector<ParsedMailbox> { { name, "anna@example.com" } }));
        EXPECT_EQ(parsed.to, (std::vector<ParsedMailbox> { { name, "bob@example.org" } }));
        // Cuts out the raw phrase between "To: " and the address, so the encoded words can be
        // decoded without GMime's trimming of display names.
        std::size_t start = built.find("To: ") + 4;
        std::string phrase = built.substr(start, built.find(" <bob@", start) - start);
        char* decoded = g_mime_utils_header_decode_text(nullptr, phrase.c_str());
        // Decoding a header text resolves encoded words but leaves quotes and backslashes in
        // place, so a quoted phrase would not equal the typed name.
        if (phrase.front() != '"') {
            // One side has to be a std::string; two char pointers would be compared by address.
            EXPECT_EQ(decoded, std::string(c.text));
        }
        // GMime hands over a newly allocated string. The check above is an EXPECT, so this line is
        // still reached when it fails; an ASSERT there would leak the string.
        g_free(decoded);
        EXPECT_EQ(parsed.subject, c.text);
        EXPECT_TRUE(parsed.bcc.empty()) << c.text;
        // Seven is the header count of the baseline message. A line break that got through from
        // the name or subject would start an extra header and raise it.
        EXPECT_EQ(parsed.header_names.size(), 7u) << c.text;
    }
}

TEST(SmtpMessage, LongSubjectsAndRecipientListsFold)
{
    std::string subject;
    // Words 0, 7, 14, 21, 28 and 35 are followed by two blanks, so folding that swallows or merges
    // blanks changes the subject read back.
    for (int i = 0; i < 40; ++i)
        subject += "word" + std::to_string(i) + (i % 7 == 0 ? "  " : " ");
    subject += "end";
    Composed message = simple_message();
    message.subject = subject;
    for (int i = 0; i < 12; ++i)
        message.cc.push_back(mailbox(i % 2 ? "Copy Reader" : nullptr,
            ("reader" + std::to_string(i)).c_str(), "example.net"));
    std::string built = build_message(message, Form::Sent, march_5);
    expect_well_formed(built);
    EXPECT_NE(header_block(built).find("Subject: word0  word1"), std::string::npos);
    Parsed parsed = parse_with_gmime(built);
    EXPECT_EQ(parsed.subject, subject);
    ASSERT_EQ(parsed.cc.size(), 12u);
    // Odd entries carry a display name, so the last one, index 11, has both a name and an address
    // to compare.
    EXPECT_EQ(parsed.cc[11], (ParsedMailbox { "Copy Reader", "reader11@example.net" }));
}

TEST(SmtpMessage, TransferEncodingFollowsTheText)
{
    // The text is a std::string so that the NUL row can hold three bytes; a char pointer would end
    // at the NUL.
    struct Case {
        const char* title;
        std::string text;
        const char* encoding;
    };
    const std::string armored = "-----BEGIN PGP MESSAGE-----\n\n" + std::string(64, 'A') + "\n"
        + std::string(64, 'B') + "\n=abcd\n-----END PGP MESSAGE-----\n";
    // The expected choice has two steps. ASCII without NUL and with lines of at most 998 bytes
    // stays 7bit, even if it is nothing but control bytes. Otherwise base64 is used when more than
    // a third of the bytes need escaping: "abc\nä" is 6 bytes, of which the line break and the two
    // bytes of ä count, and 3 of 6 is over a third. Four tabs and ä give 2 of 6, exactly a third,
    // so quoted-printable stays.
    const Case cases[] = {
        { "ascii", "Hello\nWorld", "7bit" },
        { "empty", "", "7bit" },
        { "tabs", "a\tb\n\tc", "7bit" },
        { "line of 998", std::string(998, 'a') + "\nb", "7bit" },
        { "armored", armored, "7bit" },
        // ASCII control bytes are 7bit data; NUL is not (RFC 2045 2.7).
        { "control bytes",
            "a\x01"
            "b\x1b\x7f",
            "7bit" },
        { "only control bytes", "\x01\x02\x03", "7bit" },
        { "NUL", std::string("a\0b", 3), "quoted-printable" },
        { "umlauts in text", "Grüezi mitenand,\nwie gaht's?\n", "quoted-printable" },
        { "line of 999", std::string(999, 'a'), "quoted-printable" },
        { "trailing blanks", "Grüezi \nmitenand\t", "quoted-printable" },
        { "tabs do not count", "\t\t\t\tä", "quoted-printable" },
        // 3 of 9 bytes, not more than a third; counted after CR LF it would be 4 of 10.
        { "a third counted before CR LF", "abcdef\nä", "quoted-printable" },
        { "mostly umlauts", "äöü", "base64" },
        { "line breaks count", "abc\nä", "base64" },
        { "mixed line breaks", "ä\r\rö\r\nü\n", "base64" },
    };
    for (const Case& c : cases) {
        Composed message = simple_message();
        message.text = c.text;
        std::string built = build_message(message, Form::Sent, march_5);
        expect_well_formed(built);
        Parsed parsed = parse_with_gmime(built);
        ASSERT_EQ(parsed.parts.size(), 1u) << c.title;
        EXPECT_EQ(parsed.mime_type, "text/plain") << c.title;
        EXPECT_EQ(parsed.parts[0].charset, "utf-8") << c.title;
        EXPECT_EQ(parsed.parts[0].encoding, c.encoding) << c.title;
        EXPECT_EQ(parsed.parts[0].content, normalized(c.text)) << c.title;
        // Encoded bodies must keep to 76 characters a line. 7bit text is written with its own line
        // lengths, up to 998 here, so it is left out.
        if (std::strcmp(c.encoding, "7bit") != 0) {
            std::string body = built.substr(built.find("\r\n\r\n") + 4);
            // The last line has no CR LF after it, so find returns npos and min cuts it to the
            // body size; start then moves past the end and the loop stops. A body ending in CR LF
            // gives one more, empty line.
            for (std::size_t start = 0; start <= body.size();) {
                std::size_t end = std::min(body.find("\r\n", start), body.size());
                EXPECT_LE(end - start, 76u) << c.title;
                start = end + 2;
            }
        }
    }
}

TEST(SmtpMessage, AttachmentsAreBase64PartsAfterTheText)
{
    std::vector<std::uint8_t> pdf { '%', 'P', 'D', 'F', '-', '1', '.', '4', '\n' };
    std::vector<std::uint8_t> every_byte;
    // 768 bytes, each value three times, as the cast wraps 256 back to 0. This shows that NUL, CR,
    // LF and high bytes pass through unchanged.
    for (int i = 0; i < 256 * 3; ++i)
        every_byte.push_back(std::uint8_t(i));
    struct Case {
        OutAttachment attachment;
        const char* mime_type;
    };
    const std::string long_name = "Übersicht über die Quartalszahlen der Abteilung Zürich, "
                                  "Stand März 2024 (endgültig).pdf";
    // A type that does not parse, is empty or holds a line break falls back to
    // application/octet-stream, while a valid type with a parameter keeps its type. The names try
    // quoting, line breaks, non-ASCII letters and a length that needs splitting, and one
    // attachment is empty.
    const Case cases[] = {
        { { "Rechnung.pdf", "application/pdf", pdf }, "application/pdf" },
        { { "data.bin", "not a type", every_byte }, "application/octet-stream" },
        { { "x.png", "image/png\r\nX-Injected: 1", pdf }, "application/octet-stream" },
        { { "x.txt", "", pdf }, "application/octet-stream" },
        { { "notes.txt", "text/plain; charset=\"iso-8859-1\"", pdf }, "text/plain" },
        { { "Grüsse.txt", "text/plain", {} }, "text/plain" },
        { { long_name, "application/pdf", pdf }, "application/pdf" },
        { { "evil\r\nContent-Type: text/html.txt", "text/plain", pdf }, "text/plain" },
        { { "quote\"and\\slash.txt", "text/plain", pdf }, "text/plain" },
    };
    Composed message = simple_message();
    message.text = "Anbei die Unterlagen.\n";
    for (const Case& c : cases)
        message.attachments.push_back(c.attachment);
    std::string built = build_message(message, Form::Sent, march_5);
    expect_well_formed(built);
    Parsed parsed = parse_with_gmime(built);
    EXPECT_EQ(parsed.mime_type, "multipart/mixed");
    EXPECT_EQ(parsed.boundary.size(), 40u);
    // unsigned char matters: std::isalnum is undefined for negative values other than EOF, which a
    // plain char may hold.
    for (unsigned char c : parsed.boundary)
        EXPECT_TRUE(std::isalnum(c)) << parsed.boundary;
    // Must be an ASSERT, since the loop below indexes parts[i + 1] for each row; part 0 is the
    // text.
    ASSERT_EQ(parsed.parts.size(), 1 + std::size(cases));
    EXPECT_EQ(parsed.parts[0].mime_type, "text/plain");
    EXPECT_EQ(parsed.parts[0].encoding, "7bit");
    EXPECT_EQ(parsed.parts[0].disposition, "");
    EXPECT_EQ(parsed.parts[0].content, "Anbei die Unterlagen.\r\n");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ParsedPart& part = parsed.parts[i + 1];
        const OutAttachment& attachment = cases[i].attachment;
        EXPECT_EQ(part.mime_type, cases[i].mime_type) << attachment.name;
        EXPECT_EQ(part.encoding, "base64") << attachment.name;
        EXPECT_EQ(part.disposition, "attachment") << attachment.name;
        EXPECT_EQ(part.filename, attachment.name);
        EXPECT_EQ(part.content, std::string(attachment.data.begin(), attachment.data.end()))
            << attachment.name;
    }
    // Pins the header order inside a part and that the next boundary follows the data after a
    // single CR LF. The 9 bytes of pdf give 12 base64 characters without padding.
    EXPECT_NE(built.find("Content-Disposition: attachment; filename=\"Rechnung.pdf\"\r\n"
                         "Content-Type: application/pdf\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--"),
        std::string::npos);
    EXPECT_NE(built.find("filename*=utf-8''Gr%C3%BCsse.txt"), std::string::npos);
    // A name too long for one parameter is split into numbered pieces; *0* marks the first one,
    // percent-encoded and carrying the charset.
    EXPECT_NE(built.find("filename*0*=utf-8''%C3%9C"), std::string::npos);
    // The closing line is 2 dashes, 40 boundary characters, 2 dashes and CR LF: 2 + 40 + 2 + 2 =
    // 46 bytes, with nothing after it.
    EXPECT_EQ(built.substr(built.size() - 46), "--" + parsed.boundary + "--\r\n");
}

TEST(SmtpMessage, BoundaryIsFreshEachTime)
{
    Composed message = simple_message();
    // Without an attachment the message would be a single part and have no boundary to compare.
    // Message and time are the same in both builds, so a difference cannot come from the input.
    message.attachments = { { "a", "text/plain", { 'a' } } };
    EXPECT_NE(parse_with_gmime(build_message(message, Form::Sent, march_5)).boundary,
        parse_with_gmime(build_message(message, Form::Sent, march_5)).boundary);
}

TEST(SmtpMessage, NoHeaderBeyondTheFixedSet)
{
    Composed message = simple_message();
    message.attachments = { { "a", "text/plain", { 'a' } } };
    for (Form form : { Form::Sent, Form::Draft }) {
        // Searching just the header block keeps the message text and the part headers out of the
        // check.
        std::string headers = header_block(build_message(message, form, march_5));
        for (const char* name :
            { "Bcc:", "Message-ID:", "Reply-To:", "In-Reply-To:", "User-Agent:", "X-Mailer:" })
            EXPECT_EQ(headers.find(name), std::string::npos) << name;
    }
}

}
