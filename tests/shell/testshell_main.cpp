// The shell with its test hooks: a JSON line on standard output for every bridge call, page
// load and context menu, and script, loads, a read-back of the view's features or the end of
// its web process run from JSON lines on standard input. Built for the tests only; the program
// itself has no such channel.

#include "shell/hooks.h"
#include "shell/scheme.h"
#include "shell/shell.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Null until watch_view sets it. Commands use it unchecked, which holds because watch_view starts
// watching standard input only afterwards.
WebKitWebView* page_view = nullptr;

void print_line(const nlohmann::json& line)
{
    // Invalid UTF-8 is replaced, as dump would throw by default. The indent of -1 keeps the object
    // on one line, which a reader that goes line by line needs.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
    // Output to a pipe is buffered in blocks; without the flush a waiting reader would not see the
    // line yet.
    std::fflush(stdout);
}

/// A large value is reported by its size, so a 10 MiB call does not flood the log.
nlohmann::json summary(const std::string& text)
{
    // Text of up to 4096 bytes is returned whole; one of 5000 bytes becomes {"bytes": 5000}.
    if (text.size() <= 4096)
        return text;
    return nlohmann::json { { "bytes", text.size() } };
}

void evaluated(GObject* view, GAsyncResult* result, gpointer data)
{
    // The id was allocated in run_command and is owned here; both outcomes run on to the delete at
    // the end.
    auto* id = static_cast<nlohmann::json*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, &error);
    nlohmann::json line { { "event", "eval" }, { "id", *id } };
    if (!value) {
        line["ok"] = false;
        line["error"] = error ? error->message : "";
        if (error)
            g_error_free(error);
    } else {
        line["ok"] = true;
        // Undefined has no JSON form, so it is reported as null, as is a value that cannot be
        // converted.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        line["value"] = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
        g_free(json);
        g_object_unref(value);
    }
    print_line(line);
    delete id;
}

/// Whether the view's settings have each named feature on; null for a name WebKit lacks.
nlohmann::json features_enabled(const nlohmann::json& names)
{
    WebKitSettings* settings = webkit_web_view_get_settings(page_view);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    nlohmann::json enabled = nlohmann::json::object();
    // The names are entered first, so the walk below can pass over features nobody asked about,
    // and a name it never meets keeps its null.
    for (const auto& name : names)
        enabled[name.get<std::string>()] = nullptr;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* identifier = webkit_feature_get_identifier(feature);
        // WebKit answers with a gboolean, which is an int; the conditional makes it a JSON true or
        // false instead of 1 or 0.
        if (enabled.contains(identifier))
            enabled[identifier]
                = webkit_settings_get_feature_enabled(settings, feature) ? true : false;
    }
    webkit_feature_list_unref(features);
    return enabled;
}

void run_command(const std::string& text)
{
    // With exceptions off, malformed text gives a discarded value, which is not an object, so such
    // a line is dropped without an answer.
    nlohmann::json command = nlohmann::json::parse(text, nullptr, false);
    if (!command.is_object())
        return;
    // The keys are tried in this order and one command runs per line: with both "js" and "load"
    // present, only the script runs.
    if (command.contains("js")) {
        // The text becomes the body of an async function, so it must use return to give a value
        // and may use await. The answer is printed later by evaluated, which takes over the copied
        // id.
        const std::string body = command["js"].get<std::string>();
        webkit_web_view_call_async_javascript_function(page_view, body.c_str(), -1, nullptr,
            nullptr, nullptr, nullptr, evaluated, new nlohmann::json(command["id"]));
    } else if (command.contains("load")) {
        // The line printed next says only that the load was requested; load_changed reports its
        // end in a separate event that carries no id.
        webkit_web_view_load_uri(page_view, command["load"].get<std::string>().c_str());
        print_line({ { "event", "loading" }, { "id", command["id"] } });
    } else if (command.contains("features")) {
        print_line({ { "event", "features" }, { "id", command["id"] },
            { "enabled", features_enabled(command["features"]) } });
    } else if (command.contains("terminate")) {
        webkit_web_view_terminate_web_process(page_view);
        print_line({ { "event", "terminating" }, { "id", command["id"] } });
    }
}

gboolean read_command(GIOChannel* channel, GIOCondition condition, gpointer)
{
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    // The line still has its terminator, which the JSON parser skips as white space.
    if (status == G_IO_STATUS_NORMAL && line)
        run_command(std::string(line, length));
    g_free(line);
    // Returning false removes the watch, so commands stop at end of file, hang-up or error.
    return status != G_IO_STATUS_EOF && !(condition & (G_IO_HUP | G_IO_ERR));
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    // WebKit also sends this stage after a failed load, so the event by itself does not prove
    // success.
    if (event == WEBKIT_LOAD_FINISHED)
        print_line({ { "event", "load" }, { "uri", webkit_web_view_get_uri(view) } });
}

/// The entries of every context menu as it is shown, by their actions' names.
gboolean context_menu(
    WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer)
{
    // The class must stay referenced while its values are looked up; the nicknames are copied into
    // the JSON before it is released.
    GEnumClass* actions = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
    nlohmann::json entries = nlohmann::json::array();
    // The list belongs to the menu and is not freed here.
    for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
        const GEnumValue* action = g_enum_get_value(actions,
            webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(entry->data)));
        entries.push_back(action ? action->value_nick : "");
    }
    g_type_class_unref(actions);
    const char* link = webkit_hit_test_result_get_link_uri(hit);
    print_line(
        { { "event", "context-menu" }, { "link", link ? link : "" }, { "actions", entries } });
    // FALSE lets WebKit go on to show the menu; this handler only reports it.
    return FALSE;
}

/// POST /__echo__ answers its body: the benchmark's yardstick for a large bridge call.
bool serve_echo(WebKitURISchemeRequest* request)
{
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST"
        || std::string_view(webkit_uri_scheme_request_get_path(request)) != "/__echo__")
        return false;
    // The answer is sent from a callback, so this reference keeps the request alive until the
    // inner lambda has finished it and lets go.
    g_object_ref(request);
    scheme::read_body(request, [request](GBytes* body) {
        shell::on_main([request, body]() {
            // A null body is answered with empty bytes; in both cases one reference is left to
            // release after the answer.
            GBytes* answer = body ? body : g_bytes_new(nullptr, 0);
            scheme::finish(request, 200, "OK", answer, "application/octet-stream");
            g_bytes_unref(answer);
            g_object_unref(request);
        });
    });
    return true;
}

/// The page's first animation frame after load, told over the bridge as a command no one
/// answers: the benchmark's first paint.
constexpr const char* paint_report = R"(
    addEventListener('load', () => requestAnimationFrame(() =>
        __BRIDGE__.core.invoke('test.painted', {}).catch(() => {})));
)";

void watch_view(WebKitWebView* view)
{
    if (std::getenv("PELLORA_TEST_REPORT_PAINT")) {
        WebKitUserScript* script
            = webkit_user_script_new(paint_report, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        // The manager takes its own reference, so the local one can be dropped.
        webkit_user_content_manager_add_script(
            webkit_web_view_get_user_content_manager(view), script);
        webkit_user_script_unref(script);
    }
    page_view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(context_menu), nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    // The watch holds its own reference to the channel, which lets the one from
    // g_io_channel_unix_new go right after.
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), read_command, nullptr);
    g_io_channel_unref(input);
}

}

int main()
{
    // If the reader of standard output goes away, the next line would otherwise end the process;
    // with the signal ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    // This is a reference to the shell's own hooks, so the assignments below take effect there.
    // They are made before shell::run is called.
    shell::TestHooks& hooks = shell::test_hooks();
    hooks.bridge_call = [](std::string_view channel, std::string_view command,
                            const nlohmann::json& args, const std::string& reply) {
        print_line({ { "event", "bridge" }, { "channel", channel }, { "cmd", command },
            { "args",
                summary(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) },
            { "reply", summary(reply) } });
    };
    hooks.view_created = watch_view;
    hooks.serve = serve_echo;
    // Being set is what counts, not the value: even "0" turns this on.
    hooks.fail_bridge_posts = std::getenv("PELLORA_TEST_FAIL_BRIDGE_POSTS") != nullptr;
    if (const char* start = std::getenv("PELLORA_TEST_START_URI"))
        hooks.start_uri = start;
    // Read as a decimal number; text that does not start with one gives 0.
    if (const char* limit = std::getenv("PELLORA_TEST_WEB_MEMORY_LIMIT_MIB"))
        hooks.web_memory_limit_mib = static_cast<unsigned>(std::strtoul(limit, nullptr, 10));
    shell::run();
}
