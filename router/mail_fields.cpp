#include "router/mail_fields.h"

#include "core/base64.h"
#include "core/utf8.h"
#include "router/fields.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace mail_fields {

namespace {

    constexpr std::uint32_t default_limit = 40;
    constexpr std::uint32_t lowest_limit = 10;
    constexpr std::uint32_t highest_limit = 500;
    constexpr std::string_view default_content_type = "application/octet-stream";

    /// A JSON integer that is not negative, whether the JSON value holds it as signed or
    /// unsigned.
    std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value)
    {
        if (!value || !value->is_number_integer())
            return std::nullopt;
        if (value->is_number_unsigned())
            return value->get<std::uint64_t>();
        const auto number = value->get<std::int64_t>();
        return number < 0 ? std::nullopt : std::optional<std::uint64_t>(number);
    }

    bool kept_in_file_name(std::int32_t c)
    {
        if (c == '.' || c == '_' || c == '-' || c == ' ')
            return true;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
            return true;
        const auto category = u_charType(c);
        return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER
            || category == U_OTHER_NUMBER;
    }

    /// The element as an attachment, or nothing when one of its rules fails.
    std::optional<smtp_client::OutAttachment> attachment_of(const nlohmann::json& element)
    {
        if (!element.is_object())
            return std::nullopt;
        const nlohmann::json* name = fields::field(element, "name");
        if (!name || !name->is_string())
            return std::nullopt;
        const nlohmann::json* content_type = fields::field(element, "contentType");
        const nlohmann::json* encoded = fields::field(element, "base64");
        if (!encoded || !encoded->is_string())
            return std::nullopt;
        // A data URI (RFC 2397) carries the Base64 after its last comma.
        std::string_view text = encoded->get_ref<const std::string&>();
        if (const std::size_t comma = text.rfind(','); comma != std::string_view::npos)
            text.remove_prefix(comma + 1);
        Result<std::vector<std::uint8_t>> data = base64::decode(text);
        if (!data)
            return std::nullopt;
        return smtp_client::OutAttachment { name->get<std::string>(),
            content_type && content_type->is_string() ? content_type->get<std::string>()
                                                      : std::string(default_content_type),
            std::move(*data) };
    }

}

Result<std::uint32_t> body_uid(const nlohmann::json& body)
{
    const std::optional<std::uint64_t> number = non_negative_integer(fields::field(body, "uid"));
    if (!number)
        return fail(text_uid_missing);
    if (*number > std::numeric_limits<std::uint32_t>::max())
        return fail(text_uid_invalid);
    return static_cast<std::uint32_t>(*number);
}

Result<std::uint32_t> query_uid(std::string_view text)
{
    const std::optional<std::uint64_t> number
        = fields::unsigned_decimal(text, std::numeric_limits<std::uint32_t>::max());
    if (!number)
        return fail(text_uid_invalid);
    return static_cast<std::uint32_t>(*number);
}

std::uint32_t list_limit(std::string_view text)
{
    const std::optional<std::uint64_t> number
        = fields::unsigned_decimal(text, std::numeric_limits<std::uint64_t>::max());
    if (!number)
        return default_limit;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(*number, lowest_limit, highest_limit));
}

std::size_t attachment_index(const nlohmann::json& body)
{
    return non_negative_integer(fields::field(body, "index")).value_or(0);
}

std::vector<smtp_client::OutAttachment> decode_attachments(const nlohmann::json& body)
{
    std::vector<smtp_client::OutAttachment> out;
    const nlohmann::json* list = fields::field(body, "attachments");
    if (!list || !list->is_array())
        return out;
    for (const nlohmann::json& element : *list)
        if (std::optional<smtp_client::OutAttachment> attachment = attachment_of(element))
            out.push_back(std::move(*attachment));
    return out;
}

std::string safe_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t start = i;
        const std::int32_t c = utf8::decode_one(name, i);
        if (c >= 0 && kept_in_file_name(c))
            out.append(name.substr(start, i - start));
        else
            out += '_';
    }
    return out;
}

std::string lower(std::string_view text)
{
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::string out;
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}
