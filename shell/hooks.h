#pragma once

// What a test build of the shell may watch or steer. The program leaves every member
// empty and reads no setting that would fill one; only a test entry point sets them.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace shell {

struct TestHooks {
    /// Told of every answered bridge call: the channel ("post" or "message"), the command,
    /// its arguments and the reply's text.
    std::function<void(std::string_view channel, std::string_view command,
        const nlohmann::json& args, const std::string& reply)>
        bridge_call;
    /// Told of the web view once it exists, before it loads the start page.
    std::function<void(WebKitWebView*)> view_created;
    /// Fails every bridge POST as a network error would, so calls take the fallback channel.
    bool fail_bridge_posts = false;
    /// Offered every request of the private scheme first; true when it answered it.
    std::function<bool(WebKitURISchemeRequest*)> serve;
    /// When not empty, loaded in place of the start page.
    std::string start_uri;
    /// When not zero, WebKit ends a web process that uses more memory than this many MiB.
    unsigned web_memory_limit_mib = 0;
};

TestHooks& test_hooks();

}
