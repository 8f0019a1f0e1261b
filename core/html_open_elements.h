#pragma once

// The stack of open elements of the HTML5 tree builder. The tree itself is never stored:
// pushing an element reports its start to the sink, popping it reports its end.

#include "core/html_formatting.h"
#include "core/html_parse.h"
#include "core/html_tag.h"
#include "core/html_token.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace html_parse {

/// The kinds of scope in which the HTML5 algorithm looks for an open element.
enum class Scope { Default, ListItem, Button, Table };

/// Whether an open element with `tag` ends the search for an element in `scope`.
bool bounds_scope(GumboTag tag, Scope scope);

/// One element on the stack of open elements.
struct OpenElement {
    GumboTag tag;
    std::string name; // for unknown tags only
    std::uint32_t id; // 0 for the root
};

/// The stack of open elements, the fragment's root html element at the bottom. Popping a
/// formatting element marks its entry in the list of active formatting elements.
class OpenElements {
public:
    /// A stack holding the root only, reporting to `sink` and `formatting`.
    OpenElements(Sink& sink, ActiveFormatting& formatting);

    /// The tag of the current node.
    GumboTag current() const { return m_stack.back().tag; }

    /// The id of the current node.
    std::uint32_t current_id() const { return m_stack.back().id; }

    /// How many elements are open, the root included.
    std::size_t size() const { return m_stack.size(); }

    /// The element at `index`, 0 being the root.
    const OpenElement& operator[](std::size_t index) const { return m_stack[index]; }

    /// The index of the open element `id`, which must be open.
    std::size_t index_of(std::uint32_t id) const;

    /// Inserts an HTML element as the new current node; declines past the depth limit.
    void insert(
        GumboTag tag, std::string_view name = {}, std::span<const Attribute> attributes = {});

    /// Inserts the element of `token` as the new current node.
    void insert(const Token& token) { insert(token.tag, token.name, token.attributes); }

    /// Inserts the void element of `token` and closes it at once.
    void insert_void(const Token& token);

    /// Pops the current node.
    void pop();

    /// Pops until `count` elements are left.
    void pop_to(std::size_t count);

    /// Pops until an element with `tag` has been popped; one must be open.
    void pop_through(GumboTag tag);

    /// Pops until an element with a tag in `tags` has been popped; one must be open.
    void pop_through(const TagSet& tags);

    /// Pops until the current node has a tag in `stops`.
    void clear_to(const TagSet& stops);

    /// Pops the elements with implied end tags off the top, stopping at one with `except`.
    void generate_implied_end_tags(GumboTag except = GUMBO_TAG_LAST);

    /// Whether an element with `tag` is in `scope`.
    bool in_scope(GumboTag tag, Scope scope = Scope::Default) const;

    /// Whether an element with a tag in `tags` is in `scope`.
    bool in_scope(const TagSet& tags, Scope scope = Scope::Default) const;

private:
    Sink& m_sink;
    ActiveFormatting& m_formatting;
    std::vector<OpenElement> m_stack;
    std::uint32_t m_ids = 0;
};

}
