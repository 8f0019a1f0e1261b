#pragma once

// The page's files, carried inside the executable as a compressed GResource bundle.

#include <glib.h>

#include <optional>
#include <string_view>

namespace embedded {

/// Where the bundle keeps the files of `ui/`; a request path is appended to it.
inline constexpr std::string_view resource_prefix = "/ch/brenholt/pellora/ui";

struct File {
    /// The decompressed bytes (owned reference).
    GBytes* bytes = nullptr;
    std::string_view content_type;
};

/// The file served for a request path ("/index.html"), or nothing: only names of files in
/// the bundle are found.
std::optional<File> lookup(std::string_view path);

/// The content type served for a file name by its extension.
std::string_view content_type_for(std::string_view name);

}
