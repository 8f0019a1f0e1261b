#include "router/route.h"

#include "router/routes.h"

#include <array>

namespace router {

namespace {

    using namespace routes;

    // The mail routes (folders and lists, messages, actions, attachments, sending) are
    // listed with a null handler until their group lands.
    constexpr std::array index = {
        RouteEntry { "GET", "/api/status", get_status },
        RouteEntry { "POST", "/api/unlock", post_unlock },
        RouteEntry { "POST", "/api/lock", post_lock },
        RouteEntry { "POST", "/api/reset", post_reset },
        RouteEntry { "POST", "/api/suite/login", post_suite_login },
        RouteEntry { "POST", "/api/suite/connect", post_suite_connect },
        RouteEntry { "GET", "/api/accounts", get_accounts },
        RouteEntry { "POST", "/api/accounts", post_accounts },
        RouteEntry { "DELETE", "/api/accounts", delete_accounts },
        RouteEntry { "POST", "/api/accounts/test", post_accounts_test },
        RouteEntry { "GET", "/api/contacts", get_contacts },
        RouteEntry { "POST", "/api/contacts", post_contacts },
        RouteEntry { "DELETE", "/api/contacts", delete_contacts },
        RouteEntry { "GET", "/api/calendars", get_calendars },
        RouteEntry { "POST", "/api/calendars", post_calendars },
        RouteEntry { "DELETE", "/api/calendars", delete_calendars },
        RouteEntry { "GET", "/api/agenda", get_agenda },
        RouteEntry { "POST", "/api/calendar/event", post_calendar_event },
        RouteEntry { "GET", "/api/mailboxes", nullptr },
        RouteEntry { "GET", "/api/inbox", nullptr },
        RouteEntry { "GET", "/api/unified", nullptr },
        RouteEntry { "GET", "/api/search", nullptr },
        RouteEntry { "GET", "/api/message", nullptr },
        RouteEntry { "GET", "/api/newmail", nullptr },
        RouteEntry { "POST", "/api/message/flag", nullptr },
        RouteEntry { "POST", "/api/message/star", nullptr },
        RouteEntry { "POST", "/api/message/label", nullptr },
        RouteEntry { "POST", "/api/message/move", nullptr },
        RouteEntry { "POST", "/api/message/archive", nullptr },
        RouteEntry { "POST", "/api/message/junk", nullptr },
        RouteEntry { "POST", "/api/message/delete", nullptr },
        RouteEntry { "POST", "/api/pop3/sync", nullptr },
        RouteEntry { "POST", "/api/attachment/data", nullptr },
        RouteEntry { "POST", "/api/attachment/save", nullptr },
        RouteEntry { "POST", "/api/draft/save", nullptr },
        RouteEntry { "POST", "/api/send", nullptr },
    };
    static_assert(index.size() == 36);

    constexpr std::string_view text_unknown_route = "Unbekannte Route: ";

    std::string_view route_path_of(std::string_view path) { return path.substr(0, path.find('?')); }

}

std::span<const RouteEntry> route_index() { return index; }

const RouteEntry* find_route(std::string_view method, std::string_view path)
{
    const std::string_view route_path = route_path_of(path);
    for (const RouteEntry& entry : index)
        if (entry.method == method && entry.path == route_path)
            return &entry;
    return nullptr;
}

Result<nlohmann::json> route(
    AppInner& state, std::string_view method, std::string_view path, const nlohmann::json& body)
{
    const std::string_view route_path = route_path_of(path);
    const std::size_t question = path.find('?');
    const fields::Query query = fields::parse_query(
        question == std::string_view::npos ? std::string_view() : path.substr(question + 1));
    const RouteEntry* entry = find_route(method, route_path);
    if (!entry || !entry->handler) {
        std::string text(text_unknown_route);
        text.append(method).append(" ").append(route_path);
        return fail(std::move(text));
    }
    return entry->handler(Request { state, query, body });
}

}
