#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// One sequence at the start of `text`: what decode_one returns, where `i` stands after it,
// and for a rejected sequence where it broke and whether the text merely ended.
struct Case {
    const char* name;
    std::string_view text;
    std::int32_t code;
    std::size_t next;
    std::size_t bad = 0;
    bool incomplete = false;
};

const std::vector<Case> cases = {
    { "ascii", "A", 0x41, 1 },
    { "nul", std::string_view("\0", 1), 0, 1 },
    { "two bytes lowest", "\xC2\x80", 0x80, 2 },
    { "two bytes highest", "\xDF\xBF", 0x7FF, 2 },
    { "three bytes lowest", "\xE0\xA0\x80", 0x800, 3 },
    { "three bytes below surrogates", "\xED\x9F\xBF", 0xD7FF, 3 },
    { "three bytes above surrogates", "\xEE\x80\x80", 0xE000, 3 },
    { "three bytes highest", "\xEF\xBF\xBF", 0xFFFF, 3 },
    { "four bytes lowest", "\xF0\x90\x80\x80", 0x10000, 4 },
    { "four bytes highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4 },
    { "only the first sequence", "\xC3\xA4x", 0xE4, 2 },
    { "overlong lead C0", "\xC0\x80", -1, 1, 0 },
    { "overlong lead C1", "\xC1\xBF", -1, 1, 0 },
    { "overlong three bytes", "\xE0\x80\x80", -1, 1, 1 },
    { "overlong four bytes", "\xF0\x80\x80\x80", -1, 1, 1 },
    { "surrogate", "\xED\xA0\x80", -1, 1, 1 },
    { "above U+10FFFF", "\xF4\x90\x80\x80", -1, 1, 1 },
    { "lead F5", "\xF5\x80\x80\x80", -1, 1, 0 },
    { "lead FF", "\xFF", -1, 1, 0 },
    { "lone continuation", "\x80", -1, 1, 0 },
    { "lone last continuation",
        "\xBF"
        "A",
        -1, 1, 0 },
    { "bad third byte",
        "\xE2\x82"
        "A",
        -1, 2, 2 },
    { "bad fourth byte",
        "\xF0\x9F\x98"
        "A",
        -1, 3, 3 },
    { "truncated two bytes", "\xC3", -1, 1, 1, true },
    { "truncated three bytes", "\xE2\x82", -1, 2, 2, true },
    { "truncated four bytes", "\xF0\x9F\x98", -1, 3, 3, true },
};

TEST(Utf8, DecodeOneAndIsValid)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t i = 0;
        utf8::Fault fault;
        EXPECT_EQ(utf8::decode_one(c.text, i, &fault), c.code);
        EXPECT_EQ(i, c.next);
        if (c.code < 0) {
            EXPECT_EQ(fault.bad, c.bad);
            EXPECT_EQ(fault.incomplete, c.incomplete);
        }
        // The same sequence after a run of ASCII longer than the eight-byte fast path.
        const std::string padded = "0123456789abcdef" + std::string(c.text);
        EXPECT_EQ(utf8::is_valid(padded), c.code >= 0);
        std::size_t j = 16;
        EXPECT_EQ(utf8::decode_one(padded, j), c.code);
        EXPECT_EQ(j, 16 + c.next);
        // And at every place within the fast path's eight-byte words, with text after it.
        for (std::size_t run = 0; run <= 16; ++run)
            EXPECT_EQ(
                utf8::is_valid(std::string(run, 'a') + std::string(c.text) + "tail"), c.code >= 0)
                << run;
    }
}

TEST(Utf8, MakeValidReplacesEachMaximalIllFormedSubsequence)
{
    const std::string_view fffd = "\xEF\xBF\xBD";
    const std::pair<std::string_view, std::string> cases[] = {
        { "", "" },
        { "Grüße, 😀", "Grüße, 😀" },
        { std::string_view("a\0b", 3), std::string("a\0b", 3) },
        { "\xE9t\xE9", std::string(fffd) + "t" + std::string(fffd) },
        // A sequence cut short is one U+FFFD, the byte that broke it starts afresh.
        { "\xE2\x82x", std::string(fffd) + "x" },
        { "\xF0\x9F\x98", std::string(fffd) },
        { "\xE2\x82\xE2\x82\xAC", std::string(fffd) + "€" },
        // Bytes that can start nothing are one U+FFFD each (Unicode 15 section 3.9).
        { "\xC0\xAF", std::string(fffd) + std::string(fffd) },
        { "\xED\xA0\x80", std::string(fffd) + std::string(fffd) + std::string(fffd) },
        { "\xF4\x90\x80\x80",
            std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd) },
        { "\x80\xBF", std::string(fffd) + std::string(fffd) },
    };
    for (const auto& [input, output] : cases)
        EXPECT_EQ(utf8::make_valid(std::string(input)), output) << input;
}

TEST(Utf8, IsValidWholeText)
{
    EXPECT_TRUE(utf8::is_valid(""));
    EXPECT_TRUE(utf8::is_valid("Grüße, 😀 und 中文"));
    EXPECT_FALSE(utf8::is_valid("Grüße, 😀 und 中文\xC3"));
    EXPECT_FALSE(utf8::is_valid("plain ascii text, \xE9t\xE9"));
}

}
