/*
 * Builds mail headers, or takes hand-written ones, and checks that independent decoders recover
 * the same text. The builder's messages and the hand-written unpadded words go through our own
 * reader and Python, and the builder's output through GMime as well. Python gets a whole batch in
 * one process, so its results are matched to the messages by index and the counts must agree
 * before any lookup. The last test calls the Q encoder directly and compares exact output.
 */
#include "core/encoded_words.h"

#include "core/gmime_init.h"
#include "core/mail_builder.h"
#include "core/message.h"
#include "support/temp_dir.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::system_clock;

// `count` characters taken in turn from `alphabet` (UTF-8, one character an entry).
std::string text_of(const std::vector<std::string>& alphabet, std::size_t count)
{
    std::string text;
    // `count` is in characters, not bytes, so the text never ends inside a UTF-8 sequence. With
    // five entries and a count of 7, the indices run 0 to 4, then 0 and 1.
    for (std::size_t i = 0; i < count; ++i)
        text += alphabet[i % alphabet.size()];
    return text;
}

struct Read {
    std::string subject;
    std::string name;
};

// The subject and name pointers belong to the message, so both are copied into strings before the
// smart pointers release it on return. A missing subject or sender leaves its field empty.
Read read_with_gmime(const std::string& raw)
{
    gmime_init::ensure();
    std::unique_ptr<GMimeStream, decltype(&g_object_unref)> stream(
        g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()), &g_object_unref);
    std::unique_ptr<GMimeParser, decltype(&g_object_unref)> parser(
        g_mime_parser_new_with_stream(stream.get()), &g_object_unref);
    std::unique_ptr<GMimeMessage, decltype(&g_object_unref)> message(
        g_mime_parser_construct_message(parser.get(), nullptr), &g_object_unref);
    Read read;
    if (const char* subject = g_mime_message_get_subject(message.get()))
        read.subject = subject;
    // Borrowed from the message, hence no unref here. The length check must come before address 0
    // is fetched.
    InternetAddressList* from = g_mime_message_get_from(message.get());
    if (from && internet_address_list_length(from) > 0)
        if (const char* name
            = internet_address_get_name(internet_address_list_get_address(from, 0)))
            read.name = name;
    // GMime hands a folded plain name out with its folds.
    std::erase(read.name, '\r');
    std::erase(read.name, '\n');
    return read;
}

// Python's email package over every message: the subject as its header parser gives it, the
// display name through its RFC 2047 decoder (email.header), since its phrase parser keeps the
// folding white space between adjacent encoded words that RFC 2047 section 6.2 drops.
std::vector<Read> read_with_python(const std::vector<std::string>& messages)
{
    test_fixtures::TempDir dir("words");
    // The index is the file name, and the script opens the files in that order, so result i
    // belongs to message i.
    for (std::size_t i = 0; i < messages.size(); ++i)
        test_fixtures::write_file(dir.path() / (std::to_string(i) + ".eml"), messages[i]);
    std::string script
        = "import email, email.header, email.policy, email.utils, json, sys\n"
          "for i in range(int(sys.argv[2])):\n"
          "    with open(f'{sys.argv[1]}/{i}.eml', 'rb') as f:\n"
          "        raw = f.read()\n"
          "    subject = str(email.message_from_bytes(raw, "
          "policy=email.policy.default)['Subject'])\n"
          "    legacy = email.message_from_bytes(raw, policy=email.policy.compat32)\n"
          "    name = email.utils.getaddresses([legacy['From']])[0][0]\n"
          "    name = str(email.header.make_header(email.header.decode_header(name)))\n"
          "    print(json.dumps([subject, name]))\n";
    // The shell expands the variable once inside double quotes, so the quotes and brackets in the
    // script need no escaping. The variable must be set before popen, as the child inherits the
    // environment.
    std::string command = "/usr/bin/python3 -c \"$PELLORA_SCRIPT\" " + dir.path().string() + " "
        + std::to_string(messages.size());
    ::setenv("PELLORA_SCRIPT", script.c_str(), 1);
    std::vector<Read> reads;
    // If the pipe can't be opened the result stays empty, and a script that stops early gives
    // fewer records. Both show up in the callers' size assertion.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::string output;
        std::array<char, 4096> buffer;
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
            output.append(buffer.data(), n);
        ::pclose(pipe);
        // One record a line: json.dumps escapes line breaks inside strings, so a raw newline can
        // only end a record.
        for (std::size_t start = 0, end; (end = output.find('\n', start)) != output.npos;
             start = end + 1) {
            auto line = nlohmann::json::parse(output.substr(start, end - start));
            reads.push_back({ line[0].get<std::string>(), line[1].get<std::string>() });
        }
    }
    return reads;
}

std::string built(const std::string& name, const std::string& subject)
{
    smtp_client::Composed composed;
    composed.from = { name, { "ann", "example.org" } };
    composed.subject = subject;
    composed.text = "x";
    return smtp_client::build_message(
        composed, smtp_client::Form::Sent, system_clock::from_time_t(1709629440));
}

std::string header_block(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n")); }

}

// Subjects and names of growing length that the builder writes come back whole from our own
// reader, from GMime's decoder (which joins adjacent words before decoding them) and from
// Python's email package.
TEST(EncodedWords, BuiltHeadersReadBackWhole)
{
    // The alphabets mix characters of one to four UTF-8 bytes, so a limit counted in bytes falls
    // at varying points within a character.
    const std::vector<std::vector<std::string>> alphabets = {
        { "a", "b", "c", " ", "d" },
        { "a", "G", "r", "\xC3\xBC", "\xC3\x9F", "e", " " },
        { "a", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97" },
        { "\xE4\xB8\xAD", "\xE6\x96\x87", "x" },
        { "\xF0\x9F\x98\x80", "\xF0\x9F\x8E\x89", "b", "\xC3\xA4" },
    };
    // One long text of 1 + 20 * 8 = 161 bytes that ends in a space. The "e" is written \x65
    // because a plain e after \x9F would be taken as another hex digit.
    std::vector<std::string> texts = { "a" };
    for (int i = 0; i < 20; ++i)
        texts.back() += "Gr\xC3\xBC\xC3\x9F\x65 ";
    for (const auto& alphabet : alphabets)
        for (std::size_t count = 1; count <= 200; ++count)
            texts.push_back(text_of(alphabet, count));

    std::vector<std::string> messages;
    for (const std::string& text : texts) {
        // The N at each end keeps spaces off the edges of the name, while the subject goes in
        // bare: "abc " keeps its trailing space there but becomes "Nabc N" as a name.
        messages.push_back(built("N" + text + "N", text));
        std::string header = header_block(messages.back());
        // The last header line has no CRLF left after header_block cuts at the blank line, so
        // `end` becomes npos, the rest is taken and the loop stops.
        for (std::size_t start = 0, end = 0; end != header.npos; start = end + 2) {
            end = header.find("\r\n", start);
            std::string line = header.substr(start, end == header.npos ? end : end - start);
            if (line.find("=?") != line.npos) {
                EXPECT_LE(line.size(), 76u) << line; // RFC 2047 section 2
            }
        }
    }
    std::vector<Read> python = read_with_python(messages);
    ASSERT_EQ(python.size(), messages.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& raw = messages[i];
        std::string name = "N" + texts[i] + "N";
        auto ours
            = message::build_msg_full({}, 1, std::vector<std::uint8_t>(raw.begin(), raw.end()));
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(ours->subject, texts[i]) << raw;
        EXPECT_EQ(ours->from, name + " <ann@example.org>") << raw;
        Read gmime = read_with_gmime(raw);
        EXPECT_EQ(gmime.subject, texts[i]) << raw;
        EXPECT_EQ(gmime.name, name) << raw;
        EXPECT_EQ(python[i].subject, texts[i]) << raw;
        EXPECT_EQ(python[i].name, name) << raw;
    }
}

// "B" words whose "=" padding is missing, in part or whole, read as Python's email package
// reads them.
TEST(EncodedWords, UnpaddedWordsReadAsPythonReadsThem)
{
    // Base64 comes in groups of four: the first word has 15 characters and lacks one "=", the
    // second has 10 and lacks two, the third has one of its two. The last case splits the euro
    // sign as E2 and 82 AC over two words, so the bytes must be joined before the charset is
    // decoded.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "=?UTF-8?B?SGVsbG8gV29ybGQ?=", "Hello World" },
        { "=?UTF-8?B?R3LDvHNzZQ?=", "Gr\xC3\xBCsse" },
        { "=?UTF-8?B?R3LDvHNzZQ=?=", "Gr\xC3\xBCsse" },
        { "=?ISO-8859-1?B?R3L832U?=", "Gr\xC3\xBC\xC3\x9F\x65" },
        { "=?iso-8859-1?b?5A?= =?ISO-8859-1?B?TfxsbGVy?=", "\xC3\xA4M\xC3\xBCller" },
        { "=?UTF-8?B?4g?= =?UTF-8?B?gqw?= tail", "\xE2\x82\xAC tail" },
    };
    std::vector<std::string> messages;
    for (const auto& [encoded, text] : cases)
        messages.push_back(
            "From: " + encoded + " <f@example.org>\r\nSubject: " + encoded + "\r\n\r\nx\r\n");
    std::vector<Read> python = read_with_python(messages);
    ASSERT_EQ(python.size(), messages.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& raw = messages[i];
        auto ours
            = message::build_msg_full({}, 1, std::vector<std::uint8_t>(raw.begin(), raw.end()));
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(ours->subject, cases[i].second) << raw;
        EXPECT_EQ(ours->from, cases[i].second + " <f@example.org>") << raw;
        EXPECT_EQ(python[i].subject, cases[i].second) << raw;
        EXPECT_EQ(python[i].name, cases[i].second) << raw;
    }
}

TEST(EncodedWords, QWordsKeepOnlyLettersAndDigits)
{
    // A bare underscore means a space in Q encoding, so a literal one has to become =5F. The two
    // bytes of the last character are escaped one by one, as =C3=A4.
    EXPECT_EQ(
        encoded_words::q_word("utf-8", "a Z9_=?\xC3\xA4"), "=?utf-8?Q?a=20Z9=5F=3D=3F=C3=A4?=");
    // Empty text still gives a complete word with an empty body. The literal is split to keep the
    // trigraph sequence out of the source.
    EXPECT_EQ(encoded_words::q_word("ISO-8859-1", ""),
        "=?ISO-8859-1?Q?"
        "?=");
}
