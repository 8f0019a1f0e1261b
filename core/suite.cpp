#include "core/suite.h"

#include "core/base64.h"
#include "core/http.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/rng.h"
#include "core/vault_sealed.h"

#include <array>
#include <openssl/crypto.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace suite {

namespace {

    const char* const text_no_identity = "Keine Vantick-Identität für diese Adresse gefunden";
    const char* const text_wrong_passphrase = "Passphrase passt nicht zur Vantick-Identität";
    const char* const text_keychain_fetch_failed = "Schlüsselbund-Abruf fehlgeschlagen (";
    const char* const text_keychain_open_failed = "Schlüsselbund-Entschlüsselung fehlgeschlagen";
    const char* const text_no_salt = "kein Salt in Antwort";
    const char* const text_salt_fetch_failed = "Salt-Abruf fehlgeschlagen (";
    const char* const text_upload_failed = "Hochladen fehlgeschlagen (";
    const char* const text_invalid_json = "invalid JSON value: ";

    constexpr std::size_t derivation_size = 64;
    constexpr std::size_t identity_salt_size = 16;
    constexpr std::size_t upload_answer_characters = 120;

    std::span<const std::uint8_t> bytes_of(std::string_view text)
    {
        return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
    }

    std::string_view text_of(std::span<const std::uint8_t> bytes)
    {
        return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
    }

    std::string with_status(const char* prefix, long status)
    {
        return prefix + std::to_string(status) + ")";
    }

    /// At most `count` characters (code points) of UTF-8 text.
    std::string first_characters(const std::string& text, std::size_t count)
    {
        std::size_t end = 0;
        for (std::size_t seen = 0; end < text.size(); ++end) {
            const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
            if (starts_character && seen++ == count)
                break;
        }
        return text.substr(0, end);
    }

    /// Compact text with keys ascending. The values come from our own reader or records,
    /// which hold valid UTF-8; should one not, the library's text is the failure.
    Result<std::string> compact_text(const nlohmann::json& value)
    {
        try {
            return value.dump();
        } catch (const nlohmann::json::exception& error) {
            return fail(text_invalid_json + std::string(error.what()));
        }
    }

    std::string service_url(std::string_view base_url, std::string_view endpoint)
    {
        return std::string(base_url) + std::string(endpoint);
    }

    /// Wipes the identity key when the operation ends, however it ends.
    struct KeyWiper {
        vault::Key& key;
        ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
    };

}

std::string account_id(std::string_view email)
{
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(email.data(), static_cast<std::int32_t>(email.size())));
    std::int32_t begin = 0;
    std::int32_t end = text.length();
    while (begin < end && u_isUWhiteSpace(text.char32At(begin)))
        begin += U16_LENGTH(text.char32At(begin));
    while (end > begin && u_isUWhiteSpace(text.char32At(end - 1)))
        end -= U16_LENGTH(text.char32At(end - 1));
    // The root locale: no Turkish dotless i or other locale rule, whatever the process runs in.
    icu::UnicodeString id(text, begin, end - begin);
    id.toLower(icu::Locale::getRoot());
    std::string out;
    id.toUTF8String(out);
    return out;
}

Result<Answer> post_json(
    const std::string& url, const nlohmann::json& body, const Timeouts& timeouts)
try {
    http::Request request;
    request.method = http::Method::Post;
    request.url = url;
    request.body = TRY(compact_text(body));
    request.content_type = "application/json";
    request.statuses = http::StatusPolicy::ReturnEvery;
    request.connect_timeout = timeouts.connect;
    request.total_timeout = timeouts.total;
    http::Response response = TRY(http::send(request));
    Answer answer;
    answer.status = response.status;
    if (response.text)
        answer.text = std::move(response.text).value();
    return answer;
} catch (...) {
    return failure_of_exception();
}

Result<std::optional<std::vector<std::uint8_t>>> get_salt(
    std::string_view base_url, std::string_view account_id)
try {
    const Answer answer = TRY(post_json(service_url(base_url, "/salt"),
        nlohmann::json { { "accountId", std::string(account_id) } }));
    if (answer.status == 404)
        return std::optional<std::vector<std::uint8_t>>();
    if (answer.status != 200)
        return fail(with_status(text_salt_fetch_failed, answer.status));
    const nlohmann::json value = TRY(json_reader::parse_json_document(answer.text));
    if (!value.is_object() || !value.contains("saltB64") || !value["saltB64"].is_string())
        return fail(text_no_salt);
    return std::optional(TRY(base64::decode(value["saltB64"].get_ref<const std::string&>())));
} catch (...) {
    return failure_of_exception();
}

Result<Identity> derive_identity(
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt)
try {
    std::array<std::uint8_t, derivation_size> derived {};
    TRY(vault::derive_with_vault_parameters(passphrase, salt, derived));
    Identity identity;
    std::copy_n(derived.begin(), identity.key.size(), identity.key.begin());
    identity.authHash = base64::encode(std::span(derived).subspan(identity.key.size()));
    OPENSSL_cleanse(derived.data(), derived.size());
    return identity;
} catch (...) {
    return failure_of_exception();
}

Result<nlohmann::json> get_keychain(std::string_view base_url, std::string_view account_id,
    const std::string& authHash, const vault::Key& key)
try {
    const Answer answer = TRY(post_json(service_url(base_url, "/get"),
        nlohmann::json { { "accountId", std::string(account_id) }, { "authHash", authHash } }));
    if (answer.status == 401)
        return fail(text_wrong_passphrase);
    if (answer.status != 200)
        return fail(with_status(text_keychain_fetch_failed, answer.status));

    const nlohmann::json value = TRY(json_reader::parse_json_document(answer.text));
    static const nlohmann::json missing;
    const bool present = value.is_object() && value.contains("keychain");
    const Sealed sealed
        = TRY(json_record::from_json<Sealed>(present ? value["keychain"] : missing));
    // The decoder's own texts come first; only what fails after them is a failed opening.
    TRY(base64::decode(sealed.iv));
    TRY(base64::decode(sealed.ct));
    auto plaintext = vault::open(key, sealed);
    if (!plaintext)
        return fail(text_keychain_open_failed);
    auto keychain = json_reader::parse_json_document(text_of(*plaintext));
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    return keychain ? std::move(keychain).value() : nlohmann::json::object();
} catch (...) {
    return failure_of_exception();
}

Result<nlohmann::json> login(
    std::string_view base_url, std::string_view email, std::string_view passphrase)
try {
    const std::string id = account_id(email);
    const auto salt = TRY(get_salt(base_url, id));
    if (!salt)
        return fail(text_no_identity);
    Identity identity = TRY(derive_identity(bytes_of(passphrase), *salt));
    const KeyWiper wiper { identity.key };
    const nlohmann::json keychain
        = TRY(get_keychain(base_url, id, identity.authHash, identity.key));
    if (!keychain.is_object() || !keychain.contains(keychain_member))
        return nlohmann::json::object();
    return keychain.at(keychain_member);
} catch (...) {
    return failure_of_exception();
}

Result<std::string> connect(std::string_view base_url, std::string_view email,
    std::string_view passphrase, const nlohmann::json& entry)
try {
    const std::string id = account_id(email);
    const auto received = TRY(get_salt(base_url, id));
    const std::vector<std::uint8_t> salt = received ? *received : rng::bytes(identity_salt_size);
    Identity identity = TRY(derive_identity(bytes_of(passphrase), salt));
    const KeyWiper wiper { identity.key };

    nlohmann::json keychain = nlohmann::json::object();
    if (received) {
        keychain = TRY(get_keychain(base_url, id, identity.authHash, identity.key));
        if (!keychain.is_object())
            keychain = nlohmann::json::object();
    }
    keychain[std::string(keychain_member)] = entry;

    std::string plaintext = TRY(compact_text(keychain));
    auto sealed = vault::seal(identity.key, bytes_of(plaintext));
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!sealed)
        return fail(std::move(sealed).error());

    const nlohmann::json body {
        { "accountId", id },
        { "authHash", identity.authHash },
        { "keychain", json_record::to_json(*sealed) },
        { "saltB64", base64::encode(salt) },
    };
    const Answer answer = TRY(post_json(service_url(base_url, "/put"), body));
    if (answer.status != 200)
        return fail(with_status(text_upload_failed, answer.status) + ": "
            + first_characters(answer.text, upload_answer_characters));
    return id;
} catch (...) {
    return failure_of_exception();
}

}
