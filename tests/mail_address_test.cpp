/*
 * Runs two tables of inputs, one through parse_address for a bare address and one through
 * parse_mailbox for an address with an optional display name. A row gives either the expected
 * fields or the exact error text, and a null pointer in one column tells the loop which of the two
 * to check. The bare form rejects a trailing blank and enclosing angle brackets, while the mailbox
 * form strips both and reports the same user and domain errors for a bad address inside.
 */
#include "core/mail_address.h"

#include <gtest/gtest.h>

namespace {

using namespace smtp_client;

TEST(SmtpAddress, ParsesOrNamesTheFault)
{
    struct Case {
        const char* text;
        const char* user; // nullptr: the parse fails with `error`
        const char* domain;
        const char* error;
    };
    // The expected error shows where the text is split. In the "x@y>" row a cut at the first @
    // would leave x as a valid user and blame the domain; the row expects a user fault, so the
    // line break and the brackets must land in the user part. A quoted user may hold a blank or an
    // @.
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
            // ASSERT leaves the test at once, so address-> is not reached after a failed parse,
            // and the remaining rows do not run. The error() call is evaluated only when the
            // assertion fails.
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
    // A leading quoted string is a name when < follows it and a user when @ follows it; with plain
    // text after it the row expects "Invalid input". A line break inside a name is kept, so code
    // that writes the name into a header has to encode it.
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
            // EXPECT does not stop the test, so after a mismatch above the optional may be empty;
            // testing it here avoids dereferencing it.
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

}
