#pragma once

// The route handlers, declared once for the route index; each group lives in its own file.

#include "router/route.h"

namespace router::routes {

/// A passphrase as the key derivation takes it.
inline std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// status_routes.cpp
Result<nlohmann::json> get_status(const Request& request);
Result<nlohmann::json> post_unlock(const Request& request);
Result<nlohmann::json> post_lock(const Request& request);
Result<nlohmann::json> post_reset(const Request& request);

// identity_routes.cpp
Result<nlohmann::json> post_suite_login(const Request& request);
Result<nlohmann::json> post_suite_connect(const Request& request);

// account_routes.cpp
/// The account that the account form describes, what it leaves out taken from `existing`.
/// Fails with the text of the form's first missing field or of the key generation.
Result<accounts::Account> build_account(
    const std::optional<accounts::Account>& existing, const nlohmann::json& form);
Result<nlohmann::json> get_accounts(const Request& request);
Result<nlohmann::json> post_accounts(const Request& request);
Result<nlohmann::json> delete_accounts(const Request& request);
Result<nlohmann::json> post_accounts_test(const Request& request);

// contact_calendar_routes.cpp
Result<nlohmann::json> get_contacts(const Request& request);
Result<nlohmann::json> post_contacts(const Request& request);
Result<nlohmann::json> delete_contacts(const Request& request);
Result<nlohmann::json> get_calendars(const Request& request);
Result<nlohmann::json> post_calendars(const Request& request);
Result<nlohmann::json> delete_calendars(const Request& request);
Result<nlohmann::json> get_agenda(const Request& request);
Result<nlohmann::json> post_calendar_event(const Request& request);

// mail_routes.cpp
Result<nlohmann::json> get_mailboxes(const Request& request);
Result<nlohmann::json> get_inbox(const Request& request);
Result<nlohmann::json> get_unified(const Request& request);
Result<nlohmann::json> get_search(const Request& request);
Result<nlohmann::json> get_message(const Request& request);
Result<nlohmann::json> get_newmail(const Request& request);

// action_routes.cpp
Result<nlohmann::json> post_message_flag(const Request& request);
Result<nlohmann::json> post_message_star(const Request& request);
Result<nlohmann::json> post_message_label(const Request& request);
Result<nlohmann::json> post_message_move(const Request& request);
Result<nlohmann::json> post_message_archive(const Request& request);
Result<nlohmann::json> post_message_junk(const Request& request);
Result<nlohmann::json> post_message_delete(const Request& request);
Result<nlohmann::json> post_pop3_sync(const Request& request);

// attachment_routes.cpp
Result<nlohmann::json> post_attachment_data(const Request& request);
Result<nlohmann::json> post_attachment_save(const Request& request);

// send_routes.cpp
Result<nlohmann::json> post_draft_save(const Request& request);
Result<nlohmann::json> post_send(const Request& request);

}
