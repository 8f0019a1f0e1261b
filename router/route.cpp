/*
 * Maps a method and path to a handler through one constant table and calls it. route cuts the path
 * at the first question mark, parses what follows into the query map, looks the rest up with
 * find_route and hands state, query and body to the handler found. The handler's result, success
 * or failure, is returned unchanged; a lookup without a match becomes an error text here.
 */
#include "router/route.h"

#include "router/routes.h"

#include <array>

namespace router {

namespace {

    using namespace routes;

    // One path may stand here several times with different methods, as /api/accounts does for GET,
    // POST and DELETE, so only the pair of method and path identifies an entry.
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
        RouteEntry { "GET", "/api/mailboxes", get_mailboxes },
        RouteEntry { "GET", "/api/inbox", get_inbox },
        RouteEntry { "GET", "/api/unified", get_unified },
        RouteEntry { "GET", "/api/search", get_search },
        RouteEntry { "GET", "/api/message", get_message },
        RouteEntry { "GET", "/api/newmail", get_newmail },
        RouteEntry { "POST", "/api/message/flag", post_message_flag },
        RouteEntry { "POST", "/api/message/star", post_message_star },
        RouteEntry { "POST", "/api/message/label", post_message_label },
        RouteEntry { "POST", "/api/message/move", post_message_move },
        RouteEntry { "POST", "/api/message/archive", post_message_archive },
        RouteEntry { "POST", "/api/message/junk", post_message_junk },
        RouteEntry { "POST", "/api/message/delete", post_message_delete },
        RouteEntry { "POST", "/api/pop3/sync", post_pop3_sync },
        RouteEntry { "POST", "/api/attachment/data", post_attachment_data },
        RouteEntry { "POST", "/api/attachment/save", post_attachment_save },
        RouteEntry { "POST", "/api/draft/save", post_draft_save },
        RouteEntry { "POST", "/api/send", post_send },
    };
    // Adding or removing a route must change this number too, or the build stops.
    static_assert(index.size() == 36);

    constexpr std::string_view text_unknown_route = "Unbekannte Route: ";

    // Without a question mark find gives npos and substr keeps the whole path. The result is a
    // view into the caller's text: "/api/message?id=7" gives "/api/message".
    std::string_view route_path_of(std::string_view path) { return path.substr(0, path.find('?')); }

}

std::span<const RouteEntry> route_index() { return index; }

const RouteEntry* find_route(std::string_view method, std::string_view path)
{
    const std::string_view route_path = route_path_of(path);
    // A linear scan where the first match wins. The comparison is exact, so "get" or a trailing
    // slash finds nothing. The returned pointer goes into the constant table and stays valid for
    // the whole run.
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
    // A question mark at the very end is fine: in "/api/inbox?" it is at index 10 and substr(11)
    // equals the length, which gives an empty view instead of throwing.
    const fields::Query query = fields::parse_query(
        question == std::string_view::npos ? std::string_view() : path.substr(question + 1));
    const RouteEntry* entry = find_route(method, route_path);
    if (!entry) {
        std::string text(text_unknown_route);
        // The query is left out, so PUT on "/api/send?x=1" ends in "PUT /api/send".
        text.append(method).append(" ").append(route_path);
        return fail(std::move(text));
    }
    // Request holds only references, query among them, which is a local of this call: a handler
    // that lets work outlive its return must copy what it needs.
    return entry->handler(Request { state, query, body });
}

}
