#pragma once

// The bridge between the page and the command surface. The injected script posts
// {"key","cmd","args"} as JSON; only a call carrying the key made at start-up, which no
// other script of any frame can learn, reaches a command. The router's reply envelope
// goes back as text, so its keys keep their order.

#include "core/result.h"
#include "router/commands.h"
#include "router/session.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace bridge {

/// What the script carries in place of the key.
inline constexpr std::string_view key_placeholder = "@BRIDGE_KEY@";

/// 32 random bytes as 64 lower-case hex digits.
std::string make_key();

/// The bridge script with every key placeholder replaced by the key.
std::string script_with_key(std::string_view source, std::string_view key);

struct Call {
    std::string command;
    /// Null when the call had none.
    nlohmann::json args;
};

/// The call in a message's JSON text, or a refusal (the text says why) when the text is no
/// JSON object, lacks the right key or names no command.
Result<Call> read_call(std::string_view text, std::string_view key);

using Deliver = std::function<void(const commands::notification::Notice&)>;

/// Runs one call: the program's commands, then the notification facility, else the shell's
/// not-found failure. `answer` may run on another thread (api_call answers from the pool).
void dispatch(const std::shared_ptr<router::AppInner>& state, const Call& call,
    const Deliver& deliver, commands::Answer answer);

/// The answer to a call that did not come from the program's page.
inline constexpr std::string_view text_foreign_origin
    = "Aufruf abgelehnt: nur die Seite des Programms darf die Brücke benutzen";

}
