#include "core/html_open_elements.h"

namespace html_parse {

namespace {

    // Beyond this the HTML5 algorithm's stack scans turn quadratic; such bodies go to the
    // parser that runs under a budget.
    constexpr std::size_t max_depth = 256;

    template <typename Matches>
    bool in_scope_where(const std::vector<OpenElement>& stack, Matches matches, Scope scope)
    {
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            if (matches(it->tag))
                return true;
            if (bounds_scope(it->tag, scope))
                return false;
        }
        return false;
    }

    template <typename Matches> void pop_through_where(OpenElements& open, Matches matches)
    {
        while (true) {
            GumboTag popped = open.current();
            open.pop();
            if (matches(popped))
                return;
        }
    }

}

bool bounds_scope(GumboTag tag, Scope scope)
{
    switch (tag) {
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TEMPLATE:
        return true;
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_MARQUEE:
    case GUMBO_TAG_OBJECT:
        return scope != Scope::Table;
    case GUMBO_TAG_OL:
    case GUMBO_TAG_UL:
        return scope == Scope::ListItem;
    case GUMBO_TAG_BUTTON:
        return scope == Scope::Button;
    default:
        return false;
    }
}

OpenElements::OpenElements(Sink& sink, ActiveFormatting& formatting)
    : m_sink(sink)
    , m_formatting(formatting)
{
    m_stack.push_back({ GUMBO_TAG_HTML, {}, 0 });
}

std::size_t OpenElements::index_of(std::uint32_t id) const
{
    std::size_t index = m_stack.size() - 1;
    while (m_stack[index].id != id)
        --index;
    return index;
}

void OpenElements::insert(
    GumboTag tag, std::string_view name, std::span<const Attribute> attributes)
{
    if (m_stack.size() >= max_depth)
        decline();
    m_stack.push_back(
        { tag, tag == GUMBO_TAG_UNKNOWN ? std::string(name) : std::string(), ++m_ids });
    m_sink.start({ tag_of(tag), true, attributes });
}

void OpenElements::insert_void(const Token& token)
{
    m_sink.start({ tag_of(token.tag), true, token.attributes });
    m_sink.end(tag_of(token.tag), true);
}

void OpenElements::pop()
{
    const OpenElement& top = m_stack.back();
    if (formatting_tags[top.tag])
        m_formatting.close(top.id);
    m_sink.end(tag_of(top.tag), true);
    m_stack.pop_back();
}

void OpenElements::pop_to(std::size_t count)
{
    while (m_stack.size() > count)
        pop();
}

void OpenElements::pop_through(GumboTag tag)
{
    pop_through_where(*this, [tag](GumboTag popped) { return popped == tag; });
}

void OpenElements::pop_through(const TagSet& tags)
{
    pop_through_where(*this, [&tags](GumboTag popped) { return tags[popped]; });
}

void OpenElements::clear_to(const TagSet& stops)
{
    while (!stops[current()])
        pop();
}

// Only these of the elements with implied end tags get onto this parser's stack.
void OpenElements::generate_implied_end_tags(GumboTag except)
{
    while (true) {
        GumboTag tag = current();
        bool implied = tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT || tag == GUMBO_TAG_LI
            || tag == GUMBO_TAG_P;
        if (!implied || tag == except)
            return;
        pop();
    }
}

bool OpenElements::in_scope(GumboTag tag, Scope scope) const
{
    return in_scope_where(
        m_stack, [tag](GumboTag open) { return open == tag; }, scope);
}

bool OpenElements::in_scope(const TagSet& tags, Scope scope) const
{
    return in_scope_where(
        m_stack, [&tags](GumboTag open) { return tags[open]; }, scope);
}

}
