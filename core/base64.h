#pragma once

#include "core/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

/// Standard alphabet (RFC 4648) with "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

/// Strict decoding: canonical padding, zero unused bits, no white space. Fails with
/// "Invalid symbol B, offset O.", "Invalid input length: N", "Invalid last symbol B,
/// offset O." or "Invalid padding".
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}
