#pragma once

// The tree construction stage of the fast HTML parser: the HTML5 insertion modes of a
// fragment in a body context, for the trees that grow by appending at the current node.

#include "core/html_formatting.h"
#include "core/html_open_elements.h"
#include "core/html_parse.h"
#include "core/html_token.h"

#include <string_view>
#include <utility>

namespace html_parse {

/// The insertion modes this parser carries.
enum class Mode { Body, Table, TableBody, Row, Cell, Caption, ColumnGroup };

/// What the insertion modes work on.
struct Tree {
    /// A tree holding the fragment's root only, reporting to `sink`.
    explicit Tree(Sink& sink)
        : open(sink, formatting)
    {
    }

    ActiveFormatting formatting;
    OpenElements open;
    Mode mode = Mode::Body;
    Content content = Content::Markup; // how the tokenizer reads the element just inserted
    bool ignore_line_feed = false; // a line feed now would follow <pre>, <listing> or <textarea>
};

/// Builds the tree from the tokenizer's tokens and reports it to the sink. Every call
/// declines (throws Declined) where the tree leaves what this parser builds exactly.
class TreeBuilder {
public:
    /// A builder reporting to `sink`.
    explicit TreeBuilder(Sink& sink)
        : m_sink(sink)
        , m_tree(sink)
    {
    }

    /// A run of text in markup; `from_reference` when a character reference gave it.
    void text(std::string_view text, bool from_reference);

    /// Text of an element read as raw or replaceable text: inserted as it stands.
    void content_text(std::string_view text) { m_sink.text(text); }

    /// Whether a line feed right after <pre>, <listing> or <textarea> is not content; ends
    /// that rule either way.
    bool take_ignore_line_feed() { return std::exchange(m_tree.ignore_line_feed, false); }

    /// A comment or a doctype: nothing reaches the tree.
    void other_token() { m_tree.ignore_line_feed = false; }

    /// A start tag; returns how the tokenizer reads the content of its element.
    Content start(Token& token);

    /// An end tag.
    void end(Token& token);

    /// The end tag (or the end of input) that closes a raw or replaceable text element.
    void end_content() { m_tree.open.pop(); }

    /// The end of input: closes every open element.
    void finish() { m_tree.open.pop_to(1); }

private:
    Sink& m_sink;
    Tree m_tree;
};

}
