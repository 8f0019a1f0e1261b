// HTML in: whenever the fast parser accepts the input, its sanitised HTML and its text
// must be the very bytes gumbo gives; a difference is printed and aborts.
#include "core/html_sanitize.h"
#include "tests/support/cpp_literal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void report(const char* what, const std::string& fast, const std::string& gumbo)
{
    std::fprintf(stderr, "%s differs\n  fast:  %s\n  gumbo: %s\n", what,
        cpp_literal::of(fast).c_str(), cpp_literal::of(gumbo).c_str());
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using html_sanitize::Parser;
    std::string_view html(reinterpret_cast<const char*>(data), size);
    std::optional<html_sanitize::Rendering> fast = html_sanitize::render_with(html, Parser::Fast);
    if (!fast)
        return 0;
    std::optional<html_sanitize::Rendering> gumbo = html_sanitize::render_with(html, Parser::Gumbo);
    if (!gumbo) {
        std::fprintf(stderr, "gumbo gave no rendering of %s\n", cpp_literal::of(html).c_str());
        std::abort();
    }
    if (fast->html == gumbo->html && fast->text == gumbo->text)
        return 0;
    std::fprintf(stderr, "input: %s\n", cpp_literal::of(html).c_str());
    if (fast->html != gumbo->html)
        report("html", fast->html, gumbo->html);
    if (fast->text != gumbo->text)
        report("text", fast->text, gumbo->text);
    std::abort();
}
