#include "core/message.h"

#include "core/encoded_words.h"
#include "core/gmime_init.h"
#include "core/handle.h"
#include "core/html_sanitize.h"
#include "core/imap_client.h"
#include "core/limits.h"
#include "core/pgp.h"
#include "core/text.h"
#include "core/utf8.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

namespace message {

namespace {

    constexpr const char* unreadable_text = "Nachricht nicht lesbar";
    constexpr const char* no_attachment_text = "Anhang nicht gefunden";
    constexpr const char* unnamed_attachment = "Anhang";
    constexpr const char* not_found_text = "Nachricht nicht gefunden";
    constexpr const char* no_body_text = "Kein Nachrichtentext";

    template <class T> using GPtr = Handle<T, g_object_unref>;
    using GChars = Handle<char, g_free>;

    // ---- UTF-8: every text we hand out must be valid, whatever the mail carried.

    constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

    std::string make_valid_utf8(const char* text)
    {
        return text ? utf8::make_valid(text) : std::string();
    }

    // Converts with iconv, writing U+FFFD for every byte the charset cannot read.
    // Nothing when the charset is unknown.
    std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* charset)
    {
        iconv_t converter = g_mime_iconv_open("UTF-8", charset);
        if (converter == reinterpret_cast<iconv_t>(-1))
            return std::nullopt;
        std::string out;
        out.reserve(bytes.size() + bytes.size() / 2);
        char* in = const_cast<char*>(bytes.data());
        std::size_t in_left = bytes.size();
        char buffer[4096];
        while (in_left > 0) {
            char* write = buffer;
            std::size_t write_left = sizeof buffer;
            std::size_t done = iconv(converter, &in, &in_left, &write, &write_left);
            out.append(buffer, static_cast<std::size_t>(write - buffer));
            if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
                out += replacement_character;
                ++in;
                --in_left;
            }
        }
        char* write = buffer;
        std::size_t write_left = sizeof buffer;
        iconv(converter, nullptr, nullptr, &write, &write_left);
        out.append(buffer, static_cast<std::size_t>(write - buffer));
        g_mime_iconv_close(converter);
        return utf8::make_valid(std::move(out));
    }

    bool charset_is(const char* charset, std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            if (text::iequals(charset, name))
                return true;
        return false;
    }

    // A text part's bytes as UTF-8. Text that says nothing of its charset (or names ASCII
    // and does not keep to it, or names one we do not know) and is no valid UTF-8 is read
    // as Windows-1252, the usual charset of such mail. GMime would read "x-unknown" in the
    // process locale's charset.
    std::string text_to_utf8(std::string bytes, const char* charset)
    {
        if (charset && charset_is(charset, { "utf-8", "utf8" }))
            return utf8::make_valid(std::move(bytes));
        if (charset && !charset_is(charset, { "us-ascii", "ascii", "x-unknown" })) {
            if (auto converted = convert_to_utf8(bytes, charset))
                return std::move(*converted);
        }
        if (utf8::is_valid(bytes))
            return bytes;
        return convert_to_utf8(bytes, "WINDOWS-1252").value_or(utf8::make_valid(std::move(bytes)));
    }

    // ---- Addresses. GMime drops a mailbox whose address is empty ("Name <>"), which
    // must still show its name, so address headers are read here (RFC 5322 section 3.4,
    // leniently: obsolete routes, comments, stray separators).

    struct Mailbox {
        std::string name;
        std::optional<std::string> address; // missing for a bare display name
    };

    bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // Index just past the quoted string or comment that starts at `i`.
    std::size_t skip_quoted(std::string_view text, std::size_t i)
    {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return text.size();
    }

    std::size_t skip_comment(std::string_view text, std::size_t i)
    {
        int depth = 0;
        for (; i < text.size(); ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '(')
                ++depth;
            else if (text[i] == ')' && --depth == 0)
                return i + 1;
        }
        return text.size();
    }

    // Index just past the encoded word ("=?charset?B?text?=", RFC 2047) that starts at `i`,
    // or `i` when none does. Senders put commas and parentheses in them unencoded.
    std::size_t skip_encoded_word(std::string_view text, std::size_t i)
    {
        if (text.compare(i, 2, "=?") != 0)
            return i;
        std::size_t charset_end = text.find('?', i + 2);
        if (charset_end == std::string_view::npos || charset_end + 2 >= text.size()
            || text[charset_end + 2] != '?')
            return i;
        std::size_t end = text.find("?=", charset_end + 3);
        if (end == std::string_view::npos
            || std::any_of(text.begin() + i, text.begin() + end, is_space))
            return i;
        return end + 2;
    }

    // Index of the first of `stops` outside quoted strings, comments, encoded words and
    // (unless '<' is a stop) angle brackets; text.size() when there is none.
    std::size_t find_top_level(std::string_view text, std::size_t i, std::string_view stops)
    {
        bool angle = false;
        while (i < text.size()) {
            char c = text[i];
            if (c == '"') {
                i = skip_quoted(text, i);
                continue;
            }
            if (c == '(') {
                i = skip_comment(text, i);
                continue;
            }
            if (std::size_t end = c == '=' && !angle ? skip_encoded_word(text, i) : i; end != i) {
                i = end;
                continue;
            }
            if (angle) {
                angle = c != '>';
            } else if (std::find(stops.begin(), stops.end(), c) != stops.end()) {
                return i;
            } else if (c == '<') {
                angle = true;
            }
            ++i;
        }
        return text.size();
    }

    // A display name: quoted strings unquoted, comments dropped, white space runs made one
    // space, encoded words decoded.
    std::string read_phrase(std::string_view text)
    {
        std::string phrase;
        bool space = false;
        auto add = [&](char c) {
            if (space && !phrase.empty())
                phrase += ' ';
            space = false;
            phrase += c;
        };
        for (std::size_t i = 0; i < text.size();) {
            char c = text[i];
            if (std::size_t end = c == '=' ? skip_encoded_word(text, i) : i; end != i) {
                for (; i < end; ++i)
                    add(text[i]);
            } else if (c == '(') {
                i = skip_comment(text, i);
                space = true;
            } else if (c == '"') {
                std::size_t end = skip_quoted(text, i);
                for (std::size_t k = i + 1; k < end; ++k) {
                    if (text[k] == '\\' && k + 1 < end)
                        ++k;
                    else if (text[k] == '"' && k + 1 == end)
                        break;
                    add(text[k]);
                }
                i = end;
            } else if (is_space(c)) {
                space = true;
                ++i;
            } else {
                add(c);
                ++i;
            }
        }
        if (phrase.empty())
            return phrase;
        return utf8::make_valid(encoded_words::decode(phrase));
    }

    // An address with white space and comments outside quoted strings removed.
    std::string read_addr_spec(std::string_view text)
    {
        std::string address;
        for (std::size_t i = 0; i < text.size();) {
            char c = text[i];
            if (c == '(') {
                i = skip_comment(text, i);
            } else if (c == '"') {
                std::size_t end = skip_quoted(text, i);
                address.append(text.substr(i, end - i));
                i = end;
            } else {
                if (!is_space(c))
                    address += c;
                ++i;
            }
        }
        if (utf8::is_valid(address))
            return address;
        // Raw 8-bit bytes read as GMime reads them in display names and the subject.
        GChars decoded(g_mime_utils_decode_8bit(nullptr, address.data(), address.size()));
        return make_valid_utf8(decoded.get());
    }

    std::string first_comment(std::string_view text)
    {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '"') {
                i = skip_quoted(text, i) - 1;
            } else if (text[i] == '(') {
                std::size_t end = skip_comment(text, i);
                std::size_t close = text[end - 1] == ')' ? end - 1 : end;
                return read_phrase(text.substr(i + 1, close - i - 1));
            }
        }
        return {};
    }

    std::optional<Mailbox> read_mailbox(std::string_view entry)
    {
        std::size_t angle = find_top_level(entry, 0, "<");
        if (angle < entry.size()) {
            std::size_t close = entry.find('>', angle);
            std::string_view inside = entry.substr(angle + 1,
                close == std::string_view::npos ? std::string_view::npos : close - angle - 1);
            // obs-route: "<@relay1,@relay2:user@example.org>"
            std::size_t route = find_top_level(inside, 0, ":");
            if (route < inside.size())
                inside.remove_prefix(route + 1);
            return Mailbox { read_phrase(entry.substr(0, angle)), read_addr_spec(inside) };
        }
        if (find_top_level(entry, 0, "@") < entry.size()) {
            // A bare address (RFC 5322 3.4), perhaps in the old "user@example.org (Name)" form
            return Mailbox { first_comment(entry), read_addr_spec(entry) };
        }
        std::string name = read_phrase(entry);
        if (name.empty())
            return std::nullopt;
        return Mailbox { std::move(name), std::nullopt };
    }

    // Every mailbox in order, group members in place of their group.
    std::vector<Mailbox> read_address_list(std::string_view text)
    {
        std::vector<Mailbox> mailboxes;
        bool in_group = false;
        for (std::size_t i = 0; i <= text.size();) {
            std::size_t end = find_top_level(text, i, in_group ? ",;" : ",;:");
            std::string_view entry = text.substr(i, end - i);
            char delimiter = end < text.size() ? text[end] : '\0';
            if (delimiter == ':') {
                in_group = true;
            } else {
                if (auto mailbox = read_mailbox(entry))
                    mailboxes.push_back(std::move(*mailbox));
                if (delimiter == ';')
                    in_group = false;
            }
            i = end + 1;
        }
        return mailboxes;
    }

    std::vector<Mailbox> header_mailboxes(GMimeMessage* message, const char* name)
    {
        GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
        GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
        const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
        if (!raw)
            return {};
        std::string unfolded = raw;
        std::erase_if(unfolded, [](char c) { return c == '\r' || c == '\n'; });
        return read_address_list(unfolded);
    }

    // The Subject as GMime keeps it (the last such header, unfolded), with its encoded words
    // decoded one by one.
    std::string subject_text(GMimeMessage* message)
    {
        GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
        const char* raw = nullptr;
        for (int i = headers ? g_mime_header_list_get_count(headers) : 0; i-- > 0 && !raw;) {
            GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
            if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Subject") == 0)
                raw = g_mime_header_get_raw_value(header);
        }
        if (!raw)
            return {};
        GChars unfolded(g_mime_utils_header_unfold(raw));
        return utf8::make_valid(encoded_words::decode(unfolded.get()));
    }

    std::string format_first(const std::vector<Mailbox>& mailboxes)
    {
        if (mailboxes.empty())
            return {};
        const Mailbox& first = mailboxes.front();
        std::string address = first.address.value_or("");
        if (first.name.empty())
            return address;
        return first.name + " <" + address + ">";
    }

    // ---- Date: RFC 3339 in the header's own zone.

    // `value` with leading zeros up to `width` digits, as printf's "%0*d" gives it: no field
    // of a GDateTime is negative.
    void append_padded(std::string& out, long long value, std::size_t width)
    {
        std::string digits = std::to_string(value);
        if (digits.size() < width)
            out.append(width - digits.size(), '0');
        out += digits;
    }

    std::string format_date(GDateTime* date)
    {
        if (!date)
            return {};
        int year = 0;
        int month = 0;
        int day = 0;
        g_date_time_get_ymd(date, &year, &month, &day);
        std::string out;
        append_padded(out, year, 4);
        out += '-';
        append_padded(out, month, 2);
        out += '-';
        append_padded(out, day, 2);
        out += 'T';
        append_padded(out, g_date_time_get_hour(date), 2);
        out += ':';
        append_padded(out, g_date_time_get_minute(date), 2);
        out += ':';
        append_padded(out, g_date_time_get_second(date), 2);
        long long minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
        if (minutes == 0)
            return out + "Z";
        long long magnitude = minutes < 0 ? -minutes : minutes;
        out += minutes < 0 ? '-' : '+';
        append_padded(out, magnitude / 60, 2);
        out += ':';
        append_padded(out, magnitude % 60, 2);
        return out;
    }

    // ---- How much of a message is parsed. GMime builds every part it meets, at some KiB each
    // however small the part, so a message is cut before the delimiter line that would begin
    // one part too many. Ordinary mail has far fewer lines that begin with "--" than that,
    // and is parsed whole without a closer look.

    // A GCC and clang vector type: sixteen bytes tested at once where the target has SIMD.
    using Block = unsigned char __attribute__((vector_size(16)));

    // Lines that begin with "--", as every delimiter line does (RFC 2046 section 5.1.1),
    // counted until there are more than `most`.
    std::size_t dash_lines(std::string_view raw, std::size_t most)
    {
        std::size_t count = raw.starts_with("--");
        std::size_t i = 0;
        for (; i + sizeof(Block) + 2 <= raw.size() && count <= most; i += sizeof(Block)) {
            Block line_end;
            Block first;
            Block second;
            std::memcpy(&line_end, raw.data() + i, sizeof line_end);
            std::memcpy(&first, raw.data() + i + 1, sizeof first);
            std::memcpy(&second, raw.data() + i + 2, sizeof second);
            auto hits = (line_end == '\n') & (first == '-') & (second == '-');
            std::uint64_t halves[2];
            std::memcpy(halves, &hits, sizeof halves);
            if (halves[0] | halves[1]) // a lane that holds is all ones
                count += static_cast<std::size_t>(
                    (__builtin_popcountll(halves[0]) + __builtin_popcountll(halves[1])) / 8);
        }
        for (; i + 2 < raw.size(); ++i)
            count += raw[i] == '\n' && raw[i + 1] == '-' && raw[i + 2] == '-';
        return count;
    }

    // Blanks and carriage returns at the end cut off, as GMime ignores them after a boundary.
    std::string_view trim_end(std::string_view text)
    {
        while (!text.empty() && (text::is_blank(text.back()) || text.back() == '\r'))
            text.remove_suffix(1);
        return text;
    }

    // The boundary of a multipart Content-Type value as GMime reads it, trimmed.
    void add_boundary(std::string value, std::set<std::string, std::less<>>& boundaries)
    {
        std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
        GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, value.c_str()));
        if (!type || !g_mime_content_type_is_type(type.get(), "multipart", "*"))
            return;
        if (const char* boundary = g_mime_content_type_get_parameter(type.get(), "boundary"))
            boundaries.emplace(trim_end(boundary));
    }

    // Where the parse of `raw` ends: before the delimiter line that would begin part number
    // max_message_parts + 1, or at the end. A line is taken for a delimiter when it is "--"
    // and the boundary of a multipart Content-Type header above it, blanks after it allowed
    // (what GMime takes); Content-Type lines inside bodies may add boundaries, never hide one.
    std::size_t parse_extent(std::string_view raw)
    {
        constexpr std::string_view content_type_header = "content-type:";
        constexpr std::size_t most = limits::max_message_parts;
        if (dash_lines(raw, most) <= most)
            return raw.size();
        std::set<std::string, std::less<>> boundaries;
        std::size_t delimiters = 0;
        for (std::size_t start = 0; start < raw.size();) {
            std::size_t end = std::min(raw.find('\n', start), raw.size());
            std::string_view line = raw.substr(start, end - start);
            if (line.starts_with("--")) {
                if (boundaries.contains(trim_end(line.substr(2))) && ++delimiters > most) {
                    // The line break before a delimiter line belongs to it (RFC 2046 5.1.1):
                    // CR LF or LF, as the line before it ends.
                    std::size_t line_break = start >= 2 && raw[start - 2] == '\r' ? 2 : 1;
                    return start > line_break ? start - line_break : 0;
                }
            } else if (text::istarts_with(line, content_type_header)) {
                std::string value(line.substr(content_type_header.size()));
                while (end + 1 < raw.size()
                    && text::is_blank(raw[end + 1])) { // folded (RFC 5322 2.2.3)
                    std::size_t next = std::min(raw.find('\n', end + 1), raw.size());
                    value.append(raw.substr(end + 1, next - end - 1));
                    end = next;
                }
                add_boundary(std::move(value), boundaries);
            }
            start = end + 1;
        }
        return raw.size();
    }

    // ---- MIME structure: one walk that both operations share.

    GPtr<GMimeMessage> parse(std::span<const std::uint8_t> raw)
    {
        if (raw.empty())
            return nullptr;
        gmime_init::ensure();
        raw = raw.first(parse_extent({ reinterpret_cast<const char*>(raw.data()), raw.size() }));
        GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(
            reinterpret_cast<const char*>(raw.data()), raw.size()));
        GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
    }

    struct Parts {
        GMimeObject* text = nullptr;
        /// The content of a multipart whose boundary never appears, when no text part came
        /// first: it stands in for the text body instead of being lost.
        std::optional<std::string> stray_text;
        GMimeObject* html = nullptr;
        std::vector<GMimeObject*> attachments;

        bool has_text() const { return text || stray_text; }
    };

    bool sent_as_attachment(GMimeObject* part)
    {
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
        return disposition && g_mime_content_disposition_is_attachment(disposition);
    }

    bool reads_as_plain_text(GMimeObject* part);

    // The first text/plain and the first text/html leaf not sent as attachments are the
    // bodies; every other leaf and every embedded message, in message order, is an
    // attachment. Iterative: GMime nests up to 1024 levels.
    Parts lay_out(GMimeMessage* message)
    {
        Parts parts;
        std::vector<GMimeObject*> pending;
        if (GMimeObject* root = g_mime_message_get_mime_part(message))
            pending.push_back(root);
        while (!pending.empty()) {
            GMimeObject* part = pending.back();
            pending.pop_back();
            if (GMIME_IS_MULTIPART(part)) {
                auto* multipart = GMIME_MULTIPART(part);
                int count = g_mime_multipart_get_count(multipart);
                for (int i = count - 1; i >= 0; --i)
                    pending.push_back(g_mime_multipart_get_part(multipart, i));
                // Without a single boundary line GMime keeps everything as the preamble.
                const char* preamble = g_mime_multipart_get_prologue(multipart);
                if (count == 0 && preamble && !parts.has_text())
                    parts.stray_text = text_to_utf8(preamble, nullptr);
                continue;
            }
            if (GMIME_IS_PART(part) && !sent_as_attachment(part)) {
                GMimeContentType* type = g_mime_object_get_content_type(part);
                if (!parts.has_text()
                    && (g_mime_content_type_is_type(type, "text", "plain")
                        || reads_as_plain_text(part))) {
                    parts.text = part;
                    continue;
                }
                if (!parts.html && g_mime_content_type_is_type(type, "text", "html")) {
                    parts.html = part;
                    continue;
                }
            }
            parts.attachments.push_back(part);
        }
        return parts;
    }

    std::string stream_bytes(GMimeStream* memory)
    {
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
        return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }

    // Every chunk of the stream from its start, read as the data wrapper reads it when it
    // writes; the stream is left at its start, as the wrapper leaves it.
    template <class Consume> void read_chunks(GMimeStream* stream, Consume consume)
    {
        char buffer[4096];
        g_mime_stream_reset(stream);
        for (ssize_t n; (n = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0;)
            consume(std::string_view(buffer, static_cast<std::size_t>(n)));
        g_mime_stream_reset(stream);
    }

    // The stream of GMime's own data wrapper with contents, whose writing is reproduced
    // here; a subclass might write otherwise.
    GMimeStream* plain_stream(GMimeDataWrapper* content)
    {
        if (!content || G_OBJECT_TYPE(content) != GMIME_TYPE_DATA_WRAPPER)
            return nullptr;
        return g_mime_data_wrapper_get_stream(content); // not a new reference
    }

    // Calls `f` with each line of `text` and its line break (CR LF, LF, or nothing at the end).
    template <class F> void for_each_line(std::string_view text, F f)
    {
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::size_t line_break = end > start && text[end - 1] == '\r' ? end - 1 : end;
            const std::size_t next = std::min(end + 1, text.size());
            f(text.substr(start, line_break - start), text.substr(line_break, next - line_break));
            start = next;
        }
    }

    // RFC 2045 section 6.7 rule 3: white space at the end of a quoted-printable line was
    // added in transport and is deleted before decoding, so that "=" and blanks still make a
    // soft line break. GMime keeps such blanks and reads the "=" as a literal.
    bool has_trailing_blanks(GMimeStream* stream)
    {
        bool blank = false; // the line so far ends in a blank, a carriage return not counted
        bool found = false;
        read_chunks(stream, [&](std::string_view chunk) {
            for (char c : chunk) {
                if (c == '\n')
                    found |= blank;
                if (c != '\r')
                    blank = text::is_blank(c);
            }
        });
        return found || blank;
    }

    std::string without_trailing_blanks(GMimeStream* stream)
    {
        std::string encoded;
        read_chunks(stream, [&](std::string_view chunk) { encoded += chunk; });
        std::string kept;
        kept.reserve(encoded.size());
        for_each_line(encoded, [&](std::string_view content, std::string_view line_break) {
            while (!content.empty() && text::is_blank(content.back()))
                content.remove_suffix(1);
            kept.append(content).append(line_break);
        });
        return kept;
    }

    // A broken transfer encoding degrades to what could be decoded.
    void write_decoded(GMimePart* part, GMimeStream* sink)
    {
        GMimeDataWrapper* content = g_mime_part_get_content(part);
        if (!content)
            return;
        GMimeStream* stream = plain_stream(content);
        if (stream
            && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
            && has_trailing_blanks(stream)) {
            std::string text = without_trailing_blanks(stream);
            GPtr<GMimeStream> trimmed(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
            GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(
                trimmed.get(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE));
            g_mime_data_wrapper_write_to_stream(wrapper.get(), sink);
            return;
        }
        g_mime_data_wrapper_write_to_stream(content, sink);
    }

    bool needs_decoding(GMimeDataWrapper* content)
    {
        switch (g_mime_data_wrapper_get_encoding(content)) {
        case GMIME_CONTENT_ENCODING_BASE64:
        case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
        case GMIME_CONTENT_ENCODING_UUENCODE:
            return true;
        default:
            return false;
        }
    }

    std::string transfer_decoded(GMimePart* part)
    {
        GMimeDataWrapper* content = g_mime_part_get_content(part);
        if (GMimeStream* stream = plain_stream(content); stream && !needs_decoding(content)) {
            // Read straight into the text: the usual 8-bit body is written as it stands.
            std::string bytes;
            bytes.reserve(
                static_cast<std::size_t>(std::max<gint64>(g_mime_stream_length(stream), 0)));
            read_chunks(stream, [&](std::string_view chunk) { bytes += chunk; });
            return bytes;
        }
        GPtr<GMimeStream> sink(g_mime_stream_mem_new());
        write_decoded(part, sink.get());
        return stream_bytes(sink.get());
    }

    bool has_content_type_header(GMimeObject* part)
    {
        return g_mime_object_get_header(part, "Content-Type") != nullptr;
    }

    bool is_text(GMimeObject* part)
    {
        return has_content_type_header(part)
            && g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "*");
    }

    std::string part_text(GMimeObject* part)
    {
        return text_to_utf8(transfer_decoded(GMIME_PART(part)),
            g_mime_object_get_content_type_parameter(part, "charset"));
    }

    // Transfer-decoded bytes; a text part as its UTF-8 text, an embedded message whole.
    std::string decoded_contents(GMimeObject* part)
    {
        if (GMIME_IS_MESSAGE_PART(part)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
            if (!inner)
                return {};
            GPtr<GMimeStream> sink(g_mime_stream_mem_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, sink.get());
            return stream_bytes(sink.get());
        }
        if (!GMIME_IS_PART(part))
            return {};
        return is_text(part) ? part_text(part) : transfer_decoded(GMIME_PART(part));
    }

    // ---- Sizes of base64 contents. Decoding the attachments of a message only to learn
    // their sizes costs more than parsing it, so the size is counted from the encoded text
    // exactly as GMime's decoder (g_mime_encoding_base64_decode_step) would produce it:
    // bytes outside the alphabet are skipped, every four alphabet characters give three
    // bytes, and the first "=" ends the data, adding one byte after two characters of an
    // unfinished quartet and two after three. A quartet that the end cuts off gives nothing.

    // Letters of either case, "/" and the digits (neighbours in ASCII), and "+"; no branches.
    bool in_base64_alphabet(unsigned char c)
    {
        return (static_cast<unsigned char>((c | 0x20) - 'a') < 26)
            | (static_cast<unsigned char>(c - '/') < 11) | (c == '+');
    }

    std::uint64_t count_base64_alphabet(std::string_view text)
    {
        std::uint64_t count = 0;
        std::size_t i = 0;
        while (i + sizeof(Block) <= text.size()) {
            Block lanes {}; // a lane counts at most 255 blocks before it is summed
            for (int k = 0; k < 255 && i + sizeof(Block) <= text.size(); ++k, i += sizeof(Block)) {
                Block bytes;
                std::memcpy(&bytes, text.data() + i, sizeof bytes);
                // in_base64_alphabet per lane; a test that holds gives -1.
                lanes -= ((bytes | 0x20) - 'a' < 26) | (bytes - '/' < 11) | (bytes == '+');
            }
            for (std::size_t k = 0; k < sizeof(Block); ++k)
                count += lanes[k];
        }
        for (; i < text.size(); ++i)
            count += in_base64_alphabet(static_cast<unsigned char>(text[i]));
        return count;
    }

    class Base64Size {
    public:
        void add(std::string_view chunk)
        {
            if (m_ended)
                return;
            std::size_t end = chunk.find('=');
            m_characters += count_base64_alphabet(chunk.substr(0, end));
            m_ended = end != std::string_view::npos;
        }

        std::uint64_t bytes() const
        {
            constexpr std::uint64_t after_padding[4] = { 0, 0, 1, 2 };
            return m_characters / 4 * 3 + (m_ended ? after_padding[m_characters % 4] : 0);
        }

    private:
        std::uint64_t m_characters = 0; // alphabet characters before the first "="
        bool m_ended = false;
    };

    // The length of decoded_contents(), counted without keeping binary contents.
    std::uint64_t decoded_size(GMimeObject* part)
    {
        if (!GMIME_IS_PART(part) || is_text(part))
            return decoded_contents(part).size();
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        if (GMimeStream* stream = plain_stream(content);
            stream && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
            Base64Size size;
            read_chunks(stream, [&](std::string_view chunk) { size.add(chunk); });
            return size.bytes();
        }
        GPtr<GMimeStream> counter(g_mime_stream_null_new());
        write_decoded(GMIME_PART(part), counter.get());
        return GMIME_STREAM_NULL(counter.get())->written;
    }

    // "type/subtype" as the header writes it, in lower case ("image/" for a bare "image");
    // GMime would replace an incomplete type by application/octet-stream.
    std::string content_type_of(GMimeObject* part)
    {
        const char* header = g_mime_object_get_header(part, "Content-Type");
        if (!header)
            return {};
        std::string_view text = header;
        std::size_t i = 0;
        auto token = [&] {
            while (i < text.size() && is_space(text[i]))
                ++i;
            std::size_t start = i;
            while (i < text.size() && text::is_token_char(text[i]))
                ++i;
            return text::lower_ascii(text.substr(start, i - start));
        };
        std::string type = token();
        while (i < text.size() && is_space(text[i]))
            ++i;
        std::string subtype;
        if (i < text.size() && text[i] == '/') {
            ++i;
            subtype = token();
        }
        return type + "/" + subtype;
    }

    // GMime drops the parameters of a Content-Type it cannot read, so they are read here from
    // the header itself.
    bool has_file_name(GMimeObject* part)
    {
        if (g_mime_object_get_content_disposition_parameter(part, "filename"))
            return true;
        const char* header = g_mime_object_get_header(part, "Content-Type");
        const char* parameters = header ? std::strchr(header, ';') : nullptr;
        if (!parameters)
            return false;
        GPtr<GMimeParamList> list(g_mime_param_list_parse(nullptr, parameters + 1));
        return list && g_mime_param_list_get_parameter(list.get(), "name");
    }

    // RFC 2045 section 5.2: a Content-Type of "text" without a subtype, or one without even a
    // type, reads as text/plain, unless the part names a file.
    bool reads_as_plain_text(GMimeObject* part)
    {
        std::string type = content_type_of(part);
        return (type == "text/" || type.starts_with("/")) && !has_file_name(part);
    }

    std::string name_of(GMimeObject* part)
    {
        if (const char* filename
            = g_mime_object_get_content_disposition_parameter(part, "filename"))
            return make_valid_utf8(filename);
        if (has_content_type_header(part)) {
            if (const char* name = g_mime_object_get_content_type_parameter(part, "name"))
                return make_valid_utf8(name);
        }
        return unnamed_attachment;
    }

    bool starts_with(std::string_view text, std::string_view prefix)
    {
        return text.substr(0, prefix.size()) == prefix;
    }

    // ---- Bodies.

    void replace_all(std::string& text, std::string_view from, std::string_view to)
    {
        std::string out;
        std::size_t start = 0;
        for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos;
             start = hit + from.size()) {
            out.append(text, start, hit - start);
            out += to;
        }
        if (start == 0)
            return;
        out.append(text, start);
        text = std::move(out);
    }

    // RFC 3676 section 4.2: in a text/plain body with format=flowed and DelSp=yes the space
    // that ends a flowed line was added at the soft line break and is no part of the text.
    bool is_flowed_with_deleted_spaces(GMimeObject* part)
    {
        GMimeContentType* type = g_mime_object_get_content_type(part);
        const char* format = g_mime_object_get_content_type_parameter(part, "format");
        const char* delsp = g_mime_object_get_content_type_parameter(part, "delsp");
        return g_mime_content_type_is_type(type, "text", "plain") && format
            && text::iequals(format, "flowed") && delsp && text::iequals(delsp, "yes");
    }

    struct FlowedLine {
        std::string_view quote; ///< the quote marks, and the space after them when stuffed
        std::size_t depth = 0; ///< the number of quote marks
        std::string_view content; ///< without quote marks and space-stuffing
        std::string_view line_break; ///< CR LF, LF or nothing at the end
    };

    // Quote marks (section 4.5), then space-stuffing (section 4.4).
    FlowedLine read_flowed_line(std::string_view line, std::string_view line_break)
    {
        FlowedLine read;
        read.depth = std::min(line.find_first_not_of('>'), line.size());
        bool stuffed = line.substr(read.depth).starts_with(' ');
        read.quote = line.substr(0, read.depth + stuffed);
        read.content = line.substr(read.depth + stuffed);
        read.line_break = line_break;
        return read;
    }

    // A flowed body joined (section 4.2): a line that ends in a space, other than the
    // signature separator "-- " (section 4.3), continues on the next line of the same quote
    // depth without that space; a line of another depth ends the paragraph (section 4.5).
    // Each paragraph starts with its first line's quote marks; space-stuffing of unquoted
    // lines and of joined lines goes, the space after quote marks stays for reading.
    std::string joined_flowed_lines(std::string_view text)
    {
        std::vector<FlowedLine> lines;
        for_each_line(text, [&](std::string_view content, std::string_view line_break) {
            lines.push_back(read_flowed_line(content, line_break));
        });
        auto is_signature_separator = [](const FlowedLine& line) { return line.content == "-- "; };
        std::string joined;
        joined.reserve(text.size());
        bool continued = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const FlowedLine& line = lines[i];
            if (!continued && line.depth > 0)
                joined += line.quote;
            continued = line.content.ends_with(' ') && !is_signature_separator(line)
                && i + 1 < lines.size() && lines[i + 1].depth == line.depth
                && !is_signature_separator(lines[i + 1]);
            if (continued) {
                joined += line.content.substr(0, line.content.size() - 1);
            } else {
                joined += line.content;
                joined += line.line_break;
            }
        }
        return joined;
    }

    // The body of a message whose text part is empty or missing: the HTML without its
    // tags, four entities decoded one pass after the other, white space trimmed.
    std::string body_from_html(std::string_view html)
    {
        std::string text = html_sanitize::text_outside_tags(html);
        replace_all(text, "&nbsp;", " ");
        replace_all(text, "&amp;", "&");
        replace_all(text, "&lt;", "<");
        replace_all(text, "&gt;", ">");
        return std::string(text::trim_white_space(text));
    }

}

Result<MsgFull> build_msg_full(
    const accounts::Account& account, std::uint32_t uid, std::span<const std::uint8_t> raw)
try {
    GPtr<GMimeMessage> parsed = parse(raw);
    if (!parsed)
        return fail(unreadable_text);
    GMimeMessage* message = parsed.get();

    MsgFull full;
    full.uid = uid;
    full.from = format_first(header_mailboxes(message, "From"));
    std::vector<Mailbox> to = header_mailboxes(message, "To");
    full.to = format_first(to);
    std::vector<Mailbox> cc = header_mailboxes(message, "Cc");
    to.insert(to.end(), std::make_move_iterator(cc.begin()), std::make_move_iterator(cc.end()));
    bool first = true;
    for (const Mailbox& mailbox : to) {
        if (!mailbox.address)
            continue;
        if (!first)
            full.recipients += ", ";
        first = false;
        full.recipients += *mailbox.address;
    }
    full.subject = subject_text(message);
    full.date = format_date(g_mime_message_get_date(message));

    Parts parts = lay_out(message);
    std::string text = parts.text ? part_text(parts.text) : parts.stray_text.value_or("");
    std::string html = parts.html ? part_text(parts.html) : std::string();
    std::optional<std::string> sanitised;
    if (!parts.has_text() && parts.html) {
        // The parser's own text rendering stands in for the missing text body; the same
        // parse gives the sanitised HTML.
        html_sanitize::Rendering rendering = html_sanitize::render(html);
        text = std::move(rendering.text);
        sanitised = std::move(rendering.html);
    }
    bool flowed = parts.text && !text.empty() && is_flowed_with_deleted_spaces(parts.text);
    full.body = !text.empty() ? std::move(text) : body_from_html(html);

    // Only an inline armored body is decrypted; a failure shows the message as it came.
    if (account.pgp && pgp::looks_encrypted(full.body)) {
        if (auto plain = pgp::decrypt(full.body, account.pgp->privateKeyArmored)) {
            full.body = std::move(*plain);
            full.encrypted = true;
        }
    }
    // Joined after the OpenPGP check, which reads the body as it was sent.
    if (flowed && !full.encrypted)
        full.body = joined_flowed_lines(full.body);
    // A decrypted message shows no HTML body.
    if (!full.encrypted) {
        if (sanitised)
            full.html = std::move(*sanitised);
        else if (parts.has_text() && !parts.html)
            // Made from the body: the text as it came, or joined when flowed (an empty text
            // gives an empty body).
            full.html = html_sanitize::sanitize_plain_text(full.body);
        else if (!html.empty())
            full.html = html_sanitize::sanitize(html);
    }

    for (GMimeObject* part : parts.attachments) {
        Attachment attachment;
        attachment.name = name_of(part);
        attachment.content_type = content_type_of(part);
        attachment.size = decoded_size(part);
        attachment.isImage = starts_with(attachment.content_type, "image/");
        full.attachments.push_back(std::move(attachment));
    }
    return full;
} catch (...) {
    return failure_of_exception();
}

std::optional<HeaderTexts> header_texts(std::span<const std::uint8_t> raw)
{
    GPtr<GMimeMessage> parsed = parse(raw);
    if (!parsed)
        return std::nullopt;
    HeaderTexts texts;
    if (std::vector<Mailbox> from = header_mailboxes(parsed.get(), "From"); !from.empty()) {
        texts.from_name = std::move(from.front().name);
        texts.from_address = std::move(from.front().address).value_or("");
    }
    texts.subject = subject_text(parsed.get());
    texts.date = format_date(g_mime_message_get_date(parsed.get()));
    return texts;
}

Result<RawAttachment> attachment_from_raw(std::span<const std::uint8_t> raw, std::size_t position)
try {
    GPtr<GMimeMessage> parsed = parse(raw);
    if (!parsed)
        return fail(unreadable_text);
    Parts parts = lay_out(parsed.get());
    if (position >= parts.attachments.size())
        return fail(no_attachment_text);
    GMimeObject* part = parts.attachments[position];
    std::string contents = decoded_contents(part);
    return RawAttachment { name_of(part), content_type_of(part),
        std::vector<std::uint8_t>(contents.begin(), contents.end()) };
} catch (...) {
    return failure_of_exception();
}

namespace {

    // SELECT, UID FETCH with `items`, and the whole-message body of the first FETCH answer
    // (RFC 3501 section 6.4.5; BODY.PEEK[] is answered as BODY[]).
    Result<std::string> fetch_body(imap_client::Session& session, const std::string& folder,
        std::uint32_t uid, std::string_view items)
    {
        TRY(session.select(folder));
        auto answers
            = TRY(session.run("UID FETCH " + std::to_string(uid) + " " + std::string(items)));
        for (auto& answer : answers) {
            auto* fetch = std::get_if<imap_parser::Fetch>(&answer);
            if (!fetch)
                continue;
            for (auto& section : fetch->sections)
                if (section.section.empty() && !section.origin && section.data)
                    return std::move(*section.data);
            return fail(no_body_text);
        }
        return fail(not_found_text);
    }

    std::span<const std::uint8_t> bytes_of(std::string_view text)
    {
        return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
    }

}

// A failure after the session is open drops it without LOGOUT (the session's destructor).
Result<MsgFull> fetch_message(
    const accounts::Account& account, const std::string& folder, std::uint32_t uid)
try {
    auto session = TRY(imap_client::session(account));
    std::string body = TRY(fetch_body(session, folder, uid, "(UID FLAGS BODY[])"));
    MsgFull full = TRY(build_msg_full(account, uid, bytes_of(body)));
    session.logout();
    return full;
} catch (...) {
    return failure_of_exception();
}

Result<std::vector<std::uint8_t>> fetch_raw(
    const accounts::Account& account, const std::string& folder, std::uint32_t uid)
try {
    auto session = TRY(imap_client::session(account));
    std::string body = TRY(fetch_body(session, folder, uid, "(BODY.PEEK[])"));
    session.logout();
    return std::vector<std::uint8_t>(body.begin(), body.end());
} catch (...) {
    return failure_of_exception();
}

}
