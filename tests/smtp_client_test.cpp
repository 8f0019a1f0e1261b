#include "core/smtp_client.h"

#include "core/gmime_init.h"

#include "core/base64.h"
#include "core/tls.h"
#include "support/fixtures.h"
#include "support/paths.h"
#include "support/scripted_server.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace smtp_client;
using std::chrono::system_clock;

const system_clock::time_point march_5 = system_clock::from_time_t(1709629440);

// What GMime reads from a message we built: the check that the builder agrees with a real
// parser rather than with itself.
struct ParsedMailbox {
    std::string name;
    std::string address;
    bool operator==(const ParsedMailbox&) const = default;
    friend void PrintTo(const ParsedMailbox& mailbox, std::ostream* out)
    {
        *out << '"' << mailbox.name << "\" <" << mailbox.address << ">";
    }
};

struct ParsedPart {
    std::string mime_type;
    std::string charset;
    std::string encoding;
    std::string disposition;
    std::string filename;
    std::string content;
};

struct Parsed {
    std::vector<std::string> header_names;
    std::string subject;
    std::vector<ParsedMailbox> from, to, cc, bcc;
    std::int64_t date = 0;
    std::string mime_type;
    std::string boundary;
    std::vector<ParsedPart> parts;
};

template <class T> using GPtr = std::unique_ptr<T, decltype(&g_object_unref)>;
template <class T> GPtr<T> own(T* object) { return GPtr<T>(object, &g_object_unref); }

std::vector<ParsedMailbox> mailboxes(InternetAddressList* list)
{
    std::vector<ParsedMailbox> out;
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        const char* name = internet_address_get_name(address);
        const char* addr = INTERNET_ADDRESS_IS_MAILBOX(address)
            ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))
            : "";
        out.push_back({ name ? name : "", addr ? addr : "" });
    }
    return out;
}

std::string mime_type_of(GMimeObject* object)
{
    char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
    std::string out = type;
    g_free(type);
    return out;
}

ParsedPart read_part(GMimePart* part)
{
    ParsedPart out;
    out.mime_type = mime_type_of(GMIME_OBJECT(part));
    const char* charset = g_mime_content_type_get_parameter(
        g_mime_object_get_content_type(GMIME_OBJECT(part)), "charset");
    out.charset = charset ? charset : "";
    out.encoding = g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(part));
    const char* disposition = g_mime_object_get_disposition(GMIME_OBJECT(part));
    out.disposition = disposition ? disposition : "";
    const char* filename = g_mime_part_get_filename(part);
    out.filename = filename ? filename : "";
    auto stream = own(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    out.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return out;
}

Parsed parse_with_gmime(const std::string& message)
{
    gmime_init::ensure();
    auto stream = own(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
    auto parser = own(g_mime_parser_new_with_stream(stream.get()));
    auto parsed = own(g_mime_parser_construct_message(parser.get(), nullptr));
    Parsed out;
    if (!parsed)
        return out;
    GMimeMessage* msg = parsed.get();
    // GMime files the Content-* fields under the body part, so the order comes from the text.
    for (std::size_t start = 0; start < message.size() && message.compare(start, 2, "\r\n") != 0;
         start = message.find("\r\n", start) + 2) {
        if (message[start] != ' ' && message[start] != '\t')
            out.header_names.push_back(message.substr(start, message.find(':', start) - start));
    }
    const char* subject = g_mime_message_get_subject(msg);
    out.subject = subject ? subject : "";
    out.from = mailboxes(g_mime_message_get_from(msg));
    out.to = mailboxes(g_mime_message_get_to(msg));
    out.cc = mailboxes(g_mime_message_get_cc(msg));
    out.bcc = mailboxes(g_mime_message_get_bcc(msg));
    if (GDateTime* date = g_mime_message_get_date(msg))
        out.date = g_date_time_to_unix(date);
    GMimeObject* body = g_mime_message_get_mime_part(msg);
    out.mime_type = mime_type_of(body);
    if (GMIME_IS_MULTIPART(body)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(body);
        out.boundary = g_mime_multipart_get_boundary(multipart);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            GMimeObject* part = g_mime_multipart_get_part(multipart, i);
            if (GMIME_IS_PART(part))
                out.parts.push_back(read_part(GMIME_PART(part)));
        }
    } else if (GMIME_IS_PART(body)) {
        out.parts.push_back(read_part(GMIME_PART(body)));
    }
    return out;
}

// The text with each CR LF, bare CR and bare LF turned into CR LF.
std::string normalized(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every line break is CR LF, no header line is longer than 78 characters, and every
// header line is either a field or a continuation: nothing a text carried could have
// started a header of its own.
void expect_well_formed(const std::string& message)
{
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r') {
            ASSERT_TRUE(i + 1 < message.size() && message[i + 1] == '\n') << "bare CR at " << i;
        }
        if (message[i] == '\n') {
            ASSERT_TRUE(i > 0 && message[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    std::size_t end = message.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::size_t start = 0;
    while (start < end + 2) {
        std::size_t line_end = message.find("\r\n", start);
        std::string line = message.substr(start, line_end - start);
        EXPECT_LE(line.size(), 78u) << line;
        for (unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(c) << " in " << line;
        start = line_end + 2;
    }
}

std::string header_block(const std::string& message)
{
    return message.substr(0, message.find("\r\n\r\n") + 2);
}

Mailbox mailbox(const char* name, const char* user, const char* domain)
{
    Mailbox out;
    if (name)
        out.name = name;
    out.address = { user, domain };
    return out;
}

Composed simple_message()
{
    Composed message;
    message.from = mailbox("Anna Muster", "anna", "example.com");
    message.to = mailbox(nullptr, "bob", "example.org");
    message.subject = "Hello";
    message.text = "Hi Bob\n";
    return message;
}

TEST(SmtpAddress, ParsesOrNamesTheFault)
{
    struct Case {
        const char* text;
        const char* user; // nullptr: the parse fails with `error`
        const char* domain;
        const char* error;
    };
    const Case cases[] = {
        { "user@example.com", "user", "example.com", "" },
        { "first.last+tag@mail.example.ch", "first.last+tag", "mail.example.ch", "" },
        { "\"john doe\"@example.com", "\"john doe\"", "example.com", "" },
        { "\"a@b\"@example.com", "\"a@b\"", "example.com", "" },
        { "user@localhost", "user", "localhost", "" },
        { "user@[127.0.0.1]", "user", "[127.0.0.1]", "" },
        { "user@[IPv6:::1]", "user", "[IPv6:::1]", "" },
        { "", nullptr, nullptr, "Missing domain or user" },
        { "user.example.com", nullptr, nullptr, "Missing domain or user" },
        { "<user@example.com", nullptr, nullptr, "Unbalanced angle bracket" },
        { "Anna <user@example.com", nullptr, nullptr, "Unbalanced angle bracket" },
        { "@example.com", nullptr, nullptr, "Invalid email user" },
        { "us..er@example.com", nullptr, nullptr, "Invalid email user" },
        { ".user@example.com", nullptr, nullptr, "Invalid email user" },
        { "us er@example.com", nullptr, nullptr, "Invalid email user" },
        { "usér@example.com", nullptr, nullptr, "Invalid email user" },
        { "user\r\n@example.com", nullptr, nullptr, "Invalid email user" },
        { "\"unterminated@example.com", nullptr, nullptr, "Invalid email user" },
        { "<user@example.com>", nullptr, nullptr, "Invalid email user" },
        { "x@y>\r\nRCPT TO:<user@example.com>", nullptr, nullptr, "Invalid email user" },
        { "user@", nullptr, nullptr, "Invalid email domain" },
        { "user@-example.com", nullptr, nullptr, "Invalid email domain" },
        { "user@exa_mple.com", nullptr, nullptr, "Invalid email domain" },
        { "user@example..com", nullptr, nullptr, "Invalid email domain" },
        { "user@example.com ", nullptr, nullptr, "Invalid email domain" },
        { "user@exa\nmple.com", nullptr, nullptr, "Invalid email domain" },
        { "user@[300.1.1.1]", nullptr, nullptr, "Invalid email domain" },
        { "user@zürich.ch", nullptr, nullptr, "Invalid email domain" },
    };
    for (const Case& c : cases) {
        Result<Address> address = parse_address(c.text);
        if (c.user) {
            ASSERT_TRUE(address) << c.text << ": " << address.error();
            EXPECT_EQ(address->user, c.user) << c.text;
            EXPECT_EQ(address->domain, c.domain) << c.text;
            EXPECT_EQ(address->text(), c.text);
        } else {
            ASSERT_FALSE(address) << c.text;
            EXPECT_EQ(address.error(), c.error) << c.text;
        }
    }
}

TEST(SmtpAddress, MailboxKeepsTheNameAsTyped)
{
    struct Case {
        const char* text;
        const char* name; // nullptr: no display name
        const char* address; // nullptr: the parse fails with `error`
        const char* error;
    };
    const Case cases[] = {
        { "Anna Muster <anna@example.com>", "Anna Muster", "anna@example.com", "" },
        { "  anna@example.com \t", nullptr, "anna@example.com", "" },
        { "<anna@example.com>", nullptr, "anna@example.com", "" },
        { "Anna<anna@example.com>", "Anna", "anna@example.com", "" },
        { "Jürg Müller < j@example.ch >", "Jürg Müller", "j@example.ch", "" },
        { "\"Muster, Anna\" <anna@example.com>", "Muster, Anna", "anna@example.com", "" },
        { "\"Say \\\"hi\\\"\" <a@example.com>", "Say \"hi\"", "a@example.com", "" },
        { "\"\" <a@example.com>", nullptr, "a@example.com", "" },
        { " \"john doe\"@example.com ", nullptr, "\"john doe\"@example.com", "" },
        { "\"John\" <\"john doe\"@example.com>", "John", "\"john doe\"@example.com", "" },
        { "Evil\r\nBcc: x@example.net <a@example.com>", "Evil\r\nBcc: x@example.net",
            "a@example.com", "" },
        { "Anna", nullptr, nullptr, "Missing domain or user" },
        { "", nullptr, nullptr, "Missing domain or user" },
        { "Anna <anna@example.com", nullptr, nullptr, "Unbalanced angle bracket" },
        { "Anna anna@example.com", nullptr, nullptr, "Invalid email user" },
        { "Anna <anna@exa mple.com>", nullptr, nullptr, "Invalid email domain" },
        { "Anna <anna@example.com> x", nullptr, nullptr, "Invalid input" },
        { "anna@example.com>", nullptr, nullptr, "Invalid input" },
        { "\"Anna <anna@example.com>", nullptr, nullptr, "Invalid input" },
        { "\"Anna\" anna@example.com", nullptr, nullptr, "Invalid input" },
        { "\"john doe\"@exa mple.com", nullptr, nullptr, "Invalid email domain" },
    };
    for (const Case& c : cases) {
        Result<Mailbox> parsed = parse_mailbox(c.text);
        if (c.address) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(parsed->name.has_value(), c.name != nullptr) << c.text;
            if (c.name && parsed->name) {
                EXPECT_EQ(*parsed->name, c.name) << c.text;
            }
            EXPECT_EQ(parsed->address.text(), c.address) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

TEST(SmtpMessage, DateIsUtcInRfc5322Form)
{
    struct Case {
        std::time_t time;
        const char* text;
    };
    const Case cases[] = {
        { 0, "Thu, 01 Jan 1970 00:00:00 +0000" },
        { 1709629440, "Tue, 05 Mar 2024 09:04:00 +0000" },
        { 951868799, "Tue, 29 Feb 2000 23:59:59 +0000" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_date(system_clock::from_time_t(c.time)), c.text);
        Composed message = simple_message();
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
    Composed draft_without_to = with_cc;
    draft_without_to.to.reset();
    struct Case {
        const char* title;
        const Composed& message;
        Form form;
        Names names;
    };
    const Names single_part_tail
        = { "MIME-Version", "Date", "Content-Type", "Content-Transfer-Encoding" };
    auto names = [&](Names head, const Names& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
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
        EXPECT_NE(header_block(built).find(c.raw), std::string::npos) << c.text << "\n" << built;
        Parsed parsed = parse_with_gmime(built);
        // GMime trims a decoded display name; the encoded words themselves keep the blanks.
        std::string name = c.text;
        name.erase(0, name.find_first_not_of(' ')).erase(name.find_last_not_of(' ') + 1);
        EXPECT_EQ(parsed.from, (std::vector<ParsedMailbox> { { name, "anna@example.com" } }));
        EXPECT_EQ(parsed.to, (std::vector<ParsedMailbox> { { name, "bob@example.org" } }));
        std::size_t start = built.find("To: ") + 4;
        std::string phrase = built.substr(start, built.find(" <bob@", start) - start);
        char* decoded = g_mime_utils_header_decode_text(nullptr, phrase.c_str());
        if (phrase.front() != '"') {
            EXPECT_EQ(decoded, std::string(c.text));
        }
        g_free(decoded);
        EXPECT_EQ(parsed.subject, c.text);
        EXPECT_TRUE(parsed.bcc.empty()) << c.text;
        EXPECT_EQ(parsed.header_names.size(), 7u) << c.text;
    }
}

TEST(SmtpMessage, LongSubjectsAndRecipientListsFold)
{
    std::string subject;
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
    EXPECT_EQ(parsed.cc[11], (ParsedMailbox { "Copy Reader", "reader11@example.net" }));
}

TEST(SmtpMessage, TransferEncodingFollowsTheText)
{
    struct Case {
        const char* title;
        std::string text;
        const char* encoding;
    };
    const std::string armored = "-----BEGIN PGP MESSAGE-----\n\n" + std::string(64, 'A') + "\n"
        + std::string(64, 'B') + "\n=abcd\n-----END PGP MESSAGE-----\n";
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
        if (std::strcmp(c.encoding, "7bit") != 0) {
            std::string body = built.substr(built.find("\r\n\r\n") + 4);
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
    for (int i = 0; i < 256 * 3; ++i)
        every_byte.push_back(std::uint8_t(i));
    struct Case {
        OutAttachment attachment;
        const char* mime_type;
    };
    const std::string long_name = "Übersicht über die Quartalszahlen der Abteilung Zürich, "
                                  "Stand März 2024 (endgültig).pdf";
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
    for (unsigned char c : parsed.boundary)
        EXPECT_TRUE(std::isalnum(c)) << parsed.boundary;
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
    EXPECT_NE(built.find("Content-Disposition: attachment; filename=\"Rechnung.pdf\"\r\n"
                         "Content-Type: application/pdf\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--"),
        std::string::npos);
    EXPECT_NE(built.find("filename*=utf-8''Gr%C3%BCsse.txt"), std::string::npos);
    EXPECT_NE(built.find("filename*0*=utf-8''%C3%9C"), std::string::npos);
    EXPECT_EQ(built.substr(built.size() - 46), "--" + parsed.boundary + "--\r\n");
}

TEST(SmtpMessage, BoundaryIsFreshEachTime)
{
    Composed message = simple_message();
    message.attachments = { { "a", "text/plain", { 'a' } } };
    EXPECT_NE(parse_with_gmime(build_message(message, Form::Sent, march_5)).boundary,
        parse_with_gmime(build_message(message, Form::Sent, march_5)).boundary);
}

TEST(SmtpMessage, NoHeaderBeyondTheFixedSet)
{
    Composed message = simple_message();
    message.attachments = { { "a", "text/plain", { 'a' } } };
    for (Form form : { Form::Sent, Form::Draft }) {
        std::string headers = header_block(build_message(message, form, march_5));
        for (const char* name :
            { "Bcc:", "Message-ID:", "Reply-To:", "In-Reply-To:", "User-Agent:", "X-Mailer:" })
            EXPECT_EQ(headers.find(name), std::string::npos) << name;
    }
}

}

namespace {

using json = nlohmann::json;

// The loopback SMTP fixture (tests/fixtures/smtp_server.py): one port per listener mode.
struct SmtpFixture {
    std::map<std::string, std::uint16_t> ports;
    std::string sessions_dir;
};

const SmtpFixture& smtp_fixture()
{
    static const SmtpFixture fixture = [] {
        SmtpFixture out;
        std::string state = test_paths::fixture_dir() + "/smtp";
        std::ifstream env(state + "/env");
        if (!env)
            throw std::runtime_error("SMTP fixture not running (run the test through ctest)");
        std::string line;
        while (std::getline(env, line)) {
            std::size_t suffix = line.find("_PORT=");
            if (suffix == std::string::npos)
                continue;
            std::string mode = line.substr(0, suffix);
            for (char& c : mode)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            out.ports[mode] = std::uint16_t(std::stoi(line.substr(suffix + 6)));
        }
        out.sessions_dir = state + "/sessions";
        return out;
    }();
    return fixture;
}

// An IMAP account with a fresh mailbox of its own on the loopback Dovecot that sends
// through the SMTP listener `mode`; the login (which finds its sessions) is unique to the
// running test.
accounts::Account account_for(const std::string& mode, bool secure, const std::string& suffix = "")
{
    test_fixtures::Endpoint imap = test_fixtures::dovecot_imap(test_fixtures::unique_user(suffix));
    accounts::Account account;
    account.id = "acc";
    account.label = "Jürg Müller";
    account.address = "juerg@example.com";
    account.imap = { imap.host, imap.port, imap.secure };
    account.smtp = { "localhost", smtp_fixture().ports.at(mode), secure };
    account.auth = { imap.user, imap.pass };
    return account;
}

std::vector<json> read_sessions()
{
    std::vector<json> out;
    for (const auto& entry : std::filesystem::directory_iterator(smtp_fixture().sessions_dir)) {
        if (entry.path().extension() != ".json")
            continue;
        std::ifstream file(entry.path());
        json session = json::parse(file, nullptr, false);
        if (!session.is_discarded())
            out.push_back(std::move(session));
    }
    return out;
}

// The recorded sessions that `match` picks, once there is one and all of them are closed.
std::vector<json> closed_sessions(const std::function<bool(const json&)>& match)
{
    std::vector<json> found;
    for (int attempt = 0; attempt < 100; ++attempt) {
        found.clear();
        bool all_closed = true;
        for (json& session : read_sessions()) {
            if (match(session)) {
                all_closed = all_closed && session["closed"].get<bool>();
                found.push_back(std::move(session));
            }
        }
        if (!found.empty() && all_closed)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no closed SMTP session found";
    return found;
}

std::function<bool(const json&)> logged_in_as(const accounts::Account& account)
{
    return [user = account.auth.user](const json& session) { return session["login"] == user; };
}

std::function<bool(const json&)> of_mode(const std::string& mode)
{
    return [mode](const json& session) { return session["mode"] == mode; };
}

std::vector<std::string> command_lines(const json& session)
{
    std::vector<std::string> out;
    for (const json& command : session["commands"])
        out.push_back(command["line"]);
    return out;
}

std::string received_content(const json& message)
{
    Result<std::vector<std::uint8_t>> bytes = base64::decode(message["content"].get<std::string>());
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// The messages of `mailbox` as the account's IMAP server serves them (BODY.PEEK[]).
std::vector<std::string> fetch_folder(const accounts::Account& account, const std::string& mailbox)
{
    std::vector<std::string> messages;
    Result<tls::Connection> connection
        = tls::connect(account.imap.host, account.imap.port, std::chrono::seconds(10));
    if (!connection) {
        ADD_FAILURE() << connection.error();
        return messages;
    }
    auto run = [&](const std::string& tag, const std::string& command) {
        EXPECT_TRUE(connection->write_all(tag + " " + command + "\r\n"));
        while (true) {
            Result<std::optional<std::string>> line = connection->read_line();
            if (!line || !*line)
                return false;
            if ((*line)->rfind(tag + " ", 0) == 0)
                return (*line)->compare(tag.size() + 1, 2, "OK") == 0;
            std::size_t open = (*line)->rfind('{');
            if (open != std::string::npos && (*line)->back() == '}') {
                std::size_t size = std::stoul((*line)->substr(open + 1));
                Result<std::optional<std::string>> literal = connection->read_exact(size);
                if (literal && *literal)
                    messages.push_back(**literal);
            }
        }
    };
    (void)connection->read_line();
    EXPECT_TRUE(run("a", "LOGIN \"" + account.auth.user + "\" \"" + account.auth.pass + "\""));
    if (run("b", "SELECT \"" + mailbox + "\"")) {
        EXPECT_TRUE(run("c", "UID FETCH 1:* BODY.PEEK[]"));
    }
    run("d", "LOGOUT");
    return messages;
}

// The server receives the message as submitted plus, when its last line has no line end,
// the CR LF that ends that line before the closing ".".
void expect_submitted(const std::string& message, const std::string& received)
{
    bool ended = message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0;
    EXPECT_EQ(ended ? message : message + "\r\n", received);
}

Outgoing simple_outgoing()
{
    Outgoing message;
    message.to = "Bob <bob@example.org>";
    message.subject = "Grüsse";
    message.body = "Hallo Bob";
    return message;
}

TEST(SmtpSend, ImplicitTlsSubmitsAndFilesTheCopy)
{
    accounts::Account account = account_for("tls", true);
    account.signature = "Jürg\nBeispiel AG";
    Outgoing message = simple_outgoing();
    message.to = "  Bob <bob@example.org> ";
    message.cc = { "Carl <carl@example.net>", "not an address", " dora@example.net " };
    message.bcc = { "hidden@example.net", "broken@", "Secret Reader <secret@example.net>" };
    Result<SendResult> sent = send_mail(account, message);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->sent);
    EXPECT_FALSE(sent->encrypted);

    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    ASSERT_EQ(sessions.size(), 1u);
    const json& session = sessions[0];
    // PLAIN although the server lists LOGIN first.
    EXPECT_EQ(session["mechanism"], "PLAIN");
    std::vector<std::string> expected = { "EHLO localhost", "AUTH PLAIN",
        "MAIL FROM:<" + account.address + ">", "RCPT TO:<bob@example.org>",
        "RCPT TO:<carl@example.net>", "RCPT TO:<dora@example.net>", "RCPT TO:<hidden@example.net>",
        "RCPT TO:<secret@example.net>", "DATA", "QUIT" };
    std::vector<std::string> lines = command_lines(session);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]);
    for (const json& command : session["commands"])
        EXPECT_TRUE(command["tls"].get<bool>());

    ASSERT_EQ(session["messages"].size(), 1u);
    const json& envelope = session["messages"][0];
    EXPECT_EQ(envelope["rcpt_tos"],
        json({ "bob@example.org", "carl@example.net", "dora@example.net", "hidden@example.net",
            "secret@example.net" }));
    std::string received = received_content(envelope);
    expect_well_formed(received);
    EXPECT_EQ(received.find("hidden"), std::string::npos);
    EXPECT_EQ(received.find("secret"), std::string::npos);
    EXPECT_NE(header_block(received).find("From: =?utf-8?B?"), std::string::npos);
    Parsed parsed = parse_with_gmime(received);
    EXPECT_EQ(parsed.header_names,
        (std::vector<std::string> { "From", "To", "Subject", "Cc", "MIME-Version", "Date",
            "Content-Type", "Content-Transfer-Encoding" }));
    EXPECT_EQ(parsed.from, (std::vector<ParsedMailbox> { { "Jürg Müller", account.address } }));
    EXPECT_EQ(parsed.to, (std::vector<ParsedMailbox> { { "Bob", "bob@example.org" } }));
    EXPECT_EQ(parsed.cc,
        (std::vector<ParsedMailbox> {
            { "Carl", "carl@example.net" }, { "", "dora@example.net" } }));
    EXPECT_TRUE(parsed.bcc.empty());
    EXPECT_EQ(parsed.subject, "Grüsse");
    EXPECT_LE(std::abs(parsed.date - std::time(nullptr)), 60);

    std::vector<std::string> copies = fetch_folder(account, "Sent");
    ASSERT_EQ(copies.size(), 1u);
    expect_submitted(copies[0], received);
    EXPECT_EQ(copies[0].find("hidden"), std::string::npos);
    Parsed copy = parse_with_gmime(copies[0]);
    ASSERT_EQ(copy.parts.size(), 1u);
    EXPECT_EQ(copy.parts[0].content, "Hallo Bob\r\n\r\nJürg\r\nBeispiel AG");
}

TEST(SmtpSend, StartTlsBeforeAnythingElse)
{
    accounts::Account account = account_for("starttls", false);
    account.label = "   ";
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_TRUE(sent) << sent.error();
    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    ASSERT_EQ(sessions.size(), 1u);
    const json& commands = sessions[0]["commands"];
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], json({ { "line", "EHLO localhost" }, { "tls", false } }));
    EXPECT_EQ(commands[1], json({ { "line", "STARTTLS" }, { "tls", false } }));
    EXPECT_EQ(commands[2], json({ { "line", "EHLO localhost" }, { "tls", true } }));
    for (std::size_t i = 2; i < commands.size(); ++i)
        EXPECT_TRUE(commands[i]["tls"].get<bool>()) << commands[i];
    std::string received = received_content(sessions[0]["messages"][0]);
    // A blank label sends the bare address.
    EXPECT_NE(received.find("From: " + account.address + "\r\n"), std::string::npos);
}

TEST(SmtpSend, LoginWhenPlainIsNotOffered)
{
    accounts::Account account = account_for("tls_login", true);
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_TRUE(sent) << sent.error();
    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["mechanism"], "LOGIN");
    std::vector<std::string> lines = command_lines(sessions[0]);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "AUTH LOGIN");
    EXPECT_EQ(lines[2], base64::encode(account.auth.user));
    EXPECT_EQ(lines[3], base64::encode(account.auth.pass));
}

TEST(SmtpSend, NoCommonMechanism)
{
    accounts::Account account = account_for("tls_noauth", true);
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "No compatible authentication mechanism was found");
    std::vector<json> sessions = closed_sessions(of_mode("tls_noauth"));
    for (const json& session : sessions)
        EXPECT_EQ(command_lines(session), (std::vector<std::string> { "EHLO localhost", "QUIT" }));
    EXPECT_TRUE(fetch_folder(account, "Sent").empty());
}

TEST(SmtpSend, NoStartTlsMeansNothingMoreInClear)
{
    accounts::Account account = account_for("nostarttls", false);
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "STARTTLS is not supported on this server");
    // The server offers AUTH in clear; the credentials still never go out.
    std::vector<json> sessions = closed_sessions(of_mode("nostarttls"));
    for (const json& session : sessions)
        EXPECT_EQ(command_lines(session), std::vector<std::string> { "EHLO localhost" });
}

TEST(SmtpSend, ImplicitTlsOnAStartTlsPortFailsInTheHandshake)
{
    accounts::Account account = account_for("starttls", true);
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().rfind("IO error: ", 0), 0u) << sent.error();
}

TEST(SmtpSend, RefusalsNameKindCodeAndText)
{
    struct Case {
        const char* title;
        const char* to;
        const char* password; // nullptr: the right one
        const char* error;
    };
    const Case cases[] = {
        { "permanent", "permanent@example.org", nullptr,
            "permanent error (550): 5.1.1 Mailbox unavailable" },
        { "transient", "Later <transient@example.org>", nullptr,
            "transient error (451): 4.3.0 Mailbox busy, try again later" },
        { "bad password", "bob@example.org", "wrong",
            "permanent error (535): 5.7.8 Authentication credentials invalid" },
    };
    for (const Case& c : cases) {
        accounts::Account account = account_for("tls", true, c.title);
        if (c.password)
            account.auth.pass = c.password;
        Outgoing message = simple_outgoing();
        message.to = c.to;
        Result<SendResult> sent = send_mail(account, message);
        ASSERT_FALSE(sent) << c.title;
        EXPECT_EQ(sent.error(), c.error) << c.title;
        if (!c.password) {
            // The connection still ends with QUIT after the refusal.
            std::vector<json> sessions = closed_sessions(logged_in_as(account));
            ASSERT_EQ(sessions.size(), 1u) << c.title;
            std::vector<std::string> lines = command_lines(sessions[0]);
            EXPECT_EQ(lines.back(), "QUIT") << c.title;
            EXPECT_EQ(lines[lines.size() - 2].rfind("RCPT TO:", 0), 0u) << c.title;
        }
        account.auth.pass = test_fixtures::dovecot().password;
        EXPECT_TRUE(fetch_folder(account, "Sent").empty()) << c.title;
    }
}

TEST(SmtpSend, BodiesAndAttachmentsArriveAsBuilt)
{
    struct Case {
        const char* title;
        std::string body;
        std::vector<OutAttachment> attachments;
        const char* encoding;
    };
    std::vector<std::uint8_t> pdf { '%', 'P', 'D', 'F', '-', '1', '.', '7', '\n', 0, 0xff };
    const Case cases[] = {
        { "7bit", "Hello Bob,\nsee you.\n", {}, "7bit" },
        { "quoted-printable", "Grüezi Bob,\nbis bald.\n", {}, "quoted-printable" },
        { "base64", "Ääöü\nÜß", {}, "base64" },
        // A line of "." alone must not end DATA, nor "QUIT" after it become a command.
        { "dot lines", ".\n..two\n.\r\nQUIT\r\n.\rMAIL FROM:<x@example.com>\n.", {}, "7bit" },
        { "attachments", "Anbei.",
            { { "Rechnung.pdf", "application/pdf", pdf }, { "daten.bin", "kein Typ", { 1, 2 } } },
            "7bit" },
    };
    for (const Case& c : cases) {
        accounts::Account account = account_for("tls", true, c.title);
        Outgoing message = simple_outgoing();
        message.body = c.body;
        message.attachments = c.attachments;
        Result<SendResult> sent = send_mail(account, message);
        ASSERT_TRUE(sent) << c.title << ": " << sent.error();
        std::vector<json> sessions = closed_sessions(logged_in_as(account));
        ASSERT_EQ(sessions.size(), 1u) << c.title;
        ASSERT_EQ(sessions[0]["messages"].size(), 1u) << c.title;
        // EHLO, AUTH, MAIL, RCPT, DATA, QUIT: nothing of the text became a command.
        EXPECT_EQ(command_lines(sessions[0]).size(), 6u) << c.title;
        EXPECT_EQ(command_lines(sessions[0]).back(), "QUIT") << c.title;
        std::string received = received_content(sessions[0]["messages"][0]);
        expect_well_formed(received);
        std::vector<std::string> copies = fetch_folder(account, "Sent");
        ASSERT_EQ(copies.size(), 1u) << c.title;
        expect_submitted(copies[0], received);

        Parsed parsed = parse_with_gmime(copies[0]);
        ASSERT_EQ(parsed.parts.size(), 1 + c.attachments.size()) << c.title;
        EXPECT_EQ(parsed.mime_type, c.attachments.empty() ? "text/plain" : "multipart/mixed");
        EXPECT_EQ(parsed.parts[0].encoding, c.encoding) << c.title;
        EXPECT_EQ(parsed.parts[0].content, normalized(c.body)) << c.title;
        for (std::size_t i = 0; i < c.attachments.size(); ++i) {
            const ParsedPart& part = parsed.parts[i + 1];
            EXPECT_EQ(part.filename, c.attachments[i].name);
            EXPECT_EQ(part.disposition, "attachment");
            EXPECT_EQ(part.encoding, "base64");
            EXPECT_EQ(part.content,
                std::string(c.attachments[i].data.begin(), c.attachments[i].data.end()));
        }
        if (c.attachments.size() == 2) {
            EXPECT_EQ(parsed.parts[1].mime_type, "application/pdf");
            EXPECT_EQ(parsed.parts[2].mime_type, "application/octet-stream");
        }
    }
}

TEST(SmtpSend, PopAccountsAndUnreachableImapKeepNoCopy)
{
    test_fixtures::RefusingPort closed;
    accounts::Account pop = account_for("tls", true, "pop");
    pop.protocol = "pop3";
    accounts::Account unreachable = account_for("tls", true, "unreachable");
    unreachable.imap.port = closed.port();
    for (const accounts::Account* account : { &pop, &unreachable }) {
        Result<SendResult> sent = send_mail(*account, simple_outgoing());
        ASSERT_TRUE(sent) << sent.error();
        std::vector<json> sessions = closed_sessions(logged_in_as(*account));
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0]["messages"].size(), 1u);
    }
    EXPECT_TRUE(fetch_folder(pop, "Sent").empty());
}

TEST(SmtpSend, FailuresBeforeAnyConnection)
{
    // Nothing listens here: a text other than the connection's shows that none was tried.
    test_fixtures::RefusingPort closed;
    struct Case {
        const char* title;
        const char* address;
        const char* to;
        bool encrypt;
        const char* error;
    };
    const Case cases[] = {
        { "address without @", "anna.example.com", "bob@example.org", false,
            "Missing domain or user" },
        { "address with bracket", "Anna <anna@example.com", "bob@example.org", false,
            "Unbalanced angle bracket" },
        { "bad user", "an na@example.com", "bob@example.org", false, "Invalid email user" },
        { "bad domain", "anna@exa_mple.com", "bob@example.org", false, "Invalid email domain" },
        { "bad to", "anna@example.com", "  Bob Beispiel ", false,
            "Ungültige Empfängeradresse:   Bob Beispiel " },
        { "empty to", "anna@example.com", "", false, "Ungültige Empfängeradresse: " },
        { "no key", "anna@example.com", "bob@example.org", true,
            "Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden" },
    };
    for (const Case& c : cases) {
        accounts::Account account;
        account.label = "Anna";
        account.address = c.address;
        account.smtp = { "127.0.0.1", closed.port(), false };
        Outgoing message = simple_outgoing();
        message.to = c.to;
        message.encrypt = c.encrypt;
        Result<SendResult> sent = send_mail(account, message);
        ASSERT_FALSE(sent) << c.title;
        EXPECT_EQ(sent.error(), c.error) << c.title;
    }
}

// A GnuPG home with one fresh key pair, removed (agent included) at the end.
class GpgHome {
public:
    GpgHome()
    {
        char pattern[] = "/tmp/pellora-gpg-XXXXXX";
        m_dir = mkdtemp(pattern);
        run("--quick-gen-key 'Empfänger <recipient@example.org>' default default never");
    }
    ~GpgHome()
    {
        std::string kill = "gpgconf --homedir " + m_dir + " --kill all >/dev/null 2>&1";
        (void)std::system(kill.c_str());
        std::filesystem::remove_all(m_dir);
    }
    std::string public_key() { return run("--armor --export recipient@example.org"); }
    std::string decrypt(const std::string& armored)
    {
        std::string file = m_dir + "/message.asc";
        std::ofstream(file) << armored;
        return run("--decrypt " + file);
    }

private:
    std::string run(const std::string& arguments)
    {
        std::string command = "gpg --homedir " + m_dir
            + " --batch --quiet --pinentry-mode loopback --passphrase '' " + arguments
            + " 2>/dev/null";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        return out;
    }
    std::string m_dir;
};

TEST(SmtpSend, EncryptedTextReadableByGnuPg)
{
    GpgHome gpg;
    accounts::Account account = account_for("tls", true);
    account.signature = "Jürg";
    Outgoing message = simple_outgoing();
    message.body = "Geheime Grüsse";
    message.encrypt = true;
    message.recipient_key = gpg.public_key();
    message.attachments = { { "plan.txt", "text/plain", { 'p', 'l', 'a', 'n' } } };
    Result<SendResult> sent = send_mail(account, message);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->encrypted);

    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    ASSERT_EQ(sessions.size(), 1u);
    std::string received = received_content(sessions[0]["messages"][0]);
    Parsed parsed = parse_with_gmime(received);
    EXPECT_EQ(parsed.subject, "Grüsse");
    EXPECT_EQ(parsed.mime_type, "multipart/mixed");
    ASSERT_EQ(parsed.parts.size(), 2u);
    EXPECT_EQ(parsed.parts[0].encoding, "7bit");
    EXPECT_EQ(parsed.parts[0].content.rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
    EXPECT_EQ(parsed.parts[1].content, "plan");
    EXPECT_EQ(gpg.decrypt(parsed.parts[0].content), "Geheime Grüsse\n\nJürg");

    std::vector<std::string> copies = fetch_folder(account, "Sent");
    ASSERT_EQ(copies.size(), 1u);
    expect_submitted(copies[0], received);
}

TEST(SmtpSend, RecipientKeyWithoutEncryptSendsInClear)
{
    accounts::Account account = account_for("tls", true);
    Outgoing message = simple_outgoing();
    message.recipient_key = "not even a key";
    Result<SendResult> sent = send_mail(account, message);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_FALSE(sent->encrypted);
    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    // The line end is the one that closes DATA's last line.
    EXPECT_EQ(parse_with_gmime(received_content(sessions[0]["messages"][0])).parts[0].content,
        "Hallo Bob\r\n");
}

// A server that pushes a forged EHLO answer in clear behind its "220" to STARTTLS: the
// client must drop it and read the EHLO answer that comes inside TLS.
TEST(SmtpSend, StartTlsDropsWhatCameInClear)
{
    using namespace test_fixtures;
    ScriptedServer server(ServerMode::Plain,
        Script { send("220 localhost ESMTP"), expect("EHLO localhost"), send("250-localhost"),
            send("250 STARTTLS"), expect("STARTTLS"),
            send_raw("220 2.0.0 go ahead\r\n250-localhost\r\n250 AUTH LOGIN\r\n"), start_tls(),
            expect("EHLO localhost"), send("250-localhost"), send("250 AUTH PLAIN"),
            expect_prefix("AUTH PLAIN "), send("235 2.7.0 ok"), expect_prefix("MAIL FROM:"),
            send("550 5.7.1 stop here"), expect("QUIT"), send("221 2.0.0 bye"),
            close_connection() });
    accounts::Account account;
    account.label = "Anna";
    account.address = "anna@example.com";
    account.smtp = { "localhost", server.port(), false };
    account.auth = { "anna", "secret" };
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "permanent error (550): 5.7.1 stop here");
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

TEST(SmtpDraft, RecipientsSubjectAndTextOnly)
{
    accounts::Account account;
    account.label = " Anna Muster ";
    account.address = "anna@example.com";
    account.signature = "never in a draft";
    struct Case {
        const char* title;
        const char* to;
        std::vector<std::string> cc;
        std::vector<std::string> header_names; // empty: fails with `error`
        const char* error;
    };
    const std::vector<std::string> tail
        = { "MIME-Version", "Date", "Content-Type", "Content-Transfer-Encoding" };
    auto names = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        { "to and cc", " Bob <bob@example.org> ", { "carl@example.net", "nope" },
            names({ "From", "Subject", "To", "Cc" }), "" },
        { "to only", "bob@example.org", {}, names({ "From", "Subject", "To" }), "" },
        { "bad to, one cc", "Bob", { "x", "carl@example.net" }, names({ "From", "Subject", "Cc" }),
            "" },
        { "empty to", "", {}, {}, "missing destination address, invalid envelope" },
        { "nothing parses", "Bob <bob", { "carl" }, {},
            "missing destination address, invalid envelope" },
    };
    for (const Case& c : cases) {
        Result<std::string> draft = build_draft(account, c.to, c.cc, "Entwurf", "Text\nzwei");
        if (c.header_names.empty()) {
            ASSERT_FALSE(draft) << c.title;
            EXPECT_EQ(draft.error(), c.error) << c.title;
            continue;
        }
        ASSERT_TRUE(draft) << c.title << ": " << draft.error();
        expect_well_formed(*draft);
        Parsed parsed = parse_with_gmime(*draft);
        EXPECT_EQ(parsed.header_names, c.header_names) << c.title;
        EXPECT_EQ(parsed.subject, "Entwurf");
        EXPECT_EQ(parsed.parts.size(), 1u);
        EXPECT_EQ(parsed.parts[0].content, "Text\r\nzwei") << c.title;
        EXPECT_EQ(draft->find("never"), std::string::npos);
        // The label keeps its blanks (inside an encoded word).
        EXPECT_NE(draft->find("From: =?utf-8?B?IEFubmEgTXVzdGVyIA==?= <anna@example.com>"),
            std::string::npos);
    }
    account.address = "anna";
    Result<std::string> draft = build_draft(account, "bob@example.org", {}, "", "");
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(), "Missing domain or user");
}

}
