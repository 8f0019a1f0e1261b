#pragma once

// A fast HTML5 fragment parser for the common run of mail bodies. It tokenizes like the
// HTML5 tokenizer and builds the tree of the HTML5 tree-construction algorithm for a
// fragment in a body context, but only for inputs where that tree grows by appending at
// the current node: it declines (returns false) as soon as the algorithm would move
// nodes (adoption agency with a furthest block, foster parenting, reconstruction of
// formatting elements), enter foreign content, or meet elements whose rules it does not
// carry. The caller then parses with gumbo. The tree is never stored: it reaches the
// sink as a stream of events in document order.

#include <cstdint>
#include <span>
#include <string_view>

namespace html_parse {

/// An element's tag, numbered as gumbo numbers its tags (its unknown tag for the names it
/// does not know), so that gumbo's tree reaches a sink as this parser's does; the code
/// that meets both converts with core/html_tag.h.
enum class Tag : std::uint16_t {};

/// One attribute of a start tag.
struct Attribute {
    std::string_view name; // lower case
    std::string_view value; // character references decoded
};

/// An element as its start reaches the sink.
struct Element {
    Tag tag;
    bool html; // in the HTML namespace
    std::span<const Attribute> attributes; // in source order, duplicates dropped
};

/// Receives the tree depth-first: start and end of every element (void elements too),
/// and the text of text nodes, possibly in several pieces. The views live only for the
/// call. Comments are not reported.
class Sink {
public:
    virtual void start(const Element& element) = 0;
    virtual void end(Tag tag, bool html) = 0;
    virtual void text(std::string_view text) = 0;

protected:
    ~Sink() = default;
};

/// Parses `html` (which should be UTF-8) as a fragment in a body context. False when the
/// input is outside what this parser builds exactly; the sink has then seen a prefix of
/// events and its result must be discarded.
bool parse_fragment(std::string_view html, Sink& sink);

}
