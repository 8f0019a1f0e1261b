#pragma once

// Dispatch of one request of the page: the path split from its query, the route picked by
// exact method and path from the route index, and the route's answer.

#include "core/result.h"
#include "router/fields.h"
#include "router/session.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace router {

/// What a route receives: the shared state, the query map and the body (null when none).
struct Request {
    AppInner& state;
    const fields::Query& query;
    const nlohmann::json& body;
};

/// A route: the answer value, or one error text.
using Handler = Result<nlohmann::json> (*)(const Request&);

struct RouteEntry {
    std::string_view method;
    std::string_view path;
    Handler handler;
};

/// Every route of the page, in the order the page's groups list them.
std::span<const RouteEntry> route_index();

/// The route matching the method and the path (query included, ignored) exactly, or none.
const RouteEntry* find_route(std::string_view method, std::string_view path);

/// Runs the request. Fails with the route's error text or "Unbekannte Route: " followed by
/// the method, a blank and the path without its query.
Result<nlohmann::json> route(
    AppInner& state, std::string_view method, std::string_view path, const nlohmann::json& body);

}
