// Folders, message lists, the unified inbox, search, opening a message and the new-mail
// counts. POP3 accounts are answered from the local message store and never reach their
// server here.

#include "router/routes.h"

#include "core/imap_client.h"
#include "core/localstore.h"
#include "core/message.h"
#include "core/utf8.h"
#include "router/mail_fields.h"
#include "router/mail_session.h"

#include <utility>

namespace router::routes {

namespace {

    constexpr std::string_view inbox = "INBOX";
    constexpr std::string_view pop3_folder_name = "Posteingang";
    constexpr std::uint32_t unified_per_account = 15;
    constexpr std::uint32_t search_limit = 50;

    /// The folder a query or body names; "INBOX" when it names none.
    std::string folder_or_inbox(std::string folder)
    {
        return folder.empty() ? std::string(inbox) : std::move(folder);
    }

    nlohmann::json special_use(std::string_view role)
    {
        static constexpr std::pair<std::string_view, std::string_view> roles[] = {
            { "inbox", "\\Inbox" },
            { "sent", "\\Sent" },
            { "drafts", "\\Drafts" },
            { "trash", "\\Trash" },
            { "junk", "\\Junk" },
            { "archive", "\\Archive" },
        };
        for (const auto& [name, use] : roles)
            if (role == name)
                return use;
        return nullptr;
    }

    nlohmann::json mailbox_entry(std::string path, std::string_view name, nlohmann::json use)
    {
        return { { "name", name }, { "path", std::move(path) }, { "specialUse", std::move(use) } };
    }

    nlohmann::json msg_head(const imap_client::MsgHead& head)
    {
        return { { "answered", head.answered }, { "date", head.date }, { "flagged", head.flagged },
            { "from", head.from }, { "from_email", head.from_email }, { "keywords", head.keywords },
            { "seen", head.seen }, { "subject", head.subject }, { "uid", head.uid } };
    }

    /// The keys a stored head shows in a POP3 search hit; a list entry adds `answered`.
    nlohmann::json local_hit(const localstore::StoredHead& head)
    {
        return { { "date", head.date }, { "flagged", head.flagged }, { "from", head.from },
            { "fromEmail", "" }, { "seen", head.seen }, { "subject", head.subject },
            { "uid", head.num } };
    }

    nlohmann::json local_head(const localstore::StoredHead& head)
    {
        nlohmann::json entry = local_hit(head);
        entry["answered"] = false;
        return entry;
    }

    nlohmann::json unified_head(const accounts::Account& account, std::uint64_t uid,
        const std::string& from, const std::string& from_email, const std::string& subject,
        const std::string& date, bool seen, bool flagged)
    {
        return { { "acct", account.id }, { "acctLabel", account.label }, { "date", date },
            { "flagged", flagged }, { "from", from }, { "fromEmail", from_email },
            { "mailbox", inbox }, { "seen", seen }, { "subject", subject }, { "uid", uid } };
    }

    template <class Head, class Shape>
    nlohmann::json messages_of(const std::vector<Head>& heads, Shape shape)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const Head& head : heads)
            list.push_back(shape(head));
        return { { "messages", std::move(list) } };
    }

    /// The stored heads of a POP3 account; none when its directory cannot be named.
    std::vector<localstore::StoredHead> stored_heads(
        const vault::Key& key, const std::string& base, const accounts::Account& account)
    {
        Result<std::string> dir = localstore::account_dir(base, account.id);
        return dir ? localstore::list_heads(key, *dir) : std::vector<localstore::StoredHead>();
    }

    struct AccountsAndKey {
        std::vector<accounts::Account> accounts;
        vault::Key key {};
    };

    Result<AccountsAndKey> copy_accounts_and_key(AppInner& state)
    {
        return with_session(state, [](Session& session) -> Result<AccountsAndKey> {
            return AccountsAndKey { session.store.accounts, session.key };
        });
    }

    bool contains(const std::string& text, const std::string& needle)
    {
        return text.find(needle) != std::string::npos;
    }

    nlohmann::json attachment_json(const message::Attachment& attachment)
    {
        return { { "content_type", attachment.content_type }, { "isImage", attachment.isImage },
            { "name", attachment.name }, { "size", attachment.size } };
    }

    nlohmann::json msg_full(const message::MsgFull& message)
    {
        nlohmann::json attachments = nlohmann::json::array();
        for (const message::Attachment& attachment : message.attachments)
            attachments.push_back(attachment_json(attachment));
        return { { "attachments", std::move(attachments) }, { "body", message.body },
            { "date", message.date }, { "encrypted", message.encrypted }, { "from", message.from },
            { "html", message.html }, { "recipients", message.recipients },
            { "subject", message.subject }, { "to", message.to }, { "uid", message.uid } };
    }

}

Result<nlohmann::json> get_mailboxes(const Request& request)
{
    const accounts::Account account = TRY(query_account(request));
    nlohmann::json list = nlohmann::json::array();
    if (accounts::is_pop3(account)) {
        list.push_back(mailbox_entry(std::string(inbox), pop3_folder_name, "\\Inbox"));
    } else {
        for (const imap_client::MailboxInfo& folder : TRY(imap_client::list_mailboxes(account))) {
            std::string path = utf8::make_valid(folder.name);
            list.push_back(mailbox_entry(path, path, special_use(folder.role)));
        }
    }
    return nlohmann::json { { "mailboxes", std::move(list) } };
}

Result<nlohmann::json> get_inbox(const Request& request)
{
    const accounts::Account account = TRY(query_account(request));
    if (accounts::is_pop3(account)) {
        const LocalStore store = TRY(local_store(request.state, account));
        return messages_of(localstore::list_heads(store.key, store.dir), local_head);
    }
    const std::string folder = folder_or_inbox(fields::qstr(request.query, "mailbox"));
    const std::uint32_t limit = mail_fields::list_limit(fields::qstr(request.query, "limit"));
    const std::vector<imap_client::MsgHead> heads
        = TRY(imap_client::list_messages(account, folder, limit));
    return messages_of(heads, msg_head);
}

// The accounts are visited one after another in store order; the page sorts the rows.
Result<nlohmann::json> get_unified(const Request& request)
{
    const AccountsAndKey copy = TRY(copy_accounts_and_key(request.state));
    const std::string base = store_base(request.state.store_path);
    nlohmann::json rows = nlohmann::json::array();
    for (const accounts::Account& account : copy.accounts) {
        if (accounts::is_pop3(account)) {
            std::vector<localstore::StoredHead> heads = stored_heads(copy.key, base, account);
            if (heads.size() > unified_per_account)
                heads.resize(unified_per_account);
            for (const localstore::StoredHead& head : heads)
                rows.push_back(unified_head(account, head.num, head.from, "", head.subject,
                    head.date, head.seen, head.flagged));
            continue;
        }
        // An account that cannot be listed adds no rows and no error.
        Result<std::vector<imap_client::MsgHead>> heads
            = imap_client::list_messages(account, std::string(inbox), unified_per_account);
        if (!heads)
            continue;
        for (const imap_client::MsgHead& head : *heads)
            rows.push_back(unified_head(account, head.uid, head.from, head.from_email, head.subject,
                head.date, head.seen, head.flagged));
    }
    return nlohmann::json { { "messages", std::move(rows) } };
}

Result<nlohmann::json> get_search(const Request& request)
{
    const accounts::Account account = TRY(query_account(request));
    const std::string query = fields::qstr(request.query, "q");
    if (fields::is_blank(query))
        return nlohmann::json { { "messages", nlohmann::json::array() } };
    if (accounts::is_pop3(account)) {
        const LocalStore store = TRY(local_store(request.state, account));
        const std::string needle = mail_fields::lower(query);
        std::vector<localstore::StoredHead> hits;
        for (localstore::StoredHead& head : localstore::list_heads(store.key, store.dir))
            if (contains(mail_fields::lower(head.from), needle)
                || contains(mail_fields::lower(head.subject), needle))
                hits.push_back(std::move(head));
        return messages_of(hits, local_hit);
    }
    const std::string folder = folder_or_inbox(fields::qstr(request.query, "mailbox"));
    const std::vector<imap_client::MsgHead> heads
        = TRY(imap_client::search(account, folder, query, search_limit));
    return messages_of(heads, msg_head);
}

Result<nlohmann::json> get_message(const Request& request)
{
    const accounts::Account account = TRY(query_account(request));
    const std::uint32_t uid = TRY(mail_fields::query_uid(fields::qstr(request.query, "uid")));
    if (!accounts::is_pop3(account)) {
        // The fetch of the whole message is what marks it seen on the server.
        const std::string folder = folder_or_inbox(fields::qstr(request.query, "mailbox"));
        const message::MsgFull opened = TRY(message::fetch_message(account, folder, uid));
        return nlohmann::json { { "message", msg_full(opened) } };
    }
    const LocalStore store = TRY(local_store(request.state, account));
    const std::vector<std::uint8_t> raw = TRY(localstore::read_raw(store.key, store.dir, uid));
    const message::MsgFull opened = TRY(message::build_msg_full(account, uid, raw));
    // A failed mark only leaves the message counted as new; it is still shown.
    (void)localstore::set_seen(store.key, store.dir, uid, true);
    return nlohmann::json { { "message", msg_full(opened) } };
}

// Background poll: a server that fails counts 0; only a session that ends fails it.
Result<nlohmann::json> get_newmail(const Request& request)
{
    const std::vector<accounts::Account> copy = TRY(
        with_session(request.state, [](Session& session) -> Result<std::vector<accounts::Account>> {
            return session.store.accounts;
        }));
    const std::string base = store_base(request.state.store_path);
    nlohmann::json per_account = nlohmann::json::object();
    std::uint64_t total = 0;
    for (const accounts::Account& account : copy) {
        std::uint64_t count = 0;
        if (accounts::is_pop3(account)) {
            const vault::Key key = TRY(session_key(request.state));
            for (const localstore::StoredHead& head : stored_heads(key, base, account))
                count += head.seen ? 0 : 1;
        } else {
            const Result<std::uint32_t> unseen
                = imap_client::unseen_count(account, std::string(inbox));
            count = unseen ? *unseen : 0;
        }
        per_account[account.id] = count;
        total += count;
    }
    return nlohmann::json { { "perAccount", std::move(per_account) }, { "unseen", total } };
}

}
