// The account list, the account form and the connection test of the receiving server.

#include "router/routes.h"

#include "core/imap_client.h"
#include "core/pgp.h"
#include "core/pop3_client.h"

namespace router::routes {

namespace {

    constexpr std::string_view text_address_missing = "Adresse fehlt";
    constexpr std::string_view text_imap_host_missing = "IMAP-Host fehlt";
    constexpr std::string_view text_smtp_host_missing = "SMTP-Host fehlt";
    constexpr std::string_view text_user_missing = "Benutzer fehlt";
    constexpr std::string_view text_id_missing = "id fehlt";

    constexpr std::uint16_t default_imap_port = 993;
    constexpr std::uint16_t default_smtp_port = 587;
    constexpr std::uint16_t default_pop3_port = 995;

    const nlohmann::json& object_or_null(const nlohmann::json& body, std::string_view key)
    {
        static const nlohmann::json none;
        const nlohmann::json* value = fields::field(body, key);
        return value && value->is_object() ? *value : none;
    }

    /// An endpoint of the form; the defaults never come from the stored account.
    accounts::HostPort endpoint(const nlohmann::json& form, std::string host,
        std::uint16_t default_port, bool default_secure)
    {
        return accounts::HostPort { std::move(host),
            fields::portval(fields::field(form, "port")).value_or(default_port),
            fields::boolean(form, "secure").value_or(default_secure) };
    }

}

Result<accounts::Account> build_account(
    const std::optional<accounts::Account>& existing, const nlohmann::json& form)
{
    const nlohmann::json& imap = object_or_null(form, "imap");
    const nlohmann::json& smtp = object_or_null(form, "smtp");
    const nlohmann::json& auth = object_or_null(form, "auth");
    std::optional<std::string> address = fields::non_empty_text(form, "address");
    if (!address)
        return fail(text_address_missing);
    std::optional<std::string> imap_host = fields::non_empty_text(imap, "host");
    if (!imap_host)
        return fail(text_imap_host_missing);
    std::optional<std::string> smtp_host = fields::non_empty_text(smtp, "host");
    if (!smtp_host)
        return fail(text_smtp_host_missing);
    std::optional<std::string> user = fields::non_empty_text(auth, "user");
    if (!user)
        return fail(text_user_missing);

    accounts::Account account;
    account.label = fields::non_empty_text(form, "label").value_or(*address);
    account.address = *address;
    account.imap = endpoint(imap, *imap_host, default_imap_port, true);
    account.smtp = endpoint(smtp, *smtp_host, default_smtp_port, false);
    account.auth.user = *user;
    account.auth.pass = fields::non_empty_text(auth, "pass")
                            .value_or(existing ? existing->auth.pass : std::string());
    if (existing && existing->pgp) {
        account.pgp = existing->pgp;
    } else if (fields::boolean(form, "generatePgp") == true) {
        pgp::KeyPair pair = TRY(pgp::generate_key_pair(account.label, account.address));
        account.pgp = accounts::Pgp { std::move(pair.public_key), std::move(pair.secret_key) };
    }
    const nlohmann::json* signature = fields::field(form, "signature");
    account.signature = signature && signature->is_string()
        ? signature->get<std::string>()
        : (existing ? existing->signature : std::string());
    const nlohmann::json* logo = fields::field(form, "logo");
    if (logo && logo->is_string() && !logo->get_ref<const std::string&>().empty())
        account.logo = logo->get<std::string>();
    else if (logo && (logo->is_null() || logo->is_string()))
        account.logo.reset();
    else
        account.logo = existing ? existing->logo : std::nullopt;
    const nlohmann::json* protocol = fields::field(form, "protocol");
    account.protocol = protocol && *protocol == "pop3" ? "pop3" : "imap";
    if (account.protocol == "pop3") {
        const nlohmann::json& pop3 = object_or_null(form, "pop3");
        account.pop3 = endpoint(pop3, fields::non_empty_text(pop3, "host").value_or(*imap_host),
            default_pop3_port, true);
    } else {
        account.pop3 = existing ? existing->pop3 : std::nullopt;
    }
    account.pop3LeaveOnServer = fields::boolean(form, "pop3LeaveOnServer")
                                    .value_or(existing && existing->pop3LeaveOnServer);
    account.id = existing ? existing->id : accounts::new_account_id();
    return account;
}

Result<nlohmann::json> get_accounts(const Request& request)
{
    return with_session(request.state, [](Session& session) -> Result<nlohmann::json> {
        return nlohmann::json { { "accounts", accounts::view_list(session.store.accounts) } };
    });
}

// The lock is held from before the form is read until the save is done, key generation
// and the save's key derivation included.
Result<nlohmann::json> post_accounts(const Request& request)
{
    return with_session(request.state, [&request](Session& session) -> Result<nlohmann::json> {
        const nlohmann::json* id = fields::field(request.body, "id");
        const std::optional<accounts::Account> existing = id && id->is_string()
            ? existing_account(session.store, id->get_ref<const std::string&>())
            : std::nullopt;
        accounts::Account account = TRY(build_account(existing, request.body));
        nlohmann::json view = accounts::public_view(account);
        accounts::upsert_account(session.store, std::move(account));
        TRY(save_session_store(request.state, session));
        return nlohmann::json { { "account", std::move(view) } };
    });
}

Result<nlohmann::json> delete_accounts(const Request& request)
{
    return with_session(request.state, [&request](Session& session) -> Result<nlohmann::json> {
        const nlohmann::json* id = fields::field(request.body, "id");
        if (!id || !id->is_string())
            return fail(text_id_missing);
        accounts::remove_account(session.store, id->get_ref<const std::string&>());
        TRY(save_session_store(request.state, session));
        return nlohmann::json { { "ok", true } };
    });
}

Result<nlohmann::json> post_accounts_test(const Request& request)
{
    const nlohmann::json* id = fields::field(request.body, "id");
    if (!id || !id->is_string())
        return fail(text_id_missing);
    const accounts::Account account
        = TRY(account_for(request.state, id->get_ref<const std::string&>()));
    if (accounts::is_pop3(account)) {
        const pop3_client::Pop3Test test = TRY(pop3_client::test_connection(account));
        return nlohmann::json { { "count", test.count }, { "ok", test.ok } };
    }
    const imap_client::TestResult test = TRY(imap_client::test_connection(account));
    return nlohmann::json { { "capabilities", test.capabilities }, { "ok", test.ok } };
}

}
