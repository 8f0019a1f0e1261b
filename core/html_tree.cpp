#include "core/html_tree.h"

#include <algorithm>

namespace html_parse {

namespace {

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

    constexpr TagSet heading_tags = tag_set(
        { GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6 });
    constexpr TagSet cell_tags = tag_set({ GUMBO_TAG_TD, GUMBO_TAG_TH });
    constexpr TagSet section_tags = tag_set({ GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT });

    // The parts of a table. Their start tags close an open cell, caption, row or table
    // section, save the parts that the mode takes itself.
    constexpr TagSet table_parts
        = tag_set({ GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY,
            GUMBO_TAG_TD, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR });

    // End tags that the table modes ignore, save those that the mode takes itself.
    constexpr TagSet ignored_end_tags = tag_set({ GUMBO_TAG_BODY, GUMBO_TAG_CAPTION, GUMBO_TAG_COL,
        GUMBO_TAG_COLGROUP, GUMBO_TAG_HTML, GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TFOOT,
        GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR });

    // Where clearing the stack back to a table, table body or row context stops.
    constexpr TagSet table_context = tag_set({ GUMBO_TAG_TABLE, GUMBO_TAG_HTML });
    constexpr TagSet table_body_context
        = tag_set({ GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD, GUMBO_TAG_HTML });
    constexpr TagSet row_context = tag_set({ GUMBO_TAG_TR, GUMBO_TAG_HTML });

    bool all_space(std::string_view text)
    {
        return std::all_of(text.begin(), text.end(), is_space);
    }

    // An insertion mode's start and end each take a token and return false to have it
    // reprocessed in the (new) insertion mode.
    class InsertionMode {
    public:
        explicit InsertionMode(Tree& tree)
            : m_tree(tree)
            , m_open(tree.open)
            , m_formatting(tree.formatting)
        {
        }

    protected:
        // Style, script, title and textarea, whose content the tokenizer reads as text.
        void insert_text_element(const Token& token)
        {
            m_open.insert(token);
            switch (token.tag) {
            case GUMBO_TAG_STYLE:
                m_tree.content = Content::RawText;
                break;
            case GUMBO_TAG_SCRIPT:
                m_tree.content = Content::Script;
                break;
            default:
                m_tree.content = Content::ReplaceableText;
            }
        }

        // Clears the stack back to `context`, inserts `element` (a token's, or a tag that
        // the token implies) and switches to `mode`.
        template <typename Element>
        void insert_in(const TagSet& context, const Element& element, Mode mode)
        {
            m_open.clear_to(context);
            m_open.insert(element);
            m_tree.mode = mode;
        }

        // Pops the stack back to `context` and then that element too, and switches to `mode`.
        void close_context(const TagSet& context, Mode mode)
        {
            m_open.clear_to(context);
            m_open.pop();
            m_tree.mode = mode;
        }

        // Closes the cell or caption named by `tags`, whatever is open inside it and the
        // formatting elements opened since its marker, and switches to `mode`.
        template <typename Tags> void close_marked(const Tags& tags, Mode mode)
        {
            m_open.generate_implied_end_tags();
            m_open.pop_through(tags);
            m_formatting.clear_to_marker();
            m_tree.mode = mode;
        }

        Tree& m_tree;
        OpenElements& m_open;
        ActiveFormatting& m_formatting;
    };

    class InBody : public InsertionMode {
    public:
        using InsertionMode::InsertionMode;

        bool start(Token& token)
        {
            GumboTag tag = token.tag;
            if (ignored_in_body[tag])
                return true;
            if (plain_voids[tag]) {
                m_open.insert_void(token);
                return true;
            }
            if (block_tags[tag] || tag == GUMBO_TAG_P) {
                close_p_in_button_scope();
                m_open.insert(token);
                return true;
            }
            if (formatting_tags[tag] && tag != GUMBO_TAG_NOBR) {
                // A second a inside an open a runs the adoption agency.
                if (tag == GUMBO_TAG_A && m_formatting.find(GUMBO_TAG_A) != m_formatting.size())
                    decline();
                m_formatting.reconstruct();
                m_open.insert(token);
                m_formatting.push(tag, m_open.current_id());
                return true;
            }
            if (tag == GUMBO_TAG_IMAGE)
                token.tag = tag = GUMBO_TAG_IMG;
            if (phrasing_voids[tag]) {
                m_formatting.reconstruct();
                m_open.insert_void(token);
                return true;
            }
            if (heading_tags[tag]) {
                close_p_in_button_scope();
                if (heading_tags[m_open.current()])
                    m_open.pop();
                m_open.insert(token);
                return true;
            }
            switch (tag) {
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_SCRIPT:
            case GUMBO_TAG_TITLE:
                insert_text_element(token);
                return true;
            case GUMBO_TAG_PRE:
            case GUMBO_TAG_LISTING:
                close_p_in_button_scope();
                m_open.insert(token);
                m_tree.ignore_line_feed = true;
                return true;
            case GUMBO_TAG_LI:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT:
                close_list_item(tag);
                close_p_in_button_scope();
                m_open.insert(token);
                return true;
            case GUMBO_TAG_TABLE:
                close_p_in_button_scope();
                m_open.insert(token);
                m_tree.mode = Mode::Table;
                return true;
            case GUMBO_TAG_HR:
                close_p_in_button_scope();
                m_open.insert_void(token);
                return true;
            case GUMBO_TAG_TEXTAREA:
                insert_text_element(token);
                m_tree.ignore_line_feed = true;
                return true;
            default:
                if (declined_tags[tag])
                    decline();
                m_formatting.reconstruct();
                m_open.insert(token);
                return true;
            }
        }

        bool end(Token& token)
        {
            GumboTag tag = token.tag;
            if (block_tags[tag] || tag == GUMBO_TAG_BUTTON || tag == GUMBO_TAG_LISTING
                || tag == GUMBO_TAG_PRE) {
                if (m_open.in_scope(tag)) {
                    m_open.generate_implied_end_tags();
                    m_open.pop_through(tag);
                }
                return true;
            }
            if (formatting_tags[tag]) {
                adoption_agency(token);
                return true;
            }
            if (heading_tags[tag]) {
                if (m_open.in_scope(heading_tags)) {
                    m_open.generate_implied_end_tags();
                    m_open.pop_through(heading_tags);
                }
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
                if (!m_open.in_scope(GUMBO_TAG_P, Scope::Button))
                    m_open.insert(GUMBO_TAG_P);
                close_p();
                return true;
            case GUMBO_TAG_LI:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT:
                if (m_open.in_scope(tag, tag == GUMBO_TAG_LI ? Scope::ListItem : Scope::Default)) {
                    m_open.generate_implied_end_tags(tag);
                    m_open.pop_through(tag);
                }
                return true;
            case GUMBO_TAG_BR:
                // Read as <br>, without attributes.
                token.attributes.clear();
                m_formatting.reconstruct();
                m_open.insert_void(token);
                return true;
            default:
                any_other_end_tag(token);
                return true;
            }
        }

    private:
        void close_p()
        {
            m_open.generate_implied_end_tags(GUMBO_TAG_P);
            m_open.pop_through(GUMBO_TAG_P);
        }

        void close_p_in_button_scope()
        {
            if (m_open.in_scope(GUMBO_TAG_P, Scope::Button))
                close_p();
        }

        // A new li closes the open li, a new dd or dt the open dd or dt, unless a special
        // element other than address, div and p lies between.
        void close_list_item(GumboTag tag)
        {
            for (std::size_t i = m_open.size(); i > 0; --i) {
                GumboTag open = m_open[i - 1].tag;
                bool same = tag == GUMBO_TAG_LI ? open == GUMBO_TAG_LI
                                                : (open == GUMBO_TAG_DD || open == GUMBO_TAG_DT);
                if (same) {
                    m_open.generate_implied_end_tags(open);
                    m_open.pop_through(open);
                    return;
                }
                if (special_tags[open] && open != GUMBO_TAG_ADDRESS && open != GUMBO_TAG_DIV
                    && open != GUMBO_TAG_P)
                    return;
            }
        }

        void any_other_end_tag(const Token& token)
        {
            for (std::size_t i = m_open.size() - 1; i > 0; --i) {
                const OpenElement& open = m_open[i];
                // Gumbo takes any two unknown names for equal; where that matters, it parses.
                if (open.tag == GUMBO_TAG_UNKNOWN && token.tag == GUMBO_TAG_UNKNOWN
                    && open.name != token.name)
                    decline();
                if (open.tag == token.tag) {
                    m_open.generate_implied_end_tags(
                        token.tag == GUMBO_TAG_UNKNOWN ? GUMBO_TAG_LAST : token.tag);
                    m_open.pop_to(i);
                    return;
                }
                if (special_tags[open.tag])
                    return;
            }
        }

        // The end tag of a formatting element, where no node has to move: the element is
        // closed with whatever is open inside it, so long as none of that is special.
        void adoption_agency(const Token& token)
        {
            std::size_t entry = m_formatting.find(token.tag);
            if (entry == m_formatting.size()) {
                // Open but not listed (only after rules this parser declines) moves nodes.
                if (m_open.current() == token.tag)
                    decline();
                any_other_end_tag(token);
                return;
            }
            if (!m_formatting[entry].open) {
                m_formatting.erase(entry);
                return;
            }
            std::size_t index = m_open.index_of(m_formatting[entry].id);
            for (std::size_t i = m_open.size() - 1; i > index; --i)
                if (bounds_scope(m_open[i].tag, Scope::Default))
                    return;
            for (std::size_t i = index + 1; i < m_open.size(); ++i)
                if (special_tags[m_open[i].tag])
                    decline();
            m_open.pop_to(index);
            m_formatting.erase(entry);
        }
    };

    class InTable : public InsertionMode {
    public:
        using InsertionMode::InsertionMode;

        bool start(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_CAPTION:
                insert_in(table_context, token, Mode::Caption);
                m_formatting.push_marker();
                return true;
            case GUMBO_TAG_COLGROUP:
                insert_in(table_context, token, Mode::ColumnGroup);
                return true;
            case GUMBO_TAG_COL:
                insert_in(table_context, GUMBO_TAG_COLGROUP, Mode::ColumnGroup);
                return false;
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
                insert_in(table_context, token, Mode::TableBody);
                return true;
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_TR:
                insert_in(table_context, GUMBO_TAG_TBODY, Mode::TableBody);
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

        bool end(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TABLE:
                if (m_open.in_scope(GUMBO_TAG_TABLE, Scope::Table)) {
                    m_open.pop_through(GUMBO_TAG_TABLE);
                    reset_mode();
                }
                return true;
            case GUMBO_TAG_TEMPLATE:
                return true;
            default:
                if (ignored_end_tags[token.tag])
                    return true;
                decline();
            }
        }

    private:
        void reset_mode()
        {
            for (std::size_t i = m_open.size() - 1; i > 0; --i) {
                switch (m_open[i].tag) {
                case GUMBO_TAG_TD:
                case GUMBO_TAG_TH:
                    m_tree.mode = Mode::Cell;
                    return;
                case GUMBO_TAG_TR:
                    m_tree.mode = Mode::Row;
                    return;
                case GUMBO_TAG_TBODY:
                case GUMBO_TAG_THEAD:
                case GUMBO_TAG_TFOOT:
                    m_tree.mode = Mode::TableBody;
                    return;
                case GUMBO_TAG_CAPTION:
                    m_tree.mode = Mode::Caption;
                    return;
                case GUMBO_TAG_COLGROUP:
                    m_tree.mode = Mode::ColumnGroup;
                    return;
                case GUMBO_TAG_TABLE:
                    m_tree.mode = Mode::Table;
                    return;
                default:
                    break;
                }
            }
            // The fragment's context element, body.
            m_tree.mode = Mode::Body;
        }
    };

    class InTableBody : public InsertionMode {
    public:
        using InsertionMode::InsertionMode;

        bool start(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TR:
                insert_in(table_body_context, token, Mode::Row);
                return true;
            case GUMBO_TAG_TH:
            case GUMBO_TAG_TD:
                insert_in(table_body_context, GUMBO_TAG_TR, Mode::Row);
                return false;
            default:
                if (table_parts[token.tag])
                    return !close_table_section();
                return InTable(m_tree).start(token);
            }
        }

        bool end(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
                if (m_open.in_scope(token.tag, Scope::Table))
                    close_context(table_body_context, Mode::Table);
                return true;
            case GUMBO_TAG_TABLE:
                return !close_table_section();
            default:
                if (ignored_end_tags[token.tag])
                    return true;
                return InTable(m_tree).end(token);
            }
        }

    private:
        // Closes the open tbody, thead or tfoot; false when none is in table scope.
        bool close_table_section()
        {
            if (!m_open.in_scope(section_tags, Scope::Table))
                return false;
            close_context(table_body_context, Mode::Table);
            return true;
        }
    };

    class InRow : public InsertionMode {
    public:
        using InsertionMode::InsertionMode;

        bool start(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TH:
            case GUMBO_TAG_TD:
                insert_in(row_context, token, Mode::Cell);
                m_formatting.push_marker();
                return true;
            default:
                if (table_parts[token.tag])
                    return !close_row();
                return InTable(m_tree).start(token);
            }
        }

        bool end(Token& token)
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
                if (!m_open.in_scope(token.tag, Scope::Table))
                    return true;
                return !close_row();
            default:
                if (ignored_end_tags[token.tag])
                    return true;
                return InTable(m_tree).end(token);
            }
        }

    private:
        // Closes the open tr; false when none is in table scope.
        bool close_row()
        {
            if (!m_open.in_scope(GUMBO_TAG_TR, Scope::Table))
                return false;
            close_context(row_context, Mode::TableBody);
            return true;
        }
    };

    class InCell : public InsertionMode {
    public:
        using InsertionMode::InsertionMode;

        bool start(Token& token)
        {
            if (!table_parts[token.tag])
                return InBody(m_tree).start(token);
            close_cell();
            return false;
        }

        bool end(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                if (m_open.in_scope(token.tag, Scope::Table))
                    close_marked(token.tag, Mode::Row);
                return true;
            case GUMBO_TAG_TABLE:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TR:
                if (!m_open.in_scope(token.tag, Scope::Table))
                    return true;
                close_cell();
                return false;
            default:
                if (ignored_end_tags[token.tag])
                    return true;
                return InBody(m_tree).end(token);
            }
        }

    private:
        void close_cell() { close_marked(cell_tags, Mode::Row); }
    };

    class InCaption : public InsertionMode {
    public:
        using InsertionMode::InsertionMode;

        bool start(Token& token)
        {
            if (!table_parts[token.tag])
                return InBody(m_tree).start(token);
            return !close_caption();
        }

        bool end(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_CAPTION:
                close_caption();
                return true;
            case GUMBO_TAG_TABLE:
                return !close_caption();
            default:
                if (ignored_end_tags[token.tag])
                    return true;
                return InBody(m_tree).end(token);
            }
        }

    private:
        // Closes the open caption; false when none is in table scope.
        bool close_caption()
        {
            if (!m_open.in_scope(GUMBO_TAG_CAPTION, Scope::Table))
                return false;
            close_marked(GUMBO_TAG_CAPTION, Mode::Table);
            return true;
        }
    };

    class InColumnGroup : public InsertionMode {
    public:
        using InsertionMode::InsertionMode;

        bool start(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_HTML:
                return true;
            case GUMBO_TAG_COL:
                m_open.insert_void(token);
                return true;
            default:
                return close_column_group(token);
            }
        }

        bool end(Token& token)
        {
            switch (token.tag) {
            case GUMBO_TAG_COLGROUP:
                close_column_group(token);
                return true;
            case GUMBO_TAG_COL:
                return true;
            default:
                return close_column_group(token);
            }
        }

    private:
        // Closes the colgroup; false, for any token but its end tag to be reprocessed in
        // table. Templates follow the rules of head, which this parser does not carry.
        bool close_column_group(const Token& token)
        {
            if (token.tag == GUMBO_TAG_TEMPLATE)
                decline();
            m_open.pop();
            m_tree.mode = Mode::Table;
            return false;
        }
    };

    // An insertion mode's start and end as the tree builder calls them.
    struct Steps {
        bool (*start)(Tree& tree, Token& token);
        bool (*end)(Tree& tree, Token& token);
    };

    template <typename InMode> constexpr Steps steps_of()
    {
        return { [](Tree& tree, Token& token) { return InMode(tree).start(token); },
            [](Tree& tree, Token& token) { return InMode(tree).end(token); } };
    }

    // In the order of Mode.
    constexpr Steps modes[] = { steps_of<InBody>(), steps_of<InTable>(), steps_of<InTableBody>(),
        steps_of<InRow>(), steps_of<InCell>(), steps_of<InCaption>(), steps_of<InColumnGroup>() };

    const Steps& current(const Tree& tree) { return modes[static_cast<int>(tree.mode)]; }

}

void TreeBuilder::text(std::string_view text, bool from_reference)
{
    if (m_tree.ignore_line_feed) {
        m_tree.ignore_line_feed = false;
        if (from_reference)
            decline();
        if (text.front() == '\n')
            text.remove_prefix(1);
        if (text.empty())
            return;
    }
    switch (m_tree.mode) {
    case Mode::Table:
    case Mode::TableBody:
    case Mode::Row:
    case Mode::ColumnGroup:
        // Anything but white space here is moved in front of the table.
        if (!all_space(text))
            decline();
        break;
    default:
        m_tree.formatting.reconstruct();
    }
    m_sink.text(text);
}

Content TreeBuilder::start(Token& token)
{
    m_tree.ignore_line_feed = false;
    m_tree.content = Content::Markup;
    while (!current(m_tree).start(m_tree, token)) { }
    return m_tree.content;
}

void TreeBuilder::end(Token& token)
{
    m_tree.ignore_line_feed = false;
    while (!current(m_tree).end(m_tree, token)) { }
}

}
