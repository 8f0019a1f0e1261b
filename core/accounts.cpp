#include "core/accounts.h"

#include "core/base64.h"
#include "core/fs.h"
#include "core/rng.h"
#include "core/text.h"

#include <algorithm>
#include <filesystem>

namespace accounts {

namespace {

    constexpr std::string_view app_tag = "pellora-desktop";
    constexpr std::uint32_t format_version = 2;

    std::span<const std::uint8_t> bytes_of(std::string_view text)
    {
        return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
    }

    std::string_view text_of(std::span<const std::uint8_t> bytes)
    {
        return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
    }

    // A backup damaged in one list still gives back the others: the failure is dropped.
    template <class T>
    std::vector<T> read_entry_list(const nlohmann::json& entry, const std::string& key)
    {
        static const nlohmann::json empty = nlohmann::json::array();
        const bool present = entry.is_object() && entry.contains(key);
        auto list = from_json_value<std::vector<T>>(present ? entry.at(key) : empty);
        return list ? std::move(list).value() : std::vector<T> {};
    }

}

std::string default_protocol() { return "imap"; }

bool is_pop3(const Account& account) { return account.protocol == "pop3"; }

Result<Payload> read_payload(std::string_view plaintext)
try {
    if (auto payload = json_record::read_document<Payload>(plaintext))
        return payload;
    // Stores written before calendars and contacts existed hold a bare array of accounts.
    auto legacy = TRY(json_record::read_document<std::vector<Account>>(plaintext));
    return Payload { std::move(legacy), {}, {} };
} catch (...) {
    return failure_of_exception();
}

std::string write_payload(const Store& store)
{
    std::string out;
    // Written field by field so that the store's lists need not be copied into a Payload.
    out += "{\"accounts\":";
    json_record::write(out, store.accounts);
    out += ",\"calendars\":";
    json_record::write(out, store.calendars);
    out += ",\"contacts\":";
    json_record::write(out, store.contacts);
    out += '}';
    return out;
}

Result<Store> load_store(const std::string& path, std::string_view passphrase)
try {
    const auto content = TRY(fs::read_file_if_exists(path));
    if (!content)
        return Store { vault::new_salt(), {}, {}, {} };
    const StoreFile file = TRY(json_record::read_document<StoreFile>(text_of(*content)));
    std::vector<std::uint8_t> salt = TRY(base64::decode(file.salt));
    const vault::Key key = TRY(vault::derive_master_key(bytes_of(passphrase), salt));
    const std::vector<std::uint8_t> plaintext = TRY(vault::open(key, file.sealed));
    Payload payload = TRY(read_payload(text_of(plaintext)));
    return Store { std::move(salt), std::move(payload.accounts), std::move(payload.calendars),
        std::move(payload.contacts) };
} catch (...) {
    return failure_of_exception();
}

Result<void> save_store(const std::string& path, std::string_view passphrase, const Store& store)
try {
    const vault::Key key = TRY(vault::derive_master_key(bytes_of(passphrase), store.salt));
    const std::string payload = write_payload(store);
    StoreFile file { std::string(app_tag), format_version, base64::encode(store.salt),
        TRY(vault::seal(key, bytes_of(payload))) };
    const std::string text = json_record::to_text(file);
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    // A failure to create the directory shows in the write that follows.
    if (!directory.empty())
        (void)fs::create_dirs(directory.string());
    return fs::replace_file(path, bytes_of(text));
} catch (...) {
    return failure_of_exception();
}

const Account* get_account(const Store& store, std::string_view id)
{
    for (const Account& account : store.accounts)
        if (account.id == id)
            return &account;
    return nullptr;
}

void upsert_account(Store& store, Account account)
{
    for (Account& stored : store.accounts) {
        if (stored.id == account.id) {
            stored = std::move(account);
            return;
        }
    }
    store.accounts.push_back(std::move(account));
}

void remove_account(Store& store, std::string_view id)
{
    std::erase_if(store.accounts, [&](const Account& account) { return account.id == id; });
}

std::string new_account_id()
{
    std::string id = base64::encode(rng::bytes(9));
    std::erase_if(id, [](char c) { return !text::is_ascii_alnum(c); });
    return id;
}

nlohmann::json public_view(const Account& account)
{
    return nlohmann::json {
        { "address", account.address },
        { "hasLogo", account.logo.has_value() },
        { "hasPgp", account.pgp.has_value() },
        { "id", account.id },
        { "imap", json_record::to_json(account.imap) },
        { "label", account.label },
        { "pop3", json_record::to_json(account.pop3) },
        { "pop3LeaveOnServer", account.pop3LeaveOnServer },
        { "protocol", account.protocol },
        { "signature", account.signature },
        { "smtp", json_record::to_json(account.smtp) },
        { "user", account.auth.user },
    };
}

nlohmann::json view_list(const std::vector<Account>& accounts)
{
    nlohmann::json list = nlohmann::json::array();
    for (const Account& account : accounts)
        list.push_back(public_view(account));
    return list;
}

nlohmann::json build_keychain_entry(const Store& store)
{
    return nlohmann::json {
        { "accounts", to_json_value(store.accounts) },
        { "calendars", to_json_value(store.calendars) },
        { "contacts", to_json_value(store.contacts) },
    };
}

Payload read_keychain_entry(const nlohmann::json& entry)
{
    return Payload {
        read_entry_list<Account>(entry, "accounts"),
        read_entry_list<Calendar>(entry, "calendars"),
        read_entry_list<Contact>(entry, "contacts"),
    };
}

}
