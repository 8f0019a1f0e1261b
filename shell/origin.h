#pragma once

// The program's own origin: a private URI scheme with one fixed host. The window never
// leaves it, and only pages of it reach the command surface.

#include <string_view>

namespace origin {

inline constexpr std::string_view scheme = "pellora";
inline constexpr std::string_view host = "app";
inline constexpr std::string_view program_origin = "pellora://app";
inline constexpr std::string_view start_uri = "pellora://app/index.html";
/// Where the bridge script posts its calls (relative to the page).
inline constexpr std::string_view bridge_path = "/__bridge__";

/// True for a URI of the program's origin: "pellora://app" followed by the end, "/", "?" or
/// "#" (so no user, port or longer host).
bool is_program_uri(std::string_view uri);

/// The one navigation allow-list of every frame: the program's origin, "about:srcdoc" (the
/// mail frame) and "about:blank".
bool navigation_allowed(std::string_view uri);

}
