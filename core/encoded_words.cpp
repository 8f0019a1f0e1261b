#include "core/encoded_words.h"

#include "core/gmime_init.h"
#include "core/handle.h"

#include <gmime/gmime.h>

namespace encoded_words {

namespace {

    // RFC 2047 section 2: a charset is a token, which excludes controls, space and especials.
    bool is_token_char(char c)
    {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f
            && std::string_view("()<>@,;:\"/[]?.=").find(c) == std::string_view::npos;
    }

    bool is_base64_char(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '+' || c == '/' || c == '=';
    }

    struct BWord {
        std::string_view charset;
        std::string_view payload;
        std::size_t length = 0; ///< of the whole word, "=?" to "?="
    };

    // "=?" charset "?" ("B" / "b") "?" encoded-text "?=" at the start of `text`.
    bool read_b_word(std::string_view text, BWord& word)
    {
        if (text.substr(0, 2) != "=?")
            return false;
        std::size_t i = 2;
        while (i < text.size() && is_token_char(text[i]))
            ++i;
        if (i == 2 || (text.substr(i, 3) != "?B?" && text.substr(i, 3) != "?b?"))
            return false;
        word.charset = text.substr(2, i - 2);
        std::size_t start = i + 3;
        std::size_t end = start;
        while (end < text.size() && is_base64_char(text[end]))
            ++end;
        if (text.substr(end, 2) != "?=")
            return false;
        word.payload = text.substr(start, end - start);
        word.length = end + 2;
        return true;
    }

    // The payload decoded as GMime decodes one word's base64. Senders often leave out the
    // "=" padding, and GMime's decoder drops an unfinished last group of four characters,
    // so a payload without any "=" is padded first.
    std::string base64_bytes(std::string_view payload)
    {
        std::string padded(payload);
        if (payload.find('=') == std::string_view::npos && payload.size() % 4 != 0)
            padded.append(4 - payload.size() % 4, '=');
        std::string bytes(padded.size(), '\0');
        int state = 0;
        guint32 save = 0;
        std::size_t n = g_mime_encoding_base64_decode_step(
            reinterpret_cast<const unsigned char*>(padded.data()), padded.size(),
            reinterpret_cast<unsigned char*>(bytes.data()), &state, &save);
        bytes.resize(n);
        return bytes;
    }

}

std::string decode(std::string_view text)
{
    gmime_init::ensure();
    std::string rewritten;
    rewritten.reserve(text.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size();) {
        BWord word;
        if (text[i] == '=' && read_b_word(text.substr(i), word)) {
            // As a "Q" word, which has no padding, GMime's joining of adjacent words of one
            // charset joins bytes, as it should.
            rewritten += q_word(word.charset, base64_bytes(word.payload));
            i += word.length;
        } else {
            rewritten += text[i++];
        }
    }
    Handle<char, g_free> decoded(g_mime_utils_header_decode_text(nullptr, rewritten.c_str()));
    return decoded ? std::string(decoded.get()) : std::string();
}

std::string q_word(std::string_view charset, std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string word = "=?";
    word += charset;
    word += "?Q?";
    for (unsigned char c : bytes) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word += static_cast<char>(c);
        } else {
            word += '=';
            word += hex[c >> 4];
            word += hex[c & 0x0f];
        }
    }
    return word + "?=";
}

}
