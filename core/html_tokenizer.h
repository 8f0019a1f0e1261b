#pragma once

// The tokenizer of the fast HTML parser: the HTML5 input stream, tokenizer states and
// character references, for the inputs whose tokens need none of the rules it declines.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace html_parse {

/// The digits of a numeric character reference and its value.
struct NumericReference {
    std::size_t end; ///< after the digits and an optional ";"; npos when no digit follows
    std::uint32_t value; ///< saturated at 0x110000, so every value out of range is that one
};

/// The numeric character reference of `text` whose "x" or digits start at `i`, just after
/// "&#" (HTML5 "numeric character reference state"). Never fails.
NumericReference numeric_reference(std::string_view text, std::size_t i);

/// The tree builder that takes the tokens (core/html_tree.h).
class TreeBuilder;

/// Whether `text` is valid UTF-8 made only of code points that the input stream passes
/// on unchanged (no NUL, controls other than white space, surrogates or noncharacters).
bool plain_input(std::string_view text);

/// Reads `input`, which must be plain_input, into tokens for `builder` and then finishes
/// the tree. Declines (throws Declined) where a token needs rules this parser does not
/// carry, or where the tree builder does.
void tokenize(std::string_view input, TreeBuilder& builder);

}
