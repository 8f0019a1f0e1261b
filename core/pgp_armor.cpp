/*
 * Turns armored text into checked bytes and bytes back into armor. Reading runs in two steps: the
 * header step finds the label and the offset and number of the next line, and the body step
 * resumes there, feeds line after line to a Base64 decoder, then demands the footer and compares
 * the checksum if there is one. Writing uses the same CRC, so its output passes the reader's
 * check. Line reading works on views into the caller's text, which must outlive the call.
 */
#include "core/pgp_armor.h"

#include "core/base64.h"

#include <array>
#include <exception>
#include <optional>

namespace pgp {

namespace {

    constexpr std::string_view text_no_header = "invalid armor: no header line";
    constexpr std::string_view text_no_footer = "invalid armor: no matching footer line";
    constexpr std::string_view text_bad_base64 = "invalid armor: bad Base64 in line ";
    constexpr std::string_view text_bad_checksum = "invalid armor: bad checksum line";
    constexpr std::string_view text_checksum_mismatch = "invalid armor: checksum mismatch";

    // Gives -1 for every character outside the alphabet; feed deals with "=" before asking here.
    int base64_value(char c)
    {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    }

    // Armor's Base64 comes in lines and may lack its padding, so it is decoded here rather than
    // by the strict codec; "=" padding may only close the data.
    class Base64Decoder {
    public:
        // Group and padding state carry over between calls, so a group of four may be split across
        // lines. An empty chunk changes nothing.
        bool feed(std::string_view chunk)
        {
            for (char c : chunk) {
                if (m_closed)
                    return false;
                if (c == '=') {
                    if (m_count < 2)
                        return false;
                    // The group closes once characters and padding make four: "QQ==" is 2 + 2,
                    // "QUI=" is 3 + 1. After that any further character is refused.
                    if (m_count + ++m_padding == 4)
                        close();
                    continue;
                }
                const int value = base64_value(c);
                if (value < 0 || m_padding > 0)
                    return false;
                m_group = m_group << 6 | static_cast<std::uint32_t>(value);
                if (++m_count == 4) {
                    for (int shift = 16; shift >= 0; shift -= 8)
                        m_data.push_back(static_cast<std::uint8_t>(m_group >> shift));
                    m_count = 0;
                    m_group = 0;
                }
            }
            return true;
        }

        // Missing padding is tolerated; a lone trailing character or half padding is not.
        bool finish()
        {
            // Nothing is pending: the padding closed the last group, or the data ended on a full
            // one.
            if (m_closed || m_count == 0)
                return true;
            // A single character holds 6 bits, too few for a byte.
            if (m_count == 1 || m_padding > 0)
                return false;
            close();
            return true;
        }

        // Call only after finish has succeeded; until then a last partial group is not in the
        // data.
        wiping::Bytes take() { return std::move(m_data); }

    private:
        void close()
        {
            // Moves the partial group to the top of 24 bits, as if zeros filled it. "QQ" is 16 <<
            // 6 | 16 = 0x410, shifted by 12 gives 0x410000, and the one byte written is 0x41.
            m_group <<= 6 * (4 - m_count);
            for (int k = 0; k < m_count - 1; ++k)
                m_data.push_back(static_cast<std::uint8_t>(m_group >> (16 - 8 * k)));
            m_closed = true;
        }

        wiping::Bytes m_data;
        std::uint32_t m_group = 0;
        int m_count = 0;
        int m_padding = 0;
        bool m_closed = false;
    };

    // The checksum of RFC 4880 section 6.1. Empty data gives the start value 0xB704CE, which armor
    // shows as "=twTO".
    std::uint32_t crc24(std::span<const std::uint8_t> data)
    {
        std::uint32_t crc = 0xB704CE;
        for (auto byte : data) {
            crc ^= std::uint32_t { byte } << 16;
            for (int bit = 0; bit < 8; ++bit) {
                crc <<= 1;
                // Bit 24 of the constant cancels the bit just shifted out, so the register stays
                // within 24 bits.
                if (crc & 0x1000000)
                    crc ^= 0x1864CFB;
            }
        }
        return crc & 0xFFFFFF;
    }

    // Lines of a text without their line end (LF or CRLF) and trailing blanks.
    class Lines {
    public:
        Lines(std::string_view text, std::size_t pos, std::size_t number)
            : m_text(text)
            , m_pos(pos)
            , m_number(number)
        {
        }

        std::optional<std::string_view> next()
        {
            if (m_pos >= m_text.size())
                return std::nullopt;
            std::size_t end = m_text.find('\n', m_pos);
            if (end == std::string_view::npos)
                end = m_text.size();
            std::string_view line = m_text.substr(m_pos, end - m_pos);
            // May land one past the end of the text when the last line has no line feed; the check
            // at the top of next covers that.
            m_pos = end + 1;
            ++m_number;
            while (
                !line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            return line;
        }

        std::size_t number() const { return m_number; }
        std::size_t position() const { return m_pos; }

    private:
        std::string_view m_text;
        std::size_t m_pos;
        std::size_t m_number;
    };

}

Result<ArmorHeader> read_armor_header(std::string_view text)
{
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    Lines lines(text, 0, 0);
    while (auto line = lines.next()) {
        // The strict ">" demands a label of at least one character and keeps prefix and suffix
        // from overlapping.
        if (line->size() > begin.size() + dashes.size() && line->starts_with(begin)
            && line->ends_with(dashes)) {
            line->remove_prefix(begin.size());
            line->remove_suffix(dashes.size());
            return ArmorHeader { std::string(*line), lines.position(), lines.number() };
        }
    }
    return fail(text_no_header);
}

// Has no catch of its own, unlike read_armor, so an allocation failure leaves it as an exception.
Result<wiping::Bytes> read_armor_body(std::string_view text, const ArmorHeader& header)
{
    Lines lines(text, header.body_start, header.line_number);
    const std::string footer = "-----END " + header.label + "-----";
    auto line = lines.next();
    // Armor headers ("Version: …", "Comment: …") carry nothing we use; Base64 has no colon.
    while (line && line->find(':') != std::string_view::npos)
        line = lines.next();
    Base64Decoder decoder;
    std::optional<std::string_view> checksum;
    for (; line && !line->starts_with("-----"); line = lines.next()) {
        // Cannot be mistaken for data: a group takes at most two "=", and nothing may follow them.
        // The line after the checksum must already be the footer.
        if (line->size() == 5 && line->front() == '=') {
            checksum = line->substr(1);
            line = lines.next();
            break;
        }
        if (!decoder.feed(*line))
            return fail(std::string(text_bad_base64) + std::to_string(lines.number()));
    }
    if (!decoder.finish())
        return fail(std::string(text_bad_base64) + std::to_string(lines.number()));
    // Also reached when the text ends early; the label must equal the header's exactly.
    if (!line || *line != footer)
        return fail(text_no_footer);
    wiping::Bytes data = decoder.take();
    if (checksum) {
        Base64Decoder crc;
        if (!crc.feed(*checksum) || !crc.finish())
            return fail(text_bad_checksum);
        const wiping::Bytes sum = crc.take();
        if (sum.size() != 3)
            return fail(text_bad_checksum);
        const std::uint32_t expected
            = std::uint32_t { sum[0] } << 16 | std::uint32_t { sum[1] } << 8 | sum[2];
        if (expected != crc24(data))
            return fail(text_checksum_mismatch);
    }
    return data;
}

Result<ArmorBlock> read_armor(std::string_view text)
{
    // Keeps an allocation failure inside the module, as its other operations do.
    try {
        auto header = TRY(read_armor_header(text));
        const wiping::Bytes data = TRY(read_armor_body(text, header));
        // Copies into an ordinary vector; callers that need the wiping buffer use the two steps
        // directly.
        return ArmorBlock { std::move(header.label), { data.begin(), data.end() } };
    } catch (...) {
        return failure_of_exception();
    }
}

std::string write_armor(std::string_view label, std::span<const std::uint8_t> data)
{
    constexpr std::size_t line_length = 64;
    std::string body = base64::encode(data);
    // The fixed parts take 39 characters and a last partial line one more line feed, so 48 is
    // enough.
    std::string text;
    // Sized once, so that growing leaves no copies of a secret key behind.
    text.reserve(body.size() + body.size() / line_length + 2 * label.size() + 48);
    text = "-----BEGIN ";
    text.append(label);
    text += "-----\n\n";
    for (std::size_t at = 0; at < body.size(); at += line_length) {
        text.append(body, at, line_length);
        text += '\n';
    }
    const std::uint32_t crc = crc24(data);
    const std::array<std::uint8_t, 3> sum { static_cast<std::uint8_t>(crc >> 16),
        static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc) };
    text += '=';
    // Three bytes encode to four characters without padding, giving the five-character line the
    // reader looks for.
    text += base64::encode(sum);
    text += "\n-----END ";
    text.append(label);
    text += "-----\n";
    // The encoded body reveals the data as much as the data itself, so it is wiped before its
    // memory is released. The returned text is left to the caller.
    OPENSSL_cleanse(body.data(), body.size());
    return text;
}

}
