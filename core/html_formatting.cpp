#include "core/html_formatting.h"

namespace html_parse {

namespace {

    // Beyond this the HTML5 algorithm's list scans turn quadratic; such bodies go to the
    // parser that runs under a budget.
    constexpr std::size_t max_formatting = 256;

}

void ActiveFormatting::push(GumboTag tag, std::uint32_t id)
{
    // Three equal entries would make the HTML5 algorithm drop the earliest.
    int same = 0;
    for (auto it = m_entries.rbegin(); it != m_entries.rend() && it->id != 0; ++it)
        if (it->tag == tag && ++same == 3)
            decline();
    if (m_entries.size() >= max_formatting)
        decline();
    m_entries.push_back({ tag, id, true });
}

void ActiveFormatting::push_marker() { m_entries.push_back({ GUMBO_TAG_UNKNOWN, 0, false }); }

void ActiveFormatting::clear_to_marker()
{
    while (!m_entries.empty()) {
        bool marker = m_entries.back().id == 0;
        m_entries.pop_back();
        if (marker)
            return;
    }
}

void ActiveFormatting::close(std::uint32_t id)
{
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        if (it->id == id) {
            it->open = false;
            return;
        }
}

std::size_t ActiveFormatting::find(GumboTag tag) const
{
    for (std::size_t i = m_entries.size(); i > 0 && m_entries[i - 1].id != 0; --i)
        if (m_entries[i - 1].tag == tag)
            return i - 1;
    return m_entries.size();
}

void ActiveFormatting::erase(std::size_t index)
{
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
}

}
