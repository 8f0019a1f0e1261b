#pragma once

// The command surface of the page, free of any desktop library so that the shell and the
// test harness answer exactly alike: the two program commands, the shell's own failures and
// the notification facility's three operations. Every answer travels as one Reply.

#include "core/result.h"
#include "router/session.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace commands {

/// One answer to the page: {"ok":true,"value":V} or {"ok":false,"error":E}.
struct Reply {
    bool ok = true;
    /// The value when `ok`, else the error (a JSON string for every text of ours).
    nlohmann::json payload;

    static Reply success(nlohmann::json value);
    static Reply failure(std::string text);

    /// The envelope as compact JSON; bytes that are not UTF-8 are written as U+FFFD.
    std::string text() const;
};

using Answer = std::function<void(Reply)>;

inline constexpr std::string_view api_call = "api_call";
inline constexpr std::string_view account_logo = "account_logo";

/// The shell's failure for a command that is none of the program's or the shell's own.
std::string not_found_text(std::string_view name);

/// Handles `api_call` and `account_logo` (names compared byte for byte over their whole
/// length); false for any other name, which is then not answered here. `account_logo` is
/// answered before this returns; `api_call` becomes one job of the blocking pool that
/// answers from its worker. A job that throws answers an error text of ours, reports the
/// route and that text (nothing of the request) on standard error, and leaves the session
/// lock free. `args` is taken by value so that a caller can move a large body into the job.
bool handle(std::shared_ptr<router::AppInner> state, std::string_view name, nlohmann::json args,
    Answer answer);

/// The notification facility of the shell, reached over the same bridge.
namespace notification {

    inline constexpr std::string_view permission_query = "notification.isPermissionGranted";
    inline constexpr std::string_view permission_request = "notification.requestPermission";
    inline constexpr std::string_view notify = "notification.notify";

    struct Notice {
        std::string title;
        std::string body;
    };

    /// Answers the three operations at once: the permission is always granted (true,
    /// "granted"); `notify` hands {title, body} (texts, absent ones empty) to `deliver` and
    /// answers null. False for any other name.
    bool handle(std::string_view name, const nlohmann::json& args,
        const std::function<void(const Notice&)>& deliver, const Answer& answer);

}

namespace detail {

    using Dispatch = std::function<Result<nlohmann::json>(
        router::AppInner&, const std::string&, const std::string&, const nlohmann::json&)>;

    /// `handle` with another dispatcher in place of router::route, for tests of failing jobs.
    bool handle_with(const Dispatch& dispatch, std::shared_ptr<router::AppInner> state,
        std::string_view name, nlohmann::json args, Answer answer);

}

}
