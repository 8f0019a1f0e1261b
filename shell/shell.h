#pragma once

// Our own small desktop web-view shell on GTK 3 and WebKitGTK: one window, one web view on
// the embedded page, the bridge's two channels and the state registry of one `AppInner`.

#include "core/result.h"
#include "shell/icon.h"

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace router {
struct AppInner;
}

namespace shell {

inline constexpr std::string_view product_name = "Pellora";

/// Everything the shell is built from, assembled once on the configuration thread.
struct Config {
    std::string title { product_name };
    int width = 1100;
    int height = 720;
    int min_width = 720;
    int min_height = 500;
    std::string start_uri;
    icon::Pixels icon {};
    /// The bridge key, made at start-up and held by the bridge script alone.
    std::string key;
    /// The bridge script, key in place.
    std::string bridge_script;
};

/// The configuration; fails only when the bridge script is missing from the bundle.
Result<Config> build_config();

/// How a bridge call ends: an answer text (the reply envelope), or a refusal.
struct Outcome {
    bool refused = false;
    std::string text;
    /// The page that made the call is gone with its web process: release the call unanswered.
    bool dropped = false;
};

/// Why a web process ended without being asked to.
enum class WebProcessEnd { Crashed, OverMemoryLimit };

class Shell {
public:
    explicit Shell(Config config);

    const Config& config() const { return m_config; }

    /// The state registry's one entry: empty until the start-up hook registers it.
    void register_state(std::shared_ptr<router::AppInner> state) { m_state = std::move(state); }

    /// Creates the window and its web view, which starts loading the start page.
    void create_window(const std::string& data_dir);

    /// Whether a call now comes from the program's page in the main view.
    bool page_at_program_origin() const;

    /// One bridge message (its JSON text) from `channel`, which has already checked that it
    /// comes from the program's page; callable from any thread. `api_call` starts right
    /// here, every other command on the main thread; `respond` runs on the main thread once,
    /// with the reply or the refusal.
    void handle_message(
        std::string_view channel, GBytes* message, std::function<void(Outcome)> respond);

    /// Answers one request of the private scheme.
    void serve(WebKitURISchemeRequest* request);

    /// After the web process died unasked: drops the answers still due to its page, loads
    /// the start page again unless that happened too often just before, and says which in
    /// one line on standard error.
    void reload_after_crash(WebProcessEnd end);

private:
    void serve_bridge(WebKitURISchemeRequest* request);

    Config m_config;
    std::shared_ptr<router::AppInner> m_state;
    WebKitWebView* m_view = nullptr;
    std::string m_start_uri;
    /// Counts the pages lost with their web process; a call answers only the page it came from.
    std::atomic<std::uint64_t> m_page_life = 0;
    /// When the last reloads after a crash happened, in monotonic microseconds.
    std::deque<gint64> m_reloads;
};

/// Runs `work` soon on the main loop, never inside this call; callable from any thread.
void on_main(std::function<void()> work);

/// Builds the shell, runs the window until it closes and ends the process: 0 when the
/// window was closed, 101 when start-up failed.
[[noreturn]] void run();

}
