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

}
