#pragma once

// The account records, the encrypted account store file and the operations on its
// account list. Records are plain values (copies are deep); their JSON text form is
// driven by the json_record descriptions at the end of this header:
// json_record::write(out, account), json_record::read<accounts::Account>(reader).

#include "core/json_record.h"
#include "core/result.h"
#include "core/vault.h"
#include "core/vault_sealed.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

/// A server endpoint; `secure`: TLS from the first byte.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool secure = false;
    bool operator==(const HostPort&) const = default;
};

/// Login name and password, used for IMAP, POP3 and SMTP alike.
struct Auth {
    std::string user;
    std::string pass;
    bool operator==(const Auth&) const = default;
};

/// The account's own OpenPGP key pair in ASCII armor.
struct Pgp {
    std::string publicKeyArmored;
    std::string privateKeyArmored;
    bool operator==(const Pgp&) const = default;
};

/// One mail account as stored.
struct Account {
    std::string id;
    std::string label;
    std::string address;
    HostPort imap;
    HostPort smtp;
    Auth auth;
    std::optional<Pgp> pgp;
    std::string signature;
    std::optional<std::string> logo;
    std::string protocol = "imap";
    std::optional<HostPort> pop3;
    bool pop3LeaveOnServer = false;
    bool operator==(const Account&) const = default;
};

/// An address book entry.
struct Contact {
    std::string id;
    std::string name;
    std::string email;
    bool operator==(const Contact&) const = default;
};

/// A calendar subscription; an empty `color` means none set.
struct Calendar {
    std::string id;
    std::string name;
    std::string url;
    std::string color;
    bool operator==(const Calendar&) const = default;
};

/// The unlocked account store (in memory only).
struct Store {
    std::vector<std::uint8_t> salt;
    std::vector<Account> accounts;
    std::vector<Calendar> calendars;
    std::vector<Contact> contacts;
    bool operator==(const Store&) const = default;
};

/// The sealed plaintext of the store file.
struct Payload {
    std::vector<Account> accounts;
    std::vector<Calendar> calendars;
    std::vector<Contact> contacts;
    bool operator==(const Payload&) const = default;
};

/// The whole store file: format tag, version and salt in clear, the sealed payload.
struct StoreFile {
    std::string app;
    std::uint32_t v = 0;
    std::string salt;
    vault::Sealed sealed;
    bool operator==(const StoreFile&) const = default;
};

/// The protocol an account read without one has: "imap".
std::string default_protocol();

/// Whether the account fetches its mail by POP3 (`protocol` is exactly "pop3").
bool is_pop3(const Account& account);

/// The plaintext read as a Payload, else as the earlier bare array of accounts; the error
/// text is that of the second reading.
Result<Payload> read_payload(std::string_view plaintext);

/// The compact Payload text of the store's lists.
std::string write_payload(const Store& store);

/// Reads and opens the store file; a missing file gives an empty store with a fresh salt
/// (nothing is written). Fails with the file, JSON reader, Base64 or vault texts.
Result<Store> load_store(const std::string& path, std::string_view passphrase);

/// Seals the store under a key derived from `passphrase` and its salt and replaces the
/// file atomically (creating its directory). On failure the old file stays as it was.
Result<void> save_store(const std::string& path, std::string_view passphrase, const Store& store);

/// The first account whose id equals `id` byte for byte, or nullptr.
const Account* get_account(const Store& store, std::string_view id);

/// Replaces the first account with the same id in place, or appends the account.
void upsert_account(Store& store, Account account);

/// Removes every account whose id equals `id`.
void remove_account(Store& store, std::string_view id);

/// A new id: 9 random bytes in Base64 without "+" and "/" (at most 12 letters and digits).
std::string new_account_id();

/// The account as the interface sees it: no password, keys or logo; `user`, `hasPgp` and
/// `hasLogo` instead.
nlohmann::json public_view(const Account& account);

/// The views of all accounts, in list order.
nlohmann::json view_list(const std::vector<Account>& accounts);

/// The value form of a record, an optional record or logo (nothing gives null) or a list
/// of records: an object with every field under its key, keys ascending when written.
template <class T> nlohmann::json to_json_value(const T& value)
{
    return json_record::to_json(value);
}

/// A record or list of records from its value form, object or array form, by the reading
/// rules of the text form; fails with the first fault's text (without a position).
template <class T> Result<T> from_json_value(const nlohmann::json& value)
{
    return json_record::from_json<T>(value);
}

/// The keychain entry of the store, with every secret: {"accounts", "calendars",
/// "contacts"}, each the value forms of that list in store order; the salt stays out.
nlohmann::json build_keychain_entry(const Store& store);

/// The three lists of a keychain entry, each read by itself: a list whose key is missing,
/// is no array or holds one element that does not convert is empty. Never fails.
Payload read_keychain_entry(const nlohmann::json& entry);

}

template <> struct json_record::Record<accounts::HostPort> {
    using T = accounts::HostPort;
    static constexpr std::string_view name = "HostPort";
    static constexpr auto fields = std::make_tuple(
        required("host", &T::host), required("port", &T::port), required("secure", &T::secure));
};

template <> struct json_record::Record<accounts::Auth> {
    using T = accounts::Auth;
    static constexpr std::string_view name = "Auth";
    static constexpr auto fields
        = std::make_tuple(required("user", &T::user), defaulted("pass", &T::pass));
};

template <> struct json_record::Record<accounts::Pgp> {
    using T = accounts::Pgp;
    static constexpr std::string_view name = "Pgp";
    static constexpr auto fields
        = std::make_tuple(required("publicKeyArmored", &T::publicKeyArmored),
            required("privateKeyArmored", &T::privateKeyArmored));
};

template <> struct json_record::Record<accounts::Account> {
    using T = accounts::Account;
    static constexpr std::string_view name = "Account";
    static constexpr auto fields = std::make_tuple(required("id", &T::id),
        required("label", &T::label), required("address", &T::address), required("imap", &T::imap),
        required("smtp", &T::smtp), required("auth", &T::auth), defaulted("pgp", &T::pgp),
        defaulted("signature", &T::signature), defaulted("logo", &T::logo),
        defaulted("protocol", &T::protocol, accounts::default_protocol),
        defaulted("pop3", &T::pop3), defaulted("pop3LeaveOnServer", &T::pop3LeaveOnServer));
};

template <> struct json_record::Record<accounts::Contact> {
    using T = accounts::Contact;
    static constexpr std::string_view name = "Contact";
    static constexpr auto fields = std::make_tuple(
        required("id", &T::id), defaulted("name", &T::name), required("email", &T::email));
};

template <> struct json_record::Record<accounts::Calendar> {
    using T = accounts::Calendar;
    static constexpr std::string_view name = "Calendar";
    static constexpr auto fields = std::make_tuple(required("id", &T::id),
        required("name", &T::name), required("url", &T::url), defaulted("color", &T::color));
};

template <> struct json_record::Record<accounts::Payload> {
    using T = accounts::Payload;
    static constexpr std::string_view name = "Payload";
    static constexpr auto fields = std::make_tuple(defaulted("accounts", &T::accounts),
        defaulted("calendars", &T::calendars), defaulted("contacts", &T::contacts));
};

template <> struct json_record::Record<accounts::StoreFile> {
    using T = accounts::StoreFile;
    static constexpr std::string_view name = "StoreFile";
    static constexpr auto fields = std::make_tuple(defaulted("app", &T::app), defaulted("v", &T::v),
        required("salt", &T::salt), required("sealed", &T::sealed));
};
