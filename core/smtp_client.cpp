#include "core/smtp_client.h"

#include "core/base64.h"
#include "core/imap_client.h"
#include "core/pgp.h"
#include "core/rng.h"
#include "core/tls.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <ctime>

namespace smtp_client {

namespace {

    namespace texts {
        constexpr const char* missing_parts = "Missing domain or user";
        constexpr const char* unbalanced_bracket = "Unbalanced angle bracket";
        constexpr const char* invalid_user = "Invalid email user";
        constexpr const char* invalid_domain = "Invalid email domain";
        constexpr const char* invalid_input = "Invalid input";
        constexpr const char* bad_recipient = "Ungültige Empfängeradresse: ";
        constexpr const char* no_recipient_key
            = "Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden";
        constexpr const char* no_destination = "missing destination address, invalid envelope";
        constexpr const char* no_starttls = "STARTTLS is not supported on this server";
        constexpr const char* no_mechanism = "No compatible authentication mechanism was found";
        constexpr const char* connection_closed = "Connection closed by the SMTP server";
        constexpr const char* invalid_reply = "Invalid SMTP response";
        constexpr const char* invalid_command = "Invalid character in SMTP command";
        constexpr const char* not_encrypted = "Refusing to authenticate without TLS";
    }

    // RFC 5322 recommends 78 characters per header line; encoded words keep to it.
    constexpr std::size_t header_line_limit = 78;
    // RFC 5322 2.1.1: the hard limit of a line without its CR LF.
    constexpr std::size_t seven_bit_line_limit = 998;
    // RFC 2045 6.7 and 6.8: encoded lines of at most 76 characters.
    constexpr std::size_t encoded_line_limit = 76;
    constexpr std::size_t boundary_length = 40;
    // RFC 5321 4.5.3.1.1
    constexpr std::size_t local_part_limit = 64;
    // RFC 1035 2.3.4
    constexpr std::size_t domain_limit = 253;
    constexpr std::size_t label_limit = 63;

    bool is_ascii_alnum(unsigned char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    bool is_printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

    bool is_one_of(unsigned char c, std::string_view set) { return set.find(char(c)) != set.npos; }

    // atext (RFC 5322 3.2.3)
    bool is_atext(unsigned char c)
    {
        return is_ascii_alnum(c) || is_one_of(c, "!#$%&'*+-/=?^_`{|}~");
    }

    // token (RFC 2045 5.1)
    bool is_token_char(unsigned char c)
    {
        return c > 0x20 && c < 0x7f && !is_one_of(c, "()<>@,;:\\\"/[]?=");
    }

    // attribute-char (RFC 2231 7)
    bool is_attribute_char(unsigned char c) { return is_token_char(c) && !is_one_of(c, "*'%"); }

    template <class Predicate> bool all_of(std::string_view text, Predicate predicate)
    {
        for (unsigned char c : text) {
            if (!predicate(c))
                return false;
        }
        return true;
    }

    // dot-atom-text (RFC 5322 3.2.3)
    bool is_dot_atom(std::string_view text)
    {
        bool after_dot = true;
        for (unsigned char c : text) {
            if (c == '.') {
                if (after_dot)
                    return false;
                after_dot = true;
            } else if (is_atext(c)) {
                after_dot = false;
            } else {
                return false;
            }
        }
        return !after_dot;
    }

    // quoted-string without folding white space: printable ASCII, quoted-pairs for '"' and '\'.
    bool is_quoted_string(std::string_view text)
    {
        if (text.size() < 2 || text.front() != '"' || text.back() != '"')
            return false;
        std::string_view inner = text.substr(1, text.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            unsigned char c = inner[i];
            if (c == '\\') {
                if (++i == inner.size() || !is_printable(inner[i]))
                    return false;
            } else if (c == '"' || !is_printable(c)) {
                return false;
            }
        }
        return true;
    }

    // local-part = dot-atom / quoted-string, ASCII only: without SMTPUTF8 nothing else can be
    // carried in the envelope or in a header.
    bool is_local_part(std::string_view text)
    {
        return text.size() <= local_part_limit && (is_dot_atom(text) || is_quoted_string(text));
    }

    bool is_domain_literal(std::string_view text)
    {
        if (text.size() < 2 || text.back() != ']')
            return false;
        std::string inner(text.substr(1, text.size() - 2));
        std::array<unsigned char, 16> scratch {};
        constexpr std::string_view v6_tag = "IPv6:";
        if (inner.size() > v6_tag.size() && inner.compare(0, v6_tag.size(), v6_tag) == 0)
            return inet_pton(AF_INET6, inner.c_str() + v6_tag.size(), scratch.data()) == 1;
        return inet_pton(AF_INET, inner.c_str(), scratch.data()) == 1;
    }

    // A host name of letters, digits and hyphens (RFC 1123 2.1), or an address literal.
    bool is_domain(std::string_view text)
    {
        if (text.empty() || text.size() > domain_limit)
            return false;
        if (text.front() == '[')
            return is_domain_literal(text);
        std::size_t start = 0;
        while (true) {
            std::size_t end = text.find('.', start);
            std::string_view label = text.substr(start, end == text.npos ? text.npos : end - start);
            if (label.empty() || label.size() > label_limit || label.front() == '-'
                || label.back() == '-'
                || !all_of(label, [](unsigned char c) { return is_ascii_alnum(c) || c == '-'; }))
                return false;
            if (end == text.npos)
                return true;
            start = end + 1;
        }
    }

    bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

    std::string_view trim_blanks(std::string_view text)
    {
        while (!text.empty() && is_blank(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && is_blank(text.back()))
            text.remove_suffix(1);
        return text;
    }

    // The quoted display name at the start of `text`, unescaped, and the rest after it.
    std::optional<std::pair<std::string, std::string_view>> read_quoted_name(std::string_view text)
    {
        std::string name;
        for (std::size_t i = 1; i < text.size(); ++i) {
            char c = text[i];
            if (c == '"')
                return std::pair { std::move(name), text.substr(i + 1) };
            if (c == '\\' && i + 1 < text.size())
                c = text[++i];
            name += c;
        }
        return std::nullopt;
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

    // RFC 2047 "B" encoded words of at most 39 bytes each (64 characters, so that even the first
    // word fits on the header's first line), never splitting a UTF-8 sequence.
    void append_encoded_words(
        std::vector<Token>& tokens, std::string_view separator, std::string_view text)
    {
        constexpr std::size_t chunk_bytes = 39;
        while (!text.empty()) {
            std::size_t size = std::min(chunk_bytes, text.size());
            for (std::size_t back = 0;
                 back < 3 && size < text.size() && size > 1 && is_utf8_continuation(text[size]);
                 ++back)
                --size;
            tokens.push_back(
                { separator, "=?utf-8?B?" + base64::encode(text.substr(0, size)) + "?=" });
            separator = " ";
            text.remove_prefix(size);
        }
    }

    // Raw text could be misread as an encoded word (RFC 2047 6.1) or lose its outer blanks.
    bool needs_encoding(std::string_view text)
    {
        return !all_of(text, is_printable) || text.find("=?") != text.npos || text.empty()
            || text.front() == ' ' || text.back() == ' ';
    }

    std::vector<std::string_view> split_spaces(std::string_view text)
    {
        std::vector<std::string_view> words;
        std::size_t start = 0;
        while (true) {
            std::size_t end = text.find(' ', start);
            words.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
            if (end == text.npos)
                return words;
            start = end + 1;
        }
    }

    // A word or quoted-string longer than this could not be folded onto a line of its own.
    constexpr std::size_t longest_raw_word = header_line_limit - 10;

    // display-name = phrase: atoms when the name is atoms between single spaces, else one
    // quoted-string, else encoded words.
    void append_phrase(
        std::vector<Token>& tokens, std::string_view separator, std::string_view name)
    {
        std::vector<std::string_view> words = split_spaces(name);
        bool atoms = true;
        for (std::string_view word : words)
            atoms = atoms && !word.empty() && word.size() <= longest_raw_word
                && all_of(word, is_atext);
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
        std::vector<std::string_view> words = split_spaces(text);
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
            while (pos < text.size() && is_blank(text[pos]))
                ++pos;
        };
        auto read_token = [&] {
            std::size_t start = pos;
            while (pos < text.size() && is_token_char(text[pos]))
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
                value = read_quoted_name(text.substr(start))->first;
                ++pos;
            } else {
                value = read_token();
                if (value.empty())
                    return std::nullopt;
            }
            skip_blanks();
            bool plain = all_of(value, is_token_char) && !value.empty();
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
        if (name.size() <= plain_limit && all_of(name, is_printable)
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
            if (c != '\t' && !is_printable(c))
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

    std::string base64_lines(std::span<const std::uint8_t> data)
    {
        std::string flat = base64::encode(data);
        std::string out;
        for (std::size_t start = 0; start < flat.size(); start += encoded_line_limit) {
            if (start != 0)
                out += "\r\n";
            out.append(flat, start, encoded_line_limit);
        }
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

    std::string attachment_part(const OutAttachment& attachment)
    {
        std::vector<Token> disposition { { "", "attachment" } };
        append_filename(disposition, attachment.name);
        std::string out = header("Content-Disposition", disposition);
        out += header("Content-Type",
            media_type_tokens(attachment.content_type)
                .value_or(std::vector<Token> { { "", "application/octet-stream" } }));
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        out += base64_lines(attachment.data);
        return out;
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

    // Unicode White_Space, for trimming what the user typed.
    bool is_white_space(char32_t c)
    {
        return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
            || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f
            || c == 0x205f || c == 0x3000;
    }

    // The code point starting at `pos` and its length; a broken sequence counts as one byte
    // that is not white space.
    std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos)
    {
        unsigned char lead = text[pos];
        std::size_t length = lead < 0x80 ? 1
            : (lead >> 5) == 0x6         ? 2
            : (lead >> 4) == 0xe         ? 3
            : (lead >> 3) == 0x1e        ? 4
                                         : 0;
        if (length == 0 || pos + length > text.size())
            return { 0xfffd, 1 };
        char32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t i = 1; i < length; ++i) {
            if (!is_utf8_continuation(text[pos + i]))
                return { 0xfffd, 1 };
            code = (code << 6) | (text[pos + i] & 0x3f);
        }
        return { code, length };
    }

    std::string_view trim_white(std::string_view text)
    {
        while (!text.empty()) {
            auto [code, length] = decode_utf8(text, 0);
            if (!is_white_space(code))
                break;
            text.remove_prefix(length);
        }
        while (!text.empty()) {
            std::size_t start = text.size() - 1;
            while (start > 0 && text.size() - start < 4 && is_utf8_continuation(text[start]))
                --start;
            auto [code, length] = decode_utf8(text, start);
            if (start + length != text.size() || !is_white_space(code))
                break;
            text.remove_suffix(length);
        }
        return text;
    }

    bool is_blank_text(std::string_view text) { return trim_white(text).empty(); }

    // The account's address with its label as display name unless the label is blank; the
    // label is used as stored.
    Result<Mailbox> sender(const accounts::Account& account)
    {
        Mailbox from;
        from.address = TRY(parse_address(account.address));
        if (!is_blank_text(account.label))
            from.name = account.label;
        return from;
    }

    std::vector<Mailbox> parse_each(const std::vector<std::string>& texts)
    {
        std::vector<Mailbox> out;
        for (const std::string& text : texts) {
            if (Result<Mailbox> mailbox = parse_mailbox(trim_white(text)))
                out.push_back(std::move(*mailbox));
        }
        return out;
    }

    // RFC 5321 4.5.2: a leading "." is doubled, so no line of the message can end DATA; every
    // line ends with CR LF (a bare CR or LF too, so no server can read one as a line end of its
    // own), and the last line is ended before the closing ".".
    std::string data_block(std::string_view message)
    {
        std::string out;
        out.reserve(message.size() + message.size() / 64 + 8);
        bool line_start = true;
        for (std::size_t i = 0; i < message.size(); ++i) {
            char c = message[i];
            if (line_start && c == '.')
                out += '.';
            if (c == '\r' || c == '\n') {
                if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
                    ++i;
                out += "\r\n";
                line_start = true;
            } else {
                out += c;
                line_start = false;
            }
        }
        if (!line_start)
            out += "\r\n";
        out += ".\r\n";
        return out;
    }

    // Every read and write (the TLS handshake included) gives up after 60 seconds.
    constexpr std::chrono::seconds smtp_timeout { 60 };
    // A reply of more lines than this is not an SMTP server talking.
    constexpr std::size_t reply_line_limit = 512;

    struct Reply {
        int code = 0;
        std::vector<std::string> lines;
    };

    // Reply-line = *( Reply-code "-" [ textstring ] CRLF ) Reply-code [ SP textstring ] CRLF
    // (RFC 5321 4.2); every line carries the same code.
    Result<Reply> read_reply(tls::Connection& connection)
    {
        Reply reply;
        while (reply.lines.size() < reply_line_limit) {
            std::optional<std::string> line = TRY(connection.read_line());
            if (!line)
                return fail(texts::connection_closed);
            if (line->size() < 3
                || !all_of(std::string_view(*line).substr(0, 3),
                    [](unsigned char c) { return c >= '0' && c <= '9'; }))
                return fail(texts::invalid_reply);
            int code = std::stoi(line->substr(0, 3));
            char mark = line->size() > 3 ? (*line)[3] : ' ';
            if ((mark != ' ' && mark != '-') || code < 200 || code > 599
                || (!reply.lines.empty() && code != reply.code))
                return fail(texts::invalid_reply);
            reply.code = code;
            reply.lines.push_back(line->size() > 4 ? line->substr(4) : "");
            if (mark == ' ')
                return reply;
        }
        return fail(texts::invalid_reply);
    }

    // "permanent error (550): 5.1.1 Mailbox unavailable": the kind, the code and the server's
    // text, its lines joined by spaces.
    std::string refusal_text(const Reply& reply)
    {
        int kind = reply.code / 100;
        std::string out = kind == 4 ? "transient error ("
            : kind == 5             ? "permanent error ("
                                    : "unexpected reply (";
        out += std::to_string(reply.code) + "):";
        for (const std::string& line : reply.lines)
            out += " " + line;
        return out;
    }

    // One SMTP connection, and whether it still carries the dialogue: every line went out and
    // the server answered each one, a refusal included; nothing broke, timed out or came garbled.
    class Dialogue {
    public:
        explicit Dialogue(tls::Connection connection)
            : m_connection(std::move(connection))
        {
        }

        // The reply, when its first digit is `expected` (2 completed, 3 go on).
        Result<Reply> expect(int expected)
        {
            Result<Reply> reply = read_reply(m_connection);
            if (!reply) {
                m_intact = false;
                return fail(reply.error());
            }
            if (reply->code / 100 != expected)
                return fail(refusal_text(*reply));
            return reply;
        }

        Result<void> write(std::string_view data)
        {
            Result<void> written = m_connection.write_all(data);
            m_intact = m_intact && written;
            return written;
        }

        Result<Reply> command(std::string_view line, int expected)
        {
            if (!all_of(line, is_printable))
                return fail(texts::invalid_command);
            TRY(write(std::string(line) + "\r\n"));
            return expect(expected);
        }

        Result<void> start_tls(const std::string& host)
        {
            Result<void> started = m_connection.start_tls(host);
            m_intact = m_intact && started;
            return started;
        }

        bool is_tls() const { return m_connection.is_tls(); }

        // RFC 5321 4.1.1.10: the channel is closed only after QUIT, whose answer changes nothing.
        // Never in clear (nothing but EHLO and STARTTLS goes out before TLS), and not on a
        // connection that broke or went silent, where it could only wait out another time-out.
        void quit()
        {
            if (m_intact && m_connection.is_tls() && m_connection.write_all("QUIT\r\n"))
                (void)read_reply(m_connection);
        }

    private:
        tls::Connection m_connection;
        bool m_intact = true;
    };

    struct Extensions {
        bool starttls = false;
        bool plain = false;
        bool login = false;
    };

    std::string upper(std::string_view text)
    {
        std::string out(text);
        for (char& c : out)
            c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        return out;
    }

    // ehlo-line = ehlo-keyword *( SP ehlo-param ) (RFC 5321 4.1.1.1), after the greeting line;
    // AUTH lists its mechanisms (RFC 4954 3), also in the older "AUTH=" spelling.
    Extensions read_extensions(const Reply& ehlo)
    {
        Extensions out;
        for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
            std::vector<std::string_view> words = split_spaces(ehlo.lines[i]);
            std::string keyword = upper(words.front());
            if (keyword == "STARTTLS")
                out.starttls = true;
            if (keyword.rfind("AUTH=", 0) == 0)
                words.front().remove_prefix(5);
            else if (keyword == "AUTH")
                words.erase(words.begin());
            else
                continue;
            for (std::string_view mechanism : words) {
                out.plain = out.plain || upper(mechanism) == "PLAIN";
                out.login = out.login || upper(mechanism) == "LOGIN";
            }
        }
        return out;
    }

    Result<void> authenticate(
        Dialogue& dialogue, const Extensions& extensions, const accounts::Auth& auth)
    {
        // Only ever over TLS: implicit, or after STARTTLS.
        if (!dialogue.is_tls())
            return fail(texts::not_encrypted);
        if (extensions.plain) {
            // RFC 4616: an empty authorisation identity, the user, the password.
            std::string credentials = std::string(1, '\0') + auth.user + '\0' + auth.pass;
            TRY(dialogue.command("AUTH PLAIN " + base64::encode(credentials), 2));
            return {};
        }
        if (!extensions.login)
            return fail(texts::no_mechanism);
        TRY(dialogue.command("AUTH LOGIN", 3));
        TRY(dialogue.command(base64::encode(auth.user), 3));
        TRY(dialogue.command(base64::encode(auth.pass), 2));
        return {};
    }

    // Greeting, EHLO, STARTTLS and EHLO again unless the connection is TLS from the start,
    // AUTH, MAIL, RCPT per recipient, DATA.
    Result<void> transaction(Dialogue& dialogue, const accounts::Account& account,
        const Address& sender_address, const std::vector<Address>& recipients,
        std::string_view message)
    {
        TRY(dialogue.expect(2));
        Reply ehlo = TRY(dialogue.command("EHLO localhost", 2));
        if (!account.smtp.secure) {
            // Nothing but this exchange and STARTTLS goes out in clear.
            if (!read_extensions(ehlo).starttls)
                return fail(texts::no_starttls);
            TRY(dialogue.command("STARTTLS", 2));
            // start_tls drops whatever the server sent in clear after its answer, so nothing it
            // pushed ahead can pass for a reply inside TLS (RFC 3207 6); the extensions are
            // asked afresh.
            TRY(dialogue.start_tls(account.smtp.host));
            ehlo = TRY(dialogue.command("EHLO localhost", 2));
        }
        TRY(authenticate(dialogue, read_extensions(ehlo), account.auth));
        TRY(dialogue.command("MAIL FROM:<" + sender_address.text() + ">", 2));
        for (const Address& recipient : recipients)
            TRY(dialogue.command("RCPT TO:<" + recipient.text() + ">", 2));
        TRY(dialogue.command("DATA", 3));
        TRY(dialogue.write(data_block(message)));
        TRY(dialogue.expect(2));
        return {};
    }

    // One submission (RFC 5321 3.3) on a connection of its own, ended with QUIT whether the
    // message was accepted or refused.
    Result<void> submit(const accounts::Account& account, const Address& sender_address,
        const std::vector<Address>& recipients, std::string_view message)
    {
        const accounts::HostPort& server = account.smtp;
        Dialogue dialogue(
            TRY(server.secure ? tls::connect(server.host, server.port, smtp_timeout, smtp_timeout)
                              : tls::Connection::open_plain(
                                  server.host, server.port, smtp_timeout, smtp_timeout)));
        Result<void> done = transaction(dialogue, account, sender_address, recipients, message);
        dialogue.quit();
        return done;
    }

    std::string with_signature(std::string body, const std::string& signature)
    {
        if (!is_blank_text(signature))
            body += "\n\n" + signature;
        return body;
    }

}

std::string Address::text() const { return user + "@" + domain; }

Result<Address> parse_address(std::string_view text)
{
    std::size_t at = text.rfind('@');
    if (at == text.npos)
        return fail(texts::missing_parts);
    std::size_t open = text.find('<');
    if (open != text.npos && text.find('>', open) == text.npos)
        return fail(texts::unbalanced_bracket);
    std::string_view user = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    if (!is_local_part(user))
        return fail(texts::invalid_user);
    if (!is_domain(domain))
        return fail(texts::invalid_domain);
    return Address { std::string(user), std::string(domain) };
}

Result<Mailbox> parse_mailbox(std::string_view text)
{
    text = trim_blanks(text);
    if (text.find('@') == text.npos)
        return fail(texts::missing_parts);
    Mailbox mailbox;
    std::string_view rest;
    if (text.front() == '"') {
        auto quoted = read_quoted_name(text);
        if (!quoted)
            return fail(texts::invalid_input);
        // A quoted local part: a bare address, not a display name.
        if (!quoted->second.empty() && quoted->second.front() == '@') {
            mailbox.address = TRY(parse_address(text));
            return mailbox;
        }
        rest = trim_blanks(quoted->second);
        if (rest.empty() || rest.front() != '<')
            return fail(texts::invalid_input);
        if (!quoted->first.empty())
            mailbox.name = std::move(quoted->first);
    } else {
        std::size_t open = text.find('<');
        if (open == text.npos) {
            if (text.find('>') != text.npos)
                return fail(texts::invalid_input);
            mailbox.address = TRY(parse_address(text));
            return mailbox;
        }
        std::string_view name = trim_blanks(text.substr(0, open));
        if (!name.empty())
            mailbox.name = std::string(name);
        rest = text.substr(open);
    }
    std::size_t close = rest.rfind('>');
    if (close == rest.npos)
        return fail(texts::unbalanced_bracket);
    if (close + 1 != rest.size())
        return fail(texts::invalid_input);
    mailbox.address = TRY(parse_address(trim_blanks(rest.substr(1, close - 1))));
    return mailbox;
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
    for (const OutAttachment& attachment : message.attachments) {
        out += "\r\n--" + boundary + "\r\n";
        out += attachment_part(attachment);
    }
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

Result<SendResult> send_mail(const accounts::Account& account, Outgoing message)
{
    Composed composed;
    composed.from = TRY(sender(account));
    Result<Mailbox> to = parse_mailbox(trim_white(message.to));
    if (!to)
        return fail(texts::bad_recipient + message.to);
    composed.to = std::move(*to);
    composed.text = with_signature(std::move(message.body), account.signature);
    if (message.encrypt) {
        if (!message.recipient_key)
            return fail(texts::no_recipient_key);
        const std::vector<std::string> keys { *message.recipient_key };
        composed.text = TRY(pgp::encrypt_for(composed.text, keys));
    }
    composed.subject = std::move(message.subject);
    composed.cc = parse_each(message.cc);
    std::vector<Mailbox> bcc = parse_each(message.bcc);
    composed.attachments = std::move(message.attachments);

    std::vector<Address> recipients { composed.to->address };
    for (const std::vector<Mailbox>* list : { &composed.cc, &bcc }) {
        for (const Mailbox& mailbox : *list)
            recipients.push_back(mailbox.address);
    }
    std::string bytes = build_message(composed, Form::Sent, std::chrono::system_clock::now());
    TRY(submit(account, composed.from.address, recipients, bytes));
    // The mail is sent; a missing copy in the sent folder does not undo that.
    if (!accounts::is_pop3(account))
        (void)imap_client::append_to_role(account, "sent", bytes);
    return SendResult { true, message.encrypt };
}

Result<std::string> build_draft(const accounts::Account& account, std::string_view to,
    const std::vector<std::string>& cc, std::string_view subject, std::string_view body)
{
    Composed composed;
    composed.from = TRY(sender(account));
    if (Result<Mailbox> mailbox = parse_mailbox(trim_white(to)))
        composed.to = std::move(*mailbox);
    composed.cc = parse_each(cc);
    if (!composed.to && composed.cc.empty())
        return fail(texts::no_destination);
    composed.subject = subject;
    composed.text = body;
    return build_message(composed, Form::Draft, std::chrono::system_clock::now());
}

}
