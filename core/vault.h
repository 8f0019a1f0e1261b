#pragma once

#include "core/result.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

using Key = std::array<std::uint8_t, 32>;

/// One AES-256-GCM sealed byte string: Base64 nonce and Base64 ciphertext+tag.
struct Sealed {
    std::string iv;
    std::string ct;
    bool operator==(const Sealed&) const = default;
};

/// Argon2id (v19, 64 MiB, 3 passes, 1 lane) into 32 bytes. Fails with "salt is too short",
/// "salt is too long" or "password is too long".
Result<Key> derive_master_key(
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt);

/// Argon2id with the parameters of derive_master_key into all of `out` (4 bytes or more),
/// for derivations of another length. Fails like derive_master_key; `out` is then zeroed.
Result<void> derive_with_vault_parameters(std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> salt, std::span<std::uint8_t> out);

/// 16 fresh random bytes.
std::vector<std::uint8_t> new_salt();

/// Seals under a fresh 12-byte nonce. Fails only with "plaintext is too long", for more than
/// GCM can take under one nonce (2^36 - 32 bytes).
Result<Sealed> seal(const Key& key, std::span<const std::uint8_t> plaintext);

/// Opens a sealed string. Fails with the Base64 text of `iv`, then of `ct`; "invalid nonce
/// length" when `iv` is not 12 bytes; "Entschlüsselung fehlgeschlagen (falsche Passphrase?)"
/// for a wrong key or damaged data.
Result<std::vector<std::uint8_t>> open(const Key& key, const Sealed& sealed);

/// Appends the compact JSON text {"iv":…,"ct":…}.
void write_sealed(std::string& out, const Sealed& sealed);

/// Reads a whole document that is one Sealed (only white space may follow).
Result<Sealed> read_sealed_document(std::string_view text);

namespace detail {

    /// `seal` with a given nonce, for known-answer tests; never reuse a nonce under one key.
    Result<Sealed> seal_with_nonce(const Key& key, std::span<const std::uint8_t, 12> nonce,
        std::span<const std::uint8_t> plaintext);

}

}
