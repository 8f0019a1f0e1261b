#pragma once

// Feeding a parser its input cut at every byte, so that a read boundary inside a literal, a
// quoted string or a CR LF cannot hide a fault. Header-only: the fuzz targets link no test
// support.

#include <cstddef>
#include <string_view>

namespace split_feed {

/// Calls `feed(head)` with every head of `input` that leaves a non-empty rest: one byte,
/// two bytes, … up to all but the last byte. A test then feeds the whole input after it.
template <class Feed> void every_split(std::string_view input, Feed feed)
{
    for (std::size_t split = 1; split < input.size(); ++split)
        feed(input.substr(0, split));
}

/// Calls `feed(prefix)` with every proper prefix of `input`, the empty one first.
template <class Feed> void every_proper_prefix(std::string_view input, Feed feed)
{
    for (std::size_t size = 0; size < input.size(); ++size)
        feed(input.substr(0, size));
}

}
