// Status, unlock, lock and reset: the moves between the locked and the unlocked state.

#include "router/routes.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace router::routes {

namespace {

    constexpr std::string_view text_passphrase_missing = "Passphrase fehlt";

    // Each read of the store file costs two key derivations.
    constexpr int unlock_reads = 3;

    nlohmann::json unlocked_answer(nlohmann::json views)
    {
        return nlohmann::json { { "accounts", std::move(views) }, { "unlocked", true } };
    }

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

// The file is read and both keys derived without the lock, so that other requests go on
// meanwhile. A store saved in that time must not be put back by the older read: the read is
// taken over only when no save came after it, else the file is read again. A save needs a
// session, which then holds every saved change: when saves keep coming, the unlock answers
// with that session as it is ("locked" when it has been dropped since).
Result<nlohmann::json> post_unlock(const Request& request)
{
    std::optional<std::string> passphrase = fields::non_empty_text(request.body, "passphrase");
    if (!passphrase)
        return fail(text_passphrase_missing);
    AppInner& state = request.state;
    for (int attempt = 0; attempt < unlock_reads; ++attempt) {
        std::uint64_t saves_before = 0;
        {
            std::lock_guard lock(state.session_lock);
            saves_before = state.store_saves;
        }
        accounts::Store store = TRY(accounts::load_store(state.store_path, *passphrase));
        const vault::Key key = TRY(vault::derive_master_key(bytes_of(*passphrase), store.salt));
        nlohmann::json views = accounts::view_list(store.accounts);
        std::lock_guard lock(state.session_lock);
        if (state.store_saves == saves_before) {
            state.session = Session { std::move(*passphrase), std::move(store), key };
            return unlocked_answer(std::move(views));
        }
    }
    return with_session(state, [](Session& session) -> Result<nlohmann::json> {
        return unlocked_answer(accounts::view_list(session.store.accounts));
    });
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
    std::lock_guard lock(request.state.session_lock);
    request.state.session.reset();
    // A file that is missing or cannot be removed gives the same answer. The removal is
    // under the lock and counts as a save, so that an unlock that read the file before it
    // reads again instead of bringing the deleted store back.
    std::remove(request.state.store_path.c_str());
    ++request.state.store_saves;
    return nlohmann::json { { "ok", true } };
}

}
