#pragma once

// The fast HTML parser's tags are gumbo's tags: its tree builder, and the renderer that
// also walks gumbo's tree, work on GumboTag and convert at the sink by value.

#include "core/html_parse.h"

#include <gumbo.h>

#include <array>
#include <initializer_list>

namespace html_parse {

/// The gumbo tag of `tag`.
constexpr GumboTag gumbo_tag(Tag tag) { return static_cast<GumboTag>(tag); }

/// The Tag of gumbo's `tag`.
constexpr Tag tag_of(GumboTag tag) { return static_cast<Tag>(tag); }

/// A set of tags, for the category tests of the tree builder.
using TagSet = std::array<bool, GUMBO_TAG_LAST + 1>;

/// The set of `tags`.
constexpr TagSet tag_set(std::initializer_list<GumboTag> tags)
{
    TagSet set {};
    for (GumboTag tag : tags)
        set[tag] = true;
    return set;
}

}
