// Backing the account set up to the identity service and restoring it from there.

#include "router/routes.h"

namespace router::routes {

namespace {

    constexpr std::string_view text_login_fields_missing = "E-Mail und Passphrase nötig";
    constexpr std::string_view text_connect_email_missing = "Vantick-E-Mail fehlt";

}

Result<nlohmann::json> post_suite_login(const Request& request)
{
    const std::string email = fields::sstr(request.body, "email");
    std::string passphrase = fields::sstr(request.body, "passphrase");
    if (fields::is_blank(email) || passphrase.empty())
        return fail(text_login_fields_missing);
    const nlohmann::json entry
        = TRY(suite::login(request.state.identity_base_url, email, passphrase));
    accounts::Payload lists = accounts::read_keychain_entry(entry);
    accounts::Store store { vault::new_salt(), std::move(lists.accounts),
        std::move(lists.calendars), std::move(lists.contacts) };
    const vault::Key key = TRY(vault::derive_master_key(bytes_of(passphrase), store.salt));
    nlohmann::json views = accounts::view_list(store.accounts);
    // The restored store is written under the session lock, so that a change still being
    // saved for the earlier session cannot overwrite it afterwards.
    std::lock_guard lock(request.state.session_lock);
    TRY(save_store_file(request.state, passphrase, store));
    request.state.session = Session { std::move(passphrase), std::move(store), key };
    return nlohmann::json { { "accounts", std::move(views) }, { "unlocked", true } };
}

Result<nlohmann::json> post_suite_connect(const Request& request)
{
    const std::string email = fields::sstr(request.body, "email");
    if (fields::is_blank(email))
        return fail(text_connect_email_missing);
    // One consistent snapshot of the store, taken under the lock; the upload runs without it.
    struct Snapshot {
        std::string passphrase;
        nlohmann::json entry;
    };
    const Snapshot snapshot
        = TRY(with_session(request.state, [](Session& session) -> Result<Snapshot> {
              return Snapshot { session.passphrase, accounts::build_keychain_entry(session.store) };
          }));
    std::string account_id = TRY(suite::connect(
        request.state.identity_base_url, email, snapshot.passphrase, snapshot.entry));
    return nlohmann::json { { "accountId", std::move(account_id) }, { "ok", true } };
}

}
