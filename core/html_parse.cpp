#include "core/html_parse.h"

#include "core/byte_set.h"
#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace html_parse {

namespace {

    // Thrown where the input leaves what this parser builds exactly; caught in
    // parse_fragment, never outside this file.
    struct Declined { };

    [[noreturn]] void decline() { throw Declined {}; }

    // Beyond these the HTML5 algorithm's stack scans turn quadratic; such bodies go to the
    // parser that runs under a budget.
    constexpr std::size_t max_depth = 256;
    constexpr std::size_t max_formatting = 256;
    // Each attribute is checked against the earlier ones of its tag.
    constexpr std::size_t max_attributes = 64;

    struct Entity {
        std::string_view name;
        std::string_view value;
    };

    constexpr Entity entities[] = {
#include "core/html_entities.inc"
    };

    constexpr std::size_t longest_entity_name = 32;

    const Entity* find_entity(std::string_view name)
    {
        const Entity* end = std::end(entities);
        const Entity* it = std::lower_bound(std::begin(entities), end, name,
            [](const Entity& entity, std::string_view key) { return entity.name < key; });
        return it != end && it->name == name ? it : nullptr;
    }

    bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
    char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
    // CR counts too: the input stream turns it into LF before the tokenizer sees it.
    bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

    bool all_space(std::string_view text)
    {
        return std::all_of(text.begin(), text.end(), is_space);
    }

    // The longest entity name `text` begins with, as (length, value); length 0 for none.
    // Names with ";" stand after the alphanumeric run; the shorter ones are legacy forms.
    std::pair<std::size_t, std::string_view> match_entity(std::string_view text)
    {
        std::size_t run = 0;
        while (run < text.size() && run < longest_entity_name && is_alnum(text[run]))
            ++run;
        for (std::size_t k = run; k > 0; --k) {
            if (k == run && k < text.size() && text[k] == ';')
                if (const Entity* entity = find_entity(text.substr(0, k + 1)))
                    return { k + 1, entity->value };
            if (const Entity* entity = find_entity(text.substr(0, k)))
                return { k, entity->value };
        }
        return { 0, {} };
    }

    bool is_noncharacter(std::uint32_t c)
    {
        return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    }

    // Code points the HTML5 input stream or character references treat specially (replaced,
    // remapped or reported): the input is declined rather than carrying those rules.
    bool plain_code_point(std::uint32_t c)
    {
        if (c < 0x80)
            return c >= 0x20 ? c != 0x7F : (c == '\t' || c == '\n' || c == '\f' || c == '\r');
        return c >= 0xA0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) && !is_noncharacter(c);
    }

    // Valid UTF-8 made only of plain code points. Eight ASCII bytes at a time where no
    // control byte or DEL is among them.
    bool plain_input(std::string_view text)
    {
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        std::size_t i = 0;
        while (i < text.size()) {
            if (i + 8 <= text.size()) {
                std::uint64_t word;
                std::memcpy(&word, text.data() + i, 8);
                bool below_space = ((word - 0x20 * ones) & ~word & high) != 0;
                std::uint64_t del = word ^ (0x7F * ones);
                bool has_del = ((del - ones) & ~del & high) != 0;
                if (!(word & high) && !below_space && !has_del) {
                    i += 8;
                    continue;
                }
            }
            std::int32_t c = utf8::decode_one(text, i);
            if (c < 0 || !plain_code_point(static_cast<std::uint32_t>(c)))
                return false;
        }
        return true;
    }

    // A set of tags, for the category tests of the tree builder.
    using TagSet = std::array<bool, GUMBO_TAG_LAST + 1>;

    constexpr TagSet tag_set(std::initializer_list<GumboTag> tags)
    {
        TagSet set {};
        for (GumboTag tag : tags)
            set[tag] = true;
        return set;
    }

    constexpr TagSet formatting_tags = tag_set({ GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG,
        GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S,
        GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U });

    // The "special" category of the HTML elements, which bounds the end-tag searches, as
    // gumbo has it (without main, which came later).
    constexpr TagSet special_tags = tag_set({ GUMBO_TAG_ADDRESS, GUMBO_TAG_APPLET, GUMBO_TAG_AREA,
        GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
        GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_BUTTON, GUMBO_TAG_CAPTION,
        GUMBO_TAG_CENTER, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_MENUITEM, GUMBO_TAG_DD,
        GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT,
        GUMBO_TAG_EMBED, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
        GUMBO_TAG_FOOTER, GUMBO_TAG_FORM, GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_H1,
        GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HEAD,
        GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_HTML, GUMBO_TAG_IFRAME,
        GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_ISINDEX, GUMBO_TAG_LI, GUMBO_TAG_LINK,
        GUMBO_TAG_LISTING, GUMBO_TAG_MARQUEE, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NAV,
        GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_OL,
        GUMBO_TAG_P, GUMBO_TAG_PARAM, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE, GUMBO_TAG_SCRIPT,
        GUMBO_TAG_SECTION, GUMBO_TAG_SELECT, GUMBO_TAG_SOURCE, GUMBO_TAG_STYLE, GUMBO_TAG_SUMMARY,
        GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA,
        GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TITLE, GUMBO_TAG_TR,
        GUMBO_TAG_TRACK, GUMBO_TAG_UL, GUMBO_TAG_WBR, GUMBO_TAG_XMP });

    // Elements whose rules this parser does not carry: forms and their controls, foreign
    // content, frames, embedded objects, the ruby text elements, raw text other than
    // style and script, and the formatting elements with extra rules.
    constexpr TagSet declined_tags = tag_set({ GUMBO_TAG_APPLET, GUMBO_TAG_BUTTON, GUMBO_TAG_FORM,
        GUMBO_TAG_FRAMESET, GUMBO_TAG_IFRAME, GUMBO_TAG_ISINDEX, GUMBO_TAG_MARQUEE, GUMBO_TAG_MATH,
        GUMBO_TAG_MENUITEM, GUMBO_TAG_NOBR, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,
        GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_OPTGROUP, GUMBO_TAG_OPTION,
        GUMBO_TAG_PLAINTEXT, GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC,
        GUMBO_TAG_SELECT, GUMBO_TAG_SVG, GUMBO_TAG_TEMPLATE, GUMBO_TAG_XMP });

    // Start tags that in body close an open p and are inserted, and their end tags, which
    // close them when in scope.
    constexpr TagSet block_tags = tag_set({ GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,
        GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV,
        GUMBO_TAG_DL, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER,
        GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV,
        GUMBO_TAG_OL, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL });

    // Start tags that body ignores (the fragment has no body or head of its own to merge
    // into, and table parts outside a table mean nothing).
    constexpr TagSet ignored_in_body = tag_set({ GUMBO_TAG_HTML, GUMBO_TAG_BODY, GUMBO_TAG_HEAD,
        GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_FRAME, GUMBO_TAG_TBODY,
        GUMBO_TAG_TD, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR });

    // Void elements inserted in body as they stand.
    constexpr TagSet plain_voids = tag_set({ GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
        GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK });

    // Void elements inserted in body after the formatting elements are in place.
    constexpr TagSet phrasing_voids = tag_set({ GUMBO_TAG_AREA, GUMBO_TAG_BR, GUMBO_TAG_EMBED,
        GUMBO_TAG_IMG, GUMBO_TAG_KEYGEN, GUMBO_TAG_WBR, GUMBO_TAG_INPUT });

    bool is_formatting(GumboTag tag) { return formatting_tags[tag]; }
    bool is_special(GumboTag tag) { return special_tags[tag]; }
    bool is_heading(GumboTag tag) { return tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6; }

    enum class Scope { Default, ListItem, Button, Table };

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

    struct Token {
        GumboTag tag = GUMBO_TAG_UNKNOWN;
        std::string name;
        std::vector<Attribute> attributes;
        // Lowered names and decoded values live here (a deque: growing it moves nothing the
        // views above point into); other views point into the input.
        std::deque<std::string> values;
        std::size_t values_used = 0;

        void reset()
        {
            tag = GUMBO_TAG_UNKNOWN;
            name.clear();
            attributes.clear();
            values_used = 0;
        }

        std::string& scratch()
        {
            if (values_used == values.size())
                values.emplace_back();
            std::string& value = values[values_used++];
            value.clear();
            return value;
        }
    };

    // How the tokenizer reads the content of the element just inserted.
    enum class Content { Markup, RawText, Script, ReplaceableText };

    // In the order of the handler tables of Builder.
    enum class Mode { Body, Table, TableBody, Row, Cell, Caption, ColumnGroup };

    class Builder {
    public:
        explicit Builder(Sink& sink)
            : m_sink(sink)
        {
            m_stack.push_back({ GUMBO_TAG_HTML, {}, 0 });
        }

        void text(std::string_view text, bool from_reference)
        {
            if (m_ignore_line_feed) {
                m_ignore_line_feed = false;
                if (from_reference)
                    decline();
                if (text.front() == '\n')
                    text.remove_prefix(1);
                if (text.empty())
                    return;
            }
            switch (m_mode) {
            case Mode::Table:
            case Mode::TableBody:
            case Mode::Row:
            case Mode::ColumnGroup:
                // Anything but white space here is moved in front of the table.
                if (!all_space(text))
                    decline();
                break;
            default:
                reconstruct_formatting();
            }
            m_sink.text(text);
        }

        // Text of an element read as raw or replaceable text: inserted as it stands.
        void content_text(std::string_view text) { m_sink.text(text); }

        // A line feed right after <pre>, <listing> or <textarea> is not content.
        bool take_ignore_line_feed() { return std::exchange(m_ignore_line_feed, false); }

        void other_token() { m_ignore_line_feed = false; }

        Content start(Token& token)
        {
            m_ignore_line_feed = false;
            m_content = Content::Markup;
            while (!start_in_mode(token)) { }
            return m_content;
        }

        void end(Token& token)
        {
            m_ignore_line_feed = false;
            while (!end_in_mode(token)) { }
        }

        // The end tag (or the end of input) that closes a raw or replaceable text element.
        void end_content() { pop(); }

        void finish()
        {
            while (m_stack.size() > 1)
                pop();
        }

    private:
        struct Open {
            GumboTag tag;
            std::string name; // for unknown tags only
            std::uint32_t id;
        };

        struct Formatting {
            GumboTag tag;
            std::uint32_t id; // 0 for a marker
            bool open;
        };

        // Each returns false to have the token reprocessed in the (new) insertion mode.
        using Handler = bool (Builder::*)(Token&);

        bool start_in_mode(Token& token)
        {
            static constexpr Handler handlers[] = { &Builder::start_in_body,
                &Builder::start_in_table, &Builder::start_in_table_body, &Builder::start_in_row,
                &Builder::start_in_cell, &Builder::start_in_caption,
                &Builder::start_in_column_group };
            return (this->*handlers[static_cast<int>(m_mode)])(token);
        }

        bool end_in_mode(Token& token)
        {
            static constexpr Handler handlers[] = { &Builder::end_in_body, &Builder::end_in_table,
                &Builder::end_in_table_body, &Builder::end_in_row, &Builder::end_in_cell,
                &Builder::end_in_caption, &Builder::end_in_column_group };
            return (this->*handlers[static_cast<int>(m_mode)])(token);
        }

        // ---- the stack of open elements and the list of active formatting elements

        GumboTag current() const { return m_stack.back().tag; }

        void insert(const Token& token) { insert(token.tag, token.name, token.attributes); }

        void insert(
            GumboTag tag, std::string_view name = {}, std::span<const Attribute> attributes = {})
        {
            if (m_stack.size() >= max_depth)
                decline();
            m_stack.push_back(
                { tag, tag == GUMBO_TAG_UNKNOWN ? std::string(name) : std::string(), ++m_ids });
            m_sink.start({ tag, true, attributes });
        }

        void insert_void(const Token& token)
        {
            m_sink.start({ token.tag, true, token.attributes });
            m_sink.end(token.tag, true);
        }

        void pop()
        {
            const Open& top = m_stack.back();
            if (is_formatting(top.tag))
                for (auto it = m_formatting.rbegin(); it != m_formatting.rend(); ++it)
                    if (it->id == top.id) {
                        it->open = false;
                        break;
                    }
            m_sink.end(top.tag, true);
            m_stack.pop_back();
        }

        void pop_until(GumboTag tag)
        {
            while (true) {
                GumboTag popped = current();
                pop();
                if (popped == tag)
                    return;
            }
        }

        void pop_until_heading()
        {
            while (true) {
                GumboTag popped = current();
                pop();
                if (is_heading(popped))
                    return;
            }
        }

        void pop_until_cell()
        {
            while (true) {
                GumboTag popped = current();
                pop();
                if (popped == GUMBO_TAG_TD || popped == GUMBO_TAG_TH)
                    return;
            }
        }

        template <typename Matches> bool in_scope_where(Matches matches, Scope scope) const
        {
            for (auto it = m_stack.rbegin(); it != m_stack.rend(); ++it) {
                if (matches(it->tag))
                    return true;
                if (bounds_scope(it->tag, scope))
                    return false;
            }
            return false;
        }

        bool in_scope(GumboTag tag, Scope scope = Scope::Default) const
        {
            return in_scope_where([tag](GumboTag open) { return open == tag; }, scope);
        }

        bool section_in_table_scope() const
        {
            return in_scope_where(
                [](GumboTag open) {
                    return open == GUMBO_TAG_TBODY || open == GUMBO_TAG_THEAD
                        || open == GUMBO_TAG_TFOOT;
                },
                Scope::Table);
        }

        // Only these of the elements with implied end tags get onto this parser's stack.
        void generate_implied_end_tags(GumboTag except = GUMBO_TAG_LAST)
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

        void close_p()
        {
            generate_implied_end_tags(GUMBO_TAG_P);
            pop_until(GUMBO_TAG_P);
        }

        void close_p_in_button_scope()
        {
            if (in_scope(GUMBO_TAG_P, Scope::Button))
                close_p();
        }

        // Re-creating formatting elements moves nodes about: only the case where nothing is
        // to be re-created is carried.
        void reconstruct_formatting() const
        {
            if (!m_formatting.empty() && m_formatting.back().id != 0 && !m_formatting.back().open)
                decline();
        }

        void push_formatting(GumboTag tag)
        {
            // Three equal entries would make the HTML5 algorithm drop the earliest.
            int same = 0;
            for (auto it = m_formatting.rbegin(); it != m_formatting.rend() && it->id != 0; ++it)
                if (it->tag == tag && ++same == 3)
                    decline();
            if (m_formatting.size() >= max_formatting)
                decline();
            m_formatting.push_back({ tag, m_stack.back().id, true });
        }

        void push_marker() { m_formatting.push_back({ GUMBO_TAG_UNKNOWN, 0, false }); }

        void clear_formatting_to_marker()
        {
            while (!m_formatting.empty()) {
                bool marker = m_formatting.back().id == 0;
                m_formatting.pop_back();
                if (marker)
                    return;
            }
        }

        // ---- in body

        bool start_in_body(Token& token)
        {
            GumboTag tag = token.tag;
            if (ignored_in_body[tag])
                return true;
            if (plain_voids[tag]) {
                insert_void(token);
                return true;
            }
            if (block_tags[tag] || tag == GUMBO_TAG_P) {
                close_p_in_button_scope();
                insert(token);
                return true;
            }
            if (formatting_tags[tag] && tag != GUMBO_TAG_NOBR) {
                // A second a inside an open a runs the adoption agency.
                if (tag == GUMBO_TAG_A)
                    for (auto it = m_formatting.rbegin(); it != m_formatting.rend() && it->id != 0;
                         ++it)
                        if (it->tag == GUMBO_TAG_A)
                            decline();
                reconstruct_formatting();
                insert(token);
                push_formatting(tag);
                return true;
            }
            if (tag == GUMBO_TAG_IMAGE)
                token.tag = tag = GUMBO_TAG_IMG;
            if (phrasing_voids[tag]) {
                reconstruct_formatting();
                insert_void(token);
                return true;
            }
            switch (tag) {
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_SCRIPT:
            case GUMBO_TAG_TITLE:
                insert_text_element(token);
                return true;
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                close_p_in_button_scope();
                if (is_heading(current()))
                    pop();
                insert(token);
                return true;
            case GUMBO_TAG_PRE:
            case GUMBO_TAG_LISTING:
                close_p_in_button_scope();
                insert(token);
                m_ignore_line_feed = true;
                return true;
            case GUMBO_TAG_LI:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT:
                close_list_item(tag);
                close_p_in_button_scope();
                insert(token);
                return true;
            case GUMBO_TAG_TABLE:
                close_p_in_button_scope();
                insert(token);
                m_mode = Mode::Table;
                return true;
            case GUMBO_TAG_HR:
                close_p_in_button_scope();
                insert_void(token);
                return true;
            case GUMBO_TAG_TEXTAREA:
                insert_text_element(token);
                m_ignore_line_feed = true;
                return true;
            default:
                if (declined_tags[tag])
                    decline();
                reconstruct_formatting();
                insert(token);
                return true;
            }
        }

        void insert_text_element(const Token& token)
        {
            insert(token);
            switch (token.tag) {
            case GUMBO_TAG_STYLE:
                m_content = Content::RawText;
                break;
            case GUMBO_TAG_SCRIPT:
                m_content = Content::Script;
                break;
            default:
                m_content = Content::ReplaceableText;
            }
        }

        // A new li closes the open li, a new dd or dt the open dd or dt, unless a special
        // element other than address, div and p lies between.
        void close_list_item(GumboTag tag)
        {
            for (auto it = m_stack.rbegin(); it != m_stack.rend(); ++it) {
                GumboTag open = it->tag;
                bool same = tag == GUMBO_TAG_LI ? open == GUMBO_TAG_LI
                                                : (open == GUMBO_TAG_DD || open == GUMBO_TAG_DT);
                if (same) {
                    generate_implied_end_tags(open);
                    pop_until(open);
                    return;
                }
                if (is_special(open) && open != GUMBO_TAG_ADDRESS && open != GUMBO_TAG_DIV
                    && open != GUMBO_TAG_P)
                    return;
            }
        }

        bool end_in_body(Token& token)
        {
            GumboTag tag = token.tag;
            if (block_tags[tag] || tag == GUMBO_TAG_BUTTON || tag == GUMBO_TAG_LISTING
                || tag == GUMBO_TAG_PRE) {
                if (in_scope(tag)) {
                    generate_implied_end_tags();
                    pop_until(tag);
                }
                return true;
            }
            if (formatting_tags[tag]) {
                adoption_agency(token);
                return true;
            }
            switch (tag) {
            case GUMBO_TAG_BODY:
            case GUMBO_TAG_HTML:
            case GUMBO_TAG_FORM:
            case GUMBO_TAG_TEMPLATE:
            case GUMBO_TAG_APPLET:
            case GUMBO_TAG_MARQUEE:
            case GUMBO_TAG_OBJECT:
                // None of these is ever open here.
                return true;
            case GUMBO_TAG_P:
                if (!in_scope(GUMBO_TAG_P, Scope::Button))
                    insert(GUMBO_TAG_P);
                close_p();
                return true;
            case GUMBO_TAG_LI:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT:
                if (in_scope(tag, tag == GUMBO_TAG_LI ? Scope::ListItem : Scope::Default)) {
                    generate_implied_end_tags(tag);
                    pop_until(tag);
                }
                return true;
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                if (in_scope_where(is_heading, Scope::Default)) {
                    generate_implied_end_tags();
                    pop_until_heading();
                }
                return true;
            case GUMBO_TAG_BR:
                // Read as <br>, without attributes.
                token.attributes.clear();
                reconstruct_formatting();
                insert_void(token);
                return true;
            default:
                any_other_end_tag(token);
                return true;
            }
        }

        void any_other_end_tag(const Token& token)
        {
            for (std::size_t i = m_stack.size() - 1; i > 0; --i) {
                const Open& open = m_stack[i];
                // Gumbo takes any two unknown names for equal; where that matters, it parses.
                if (open.tag == GUMBO_TAG_UNKNOWN && token.tag == GUMBO_TAG_UNKNOWN
                    && open.name != token.name)
                    decline();
                if (open.tag == token.tag) {
                    generate_implied_end_tags(
                        token.tag == GUMBO_TAG_UNKNOWN ? GUMBO_TAG_LAST : token.tag);
                    while (m_stack.size() > i)
                        pop();
                    return;
                }
                if (is_special(open.tag))
                    return;
            }
        }

        // The end tag of a formatting element, where no node has to move: the element is
        // closed with whatever is open inside it, so long as none of that is special.
        void adoption_agency(const Token& token)
        {
            std::size_t entry = m_formatting.size();
            for (std::size_t i = m_formatting.size(); i > 0 && m_formatting[i - 1].id != 0; --i)
                if (m_formatting[i - 1].tag == token.tag) {
                    entry = i - 1;
                    break;
                }
            if (entry == m_formatting.size()) {
                // Open but not listed (only after rules this parser declines) moves nodes.
                if (current() == token.tag)
                    decline();
                any_other_end_tag(token);
                return;
            }
            if (!m_formatting[entry].open) {
                m_formatting.erase(m_formatting.begin() + static_cast<std::ptrdiff_t>(entry));
                return;
            }
            std::size_t index = m_stack.size() - 1;
            while (m_stack[index].id != m_formatting[entry].id)
                --index;
            for (std::size_t i = m_stack.size() - 1; i > index; --i)
                if (bounds_scope(m_stack[i].tag, Scope::Default))
                    return;
            for (std::size_t i = index + 1; i < m_stack.size(); ++i)
                if (is_special(m_stack[i].tag))
                    decline();
            while (m_stack.size() > index)
                pop();
            m_formatting.erase(m_formatting.begin() + static_cast<std::ptrdiff_t>(entry));
        }

        // ---- tables

        void clear_to(std::initializer_list<GumboTag> stops)
        {
            while (std::find(stops.begin(), stops.end(), current()) == stops.end())
                pop();
        }

        void clear_to_table() { clear_to({ GUMBO_TAG_TABLE, GUMBO_TAG_HTML }); }
        void clear_to_table_body()
        {
            clear_to({ GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD, GUMBO_TAG_HTML });
        }
        void clear_to_row() { clear_to({ GUMBO_TAG_TR, GUMBO_TAG_HTML }); }

        void reset_mode()
        {
            for (std::size_t i = m_stack.size() - 1; i > 0; --i) {
                switch (m_stack[i].tag) {
                case GUMBO_TAG_TD:
                case GUMBO_TAG_TH:
                    m_mode = Mode::Cell;
                    return;
                case GUMBO_TAG_TR:
                    m_mode = Mode::Row;
                    return;
                case GUMBO_TAG_TBODY:
                case GUMBO_TAG_THEAD:
                case GUMBO_TAG_TFOOT:
                    m_mode = Mode::TableBody;
                    return;
                case GUMBO_TAG_CAPTION:
                    m_mode = Mode::Caption;
                    return;
                case GUMBO_TAG_COLGROUP:
                    m_mode = Mode::ColumnGroup;
                    return;
                case GUMBO_TAG_TABLE:
                    m_mode = Mode::Table;
                    return;
                default:
                    break;
                }
            }
            // The fragment's context element, body.
            m_mode = Mode::Body;
        }

        bool start_in_table(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_CAPTION:
                clear_to_table();
                push_marker();
                insert(token);
                m_mode = Mode::Caption;
                return true;
            case GUMBO_TAG_COLGROUP:
                clear_to_table();
                insert(token);
                m_mode = Mode::ColumnGroup;
                return true;
            case GUMBO_TAG_COL:
                clear_to_table();
                insert(GUMBO_TAG_COLGROUP);
                m_mode = Mode::ColumnGroup;
                return false;
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
                clear_to_table();
                insert(token);
                m_mode = Mode::TableBody;
                return true;
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_TR:
                clear_to_table();
                insert(GUMBO_TAG_TBODY);
                m_mode = Mode::TableBody;
                return false;
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_SCRIPT:
                insert_text_element(token);
                return true;
            default:
                // Everything else is moved in front of the table.
                decline();
            }
        }

        bool end_in_table(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TABLE:
                if (in_scope(GUMBO_TAG_TABLE, Scope::Table)) {
                    pop_until(GUMBO_TAG_TABLE);
                    reset_mode();
                }
                return true;
            case GUMBO_TAG_BODY:
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_HTML:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TR:
            case GUMBO_TAG_TEMPLATE:
                return true;
            default:
                decline();
            }
        }

        bool start_in_table_body(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TR:
                clear_to_table_body();
                insert(token);
                m_mode = Mode::Row;
                return true;
            case GUMBO_TAG_TH:
            case GUMBO_TAG_TD:
                clear_to_table_body();
                insert(GUMBO_TAG_TR);
                m_mode = Mode::Row;
                return false;
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
                return !close_table_section();
            default:
                return start_in_table(token);
            }
        }

        // Closes the open tbody, thead or tfoot; false when none is in table scope.
        bool close_table_section()
        {
            if (!section_in_table_scope())
                return false;
            clear_to_table_body();
            pop();
            m_mode = Mode::Table;
            return true;
        }

        bool end_in_table_body(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
                if (in_scope(token.tag, Scope::Table)) {
                    clear_to_table_body();
                    pop();
                    m_mode = Mode::Table;
                }
                return true;
            case GUMBO_TAG_TABLE:
                return !close_table_section();
            case GUMBO_TAG_BODY:
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_HTML:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_TR:
                return true;
            default:
                return end_in_table(token);
            }
        }

        // Closes the open tr; false when none is in table scope.
        bool close_row()
        {
            if (!in_scope(GUMBO_TAG_TR, Scope::Table))
                return false;
            clear_to_row();
            pop();
            m_mode = Mode::TableBody;
            return true;
        }

        bool start_in_row(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TH:
            case GUMBO_TAG_TD:
                clear_to_row();
                insert(token);
                m_mode = Mode::Cell;
                push_marker();
                return true;
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TR:
                return !close_row();
            default:
                return start_in_table(token);
            }
        }

        bool end_in_row(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TR:
                close_row();
                return true;
            case GUMBO_TAG_TABLE:
                return !close_row();
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
                if (!in_scope(token.tag, Scope::Table))
                    return true;
                return !close_row();
            case GUMBO_TAG_BODY:
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_HTML:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                return true;
            default:
                return end_in_table(token);
            }
        }

        void close_cell()
        {
            generate_implied_end_tags();
            pop_until_cell();
            clear_formatting_to_marker();
            m_mode = Mode::Row;
        }

        bool start_in_cell(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TR:
                close_cell();
                return false;
            default:
                return start_in_body(token);
            }
        }

        bool end_in_cell(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                if (in_scope(token.tag, Scope::Table)) {
                    generate_implied_end_tags();
                    pop_until(token.tag);
                    clear_formatting_to_marker();
                    m_mode = Mode::Row;
                }
                return true;
            case GUMBO_TAG_BODY:
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_HTML:
                return true;
            case GUMBO_TAG_TABLE:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TR:
                if (!in_scope(token.tag, Scope::Table))
                    return true;
                close_cell();
                return false;
            default:
                return end_in_body(token);
            }
        }

        // Closes the open caption; false when none is in table scope.
        bool close_caption()
        {
            if (!in_scope(GUMBO_TAG_CAPTION, Scope::Table))
                return false;
            generate_implied_end_tags();
            pop_until(GUMBO_TAG_CAPTION);
            clear_formatting_to_marker();
            m_mode = Mode::Table;
            return true;
        }

        bool start_in_caption(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TR:
                return !close_caption();
            default:
                return start_in_body(token);
            }
        }

        bool end_in_caption(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_CAPTION:
                close_caption();
                return true;
            case GUMBO_TAG_TABLE:
                return !close_caption();
            case GUMBO_TAG_BODY:
            case GUMBO_TAG_COL:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_HTML:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TR:
                return true;
            default:
                return end_in_body(token);
            }
        }

        bool start_in_column_group(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_HTML:
                return true;
            case GUMBO_TAG_COL:
                insert_void(token);
                return true;
            case GUMBO_TAG_TEMPLATE:
                decline();
            default:
                pop();
                m_mode = Mode::Table;
                return false;
            }
        }

        bool end_in_column_group(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_COLGROUP:
                pop();
                m_mode = Mode::Table;
                return true;
            case GUMBO_TAG_COL:
                return true;
            case GUMBO_TAG_TEMPLATE:
                decline();
            default:
                pop();
                m_mode = Mode::Table;
                return false;
            }
        }

        Sink& m_sink;
        std::vector<Open> m_stack;
        std::vector<Formatting> m_formatting;
        std::uint32_t m_ids = 0;
        Mode m_mode = Mode::Body;
        Content m_content = Content::Markup;
        bool m_ignore_line_feed = false;
    };

    constexpr ByteSet data_stops = byte_set("<&\r");
    constexpr ByteSet tag_name_stops = byte_set("\t\n\f\r />");
    constexpr ByteSet attribute_name_stops = byte_set("\t\n\f\r />=");
    constexpr ByteSet unquoted_value_stops = byte_set("\t\n\f\r >");
    constexpr ByteSet reference_stops = byte_set("&\r");

    class Tokenizer {
    public:
        Tokenizer(std::string_view input, Builder& builder)
            : m_in(input)
            , m_builder(builder)
        {
        }

        void run()
        {
            std::size_t i = 0;
            const std::size_t n = m_in.size();
            while (i < n) {
                std::size_t start = i;
                i = scan(i, data_stops);
                if (i > start)
                    m_builder.text(m_in.substr(start, i - start), false);
                if (i == n)
                    break;
                switch (m_in[i]) {
                case '\r':
                    // CR LF and a lone CR both read as LF.
                    ++i;
                    if (i == n || m_in[i] != '\n')
                        m_builder.text("\n", false);
                    break;
                case '&':
                    i = reference_in_text(i);
                    break;
                default:
                    i = markup(i);
                }
            }
            m_builder.finish();
        }

    private:
        std::size_t scan(std::size_t i, const ByteSet& stops) const
        {
            while (i < m_in.size() && !stops[static_cast<unsigned char>(m_in[i])])
                ++i;
            return i;
        }

        std::size_t find(std::size_t i, char c) const
        {
            std::size_t at = m_in.find(c, i);
            return at == std::string_view::npos ? m_in.size() : at;
        }

        // A numeric reference at `i` (after "&#"): the position after it, or npos when no
        // digit follows. Values with special rules (NUL, C1 remapping, out of range,
        // controls, noncharacters) are declined.
        std::size_t numeric_reference(std::size_t i, std::string& out) const
        {
            bool hex = i < m_in.size() && (m_in[i] == 'x' || m_in[i] == 'X');
            if (hex)
                ++i;
            std::size_t digits = i;
            std::uint32_t value = 0;
            for (; i < m_in.size(); ++i) {
                char c = m_in[i];
                std::uint32_t digit;
                if (is_digit(c))
                    digit = static_cast<std::uint32_t>(c - '0');
                else if (hex && lower(c) >= 'a' && lower(c) <= 'f')
                    digit = static_cast<std::uint32_t>(lower(c) - 'a' + 10);
                else
                    break;
                value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
            }
            if (i == digits)
                return std::string_view::npos;
            if (i < m_in.size() && m_in[i] == ';')
                ++i;
            if (!plain_code_point(value) || value == '\r')
                decline();
            utf8::append(out, value);
            return i;
        }

        std::size_t reference_in_text(std::size_t i)
        {
            std::size_t next = i + 1;
            if (next < m_in.size() && m_in[next] == '#') {
                m_reference.clear();
                std::size_t end = numeric_reference(next + 1, m_reference);
                if (end != std::string_view::npos) {
                    m_builder.text(m_reference, true);
                    return end;
                }
            } else if (next < m_in.size() && is_alnum(m_in[next])) {
                auto [length, value] = match_entity(m_in.substr(next));
                if (length > 0) {
                    m_builder.text(value, true);
                    return next + length;
                }
            }
            m_builder.text("&", false);
            return next;
        }

        // Appends `raw` to `out` with character references decoded and CR LF / CR read as
        // LF; in an attribute value a legacy name followed by "=" or an alphanumeric stays.
        void decode(std::string_view raw, std::string& out, bool attribute) const
        {
            std::size_t i = 0;
            while (i < raw.size()) {
                std::size_t stop = i;
                while (stop < raw.size() && !reference_stops[static_cast<unsigned char>(raw[stop])])
                    ++stop;
                out.append(raw.substr(i, stop - i));
                i = stop;
                if (i == raw.size())
                    return;
                if (raw[i] == '\r') {
                    out += '\n';
                    i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
                    continue;
                }
                std::size_t next = i + 1;
                if (next < raw.size() && raw[next] == '#') {
                    // The reference ends inside the value: offsets are relative to raw.
                    std::size_t base = static_cast<std::size_t>(raw.data() - m_in.data());
                    std::size_t end = numeric_reference(base + next + 1, out);
                    if (end != std::string_view::npos && end - base <= raw.size()) {
                        i = end - base;
                        continue;
                    }
                    if (end != std::string_view::npos)
                        decline(); // a reference running past the value: cannot happen
                } else if (next < raw.size() && is_alnum(raw[next])) {
                    auto [length, value] = match_entity(raw.substr(next));
                    std::size_t after = next + length;
                    bool legacy = length > 0 && raw[after - 1] != ';';
                    bool kept_as_written = legacy && attribute && after < raw.size()
                        && (raw[after] == '=' || is_alnum(raw[after]));
                    if (length > 0 && !kept_as_written) {
                        out.append(value);
                        i = after;
                        continue;
                    }
                }
                out += '&';
                i = next;
            }
        }

        std::size_t skip_space(std::size_t i) const
        {
            while (i < m_in.size() && is_space(m_in[i]))
                ++i;
            return i;
        }

        // A tag at `i` (its first name character). Returns the position after it; the end
        // of input inside a tag drops the tag.
        std::size_t tag(std::size_t i, bool end_tag)
        {
            Token& token = m_token;
            token.reset();
            std::size_t name_end = scan(i, tag_name_stops);
            for (std::size_t k = i; k < name_end; ++k)
                token.name += lower(m_in[k]);
            i = name_end;
            while (true) {
                i = skip_space(i);
                if (i >= m_in.size())
                    return finish_at_end();
                char c = m_in[i];
                if (c == '>') {
                    ++i;
                    break;
                }
                if (c == '/') {
                    ++i;
                    if (i < m_in.size() && m_in[i] == '>') {
                        ++i;
                        break;
                    }
                    continue;
                }
                // An attribute; its name may begin with "=".
                std::size_t name_start = i;
                i = scan(i + 1, attribute_name_stops);
                std::string_view raw_name = m_in.substr(name_start, i - name_start);
                std::string_view value;
                i = skip_space(i);
                bool has_value = i < m_in.size() && m_in[i] == '=';
                if (has_value) {
                    i = skip_space(i + 1);
                    if (i >= m_in.size())
                        return finish_at_end();
                    char quote = m_in[i];
                    std::size_t value_start;
                    std::size_t value_end;
                    if (quote == '"' || quote == '\'') {
                        value_start = i + 1;
                        value_end = find(value_start, quote);
                        if (value_end >= m_in.size())
                            return finish_at_end();
                        i = value_end + 1;
                    } else {
                        value_start = i;
                        value_end = scan(i, unquoted_value_stops);
                        if (value_end >= m_in.size())
                            return finish_at_end();
                        i = value_end;
                    }
                    value = m_in.substr(value_start, value_end - value_start);
                }
                if (!end_tag)
                    add_attribute(raw_name, value, has_value);
            }
            token.tag
                = gumbo_tagn_enum(token.name.data(), static_cast<unsigned>(token.name.size()));
            if (end_tag) {
                m_builder.end(token);
                return i;
            }
            Content content = m_builder.start(token);
            return content == Content::Markup ? i : element_content(i, content, token.name);
        }

        std::size_t finish_at_end() { return m_in.size(); }

        void add_attribute(std::string_view raw_name, std::string_view raw_value, bool has_value)
        {
            Token& token = m_token;
            bool plain_name = std::none_of(
                raw_name.begin(), raw_name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
            std::string_view name = raw_name;
            if (!plain_name) {
                std::string& lowered = token.scratch();
                for (char c : raw_name)
                    lowered += lower(c);
                name = lowered;
            }
            for (const Attribute& attribute : token.attributes)
                if (attribute.name == name) {
                    // Gumbo then also loses the attribute after a repeated one without value.
                    if (!has_value)
                        decline();
                    return; // the first of equal names wins
                }
            std::string_view value = raw_value;
            if (raw_value.find_first_of("&\r") != std::string_view::npos) {
                std::string& decoded = token.scratch();
                decode(raw_value, decoded, true);
                value = decoded;
            }
            if (token.attributes.size() == max_attributes)
                decline();
            token.attributes.push_back({ name, value });
        }

        // Whether an end tag for `name` starts at `i` ("</name" and then a character that
        // ends a tag name), ignoring letter case.
        bool closing_tag_at(std::size_t i, std::string_view name) const
        {
            std::size_t after = i + 2 + name.size();
            if (after >= m_in.size() || m_in[i] != '<' || m_in[i + 1] != '/')
                return false;
            for (std::size_t k = 0; k < name.size(); ++k)
                if (lower(m_in[i + 2 + k]) != name[k])
                    return false;
            return tag_name_stops[static_cast<unsigned char>(m_in[after])];
        }

        // The content of a style, script, title or textarea element, up to its end tag.
        std::size_t element_content(std::size_t i, Content content, std::string name)
        {
            std::size_t end = i;
            while (true) {
                end = find(end, '<');
                if (end >= m_in.size() || closing_tag_at(end, name))
                    break;
                ++end;
            }
            std::string_view text = m_in.substr(i, end - i);
            // Script text with "<!--" has escaped states in which "</script>" may not end it.
            if (content == Content::Script && text.find("<!--") != std::string_view::npos)
                decline();
            if (content == Content::ReplaceableText) {
                if (m_builder.take_ignore_line_feed()) {
                    if (!text.empty() && text.front() == '&')
                        decline();
                    if (text.starts_with("\r\n"))
                        text.remove_prefix(2);
                    else if (!text.empty() && (text.front() == '\n' || text.front() == '\r'))
                        text.remove_prefix(1);
                }
                m_reference.clear();
                decode(text, m_reference, false);
                if (!m_reference.empty())
                    m_builder.content_text(m_reference);
            }
            if (end >= m_in.size()) {
                m_builder.end_content();
                return m_in.size();
            }
            // The end tag may carry attributes; read it like any tag to find its end.
            std::size_t after = skip_end_tag(end + 2 + name.size());
            m_builder.end_content();
            return after;
        }

        // The rest of an end tag from `i`: the position after its ">", or the input's end.
        std::size_t skip_end_tag(std::size_t i) const
        {
            while (true) {
                i = skip_space(i);
                if (i >= m_in.size())
                    return i;
                char c = m_in[i];
                if (c == '>')
                    return i + 1;
                if (c == '/') {
                    ++i;
                    continue;
                }
                i = skip_space(scan(i + 1, attribute_name_stops));
                if (i < m_in.size() && m_in[i] == '=') {
                    i = skip_space(i + 1);
                    if (i >= m_in.size())
                        return i;
                    char quote = m_in[i];
                    if (quote == '"' || quote == '\'')
                        i = std::min(find(i + 1, quote) + 1, m_in.size());
                    else
                        i = scan(i, unquoted_value_stops);
                }
            }
        }

        // Markup at `i` ("<"): tags, comments, doctypes; a "<" that starts none is text.
        std::size_t markup(std::size_t i)
        {
            const std::size_t n = m_in.size();
            std::size_t next = i + 1;
            if (next == n) {
                m_builder.text("<", false);
                return n;
            }
            char c = m_in[next];
            if (is_alpha(c))
                return tag(next, false);
            if (c == '/') {
                std::size_t after = next + 1;
                if (after == n) {
                    m_builder.text("</", false);
                    return n;
                }
                if (is_alpha(m_in[after]))
                    return tag(after, true);
                if (m_in[after] == '>')
                    return after + 1;
                return bogus_comment(after);
            }
            if (c == '!') {
                if (m_in.substr(next + 1, 2) == "--")
                    return comment(next + 3);
                return bogus_comment(next + 1);
            }
            if (c == '?')
                return bogus_comment(next);
            m_builder.text("<", false);
            return next;
        }

        // Bogus comments, doctypes and (outside foreign content) CDATA sections all end at
        // the first ">".
        std::size_t bogus_comment(std::size_t i)
        {
            m_builder.other_token();
            std::size_t end = find(i, '>');
            return end == m_in.size() ? end : end + 1;
        }

        // A comment from `i` (after "<!--"): "<!-->" and "<!--->" end at once; otherwise it
        // ends at "-->" or "--!>", with any run of dashes before the ">".
        std::size_t comment(std::size_t i)
        {
            m_builder.other_token();
            const std::size_t n = m_in.size();
            if (i < n && m_in[i] == '>')
                return i + 1;
            if (i + 1 < n && m_in[i] == '-' && m_in[i + 1] == '>')
                return i + 2;
            std::size_t at = i;
            while (true) {
                at = m_in.find("--", at);
                if (at == std::string_view::npos)
                    return n;
                std::size_t k = at + 2;
                while (k < n && m_in[k] == '-')
                    ++k;
                if (k < n && m_in[k] == '>')
                    return k + 1;
                if (k + 1 < n && m_in[k] == '!' && m_in[k + 1] == '>')
                    return k + 2;
                at = k;
            }
        }

        std::string_view m_in;
        Builder& m_builder;
        Token m_token;
        std::string m_reference;
    };

}

bool parse_fragment(std::string_view html, Sink& sink)
{
    if (!plain_input(html))
        return false;
    try {
        Builder builder(sink);
        Tokenizer tokenizer(html, builder);
        tokenizer.run();
        return true;
    } catch (const Declined&) {
        return false;
    }
}

}
