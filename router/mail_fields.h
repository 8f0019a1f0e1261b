#pragma once

// The readers the mail routes share beyond the general field readers: message numbers in
// queries and bodies, the list size, the attachment position, the attachment list of a
// send request, the file name of a saved attachment, and the lower case of a search text.

#include "core/result.h"
#include "core/smtp_client.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mail_fields {

inline constexpr std::string_view text_uid_missing = "uid fehlt";
inline constexpr std::string_view text_uid_invalid = "uid ungültig";

/// The body's `uid`: a JSON integer from 0 to 4294967295. Fails with "uid fehlt" when it is
/// absent, no number, negative or written with a fraction or an exponent (a literal beyond
/// 64 bits reads as the latter), and with "uid ungültig" when it is larger.
Result<std::uint32_t> body_uid(const nlohmann::json& body);

/// A message number in a query: one optional "+" and ASCII digits, at most 4294967295;
/// fails with "uid ungültig" for anything else, the empty text included.
Result<std::uint32_t> query_uid(std::string_view text);

/// The list size of a folder: a number as query_uid reads it, within 64 bits, held to 10
/// to 500; 40 for any other text.
std::uint32_t list_limit(std::string_view text);

/// The body's `index`: a JSON non-negative integer, else 0.
std::size_t attachment_index(const nlohmann::json& body);

/// The body's `attachments`: each object element with a string `name` and a string
/// `base64` whose part after its last "," is canonical Base64; `contentType` when it is a
/// string, else "application/octet-stream". Other elements are dropped.
std::vector<smtp_client::OutAttachment> decode_attachments(const nlohmann::json& body);

/// The attachment name as a file name: Unicode letters and digits, ".", "_", "-" and the
/// blank kept, every other character (and each ill-formed UTF-8 sequence) one "_".
std::string safe_name(std::string_view name);

/// The text lower-cased by Unicode's full, locale-independent case mapping.
std::string lower(std::string_view text);

}
