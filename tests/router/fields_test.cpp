/*
 * Checks the readers that turn raw request input into values for the router: query strings,
 * members of a JSON body, ports, string lists, trimmed text and path parts. Most tests run a table
 * of inputs through one reader and name the input when a row fails. A query string is parsed into
 * a map first and then read by key, while the JSON readers take a parsed value or a null pointer.
 * Unusable input gives an empty string, an empty list or nullopt, so those results are expected
 * here as often as real values. No state is shared between tests.
 */
#include "router/fields.h"

#include "router_support.h"

#include <gtest/gtest.h>

namespace {

using router_test::json_of;

TEST(Fields, QueryPairs)
{
    struct Case {
        std::string query;
        std::string key;
        std::string value;
    };
    // A pair is split at its first '=' before decoding, so "a=b%26c=d" gives key a with "b&c=d". A
    // '%' without two hex digits stays as it is: in "%%41" the first one is literal and "%41"
    // becomes A. Bytes that form no UTF-8 turn into U+FFFD, one for a whole run: FF FE C3 before
    // the x yields a single one.
    const Case cases[] = {
        { "id=a&id=b", "id", "b" },
        { "&&id=x&", "id", "x" },
        { "id", "id", "" },
        { "=x", "", "x" },
        { "q=a+b%2Bc", "q", "a b+c" },
        { "q=%", "q", "%" },
        { "q=%4", "q", "%4" },
        { "q=%zz", "q", "%zz" },
        { "q=%%41", "q", "%A" },
        { "q=%+F", "q", "% F" },
        { "q=%4g", "q", "%4g" },
        { "q=%E2%82%AC", "q", "\u20ac" },
        { "q=%e2%82%ac", "q", "\u20ac" },
        { "q=%E2%82", "q", "\ufffd" },
        { "q=%C3a", "q", "\ufffda" },
        { "q=%C3%A4", "q", "\u00e4" },
        { "q=%FF", "q", "\ufffd" },
        { "q=%FF%FE%C3x%FF", "q", "\ufffdx\ufffd" },
        { "q=%\u20ac", "q", "%\u20ac" },
        { "q=%a\u20ac", "q", "%a\u20ac" },
        { "a%3Db=c", "a=b", "c" },
        { "a=b%26c=d", "a", "b&c=d" },
        { "a=b=c", "a", "b=c" },
        { "limit=+60", "limit", " 60" },
        { "limit=%2B60", "limit", "+60" },
        { "k%00=v", std::string("k\0", 2), "v" },
    };
    for (const Case& c : cases) {
        const fields::Query query = fields::parse_query(c.query);
        // qstr returns "" for an absent key too, so without the count a row such as "id" would
        // pass even if nothing had been parsed.
        EXPECT_EQ(query.count(c.key), 1u) << c.query;
        EXPECT_EQ(fields::qstr(query, c.key), c.value) << c.query;
    }
}

TEST(Fields, QueryMapHoldsOnlyWhatWasGiven)
{
    EXPECT_TRUE(fields::parse_query("").empty());
    EXPECT_TRUE(fields::parse_query("&&&").empty());
    const fields::Query query = fields::parse_query("a=1&b&=3&a=2");
    // The three keys are a, b and the empty one from "=3"; the second a overwrites the first.
    EXPECT_EQ(query.size(), 3u);
    EXPECT_EQ(fields::qstr(query, "a"), "2");
    EXPECT_EQ(fields::qstr(query, "b"), "");
    EXPECT_EQ(fields::qstr(query, "missing"), "");
}

TEST(Fields, SstrReadsOnlyJsonStrings)
{
    const nlohmann::json body = json_of(
        R"({"text":"  spaced  ","empty":"","number":42,"flag":true,"null":null,"list":["a"],"object":{"a":"b"}})");
    EXPECT_EQ(fields::sstr(body, "text"), "  spaced  ");
    // Values of another type are not converted: 42 reads as "", not "42".
    for (const char* key : { "empty", "number", "flag", "null", "list", "object", "absent" })
        EXPECT_EQ(fields::sstr(body, key), "") << key;
    for (const char* other : { "null", "[\"text\"]", "\"text\"", "5" })
        EXPECT_EQ(fields::sstr(json_of(other), "text"), "") << other;
}

TEST(Fields, Portval)
{
    struct Case {
        const char* value;
        // Port 0 is a value of its own, so callers have to test the optional and not the number.
        std::optional<std::uint16_t> port;
    };
    // The range check must come before narrowing to 16 bits, where 65536 would become 0 and 70000
    // would become 4464. "993.0" and "1e3" are parsed as doubles and refused although their values
    // are whole. Strings may have one plus sign and leading zeros, but no spaces.
    const Case cases[] = {
        { "993", 993 },
        { "0", 0 },
        { "65535", 65535 },
        { "65536", std::nullopt },
        { "70000", std::nullopt },
        { "-1", std::nullopt },
        { "993.5", std::nullopt },
        { "993.0", std::nullopt },
        { "1e3", std::nullopt },
        { "18446744073709551615", std::nullopt },
        { "\"993\"", 993 },
        { "\"0993\"", 993 },
        { "\"+587\"", 587 },
        { "\"00000000000000000000465\"", 465 },
        { "\" 993\"", std::nullopt },
        { "\"993 \"", std::nullopt },
        { "\"99a\"", std::nullopt },
        { "\"-5\"", std::nullopt },
        { "\"++5\"", std::nullopt },
        { "\"+\"", std::nullopt },
        { "\"\"", std::nullopt },
        { "\"65536\"", std::nullopt },
        { "\"99999999999999999999999\"", std::nullopt },
        { "null", std::nullopt },
        { "true", std::nullopt },
        { "[993]", std::nullopt },
        { "{\"port\":993}", std::nullopt },
    };
    for (const Case& c : cases) {
        const nlohmann::json value = json_of(c.value);
        EXPECT_EQ(fields::portval(&value), c.port) << c.value;
    }
    EXPECT_EQ(fields::portval(nullptr), std::nullopt);
}

TEST(Fields, StrList)
{
    using List = std::vector<std::string>;
    struct Case {
        const char* value;
        List list;
    };
    // Only a plain string is split at commas; an array element is trimmed but kept whole, so ["a,
    // b"] is one entry. Nested arrays are skipped, not flattened.
    const Case cases[] = {
        { "\"a, ,b,\"", { "a", "b" } },
        { "\"\\u00a0a\\u3000,\\u2003b\"", { "a", "b" } },
        { "[\" a \", 5, \"\", \"b\"]", { "a", "b" } },
        { "[\"a, b\"]", { "a, b" } },
        { "[[\"a\"], {\"b\":\"c\"}, null]", {} },
        { "\"\"", {} },
        { "\" , ,\"", {} },
        { "null", {} },
        { "5", {} },
        { "{\"a\":\"b\"}", {} },
    };
    for (const Case& c : cases) {
        const nlohmann::json value = json_of(c.value);
        EXPECT_EQ(fields::str_list(&value), c.list) << c.value;
    }
    EXPECT_EQ(fields::str_list(nullptr), List {});
}

TEST(Fields, TrimUsesUnicodeWhiteSpace)
{
    EXPECT_EQ(fields::trim(" \t\r\n\u00a0\u2028\u3000\u0085x y\u2003\u205f\u000b"), "x y");
    // Not White_Space: zero-width space and the byte-order mark stay.
    EXPECT_EQ(fields::trim("\u200bx\ufeff"), "\u200bx\ufeff");
    EXPECT_TRUE(fields::is_blank(" \u3000 "));
    EXPECT_TRUE(fields::is_blank(""));
    EXPECT_FALSE(fields::is_blank(" . "));
    // A byte that is no UTF-8 is content, never white space.
    EXPECT_EQ(fields::trim(" \xff "), "\xff");
}

TEST(Fields, PathPartNeedsUtf8)
{
    EXPECT_EQ(fields::path_part("bericht"), "bericht");
    EXPECT_EQ(fields::path_part("r\u00e9sum\u00e9"), "r\u00e9sum\u00e9");
    // Neither byte can occur in UTF-8. The empty string is valid, so failure shows only as
    // nullopt.
    EXPECT_EQ(fields::path_part("\xff\xfe"), std::nullopt);
    EXPECT_EQ(fields::path_part(""), "");
}

}
