/*
 * Gathers what the shell needs at start-up: the start page, the drawn icon, a bridge key and the
 * bundled bridge script with that key put in.
 */
#include "shell/bridge.h"
#include "shell/origin.h"
#include "shell/shell.h"

#include <gio/gio.h>

namespace shell {

namespace {

    // Kept apart from the page's files, so the scheme never serves it.
    constexpr const char* bridge_script_resource = "/ch/brenholt/pellora/shell/bridge.js";

}

Result<Config> build_config()
{
    Config config;
    config.start_uri = origin::start_uri;
    config.icon = icon::draw();
    config.key = bridge::make_key();
    GBytes* script
        = g_resources_lookup_data(bridge_script_resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!script)
        return fail("das Brückenskript fehlt");
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(script, &size));
    // The view reads the bytes held by `script`, so its reference is released only after this
    // call.
    config.bridge_script = bridge::script_with_key(std::string_view(data, size), config.key);
    g_bytes_unref(script);
    return config;
}

}
