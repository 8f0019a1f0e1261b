#include "core/html_sanitize.h"
#include "support/repeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void expect_sanitized(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(html_sanitize::sanitize(c.input), c.expected) << c.name << ": " << c.input;
}

using test_strings::repeat;

TEST(HtmlSanitize, ElementsKeptUnwrappedOrDropped)
{
    expect_sanitized({
        { "script with content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>" },
        { "style with content", "<style>p{color:red}</style><p>x</p>", "<p>x</p>" },
        { "unknown element unwrapped", "<font color=\"red\">red <u>text</u></font>",
            "red <u>text</u>" },
        { "form controls unwrapped",
            "<form action=\"/x\"><input name=a>ok<button>b</button></form>", "okb" },
        { "comment dropped", "a<!-- secret -->b<!--x", "ab" },
        { "document wrapper", "<html><head><title>T</title></head><body>a<br/>b</body></html>",
            "Ta<br>b" },
        { "unclosed tags closed", "<p><b>bold<i>both", "<p><b>bold<i>both</i></b></p>" },
        { "void elements", "a<br>b<hr>c<wbr>d", "a<br>b<hr>c<wbr>d" },
        { "table parts", "<table><tr><td>1<td>2</table>",
            "<table><tbody><tr><td>1</td><td>2</td></tr></tbody></table>" },
        { "tfoot is not kept", "<table><tfoot><tr><td>x</td></tr></tfoot></table>",
            "<table><tr><td>x</td></tr></table>" },
        { "iframe and object gone",
            "<iframe src=\"https://x\"></iframe><object data=\"x\">o</object>", "o" },
        { "meta refresh and base gone",
            "<meta http-equiv=\"refresh\" content=\"0;url=https://x\"><base href=\"https://x/\">t",
            "t" },
        { "pre keeps a leading line feed", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>" },
        { "pre keeps a line feed that follows unwrapped markup", "<pre><font>\n\nx</font></pre>",
            "<pre>\n\n\nx</pre>" },
        { "pre keeps a line feed after a comment", "<pre><!---->\nx</pre>", "<pre>\n\nx</pre>" },
        { "template content unwrapped", "<template><b>t</b></template>", "<b>t</b>" },
    });
}

TEST(HtmlSanitize, AttributesFollowTheAllowList)
{
    expect_sanitized({
        { "event attributes", "<p onclick=\"x()\" onmouseover=y ONLOAD='z'>t</p>", "<p>t</p>" },
        { "style class id", "<span style=\"color:red\" class=\"c\" id=\"i\">t</span>",
            "<span>t</span>" },
        { "lang and title everywhere", "<span lang=\"de\" title=\"Titel\">t</span>",
            "<span lang=\"de\" title=\"Titel\">t</span>" },
        { "per element",
            "<table summary=\"s\" width=\"5\"><tr align=\"left\"><td colspan=2 "
            "nowrap>x</td></tr></table>",
            "<table summary=\"s\"><tbody><tr align=\"left\"><td "
            "colspan=\"2\">x</td></tr></tbody></table>" },
        { "img attributes", "<img alt=\"A\" width=\"1\" height=\"2\" align=\"left\" border=\"0\">",
            "<img alt=\"A\" width=\"1\" height=\"2\" align=\"left\">" },
        { "srcset and background removed",
            "<img srcset=\"https://x/a.png 1x\" background=\"https://x/b.png\">", "<img>" },
        { "background on table removed",
            "<table background=\"http://x/b.png\"><tr><td>x</td></tr></table>",
            "<table><tbody><tr><td>x</td></tr></tbody></table>" },
        { "values quoted and escaped", "<span title='a\"b<c>&amp;d'>t</span>",
            "<span title=\"a&quot;b&lt;c&gt;&amp;d\">t</span>" },
        { "unquoted value", "<ol start=3><li>x</ol>", "<ol start=\"3\"><li>x</li></ol>" },
        { "rel on every link",
            "<a>x</a><a href=\"https://e.org\" rel=\"opener\" target=\"_top\">y</a>",
            "<a rel=\"noopener noreferrer\">x</a><a href=\"https://e.org\" rel=\"noopener "
            "noreferrer\">y</a>" },
    });
}

TEST(HtmlSanitize, ScriptUrlsNeverSurvive)
{
    const char* hostile[] = {
        "javascript:alert(1)",
        "JaVaScRiPt:alert(1)",
        "   javascript:alert(1)",
        "&#1;javascript:alert(1)",
        "&#x1F;&#x20;javascript:alert(1)",
        "java&#9;script:alert(1)",
        "java&#x0A;script:alert(1)",
        "java&#13;script:alert(1)",
        "java\tscript:alert(1)",
        "jav&#x61;script:alert(1)",
        "&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)",
        "javascript&colon;alert(1)",
        "vbscript:msgbox(1)",
        "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
        "file:///etc/passwd",
        "blob:https://e.org/x",
    };
    for (const char* url : hostile) {
        std::string link = std::string("<a href=\"") + url + "\">l</a>";
        EXPECT_EQ(html_sanitize::sanitize(link), "<a rel=\"noopener noreferrer\">l</a>") << url;
        std::string image = std::string("<img src=\"") + url + "\">";
        EXPECT_EQ(html_sanitize::sanitize(image), "<img>") << url;
    }
}

TEST(HtmlSanitize, ListedSchemesAndRelativeUrlsKeptAsWritten)
{
    expect_sanitized({
        { "https", "<a href=\"https://e.org/a?b=1&amp;c=2\">l</a>",
            "<a href=\"https://e.org/a?b=1&amp;c=2\" rel=\"noopener noreferrer\">l</a>" },
        { "scheme in capitals", "<a href=\"MAILTO:x@e.org\">l</a>",
            "<a href=\"MAILTO:x@e.org\" rel=\"noopener noreferrer\">l</a>" },
        { "tel", "<a href=\"tel:+41441234567\">l</a>",
            "<a href=\"tel:+41441234567\" rel=\"noopener noreferrer\">l</a>" },
        { "relative path", "<a href=\"/a/b\">l</a>",
            "<a href=\"/a/b\" rel=\"noopener noreferrer\">l</a>" },
        { "fragment", "<a href=\"#top\">l</a>",
            "<a href=\"#top\" rel=\"noopener noreferrer\">l</a>" },
        { "colon after a slash is no scheme", "<a href=\"a/b:c\">l</a>",
            "<a href=\"a/b:c\" rel=\"noopener noreferrer\">l</a>" },
        { "relative image stays", "<img src=\"images/a.png\">", "<img src=\"images/a.png\">" },
    });
}

TEST(HtmlSanitize, RemoteImagesHeldBack)
{
    expect_sanitized({
        { "https", "<img src=\"https://e.org/a.png\" alt=\"a\">",
            "<img data-remote=\"https://e.org/a.png\" alt=\"a\">" },
        { "capitals", "<img src=\"HTTP://E.ORG/A.PNG\">",
            "<img data-remote=\"HTTP://E.ORG/A.PNG\">" },
        { "leading space", "<img src=\" http://e.org/a.png\">",
            "<img data-remote=\" http://e.org/a.png\">" },
        { "scheme-relative", "<img src=\"//e.org/a.png\">", "<img data-remote=\"//e.org/a.png\">" },
        { "scheme-relative with backslashes", "<img src=\"\\\\e.org/a.png\">",
            "<img data-remote=\"\\\\e.org/a.png\">" },
        { "tab inside the scheme", "<img src=\"h&#9;ttps://e.org/a.png\">",
            "<img data-remote=\"h\tttps://e.org/a.png\">" },
        { "data url removed", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">", "<img>" },
        { "content id removed", "<img src=\"cid:part1@e.org\">", "<img>" },
        { "link href is not an image", "<a href=\"https://e.org\">l</a>",
            "<a href=\"https://e.org\" rel=\"noopener noreferrer\">l</a>" },
    });
}

TEST(HtmlSanitize, VisibleTextNeverChanged)
{
    expect_sanitized({
        { "text that reads like a source", "<p>use src=\"http://e.org/x.png\" here</p>",
            "<p>use src=\"http://e.org/x.png\" here</p>" },
        { "background text", "<p>background=\"http://e.org\"</p>",
            "<p>background=\"http://e.org\"</p>" },
        { "escaped markup", "a &lt;script&gt; &amp; b > c", "a &lt;script&gt; &amp; b &gt; c" },
        { "entities decoded once", "&amp;lt; &copy; &nbsp;x", "&amp;lt; \xC2\xA9 \xC2\xA0x" },
        { "textarea content becomes text", "<textarea><b>x</b></textarea>",
            "&lt;b&gt;x&lt;/b&gt;" },
    });
}

TEST(HtmlSanitize, ForeignContentUnwrapped)
{
    expect_sanitized({
        { "svg script", "<svg><script>alert(1)</script><a href=\"x\">t</a></svg>", "t" },
        { "svg style markup", "<svg><style><img src=x onerror=alert(1)></style>s</svg>", "s" },
        { "svg animate",
            "<svg><animate attributeName=\"href\" values=\"javascript:alert(1)\"/>a</svg>", "a" },
        { "math text", "<math><mi>x</mi><mo>+</mo></math>", "x+" },
        { "math table style", "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
            "<table></table>" },
        { "foreignObject html", "<svg><foreignObject><p onclick=\"x\">p</p></foreignObject></svg>",
            "<p>p</p>" },
    });
}

// The markup of a sanitised fragment without attribute values: every "<" in it opens a
// tag (text and values escape theirs), every value stands in double quotes that escape
// theirs, and the tag ends at the first ">".
std::string tags_of(std::string_view html)
{
    std::string tags;
    bool in_tag = false;
    bool in_value = false;
    for (char c : html) {
        if (in_value) {
            in_value = c != '"';
            continue;
        }
        in_tag = in_tag ? c != '>' : c == '<';
        if (in_tag && c == '"')
            in_value = true;
        if (in_tag || c == '>')
            tags += c;
    }
    return tags;
}

TEST(HtmlSanitize, HostileVectorsLeaveNoActiveContent)
{
    const char* vectors[] = {
        "<img src=x onerror=alert(1)//",
        "<svg/onload=alert(1)>",
        "<a href=\"javascript:alert(1)\"><img src=x></a>",
        "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
        "<xmp><img src=x onerror=alert(1)></xmp>",
        "<!--<img src=\"--><img src=x onerror=alert(1)//\">",
        "<style><img src=\"</style><img src=x onerror=alert(1)//\">",
        "<object data=\"javascript:alert(1)\"></object><embed src=\"javascript:alert(1)\">",
        "<isindex type=image src=1 onerror=alert(1)>",
        "<form><button formaction=javascript:alert(1)>X</button></form>",
        "<body onload=alert(1)><div style=\"background:url(javascript:alert(1))\">",
        "<table background=\"javascript:alert(1)\"><tr><td>x</td></tr></table>",
        "<a href=\"&#x6A;avascript:alert(1)\">x</a>",
        "<math><a xlink:href=\"javascript:alert(1)\">x</a></math>",
        "<div <img src=x onerror=alert(1)>>",
        "<<script>alert(1)//<</script>",
        "<plaintext><script>alert(1)</script>",
    };
    for (const char* vector : vectors) {
        std::string out = tags_of(html_sanitize::sanitize(vector));
        EXPECT_EQ(out.find("onerror"), std::string::npos) << vector << " -> " << out;
        EXPECT_EQ(out.find("onload"), std::string::npos) << vector << " -> " << out;
        EXPECT_EQ(out.find("<script"), std::string::npos) << vector << " -> " << out;
        EXPECT_EQ(out.find("javascript:\""), std::string::npos) << vector << " -> " << out;
        EXPECT_EQ(out.find("href=\"javascript"), std::string::npos) << vector << " -> " << out;
        EXPECT_EQ(out.find("<style"), std::string::npos) << vector << " -> " << out;
        EXPECT_EQ(out.find("<svg"), std::string::npos) << vector << " -> " << out;
    }
}

TEST(HtmlSanitize, DeepNestingIsWalkedWithoutRecursion)
{
    std::string html = repeat("<div>", 3000) + "deep" + repeat("</div>", 3000);
    std::string out = html_sanitize::sanitize(html);
    EXPECT_EQ(out, html);
    EXPECT_EQ(html_sanitize::to_text(html), "deep");
}

// Gumbo spends time quadratic in the depth; past the budget only the text between the
// tags is shown, with no markup at all.
TEST(HtmlSanitize, PathologicalNestingFallsBackToText)
{
    std::string html = repeat("<div><b a=1>", 100000) + "text &amp; more";
    auto start = std::chrono::steady_clock::now();
    std::string out = html_sanitize::sanitize(html);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(out, "text &amp; more");
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(html_sanitize::to_text(html), "");
}

TEST(HtmlSanitize, SanitizeIsThreadSafe)
{
    const std::string html
        = "<p onclick=x>a <a href=\"https://e.org\">b</a> <img src=\"http://e.org/i\"></p>";
    const std::string expected = html_sanitize::sanitize(html);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                mismatches[t] += html_sanitize::sanitize(html) != expected;
        });
    for (auto& thread : threads)
        thread.join();
    for (int count : mismatches)
        EXPECT_EQ(count, 0);
}

TEST(HtmlSanitize, PlainTextRendering)
{
    struct TextCase {
        std::string text;
        std::string expected;
    };
    const TextCase cases[] = {
        { "Hello\r\nWorld\n", "Hello<br>World<br>" },
        { "a < b > c", "a &lt; b &gt; c" },
        { "<script>x</script>", "&lt;script&gt;x&lt;/script&gt;" },
        // Only "<" is escaped in the HTML form, so character references read as such.
        { "AT&T &amp; &lt;", "AT&amp;T &amp; &lt;" },
        { std::string("nul\0byte", 8), "nulbyte" },
        { "", "" },
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(html_sanitize::sanitize_plain_text(c.text), c.expected) << c.text;
}

// The shortcut for texts without "&" or NUL must give exactly the bytes of the parse.
TEST(HtmlSanitize, PlainTextShortcutMatchesTheParse)
{
    const std::vector<std::string> alphabet = { "a", " ", "\n", "\r", "\t", "\f", "<", ">", "/",
        "!", "-", "=", "\"", "'", "\x01", "\x0b", "\x1f", "\x7f", "\xC2\x80", "\xC2\x9F",
        "\xC2\xA0", "\xEF\xBF\xBE", "\xEF\xB7\x90", "\xF0\x9F\xBF\xBF", "\xF0\x9F\x98\x80", "\xFF",
        "\xC3", "\xED\xA0\x80", "p", "br", "<p>", "</", "<!--", "-->", "]]>", "\xEF\xBB\xBF", "&",
        "&lt;", "&amp", "#", "x;" };
    std::mt19937 random(42);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        std::string html = "<html><body>";
        for (char c : text) {
            if (c == '\n')
                html += "<br/>";
            else if (c == '<')
                html += "&lt;";
            else if (c != '\r')
                html += c;
        }
        html += "</body></html>";
        ASSERT_EQ(html_sanitize::sanitize_plain_text(text), html_sanitize::sanitize(html)) << text;
    }
}

TEST(HtmlSanitize, TextRendering)
{
    struct TextCase {
        const char* name;
        std::string html;
        std::string expected;
    };
    const TextCase cases[] = {
        { "entities decoded", "<p>Fish &amp; Chips &lt;3 &eacute;</p>",
            "Fish & Chips <3 \xC3\xA9" },
        { "script style title dropped",
            "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>Body</"
            "body></html>",
            "Body" },
        { "blocks and breaks", "<h1>Title</h1><p>one<br>two</p><div>three</div>four",
            "Title\n\none\ntwo\n\nthree\nfour" },
        { "white space collapsed", "  a \n\t b  <span> c </span>  ", "a b c" },
        { "pre kept", "<p>x</p><pre>  a\n   b</pre>", "x\n\n  a\n   b" },
        { "lists", "<ul><li>a</li><li>b</li></ul>after", "a\nb\n\nafter" },
        { "table cells", "<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>",
            "1\t2\n3" },
        { "only markup", "<img src=\"x.png\"><br>", "" },
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(html_sanitize::to_text(c.html), c.expected) << c.name;
    html_sanitize::Rendering both = html_sanitize::render("<p>a<b>b</b></p>");
    EXPECT_EQ(both.html, "<p>a<b>b</b></p>");
    EXPECT_EQ(both.text, "ab");
}

TEST(HtmlSanitize, TextOutsideTags)
{
    EXPECT_EQ(html_sanitize::text_outside_tags("<p class=\"x\">a &amp; b</p> c > d <e"),
        "a &amp; b c  d ");
}

}
