#include "router/mail_session.h"

#include "core/localstore.h"

namespace router {

Result<accounts::Account> body_account(const Request& request)
{
    return account_for(request.state, fields::sstr(request.body, "id"));
}

Result<accounts::Account> query_account(const Request& request)
{
    return account_for(request.state, fields::qstr(request.query, "id"));
}

Result<LocalStore> local_store(AppInner& state, const accounts::Account& account)
{
    LocalStore store;
    store.key = TRY(session_key(state));
    store.dir = TRY(localstore::account_dir(store_base(state.store_path), account.id));
    return store;
}

}
