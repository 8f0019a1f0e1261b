#pragma once

// The address parser of outgoing mail (part of the smtp_client module): what the user typed
// as sender or recipient, read into the address the envelope and the headers carry. ASCII
// only: without SMTPUTF8 nothing else can go into the envelope or a header.

#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace smtp_client {

/// An e-mail address: the local part (a quoted local part stays quoted) and the domain.
struct Address {
    std::string user;
    std::string domain;

    /// "user@domain".
    std::string text() const;
};

/// One mailbox of a header: an optional display name and the address.
struct Mailbox {
    std::optional<std::string> name;
    Address address;
};

/// A bare address (no display name). Fails with "Missing domain or user" (no "@"),
/// "Unbalanced angle bracket" ("<" without ">"), "Invalid email user", "Invalid email domain"
/// or "Invalid input".
Result<Address> parse_address(std::string_view text);

/// A mailbox: a display name (plain or quoted) followed by the address in angle brackets,
/// or a bare address. Surrounding blanks are allowed. Fails with the texts of parse_address.
Result<Mailbox> parse_mailbox(std::string_view text);

/// atext (RFC 5322 3.2.3): a letter, a digit or one of !#$%&'*+-/=?^_`{|}~.
bool is_atext(char c);

/// Whether the whole text is a quoted-string without folding white space: printable ASCII
/// between double quotes, '"' and '\' only as quoted-pairs.
bool is_quoted_string(std::string_view text);

/// The quoted-string that opens `text`, without its quotes and backslashes, and the text
/// after it; nothing when its closing quote is missing.
std::optional<std::pair<std::string, std::string_view>> read_quoted_string(std::string_view text);

}
