/*
 * Checks the arguments built for a desktop notification, the icon name taken from the executable,
 * and delivery when no session bus can be reached.
 */
#include "shell/notify.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

std::string printed(GVariant* value)
{
    // A newly built GVariant is floating; sinking it makes this function the owner, and the unref
    // below releases it. Callers must not use the value afterwards, so the type string is read
    // first.
    g_variant_ref_sink(value);
    gchar* text = g_variant_print(value, TRUE);
    std::string result(text);
    g_free(text);
    g_variant_unref(value);
    return result;
}

TEST(Notify, ArgumentsOfNotify)
{
    GVariant* arguments = notify::notify_arguments({ "Pellora", "3 neue Nachrichten" }, "pellora");
    EXPECT_STREQ(g_variant_get_type_string(arguments), "(susssasa{sv}i)");
    EXPECT_EQ(printed(arguments),
        "('Pellora', uint32 0, 'pellora', 'Pellora', '3 neue Nachrichten', @as [], @a{sv} {}, -1)");
    // Empty texts are passed on as empty strings, while the application name stays in place.
    EXPECT_EQ(printed(notify::notify_arguments({ "", "" }, "x")),
        "('Pellora', uint32 0, 'x', '', '', @as [], @a{sv} {}, -1)");
}

TEST(Notify, IconIsTheExecutablesName)
{
    EXPECT_EQ(notify::executable_name(), "shell_notify_test");
}

TEST(Notify, WithoutASessionBusNothingHappens)
{
    // The page's poll calls this on the main thread: an unreachable bus must neither block
    // the call nor make GLib complain once the bus lookup has failed.
    int complaints = 0;
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*,
                                  gpointer count) { ++*static_cast<int*>(count); },
        &complaints);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", TRUE);
    const auto started = std::chrono::steady_clock::now();
    notify::deliver({ "Pellora", "1 neue Nachricht" });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));

    bool waited = false;
    // A failure may surface only after deliver has returned, so the main loop runs for another
    // second in which late complaints are still counted.
    g_timeout_add(
        1000,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &waited);
    // TRUE lets each iteration sleep until a source is ready, so the loop does not spin.
    while (!waited)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(complaints, 0);
}

}
