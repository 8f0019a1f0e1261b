#include "core/pgp_armor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Pgp, WriteArmor)
{
    // RFC 4880 section 6.1: the CRC of no data is the initial value 0xB704CE.
    EXPECT_EQ(pgp::write_armor("PGP MESSAGE", {}),
        "-----BEGIN PGP MESSAGE-----\n\n=twTO\n-----END PGP MESSAGE-----\n");
    const std::vector<std::uint8_t> bytes { 'a', 'b', 'c' };
    EXPECT_EQ(pgp::write_armor("X", bytes), "-----BEGIN X-----\n\nYWJj\n=uhx7\n-----END X-----\n");
}

TEST(Pgp, ReadArmor)
{
    struct Case {
        std::string text;
        std::string label;
        std::string data;
        std::string error;
    } cases[] = {
        { "-----BEGIN X-----\n\nYWJj\n=uhx7\n-----END X-----\n", "X", "abc", "" },
        { "-----BEGIN X-----\n\nYWJj\n-----END X-----", "X", "abc", "" },
        { "-----BEGIN X-----\nYWJj\n-----END X-----", "X", "abc", "" },
        { "-----BEGIN X-----\n\nYWI\n-----END X-----", "X", "ab", "" },
        { "-----BEGIN X-----\n\nYW\nJj\n-----END X-----", "X", "abc", "" },
        { "-----BEGIN X-----\n\nYWJj\n=uhx8\n-----END X-----", "", "",
            "invalid armor: checksum mismatch" },
        { "-----BEGIN X-----\n\nYWJj\n-----END Y-----", "", "",
            "invalid armor: no matching footer line" },
        { "-----BEGIN X-----\n\nYWJj\n", "", "", "invalid armor: no matching footer line" },
        { "-----BEGIN X-----\n\nYQ==YQ==\n-----END X-----", "", "",
            "invalid armor: bad Base64 in line 3" },
        { "-----BEGIN X-----\n\nY\n-----END X-----", "", "",
            "invalid armor: bad Base64 in line 4" },
        { "-----BEGIN X-----\n\nYW=\n-----END X-----", "", "",
            "invalid armor: bad Base64 in line 4" },
        { "-----BEGIN -----\n\n-----END -----", "", "", "invalid armor: no header line" },
        { " -----BEGIN X-----\n\n-----END X-----", "", "", "invalid armor: no header line" },
        { "", "", "", "invalid armor: no header line" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto block = pgp::read_armor(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(block) << block.error();
            EXPECT_EQ(block->label, c.label);
            EXPECT_EQ(std::string(block->data.begin(), block->data.end()), c.data);
        } else {
            ASSERT_FALSE(block);
            EXPECT_EQ(block.error(), c.error);
        }
    }
}

}
