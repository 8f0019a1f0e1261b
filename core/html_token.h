#pragma once

// What the fast HTML parser's tokenizer hands its tree builder, and how either of them
// gives up on an input.

#include "core/html_parse.h"

#include <gumbo.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace html_parse {

/// Thrown where the input leaves what this parser builds exactly; parse_fragment catches
/// it, so it never leaves the parser.
struct Declined { };

/// Gives up on the input (throws Declined).
[[noreturn]] inline void decline() { throw Declined {}; }

/// Whether `c` is HTML white space. CR counts too: the input stream turns it into LF
/// before the tokenizer sees it.
inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

/// A start or end tag as the tokenizer read it; reused from tag to tag.
struct Token {
    GumboTag tag = GUMBO_TAG_UNKNOWN;
    std::string name;
    std::vector<Attribute> attributes;
    // Lowered names and decoded values live here (a deque: growing it moves nothing the
    // views above point into); other views point into the input.
    std::deque<std::string> values;
    std::size_t values_used = 0;

    /// Empties the token for the next tag, keeping its buffers.
    void reset()
    {
        tag = GUMBO_TAG_UNKNOWN;
        name.clear();
        attributes.clear();
        values_used = 0;
    }

    /// An empty string that lives until the next reset(), for a lowered name or a decoded
    /// value.
    std::string& scratch()
    {
        if (values_used == values.size())
            values.emplace_back();
        std::string& value = values[values_used++];
        value.clear();
        return value;
    }
};

/// How the tokenizer reads the content of the element just inserted.
enum class Content { Markup, RawText, Script, ReplaceableText };

}
