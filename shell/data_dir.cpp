/*
 * Works out the per-user data directory from values collected in an `Environment`, and creates it
 * on request. The user database travels as a function, so it is queried only when neither variable
 * gives a usable base.
 */
#include "shell/data_dir.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace shell {

namespace {

    std::optional<std::string> variable(const char* name)
    {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::optional<std::string> user_db_home()
    {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when it has no limit to report; 16384 bytes are used then.
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry {};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found
            || !found->pw_dir || !*found->pw_dir)
            return std::nullopt;
        // `pw_dir` points into `buffer`, which ends with this call, so the path is copied out.
        return std::string(found->pw_dir);
    }

}

Environment process_environment()
{
    return Environment { variable("XDG_DATA_HOME"), variable("HOME"), user_db_home };
}

std::string app_data_dir(const Environment& env)
{
    std::filesystem::path base;
    // A relative value counts as unset: with XDG_DATA_HOME "data" and HOME "/home/u" the base is
    // "/home/u/.local/share".
    if (env.xdg_data_home && std::filesystem::path(*env.xdg_data_home).is_absolute()) {
        base = *env.xdg_data_home;
    } else {
        std::optional<std::string> home = env.home;
        if ((!home || home->empty()) && env.user_db_home)
            home = env.user_db_home();
        if (!home || home->empty())
            return ".";
        base = std::filesystem::path(*home) / ".local/share";
    }
    return (base / app_identifier).string();
}

void create_data_dir(const std::string& dir)
{
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
}

}
