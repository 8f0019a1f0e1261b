/*
 * Sends a notice to the desktop's notification service in two asynchronous steps, so the caller
 * does not wait for the bus. `deliver` packs the arguments and asks for the session bus,
 * `bus_ready` makes the call, and `call_done` collects the reply and discards it. One owned
 * reference to the arguments travels through the first step as user data.
 */
#include "shell/notify.h"

#include <gio/gio.h>

#include <filesystem>

namespace notify {

namespace {

    constexpr const char* service_name = "org.freedesktop.Notifications";
    constexpr const char* object_path = "/org/freedesktop/Notifications";
    constexpr const char* app_name = "Pellora";

    void call_done(GObject* connection, GAsyncResult* result, gpointer)
    {
        GVariant* reply
            = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
        if (reply)
            g_variant_unref(reply);
    }

    void bus_ready(GObject*, GAsyncResult* result, gpointer data)
    {
        // The reference taken in `deliver` arrives here and has to be released on both paths.
        GVariant* arguments = static_cast<GVariant*>(data);
        GDBusConnection* connection = g_bus_get_finish(result, nullptr);
        if (!connection) {
            g_variant_unref(arguments);
            return;
        }
        g_dbus_connection_call(connection, service_name, object_path, service_name, "Notify",
            arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, call_done,
            nullptr);
        g_variant_unref(arguments);
        g_object_unref(connection);
    }

}

std::string executable_name()
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    // An unreadable link or an empty file name falls back to "pellora".
    return error || path.filename().empty() ? std::string("pellora") : path.filename().string();
}

GVariant* notify_arguments(const commands::notification::Notice& notice, const std::string& icon)
{
    // The texts come from the bridge's JSON reader, which admits UTF-8 only, as D-Bus does.
    return g_variant_new("(susssasa{sv}i)", app_name, 0u, icon.c_str(), notice.title.c_str(),
        notice.body.c_str(), nullptr, nullptr, -1);
}

void deliver(const commands::notification::Notice& notice)
{
    // Static, so the link is read on the first notice only.
    static const std::string icon = executable_name();
    // Sinking turns the floating reference into an owned one, which keeps the arguments alive
    // until `bus_ready` runs.
    GVariant* arguments = g_variant_ref_sink(notify_arguments(notice, icon));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_ready, arguments);
}

}
