// Message actions (read, star, keyword, move, archive, junk, delete) and the POP3
// synchronisation. A POP3 account keeps its one folder in the local message store: read,
// star and delete change that store and never reach the server; the folder actions are
// refused.

#include "router/routes.h"

#include "core/imap_client.h"
#include "core/localstore.h"
#include "core/pop3_client.h"
#include "core/utf8.h"
#include "router/mail_fields.h"
#include "router/mail_session.h"

namespace router::routes {

namespace {

    constexpr std::string_view text_no_pop3_label
        = "Schlagwörter gibt es aktuell nur bei IMAP-Konten";
    constexpr std::string_view text_no_pop3_move
        = "Verschieben ist bei POP3-Konten nicht verfügbar";
    constexpr std::string_view text_no_pop3_archive
        = "Archivieren ist bei POP3-Konten nicht verfügbar";
    constexpr std::string_view text_no_pop3_junk = "Junk-Ordner gibt es nur bei IMAP-Konten";
    constexpr std::string_view text_sync_pop3_only = "Synchronisieren gilt nur für POP3-Konten";

    const nlohmann::json ok_answer = { { "ok", true } };

    /// A boolean key that counts unless it is the JSON value false.
    bool true_unless_false(const nlohmann::json& body, std::string_view key)
    {
        return fields::boolean(body, key) != false;
    }

    /// The account of the body, refused with `refusal` when it is a POP3 account.
    Result<accounts::Account> imap_account(const Request& request, std::string_view refusal)
    {
        accounts::Account account = TRY(body_account(request));
        if (accounts::is_pop3(account))
            return fail(refusal);
        return account;
    }

    using LocalMark = Result<void> (*)(const vault::Key&, const std::string&, std::uint64_t, bool);
    using ImapMark
        = Result<void> (*)(const accounts::Account&, const std::string&, std::uint32_t, bool);

    /// Read and star: the local store's mark for a POP3 account, the server's flag otherwise.
    Result<nlohmann::json> mark(
        const Request& request, std::string_view key, LocalMark local, ImapMark imap)
    {
        const accounts::Account account = TRY(body_account(request));
        const std::uint32_t uid = TRY(mail_fields::body_uid(request.body));
        const bool on = true_unless_false(request.body, key);
        if (accounts::is_pop3(account)) {
            const LocalStore store = TRY(local_store(request.state, account));
            TRY(local(store.key, store.dir, uid, on));
        } else {
            TRY(imap(account, fields::sstr(request.body, "mailbox"), uid, on));
        }
        return ok_answer;
    }

    /// Archive and junk: the message goes to the folder of `role`, which is answered.
    Result<nlohmann::json> move_to_role(
        const Request& request, std::string_view refusal, const std::string& role)
    {
        const accounts::Account account = TRY(imap_account(request, refusal));
        const std::string mailbox = fields::sstr(request.body, "mailbox");
        const std::uint32_t uid = TRY(mail_fields::body_uid(request.body));
        const std::string target = TRY(imap_client::move_to_special(account, mailbox, uid, role));
        return nlohmann::json { { "ok", true }, { "target", utf8::make_valid(target) } };
    }

}

Result<nlohmann::json> post_message_flag(const Request& request)
{
    return mark(request, "seen", localstore::set_seen, imap_client::flag_seen);
}

Result<nlohmann::json> post_message_star(const Request& request)
{
    return mark(request, "flagged", localstore::set_flagged, imap_client::flag_flagged);
}

Result<nlohmann::json> post_message_label(const Request& request)
{
    const accounts::Account account = TRY(imap_account(request, text_no_pop3_label));
    const std::uint32_t uid = TRY(mail_fields::body_uid(request.body));
    const bool on = true_unless_false(request.body, "on");
    TRY(imap_client::set_keyword(account, fields::sstr(request.body, "mailbox"), uid,
        fields::sstr(request.body, "label"), on));
    return ok_answer;
}

Result<nlohmann::json> post_message_move(const Request& request)
{
    const accounts::Account account = TRY(imap_account(request, text_no_pop3_move));
    const std::string mailbox = fields::sstr(request.body, "mailbox");
    const std::uint32_t uid = TRY(mail_fields::body_uid(request.body));
    TRY(imap_client::move_message(account, mailbox, uid, fields::sstr(request.body, "target")));
    return ok_answer;
}

Result<nlohmann::json> post_message_archive(const Request& request)
{
    return move_to_role(request, text_no_pop3_archive, "archive");
}

Result<nlohmann::json> post_message_junk(const Request& request)
{
    return move_to_role(request, text_no_pop3_junk, "junk");
}

// A POP3 delete is final: there is no local trash. With mail left on the server the next
// synchronisation brings the message back under a new number.
Result<nlohmann::json> post_message_delete(const Request& request)
{
    const accounts::Account account = TRY(body_account(request));
    const std::uint32_t uid = TRY(mail_fields::body_uid(request.body));
    if (accounts::is_pop3(account)) {
        const LocalStore store = TRY(local_store(request.state, account));
        TRY(localstore::remove(store.key, store.dir, uid));
        return ok_answer;
    }
    const std::string mailbox = fields::sstr(request.body, "mailbox");
    if (fields::boolean(request.body, "permanent") == true)
        TRY(imap_client::delete_message(account, mailbox, uid));
    else
        TRY(imap_client::move_to_special(account, mailbox, uid, "trash"));
    return ok_answer;
}

Result<nlohmann::json> post_pop3_sync(const Request& request)
{
    const accounts::Account account = TRY(body_account(request));
    if (!accounts::is_pop3(account))
        return fail(text_sync_pop3_only);
    const vault::Key key = TRY(session_key(request.state));
    const std::uint32_t stored
        = TRY(pop3_client::sync_to_store(account, key, store_base(request.state.store_path)));
    return nlohmann::json { { "new", stored }, { "ok", true } };
}

}
