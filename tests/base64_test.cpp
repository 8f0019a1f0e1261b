#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

TEST(Base64, EncodesRfc4648Vectors)
{
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(std::string_view(c.plain)), c.encoded);
        EXPECT_EQ(base64::encode(bytes_of(c.plain)), c.encoded);
        const auto decoded = base64::decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes_of(c.plain)) << c.encoded;
    }
}

TEST(Base64, UsesPlusAndSlash)
{
    const std::vector<std::uint8_t> bytes = { 0xFB, 0xFF, 0xBF };
    EXPECT_EQ(base64::encode(bytes), "+/+/");
    EXPECT_EQ(*base64::decode("+/+/"), bytes);
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    std::mt19937 generator(7);
    for (std::size_t size = 0; size < 300; ++size) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(generator());
        const auto text = base64::encode(bytes);
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        const auto decoded = base64::decode(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes);
    }
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(*base64::decode(base64::encode(all)), all);
}

TEST(Base64, RejectsNonCanonicalInputWithExactTexts)
{
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        // padding missing, incomplete or superfluous
        { "QQ", "Invalid padding" },
        { "QQ=", "Invalid padding" },
        { "QUJDRA", "Invalid padding" },
        { "QUI", "Invalid padding" },
        { "QUJDRA=", "Invalid padding" },
        { "QUI==", "Invalid symbol 61, offset 3." },
        { "QQ===", "Invalid symbol 61, offset 2." },
        { "QUJD=", "Invalid symbol 61, offset 4." },
        { "QUJD==", "Invalid symbol 61, offset 4." },
        { "QUJDQ===", "Invalid symbol 61, offset 5." },
        { "====", "Invalid symbol 61, offset 0." },
        { "=", "Invalid symbol 61, offset 0." },
        { "Q===", "Invalid symbol 61, offset 1." },
        // padding in the middle
        { "QQ==QUJD", "Invalid symbol 61, offset 2." },
        { "QQ=A", "Invalid symbol 61, offset 2." },
        { "QUJDQQ=A", "Invalid symbol 61, offset 6." },
        { "QQ=AB", "Invalid symbol 61, offset 2." },
        // unused bits not zero
        { "QR==", "Invalid last symbol 82, offset 1." },
        { "QUJ=", "Invalid last symbol 74, offset 2." },
        { "QUJDQR==", "Invalid last symbol 82, offset 5." },
        { "//8=//8=", "Invalid symbol 61, offset 3." },
        // a single symbol left in the last group
        { "A", "Invalid input length: 1" },
        { "QUJDR", "Invalid input length: 5" },
        // characters outside the alphabet, white space included
        { "QUJD\n", "Invalid symbol 10, offset 4." },
        { "QU\nJD", "Invalid symbol 10, offset 2." },
        { "QUJD\r\n", "Invalid symbol 13, offset 4." },
        { " QUJD", "Invalid symbol 32, offset 0." },
        { "QUJD QUJD", "Invalid symbol 32, offset 4." },
        { "QU-_", "Invalid symbol 45, offset 2." },
        { "QUJ\xC3", "Invalid symbol 195, offset 3." },
        { std::string("QU\0D", 4), "Invalid symbol 0, offset 2." },
        // the trailing stray character is reported before an earlier fault
        { "QU!DQUJD\n", "Invalid symbol 10, offset 8." },
        { "QU!DR", "Invalid symbol 33, offset 2." },
        // a fault before the last group comes before one inside it
        { "Q!JDQR==", "Invalid symbol 33, offset 1." },
        { "QUJDQR=", "Invalid padding" },
        { "QUJDQ!=", "Invalid symbol 33, offset 5." },
    };
    for (const auto& c : cases) {
        const auto decoded = base64::decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

TEST(Base64, DecodesEmptyTextToNothing)
{
    const auto decoded = base64::decode("");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->empty());
}

TEST(Base64, DecodesLargeText)
{
    std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    auto text = base64::encode(bytes);
    EXPECT_EQ(*base64::decode(text), bytes);
    text[text.size() / 2] = '.';
    EXPECT_EQ(base64::decode(text).error(),
        "Invalid symbol 46, offset " + std::to_string(text.size() / 2) + ".");
}

}
