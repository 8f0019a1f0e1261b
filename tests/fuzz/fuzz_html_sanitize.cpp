// HTML in: the sanitised fragment, parsed again the way the reading pane parses it, may
// hold only allow-listed elements and attributes, no script URL and no remote image
// source; the text rendering must not crash either.
#include "core/html_sanitize.h"

#include <gumbo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::set<std::string_view> kept_elements = { "a", "abbr", "acronym", "area", "article",
    "aside", "b", "bdi", "bdo", "blockquote", "br", "caption", "center", "cite", "code", "col",
    "colgroup", "data", "dd", "del", "details", "dfn", "div", "dl", "dt", "em", "figcaption",
    "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "i", "img",
    "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby", "s",
    "samp", "small", "span", "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td",
    "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr",
    // the parser adds these around table rows and for the fragment itself
    "html" };

const std::set<std::string_view> allowed_attributes = { "href", "hreflang", "dir", "cite", "align",
    "char", "charoff", "span", "datetime", "size", "width", "alt", "height", "src", "start",
    "summary", "colspan", "headers", "rowspan", "scope", "lang", "title", "rel", "data-remote" };

// The URL as a browser reads it: C0 controls and spaces trimmed, tab and newlines removed,
// lower case.
std::string normalised(std::string_view url)
{
    std::string out;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r')
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::size_t begin = 0;
    while (begin < out.size() && static_cast<unsigned char>(out[begin]) <= 0x20)
        ++begin;
    return out.substr(begin);
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

void check(const std::string& fragment)
{
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    GumboOutput* output = gumbo_parse_with_options(&options, fragment.data(), fragment.size());
    std::vector<const GumboNode*> pending { output->root };
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        if (node->type == GUMBO_NODE_COMMENT)
            std::abort();
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            continue;
        const GumboElement& element = node->v.element;
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML
            || !kept_elements.count(gumbo_normalized_tagname(element.tag)))
            std::abort();
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            std::string_view name = attribute->name;
            if (!allowed_attributes.count(name))
                std::abort();
            std::string url = normalised(attribute->value);
            if ((name == "href" || name == "src")
                && (starts_with(url, "javascript:") || starts_with(url, "vbscript:")
                    || starts_with(url, "data:")))
                std::abort();
            if (name == "src" && (starts_with(url, "http") || starts_with(url, "//")))
                std::abort();
        }
        for (unsigned i = 0; i < element.children.length; ++i)
            pending.push_back(static_cast<const GumboNode*>(element.children.data[i]));
    }
    gumbo_destroy_output(&options, output);
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view html(reinterpret_cast<const char*>(data), size);
    check(html_sanitize::sanitize(html));
    html_sanitize::Rendering rendering = html_sanitize::render(html);
    check(rendering.html);
    check(html_sanitize::sanitize_plain_text(html));
    return 0;
}
