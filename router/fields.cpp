#include "router/fields.h"

#include "core/text.h"
#include "core/utf8.h"

#include <charconv>

namespace fields {

namespace {

    constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

    /// The byte that two hexadecimal digits at the start of `text` give, if they do.
    std::optional<char> hex_byte(std::string_view text)
    {
        if (text.size() < 2)
            return std::nullopt;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + 2, value, 16);
        if (error != std::errc() || end != text.data() + 2)
            return std::nullopt;
        return static_cast<char>(value);
    }

    /// Valid sequences copied, each run of ill-formed ones replaced once.
    std::string valid_utf8(std::string_view bytes)
    {
        std::string out;
        out.reserve(bytes.size());
        bool in_bad_run = false;
        std::size_t i = 0;
        while (i < bytes.size()) {
            const std::size_t start = i;
            if (utf8::decode_one(bytes, i) < 0) {
                if (!in_bad_run)
                    out += replacement_character;
                in_bad_run = true;
                continue;
            }
            in_bad_run = false;
            out.append(bytes.substr(start, i - start));
        }
        return out;
    }

}

std::string pct_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (const auto byte = c == '%' ? hex_byte(text.substr(i + 1)) : std::nullopt) {
            bytes += *byte;
            i += 2;
        } else {
            bytes += c;
        }
    }
    return valid_utf8(bytes);
}

Query parse_query(std::string_view query)
{
    Query map;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty())
            continue;
        const std::size_t equals = piece.find('=');
        std::string key = pct_decode(piece.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string()
                                                             : pct_decode(piece.substr(equals + 1));
        map.insert_or_assign(std::move(key), std::move(value));
    }
    return map;
}

std::string qstr(const Query& query, std::string_view name)
{
    const auto found = query.find(std::string(name));
    return found == query.end() ? std::string() : found->second;
}

const nlohmann::json* field(const nlohmann::json& body, std::string_view key)
{
    if (!body.is_object())
        return nullptr;
    const auto found = body.find(std::string(key));
    return found == body.end() ? nullptr : &*found;
}

std::string sstr(const nlohmann::json& body, std::string_view key)
{
    const nlohmann::json* value = field(body, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> non_empty_text(const nlohmann::json& body, std::string_view key)
{
    const nlohmann::json* value = field(body, key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> boolean(const nlohmann::json& body, std::string_view key)
{
    const nlohmann::json* value = field(body, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<std::uint16_t> portval(const nlohmann::json* value)
{
    constexpr std::uint64_t max_port = 65535;
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        return number <= max_port ? std::optional<std::uint16_t>(number) : std::nullopt;
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        return number >= 0 && static_cast<std::uint64_t>(number) <= max_port
            ? std::optional<std::uint16_t>(number)
            : std::nullopt;
    }
    if (!value->is_string())
        return std::nullopt;
    const std::optional<std::uint64_t> number
        = unsigned_decimal(value->get_ref<const std::string&>(), max_port);
    return number ? std::optional<std::uint16_t>(*number) : std::nullopt;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (max - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

std::vector<std::string> str_list(const nlohmann::json* value)
{
    std::vector<std::string> list;
    auto add = [&list](std::string_view piece) {
        piece = trim(piece);
        if (!piece.empty())
            list.emplace_back(piece);
    };
    if (!value)
        return list;
    if (value->is_string()) {
        std::string_view text = value->get_ref<const std::string&>();
        for (;;) {
            const std::size_t comma = text.find(',');
            add(text.substr(0, comma));
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
    } else if (value->is_array()) {
        for (const nlohmann::json& element : *value)
            if (element.is_string())
                add(element.get_ref<const std::string&>());
    }
    return list;
}

std::optional<std::string> path_part(std::string_view component)
{
    if (!utf8::is_valid(component))
        return std::nullopt;
    return std::string(component);
}

std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

}
