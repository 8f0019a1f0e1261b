#include "core/html_parse.h"

#include "core/html_token.h"
#include "core/html_tokenizer.h"
#include "core/html_tree.h"

namespace html_parse {

bool parse_fragment(std::string_view html, Sink& sink)
{
    if (!plain_input(html))
        return false;
    try {
        TreeBuilder builder(sink);
        tokenize(html, builder);
        return true;
    } catch (const Declined&) {
        return false;
    }
}

}
