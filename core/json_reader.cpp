#include "core/json_reader.h"

#include "core/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace json_reader {

namespace {

    // Every fixed text of the reader, so they are easy to compare with what callers expect.
    constexpr std::string_view eof_value = "EOF while parsing a value";
    constexpr std::string_view eof_object = "EOF while parsing an object";
    constexpr std::string_view eof_list = "EOF while parsing a list";
    constexpr std::string_view eof_string = "EOF while parsing a string";
    constexpr std::string_view expected_value = "expected value";
    constexpr std::string_view expected_ident = "expected ident";
    constexpr std::string_view expected_colon = "expected `:`";
    constexpr std::string_view expected_object_comma = "expected `,` or `}`";
    constexpr std::string_view expected_list_comma = "expected `,` or `]`";
    constexpr std::string_view key_must_be_string = "key must be a string";
    constexpr std::string_view trailing_comma = "trailing comma";
    constexpr std::string_view trailing_characters = "trailing characters";
    constexpr std::string_view invalid_number = "invalid number";
    constexpr std::string_view number_out_of_range = "number out of range";
    constexpr std::string_view invalid_escape = "invalid escape";
    constexpr std::string_view lone_surrogate = "lone surrogate in hex escape";
    constexpr std::string_view control_character
        = "control character (\\u0000-\\u001F) found while parsing a string";
    constexpr std::string_view invalid_utf8 = "invalid UTF-8";
    constexpr std::string_view recursion_limit = "recursion limit exceeded";

    bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    int hex_value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Whether a number token that std::from_chars found out of range is too large (rather
    // than too small) for a double: the sign of its decimal exponent decides.
    bool overflows(std::string_view token)
    {
        std::size_t i = token.front() == '-' ? 1 : 0;
        long magnitude = 0;
        bool significant = false;
        for (; i < token.size() && is_digit(token[i]); ++i) {
            significant = significant || token[i] != '0';
            if (significant)
                ++magnitude;
        }
        if (i < token.size() && token[i] == '.') {
            for (++i; i < token.size() && is_digit(token[i]); ++i) {
                if (significant)
                    continue;
                if (token[i] != '0')
                    significant = true;
                else
                    --magnitude;
            }
        }
        long exponent = 0;
        if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
            ++i;
            const bool negative = token[i] == '-';
            if (token[i] == '-' || token[i] == '+')
                ++i;
            for (; i < token.size(); ++i)
                exponent = std::min(exponent * 10 + (token[i] - '0'), 100000000L);
            if (negative)
                exponent = -exponent;
        }
        return magnitude + exponent > 0;
    }

    std::string format_double(double value)
    {
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        std::string text(buffer, end);
        if (text.find_first_of(".eni") == std::string::npos)
            text += ".0";
        return text;
    }

}

struct Reader::Number {
    // Wide: an integer beyond 64 bits, kept as a double (infinite when beyond that too) but
    // still an integer, so a field's range check reports it as a value out of range.
    enum class Type { Unsigned, Negative, Wide, Float };
    Type type = Type::Unsigned;
    std::uint64_t magnitude = 0;
    double floating = 0;
    std::string_view token;

    std::string describe() const
    {
        switch (type) {
        case Type::Unsigned:
            return "integer `" + std::to_string(magnitude) + "`";
        case Type::Negative:
            return "integer `-" + std::to_string(magnitude) + "`";
        case Type::Wide:
            return "integer `" + std::string(token) + "`";
        case Type::Float:
            break;
        }
        return "floating point `" + format_double(floating) + "`";
    }
};

Reader::Reader(std::string_view text)
    : m_text(text)
{
}

void Reader::skip_white_space()
{
    while (m_pos < m_text.size() && is_white_space(m_text[m_pos]))
        ++m_pos;
}

std::optional<char> Reader::peek()
{
    skip_white_space();
    if (at_end())
        return std::nullopt;
    return m_text[m_pos];
}

Failure Reader::fault_at(std::size_t index, std::string_view description) const
{
    const std::size_t limit = std::min(index, m_text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column
        = index < m_text.size() ? index - line_start + 1 : m_text.size() - line_start;
    std::string text(description);
    text += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return fail(std::move(text));
}

Failure Reader::fault_here(std::string_view description) const
{
    return fault_at(m_pos, description);
}

Failure Reader::fault_last(std::string_view description) const
{
    return fault_at(m_pos > 0 ? m_pos - 1 : 0, description);
}

Result<void> Reader::expect_literal(std::string_view literal)
{
    for (const char c : literal) {
        if (at_end())
            return fault_here(eof_value);
        if (m_text[m_pos] != c)
            return fault_here(expected_ident);
        ++m_pos;
    }
    return {};
}

Result<void> Reader::scan_number_token()
{
    if (m_text[m_pos] == '-')
        ++m_pos;
    const auto digits = [this]() -> Result<void> {
        if (at_end())
            return fault_here(eof_value);
        if (!is_digit(m_text[m_pos]))
            return fault_here(invalid_number);
        while (m_pos < m_text.size() && is_digit(m_text[m_pos]))
            ++m_pos;
        return {};
    };
    if (!at_end() && m_text[m_pos] == '0') {
        ++m_pos;
        if (!at_end() && is_digit(m_text[m_pos]))
            return fault_here(invalid_number);
    } else {
        TRY(digits());
    }
    if (!at_end() && m_text[m_pos] == '.') {
        ++m_pos;
        TRY(digits());
    }
    if (!at_end() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
        ++m_pos;
        if (!at_end() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
            ++m_pos;
        TRY(digits());
    }
    return {};
}

Result<Reader::Number> Reader::scan_number()
{
    const std::size_t begin = m_pos;
    TRY(scan_number_token());
    const std::string_view token = m_text.substr(begin, m_pos - begin);
    Number number;
    number.token = token;
    const bool negative = token.front() == '-';
    const std::string_view digits = token.substr(negative ? 1 : 0);
    const bool integral = digits.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
        const auto [end, error]
            = std::from_chars(digits.data(), digits.data() + digits.size(), number.magnitude);
        constexpr std::uint64_t most_negative = std::uint64_t(1) << 63;
        if (error == std::errc() && end == digits.data() + digits.size()
            && (!negative || number.magnitude <= most_negative)) {
            number.type = negative && number.magnitude != 0 ? Number::Type::Negative
                                                            : Number::Type::Unsigned;
            return number;
        }
    }
    // Too large for a 64-bit integer, or written with a fraction or an exponent.
    number.type = integral ? Number::Type::Wide : Number::Type::Float;
    const auto [end, error]
        = std::from_chars(token.data(), token.data() + token.size(), number.floating);
    if (error == std::errc::result_out_of_range) {
        if (overflows(token)) {
            if (!integral)
                return fault_last(number_out_of_range);
            number.floating = negative ? -HUGE_VAL : HUGE_VAL;
            return number;
        }
        number.floating = negative ? -0.0 : 0.0;
    } else if (error != std::errc() || end != token.data() + token.size()) {
        return fault_last(invalid_number);
    }
    return number;
}

Result<std::string_view> Reader::scan_string(std::string& scratch)
{
    ++m_pos;
    std::size_t start = m_pos;
    bool escaped = false;
    for (;;) {
        if (at_end())
            return fault_here(eof_string);
        const auto c = static_cast<unsigned char>(m_text[m_pos]);
        if (c == '"') {
            const std::string_view tail = m_text.substr(start, m_pos - start);
            ++m_pos;
            if (!escaped)
                return tail;
            scratch.append(tail);
            return std::string_view(scratch);
        }
        if (c == '\\') {
            if (!escaped)
                scratch.clear();
            escaped = true;
            scratch.append(m_text.substr(start, m_pos - start));
            ++m_pos;
            if (at_end())
                return fault_here(eof_string);
            const char kind = m_text[m_pos++];
            switch (kind) {
            case '"':
            case '\\':
            case '/':
                scratch += kind;
                break;
            case 'b':
                scratch += '\b';
                break;
            case 'f':
                scratch += '\f';
                break;
            case 'n':
                scratch += '\n';
                break;
            case 'r':
                scratch += '\r';
                break;
            case 't':
                scratch += '\t';
                break;
            case 'u': {
                const auto hex4 = [this]() -> Result<std::uint32_t> {
                    std::uint32_t value = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (at_end())
                            return fault_here(eof_string);
                        const int digit = hex_value(m_text[m_pos]);
                        if (digit < 0)
                            return fault_here(invalid_escape);
                        value = value * 16 + static_cast<std::uint32_t>(digit);
                        ++m_pos;
                    }
                    return value;
                };
                std::uint32_t cp = TRY(hex4());
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fault_last(lone_surrogate);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (m_text.substr(m_pos, 2) != "\\u")
                        return fault_here(lone_surrogate);
                    m_pos += 2;
                    const std::uint32_t low = TRY(hex4());
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fault_last(lone_surrogate);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8::append(scratch, cp);
                break;
            }
            default:
                return fault_last(invalid_escape);
            }
            start = m_pos;
            continue;
        }
        if (c < 0x20)
            return fault_here(control_character);
        if (c < 0x80) {
            ++m_pos;
            continue;
        }
        std::size_t next = m_pos;
        utf8::Fault fault;
        if (utf8::decode_one(m_text, next, &fault) < 0)
            return fault_at(fault.bad, fault.incomplete ? eof_string : invalid_utf8);
        m_pos = next;
    }
}

Failure Reader::invalid_type(std::string_view expected)
{
    skip_white_space();
    if (at_end())
        return fault_here(eof_value);
    const auto found
        = [&](std::string_view description) { return invalid_type_text(description, expected); };
    std::string description;
    switch (m_text[m_pos]) {
    case '{':
        return fault_here(found("map"));
    case '[':
        return fault_here(found("sequence"));
    case '"': {
        auto text = scan_string(m_scratch);
        if (!text)
            return fail(std::move(text).error());
        description = "string ";
        write_string(description, *text);
        break;
    }
    case 't':
    case 'f': {
        const bool value = m_text[m_pos] == 't';
        if (auto literal = expect_literal(value ? "true" : "false"); !literal)
            return fail(std::move(literal).error());
        description = value ? "boolean `true`" : "boolean `false`";
        break;
    }
    case 'n':
        if (auto literal = expect_literal("null"); !literal)
            return fail(std::move(literal).error());
        description = "null";
        break;
    default:
        if (m_text[m_pos] != '-' && !is_digit(m_text[m_pos]))
            return fault_here(expected_value);
        auto number = scan_number();
        if (!number)
            return fail(std::move(number).error());
        description = number->describe();
        break;
    }
    return fault_last(found(description));
}

Result<std::string> Reader::read_text()
{
    if (peek() != '"')
        return invalid_type("a string");
    return std::string(TRY(scan_string(m_scratch)));
}

Result<bool> Reader::read_boolean()
{
    const auto next = peek();
    if (next == 't') {
        TRY(expect_literal("true"));
        return true;
    }
    if (next == 'f') {
        TRY(expect_literal("false"));
        return false;
    }
    return invalid_type("a boolean");
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view type_name)
{
    const auto next = peek();
    if (!next || (*next != '-' && !is_digit(*next)))
        return invalid_type(type_name);
    const Number number = TRY(scan_number());
    if (number.type == Number::Type::Unsigned && number.magnitude <= max)
        return number.magnitude;
    std::string text = number.type == Number::Type::Float ? "invalid type: " : "invalid value: ";
    text += number.describe();
    text += ", expected ";
    text += type_name;
    return fault_last(text);
}

Result<bool> Reader::read_null()
{
    if (peek() != 'n')
        return false;
    TRY(expect_literal("null"));
    return true;
}

Result<Form> Reader::begin_record(std::string_view record_name)
{
    const auto next = peek();
    if (next == '{' || next == '[') {
        ++m_pos;
        return *next == '{' ? Form::Object : Form::Array;
    }
    return invalid_type("struct " + std::string(record_name));
}

Result<void> Reader::begin_list()
{
    if (peek() != '[')
        return invalid_type("a sequence");
    ++m_pos;
    return {};
}

Result<std::optional<std::string_view>> Reader::next_member(std::size_t index)
{
    skip_white_space();
    if (at_end())
        return fault_here(eof_object);
    if (m_text[m_pos] == '}') {
        ++m_pos;
        return std::optional<std::string_view>();
    }
    if (index > 0) {
        if (m_text[m_pos] != ',')
            return fault_here(expected_object_comma);
        ++m_pos;
        skip_white_space();
        if (at_end())
            return fault_here(eof_object);
        if (m_text[m_pos] == '}')
            return fault_here(trailing_comma);
    }
    if (m_text[m_pos] != '"')
        return fault_here(key_must_be_string);
    const std::string_view key = TRY(scan_string(m_key));
    m_key_end = m_pos - 1;
    skip_white_space();
    if (at_end())
        return fault_here(eof_object);
    if (m_text[m_pos] != ':')
        return fault_here(expected_colon);
    ++m_pos;
    return std::optional<std::string_view>(key);
}

Result<bool> Reader::next_element(std::size_t index)
{
    skip_white_space();
    if (at_end())
        return fault_here(eof_list);
    if (m_text[m_pos] == ']') {
        ++m_pos;
        return false;
    }
    if (index > 0) {
        if (m_text[m_pos] != ',')
            return fault_here(expected_list_comma);
        ++m_pos;
        skip_white_space();
        if (!at_end() && m_text[m_pos] == ']')
            return fault_here(trailing_comma);
    }
    return true;
}

Result<void> Reader::end_array()
{
    skip_white_space();
    if (at_end())
        return fault_here(eof_list);
    if (m_text[m_pos] == ']') {
        ++m_pos;
        return {};
    }
    if (m_text[m_pos] == ',') {
        ++m_pos;
        skip_white_space();
        if (!at_end() && m_text[m_pos] == ']')
            return fault_here(trailing_comma);
    }
    return fault_here(trailing_characters);
}

Result<void> Reader::skip_value()
{
    // The open brackets are kept here instead of on the call stack, so any depth is read.
    std::string open;
    for (;;) {
        skip_white_space();
        if (at_end())
            return fault_here(eof_value);
        switch (m_text[m_pos]) {
        case '{':
            ++m_pos;
            if (TRY(next_member(0))) {
                open += '{';
                continue;
            }
            break;
        case '[':
            ++m_pos;
            if (TRY(next_element(0))) {
                open += '[';
                continue;
            }
            break;
        case '"':
            TRY(scan_string(m_scratch));
            break;
        case 't':
            TRY(expect_literal("true"));
            break;
        case 'f':
            TRY(expect_literal("false"));
            break;
        case 'n':
            TRY(expect_literal("null"));
            break;
        default:
            if (m_text[m_pos] != '-' && !is_digit(m_text[m_pos]))
                return fault_here(expected_value);
            TRY(scan_number_token());
            break;
        }
        for (;;) {
            if (open.empty())
                return {};
            const bool more
                = open.back() == '{' ? TRY(next_member(1)).has_value() : TRY(next_element(1));
            if (more)
                break;
            open.pop_back();
        }
    }
}

Result<nlohmann::json> Reader::read_scalar_value()
{
    switch (m_text[m_pos]) {
    case '"':
        return nlohmann::json(std::string(TRY(scan_string(m_scratch))));
    case 't':
        TRY(expect_literal("true"));
        return nlohmann::json(true);
    case 'f':
        TRY(expect_literal("false"));
        return nlohmann::json(false);
    case 'n':
        TRY(expect_literal("null"));
        return nlohmann::json(nullptr);
    default:
        break;
    }
    if (m_text[m_pos] != '-' && !is_digit(m_text[m_pos]))
        return fault_here(expected_value);
    const Number number = TRY(scan_number());
    switch (number.type) {
    case Number::Type::Unsigned:
        return nlohmann::json(number.magnitude);
    case Number::Type::Negative:
        return nlohmann::json(static_cast<std::int64_t>(0 - number.magnitude));
    case Number::Type::Wide:
        if (std::isinf(number.floating))
            return fault_last(number_out_of_range);
        break;
    case Number::Type::Float:
        break;
    }
    return nlohmann::json(number.floating);
}

Result<nlohmann::json> Reader::read_json_value()
{
    struct Frame {
        nlohmann::json value;
        std::string key;
        std::size_t count = 0;
    };
    std::vector<Frame> open;
    nlohmann::json value;
    for (;;) {
        skip_white_space();
        if (at_end())
            return fault_here(eof_value);
        const char c = m_text[m_pos];
        if (c == '{' || c == '[') {
            if (open.size() >= max_depth)
                return fault_here(recursion_limit);
            ++m_pos;
            if (c == '{') {
                if (const auto key = TRY(next_member(0))) {
                    open.push_back(Frame { nlohmann::json::object(), std::string(*key) });
                    continue;
                }
                value = nlohmann::json::object();
            } else {
                if (TRY(next_element(0))) {
                    open.push_back(Frame { nlohmann::json::array(), {} });
                    continue;
                }
                value = nlohmann::json::array();
            }
        } else {
            value = TRY(read_scalar_value());
        }
        for (;;) {
            if (open.empty())
                return value;
            Frame& top = open.back();
            ++top.count;
            if (top.value.is_object()) {
                top.value[top.key] = std::move(value);
                if (const auto key = TRY(next_member(top.count))) {
                    top.key.assign(*key);
                    break;
                }
            } else {
                top.value.push_back(std::move(value));
                if (TRY(next_element(top.count)))
                    break;
            }
            value = std::move(top.value);
            open.pop_back();
        }
    }
}

Result<void> Reader::finish()
{
    skip_white_space();
    if (!at_end())
        return fault_here(trailing_characters);
    return {};
}

Failure Reader::duplicate_field(std::string_view key) const
{
    return fault_at(m_key_end, "duplicate field `" + std::string(key) + "`");
}

Failure Reader::missing_field(std::string_view key) const
{
    return fault_last(missing_field_text(key));
}

Failure Reader::invalid_length(
    std::size_t length, std::string_view record_name, std::size_t field_count) const
{
    return fault_last(invalid_length_text(length, record_name, field_count));
}

std::string invalid_type_text(std::string_view found, std::string_view expected)
{
    std::string text = "invalid type: ";
    text += found;
    text += ", expected ";
    text += expected;
    return text;
}

std::string missing_field_text(std::string_view key)
{
    return "missing field `" + std::string(key) + "`";
}

std::string invalid_length_text(
    std::size_t length, std::string_view record_name, std::size_t field_count)
{
    return "invalid length " + std::to_string(length) + ", expected struct "
        + std::string(record_name) + " with " + std::to_string(field_count) + " elements";
}

std::string describe_value(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + format_double(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: {
        std::string text = "string ";
        write_string(text, value.get_ref<const std::string&>());
        return text;
    }
    case nlohmann::json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

namespace {

    /// Whether any of the eight bytes at `at` is a double quote, a backslash or below 0x20.
    bool needs_escape(const char* at)
    {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        std::uint64_t bytes;
        std::memcpy(&bytes, at, sizeof bytes);
        // Nonzero exactly when some byte is below n (n at most 0x80); equal bytes XOR to zero.
        auto has_below
            = [](std::uint64_t v, std::uint64_t n) { return (v - ones * n) & ~v & highs; };
        return (has_below(bytes, 0x20) | has_below(bytes ^ (ones * '"'), 1)
                   | has_below(bytes ^ (ones * '\\'), 1))
            != 0;
    }

}

void write_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight bytes at a time past those that stand as they are: an answer holds megabytes
        // of message text.
        while (i + 8 <= text.size() && !needs_escape(text.data() + i))
            i += 8;
        if (i == text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(start, i - start));
        start = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            break;
        }
    }
    out.append(text.substr(start));
    out += '"';
}

Result<nlohmann::json> parse_json_document(std::string_view text)
{
    Reader reader(text);
    nlohmann::json value = TRY(reader.read_json_value());
    TRY(reader.finish());
    return value;
}

}
