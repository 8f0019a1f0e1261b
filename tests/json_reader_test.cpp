#include "core/json_reader.h"
#include "core/json_record.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Inner {
    std::string name;
    std::uint8_t level = 0;
    bool operator==(const Inner&) const = default;
};

struct Outer {
    std::uint32_t count = 0;
    std::uint64_t total = 0;
    std::optional<Inner> inner;
    std::vector<Inner> list;
    bool operator==(const Outer&) const = default;
};

std::uint32_t seven() { return 7; }

}

template <> struct json_record::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields
        = std::make_tuple(required("name", &Inner::name), defaulted("level", &Inner::level));
};

template <> struct json_record::Record<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields = std::make_tuple(defaulted("count", &Outer::count, seven),
        required("total", &Outer::total), defaulted("inner", &Outer::inner),
        defaulted("list", &Outer::list));
};

namespace {

using json_reader::Reader;

struct Case {
    std::string input;
    std::string error;
};

std::string skip_document(std::string_view text)
{
    Reader reader(text);
    if (auto skipped = reader.skip_value(); !skipped)
        return skipped.error();
    if (auto finished = reader.finish(); !finished)
        return finished.error();
    return "";
}

std::string parse_error(std::string_view text)
{
    auto value = json_reader::parse_json_document(text);
    return value ? "" : value.error();
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition)
{
    const Case cases[] = {
        { "", "EOF while parsing a value at line 1 column 0" },
        { "  \n ", "EOF while parsing a value at line 2 column 1" },
        { "{", "EOF while parsing an object at line 1 column 1" },
        { "{\"a\"", "EOF while parsing an object at line 1 column 4" },
        { "{\"a\":", "EOF while parsing a value at line 1 column 5" },
        { "[1", "EOF while parsing a list at line 1 column 2" },
        { "[1,", "EOF while parsing a value at line 1 column 3" },
        { "\"abc", "EOF while parsing a string at line 1 column 4" },
        { "{\"a\" 1}", "expected `:` at line 1 column 6" },
        { "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8" },
        { "[1 2]", "expected `,` or `]` at line 1 column 4" },
        { "[\n1,\n2 x", "expected `,` or `]` at line 3 column 3" },
        { "{1:2}", "key must be a string at line 1 column 2" },
        { "{\"a\":1,2:3}", "key must be a string at line 1 column 8" },
        { "[1,]", "trailing comma at line 1 column 4" },
        { "{\"a\":1,}", "trailing comma at line 1 column 8" },
        { "[,1]", "expected value at line 1 column 2" },
        { "x", "expected value at line 1 column 1" },
        { "\xef\xbb\xbf{}", "expected value at line 1 column 1" },
        { "nul", "EOF while parsing a value at line 1 column 3" },
        { "nulx", "expected ident at line 1 column 4" },
        { "True", "expected value at line 1 column 1" },
        { "01", "invalid number at line 1 column 2" },
        { "-", "EOF while parsing a value at line 1 column 1" },
        { "-a", "invalid number at line 1 column 2" },
        { "1.", "EOF while parsing a value at line 1 column 2" },
        { "1.e5", "invalid number at line 1 column 3" },
        { "1e+", "EOF while parsing a value at line 1 column 3" },
        { "+1", "expected value at line 1 column 1" },
        { "\"\\x\"", "invalid escape at line 1 column 3" },
        { "\"\\u12g4\"", "invalid escape at line 1 column 6" },
        { "\"\\ud800\"", "lone surrogate in hex escape at line 1 column 8" },
        { "\"\\udc00\"", "lone surrogate in hex escape at line 1 column 7" },
        { "\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 13" },
        { "\"a\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
        { "\"a\nb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
        { "\"\xff\"", "invalid UTF-8 at line 1 column 2" },
        { "\"\x80\"", "invalid UTF-8 at line 1 column 2" },
        { "\"\xc3\"", "invalid UTF-8 at line 1 column 3" },
        { "\"\xc3", "EOF while parsing a string at line 1 column 2" },
        { "\"\xc0\xaf\"", "invalid UTF-8 at line 1 column 2" },
        { "\"\xe0\x80\x80\"", "invalid UTF-8 at line 1 column 3" },
        { "\"\xed\xa0\x80\"", "invalid UTF-8 at line 1 column 3" },
        { "\"\xf4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 3" },
        { "[\"ok\"]\xff", "trailing characters at line 1 column 7" },
        { "{}x", "trailing characters at line 1 column 3" },
        { "{} \n x", "trailing characters at line 2 column 2" },
        { "{}\f", "trailing characters at line 1 column 3" },
        { "1 2", "trailing characters at line 1 column 3" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(skip_document(c.input), c.error) << c.input;
        EXPECT_EQ(parse_error(c.input), c.error) << c.input;
    }
}

TEST(JsonReader, NumbersBeyondDoubleRange)
{
    // Read over when skipped, refused when a value is wanted.
    EXPECT_EQ(skip_document("[1e999]"), "");
    EXPECT_EQ(parse_error("[1e999]"), "number out of range at line 1 column 6");
    EXPECT_EQ(parse_error("-1e999"), "number out of range at line 1 column 6");
    const std::string huge_integer = "1" + std::string(400, '0');
    EXPECT_EQ(skip_document(huge_integer), "");
    EXPECT_EQ(parse_error(huge_integer), "number out of range at line 1 column 401");
    Reader field(huge_integer);
    EXPECT_EQ(field.read_unsigned(65535, "u16").error(),
        "invalid value: integer `" + huge_integer + "`, expected u16 at line 1 column 401");
    auto tiny = json_reader::parse_json_document("1e-400");
    ASSERT_TRUE(tiny) << tiny.error();
    EXPECT_EQ(*tiny, 0.0);
}

TEST(JsonReader, ReadsValues)
{
    const auto value = json_reader::parse_json_document(
        " {\"s\":\"a\\\"\\\\\\/"
        "\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\xc3\xa4\",\"t\":true,\"f\":false,"
        "\"n\":null,\"u\":18446744073709551615,\"i\":-9223372036854775808,\"d\":1.5,"
        "\"big\":18446744073709551616,\"z\":-0,\"a\":[[],{}],\"k\":1,\"k\":2} \r\n\t");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)["s"], "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa4");
    EXPECT_EQ((*value)["t"], true);
    EXPECT_EQ((*value)["f"], false);
    EXPECT_TRUE((*value)["n"].is_null());
    EXPECT_EQ((*value)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ((*value)["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ((*value)["d"], 1.5);
    EXPECT_TRUE((*value)["big"].is_number_float());
    EXPECT_EQ((*value)["z"], 0);
    EXPECT_EQ((*value)["a"].dump(), "[[],{}]");
    // Of a key given twice the last occurrence is kept.
    EXPECT_EQ((*value)["k"], 2);
}

TEST(JsonReader, NestingDepth)
{
    const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    EXPECT_EQ(parse_error(nested(json_reader::max_depth, "[", "]")), "");
    EXPECT_EQ(parse_error(nested(json_reader::max_depth + 1, "[", "]")),
        "recursion limit exceeded at line 1 column 513");
    EXPECT_EQ(parse_error(nested(json_reader::max_depth + 1, "{\"a\":", "}")),
        "recursion limit exceeded at line 1 column 2561");

    // Skipping keeps its brackets off the call stack, so any depth is read over.
    EXPECT_EQ(skip_document(nested(100000, "[", "]")), "");
    EXPECT_EQ(skip_document(nested(100000, "{\"a\":[", "]}")), "");
    EXPECT_EQ(skip_document(nested(100000, "[", "]").substr(1)),
        "trailing characters at line 1 column 200000");
}

TEST(JsonReader, TypedValuesDescribeWhatTheyFound)
{
    struct TypedCase {
        std::string input;
        std::string text;
        std::string boolean;
        std::string u16;
    };
    const std::string at1 = " at line 1 column 1";
    const TypedCase cases[] = {
        { "null", "invalid type: null, expected a string at line 1 column 4",
            "invalid type: null, expected a boolean at line 1 column 4",
            "invalid type: null, expected u16 at line 1 column 4" },
        { " true", "invalid type: boolean `true`, expected a string at line 1 column 5", "",
            "invalid type: boolean `true`, expected u16 at line 1 column 5" },
        { "false", "invalid type: boolean `false`, expected a string at line 1 column 5", "",
            "invalid type: boolean `false`, expected u16 at line 1 column 5" },
        { "5", "invalid type: integer `5`, expected a string" + at1,
            "invalid type: integer `5`, expected a boolean" + at1, "" },
        { "-5", "invalid type: integer `-5`, expected a string at line 1 column 2",
            "invalid type: integer `-5`, expected a boolean at line 1 column 2",
            "invalid value: integer `-5`, expected u16 at line 1 column 2" },
        { "70000", "invalid type: integer `70000`, expected a string at line 1 column 5",
            "invalid type: integer `70000`, expected a boolean at line 1 column 5",
            "invalid value: integer `70000`, expected u16 at line 1 column 5" },
        // Beyond 64 bits, still an integer out of range rather than a number of another type.
        { "-99999999999999999999",
            "invalid type: integer `-99999999999999999999`, expected a string at line 1 column 21",
            "invalid type: integer `-99999999999999999999`, expected a boolean at line 1 column 21",
            "invalid value: integer `-99999999999999999999`, expected u16 at line 1 column 21" },
        { "1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3",
            "invalid type: floating point `1.5`, expected a boolean at line 1 column 3",
            "invalid type: floating point `1.5`, expected u16 at line 1 column 3" },
        { "993.0", "invalid type: floating point `993.0`, expected a string at line 1 column 5",
            "invalid type: floating point `993.0`, expected a boolean at line 1 column 5",
            "invalid type: floating point `993.0`, expected u16 at line 1 column 5" },
        { "1e2", "invalid type: floating point `100.0`, expected a string at line 1 column 3",
            "invalid type: floating point `100.0`, expected a boolean at line 1 column 3",
            "invalid type: floating point `100.0`, expected u16 at line 1 column 3" },
        { "\"x\"", "", "invalid type: string \"x\", expected a boolean at line 1 column 3",
            "invalid type: string \"x\", expected u16 at line 1 column 3" },
        { "\"a\\\"\\u0001\"", "",
            "invalid type: string \"a\\\"\\u0001\", expected a boolean at line 1 column 11",
            "invalid type: string \"a\\\"\\u0001\", expected u16 at line 1 column 11" },
        { "{\"a\":1}", "invalid type: map, expected a string" + at1,
            "invalid type: map, expected a boolean" + at1,
            "invalid type: map, expected u16" + at1 },
        { "[1]", "invalid type: sequence, expected a string" + at1,
            "invalid type: sequence, expected a boolean" + at1,
            "invalid type: sequence, expected u16" + at1 },
        { "", "EOF while parsing a value at line 1 column 0",
            "EOF while parsing a value at line 1 column 0",
            "EOF while parsing a value at line 1 column 0" },
        { "\"x", "EOF while parsing a string at line 1 column 2",
            "EOF while parsing a string at line 1 column 2",
            "EOF while parsing a string at line 1 column 2" },
        { "x", "expected value" + at1, "expected value" + at1, "expected value" + at1 },
    };
    for (const auto& c : cases) {
        Reader text(c.input);
        auto as_text = text.read_text();
        EXPECT_EQ(as_text ? "" : as_text.error(), c.text) << c.input;
        Reader boolean(c.input);
        auto as_boolean = boolean.read_boolean();
        EXPECT_EQ(as_boolean ? "" : as_boolean.error(), c.boolean) << c.input;
        Reader u16(c.input);
        auto as_u16 = u16.read_unsigned(65535, "u16");
        EXPECT_EQ(as_u16 ? "" : as_u16.error(), c.u16) << c.input;
    }
}

TEST(JsonReader, WritesStringsWithMinimalEscapes)
{
    const std::pair<std::string, std::string> cases[] = {
        { "", "\"\"" },
        { "plain / text", "\"plain / text\"" },
        { "\"\\", "\"\\\"\\\\\"" },
        { "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\"" },
        { std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\"" },
        { "\x7f \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80",
            "\"\x7f \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80\"" },
    };
    for (const auto& [text, expected] : cases) {
        std::string out = "prefix";
        json_reader::write_string(out, text);
        EXPECT_EQ(out, "prefix" + expected);
        Reader reader(expected);
        auto back = reader.read_text();
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, text);
    }
}

TEST(JsonRecord, UnsignedFieldsKeepTheirRange)
{
    const Case cases[] = {
        { R"({"total":18446744073709551615,"count":4294967295})", "" },
        { R"({"total":18446744073709551616})",
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 29" },
        { R"({"total":-9223372036854775809})",
            "invalid value: integer `-9223372036854775809`, expected u64 at line 1 column 29" },
        { R"({"total":1,"count":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 29" },
        { R"({"total":1,"inner":{"name":"x","level":256}})",
            "invalid value: integer `256`, expected u8 at line 1 column 42" },
        { R"({"total":-0})", "" },
    };
    for (const auto& c : cases) {
        auto read = json_record::read_document<Outer>(c.input);
        EXPECT_EQ(read ? "" : read.error(), c.error) << c.input;
    }
}

TEST(JsonRecord, DefaultsAndNesting)
{
    auto read = json_record::read_document<Outer>(R"({"total":3,"list":[{"name":"a"},["b",2]]})");
    ASSERT_TRUE(read) << read.error();
    const Outer expected { 7, 3, std::nullopt, { { "a", 0 }, { "b", 2 } } };
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(json_record::to_text(*read),
        R"({"count":7,"total":3,"inner":null,"list":[{"name":"a","level":0},{"name":"b","level":2}]})");
    EXPECT_EQ(json_record::to_json(*read).dump(),
        R"({"count":7,"inner":null,"list":[{"level":0,"name":"a"},{"level":2,"name":"b"}],"total":3})");

    auto bad_list = json_record::read_document<Outer>(R"({"total":3,"list":{}})");
    EXPECT_EQ(bad_list.error(), "invalid type: map, expected a sequence at line 1 column 19");
    auto bad_element = json_record::read_document<Outer>(R"({"total":3,"list":[{"name":"a"},5]})");
    EXPECT_EQ(bad_element.error(),
        "invalid type: integer `5`, expected struct Inner at line 1 column 33");
    auto trailing = json_record::read_document<Outer>(R"({"total":3,"list":[{"name":"a"},]})");
    EXPECT_EQ(trailing.error(), "trailing comma at line 1 column 33");
}

}
