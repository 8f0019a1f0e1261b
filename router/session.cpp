/*
 * Gives the routes copies of session data and writes the store file. The copying functions go
 * through with_session, so they take the lock themselves and fail while no session is open. The
 * saving functions and existing_account take no lock and work on what the caller passes.
 */
#include "router/session.h"

#include <filesystem>
#include <utility>

namespace router {

namespace {

    constexpr std::string_view text_unknown_account = "Konto unbekannt";

}

AppInner::AppInner(std::string store_path_, std::string identity_base_url_)
    : store_path(std::move(store_path_))
    , identity_base_url(std::move(identity_base_url_))
{
}

Result<accounts::Account> account_for(AppInner& state, std::string_view id)
{
    return with_session(state, [id](Session& session) -> Result<accounts::Account> {
        const accounts::Account* account = accounts::get_account(session.store, id);
        if (!account)
            return fail(text_unknown_account);
        // Copied while the lock is held; the pointer leads into the session's store, which a lock
        // or reset may drop right afterwards.
        return *account;
    });
}

Result<vault::Key> session_key(AppInner& state)
{
    return with_session(state, [](Session& session) -> Result<vault::Key> { return session.key; });
}

std::string store_base(const std::string& store_path)
{
    // "/data/accounts.json" gives "/data"; a bare "accounts.json" has an empty parent and gives
    // ".".
    std::string parent = std::filesystem::path(store_path).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

Result<std::optional<std::string>> account_logo(AppInner& state, std::string_view id)
{
    using Logo = std::optional<std::string>;
    return with_session(state, [id](Session& session) -> Result<Logo> {
        const accounts::Account* account = accounts::get_account(session.store, id);
        // Unlike in account_for, an unknown id is no error here.
        return account ? account->logo : Logo();
    });
}

std::optional<accounts::Account> existing_account(const accounts::Store& store, std::string_view id)
{
    const accounts::Account* account = accounts::get_account(store, id);
    if (!account)
        return std::nullopt;
    return *account;
}

Result<void> save_store_file(
    AppInner& state, std::string_view passphrase, const accounts::Store& store)
{
    TRY(accounts::save_store(state.store_path, passphrase, store));
    // Reached only after a successful save, since TRY returns the error first. post_unlock
    // compares this count to notice a save made during its read.
    ++state.store_saves;
    return {};
}

Result<void> save_session_store(AppInner& state, const Session& session)
{
    // Must not go through with_session: the caller already holds the lock, and std::mutex cannot
    // be locked twice by one thread.
    return save_store_file(state, session.passphrase, session.store);
}

}
