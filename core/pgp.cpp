#include "core/pgp.h"

#include "core/handle.h"
#include "core/pgp_armor.h"
#include "core/text.h"
#include "core/utf8.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

namespace pgp {

namespace {

    constexpr std::string_view text_no_recipient = "Kein Empfänger-Schlüssel angegeben";
    constexpr std::string_view text_no_subkey
        = "Empfängerschlüssel hat keinen Verschlüsselungs-Subkey";
    constexpr std::string_view text_no_packet = "no matching packet found";
    constexpr std::string_view text_unexpected_block = "unexpected block type: ";
    constexpr std::string_view text_not_openpgp = "not an OpenPGP armor block: ";
    constexpr std::string_view text_bad_packet = "malformed packet at offset ";
    constexpr std::string_view text_not_encrypted = "message is not encrypted";
    constexpr std::string_view text_no_integrity = "message is not integrity protected";
    constexpr std::string_view text_too_large = "decrypted message is larger than 64 MiB";
    constexpr std::string_view text_self_check = "generated key does not verify";
    constexpr std::string_view text_crypto = "crypto library failure";
    constexpr std::string_view text_utf8_invalid = "invalid utf-8 sequence of ";
    constexpr std::string_view text_utf8_incomplete = "incomplete utf-8 byte sequence from index ";

    constexpr std::string_view label_public = "PGP PUBLIC KEY BLOCK";
    constexpr std::string_view label_secret = "PGP PRIVATE KEY BLOCK";
    constexpr std::string_view label_message = "PGP MESSAGE";
    constexpr std::string_view label_file = "PGP ARMORED FILE";

    // RFC 4880 section 4.3 packet tags.
    constexpr int tag_signature = 2;
    constexpr int tag_secret_key = 5;
    constexpr int tag_public_key = 6;
    constexpr int tag_secret_subkey = 7;
    constexpr int tag_user_id = 13;
    constexpr int tag_public_subkey = 14;

    constexpr std::uint8_t sig_positive_certification = 0x13;
    constexpr std::uint8_t sig_subkey_binding = 0x18;
    constexpr std::uint8_t alg_eddsa = 22;
    constexpr std::uint8_t hash_sha256 = 8;
    constexpr std::uint8_t subpacket_creation_time = 2;
    constexpr std::uint8_t subpacket_issuer = 16;
    constexpr std::uint8_t subpacket_key_flags = 27;
    constexpr std::uint8_t subpacket_features = 30;
    constexpr std::uint8_t subpacket_issuer_fingerprint = 33;
    constexpr std::uint8_t flags_certify_sign = 0x03;
    constexpr std::uint8_t flags_encrypt = 0x0C;
    constexpr std::uint8_t feature_mdc = 0x01;

    // Length-prefixed OID 1.3.6.1.4.1.11591.15.1 (Ed25519, legacy EdDSA).
    constexpr std::array<std::uint8_t, 10> oid_ed25519
        = { 9, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01 };

    // Packets of secret keys pass through these buffers.
    using Bytes = wiping::Bytes;
    using ByteView = std::span<const std::uint8_t>;

    // ---- RNP handles

    using Ffi = Handle<rnp_ffi_st, rnp_ffi_destroy>;
    using Input = Handle<rnp_input_st, rnp_input_destroy>;
    using Output = Handle<rnp_output_st, rnp_output_destroy>;
    using GenerateOp = Handle<rnp_op_generate_st, rnp_op_generate_destroy>;
    using EncryptOp = Handle<rnp_op_encrypt_st, rnp_op_encrypt_destroy>;
    using VerifyOp = Handle<rnp_op_verify_st, rnp_op_verify_destroy>;
    using Key = Handle<rnp_key_handle_st, rnp_key_handle_destroy>;
    using Uid = Handle<rnp_uid_handle_st, rnp_uid_handle_destroy>;
    using RnpText = Handle<char, rnp_buffer_destroy>;
    using EvpKey = Handle<EVP_PKEY, EVP_PKEY_free>;
    using EvpMdCtx = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;

    Result<void> check(rnp_result_t code)
    {
        if (code != RNP_SUCCESS)
            return fail(rnp_result_to_string(code));
        return {};
    }

    Result<Ffi> new_ffi()
    {
        rnp_ffi_t ffi = nullptr;
        TRY(check(rnp_ffi_create(&ffi, "GPG", "GPG")));
        return Ffi(ffi);
    }

    bool read_nothing(void*, void*, std::size_t, std::size_t* read)
    {
        *read = 0;
        return true;
    }

    void close_nothing(void*) { }

    Result<Input> memory_input(ByteView data)
    {
        rnp_input_t input = nullptr;
        // The library refuses a memory input of zero bytes; an empty stream is fine.
        if (data.empty())
            TRY(check(rnp_input_from_callback(&input, read_nothing, close_nothing, nullptr)));
        else
            TRY(check(rnp_input_from_memory(&input, data.data(), data.size(), false)));
        return Input(input);
    }

    Result<Output> memory_output()
    {
        rnp_output_t output = nullptr;
        TRY(check(rnp_output_to_memory(&output, 0)));
        return Output(output);
    }

    // The library frees its memory output without wiping it, so the copy taken here is the only
    // one left.
    Result<Bytes> output_bytes(rnp_output_t output)
    {
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        TRY(check(rnp_output_memory_get_buf(output, &data, &size, false)));
        Bytes bytes(data, data + size);
        OPENSSL_cleanse(data, size);
        return bytes;
    }

    Result<void> import_keys(rnp_ffi_t ffi, ByteView packets, std::uint32_t flags)
    {
        auto input = TRY(memory_input(packets));
        return check(rnp_import_keys(ffi, input.get(), flags, nullptr));
    }

    Result<Key> locate_key(rnp_ffi_t ffi, const std::string& fingerprint)
    {
        rnp_key_handle_t key = nullptr;
        TRY(check(rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &key)));
        if (!key)
            return fail(rnp_result_to_string(RNP_ERROR_KEY_NOT_FOUND));
        return Key(key);
    }

    Result<Bytes> export_key(rnp_key_handle_t key, std::uint32_t flags)
    {
        auto output = TRY(memory_output());
        TRY(check(rnp_key_export(key, output.get(), flags)));
        return output_bytes(output.get());
    }

    // ---- bytes

    void put_u16(Bytes& out, std::size_t value)
    {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    }

    void put_u32(Bytes& out, std::uint32_t value)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    }

    void put(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

    std::uint32_t get_u32(ByteView bytes, std::size_t at)
    {
        return std::uint32_t { bytes[at] } << 24 | std::uint32_t { bytes[at + 1] } << 16
            | std::uint32_t { bytes[at + 2] } << 8 | bytes[at + 3];
    }

    std::string hex(ByteView bytes)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text;
        for (auto byte : bytes) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }

    enum class BlockKind { public_key, secret_key, message };

    // "PGP MESSAGE, PART X/Y" or "PGP MESSAGE, PART X" (RFC 4880 section 6.2).
    bool is_message_part_label(std::string_view label)
    {
        constexpr std::string_view prefix = "PGP MESSAGE, PART ";
        if (!label.starts_with(prefix))
            return false;
        label.remove_prefix(prefix.size());
        const auto digits = [](std::string_view text) {
            return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
        };
        const std::size_t slash = label.find('/');
        if (slash == std::string_view::npos)
            return digits(label);
        return digits(label.substr(0, slash)) && digits(label.substr(slash + 1));
    }

    bool accepts(BlockKind kind, std::string_view label)
    {
        if (label == label_file)
            return true;
        switch (kind) {
        case BlockKind::public_key:
            return label == label_public;
        case BlockKind::secret_key:
            return label == label_secret;
        case BlockKind::message:
            return label == label_message || is_message_part_label(label);
        }
        return false;
    }

    // The armored block of the expected kind; its label is judged before its body is read, so
    // a clear-signed text (whose body is not Base64) is refused for its kind.
    Result<Bytes> read_block(std::string_view text, BlockKind kind)
    {
        auto header = TRY(read_armor_header(text));
        if (!accepts(kind, header.label)) {
            if (header.label.starts_with("PGP "))
                return fail(std::string(text_unexpected_block) + header.label);
            return fail(std::string(text_not_openpgp) + header.label);
        }
        return read_armor_body(text, header);
    }

    // ---- packets (RFC 4880 section 4.2)

    struct Packet {
        int tag;
        std::size_t body;
        std::size_t end;

        ByteView body_of(ByteView data) const { return data.subspan(body, end - body); }
    };

    Result<Packet> read_packet(ByteView data, std::size_t pos)
    {
        const auto bad = [pos] { return fail(std::string(text_bad_packet) + std::to_string(pos)); };
        if (pos >= data.size() || !(data[pos] & 0x80))
            return bad();
        const std::uint8_t header = data[pos];
        std::size_t at = pos + 1;
        const auto have = [&](std::size_t n) { return data.size() - at >= n; };
        std::size_t length = 0;
        int tag = 0;
        if (header & 0x40) {
            tag = header & 0x3F;
            if (!have(1))
                return bad();
            const std::uint8_t first = data[at++];
            if (first < 192) {
                length = first;
            } else if (first < 224) {
                if (!have(1))
                    return bad();
                length = ((std::size_t { first } - 192) << 8) + data[at++] + 192;
            } else if (first == 255) {
                if (!have(4))
                    return bad();
                length = get_u32(data, at);
                at += 4;
            } else {
                // Partial body lengths are for data packets only; no key packet may use them.
                return bad();
            }
        } else {
            tag = (header >> 2) & 0x0F;
            switch (header & 3) {
            case 0:
            case 1:
            case 2: {
                const std::size_t octets = std::size_t { 1 } << (header & 3);
                if (!have(octets))
                    return bad();
                for (std::size_t k = 0; k < octets; ++k)
                    length = length << 8 | data[at++];
                break;
            }
            default:
                length = data.size() - at;
            }
        }
        if (!have(length))
            return bad();
        return Packet { tag, at, at + length };
    }

    // The first transferable key of a block: its primary key packet and everything up to the
    // next primary key packet.
    struct KeyPackets {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::optional<Packet> first_subkey;
    };

    Result<KeyPackets> first_key(ByteView data, int primary_tag, int subkey_tag)
    {
        std::optional<KeyPackets> key;
        for (std::size_t pos = 0; pos < data.size();) {
            const Packet packet = TRY(read_packet(data, pos));
            if (key) {
                if (packet.tag == tag_public_key || packet.tag == tag_secret_key)
                    break;
                if (packet.tag == subkey_tag && !key->first_subkey)
                    key->first_subkey = packet;
                key->end = packet.end;
            } else if (packet.tag == primary_tag) {
                key = KeyPackets { pos, packet.end, std::nullopt };
            }
            pos = packet.end;
        }
        if (!key)
            return fail(text_no_packet);
        return *key;
    }

    void put_packet(Bytes& out, int tag, ByteView body)
    {
        out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
        if (body.size() < 192) {
            out.push_back(static_cast<std::uint8_t>(body.size()));
        } else if (body.size() < 8384) {
            const std::size_t rest = body.size() - 192;
            out.push_back(static_cast<std::uint8_t>((rest >> 8) + 192));
            out.push_back(static_cast<std::uint8_t>(rest));
        } else {
            out.push_back(255);
            put_u32(out, static_cast<std::uint32_t>(body.size()));
        }
        put(out, body);
    }

    // An MPI (RFC 4880 section 3.2) of a big-endian number given as bytes.
    void put_mpi(Bytes& out, ByteView number)
    {
        while (!number.empty() && number.front() == 0)
            number = number.subspan(1);
        std::size_t bits = number.size() * 8;
        if (!number.empty())
            for (std::uint8_t top = 0x80; !(number.front() & top); top >>= 1)
                --bits;
        put_u16(out, bits);
        put(out, number);
    }

    Result<ByteView> read_mpi(ByteView body, std::size_t& at)
    {
        if (body.size() - at < 2)
            return fail(std::string(text_bad_packet) + std::to_string(at));
        const std::size_t octets = ((std::size_t { body[at] } << 8 | body[at + 1]) + 7) / 8;
        at += 2;
        if (body.size() - at < octets)
            return fail(std::string(text_bad_packet) + std::to_string(at));
        const ByteView number = body.subspan(at, octets);
        at += octets;
        return number;
    }

    // ---- v4 signatures made with an Ed25519 key (RFC 4880 section 5.2.3)

    Failure crypto_failure()
    {
        const unsigned long code = ERR_get_error();
        const char* reason = code ? ERR_reason_error_string(code) : nullptr;
        return fail(reason ? std::string(reason) : std::string(text_crypto));
    }

    Result<Bytes> digest(const char* name, ByteView data)
    {
        Bytes out(EVP_MAX_MD_SIZE);
        std::size_t size = 0;
        if (EVP_Q_digest(nullptr, name, nullptr, data.data(), data.size(), out.data(), &size) != 1)
            return crypto_failure();
        out.resize(size);
        return out;
    }

    // The prefix under which a key packet's body enters a signature hash and a v4 fingerprint.
    void put_key_for_hash(Bytes& out, ByteView key_body)
    {
        // Grown once; the piecewise growth below also trips GCC 12's -Wstringop-overflow.
        out.reserve(out.size() + 3 + key_body.size());
        out.push_back(0x99);
        put_u16(out, key_body.size());
        put(out, key_body);
    }

    Result<Bytes> fingerprint(ByteView key_body)
    {
        Bytes hashed;
        put_key_for_hash(hashed, key_body);
        return digest("SHA1", hashed);
    }

    void put_subpacket(Bytes& out, std::uint8_t type, ByteView data)
    {
        out.push_back(static_cast<std::uint8_t>(data.size() + 1));
        out.push_back(type);
        put(out, data);
    }

    struct Signer {
        EVP_PKEY* key;
        Bytes fingerprint;
    };

    // A signature packet body over `signed_data` (the key, user ID or subkey material of its
    // type) with issuer, creation time and the given further hashed subpackets.
    Result<Bytes> make_signature(const Signer& signer, std::uint8_t type, ByteView signed_data,
        std::uint32_t created, ByteView more_hashed)
    {
        Bytes hashed;
        Bytes issuer_fpr { 4 };
        put(issuer_fpr, signer.fingerprint);
        put_subpacket(hashed, subpacket_issuer_fingerprint, issuer_fpr);
        Bytes time;
        put_u32(time, created);
        put_subpacket(hashed, subpacket_creation_time, time);
        put(hashed, more_hashed);

        Bytes body { 4, type, alg_eddsa, hash_sha256 };
        put_u16(body, hashed.size());
        put(body, hashed);

        Bytes to_hash(signed_data.begin(), signed_data.end());
        put(to_hash, body);
        to_hash.push_back(4);
        to_hash.push_back(0xFF);
        put_u32(to_hash, static_cast<std::uint32_t>(body.size()));
        const Bytes hash = TRY(digest("SHA256", to_hash));

        Bytes unhashed;
        put_subpacket(unhashed, subpacket_issuer, ByteView(signer.fingerprint).last(8));
        put_u16(body, unhashed.size());
        put(body, unhashed);
        body.push_back(hash[0]);
        body.push_back(hash[1]);

        // Legacy EdDSA signs the digest itself and stores R and S as two MPIs.
        EvpMdCtx ctx(EVP_MD_CTX_new());
        std::array<std::uint8_t, 64> signature {};
        std::size_t size = signature.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, signer.key) != 1
            || EVP_DigestSign(ctx.get(), signature.data(), &size, hash.data(), hash.size()) != 1
            || size != signature.size())
            return crypto_failure();
        put_mpi(body, ByteView(signature).first(32));
        put_mpi(body, ByteView(signature).last(32));
        return body;
    }

    Bytes user_id_for_hash(std::string_view user_id)
    {
        Bytes out { 0xB4 };
        put_u32(out, static_cast<std::uint32_t>(user_id.size()));
        out.insert(out.end(), user_id.begin(), user_id.end());
        return out;
    }

    // The public part and the seed of an unprotected v4 EdDSA secret key packet body.
    struct EddsaSecret {
        ByteView public_body;
        ByteView point;
        std::array<std::uint8_t, 32> seed {};

        ~EddsaSecret() { OPENSSL_cleanse(seed.data(), seed.size()); }
    };

    Result<EddsaSecret> read_eddsa_secret(ByteView body)
    {
        const auto bad = [] { return fail(text_self_check); };
        if (body.size() < 6 + oid_ed25519.size() || body[0] != 4 || body[5] != alg_eddsa
            || !std::equal(oid_ed25519.begin(), oid_ed25519.end(), body.begin() + 6))
            return bad();
        std::size_t at = 6 + oid_ed25519.size();
        const ByteView point = TRY(read_mpi(body, at));
        EddsaSecret secret { body.first(at), point };
        if (at >= body.size() || body[at++] != 0)
            return bad();
        const ByteView seed = TRY(read_mpi(body, at));
        if (point.size() != 33 || point[0] != 0x40 || seed.size() > secret.seed.size())
            return bad();
        std::copy(seed.begin(), seed.end(), secret.seed.end() - seed.size());
        return secret;
    }

    Bytes eddsa_public_body(std::uint32_t created, ByteView point)
    {
        Bytes body { 4 };
        put_u32(body, created);
        body.push_back(alg_eddsa);
        put(body, oid_ed25519);
        Bytes native { 0x40 };
        put(native, point);
        put_mpi(body, native);
        return body;
    }

    // time() as the library reads it: std::chrono's clock can run a few milliseconds ahead of
    // it, which would put a fresh signature one second into the library's future.
    std::uint32_t now_seconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

    // ---- text

    // Checks UTF-8 as Unicode defines it (no overlong forms, surrogates or values past
    // U+10FFFF).
    Result<void> check_utf8(std::string_view text)
    {
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            utf8::Fault fault;
            const std::int32_t code = utf8::decode_one(text, i, &fault);
            if (code < 0) {
                if (fault.incomplete)
                    return fail(std::string(text_utf8_incomplete) + std::to_string(start));
                // `i` stands after the bytes that were read as the sequence's beginning.
                return fail(std::string(text_utf8_invalid) + std::to_string(i - start)
                    + " bytes from index " + std::to_string(start));
            }
        }
        return {};
    }

    // Keeps the library's callbacks and our callers free of exceptions.
    template <class Operation> auto guarded(Operation operation) -> decltype(operation())
    {
        try {
            return operation();
        } catch (...) {
            return failure_of_exception();
        }
    }

    // ---- operations

    // Replaces the library's user ID and certification (which always carries its default
    // preference lists and no features) by our own: no preferences, features MDC only.
    Result<Bytes> with_user_id(ByteView exported, std::string_view user_id, std::uint32_t created)
    {
        const Packet primary = TRY(read_packet(exported, 0));
        if (primary.tag != tag_secret_key)
            return fail(text_self_check);
        std::size_t subkeys = primary.end;
        while (subkeys < exported.size()) {
            const Packet packet = TRY(read_packet(exported, subkeys));
            if (packet.tag == tag_secret_subkey)
                break;
            subkeys = packet.end;
        }
        const EddsaSecret secret = TRY(read_eddsa_secret(primary.body_of(exported)));
        EvpKey key(EVP_PKEY_new_raw_private_key(
            EVP_PKEY_ED25519, nullptr, secret.seed.data(), secret.seed.size()));
        std::array<std::uint8_t, 32> point {};
        std::size_t point_size = point.size();
        if (!key || EVP_PKEY_get_raw_public_key(key.get(), point.data(), &point_size) != 1)
            return crypto_failure();
        if (!std::equal(point.begin(), point.end(), secret.point.begin() + 1))
            return fail(text_self_check);

        const Signer signer { key.get(), TRY(fingerprint(secret.public_body)) };
        Bytes signed_data;
        put_key_for_hash(signed_data, secret.public_body);
        put(signed_data, user_id_for_hash(user_id));
        Bytes more;
        put_subpacket(
            more, subpacket_key_flags, std::array<std::uint8_t, 1> { flags_certify_sign });
        put_subpacket(more, subpacket_features, std::array<std::uint8_t, 1> { feature_mdc });
        const Bytes certification
            = TRY(make_signature(signer, sig_positive_certification, signed_data, created, more));

        Bytes key_packets(exported.begin(), exported.begin() + static_cast<long>(primary.end));
        const auto* uid = reinterpret_cast<const std::uint8_t*>(user_id.data());
        put_packet(key_packets, tag_user_id, ByteView(uid, user_id.size()));
        put_packet(key_packets, tag_signature, certification);
        put(key_packets, exported.subspan(subkeys));
        return key_packets;
    }

    Result<void> generate(rnp_op_generate_t op, std::initializer_list<const char*> usages)
    {
        for (const char* usage : usages)
            TRY(check(rnp_op_generate_add_usage(op, usage)));
        TRY(check(rnp_op_generate_set_expiration(op, 0)));
        return check(rnp_op_generate_execute(op));
    }

    // Reads the written key back with the library: every part must verify.
    Result<void> verify_generated(rnp_key_handle_t key)
    {
        bool valid = false;
        std::size_t count = 0;
        TRY(check(rnp_key_is_valid(key, &valid)));
        TRY(check(rnp_key_get_uid_count(key, &count)));
        if (!valid || count != 1)
            return fail(text_self_check);
        rnp_uid_handle_t raw_uid = nullptr;
        TRY(check(rnp_key_get_uid_handle_at(key, 0, &raw_uid)));
        const Uid uid(raw_uid);
        TRY(check(rnp_uid_is_valid(uid.get(), &valid)));
        TRY(check(rnp_key_get_subkey_count(key, &count)));
        if (!valid || count != 1)
            return fail(text_self_check);
        rnp_key_handle_t raw_subkey = nullptr;
        TRY(check(rnp_key_get_subkey_at(key, 0, &raw_subkey)));
        const Key subkey(raw_subkey);
        TRY(check(rnp_key_is_valid(subkey.get(), &valid)));
        if (!valid)
            return fail(text_self_check);
        return {};
    }

    Result<KeyPair> generate_key_pair_unguarded(std::string_view name, std::string_view email)
    {
        // Blank: valid UTF-8 of Unicode white space only.
        std::string user_id = text::trim_white_space(name).empty() ? "<" : std::string(name) + " <";
        user_id.append(email);
        user_id += '>';

        // One fixed clock for the whole key: both creation times and every signature agree.
        const std::uint32_t created = now_seconds();
        const Ffi ffi = TRY(new_ffi());
        TRY(check(rnp_set_timestamp(ffi.get(), created)));

        rnp_op_generate_t raw_op = nullptr;
        TRY(check(rnp_op_generate_create(&raw_op, ffi.get(), "EDDSA")));
        GenerateOp primary_op(raw_op);
        // A placeholder: the user ID and its certification are written by with_user_id.
        TRY(check(rnp_op_generate_set_userid(primary_op.get(), "-")));
        TRY(generate(primary_op.get(), { "sign", "certify" }));
        rnp_key_handle_t raw_key = nullptr;
        TRY(check(rnp_op_generate_get_key(primary_op.get(), &raw_key)));
        const Key primary(raw_key);

        TRY(check(rnp_op_generate_subkey_create(&raw_op, ffi.get(), primary.get(), "ECDH")));
        GenerateOp subkey_op(raw_op);
        TRY(check(rnp_op_generate_set_curve(subkey_op.get(), "Curve25519")));
        TRY(generate(subkey_op.get(), { "encrypt" }));

        const Bytes exported
            = TRY(export_key(primary.get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS));
        const Bytes secret = TRY(with_user_id(exported, user_id, created));

        const Ffi check_ffi = TRY(new_ffi());
        TRY(check(rnp_set_timestamp(check_ffi.get(), created)));
        TRY(import_keys(
            check_ffi.get(), secret, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS));
        const Packet primary_packet = TRY(read_packet(secret, 0));
        const EddsaSecret material = TRY(read_eddsa_secret(primary_packet.body_of(secret)));
        const Key written
            = TRY(locate_key(check_ffi.get(), hex(TRY(fingerprint(material.public_body)))));
        TRY(verify_generated(written.get()));
        const Bytes public_packets
            = TRY(export_key(written.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS));
        const Bytes secret_packets
            = TRY(export_key(written.get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS));
        return KeyPair { write_armor(label_public, public_packets),
            write_armor(label_secret, secret_packets) };
    }

    // The library picks a recipient's subkey by its own rules (usable flags, not expired, not
    // revoked). The first subkey is used whatever it says, so each recipient's first subkey is
    // handed to the library bound to a throwaway certifying key of ours, with encryption flags
    // and no expiry. The session key packets depend only on the subkey's own material.
    struct Recipients {
        Bytes certificate;
        std::vector<std::string> fingerprints;
    };

    Result<Recipients> bind_recipients(const std::vector<ByteView>& subkeys, std::uint32_t created)
    {
        EvpKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        std::array<std::uint8_t, 32> point {};
        std::size_t point_size = point.size();
        if (!key || EVP_PKEY_get_raw_public_key(key.get(), point.data(), &point_size) != 1)
            return crypto_failure();
        const Bytes primary = eddsa_public_body(created, point);
        const Signer signer { key.get(), TRY(fingerprint(primary)) };

        Recipients recipients;
        put_packet(recipients.certificate, tag_public_key, primary);
        Bytes flags;
        put_subpacket(flags, subpacket_key_flags, std::array<std::uint8_t, 1> { flags_encrypt });
        for (const ByteView subkey : subkeys) {
            Bytes signed_data;
            put_key_for_hash(signed_data, primary);
            put_key_for_hash(signed_data, subkey);
            const Bytes binding
                = TRY(make_signature(signer, sig_subkey_binding, signed_data, created, flags));
            put_packet(recipients.certificate, tag_public_subkey, subkey);
            put_packet(recipients.certificate, tag_signature, binding);
            recipients.fingerprints.push_back(hex(TRY(fingerprint(subkey))));
        }
        return recipients;
    }

    // The library fails an ECDH key whose KDF names a hash it does not know, but leaks on
    // that path; such a key is refused here with the library's text instead.
    bool known_kdf_hash(ByteView subkey)
    {
        constexpr std::uint8_t alg_ecdh = 18;
        constexpr std::array<std::uint8_t, 10> known { 1, 2, 3, 8, 9, 10, 11, 12, 14, 105 };
        if (subkey.size() < 7 || subkey[0] != 4 || subkey[5] != alg_ecdh)
            return true;
        std::size_t at = 7 + std::size_t { subkey[6] };
        if (at > subkey.size() || !read_mpi(subkey, at) || subkey.size() - at < 4 || subkey[at] < 3)
            return true;
        return std::find(known.begin(), known.end(), subkey[at + 2]) != known.end();
    }

    // The first subkey packet of the first key of an armored public key block; `block` keeps
    // the packets it points into.
    Result<ByteView> recipient_subkey(const std::string& key_text, Bytes& block)
    {
        block = TRY(read_block(key_text, BlockKind::public_key));
        const KeyPackets key = TRY(first_key(block, tag_public_key, tag_public_subkey));
        if (!key.first_subkey)
            return fail(text_no_subkey);
        const ByteView subkey = key.first_subkey->body_of(block);
        if (!known_kdf_hash(subkey))
            return fail(rnp_result_to_string(RNP_ERROR_GENERIC));
        return subkey;
    }

    // `text` as an armored message with one session key packet per subkey, in their order.
    Result<std::string> encrypt_to(std::string_view text, const std::vector<ByteView>& subkeys)
    {
        // A binding older than its subkey would not count, nor would one from the future.
        std::uint32_t created = now_seconds();
        for (const ByteView subkey : subkeys)
            if (subkey.size() >= 5)
                created = std::max(created, get_u32(subkey, 1));

        const Ffi ffi = TRY(new_ffi());
        TRY(check(rnp_set_timestamp(ffi.get(), created)));
        const Recipients recipients = TRY(bind_recipients(subkeys, created));
        TRY(import_keys(ffi.get(), recipients.certificate, RNP_LOAD_SAVE_PUBLIC_KEYS));

        const auto* plain = reinterpret_cast<const std::uint8_t*>(text.data());
        const Input input = TRY(memory_input(ByteView(plain, text.size())));
        const Output output = TRY(memory_output());
        rnp_op_encrypt_t raw_op = nullptr;
        TRY(check(rnp_op_encrypt_create(&raw_op, ffi.get(), input.get(), output.get())));
        const EncryptOp op(raw_op);
        for (const std::string& fingerprint : recipients.fingerprints) {
            const Key subkey = TRY(locate_key(ffi.get(), fingerprint));
            TRY(check(rnp_op_encrypt_add_recipient(op.get(), subkey.get())));
        }
        TRY(check(rnp_op_encrypt_set_cipher(op.get(), "AES256")));
        TRY(check(rnp_op_encrypt_set_aead(op.get(), "None")));
        TRY(check(rnp_op_encrypt_set_compression(op.get(), "ZLIB", 6)));
        TRY(check(rnp_op_encrypt_set_file_name(op.get(), "")));
        TRY(check(rnp_op_encrypt_set_file_mtime(op.get(), 0)));
        TRY(check(rnp_op_encrypt_set_armor(op.get(), false)));
        TRY(check(rnp_op_encrypt_execute(op.get())));
        return write_armor(label_message, TRY(output_bytes(output.get())));
    }

    Result<std::string> encrypt_for_unguarded(
        std::string_view text, std::span<const std::string> keys)
    {
        if (keys.empty())
            return fail(text_no_recipient);
        // Keys are taken in order and the first failure ends the operation: a key that cannot
        // be read counts only once the subkeys before it proved they can be encrypted to.
        std::vector<Bytes> blocks(keys.size());
        std::vector<ByteView> subkeys;
        std::optional<Failure> unreadable;
        for (std::size_t i = 0; i < keys.size() && !unreadable; ++i) {
            auto subkey = recipient_subkey(keys[i], blocks[i]);
            if (subkey)
                subkeys.push_back(*subkey);
            else
                unreadable = fail(std::move(subkey).error());
        }
        if (subkeys.empty())
            return *unreadable;
        std::string message = TRY(encrypt_to(text, subkeys));
        if (unreadable)
            return *unreadable;
        return message;
    }

    // Collects the literal data, refusing to grow past max_plain_size.
    struct CappedSink {
        std::string data;
        bool overflow = false;
    };

    bool sink_write(void* context, const void* buffer, std::size_t size)
    {
        auto& sink = *static_cast<CappedSink*>(context);
        if (size > max_plain_size - sink.data.size()) {
            sink.overflow = true;
            return false;
        }
        try {
            sink.data.append(static_cast<const char*>(buffer), size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    void sink_close(void*, bool) { }

    // The key is unprotected; a key protected with the empty password opens too. Symmetric
    // session keys (no key given) get no password.
    bool empty_password(
        rnp_ffi_t, void*, rnp_key_handle_t key, const char*, char buffer[], std::size_t size)
    {
        if (!key || size == 0)
            return false;
        buffer[0] = '\0';
        return true;
    }

    Result<std::string> decrypt_unguarded(std::string_view message, std::string_view secret_key)
    {
        const Bytes secret_block = TRY(read_block(secret_key, BlockKind::secret_key));
        const KeyPackets key = TRY(first_key(secret_block, tag_secret_key, tag_secret_subkey));
        const Bytes encrypted = TRY(read_block(message, BlockKind::message));

        const Ffi ffi = TRY(new_ffi());
        TRY(check(rnp_ffi_set_pass_provider(ffi.get(), empty_password, nullptr)));
        TRY(import_keys(ffi.get(), ByteView(secret_block).subspan(key.begin, key.end - key.begin),
            RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS));

        CappedSink sink;
        const Input input = TRY(memory_input(encrypted));
        rnp_output_t raw_output = nullptr;
        TRY(check(rnp_output_to_callback(&raw_output, sink_write, sink_close, &sink)));
        const Output output(raw_output);
        rnp_op_verify_t raw_op = nullptr;
        TRY(check(rnp_op_verify_create(&raw_op, ffi.get(), input.get(), output.get())));
        const VerifyOp op(raw_op);
        TRY(check(rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT)));
        const rnp_result_t result = rnp_op_verify_execute(op.get());
        if (sink.overflow)
            return fail(text_too_large);
        TRY(check(result));

        char* raw_mode = nullptr;
        bool valid = false;
        TRY(check(rnp_op_verify_get_protection_info(op.get(), &raw_mode, nullptr, &valid)));
        const RnpText mode(raw_mode);
        if (!mode || std::strcmp(mode.get(), "none") == 0)
            return fail(text_not_encrypted);
        if (!valid)
            return fail(text_no_integrity);
        TRY(check_utf8(sink.data));
        return std::move(sink.data);
    }

}

Result<KeyPair> generate_key_pair(std::string_view name, std::string_view email)
{
    return guarded([&] { return generate_key_pair_unguarded(name, email); });
}

Result<std::string> encrypt_for(std::string_view text, std::span<const std::string> keys)
{
    return guarded([&] { return encrypt_for_unguarded(text, keys); });
}

Result<std::string> decrypt(std::string_view message, std::string_view secret_key)
{
    return guarded([&] { return decrypt_unguarded(message, secret_key); });
}

bool looks_encrypted(std::string_view text)
{
    return text.find("BEGIN PGP MESSAGE") != std::string_view::npos;
}

}
