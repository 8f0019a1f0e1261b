#pragma once

// A pull reader over JSON text for the records the program keeps in its own files and
// for JSON values built from outside text. Every error text ends with the position where
// the reader found the fault: " at line L column C", lines counted from 1, the column
// being the byte's place in its line counted from 1 (at the end of the input: the number
// of bytes of the last line). Faults found after a value or bracket was read stand on its
// last byte; faults found on an unexpected byte stand on that byte.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace json_reader {

/// Deepest nesting of arrays and objects that `read_json_value` accepts.
inline constexpr std::size_t max_depth = 512;

/// The form a record was given in.
enum class Form { Object, Array };

class Reader {
public:
    explicit Reader(std::string_view text);

    /// The next byte after white space (which is skipped), or nothing at the end of input.
    std::optional<char> peek();

    /// A JSON string; any other value fails with "invalid type: …, expected a string".
    Result<std::string> read_text();
    /// true or false; any other value fails with "invalid type: …, expected a boolean".
    Result<bool> read_boolean();
    /// An integer from 0 to `max`; a larger or negative integer fails with "invalid value:
    /// integer `N`, expected <type_name>", any other value with "invalid type: …".
    Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type_name);
    /// Consumes a null and gives true; gives false (consuming nothing) before any other value.
    Result<bool> read_null();

    /// Consumes the "{" or "[" that opens a record; any other value fails with
    /// "invalid type: …, expected struct <record_name>".
    Result<Form> begin_record(std::string_view record_name);
    /// Consumes the "[" that opens a list; any other value fails with
    /// "invalid type: …, expected a sequence".
    Result<void> begin_list();

    /// Steps to the next member of an open object: its key, unescaped (valid until the next
    /// call), with the colon consumed; nothing when the object closed. `index` is the number
    /// of members read so far.
    Result<std::optional<std::string_view>> next_member(std::size_t index);
    /// Steps to the next element of an open array: true when one follows, false when the
    /// array closed. `index` is the number of elements read so far.
    Result<bool> next_element(std::size_t index);
    /// Closes an array whose every element has been read: "trailing characters" (or
    /// "trailing comma") when more follows.
    Result<void> end_array();

    /// Reads over one well-formed value of any depth without keeping it.
    Result<void> skip_value();
    /// Reads one value into a JSON value; "recursion limit exceeded" beyond `max_depth`.
    /// Of a key given twice, the last occurrence is kept.
    Result<nlohmann::json> read_json_value();

    /// Succeeds when only white space is left; otherwise "trailing characters".
    Result<void> finish();

    /// "duplicate field `key`" at the key just read.
    Failure duplicate_field(std::string_view key) const;
    /// "missing field `key`" at the byte last read.
    Failure missing_field(std::string_view key) const;
    /// "invalid length N, expected struct <record_name> with M elements" at the byte last read.
    Failure invalid_length(
        std::size_t length, std::string_view record_name, std::size_t field_count) const;

private:
    struct Number;

    bool at_end() const { return m_pos >= m_text.size(); }
    void skip_white_space();
    Failure fault_at(std::size_t index, std::string_view description) const;
    Failure fault_here(std::string_view description) const;
    Failure fault_last(std::string_view description) const;
    Failure invalid_type(std::string_view expected);
    Result<void> expect_literal(std::string_view literal);
    Result<void> scan_number_token();
    Result<Number> scan_number();
    Result<std::string_view> scan_string(std::string& scratch);
    Result<nlohmann::json> read_scalar_value();

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_key_end = 0;
    std::string m_key;
    std::string m_scratch;
};

/// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx
/// (lower-case hex), every other byte as it is.
void write_string(std::string& out, std::string_view text);

// The texts of the record faults without a position, for records converted from a JSON
// value (which has none); the reader appends its position to the same texts.

/// "invalid type: <found>, expected <expected>".
std::string invalid_type_text(std::string_view found, std::string_view expected);
/// "missing field `key`".
std::string missing_field_text(std::string_view key);
/// "invalid length N, expected struct <record_name> with M elements".
std::string invalid_length_text(
    std::size_t length, std::string_view record_name, std::size_t field_count);

/// How the "invalid type" texts name a JSON value: "null", "boolean `true`", "integer `5`",
/// "floating point `993.0`", "string \"x\"", "sequence" or "map".
std::string describe_value(const nlohmann::json& value);

/// A whole document read as one JSON value (only white space may follow it).
Result<nlohmann::json> parse_json_document(std::string_view text);

}
