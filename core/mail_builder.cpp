#include "core/mail_builder.h"

#include "core/base64.h"
#include "core/encoded_words.h"
#include "core/rng.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <span>

namespace smtp_client {

namespace {

    // RFC 5322 recommends 78 characters per header line; encoded words keep to it.
    constexpr std::size_t header_line_limit = 78;
    // RFC 5322 2.1.1: the hard limit of a line without its CR LF.
    constexpr std::size_t seven_bit_line_limit = 998;
    // RFC 2045 6.7 and 6.8: encoded lines of at most 76 characters.
    constexpr std::size_t encoded_line_limit = 76;
    constexpr std::size_t boundary_length = 40;

    // token (RFC 2045 5.1) less "*", "'" and "%": attribute-char (RFC 2231 7)
    bool is_attribute_char(char c)
    {
        return text::is_token_char(c) && std::string_view("*'%").find(c) == std::string_view::npos;
    }

    std::string quote(std::string_view text)
    {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
        return out;
    }

    // One piece of a header value and the separator before it (", ", "; " or " "); a header is
    // folded by replacing a separator's trailing space with CR LF and a space (RFC 5322 3.2.2).
    struct Token {
        std::string_view separator;
        std::string text;
    };

    std::string header(std::string_view name, const std::vector<Token>& tokens)
    {
        std::string out(name);
        out += ':';
        std::size_t column = out.size();
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string_view separator = i == 0 ? " " : tokens[i].separator;
            // One column stays free for the "," or ";" that a fold after this token leaves behind.
            if (i > 0
                && column + separator.size() + tokens[i].text.size() + 1 > header_line_limit) {
                out += separator.substr(0, separator.size() - 1);
                out += "\r\n ";
                column = 1;
            } else {
                out += separator;
                column += separator.size();
            }
            out += tokens[i].text;
            column += tokens[i].text.size();
        }
        out += "\r\n";
        return out;
    }

    bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

    std::size_t first_character_bytes(std::string_view text)
    {
        std::size_t size = 1;
        while (size < text.size() && size < 4 && is_utf8_continuation(text[size]))
            ++size;
        return size;
    }

    // The bytes of the next "B" word: the longest prefix of at most `limit` bytes that ends on
    // a character boundary and is a multiple of three, so that no word but the last ends in
    // "=" padding; 0 when there is none. Readers that join adjacent words of one charset
    // before decoding them (GMime among them) lose the text after a padded word.
    std::size_t unpadded_word_bytes(std::string_view text, std::size_t limit)
    {
        if (text.size() <= limit)
            return text.size();
        for (std::size_t size = limit - limit % 3; size > 0; size -= 3)
            if (!is_utf8_continuation(text[size]))
                return size;
        return 0;
    }

    // RFC 2047 encoded words of at most 39 bytes each (64 characters, so that even the first
    // word fits on the header's first line), never splitting a UTF-8 sequence. Where no
    // boundary within reach is a multiple of three ("a" before three-byte characters), the
    // first character goes alone into a "Q" word, which has no padding, and the "B" words
    // after it line up again.
    void append_encoded_words(
        std::vector<Token>& tokens, std::string_view separator, std::string_view text)
    {
        constexpr std::size_t chunk_bytes = 39;
        while (!text.empty()) {
            std::size_t size = unpadded_word_bytes(text, chunk_bytes);
            if (size == 0) {
                size = first_character_bytes(text);
                tokens.push_back(
                    { separator, encoded_words::q_word("utf-8", text.substr(0, size)) });
            } else {
                tokens.push_back(
                    { separator, "=?utf-8?B?" + base64::encode(text.substr(0, size)) + "?=" });
            }
            separator = " ";
            text.remove_prefix(size);
        }
    }

    // Raw text could be misread as an encoded word (RFC 2047 6.1) or lose its outer blanks.
    bool needs_encoding(std::string_view text)
    {
        return !std::ranges::all_of(text, text::is_ascii_printable) || text.find("=?") != text.npos
            || text.empty() || text.front() == ' ' || text.back() == ' ';
    }

    // A word or quoted-string longer than this could not be folded onto a line of its own.
    constexpr std::size_t longest_raw_word = header_line_limit - 10;

    // display-name = phrase: atoms when the name is atoms between single spaces, else one
    // quoted-string, else encoded words.
    void append_phrase(
        std::vector<Token>& tokens, std::string_view separator, std::string_view name)
    {
        std::vector<std::string_view> words = text::split(name, ' ');
        bool atoms = true;
        for (std::string_view word : words)
            atoms = atoms && !word.empty() && word.size() <= longest_raw_word
                && std::ranges::all_of(word, is_atext);
        std::string quoted = quote(name);
        if (needs_encoding(name) || (!atoms && quoted.size() > longest_raw_word)) {
            append_encoded_words(tokens, separator, name);
        } else if (!atoms) {
            tokens.push_back({ separator, std::move(quoted) });
        } else {
            for (std::string_view word : words) {
                tokens.push_back({ separator, std::string(word) });
                separator = " ";
            }
        }
    }

    std::vector<Token> mailbox_tokens(const std::vector<Mailbox>& mailboxes)
    {
        std::vector<Token> tokens;
        std::string_view separator = "";
        for (const Mailbox& mailbox : mailboxes) {
            if (mailbox.name) {
                append_phrase(tokens, separator, *mailbox.name);
                tokens.push_back({ " ", "<" + mailbox.address.text() + ">" });
            } else {
                tokens.push_back({ separator, mailbox.address.text() });
            }
            separator = ", ";
        }
        return tokens;
    }

    // unstructured (RFC 5322 3.2.5): folded only at its own spaces, so unfolding gives it back.
    std::vector<Token> unstructured_tokens(std::string_view text)
    {
        std::vector<Token> tokens;
        if (text.empty())
            return tokens;
        std::vector<std::string_view> words = text::split(text, ' ');
        bool raw = !needs_encoding(text);
        for (std::string_view word : words)
            raw = raw && word.size() <= longest_raw_word;
        if (!raw) {
            append_encoded_words(tokens, "", text);
            return tokens;
        }
        for (std::string_view word : words)
            tokens.push_back({ " ", std::string(word) });
        return tokens;
    }

    // The media type when `text` parses as one (RFC 2045 5.1), written back with the same
    // type, subtype and parameters; nothing otherwise.
    std::optional<std::vector<Token>> media_type_tokens(std::string_view text)
    {
        std::size_t pos = 0;
        auto skip_blanks = [&] {
            while (pos < text.size() && text::is_blank(text[pos]))
                ++pos;
        };
        auto read_token = [&] {
            std::size_t start = pos;
            while (pos < text.size() && text::is_token_char(text[pos]))
                ++pos;
            return text.substr(start, pos - start);
        };
        skip_blanks();
        std::string_view type = read_token();
        if (type.empty() || pos == text.size() || text[pos++] != '/')
            return std::nullopt;
        std::string_view subtype = read_token();
        if (subtype.empty())
            return std::nullopt;
        std::vector<Token> tokens { { "", std::string(type) + "/" + std::string(subtype) } };
        skip_blanks();
        while (pos < text.size()) {
            if (text[pos++] != ';')
                return std::nullopt;
            skip_blanks();
            std::string_view attribute = read_token();
            skip_blanks();
            if (attribute.empty() || pos == text.size() || text[pos++] != '=')
                return std::nullopt;
            skip_blanks();
            std::string value;
            if (pos < text.size() && text[pos] == '"') {
                std::size_t start = pos++;
                while (pos < text.size() && text[pos] != '"')
                    pos += text[pos] == '\\' ? 2 : 1;
                if (pos >= text.size() || !is_quoted_string(text.substr(start, pos + 1 - start)))
                    return std::nullopt;
                value = read_quoted_string(text.substr(start))->first;
                ++pos;
            } else {
                value = read_token();
                if (value.empty())
                    return std::nullopt;
            }
            skip_blanks();
            bool plain = std::ranges::all_of(value, text::is_token_char) && !value.empty();
            tokens.push_back(
                { "; ", std::string(attribute) + "=" + (plain ? value : quote(value)) });
        }
        return tokens;
    }

    // The file name as a quoted-string, or RFC 2231 extended (and, when long, continued)
    // parameters of percent-encoded UTF-8.
    void append_filename(std::vector<Token>& tokens, std::string_view name)
    {
        constexpr std::size_t plain_limit = 60;
        constexpr std::size_t section_limit = 60;
        if (name.size() <= plain_limit && std::ranges::all_of(name, text::is_ascii_printable)
            && name.find("=?") == name.npos) {
            tokens.push_back({ "; ", "filename=" + quote(name) });
            return;
        }
        std::vector<std::string> sections { "utf-8''" };
        for (unsigned char c : name) {
            std::string piece(1, char(c));
            if (!is_attribute_char(c)) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                piece = hex;
            }
            if (sections.back().size() + piece.size() > section_limit)
                sections.emplace_back();
            sections.back() += piece;
        }
        if (sections.size() == 1) {
            tokens.push_back({ "; ", "filename*=" + sections.front() });
            return;
        }
        for (std::size_t i = 0; i < sections.size(); ++i)
            tokens.push_back({ "; ", "filename*" + std::to_string(i) + "*=" + sections[i] });
    }

    std::string normalize_line_breaks(std::string_view text)
    {
        std::string out;
        out.reserve(text.size() + text.size() / 32);
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '\r') {
                if (i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
                out += "\r\n";
            } else if (c == '\n') {
                out += "\r\n";
            } else {
                out += c;
            }
        }
        return out;
    }

    enum class TransferEncoding { SevenBit, QuotedPrintable, Base64 };

    const char* encoding_name(TransferEncoding encoding)
    {
        switch (encoding) {
        case TransferEncoding::SevenBit:
            return "7bit";
        case TransferEncoding::QuotedPrintable:
            return "quoted-printable";
        case TransferEncoding::Base64:
            break;
        }
        return "base64";
    }

    // RFC 2045 2.7: 7bit for ASCII in short lines, control bytes included but not NUL; else
    // base64 when more than a third of the bytes are control or non-ASCII bytes (line breaks
    // count, tabs do not), quoted-printable otherwise. Counted on the text as given, before its
    // line breaks become CR LF.
    TransferEncoding choose_encoding(std::string_view text)
    {
        std::size_t escaped = 0;
        std::size_t column = 0;
        bool seven_bit = true;
        for (unsigned char c : text) {
            bool line_break = c == '\r' || c == '\n';
            column = line_break ? 0 : column + 1;
            seven_bit = seven_bit && c != 0 && c < 0x80 && column <= seven_bit_line_limit;
            if (c != '\t' && !text::is_ascii_printable(c))
                ++escaped;
        }
        if (seven_bit)
            return TransferEncoding::SevenBit;
        return 3 * escaped > text.size() ? TransferEncoding::Base64
                                         : TransferEncoding::QuotedPrintable;
    }

    void append_quoted_printable_line(std::string& out, std::string_view line)
    {
        std::size_t column = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            unsigned char c = line[i];
            bool last = i + 1 == line.size();
            std::string piece(1, char(c));
            // White space at the end of a line would be lost in transport (RFC 2045 6.7 (3)).
            bool literal = (c == ' ' || c == '\t') ? !last : (c > 0x20 && c < 0x7f && c != '=');
            if (!literal) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "=%02X", c);
                piece = hex;
            }
            // Room stays for the "=" of a soft line break after every piece but the last.
            if (column + piece.size() + (last ? 0 : 1) > encoded_line_limit) {
                out += "=\r\n";
                column = 0;
            }
            out += piece;
            column += piece.size();
        }
    }

    std::string quoted_printable(std::string_view crlf_text)
    {
        std::string out;
        std::size_t start = 0;
        while (true) {
            std::size_t end = crlf_text.find("\r\n", start);
            append_quoted_printable_line(
                out, crlf_text.substr(start, end == crlf_text.npos ? crlf_text.npos : end - start));
            if (end == crlf_text.npos)
                return out;
            out += "\r\n";
            start = end + 2;
        }
    }

    // 57 bytes give one full line of 76 characters.
    constexpr std::size_t bytes_per_line = encoded_line_limit / 4 * 3;

    /// The size of base64_lines for `size` bytes.
    std::size_t base64_lines_size(std::size_t size)
    {
        const std::size_t lines = (size + bytes_per_line - 1) / bytes_per_line;
        return (size + 2) / 3 * 4 + (lines > 0 ? (lines - 1) * 2 : 0);
    }

    // Appended line by line: an attachment is never held a second time as one flat text.
    void append_base64_lines(std::string& out, std::span<const std::uint8_t> data)
    {
        out.reserve(out.size() + base64_lines_size(data.size()));
        for (std::size_t start = 0; start < data.size(); start += bytes_per_line) {
            if (start != 0)
                out += "\r\n";
            out += base64::encode(
                data.subspan(start, std::min(bytes_per_line, data.size() - start)));
        }
    }

    std::string base64_lines(std::span<const std::uint8_t> data)
    {
        std::string out;
        append_base64_lines(out, data);
        return out;
    }

    // The text part's two headers, the blank line and the encoded text.
    std::string text_part(std::string_view text)
    {
        TransferEncoding encoding = choose_encoding(text);
        std::string crlf_text = normalize_line_breaks(text);
        std::string out = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: ";
        out += encoding_name(encoding);
        out += "\r\n\r\n";
        switch (encoding) {
        case TransferEncoding::SevenBit:
            out += crlf_text;
            break;
        case TransferEncoding::QuotedPrintable:
            out += quoted_printable(crlf_text);
            break;
        case TransferEncoding::Base64:
            out += base64_lines(std::span(
                reinterpret_cast<const std::uint8_t*>(crlf_text.data()), crlf_text.size()));
            break;
        }
        return out;
    }

    void append_attachment_part(std::string& out, const OutAttachment& attachment)
    {
        std::vector<Token> disposition { { "", "attachment" } };
        append_filename(disposition, attachment.name);
        out += header("Content-Disposition", disposition);
        out += header("Content-Type",
            media_type_tokens(attachment.content_type)
                .value_or(std::vector<Token> { { "", "application/octet-stream" } }));
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        append_base64_lines(out, attachment.data);
    }

    // 40 letters and digits: never a prefix of a base64 or quoted-printable line's content by
    // chance, and a token, so the parameter needs no quotes.
    std::string random_boundary()
    {
        constexpr std::string_view alphabet
            = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        // 248 is the largest multiple of 62 below 256: rejecting above it keeps every letter
        // equally likely.
        constexpr unsigned accept_below = 248;
        std::string out;
        while (out.size() < boundary_length) {
            for (std::uint8_t byte : rng::bytes(boundary_length)) {
                if (byte < accept_below && out.size() < boundary_length)
                    out += alphabet[byte % alphabet.size()];
            }
        }
        return out;
    }

}

std::string format_date(std::chrono::system_clock::time_point time)
{
    static constexpr std::array<const char*, 7> days
        = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr std::array<const char*, 12> months
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday],
        utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return out;
}

std::string build_message(
    const Composed& message, Form form, std::chrono::system_clock::time_point date)
{
    std::string out = header("From", mailbox_tokens({ message.from }));
    std::string to = message.to ? header("To", mailbox_tokens({ *message.to })) : "";
    std::string subject = header("Subject", unstructured_tokens(message.subject));
    out += form == Form::Sent ? to + subject : subject + to;
    if (!message.cc.empty())
        out += header("Cc", mailbox_tokens(message.cc));
    out += "MIME-Version: 1.0\r\n";
    out += "Date: " + format_date(date) + "\r\n";
    if (form == Form::Draft || message.attachments.empty())
        return out + text_part(message.text);

    std::string boundary = random_boundary();
    out += header("Content-Type", { { "", "multipart/mixed" }, { "; ", "boundary=" + boundary } });
    out += "\r\n--" + boundary + "\r\n";
    out += text_part(message.text);
    // Room for the encoded attachments up front, so that the message is never copied while
    // it grows (attachments are the bulk of it).
    std::size_t encoded = 0;
    for (const OutAttachment& attachment : message.attachments)
        encoded += base64_lines_size(attachment.data.size()) + attachment.name.size() * 4 + 512;
    out.reserve(out.size() + encoded);
    for (const OutAttachment& attachment : message.attachments) {
        out += "\r\n--" + boundary + "\r\n";
        append_attachment_part(out, attachment);
    }
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

}
