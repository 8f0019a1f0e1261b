#pragma once

// Inline OpenPGP (RFC 4880) for mail: the account's key pair, encryption of an outgoing text
// for recipients' public keys, decryption of a received text with the account's secret key.
// Nothing is signed and no signature is checked.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pgp {

/// Both halves of one key, each in ASCII armor.
struct KeyPair {
    std::string public_key;
    std::string secret_key;
};

/// Decrypted literal data longer than this is refused: a few kilobytes of compressed input
/// could otherwise expand into gigabytes.
inline constexpr std::size_t max_plain_size = std::size_t { 64 } << 20;

/// A new unprotected Ed25519 key with one Curve25519 encryption subkey and the user ID
/// "name <email>" ("<email>" when name is blank). Fails with the library's text.
Result<KeyPair> generate_key_pair(std::string_view name, std::string_view email);

/// `text` encrypted for the first subkey of each armored public key, armored as
/// "PGP MESSAGE". Fails with "Kein Empfänger-Schlüssel angegeben" when `keys` is empty,
/// "Empfängerschlüssel hat keinen Verschlüsselungs-Subkey", "no matching packet found",
/// "unexpected block type: LABEL", an armor text or the library's text.
Result<std::string> encrypt_for(std::string_view text, std::span<const std::string> keys);

/// The literal data of an armored message, decrypted with the first key of an armored secret
/// key block. Fails with the armor, packet and library texts, when the message is not
/// encrypted with integrity protection, is larger than max_plain_size, or is not UTF-8.
Result<std::string> decrypt(std::string_view message, std::string_view secret_key);

/// True when `text` contains "BEGIN PGP MESSAGE" anywhere.
bool looks_encrypted(std::string_view text);

}
