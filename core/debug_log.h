#pragma once

// Diagnostic lines of our own for what the fixed error texts hide (a parser's reason and
// offset). Off unless PELLORA_DEBUG is set in the environment; callers never pass
// credentials or message contents.

#include <string_view>

namespace debug_log {

/// Writes "pellora: <topic>: <text>" to standard error when PELLORA_DEBUG is set (read once).
void write(std::string_view topic, std::string_view text);

}
