// The yardstick of the shell benchmark: a minimal WebKitGTK window of the same size that
// loads a page of two lines of text from a custom scheme, with the web view's defaults or,
// given "--no-acceleration", without GL compositing as the program runs where no GPU is.
// The benchmark reads its first paint from the screen, as it does the program's.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
                             "<p>Erste Zeile</p><p>Zweite Zeile</p></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer)
{
    GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
    webkit_uri_scheme_request_finish(request, stream, std::strlen(page), "text/html");
    g_object_unref(stream);
}

}

int main(int argc, char** argv)
{
    if (!gtk_init_check(nullptr, nullptr))
        return 101;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "minimal", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    if (argc > 1 && std::strcmp(argv[1], "--no-acceleration") == 0)
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "minimal://blank/index.html");
    gtk_main();
    return 0;
}
