#include "core/vault.h"

#include <gtest/gtest.h>

namespace {

TEST(VaultSealed, WritesCompactObject)
{
    std::string out = "[";
    vault::write_sealed(out, vault::Sealed { "AAAAAAAAAAAAAAAA", "a\"b" });
    EXPECT_EQ(out, R"([{"iv":"AAAAAAAAAAAAAAAA","ct":"a\"b"})");
}

TEST(VaultSealed, ReadsDocuments)
{
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        { R"({"iv":"I","ct":"C"})", "" },
        { R"( {"ct":"C","iv":"I"} )"
          "\r\n\t",
            "" },
        { R"({"x":[{"iv":1}],"iv":"I","x":null,"ct":"C"})", "" },
        { R"(["I","C"])", "" },
        { R"({"iv":"I"})", "missing field `ct` at line 1 column 10" },
        { R"({"ct":"C"})", "missing field `iv` at line 1 column 10" },
        { "{}", "missing field `iv` at line 1 column 2" },
        { R"({"iv":"I","iv":"J","ct":"C"})", "duplicate field `iv` at line 1 column 14" },
        { R"({"iv":"I","ct":"C","ct":"C"})", "duplicate field `ct` at line 1 column 23" },
        { "[]", "invalid length 0, expected struct Sealed with 2 elements at line 1 column 2" },
        { R"(["I"])",
            "invalid length 1, expected struct Sealed with 2 elements at line 1 column 5" },
        { R"(["I","C","X"])", "trailing characters at line 1 column 10" },
        { R"(["I","C",])", "trailing comma at line 1 column 10" },
        { "null", "invalid type: null, expected struct Sealed at line 1 column 4" },
        { R"("iv")", "invalid type: string \"iv\", expected struct Sealed at line 1 column 4" },
        { R"({"iv":12,"ct":"C"})",
            "invalid type: integer `12`, expected a string at line 1 column 8" },
        { R"({"iv":"I","ct":"C"}x)", "trailing characters at line 1 column 20" },
        { "{\"iv\":\"I\",\"ct\":\"C\"}\n\n{}", "trailing characters at line 3 column 1" },
        { "", "EOF while parsing a value at line 1 column 0" },
    };
    for (const auto& c : cases) {
        auto sealed = vault::read_sealed_document(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(sealed) << sealed.error() << "\n" << c.text;
            EXPECT_EQ(*sealed, (vault::Sealed { "I", "C" })) << c.text;
        } else {
            EXPECT_EQ(sealed ? "" : sealed.error(), c.error) << c.text;
        }
    }
}

TEST(VaultSealed, WrittenTextReadsBack)
{
    const vault::Sealed sealed { "MTIzNDU2Nzg5MDEy", std::string(1000, 'A') + "==" };
    std::string out;
    vault::write_sealed(out, sealed);
    auto back = vault::read_sealed_document(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, sealed);
}

}
