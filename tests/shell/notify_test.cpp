#include "shell/notify.h"

#include <gtest/gtest.h>

namespace {

std::string printed(GVariant* value)
{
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
    EXPECT_EQ(printed(notify::notify_arguments({ "", "" }, "x")),
        "('Pellora', uint32 0, 'x', '', '', @as [], @a{sv} {}, -1)");
}

TEST(Notify, IconIsTheExecutablesName)
{
    EXPECT_EQ(notify::executable_name(), "shell_notify_test");
}

TEST(Notify, WithoutASessionBusNothingHappens)
{
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", TRUE);
    notify::deliver({ "Pellora", "1 neue Nachricht" });
    GMainContext* context = g_main_context_default();
    for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) { }
    SUCCEED();
}

}
