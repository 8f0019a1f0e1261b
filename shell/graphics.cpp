/*
 * Looks through a device directory for an entry whose name begins like a render node's.
 */
#include "shell/graphics.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace shell {

bool has_render_node(const std::string& dir)
{
    std::error_code error;
    // A directory that cannot be opened gives the end iterator and a failed step sets `error`;
    // both lead to false.
    for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end;
         entry.increment(error)) {
        if (std::string_view(entry->path().filename().native()).starts_with("renderD"))
            return true;
    }
    return false;
}

}
