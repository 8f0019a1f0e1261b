#pragma once

// The readers of query parameters and JSON body fields. None of them fails: what cannot be
// read counts as absent and gives the reader's empty value; the route decides what absent
// means. White space is Unicode's White_Space property.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fields {

/// Parameter name to value; the last occurrence of a name wins.
using Query = std::unordered_map<std::string, std::string>;

/// The pairs of a query text: split at "&" (empty pieces skipped), then at the first "=",
/// key and value decoded each on its own.
Query parse_query(std::string_view query);

/// "+" as a blank, "%XY" as its byte, any other "%" literal; each maximal run of bytes that
/// is not UTF-8 becomes one U+FFFD.
std::string pct_decode(std::string_view text);

/// The parameter's value, or the empty text when it is absent.
std::string qstr(const Query& query, std::string_view name);

/// The body's field under `key`, or nullptr when the body is no object or has no such key.
const nlohmann::json* field(const nlohmann::json& body, std::string_view key);

/// The field's text when it is a JSON string (untrimmed), else the empty text.
std::string sstr(const nlohmann::json& body, std::string_view key);

/// The field's text when it is a JSON string of at least one byte, else nothing.
std::optional<std::string> non_empty_text(const nlohmann::json& body, std::string_view key);

/// The field's value when it is a JSON boolean, else nothing.
std::optional<bool> boolean(const nlohmann::json& body, std::string_view key);

/// A port from a JSON integer 0-65535 or a text of decimal digits (one leading "+"
/// allowed) of that value; nothing for anything else, a null pointer included.
std::optional<std::uint16_t> portval(const nlohmann::json* value);

/// One optional "+" and one or more ASCII digits of a value up to `max`; nothing for any
/// other text.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max);

/// A JSON string split at "," or a JSON array's strings, each trimmed, empty ones dropped;
/// the empty list for anything else.
std::vector<std::string> str_list(const nlohmann::json* value);

/// A file-path component as text when it is valid UTF-8, else nothing.
std::optional<std::string> path_part(std::string_view component);

/// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

/// Whether the text is empty or Unicode white space only.
bool is_blank(std::string_view text);

}
