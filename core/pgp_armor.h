#pragma once

// ASCII armor of the OpenPGP module (RFC 4880 section 6): reading the first armored block of
// a text, and writing one in the fixed form our keys and messages go out in.

#include "core/result.h"
#include "core/wiping.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pgp {

/// One armored block: its label (the text between "-----BEGIN " and "-----") and its data.
struct ArmorBlock {
    std::string label;
    std::vector<std::uint8_t> data;
};

/// The first armored block in `text` (RFC 4880 section 6.2): text before the header line and
/// after the footer line is ignored, armor headers are skipped, LF and CRLF are both read, a
/// checksum line is optional but must match. Fails with an "invalid armor: …" text.
Result<ArmorBlock> read_armor(std::string_view text);

/// `data` in armor: header line, empty line, Base64 in lines of 64, checksum line, footer,
/// every line ending in a single line feed.
std::string write_armor(std::string_view label, std::span<const std::uint8_t> data);

/// The header line of the first armored block of a text, so that its label can be judged
/// before its body is read.
struct ArmorHeader {
    std::string label;
    /// Offset of the line after the header line.
    std::size_t body_start = 0;
    /// Number of the header line, counted from 1.
    std::size_t line_number = 0;
};

/// The first header line in `text`. Fails with "invalid armor: no header line".
Result<ArmorHeader> read_armor_header(std::string_view text);

/// The data of the block of `text` that `header` was read from, in a buffer that is wiped when
/// released (it may hold a secret key). Fails like read_armor.
Result<wiping::Bytes> read_armor_body(std::string_view text, const ArmorHeader& header);

}
