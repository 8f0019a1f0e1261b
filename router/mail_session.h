#pragma once

// What the mail routes copy from the session beside an account: the master key and the
// account's directory in the local message store, for the branches of POP3 accounts.

#include "core/accounts.h"
#include "core/result.h"
#include "core/vault.h"
#include "router/route.h"

#include <string>

namespace router {

/// The copies a POP3 branch works on.
struct LocalStore {
    vault::Key key {};
    std::string dir;
};

/// The copy of the account named by the body's `id`; "locked" or "Konto unbekannt".
Result<accounts::Account> body_account(const Request& request);

/// The copy of the account named by the query's `id`; "locked" or "Konto unbekannt".
Result<accounts::Account> query_account(const Request& request);

/// A copy of the master key and the account's store directory below the store file's
/// directory. Fails with "locked" when the session ended since the account was copied, or
/// with the store's text for an id that names no single directory.
Result<LocalStore> local_store(AppInner& state, const accounts::Account& account);

}
