// Status, unlock, lock and reset: the moves between the locked and the unlocked state.

#include "router/routes.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace router::routes {

namespace {

    constexpr std::string_view text_passphrase_missing = "Passphrase fehlt";

}

Result<nlohmann::json> get_status(const Request& request)
{
    std::lock_guard lock(request.state.session_lock);
    std::error_code error;
    const bool has_store = std::filesystem::exists(request.state.store_path, error);
    return nlohmann::json {
        { "hasStore", has_store },
        { "unlocked", request.state.session.has_value() },
    };
}

Result<nlohmann::json> post_unlock(const Request& request)
{
    std::optional<std::string> passphrase = fields::non_empty_text(request.body, "passphrase");
    if (!passphrase)
        return fail(text_passphrase_missing);
    accounts::Store store = TRY(accounts::load_store(request.state.store_path, *passphrase));
    const vault::Key key = TRY(vault::derive_master_key(bytes_of(*passphrase), store.salt));
    nlohmann::json views = accounts::view_list(store.accounts);
    {
        std::lock_guard lock(request.state.session_lock);
        request.state.session = Session { std::move(*passphrase), std::move(store), key };
    }
    return nlohmann::json { { "accounts", std::move(views) }, { "unlocked", true } };
}

Result<nlohmann::json> post_lock(const Request& request)
{
    {
        std::lock_guard lock(request.state.session_lock);
        request.state.session.reset();
    }
    return nlohmann::json { { "unlocked", false } };
}

Result<nlohmann::json> post_reset(const Request& request)
{
    {
        std::lock_guard lock(request.state.session_lock);
        request.state.session.reset();
    }
    // A file that is missing or cannot be removed gives the same answer.
    std::remove(request.state.store_path.c_str());
    return nlohmann::json { { "ok", true } };
}

}
