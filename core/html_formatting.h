#pragma once

// The list of active formatting elements of the HTML5 tree builder, in the part the fast
// parser carries: entries are added and removed, never re-created.

#include "core/html_tag.h"
#include "core/html_token.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace html_parse {

/// The formatting elements.
inline constexpr TagSet formatting_tags = tag_set({ GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG,
    GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S,
    GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U });

/// The list of active formatting elements and its markers, oldest first. Each entry
/// knows whether its element is still on the stack of open elements.
class ActiveFormatting {
public:
    /// A formatting element by its tag and its id on the stack, or a marker (id 0).
    struct Entry {
        GumboTag tag;
        std::uint32_t id;
        bool open;
    };

    /// Adds the open element `id`; declines where the HTML5 algorithm would drop an earlier
    /// entry (a fourth equal one since the last marker) or past the length limit.
    void push(GumboTag tag, std::uint32_t id);

    /// Adds a marker (a cell or a caption opens).
    void push_marker();

    /// Removes the entries back to and including the last marker.
    void clear_to_marker();

    /// Marks the entry of element `id` as no longer open.
    void close(std::uint32_t id);

    /// Reconstructs the active formatting elements: declines unless nothing is to be
    /// re-created (re-creating moves nodes about).
    void reconstruct() const
    {
        if (!m_entries.empty() && m_entries.back().id != 0 && !m_entries.back().open)
            decline();
    }

    /// The index of the last entry for `tag` since the last marker, or size() for none.
    std::size_t find(GumboTag tag) const;

    /// The entry at `index`.
    const Entry& operator[](std::size_t index) const { return m_entries[index]; }

    /// How many entries and markers the list holds.
    std::size_t size() const { return m_entries.size(); }

    /// Removes the entry at `index`.
    void erase(std::size_t index);

private:
    std::vector<Entry> m_entries;
};

}
