#include "core/vault.h"

#include "core/base64.h"
#include "core/handle.h"
#include "core/rng.h"

#include <algorithm>
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace vault {

namespace {

    const char* const text_salt_too_short = "salt is too short";
    const char* const text_salt_too_long = "salt is too long";
    const char* const text_password_too_long = "password is too long";
    const char* const text_decryption_failed
        = "Entschlüsselung fehlgeschlagen (falsche Passphrase?)";
    const char* const text_invalid_nonce_length = "invalid nonce length";
    const char* const text_plaintext_too_long = "plaintext is too long";
    const char* const text_cipher_failed = "AES-256-GCM failed";

    constexpr std::uint32_t kdf_passes = 3;
    constexpr std::uint32_t kdf_memory_kib = 65536;
    constexpr std::uint32_t kdf_lanes = 1;
    constexpr std::size_t min_salt = 8;
    constexpr std::uint64_t max_argon2_length = 0xFFFFFFFFu;
    constexpr std::size_t nonce_size = 12;
    constexpr std::size_t tag_size = 16;
    // GCM's 32-bit block counter starts at 2 for the data, so at most 2^32 - 2 blocks fit
    // under one nonce (NIST SP 800-38D, 5.2.1.1); one more would reuse the tag's key stream.
    constexpr std::uint64_t max_plaintext = (std::uint64_t { 1 } << 36) - 32;
    // EVP's update calls take an int length.
    constexpr std::size_t cipher_chunk = std::size_t { 1 } << 30;

    using CipherContext = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
    using CipherUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

    /// Runs all of `in` through the cipher into `out`; false when OpenSSL refuses.
    bool update_all(EVP_CIPHER_CTX* ctx, CipherUpdate update, std::span<const std::uint8_t> in,
        std::uint8_t* out)
    {
        for (std::size_t done = 0; done < in.size();) {
            const std::size_t chunk = std::min(cipher_chunk, in.size() - done);
            int written = 0;
            if (update(ctx, out + done, &written, in.data() + done, static_cast<int>(chunk)) != 1
                || static_cast<std::size_t>(written) != chunk)
                return false;
            done += chunk;
        }
        return true;
    }

    bool sodium_ready()
    {
        // sodium_init picks the fastest Argon2 core for this CPU; without it crypto_pwhash
        // would run the portable one. Should it ever fail, libargon2 does the work instead.
        static const bool ready = sodium_init() >= 0;
        return ready;
    }

    bool derive_sodium(std::span<std::uint8_t> out, std::span<const std::uint8_t> passphrase,
        std::span<const std::uint8_t> salt)
    {
        // crypto_pwhash declares its pointers non-null, also for an empty passphrase.
        const char* password
            = passphrase.empty() ? "" : reinterpret_cast<const char*>(passphrase.data());
        return crypto_pwhash(out.data(), out.size(), password, passphrase.size(), salt.data(),
                   kdf_passes, std::size_t { kdf_memory_kib } * 1024, crypto_pwhash_ALG_ARGON2ID13)
            == 0;
    }

    int derive_libargon2(std::span<std::uint8_t> out, std::span<const std::uint8_t> passphrase,
        std::span<const std::uint8_t> salt)
    {
        return argon2id_hash_raw(kdf_passes, kdf_memory_kib, kdf_lanes, passphrase.data(),
            passphrase.size(), salt.data(), salt.size(), out.data(), out.size());
    }

}

Result<void> derive_with_vault_parameters(std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> salt, std::span<std::uint8_t> out)
try {
    if (salt.size() < min_salt)
        return fail(text_salt_too_short);
    if (salt.size() > max_argon2_length)
        return fail(text_salt_too_long);
    if (passphrase.size() > max_argon2_length)
        return fail(text_password_too_long);

    std::string error;
    if (salt.size() == crypto_pwhash_SALTBYTES && out.size() >= crypto_pwhash_BYTES_MIN
        && sodium_ready()) {
        // The inputs are checked above, so only the 64 MiB can be missing.
        if (!derive_sodium(out, passphrase, salt))
            error = argon2_error_message(ARGON2_MEMORY_ALLOCATION_ERROR);
    } else if (const int status = derive_libargon2(out, passphrase, salt); status != ARGON2_OK) {
        error = argon2_error_message(status);
    }
    if (error.empty())
        return {};
    sodium_memzero(out.data(), out.size());
    return fail(error);
} catch (...) {
    return failure_of_exception();
}

Result<Key> derive_master_key(
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt)
try {
    Key key {};
    const Result<void> derived = derive_with_vault_parameters(passphrase, salt, key);
    Result<Key> result = derived ? Result<Key>(key) : Result<Key>(fail(derived.error()));
    // The caller holds the only copy from here on.
    sodium_memzero(key.data(), key.size());
    return result;
} catch (...) {
    return failure_of_exception();
}

std::vector<std::uint8_t> new_salt() { return rng::bytes(16); }

namespace detail {

    Result<Sealed> seal_with_nonce(const Key& key, std::span<const std::uint8_t, 12> nonce,
        std::span<const std::uint8_t> plaintext)
    {
        if (plaintext.size() > max_plaintext)
            return fail(text_plaintext_too_long);

        CipherContext ctx(EVP_CIPHER_CTX_new());
        if (!ctx
            || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
                != 1)
            return fail(text_cipher_failed);

        std::vector<std::uint8_t> out(plaintext.size() + tag_size);
        int written = 0;
        if (!update_all(ctx.get(), EVP_EncryptUpdate, plaintext, out.data())
            || EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &written) != 1
            || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                   out.data() + plaintext.size())
                != 1)
            return fail(text_cipher_failed);
        return Sealed { base64::encode(nonce), base64::encode(out) };
    }

}

Result<Sealed> seal(const Key& key, std::span<const std::uint8_t> plaintext)
try {
    std::array<std::uint8_t, nonce_size> nonce;
    rng::fill(nonce);
    return detail::seal_with_nonce(key, nonce, plaintext);
} catch (...) {
    return failure_of_exception();
}

Result<std::vector<std::uint8_t>> open(const Key& key, const Sealed& sealed)
try {
    const auto nonce = TRY(base64::decode(sealed.iv));
    auto sealed_bytes = TRY(base64::decode(sealed.ct));
    if (nonce.size() != nonce_size)
        return fail(text_invalid_nonce_length);
    if (sealed_bytes.size() < tag_size)
        return fail(text_decryption_failed);

    const std::size_t size = sealed_bytes.size() - tag_size;
    std::uint8_t* tag = sealed_bytes.data() + size;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag)
            != 1)
        return fail(text_cipher_failed);

    std::vector<std::uint8_t> plaintext(size);
    int written = 0;
    if (!update_all(ctx.get(), EVP_DecryptUpdate, { sealed_bytes.data(), size }, plaintext.data())
        || EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + size, &written) != 1) {
        // Unauthenticated plaintext never leaves this function.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return fail(text_decryption_failed);
    }
    return plaintext;
} catch (...) {
    return failure_of_exception();
}

}
