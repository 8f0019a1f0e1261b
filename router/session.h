#pragma once

// The shared application state and the unlocked session. One session lock guards the
// optional session; every route takes it only for the kind of hold its group needs (read,
// change and save, copy, replace, drop) and never while it talks to a server.

#include "core/accounts.h"
#include "core/result.h"
#include "core/suite.h"
#include "core/vault.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace router {

/// The unlocked state: the passphrase as typed, the store and its master key.
struct Session {
    std::string passphrase;
    accounts::Store store;
    vault::Key key {};
};

/// The process's one shared state, handed by reference counting to every request.
struct AppInner {
    explicit AppInner(std::string store_path,
        std::string identity_base_url = std::string(suite::default_base_url));

    /// Guards `session`; the only lock of the router.
    std::mutex session_lock;
    /// Empty while locked.
    std::optional<Session> session;
    /// Saves of the store file so far (its removal by a reset included), under the lock: an
    /// unlock takes over the store it read only when no save came after the read.
    std::uint64_t store_saves = 0;
    /// accounts.json in the data directory; fixed, read without the lock.
    const std::string store_path;
    /// The identity service's base URL (its path is /api/identity); fixed, read without the lock.
    const std::string identity_base_url;
};

/// A copy of the account with that id, secrets included. Fails with "locked" or "Konto
/// unbekannt"; holds the lock only for the copy.
Result<accounts::Account> account_for(AppInner& state, std::string_view id);

/// A copy of the session's master key, or "locked".
Result<vault::Key> session_key(AppInner& state);

/// The directory holding the store file ("." when the path has none): the base of the local
/// POP3 store.
std::string store_base(const std::string& store_path);

/// The logo of the account with that id (nothing for an unknown id or an account without
/// one), or "locked". Runs on the delivering thread; holds the lock for one lookup and copy.
Result<std::optional<std::string>> account_logo(AppInner& state, std::string_view id);

/// A copy of the first account with that id in the store, for a caller holding the lock.
std::optional<accounts::Account> existing_account(
    const accounts::Store& store, std::string_view id);

/// Saves `store` to the store file under `passphrase` and counts the save when it succeeds
/// (a failed save leaves the file as it was); the caller holds the lock.
Result<void> save_store_file(
    AppInner& state, std::string_view passphrase, const accounts::Store& store);

/// Saves the session's store under its passphrase; the caller holds the lock.
Result<void> save_session_store(AppInner& state, const Session& session);

/// The error of a route that needs a session while there is none.
inline constexpr std::string_view text_locked = "locked";

/// Runs `work` (Session& -> Result<T>) while holding the session lock, or answers "locked"
/// without a session. The lock is released however `work` ends.
template <class Work>
auto with_session(AppInner& state, Work&& work) -> std::invoke_result_t<Work, Session&>
{
    std::lock_guard lock(state.session_lock);
    if (!state.session)
        return fail(text_locked);
    return work(*state.session);
}

}
