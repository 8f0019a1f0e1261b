#include "core/base64.h"

#include <array>
#include <cstring>

namespace base64 {

namespace {

    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr char pad = '=';
    constexpr std::uint8_t no_symbol = 0xFF;

    std::string invalid_symbol(unsigned char byte, std::size_t offset)
    {
        return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset)
            + ".";
    }

    std::string invalid_length(std::size_t length)
    {
        return "Invalid input length: " + std::to_string(length);
    }

    std::string invalid_last_symbol(unsigned char byte, std::size_t offset)
    {
        return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset)
            + ".";
    }

    const char* const invalid_padding = "Invalid padding";

    constexpr std::array<std::uint8_t, 256> make_values()
    {
        std::array<std::uint8_t, 256> values {};
        for (auto& value : values)
            value = no_symbol;
        for (std::uint8_t i = 0; i < 64; ++i)
            values[static_cast<unsigned char>(alphabet[i])] = i;
        return values;
    }

    constexpr auto values = make_values();

    // One table per position in a group of four, each holding the symbol's six bits already
    // shifted into place, so a whole group is four loads and three ORs. A character outside
    // the alphabet sets bit 24, which no valid group can reach.
    constexpr std::uint32_t bad_group = 1u << 24;

    struct GroupTables {
        std::array<std::uint32_t, 256> at[4];
    };

    constexpr GroupTables make_group_tables()
    {
        GroupTables tables {};
        for (int position = 0; position < 4; ++position) {
            const int shift = 18 - 6 * position;
            for (int c = 0; c < 256; ++c) {
                const std::uint8_t value = values[static_cast<std::size_t>(c)];
                tables.at[position][static_cast<std::size_t>(c)]
                    = value == no_symbol ? bad_group : std::uint32_t { value } << shift;
            }
        }
        return tables;
    }

    constexpr GroupTables group_tables = make_group_tables();

    inline std::uint32_t decode_group(const unsigned char* in)
    {
        return group_tables.at[0][in[0]] | group_tables.at[1][in[1]] | group_tables.at[2][in[2]]
            | group_tables.at[3][in[3]];
    }

    // Every pair of symbols for twelve bits, so a group of three bytes takes two lookups.
    struct PairTable {
        char at[4096][2];
    };

    constexpr PairTable make_pair_table()
    {
        PairTable table {};
        for (int i = 0; i < 4096; ++i) {
            table.at[i][0] = alphabet[i >> 6];
            table.at[i][1] = alphabet[i & 63];
        }
        return table;
    }

    constexpr PairTable pair_table = make_pair_table();

    std::string encode_bytes(const unsigned char* in, std::size_t size)
    {
        std::string out((size + 2) / 3 * 4, pad);
        char* o = out.data();
        std::size_t i = 0;
        for (; i + 3 <= size; i += 3) {
            const std::uint32_t group
                = std::uint32_t { in[i] } << 16 | std::uint32_t { in[i + 1] } << 8 | in[i + 2];
            std::memcpy(o, pair_table.at[group >> 12], 2);
            std::memcpy(o + 2, pair_table.at[group & 0xFFF], 2);
            o += 4;
        }
        const std::size_t rest = size - i;
        if (rest > 0) {
            const std::uint32_t group = std::uint32_t { in[i] } << 16
                | (rest == 2 ? std::uint32_t { in[i + 1] } << 8 : 0);
            std::memcpy(o, pair_table.at[group >> 12], 2);
            if (rest == 2)
                o[2] = alphabet[group >> 6 & 63];
        }
        return out;
    }

}

std::string encode(std::span<const std::uint8_t> bytes)
{
    return encode_bytes(bytes.data(), bytes.size());
}

std::string encode(std::string_view bytes)
{
    return encode_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<std::vector<std::uint8_t>> decode(std::string_view text)
{
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    if (size == 0)
        return std::vector<std::uint8_t> {};

    const std::size_t remainder = size % 4;
    // A stray byte after complete groups (typically a line break) is reported as itself
    // rather than as a length fault; a "=" there belongs to the padding checks below.
    if (remainder == 1 && in[size - 1] != pad && values[in[size - 1]] == no_symbol)
        return fail(invalid_symbol(in[size - 1], size - 1));

    // Every group but the last must be four symbols; the last one (a whole group, or the
    // characters past the last whole group) may carry padding and is checked on its own.
    const std::size_t body = size - (remainder == 0 ? 4 : remainder);
    std::vector<std::uint8_t> out(body / 4 * 3 + 3);
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < body; i += 4) {
        const std::uint32_t group = decode_group(in + i);
        if (group & bad_group) {
            std::size_t at = i;
            while (values[in[at]] != no_symbol)
                ++at;
            return fail(invalid_symbol(in[at], at));
        }
        o[0] = static_cast<std::uint8_t>(group >> 16);
        o[1] = static_cast<std::uint8_t>(group >> 8);
        o[2] = static_cast<std::uint8_t>(group);
        o += 3;
    }

    std::uint32_t morsels[4] = { 0, 0, 0, 0 };
    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    unsigned char last_symbol = 0;
    for (std::size_t at = body; at < size; ++at) {
        const unsigned char c = in[at];
        if (c == pad) {
            // Padding can only follow at least two symbols of a group.
            if (at - body < 2)
                return fail(invalid_symbol(c, at));
            if (padding == 0)
                first_padding = at;
            ++padding;
            continue;
        }
        if (padding > 0)
            return fail(invalid_symbol(pad, first_padding));
        if (values[c] == no_symbol)
            return fail(invalid_symbol(c, at));
        morsels[symbols++] = values[c];
        last_symbol = c;
    }
    if (symbols < 2)
        return fail(invalid_length(body + symbols));
    if ((symbols + padding) % 4 != 0)
        return fail(invalid_padding);

    const std::size_t tail_bytes = symbols * 6 / 8;
    const std::uint32_t group = morsels[0] << 18 | morsels[1] << 12 | morsels[2] << 6 | morsels[3];
    if (group & (0xFFFFFFu >> (tail_bytes * 8)))
        return fail(invalid_last_symbol(last_symbol, body + symbols - 1));
    for (std::size_t k = 0; k < tail_bytes; ++k)
        *o++ = static_cast<std::uint8_t>(group >> (16 - 8 * k));
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}
