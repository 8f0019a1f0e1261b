#pragma once

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fs {

/// "<system description> (os error N)" for an errno value.
std::string os_error_text(int error_number);

/// The whole file, or the system error text.
Result<std::vector<std::uint8_t>> read_file(const std::string& path);

/// The whole file; nothing when it does not exist (ENOENT); any other failure is an error.
Result<std::optional<std::vector<std::uint8_t>>> read_file_if_exists(const std::string& path);

/// Creates the directory and all missing parents (mode 0777 less the umask).
Result<void> create_dirs(const std::string& path);

/// Replaces the file atomically: a new file in the same directory (mode 0666 less the
/// umask), written, flushed to stable storage, renamed over `path`, and the directory flushed
/// where it can be opened. Fails with the system error text; a failure removes the temporary
/// file and leaves the old file whole, so nothing after the rename counts as one.
Result<void> replace_file(const std::string& path, std::span<const std::uint8_t> content);

}
