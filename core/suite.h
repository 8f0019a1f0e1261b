#pragma once

// The client of the identity and keychain service: an identity is an account id with a
// salt and one sealed keychain that holds a member per client application. The passphrase
// and the identity key never leave the program; the service sees "authHash" only.

#include "core/result.h"
#include "core/vault.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

/// The built-in base URL of the service. It is a setting: every operation takes the base
/// URL from its caller, which passes this one unless told otherwise.
inline constexpr std::string_view default_base_url = "https://id.vantick.ch/api/identity";

/// The member of the keychain that belongs to this program.
inline constexpr std::string_view keychain_member = "pelloraNative";

/// The sealed keychain as the service keeps it: the record of vault::Sealed, read from a
/// JSON value (so its error texts carry no position).
using Sealed = vault::Sealed;

/// Time-outs of every request: a service that never answers must not hold the caller.
struct Timeouts {
    std::chrono::milliseconds connect = std::chrono::seconds(15);
    std::chrono::milliseconds total = std::chrono::seconds(60);
};

/// What the service answered: every status, and the body text (empty when it could not
/// be read).
struct Answer {
    long status = 0;
    std::string text;
};

/// The two halves of the identity derivation.
struct Identity {
    vault::Key key {};
    std::string authHash;
};

/// The account id of an e-mail address: Unicode white space trimmed at both ends, then the
/// full Unicode lower-case mapping of the root locale (the process locale plays no part).
std::string account_id(std::string_view email);

/// POSTs the value as compact JSON (Content-Type "application/json"). Fails only with the
/// HTTP client's text (URL, network, TLS, redirects, time-out); any status is an answer.
Result<Answer> post_json(
    const std::string& url, const nlohmann::json& body, const Timeouts& timeouts = {});

/// The identity's salt, or nothing when "/salt" answers 404. Fails with the HTTP client's,
/// the JSON reader's or the Base64 decoder's text, "kein Salt in Antwort" or
/// "Salt-Abruf fehlgeschlagen (N)".
Result<std::optional<std::vector<std::uint8_t>>> get_salt(
    std::string_view base_url, std::string_view account_id);

/// Argon2id (the vault parameters, 64 bytes): bytes 0-31 are the key, bytes 32-63 in
/// Base64 the authHash. Fails with the texts of vault::derive_master_key.
Result<Identity> derive_identity(
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt);

/// Fetches and opens the keychain; a plaintext that is not JSON gives {}. Fails with
/// "Passphrase passt nicht zur Vantick-Identität" (401), "Schlüsselbund-Abruf
/// fehlgeschlagen (N)", "Schlüsselbund-Entschlüsselung fehlgeschlagen", or the HTTP,
/// JSON reader or Base64 texts.
Result<nlohmann::json> get_keychain(std::string_view base_url, std::string_view account_id,
    const std::string& authHash, const vault::Key& key);

/// This program's keychain entry of the identity of `email` ({} when the keychain holds
/// none). Fails with "Keine Vantick-Identität für diese Adresse gefunden" or the texts of
/// get_salt, derive_identity and get_keychain.
Result<nlohmann::json> login(
    std::string_view base_url, std::string_view email, std::string_view passphrase);

/// Stores `entry` as this program's member of the keychain (registering the identity on
/// first use; other members stay) and uploads the sealed keychain. Returns the account id.
/// Fails with the texts of login's steps or "Hochladen fehlgeschlagen (N): " and the first
/// 120 characters of the answer; nothing is uploaded unless every earlier step succeeded.
Result<std::string> connect(std::string_view base_url, std::string_view email,
    std::string_view passphrase, const nlohmann::json& entry);

}
