#include "core/html_sanitize.h"

#include "core/byte_set.h"
#include "core/html_parse.h"
#include "core/html_tag.h"
#include "core/html_tokenizer.h"
#include "core/text.h"

#include <gumbo.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

namespace html_sanitize {

namespace {

    // Gumbo's tree building is quadratic in the nesting depth (every start tag scans the
    // stack of open elements) and a hostile body can also make it clone formatting
    // elements without end, so each parse runs on an arena with a memory and CPU budget.
    // The arena also spares us gumbo's recursive destructor: its blocks are freed whole.
    constexpr std::size_t arena_base_limit = 64u << 20;
    constexpr std::size_t arena_per_input_byte = 64;
    constexpr long cpu_budget_ns = 2'000'000'000;
    constexpr std::size_t arena_block = 64u << 10;
    // Reading the thread's CPU clock is a system call; 1024 allocations apart it costs
    // little and still stops the quadratic cases within milliseconds of the budget.
    constexpr unsigned budget_check_every = 1024;
    // Blocks kept per thread for the next parse, so that each body does not fault fresh
    // pages in from the kernel (a typical body needs a few of them).
    constexpr std::size_t cached_blocks_per_thread = 16;

    long thread_cpu_ns()
    {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1'000'000'000L + now.tv_nsec;
    }

    // Free arena blocks of the standard size, kept for the thread's next parse.
    class BlockCache {
    public:
        BlockCache() = default;
        BlockCache(const BlockCache&) = delete;
        BlockCache& operator=(const BlockCache&) = delete;
        ~BlockCache()
        {
            for (void* block : m_blocks)
                std::free(block);
        }

        void* take()
        {
            if (m_blocks.empty())
                return std::malloc(arena_block);
            void* block = m_blocks.back();
            m_blocks.pop_back();
            return block;
        }

        void give(void* block)
        {
            if (m_blocks.size() < cached_blocks_per_thread)
                m_blocks.push_back(block);
            else
                std::free(block);
        }

    private:
        std::vector<void*> m_blocks;
    };

    BlockCache& thread_block_cache()
    {
        thread_local BlockCache cache;
        return cache;
    }

    class Arena {
    public:
        explicit Arena(std::size_t input_size)
            : m_limit(arena_base_limit + arena_per_input_byte * input_size)
            , m_deadline(thread_cpu_ns() + cpu_budget_ns)
            , m_cache(thread_block_cache())
        {
        }
        Arena(const Arena&) = delete;
        Arena& operator=(const Arena&) = delete;
        ~Arena()
        {
            while (m_head) {
                Block* next = m_head->next;
                if (m_head->size == arena_block)
                    m_cache.give(m_head);
                else
                    std::free(m_head);
                m_head = next;
            }
        }

        // Called from inside gumbo: must not throw; over budget it jumps back to parse().
        void* allocate(std::size_t size) noexcept
        {
            size = (size + alignment - 1) & ~(alignment - 1);
            if (++m_calls % budget_check_every == 0 && thread_cpu_ns() > m_deadline)
                std::longjmp(m_escape, 1);
            if (size > static_cast<std::size_t>(m_end - m_cursor)) {
                std::size_t block = std::max(arena_block, size + header_size);
                m_total += block;
                void* raw = nullptr;
                if (m_total <= m_limit)
                    raw = block == arena_block ? m_cache.take() : std::malloc(block);
                if (!raw)
                    std::longjmp(m_escape, 1);
                auto* fresh = static_cast<Block*>(raw);
                fresh->next = m_head;
                fresh->size = block;
                m_head = fresh;
                m_cursor = static_cast<char*>(raw) + header_size;
                m_end = static_cast<char*>(raw) + block;
            }
            void* result = m_cursor;
            m_cursor += size;
            return result;
        }

        std::jmp_buf m_escape {};

    private:
        struct Block {
            Block* next;
            std::size_t size;
        };
        static constexpr std::size_t alignment = alignof(std::max_align_t);
        static constexpr std::size_t header_size
            = (sizeof(Block) + alignment - 1) & ~(alignment - 1);

        Block* m_head = nullptr;
        char* m_cursor = nullptr;
        char* m_end = nullptr;
        std::size_t m_total = 0;
        std::size_t m_limit;
        unsigned m_calls = 0;
        long m_deadline;
        BlockCache& m_cache;
    };

    extern "C" void* arena_allocate(void* arena, std::size_t size)
    {
        return static_cast<Arena*>(arena)->allocate(size);
    }

    extern "C" void arena_release(void*, void*) { }

    // Kept apart so that only gumbo's C frames lie between setjmp and longjmp.
    GumboOutput* run_parser(
        Arena& arena, const GumboOptions& options, const char* data, std::size_t size)
    {
        if (setjmp(arena.m_escape) != 0)
            return nullptr;
        return gumbo_parse_with_options(&options, data, size);
    }

    // An HTML5 fragment parsed in the context of a body element, as a mail body sits in
    // the reading pane. Null root when the input exceeded the parse budget.
    class Fragment {
    public:
        explicit Fragment(std::string_view html)
            : m_arena(html.size())
        {
            GumboOptions options = kGumboDefaultOptions;
            options.allocator = arena_allocate;
            options.deallocator = arena_release;
            options.userdata = &m_arena;
            options.max_errors = 0;
            options.fragment_context = GUMBO_TAG_BODY;
            options.fragment_namespace = GUMBO_NAMESPACE_HTML;
            GumboOutput* output
                = run_parser(m_arena, options, html.empty() ? "" : html.data(), html.size());
            if (output && output->root && output->root->type == GUMBO_NODE_ELEMENT)
                m_root = &output->root->v.element.children;
        }

        const GumboVector* nodes() const { return m_root; }

    private:
        Arena m_arena;
        const GumboVector* m_root = nullptr;
    };

    struct ElementRule {
        bool kept = false;
        std::vector<std::string_view> attributes;
    };

    struct Config {
        std::array<ElementRule, GUMBO_TAG_LAST> elements;
        std::vector<std::string_view> generic_attributes;
        std::vector<std::string_view> url_schemes; // sorted
    };

    Config make_config()
    {
        Config config;
        for (GumboTag tag :
            { GUMBO_TAG_A, GUMBO_TAG_ABBR, GUMBO_TAG_ACRONYM, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE,
                GUMBO_TAG_ASIDE, GUMBO_TAG_B, GUMBO_TAG_BDI, GUMBO_TAG_BDO, GUMBO_TAG_BLOCKQUOTE,
                GUMBO_TAG_BR, GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_CITE, GUMBO_TAG_CODE,
                GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_DATA, GUMBO_TAG_DD, GUMBO_TAG_DEL,
                GUMBO_TAG_DETAILS, GUMBO_TAG_DFN, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT,
                GUMBO_TAG_EM, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER,
                GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,
                GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG,
                GUMBO_TAG_INS, GUMBO_TAG_KBD, GUMBO_TAG_LI, GUMBO_TAG_MAP, GUMBO_TAG_MARK,
                GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE, GUMBO_TAG_Q, GUMBO_TAG_RP,
                GUMBO_TAG_RT, GUMBO_TAG_RTC, GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SAMP,
                GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_SUB,
                GUMBO_TAG_SUMMARY, GUMBO_TAG_SUP, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
                GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TIME, GUMBO_TAG_TR, GUMBO_TAG_TT,
                GUMBO_TAG_U, GUMBO_TAG_UL, GUMBO_TAG_VAR, GUMBO_TAG_WBR })
            config.elements[tag].kept = true;

        auto allow = [&](std::initializer_list<GumboTag> tags,
                         std::initializer_list<std::string_view> attributes) {
            for (GumboTag tag : tags)
                config.elements[tag].attributes.insert(
                    config.elements[tag].attributes.end(), attributes);
        };
        allow({ GUMBO_TAG_A }, { "href", "hreflang" });
        allow({ GUMBO_TAG_BDO }, { "dir" });
        allow({ GUMBO_TAG_BLOCKQUOTE }, { "cite" });
        allow({ GUMBO_TAG_COL, GUMBO_TAG_COLGROUP }, { "align", "char", "charoff", "span" });
        allow({ GUMBO_TAG_DEL, GUMBO_TAG_INS }, { "cite", "datetime" });
        allow({ GUMBO_TAG_HR }, { "align", "size", "width" });
        allow({ GUMBO_TAG_IMG }, { "align", "alt", "height", "src", "width" });
        allow({ GUMBO_TAG_OL }, { "start" });
        allow({ GUMBO_TAG_Q }, { "cite" });
        allow({ GUMBO_TAG_TABLE }, { "align", "char", "charoff", "summary" });
        allow({ GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD, GUMBO_TAG_TR },
            { "align", "char", "charoff" });
        allow({ GUMBO_TAG_TD }, { "align", "char", "charoff", "colspan", "headers", "rowspan" });
        allow({ GUMBO_TAG_TH },
            { "align", "char", "charoff", "colspan", "headers", "rowspan", "scope" });

        config.generic_attributes = { "lang", "title" };
        config.url_schemes = { "bitcoin", "ftp", "ftps", "geo", "http", "https", "im", "irc",
            "ircs", "magnet", "mailto", "mms", "mx", "news", "nntp", "openpgp4fpr", "sip", "sms",
            "smsto", "ssh", "tel", "url", "webcal", "wtai", "xmpp" };
        std::sort(config.url_schemes.begin(), config.url_schemes.end());
        return config;
    }

    // Built on first use under the language's one-time initialisation, then only read.
    const Config& config()
    {
        static const Config instance = make_config();
        return instance;
    }

    bool contains(const std::vector<std::string_view>& names, std::string_view name)
    {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

    // Read the way browsers read a URL (WHATWG URL parsing): leading and trailing C0
    // controls and spaces are ignored and tab, CR and LF are removed anywhere, so
    // "java&#9;script:" is a javascript: URL. Without a scheme the URL is relative.
    bool url_allowed(std::string_view url)
    {
        std::size_t begin = 0;
        std::size_t end = url.size();
        while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20)
            ++begin;
        while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20)
            --end;
        std::string scheme;
        for (std::size_t i = begin; i < end; ++i) {
            char c = url[i];
            if (is_tab_or_newline(c))
                continue;
            if (c == ':' && !scheme.empty()) {
                const auto& schemes = config().url_schemes;
                return std::binary_search(schemes.begin(), schemes.end(), std::string_view(scheme));
            }
            bool scheme_char = scheme.empty()
                ? text::is_ascii_alpha(c)
                : (text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.');
            if (!scheme_char)
                return true;
            scheme += text::ascii_lower(c);
        }
        return true;
    }

    // A remote source: after leading white space and control characters (and with the
    // tab, CR and LF that browsers drop removed) it begins with "http" in any case or,
    // when scheme-relative sources count, with two slashes (browsers read "\" as "/").
    bool is_remote(std::string_view value, bool scheme_relative)
    {
        std::size_t i = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
        const auto length
            = static_cast<std::int32_t>(std::min<std::size_t>(value.size(), INT32_MAX));
        while (i < static_cast<std::size_t>(length)) {
            std::int32_t next = static_cast<std::int32_t>(i);
            UChar32 c;
            U8_NEXT(bytes, next, length, c);
            if (c >= 0 && !u_isUWhiteSpace(c) && u_charType(c) != U_CONTROL_CHAR)
                break;
            i = static_cast<std::size_t>(next);
        }
        std::string head;
        for (; i < value.size() && head.size() < 4; ++i)
            if (!is_tab_or_newline(value[i]))
                head += text::ascii_lower(value[i]);
        if (head == "http")
            return true;
        auto slash = [](char c) { return c == '/' || c == '\\'; };
        return scheme_relative && head.size() >= 2 && slash(head[0]) && slash(head[1]);
    }

    std::string_view attribute_name_shown(std::string_view name, std::string_view value)
    {
        if (name == "src" && is_remote(value, true))
            return "data-remote";
        // The allow-list drops background today; holding it back still keeps a remote
        // load out should the list ever admit it.
        if (name == "background" && is_remote(value, false))
            return "data-remote-bg";
        return name;
    }

    enum class Context { Text, AttributeValue };

    // Index of the first byte of `set` from `i` on, or text.size().
    std::size_t find_in(std::string_view text, std::size_t i, const ByteSet& set)
    {
        while (i < text.size() && !set[static_cast<unsigned char>(text[i])])
            ++i;
        return i;
    }

    // C0 controls other than tab, LF, FF and CR, and DEL, are written as U+FFFD. A character
    // reference can carry them past the parser (raw ones it replaces itself); under a charset
    // such as ISO-2022-JP an ESC could swallow the quotes around an attribute value. URL
    // checks see the value as parsed, since browsers skip leading controls.
    constexpr ByteSet with_controls(ByteSet set)
    {
        for (int c = 0; c < 0x20; ++c)
            set[static_cast<std::size_t>(c)] |= c != '\t' && c != '\n' && c != '\f' && c != '\r';
        set[0x7f] = true;
        return set;
    }
    constexpr ByteSet control_bytes = with_controls({});

    constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

    // `text`, or a copy in `buffer` with each control byte written as U+FFFD.
    std::string_view without_controls(std::string_view text, std::string& buffer)
    {
        std::size_t hit = find_in(text, 0, control_bytes);
        if (hit == text.size())
            return text;
        buffer.assign(text.substr(0, hit));
        for (std::size_t i = hit; i < text.size(); ++i) {
            if (control_bytes[static_cast<unsigned char>(text[i])])
                buffer += replacement_character;
            else
                buffer += text[i];
        }
        return buffer;
    }

    // Text escapes "&", "<" and ">"; a double-quoted attribute value also its quote, so
    // neither can end the value or open markup when the fragment is parsed again.
    void append_escaped(std::string& out, std::string_view text, Context context)
    {
        static constexpr ByteSet in_text = with_controls(byte_set("&<>"));
        static constexpr ByteSet in_value = with_controls(byte_set("&<>\""));
        const ByteSet& special = context == Context::AttributeValue ? in_value : in_text;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t hit = find_in(text, i, special);
            out.append(text.substr(i, hit - i));
            if (hit == text.size())
                return;
            switch (text[hit]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += replacement_character;
            }
            i = hit + 1;
        }
    }

    bool is_void(GumboTag tag)
    {
        switch (tag) {
        case GUMBO_TAG_AREA:
        case GUMBO_TAG_BR:
        case GUMBO_TAG_COL:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_IMG:
        case GUMBO_TAG_WBR:
            return true;
        default:
            return false;
        }
    }

    bool is_text(const GumboNode* node)
    {
        return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE
            || node->type == GUMBO_NODE_CDATA;
    }

    bool is_element(const GumboNode* node)
    {
        return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
    }

    bool dropped_with_content(GumboTag tag)
    {
        return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE;
    }

    void append_start_tag(
        std::string& out, const html_parse::Element& element, const ElementRule& rule)
    {
        GumboTag tag = html_parse::gumbo_tag(element.tag);
        out += '<';
        out += gumbo_normalized_tagname(tag);
        const auto& generic = config().generic_attributes;
        for (const html_parse::Attribute& attribute : element.attributes) {
            std::string_view name = attribute.name;
            std::string_view value = attribute.value;
            if (!contains(generic, name) && !contains(rule.attributes, name))
                continue;
            if ((name == "href" || name == "src") && !url_allowed(value))
                continue;
            out += ' ';
            out += attribute_name_shown(name, value);
            out += "=\"";
            append_escaped(out, value, Context::AttributeValue);
            out += '"';
        }
        if (tag == GUMBO_TAG_A)
            out += " rel=\"noopener noreferrer\"";
        out += '>';
    }

    // Code points that gumbo's input stream turns into U+FFFD.
    bool replaced_by_parser(UChar32 c)
    {
        return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F)
            || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    }

    // Whether the parser reads the text form of a plain text back as the very characters
    // written: no "&" (a character reference), no NUL (dropped in a body), nothing that it
    // replaces, valid UTF-8. Then serialising the characters directly gives the bytes of
    // the parse.
    bool read_back_unchanged(std::string_view text)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        if (text.size() > static_cast<std::size_t>(INT32_MAX))
            return false;
        const auto length = static_cast<std::int32_t>(text.size());
        for (std::int32_t i = 0; i < length;) {
            UChar32 c = bytes[i];
            if (c < 0x80)
                ++i;
            else
                U8_NEXT(bytes, i, length, c);
            if (c <= 0 || c == '&' || replaced_by_parser(c))
                return false;
        }
        return true;
    }

    // Writes the allow-listed fragment from the tree's events.
    class SanitizingWriter final : public html_parse::Sink {
    public:
        explicit SanitizingWriter(std::size_t size_hint) { m_out.reserve(size_hint); }

        void start(const html_parse::Element& element) override
        {
            GumboTag tag = html_parse::gumbo_tag(element.tag);
            if (m_dropped > 0 || dropped_with_content(tag)) {
                ++m_dropped;
                return;
            }
            const Config& rules = config();
            bool kept = element.html && tag < GUMBO_TAG_LAST && rules.elements[tag].kept;
            m_open.push_back(kept && !is_void(tag) ? tag : GUMBO_TAG_LAST);
            if (!kept)
                return;
            append_start_tag(m_out, element, rules.elements[tag]);
            m_after_pre = tag == GUMBO_TAG_PRE;
        }

        void end(html_parse::Tag, bool) override
        {
            if (m_dropped > 0) {
                --m_dropped;
                return;
            }
            GumboTag tag = m_open.back();
            m_open.pop_back();
            if (tag == GUMBO_TAG_LAST)
                return;
            m_out += "</";
            m_out += gumbo_normalized_tagname(tag);
            m_out += '>';
            m_after_pre = false;
        }

        void text(std::string_view text) override
        {
            if (m_dropped > 0 || text.empty())
                return;
            // A parser drops a line feed right after <pre>; one that is content (however
            // deep in unwrapped elements it sits) must survive the next parse too.
            if (m_after_pre && text.front() == '\n')
                m_out += '\n';
            m_after_pre = false;
            append_escaped(m_out, text, Context::Text);
        }

        std::string take() { return std::move(m_out); }

    private:
        std::string m_out;
        std::vector<GumboTag> m_open; // GUMBO_TAG_LAST: nothing to close
        std::size_t m_dropped = 0; // depth inside script or style
        bool m_after_pre = false; // nothing written since a <pre> start tag
    };

    enum class Layout { Inline, Line, Paragraph, Cell, Break, Hidden, Preformatted };

    Layout layout_of(GumboTag tag, bool html)
    {
        if (!html)
            return dropped_with_content(tag) ? Layout::Hidden : Layout::Inline;
        switch (tag) {
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_NOEMBED:
        case GUMBO_TAG_NOFRAMES:
            return Layout::Hidden;
        case GUMBO_TAG_BR:
            return Layout::Break;
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
            return Layout::Cell;
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_LISTING:
        case GUMBO_TAG_PLAINTEXT:
        case GUMBO_TAG_XMP:
            return Layout::Preformatted;
        case GUMBO_TAG_P:
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_HR:
            return Layout::Paragraph;
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_DIR:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_HGROUP:
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_MENU:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_TR:
            return Layout::Line;
        default:
            return Layout::Inline;
        }
    }

    class TextWriter {
    public:
        void text(std::string_view text, bool preformatted)
        {
            if (preformatted) {
                m_out += text;
                m_space = false;
                return;
            }
            for (char c : text) {
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                    m_space = true;
                    continue;
                }
                if (m_space && !m_out.empty() && m_out.back() != '\n')
                    m_out += ' ';
                m_space = false;
                m_out += c;
            }
        }

        void line_break()
        {
            trim_trailing_spaces();
            m_out += '\n';
            m_space = false;
        }

        // At least `count` line feeds end the output (none at its very start).
        void separate(int count)
        {
            trim_trailing_spaces();
            m_space = false;
            if (m_out.empty())
                return;
            int have = 0;
            for (auto it = m_out.rbegin(); it != m_out.rend() && *it == '\n' && have < count; ++it)
                ++have;
            m_out.append(static_cast<std::size_t>(count - have), '\n');
        }

        void cell()
        {
            if (!m_out.empty() && m_out.back() != '\n')
                m_out += '\t';
            m_space = false;
        }

        std::string finish()
        {
            std::size_t begin = m_out.find_first_not_of(" \t\r\n\f");
            if (begin == std::string::npos)
                return {};
            std::size_t end = m_out.find_last_not_of(" \t\r\n\f");
            return m_out.substr(begin, end - begin + 1);
        }

    private:
        void trim_trailing_spaces()
        {
            while (!m_out.empty() && (m_out.back() == ' ' || m_out.back() == '\t'))
                m_out.pop_back();
        }

        std::string m_out;
        bool m_space = false;
    };

    void close_block(TextWriter& writer, Layout layout)
    {
        if (layout == Layout::Paragraph || layout == Layout::Preformatted)
            writer.separate(2);
        else if (layout == Layout::Line)
            writer.separate(1);
    }

    // Writes the visible text from the tree's events.
    class TextRenderer final : public html_parse::Sink {
    public:
        void start(const html_parse::Element& element) override
        {
            if (m_hidden > 0) {
                ++m_hidden;
                return;
            }
            Layout layout = layout_of(html_parse::gumbo_tag(element.tag), element.html);
            switch (layout) {
            case Layout::Hidden:
                m_hidden = 1;
                return;
            case Layout::Break:
                m_writer.line_break();
                break;
            case Layout::Cell:
                m_writer.cell();
                break;
            case Layout::Preformatted:
                ++m_preformatted;
                m_writer.separate(2);
                break;
            case Layout::Paragraph:
                m_writer.separate(2);
                break;
            case Layout::Line:
                m_writer.separate(1);
                break;
            case Layout::Inline:
                break;
            }
            m_open.push_back(layout);
        }

        void end(html_parse::Tag, bool) override
        {
            if (m_hidden > 0) {
                --m_hidden;
                return;
            }
            Layout layout = m_open.back();
            m_open.pop_back();
            if (layout == Layout::Preformatted)
                --m_preformatted;
            close_block(m_writer, layout);
        }

        void text(std::string_view text) override
        {
            if (m_hidden == 0)
                m_writer.text(without_controls(text, m_buffer), m_preformatted > 0);
        }

        std::string take() { return m_writer.finish(); }

    private:
        TextWriter m_writer;
        std::vector<Layout> m_open;
        std::size_t m_hidden = 0; // depth inside an element that is never displayed
        int m_preformatted = 0;
        std::string m_buffer;
    };

    // The renderings asked for, made from one parse: every event goes to each of them.
    class Renderings final : public html_parse::Sink {
    public:
        Renderings(std::size_t input_size, bool want_html, bool want_text)
            : m_writer(want_html ? input_size : 0)
            , m_want_html(want_html)
            , m_want_text(want_text)
        {
        }
        void start(const html_parse::Element& element) override
        {
            if (m_want_html)
                m_writer.start(element);
            if (m_want_text)
                m_renderer.start(element);
        }
        void end(html_parse::Tag tag, bool html) override
        {
            if (m_want_html)
                m_writer.end(tag, html);
            if (m_want_text)
                m_renderer.end(tag, html);
        }
        void text(std::string_view text) override
        {
            if (m_want_html)
                m_writer.text(text);
            if (m_want_text)
                m_renderer.text(text);
        }
        Rendering take()
        {
            return { m_want_html ? m_writer.take() : std::string(),
                m_want_text ? m_renderer.take() : std::string() };
        }

    private:
        SanitizingWriter m_writer;
        TextRenderer m_renderer;
        bool m_want_html;
        bool m_want_text;
    };

    // Reports gumbo's tree as the fast parser reports its own. Iterative: the tree can be
    // as deep as the input is long.
    void walk(const GumboVector* nodes, html_parse::Sink& sink)
    {
        struct Frame {
            const GumboVector* children;
            unsigned next;
            const GumboElement* element;
        };
        std::vector<Frame> stack { { nodes, 0, nullptr } };
        std::vector<html_parse::Attribute> attributes;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.children->length) {
                if (frame.element)
                    sink.end(html_parse::tag_of(frame.element->tag),
                        frame.element->tag_namespace == GUMBO_NAMESPACE_HTML);
                stack.pop_back();
                continue;
            }
            const auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
            if (is_text(node)) {
                sink.text(node->v.text.text);
                continue;
            }
            if (!is_element(node))
                continue;
            const GumboElement& element = node->v.element;
            attributes.clear();
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* attribute
                    = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                // Namespaced attributes exist only on foreign elements, which are never kept.
                if (attribute->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE)
                    attributes.push_back({ attribute->name, attribute->value });
            }
            sink.start({ html_parse::tag_of(element.tag),
                element.tag_namespace == GUMBO_NAMESPACE_HTML, attributes });
            stack.push_back({ &element.children, 0, &element });
        }
    }

    // HTML5 reads a numeric character reference to NUL, to a surrogate or beyond U+10FFFF as
    // U+FFFD; gumbo 0.10 lets such values overflow into stray bytes, a NUL that cuts the rest
    // of the text (its texts are C strings) or another character. A copy of `html` with each
    // such reference written "&#xFFFD;", or nothing when there is none.
    std::optional<std::string> unreadable_references_replaced(std::string_view html)
    {
        std::optional<std::string> out;
        std::size_t copied = 0;
        for (std::size_t at = html.find("&#"); at != html.npos; at = html.find("&#", at + 1)) {
            html_parse::NumericReference reference = html_parse::numeric_reference(html, at + 2);
            std::uint32_t value = reference.value;
            if (reference.end == html.npos || (value != 0 && value < 0xD800)
                || (value > 0xDFFF && value < 0x110000))
                continue;
            if (!out)
                out.emplace().reserve(html.size() + 16);
            out->append(html.substr(copied, at - copied));
            *out += "&#xFFFD;";
            copied = reference.end;
        }
        if (out)
            out->append(html.substr(copied));
        return out;
    }

    // Without a parse tree no markup may pass: the text between tags keeps its character
    // references, so it reads the same, and no "<" is left; no text rendering is offered.
    Rendering render_by_gumbo(std::string_view html, bool want_html, bool want_text)
    {
        std::optional<std::string> readable = unreadable_references_replaced(html);
        Fragment fragment(readable ? *readable : html);
        if (!fragment.nodes())
            return { want_html ? text_outside_tags(html) : std::string(), {} };
        Renderings renderings(html.size(), want_html, want_text);
        walk(fragment.nodes(), renderings);
        return renderings.take();
    }

    std::optional<Rendering> render_fast(std::string_view html, bool want_html, bool want_text)
    {
        Renderings renderings(html.size(), want_html, want_text);
        if (!html_parse::parse_fragment(html, renderings))
            return std::nullopt;
        return renderings.take();
    }

    Rendering render_parts(std::string_view html, bool want_html, bool want_text)
    {
        if (auto fast = render_fast(html, want_html, want_text))
            return std::move(*fast);
        return render_by_gumbo(html, want_html, want_text);
    }

}

std::string text_outside_tags(std::string_view html)
{
    std::string out;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<')
            in_tag = true;
        else if (c == '>')
            in_tag = false;
        else if (in_tag)
            continue;
        else if (control_bytes[static_cast<unsigned char>(c)])
            out += replacement_character;
        else
            out += c;
    }
    return out;
}

std::string sanitize(std::string_view html) { return render_parts(html, true, false).html; }

std::string to_text(std::string_view html) { return render_parts(html, false, true).text; }

Rendering render(std::string_view html) { return render_parts(html, true, true); }

std::optional<Rendering> render_with(std::string_view html, Parser parser)
{
    if (parser == Parser::Fast)
        return render_fast(html, true, true);
    return render_by_gumbo(html, true, true);
}

std::string sanitize_plain_text(std::string_view text)
{
    if (read_back_unchanged(text)) {
        std::string out;
        out.reserve(text.size() + text.size() / 8);
        static constexpr ByteSet special = byte_set("\n\r<>");
        for (std::size_t i = 0; i < text.size();) {
            std::size_t hit = find_in(text, i, special);
            out.append(text.substr(i, hit - i));
            if (hit == text.size())
                break;
            if (text[hit] == '\n')
                out += "<br>";
            else if (text[hit] == '<')
                out += "&lt;";
            else if (text[hit] == '>')
                out += "&gt;";
            i = hit + 1;
        }
        return out;
    }
    std::string html = "<html><body>";
    html.reserve(text.size() + 32);
    for (char c : text) {
        if (c == '\n')
            html += "<br/>";
        else if (c == '<')
            html += "&lt;";
        else if (c != '\r')
            html += c;
    }
    html += "</body></html>";
    return sanitize(html);
}

}
