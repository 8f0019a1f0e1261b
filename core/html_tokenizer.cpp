#include "core/html_tokenizer.h"

#include "core/byte_set.h"
#include "core/html_tree.h"
#include "core/text.h"
#include "core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace html_parse {

namespace {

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

    // The longest entity name `text` begins with, as (length, value); length 0 for none.
    // Names with ";" stand after the alphanumeric run; the shorter ones are legacy forms.
    std::pair<std::size_t, std::string_view> match_entity(std::string_view text)
    {
        std::size_t run = 0;
        while (run < text.size() && run < longest_entity_name && text::is_ascii_alnum(text[run]))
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

    constexpr ByteSet data_stops = byte_set("<&\r");
    constexpr ByteSet tag_name_stops = byte_set("\t\n\f\r />");
    constexpr ByteSet attribute_name_stops = byte_set("\t\n\f\r />=");
    constexpr ByteSet unquoted_value_stops = byte_set("\t\n\f\r >");
    constexpr ByteSet reference_stops = byte_set("&\r");

    class Tokenizer {
    public:
        Tokenizer(std::string_view input, TreeBuilder& builder)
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
            NumericReference reference = html_parse::numeric_reference(m_in, i);
            if (reference.end == std::string_view::npos)
                return reference.end;
            if (!plain_code_point(reference.value) || reference.value == '\r')
                decline();
            utf8::append(out, reference.value);
            return reference.end;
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
            } else if (next < m_in.size() && text::is_ascii_alnum(m_in[next])) {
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
                } else if (next < raw.size() && text::is_ascii_alnum(raw[next])) {
                    auto [length, value] = match_entity(raw.substr(next));
                    std::size_t after = next + length;
                    bool legacy = length > 0 && raw[after - 1] != ';';
                    bool kept_as_written = legacy && attribute && after < raw.size()
                        && (raw[after] == '=' || text::is_ascii_alnum(raw[after]));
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
                token.name += text::ascii_lower(m_in[k]);
            i = read_attributes(name_end,
                [this, end_tag](std::string_view name, std::string_view value, bool has_value) {
                    if (!end_tag)
                        add_attribute(name, value, has_value);
                });
            if (i == std::string_view::npos)
                return m_in.size();
            token.tag
                = gumbo_tagn_enum(token.name.data(), static_cast<unsigned>(token.name.size()));
            if (end_tag) {
                m_builder.end(token);
                return i;
            }
            Content content = m_builder.start(token);
            return content == Content::Markup ? i : element_content(i, content, token.name);
        }

        // The attributes of a tag from `i` (after its name), each handed to `add` as its
        // name and value as written and whether it has a value. Returns the position after
        // the tag's ">", or npos when the input ends inside the tag.
        template <typename Add> std::size_t read_attributes(std::size_t i, Add add) const
        {
            while (true) {
                i = skip_space(i);
                if (i >= m_in.size())
                    return std::string_view::npos;
                char c = m_in[i];
                if (c == '>')
                    return i + 1;
                if (c == '/') {
                    ++i;
                    if (i < m_in.size() && m_in[i] == '>')
                        return i + 1;
                    continue;
                }
                // An attribute; its name may begin with "=".
                std::size_t name_start = i;
                i = scan(i + 1, attribute_name_stops);
                std::string_view name = m_in.substr(name_start, i - name_start);
                std::string_view value;
                i = skip_space(i);
                bool has_value = i < m_in.size() && m_in[i] == '=';
                if (has_value) {
                    i = skip_space(i + 1);
                    if (i >= m_in.size())
                        return std::string_view::npos;
                    char quote = m_in[i];
                    std::size_t value_start;
                    std::size_t value_end;
                    if (quote == '"' || quote == '\'') {
                        value_start = i + 1;
                        value_end = find(value_start, quote);
                        if (value_end >= m_in.size())
                            return std::string_view::npos;
                        i = value_end + 1;
                    } else {
                        value_start = i;
                        value_end = scan(i, unquoted_value_stops);
                        if (value_end >= m_in.size())
                            return std::string_view::npos;
                        i = value_end;
                    }
                    value = m_in.substr(value_start, value_end - value_start);
                }
                add(name, value, has_value);
            }
        }

        void add_attribute(std::string_view raw_name, std::string_view raw_value, bool has_value)
        {
            Token& token = m_token;
            bool plain_name = std::none_of(
                raw_name.begin(), raw_name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
            std::string_view name = raw_name;
            if (!plain_name) {
                std::string& lowered = token.scratch();
                for (char c : raw_name)
                    lowered += text::ascii_lower(c);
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
                if (text::ascii_lower(m_in[i + 2 + k]) != name[k])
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
            std::size_t after = read_attributes(i, [](std::string_view, std::string_view, bool) {});
            return after == std::string_view::npos ? m_in.size() : after;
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
            if (text::is_ascii_alpha(c))
                return tag(next, false);
            if (c == '/') {
                std::size_t after = next + 1;
                if (after == n) {
                    m_builder.text("</", false);
                    return n;
                }
                if (text::is_ascii_alpha(m_in[after]))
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
        TreeBuilder& m_builder;
        Token m_token;
        std::string m_reference;
    };

}

// Eight ASCII bytes at a time where no control byte or DEL is among them.
NumericReference numeric_reference(std::string_view text, std::size_t i)
{
    bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex)
        ++i;
    std::size_t digits = i;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        std::uint32_t digit;
        if (text::is_ascii_digit(c))
            digit = static_cast<std::uint32_t>(c - '0');
        else if (hex && text::ascii_lower(c) >= 'a' && text::ascii_lower(c) <= 'f')
            digit = static_cast<std::uint32_t>(text::ascii_lower(c) - 'a' + 10);
        else
            break;
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (i == digits)
        return { std::string_view::npos, 0 };
    if (i < text.size() && text[i] == ';')
        ++i;
    return { i, value };
}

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

void tokenize(std::string_view input, TreeBuilder& builder) { Tokenizer(input, builder).run(); }

}
