#pragma once

// What the tests of slow servers share: the bounds of a connection scaled down about a
// hundredfold, so that each case shows within a second or two, and the check that an
// operation against a scripted server ends within one of them.

#include "core/tls.h"
#include "support/bounded_child.h"
#include "support/scripted_server.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_fixtures {

inline constexpr tls::Bounds short_bounds { .reply = std::chrono::milliseconds(500),
    .data_bytes = 1024,
    .data_window = std::chrono::milliseconds(300),
    .operation = std::chrono::seconds(2) };

/// The short bounds for data sent at a steady rate over many windows, where the bound of the
/// whole connection is not what is tested: a loaded machine stretches each of the sender's
/// pauses, and the transfer must not run into that bound then.
inline constexpr tls::Bounds steady_bounds { .reply = short_bounds.reply,
    .data_bytes = short_bounds.data_bytes,
    .data_window = short_bounds.data_window,
    .operation = std::chrono::seconds(30) };

/// How late a bound may show on a busy machine.
inline constexpr std::chrono::milliseconds bound_margin = std::chrono::milliseconds(400) * slowdown;

/// Runs `operation` (given the server's port) against a scripted server of `script` and
/// checks that it gives `error` no sooner than `bound` and not much later, and that the
/// server saw the connection closed by then. Returns the lines the client sent.
std::vector<std::string> check_ends_within(ServerMode mode, const Script& script,
    const std::function<std::string(std::uint16_t port)>& operation, const std::string& error,
    std::chrono::milliseconds bound);

}
