#include "shell/embedded.h"

#include <gio/gio.h>

#include <string>

namespace embedded {

std::string_view content_type_for(std::string_view name)
{
    auto ends_with = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html"))
        return "text/html; charset=utf-8";
    if (ends_with(".js"))
        return "text/javascript; charset=utf-8";
    return "application/octet-stream";
}

std::optional<File> lookup(std::string_view path)
{
    // Bundle keys are matched whole and as they are: no "." or ".." is resolved, so a
    // request names one of the bundle's files or nothing. The one liberty GResource takes,
    // dropping a trailing "/", would serve "/index.html/" as the page.
    if (path.empty() || path.front() != '/' || path.back() == '/'
        || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string key(resource_prefix);
    key.append(path);
    GBytes* bytes = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes)
        return std::nullopt;
    return File { bytes, content_type_for(path) };
}

}
