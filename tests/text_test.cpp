/*
 * Checks the text helpers against tables of inputs and expected results, and the single-character
 * ones over whole ranges. The byte functions run over all 256 values and is_white_space() over
 * every value up to 0x10FFFF, while the string functions get chosen edge cases. Two trims are kept
 * apart: trim_blanks() takes off spaces and tabs only, trim_white_space() the Unicode set. The
 * tests share no state, so their order does not matter.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Text, AsciiCaseFoldsLettersOnly)
{
    struct Case {
        std::string_view text, lower, upper;
    };
    // The last row passes its length, 3, because a string_view built from a bare literal would end
    // at the NUL and miss the 0xFF byte.
    const Case cases[] = {
        { "", "", "" },
        { "INBOX", "inbox", "INBOX" },
        { "Sent Items", "sent items", "SENT ITEMS" },
        // The neighbours of the letters stay: @ [ ` { and digits.
        { "@AZ[`az{09", "@az[`az{09", "@AZ[`AZ{09" },
        // Umlauts and every other byte past ASCII stay as they are.
        { "Entwürfe ÄÖÜ", "entwürfe ÄÖÜ", "ENTWüRFE ÄÖÜ" },
        { std::string_view("A\0\xFF", 3), std::string_view("a\0\xFF", 3),
            std::string_view("A\0\xFF", 3) },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::lower_ascii(c.text), c.lower) << c.text;
        EXPECT_EQ(text::upper_ascii(c.text), c.upper) << c.text;
    }
    // Counting in int reaches all 256 values and ends. The expected results come from the int,
    // since c is negative from 128 up where char is signed.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool upper = byte >= 'A' && byte <= 'Z';
        const bool lower = byte >= 'a' && byte <= 'z';
        // The two cases of an ASCII letter lie 32 apart: 'A' is 65 and 'a' is 97.
        EXPECT_EQ(text::ascii_lower(c), upper ? static_cast<char>(byte + 32) : c) << byte;
        EXPECT_EQ(text::ascii_upper(c), lower ? static_cast<char>(byte - 32) : c) << byte;
        EXPECT_EQ(text::is_ascii_alpha(c), upper || lower) << byte;
        EXPECT_EQ(text::is_ascii_digit(c), byte >= '0' && byte <= '9') << byte;
        EXPECT_EQ(text::is_ascii_alnum(c), upper || lower || (byte >= '0' && byte <= '9')) << byte;
        EXPECT_EQ(text::is_ascii_printable(c), byte >= 0x20 && byte <= 0x7E) << byte;
        EXPECT_EQ(text::is_blank(c), byte == ' ' || byte == '\t') << byte;
        // token (RFC 2045 5.1)
        const bool special
            = std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
        // The range leaves out controls, space (0x20), DEL (0x7F) and bytes past ASCII. Thus '-'
        // is a token character, while '/' is in range but special.
        EXPECT_EQ(text::is_token_char(c), byte > 0x20 && byte < 0x7F && !special) << byte;
    }
}

TEST(Text, CaseInsensitiveComparison)
{
    struct Case {
        std::string_view a, b;
        bool equal;
        bool a_starts_with_b;
    };
    // The prefix column holds for a starting with b, in that order only. In the "ht" row the
    // prefix is longer than the text, which must give false.
    const Case cases[] = {
        { "", "", true, true },
        { "OK", "ok", true, true },
        { "Charset", "CHARSET", true, true },
        { "HTTP/1.1 200", "http/", false, true },
        { "Location: x", "location:", false, true },
        { "ok", "okay", false, false },
        { "ht", "http://", false, false },
        // Only A to Z fold: not the bytes beside them, not umlauts.
        { "@", "`", false, false },
        { "[", "{", false, false },
        { "Ä", "ä", false, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Equality is checked both ways round, so neither argument may be treated as a mere prefix
        // of the other.
        EXPECT_EQ(text::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
        EXPECT_EQ(text::istarts_with(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
    }
}

TEST(Text, DigitsBlanksAndPieces)
{
    // Empty input does not count as all digits, and a digit outside ASCII is refused too.
    const std::pair<std::string_view, bool> digits[] = {
        { "20240305", true }, { "0", true }, { "", false }, { "2024-03-05", false },
        { "12a", false }, { "\xD9\xA1", false }, // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& [input, all] : digits)
        EXPECT_EQ(text::all_digits(input), all) << input;

    // CR LF and the no-break space (C2 A0) stay here, though trim_white_space() removes both.
    const std::pair<std::string_view, std::string_view> trimmed[] = {
        { "", "" },
        { " \t ", "" },
        { "\t charset = utf-8 \t", "charset = utf-8" },
        { "\r\nx\r\n", "\r\nx\r\n" },
        { "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0" },
    };
    for (const auto& [input, output] : trimmed)
        EXPECT_EQ(text::trim_blanks(input), output) << input;

    using Pieces = std::vector<std::string_view>;
    // Each separator cuts, and empty pieces are kept, so n separators give n + 1 pieces: the four
    // spaces of the last row give five, and empty input gives one empty piece.
    const std::pair<std::string_view, Pieces> split[] = {
        { "", { "" } },
        { "AUTH PLAIN LOGIN", { "AUTH", "PLAIN", "LOGIN" } },
        { " a  b ", { "", "a", "", "b", "" } },
    };
    for (const auto& [input, pieces] : split)
        EXPECT_EQ(text::split(input, ' '), pieces) << input;
}

TEST(Text, WhiteSpaceIsUnicodesWhiteSpaceProperty)
{
    // Unicode's White_Space property, the set every trim of typed text has used.
    const std::set<char32_t> white_space = { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
        0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    // ASSERT stops at the first wrong code point, where EXPECT could report over a million. The
    // range includes the surrogates, which must not count as white space.
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(text::is_white_space(c), white_space.count(c) == 1)
            << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Text, TrimWhiteSpace)
{
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view trimmed;
    };
    // Literals are broken after an escape because \x takes in every hex digit that follows: "\xA0"
    // run together with "Bob" would read the B as part of the number. The overlong rows would turn
    // into white space under a careless decoder: C0 A0 gives 0x20 and E0 82 A0 gives 0xA0. The cut
    // rows end in E3 80, the first two bytes of the ideographic space E3 80 80.
    const Case cases[] = {
        { "empty", "", "" },
        { "only white space", " \t\r\n\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", "" },
        { "ascii", "  Anna Muster \n", "Anna Muster" },
        { "inner white space stays",
            "\xC2\xA0"
            "a \xE2\x80\x83 b"
            "\xE2\x80\xAF",
            "a \xE2\x80\x83 b" },
        { "no-break space",
            "\xC2\xA0"
            "Bob"
            "\xC2\xA0",
            "Bob" },
        { "ideographic space",
            "\xE3\x80\x80"
            "x"
            "\xE3\x80\x80",
            "x" },
        { "next line",
            "\xC2\x85"
            "x"
            "\xC2\x85",
            "x" },
        { "not white space",
            "\xE2\x80\x8B"
            "x"
            "\xE2\x80\x8B",
            "\xE2\x80\x8B"
            "x"
            "\xE2\x80\x8B" },
        { "umlauts stay", " Jürg Müller ", "Jürg Müller" },
        // An ill-formed sequence is never white space: trimming stops at it.
        { "overlong space",
            "\xC0\xA0"
            "x"
            "\xC0\xA0",
            "\xC0\xA0"
            "x"
            "\xC0\xA0" },
        { "overlong no-break space",
            "\xE0\x82\xA0"
            "x",
            "\xE0\x82\xA0"
            "x" },
        { "stray continuation", " \xA0 x \xA0 ", "\xA0 x \xA0" },
        { "cut sequence at the end", "x \xE3\x80", "x \xE3\x80" },
        { "cut sequence before white space", "x\xE3\x80 ", "x\xE3\x80" },
        { "lead byte alone", "\xC2 ", "\xC2" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::trim_white_space(c.text), c.trimmed) << c.name;
}

}
