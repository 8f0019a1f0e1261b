#pragma once

// Where the program keeps its files: the per-user application data directory named after
// the application identifier. The web view's website data lives there too.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view app_identifier = "ch.brenholt.pellora.app";

/// What the data directory is computed from; the user database is asked only when needed.
struct Environment {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::function<std::optional<std::string>()> user_db_home;
};

/// The process's own environment and user database entry.
Environment process_environment();

/// `XDG_DATA_HOME` when absolute, else the home directory (`HOME` when not empty, else the
/// user database's) joined with ".local/share"; then the identifier. "." when no base is
/// known.
std::string app_data_dir(const Environment& env);

/// Creates the directory with every missing parent (0777 less the umask); failures, "already
/// exists" among them, are ignored: later accesses report their own errors.
void create_data_dir(const std::string& dir);

}
