#include "core/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace debug_log {

void write(std::string_view topic, std::string_view text)
{
    static const bool enabled = std::getenv("PELLORA_DEBUG") != nullptr;
    if (!enabled)
        return;
    std::string line = "pellora: ";
    line.append(topic).append(": ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}
