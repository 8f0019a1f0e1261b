#include "shell/bridge.h"
#include "shell/graphics.h"
#include "shell/hooks.h"
#include "shell/origin.h"
#include "shell/shell.h"

#include "router/pool.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

namespace {

    constexpr const char* message_handler = "pellora";

    // A web process that dies while it starts would otherwise be restarted for ever.
    constexpr std::size_t max_reloads = 3;
    constexpr gint64 reload_span_us = 60 * G_USEC_PER_SEC;

    constexpr const char* text_crashed = "Der Web-Prozess der Seite ist abgestürzt";
    constexpr const char* text_memory_exceeded
        = "Der Web-Prozess der Seite hat sein Speicherlimit überschritten";
    constexpr const char* text_reloading = "die Seite wird neu geladen";
    constexpr const char* text_not_reloading
        = "zu viele Abstürze in kurzer Zeit, die Seite wird nicht mehr neu geladen";

    void serve_request(WebKitURISchemeRequest* request, gpointer shell)
    {
        static_cast<Shell*>(shell)->serve(request);
    }

    // One allow-list for every frame: WebKit's navigation action does not tell the main
    // frame from a sub-frame. Anything else (a link, a script navigation, a dropped file, a
    // file: URL) stays where it is instead of opening elsewhere.
    gboolean decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action
                = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri
                = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && origin::navigation_allowed(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
        }
    }

    // A web process that crashes, or is ended over its memory limit, leaves the view blank.
    // An end asked for through the API is no crash.
    void web_process_terminated(
        WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer shell)
    {
        switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            static_cast<Shell*>(shell)->reload_after_crash(WebProcessEnd::Crashed);
            break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            static_cast<Shell*>(shell)->reload_after_crash(WebProcessEnd::OverMemoryLimit);
            break;
        default:
            break;
        }
    }

    // The menu's link entries would fetch what a mail's link names: opening it in this view
    // or a new one, or downloading it. Copying the address stays.
    gboolean trim_context_menu(
        WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer)
    {
        std::vector<WebKitContextMenuItem*> fetching;
        for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
                fetching.push_back(item);
                break;
            default:
                break;
            }
        }
        for (WebKitContextMenuItem* item : fetching)
            webkit_context_menu_remove(menu, item);
        return FALSE;
    }

    // WebKit connects to the host of a link with a _blank target as soon as the link is
    // activated, before any policy decision is asked for, and resolves the host names of the
    // links in a document ahead of time: every link of a mail would tell its server who read
    // the mail and when.
    constexpr std::array<std::string_view, 2> features_off
        = { "LinkPreconnect", "LinkDNSPrefetch" };

    void turn_off_features(WebKitSettings* settings)
    {
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            const char* identifier = webkit_feature_get_identifier(feature);
            if (identifier
                && std::find(features_off.begin(), features_off.end(), identifier)
                    != features_off.end())
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
        webkit_feature_list_unref(features);
    }

    gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
    {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    gboolean receive_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto* shell = static_cast<Shell*>(data);
        if (!shell->page_at_program_origin()) {
            webkit_script_message_reply_return_error_message(
                reply, std::string(bridge::text_foreign_origin).c_str());
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "Aufruf unlesbar");
            return TRUE;
        }
        char* text = jsc_value_to_string(value);
        GBytes* message = g_bytes_new_take(text, std::strlen(text));
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        webkit_script_message_reply_ref(reply);
        auto respond = [reply, context](Outcome outcome) {
            if (outcome.refused) {
                webkit_script_message_reply_return_error_message(reply, outcome.text.c_str());
            } else if (!outcome.dropped) {
                JSCValue* answer = jsc_value_new_string(context, outcome.text.c_str());
                webkit_script_message_reply_return_value(reply, answer);
                g_object_unref(answer);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // Reading a many-megabyte call would hold up the main loop: it is read on the pool.
        auto job = [shell, message, respond]() {
            shell->handle_message("message", message, respond);
            g_bytes_unref(message);
        };
        if (!router::blocking_pool().submit(job)) {
            g_bytes_unref(message);
            respond(Outcome { true, "Interner Fehler: Aufruf nicht gestartet" });
        }
        return TRUE;
    }

    WebKitWebContext* make_context(const std::string& data_dir, Shell* shell)
    {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory",
            data_dir.c_str(), "base-cache-directory", data_dir.c_str(), nullptr);
        const std::string cookies = (std::filesystem::path(data_dir) / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        WebKitMemoryPressureSettings* memory = nullptr;
        if (const unsigned limit = test_hooks().web_memory_limit_mib) {
            memory = webkit_memory_pressure_settings_new();
            webkit_memory_pressure_settings_set_memory_limit(memory, limit);
            webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
            webkit_memory_pressure_settings_set_poll_interval(memory, 0.2);
        }
        // Null, the construct default, leaves WebKit's own memory settings.
        WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
            "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
        if (memory)
            webkit_memory_pressure_settings_free(memory);
        g_object_unref(data);

        const std::string scheme(origin::scheme);
        webkit_web_context_register_uri_scheme(
            context, scheme.c_str(), serve_request, shell, nullptr);
        // Secure: the page is a secure context; CORS-enabled: its fetch() may post to it.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return context;
    }

    WebKitUserContentManager* make_content(const Config& config, Shell* shell)
    {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Top frame only and only on the program's pages: the mail frame and any page of
        // another origin never see the key.
        const std::string pattern = std::string(origin::program_origin) + "/*";
        const char* const allow[] = { pattern.c_str(), nullptr };
        WebKitUserScript* script = webkit_user_script_new(config.bridge_script.c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, message_handler, nullptr);
        g_signal_connect(content,
            (std::string("script-message-with-reply-received::") + message_handler).c_str(),
            G_CALLBACK(receive_message), shell);
        return content;
    }

    GdkPixbuf* icon_pixbuf(const icon::Pixels& pixels)
    {
        GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon::size, icon::size, icon::size * 4);
        g_bytes_unref(bytes);
        return pixbuf;
    }

}

void Shell::create_window(const std::string& data_dir)
{
    WebKitWebContext* context = make_context(data_dir, this);
    WebKitUserContentManager* content = make_content(m_config, this);
    WebKitSettings* settings = webkit_settings_new_with_settings("enable-javascript", TRUE,
        "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, "javascript-can-open-windows-automatically",
        FALSE, nullptr);
    turn_off_features(settings);
    // Without a GPU, GL is rasterised on the CPU: compositing through it costs every frame,
    // and the first one the compiles of its shaders, before the unlock card shows.
    if (!has_render_node(gpu_device_dir))
        webkit_settings_set_hardware_acceleration_policy(
            settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
        "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(m_view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(trim_context_menu), nullptr);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(web_process_terminated), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), m_config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), m_config.width, m_config.height);
    GdkGeometry hints {};
    hints.min_width = m_config.min_width;
    hints.min_height = m_config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GdkPixbuf* pixbuf = icon_pixbuf(m_config.icon);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));

    const TestHooks& hooks = test_hooks();
    if (hooks.view_created)
        hooks.view_created(m_view);
    m_start_uri = hooks.start_uri.empty() ? m_config.start_uri : hooks.start_uri;
    webkit_web_view_load_uri(m_view, m_start_uri.c_str());
}

void Shell::reload_after_crash(WebProcessEnd end)
{
    ++m_page_life;
    const gint64 now = g_get_monotonic_time();
    while (!m_reloads.empty() && now - m_reloads.front() > reload_span_us)
        m_reloads.pop_front();
    const bool reload = m_reloads.size() < max_reloads;
    std::fprintf(stderr, "%s: %s\n",
        end == WebProcessEnd::OverMemoryLimit ? text_memory_exceeded : text_crashed,
        reload ? text_reloading : text_not_reloading);
    std::fflush(stderr);
    if (!reload)
        return;
    m_reloads.push_back(now);
    webkit_web_view_load_uri(m_view, m_start_uri.c_str());
}

bool Shell::page_at_program_origin() const
{
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    return uri && origin::is_program_uri(uri);
}

}
