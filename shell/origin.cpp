/*
 * Decides by comparing text which URIs belong to the program and which a frame may navigate to.
 */
#include "shell/origin.h"

namespace origin {

bool is_program_uri(std::string_view uri)
{
    if (uri.substr(0, program_origin.size()) != program_origin)
        return false;
    if (uri.size() == program_origin.size())
        return true;
    const char next = uri[program_origin.size()];
    return next == '/' || next == '?' || next == '#';
}

bool navigation_allowed(std::string_view uri)
{
    return is_program_uri(uri) || uri == "about:srcdoc" || uri == "about:blank";
}

}
