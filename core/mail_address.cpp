/*
 * Turns text typed as a sender or recipient into a checked address, with a display name where one
 * is given. parse_mailbox trims the text, separates the name from the bracketed part and hands the
 * remaining address to parse_address, which splits it and checks both halves with the grammar
 * helpers above it. The first failed check decides the error text, so the order of the checks
 * matters. Nothing is shared between calls, and is_atext and the quoted-string functions also
 * serve the code that writes headers.
 */
#include "core/mail_address.h"

#include "core/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace smtp_client {

namespace {

    namespace texts {
        constexpr const char* missing_parts = "Missing domain or user";
        constexpr const char* unbalanced_bracket = "Unbalanced angle bracket";
        constexpr const char* invalid_user = "Invalid email user";
        constexpr const char* invalid_domain = "Invalid email domain";
        constexpr const char* invalid_input = "Invalid input";
    }

    // RFC 5321 4.5.3.1.1
    constexpr std::size_t local_part_limit = 64;
    // RFC 1035 2.3.4
    constexpr std::size_t domain_limit = 253;
    constexpr std::size_t label_limit = 63;

    // dot-atom-text (RFC 5322 3.2.3)
    bool is_dot_atom(std::string_view text)
    {
        // Starting as if a dot had just been read rejects a leading dot and also makes empty text
        // fail at the final return. "a..b" fails at its second dot, "a." at the end.
        bool after_dot = true;
        for (char c : text) {
            if (c == '.') {
                if (after_dot)
                    return false;
                after_dot = true;
            } else if (is_atext(c)) {
                after_dot = false;
            } else {
                return false;
            }
        }
        return !after_dot;
    }

    // local-part = dot-atom / quoted-string, ASCII only: without SMTPUTF8 nothing else can be
    // carried in the envelope or in a header.
    bool is_local_part(std::string_view text)
    {
        // The limit counts the text as written, including the quotes and backslashes of a quoted
        // form.
        return text.size() <= local_part_limit && (is_dot_atom(text) || is_quoted_string(text));
    }

    bool is_domain_literal(std::string_view text)
    {
        // The caller has already seen the opening "["; the size test keeps a lone "[" out.
        if (text.size() < 2 || text.back() != ']')
            return false;
        // inet_pton needs a terminated string, which a view does not give, hence the copy.
        std::string inner(text.substr(1, text.size() - 2));
        // Sixteen bytes hold the larger IPv6 result. Only the return value counts; the parsed
        // address is dropped.
        std::array<unsigned char, 16> scratch {};
        constexpr std::string_view v6_tag = "IPv6:";
        if (inner.size() > v6_tag.size() && inner.compare(0, v6_tag.size(), v6_tag) == 0)
            return inet_pton(AF_INET6, inner.c_str() + v6_tag.size(), scratch.data()) == 1;
        return inet_pton(AF_INET, inner.c_str(), scratch.data()) == 1;
    }

    // A host name of letters, digits and hyphens (RFC 1123 2.1), or an address literal.
    bool is_domain(std::string_view text)
    {
        if (text.empty() || text.size() > domain_limit)
            return false;
        if (text.front() == '[')
            return is_domain_literal(text);
        for (std::string_view label : text::split(text, '.')) {
            // The empty test must come first, because front() and back() need at least one
            // character.
            if (label.empty() || label.size() > label_limit || label.front() == '-'
                || label.back() == '-' || !std::ranges::all_of(label, [](char c) {
                       return text::is_ascii_alnum(c) || c == '-';
                   }))
                return false;
        }
        return true;
    }

}

bool is_atext(char c)
{
    return text::is_ascii_alnum(c)
        || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool is_quoted_string(std::string_view text)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '\\') {
            // The character after a backslash is consumed here, so an escaped quote never reaches
            // the test below. In "ab\" the last quote is the escaped one: the inner text ends in a
            // backslash and the check fails.
            if (++i == inner.size() || !text::is_ascii_printable(inner[i]))
                return false;
        } else if (c == '"' || !text::is_ascii_printable(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::pair<std::string, std::string_view>> read_quoted_string(std::string_view text)
{
    std::string name;
    // The first character is skipped unchecked, so the caller must have seen the opening quote.
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        // The returned rest is a view into the caller's text and lives only as long as that does.
        if (c == '"')
            return std::pair { std::move(name), text.substr(i + 1) };
        if (c == '\\' && i + 1 < text.size())
            c = text[++i];
        name += c;
    }
    return std::nullopt;
}

std::string Address::text() const { return user + "@" + domain; }

Result<Address> parse_address(std::string_view text)
{
    // The last "@" divides the address, since a quoted local part may hold one itself:
    // "a@b"@example.org gives the user "a@b" with its quotes.
    std::size_t at = text.rfind('@');
    if (at == text.npos)
        return fail(texts::missing_parts);
    std::size_t open = text.find('<');
    if (open != text.npos && text.find('>', open) == text.npos)
        return fail(texts::unbalanced_bracket);
    std::string_view user = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    if (!is_local_part(user))
        return fail(texts::invalid_user);
    if (!is_domain(domain))
        return fail(texts::invalid_domain);
    return Address { std::string(user), std::string(domain) };
}

Result<Mailbox> parse_mailbox(std::string_view text)
{
    text = text::trim_blanks(text);
    // This also rules out empty text, on which front() below would be undefined.
    if (text.find('@') == text.npos)
        return fail(texts::missing_parts);
    Mailbox mailbox;
    std::string_view rest;
    if (text.front() == '"') {
        auto quoted = read_quoted_string(text);
        if (!quoted)
            return fail(texts::invalid_input);
        // A quoted local part: a bare address, not a display name.
        if (!quoted->second.empty() && quoted->second.front() == '@') {
            mailbox.address = TRY(parse_address(text));
            return mailbox;
        }
        rest = text::trim_blanks(quoted->second);
        if (rest.empty() || rest.front() != '<')
            return fail(texts::invalid_input);
        if (!quoted->first.empty())
            mailbox.name = std::move(quoted->first);
    } else {
        std::size_t open = text.find('<');
        if (open == text.npos) {
            if (text.find('>') != text.npos)
                return fail(texts::invalid_input);
            mailbox.address = TRY(parse_address(text));
            return mailbox;
        }
        // The name's characters are not checked here, so it may hold non-ASCII text, which the
        // header writer encodes.
        std::string_view name = text::trim_blanks(text.substr(0, open));
        if (!name.empty())
            mailbox.name = std::string(name);
        rest = text.substr(open);
    }
    std::size_t close = rest.rfind('>');
    if (close == rest.npos)
        return fail(texts::unbalanced_bracket);
    // Trailing blanks are already trimmed, so anything after the last ">" is stray text.
    if (close + 1 != rest.size())
        return fail(texts::invalid_input);
    mailbox.address = TRY(parse_address(text::trim_blanks(rest.substr(1, close - 1))));
    return mailbox;
}

}
