#include "core/html_sanitize.h"
#include "support/cpp_literal.h"
#include "support/icu_utf8.h"
#include "support/repeat.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using test_strings::repeat;

// The fast parser against gumbo: wherever the fast one accepts an input, both renderings
// must be the same bytes as gumbo's.

// Must: the markup of everyday mail and plain tokenizer work, where a fast path that
// declines would serve almost nothing. May: error recovery it is free to leave to gumbo.
enum class Accept { Must, May };

struct ParityCase {
    const char* name;
    std::string html;
    Accept accept;
};

void expect_parity(std::string_view html, Accept accept, std::string_view name)
{
    using html_sanitize::Parser;
    const std::string input = cpp_literal::of(html);
    std::optional<html_sanitize::Rendering> gumbo = html_sanitize::render_with(html, Parser::Gumbo);
    ASSERT_TRUE(gumbo.has_value()) << name << ": " << input;
    std::optional<html_sanitize::Rendering> fast = html_sanitize::render_with(html, Parser::Fast);
    if (accept == Accept::Must) {
        EXPECT_TRUE(fast.has_value()) << name << ": declined " << input;
    }
    if (fast) {
        EXPECT_EQ(fast->html, gumbo->html) << name << ": " << input;
        EXPECT_EQ(fast->text, gumbo->text) << name << ": " << input;
    }
    // Whichever parser the program's own entry points pick, they give gumbo's bytes.
    html_sanitize::Rendering both = html_sanitize::render(html);
    EXPECT_EQ(both.html, gumbo->html) << name << " (render): " << input;
    EXPECT_EQ(both.text, gumbo->text) << name << " (render): " << input;
    EXPECT_EQ(html_sanitize::sanitize(html), gumbo->html) << name << " (sanitize): " << input;
    EXPECT_EQ(html_sanitize::to_text(html), gumbo->text) << name << " (to_text): " << input;
}

void expect_parity(const std::vector<ParityCase>& cases)
{
    for (const ParityCase& c : cases)
        expect_parity(c.html, c.accept, c.name);
}

TEST(HtmlParserParity, EverydayMail)
{
    expect_parity({
        { "Outlook with Word styles, conditional comments and o:p",
            "<html xmlns:v=\"urn:schemas-microsoft-com:vml\" "
            "xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
            "xmlns:w=\"urn:schemas-microsoft-com:office:word\" "
            "xmlns=\"http://www.w3.org/TR/REC-html40\">\r\n"
            "<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
            "<meta name=\"Generator\" content=\"Microsoft Word 15 (filtered medium)\">\r\n"
            "<!--[if !mso]><style>v\\:* {behavior:url(#default#VML);}\r\n"
            "o\\:* {behavior:url(#default#VML);}\r\n</style><![endif]-->"
            "<style><!--\r\n/* Font Definitions */\r\n@font-face\r\n\t{font-family:\"Cambria "
            "Math\";}\r\np.MsoNormal, li.MsoNormal, div.MsoNormal\r\n\t{margin:0cm;\r\n"
            "\tfont-size:11.0pt;}\r\n--></style><!--[if gte mso 9]><xml>\r\n"
            "<o:shapedefaults v:ext=\"edit\" spidmax=\"1026\" />\r\n</xml><![endif]-->\r\n"
            "</head>\r\n<body lang=DE-CH link=\"#0563C1\" vlink=\"#954F72\" "
            "style='word-wrap:break-word'>\r\n<div class=WordSection1>\r\n"
            "<p class=MsoNormal>Hallo Anna,<o:p></o:p></p>\r\n"
            "<p class=MsoNormal><o:p>&nbsp;</o:p></p>\r\n"
            "<p class=MsoNormal>Anbei die Unterlagen f&uuml;r Montag.<o:p></o:p></p>\r\n"
            "<p class=MsoNormal><span style='mso-fareast-language:EN-US'>Freundliche "
            "Gr&uuml;sse<o:p></o:p></span></p>\r\n<p class=MsoNormal><b><span "
            "style='font-size:10.0pt;color:#1F3864'>Peter M&uuml;ller</span></b><o:p></o:p></p>\r\n"
            "</div>\r\n</body>\r\n</html>\r\n",
            Accept::Must },
        { "Word list items with downlevel-revealed conditionals",
            "<p class=MsoListParagraph style='margin-left:36.0pt;text-indent:-18.0pt;mso-list:l0 "
            "level1 lfo1'><![if !supportLists]><span style='font-family:Symbol'><span "
            "style='mso-list:Ignore'>\xC2\xB7<span style='font:7.0pt \"Times New "
            "Roman\"'>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp; </span></span></span><![endif]>"
            "Erster Punkt<o:p></o:p></p>\r\n<p class=MsoListParagraph style='mso-list:l0 level1 "
            "lfo1'><![if !supportLists]><span style='font-family:Symbol'>\xC2\xB7</span>"
            "<![endif]>Zweiter Punkt<o:p></o:p></p>\r\n",
            Accept::Must },
        { "Outlook reply header",
            "<div style='border:none;border-top:solid #E1E1E1 1.0pt;padding:3.0pt 0cm 0cm "
            "0cm'>\r\n<p class=MsoNormal><b><span lang=DE>Von:</span></b><span lang=DE> Anna "
            "&lt;anna@example.org&gt; <br><b>Gesendet:</b> Montag, 3. Juni 2024 10:15<br>"
            "<b>An:</b> Peter &lt;<a href=\"mailto:peter@example.org\">peter@example.org</a>&gt;"
            "<br><b>Betreff:</b> AW: Termin<o:p></o:p></span></p>\r\n</div>\r\n",
            Accept::Must },
        { "newsletter of nested tables without tbody",
            "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"/>\n"
            "<title>Newsletter Juni</title>\n<style type=\"text/css\">body{margin:0} @media only "
            "screen and (max-width:600px){ .col{width:100%!important} }</style>\n</head>\n"
            "<body style=\"margin:0;padding:0\" bgcolor=\"#f4f4f4\">\n"
            "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n"
            "  <tr>\n    <td align=\"center\" valign=\"top\">\n"
            "      <table width=\"600\" class=\"container\" border=\"0\" cellpadding=\"0\">\n"
            "        <tr>\n          <td class=\"col\" width=\"300\"><img "
            "src=\"https://cdn.example.com/logo.png\" width=\"300\" height=\"80\" alt=\"Logo\" "
            "style=\"display:block\" border=\"0\" /></td>\n"
            "          <td class=\"col\" width=\"300\" align=\"right\"><a "
            "href=\"https://example.com/view?id=123&amp;u=456\" style=\"color:#999\">Im Browser "
            "ansehen</a></td>\n        </tr>\n        <tr>\n"
            "          <td colspan=\"2\" background=\"https://cdn.example.com/bg.jpg\" "
            "bgcolor=\"#333\"><h1 style=\"color:#fff\">Sommer&shy;angebote</h1></td>\n"
            "        </tr>\n      </table>\n    </td>\n  </tr>\n</table>\n"
            "<img src=\"https://track.example.com/open.gif?u=456\" width=\"1\" height=\"1\" "
            "alt=\"\" />\n</body>\n</html>\n",
            Accept::Must },
        { "raw ampersands in query strings",
            "<a href=\"https://example.com/r?a=1&b=2&copy=3&lang=de&amp;x=4&reg=5\">Link</a> "
            "<img src=\"https://t.example.com/o.gif?u=1&c=2&times=3\" width=\"1\" height=\"1\">",
            Accept::Must },
        { "Gmail reply",
            "<div dir=\"ltr\">Hi Tom,<div><br></div><div>thanks for the file.</div><div><br>"
            "</div><div>Best,</div><div>Jane</div></div><br><div class=\"gmail_quote\"><div "
            "dir=\"ltr\" class=\"gmail_attr\">On Mon, Jun 3, 2024 at 10:15\xE2\x80\xAF"
            "AM Tom &lt;<a href=\"mailto:tom@example.org\">tom@example.org</a>&gt; wrote:<br>"
            "</div><blockquote class=\"gmail_quote\" style=\"margin:0px 0px 0px "
            "0.8ex;border-left:1px solid rgb(204,204,204);padding-left:1ex\"><div "
            "dir=\"ltr\">Here it is.</div>\r\n</blockquote></div>\r\n",
            Accept::Must },
        { "Apple Mail reply",
            "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
            "charset=utf-8\"></head><body style=\"word-wrap: break-word; -webkit-nbsp-mode: "
            "space; line-break: after-white-space;\" class=\"\"><div class=\"\">Hallo<div "
            "class=\"\"><br class=\"\"></div><div class=\"\">Gruss</div></div><br "
            "class=\"\"><div><blockquote type=\"cite\" class=\"\"><div class=\"\">On 3 Jun "
            "2024, at 10:15, Tom &lt;<a href=\"mailto:tom@example.org\" "
            "class=\"\">tom@example.org</a>&gt; wrote:</div><br "
            "class=\"Apple-interchange-newline\"><div class=\"\"><div dir=\"ltr\" "
            "class=\"\">Old</div></div></blockquote></div><br class=\"\"></body></html>",
            Accept::Must },
        { "quoted reply with signature",
            "<html>\n  <head>\n    <meta http-equiv=\"content-type\" content=\"text/html; "
            "charset=UTF-8\">\n  </head>\n  <body>\n    <p>Antwort oben.</p>\n    <div "
            "class=\"moz-cite-prefix\">Am 03.06.24 um 10:15 schrieb Tom:<br>\n    </div>\n    "
            "<blockquote type=\"cite\" cite=\"mid:abc@example.org\">\n      <blockquote "
            "type=\"cite\">Ganz alt</blockquote>\n      Alt<br>\n    </blockquote>\n    <br>\n    "
            "<pre class=\"moz-signature\" cols=\"72\">-- \nTom</pre>\n  </body>\n</html>\n",
            Accept::Must },
        { "a long reply chain", repeat("<blockquote type=\"cite\">older\n", 40) + "first",
            Accept::Must },
        { "lists",
            "<ul>\n<li>Eins</li>\n<li>Zwei\n<ul><li>Zwei a</li></ul></li>\n</ul>\n"
            "<ol start=\"3\"><li><p>Absatz</p></li><li>Drei</li></ol>"
            "<dl><dt>Begriff</dt><dd>Erkl\xC3\xA4rung</dd></dl>",
            Accept::Must },
        { "pre with CRLF and leading line feeds",
            "<pre>\r\n\r\nZeile 1\r\n  Zeile 2\r\n</pre><pre>\r\nx</pre>", Accept::Must },
        { "pre with LF and leading line feeds",
            "<pre>\nx</pre><pre>\n\ny</pre><pre>z\n</pre><pre></pre><pre>\n</pre>", Accept::Must },
        { "full document wrapper",
            "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>Betreff &amp; mehr</title>\n<style>p { margin: 0 }</style>\n"
            "<link rel=\"stylesheet\" href=\"x.css\">\n<base href=\"https://example.com/\">\n"
            "</head>\n<body class=\"mail\">\n<p>Text</p>\n</body>\n</html>",
            Accept::Must },
        { "footer appended after the end of the document",
            "<html><body><p>Text</p></body></html>\r\n<br>--<br>Liste: <a "
            "href=\"https://lists.example.org/\">abmelden</a>\r\n",
            Accept::Must },
        { "script at the end",
            "<p>Text</p>\n<script type=\"text/javascript\">var a = \"<p>\" + '</div>'; if (a < b "
            "&& c > d) { x(); }</script>\n",
            Accept::Must },
        { "script in the head",
            "<html><head><script>document.write('<b>')</script></head>"
            "<body>x</body></html>",
            Accept::Must },
        { "plain text as HTML",
            "<html><body>Hello<br/>World<br/>a &lt; b & c &amp; d > e<br/></body></html>",
            Accept::Must },
        { "inline formatting and images",
            "<p>Das ist <b>fett</b>, <i>kursiv</i>, <u>unterstrichen</u>, "
            "<strong><em>beides</em></strong> und <font face=\"Arial\" color=\"#ff0000\" "
            "size=\"2\">rot</font>.<br><img src=\"cid:image001.png@01D9B6\" alt=\"Bild\"> <img "
            "src=\"data:image/png;base64,AAAA\"> <img src=\"bild.png\"> <img "
            "src=\"//cdn.example.com/x.png\"></p>",
            Accept::Must },
        { "headings, center, rule",
            "<center><h2>Titel</h2><hr width=\"50%\" size=\"1\">"
            "<h3>Untertitel</h3><h6>Klein</h6></center>",
            Accept::Must },
        { "everyday character references",
            "<p>Preis: 10&nbsp;&euro; &ndash; jetzt &laquo;kaufen&raquo; &bdquo;ja&ldquo; "
            "&hellip; &auml;&ouml;&uuml;&szlig;&Auml; &eacute; &copy; 2024 &reg; &trade; "
            "&#8211; &#x2019;s &#39; &#160; &quot;&apos; &amp;amp; &amp;lt;</p>",
            Accept::Must },
        { "table with every part and whitespace between them",
            "<table border=\"1\" summary=\"s\">\n  <caption>Bestellung</caption>\n  <colgroup>\n"
            "    <col span=\"2\" align=\"left\">\n    <col>\n  </colgroup>\n  <thead>\n    <tr>\n"
            "      <th scope=\"col\">Artikel</th>\n      <th>Menge</th>\n    </tr>\n  </thead>\n"
            "  <tbody>\n    <tr>\n      <td>Buch</td>\n      <td align=\"right\">2</td>\n"
            "    </tr>\n  </tbody>\n  <tfoot>\n    <tr><td colspan=\"2\">Total</td></tr>\n"
            "  </tfoot>\n</table>\n",
            Accept::Must },
        { "comments between content",
            "<!-- Begin content --><div>x</div><!-- End content -->\n<!---->y<!-- a -- b -->",
            Accept::Must },
        // gumbo keeps a form open past its end tag, so forms are left to gumbo
        { "form in a newsletter",
            "<form action=\"https://example.com/s\" method=\"get\"><input type=\"text\" "
            "name=\"q\" value=\"Suche\"><input type=\"submit\" value=\"Los\"></form>",
            Accept::May },
        { "signature with links",
            "<div>-- <br>Peter M\xC3\xBCller<br>Tel. <a "
            "href=\"tel:+41441234567\">+41 44 123 45 67</a><br><a "
            "href=\"https://example.com\" target=\"_blank\">example.com</a>"
            "</div>",
            Accept::Must },
    });
}

TEST(HtmlParserParity, Tokenizer)
{
    using namespace std::string_literals;
    expect_parity({
        // character references in text
        { "named with semicolon", "&amp;&lt;&gt;&quot;&apos;&nbsp;&AMP;&LT;", Accept::Must },
        { "named without semicolon", "AT&amp T &copy 2024 &nbsp x &lt3 &AMP", Accept::May },
        { "longest legacy prefix", "&notit; &notin; &not &noti", Accept::May },
        { "legacy name before equals sign", "&copy=1 &copy; &copyx &amp=", Accept::May },
        { "not a reference", "&foo; &; & &Amp; &amp &", Accept::May },
        { "long and two-code-point names",
            "&CounterClockwiseContourIntegral; &NotNestedGreaterGreater; &nGt; &fjlig;",
            Accept::May },
        // character references in attribute values
        { "ampersand in a value", "<span title=\"a&b=c\">x</span>", Accept::Must },
        { "legacy names in a value",
            "<span title=\"&ampx &amp= &amp &copy= &copyx &notit; &nbsp\">x</span>", Accept::May },
        { "legacy names in a URL", "<a href=\"?a=1&copy=2&reg;=3&lt=4&gt&amp\">x</a>",
            Accept::May },
        { "references in unquoted and single-quoted values",
            "<span title=&amp>a</span><span title='&amp'>b</span><span title=&lt;x>c</span>",
            Accept::May },
        { "numeric references in a value", "<span title=\"&#x41;&#66;&#0;&#x80;&#13;\">x</span>",
            Accept::May },
        // numeric references
        { "decimal and hex", "&#65;&#x42;&#X43;&#0065;&#x0044;&#8364;&#x20AC;&#x1F600;",
            Accept::Must },
        { "zero", "a&#0;b&#x0;c", Accept::May },
        { "windows-1252 range", "&#x80;&#x85;&#x9F;&#x81;&#x8D;&#150;", Accept::May },
        { "surrogates", "&#xD800;&#xDFFF;&#55296;", Accept::May },
        { "out of range", "&#x110000;&#99999999999;&#x7FFFFFFF;&#xFFFFFFFFFFFF;", Accept::May },
        { "carriage return", "a&#13;b&#x0D;c", Accept::May },
        { "controls and noncharacters", "&#1;&#x7F;&#xFFFE;&#xFDD0;&#x1FFFF;&#9;&#10;&#12;",
            Accept::May },
        { "missing digits", "&#;&#x;&#X;&#xg;&#a;", Accept::May },
        { "without semicolon", "&#65&#x42 &#x43x &#1234567", Accept::May },
        // names and attributes
        { "upper and mixed case names",
            "<DIV><P CLASS=x TITLE=\"T\">a</P></DIV><Br><IMG SRC=\"x.png\" ALT=\"y\">"
            "<TaBlE><Tr><Td LANG=de>x</tD></TR></table>",
            Accept::Must },
        { "duplicate attributes, first wins",
            "<span title=a title=b TITLE=c lang=x LANG=y>z</span>", Accept::Must },
        { "quoting styles",
            "<span title='x \"y\"'>a</span><span title=\"it's\">b</span><span "
            "title=plain>c</span><span title=\"\">d</span><span title=''>e</span>",
            Accept::Must },
        { "unquoted value with odd characters", "<span title=a\"b'c<d=e`f>x</span>", Accept::May },
        { "spaces around equals", "<span title = \"spaced\" lang\n=\nde >x</span>", Accept::Must },
        { "attributes without value", "<span title>a</span><span title lang=de>b</span>",
            Accept::Must },
        { "empty value before end", "<span title=>a</span><span title= >b</span>", Accept::May },
        { "equals sign starting a name", "<span =x title=y>z</span>", Accept::May },
        { "less-than and quotes in names", "<span ti<tle=x \"lang\"=y 'a'=b>z</span>",
            Accept::May },
        { "no space after quoted value", "<span title=\"a\"lang=\"de\">x</span>", Accept::May },
        { "slashes between attributes", "<span / title=x>a</span><span title=x/>b</span>",
            Accept::May },
        { "newline in a value", "<span title=\"a\nb\r\nc\rd\">x</span>", Accept::May },
        // self-closing syntax
        { "self-closing void elements", "a<br/>b<br />c<img src=\"a.png\"/><hr/><img src=x/>",
            Accept::Must },
        { "self-closing non-void elements", "<div/>a<span/>b</span><p/>c<b/>d", Accept::May },
        // markup that is no tag
        { "end tag without name", "a</>b", Accept::May },
        { "end tag starting with space or digit", "a</ foo>b</3>c", Accept::May },
        { "markup declaration", "a<!foo>b<![if !vml]>c<![endif]>d", Accept::May },
        { "processing instruction", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<p>x</p>",
            Accept::May },
        { "CDATA in HTML", "a<![CDATA[x<b>y</b>]]>z", Accept::May },
        // comments
        { "abrupt comments", "<!-->a<!--->b<!---->c", Accept::May },
        { "comment ended by --!>", "<!-- a --!>b", Accept::May },
        { "dashes inside comments", "<!-- a -- b -->c<!--d---->e<!---f--->g<!-- <!-- -->h",
            Accept::May },
        { "comment ending in --!", "<!--a--!b-->c", Accept::May },
        // DOCTYPE
        { "DOCTYPE forms", "<!doctype html public \"-//W3C//DTD HTML 4.01//EN\">a<!DOCTYPE>b",
            Accept::May },
        { "DOCTYPE in the middle", "<p>a<!DOCTYPE html>b</p>", Accept::May },
        // end of input inside markup
        { "EOF in tag name", "<p>a<b", Accept::May },
        { "EOF in attribute name", "<p>a<b title", Accept::May },
        { "EOF in double-quoted value", "<p>a<b title=\"x", Accept::May },
        { "EOF in single-quoted value", "<p>a<b title='x", Accept::May },
        { "EOF in unquoted value", "<p>a<b title=x", Accept::May },
        { "EOF after equals sign", "<a href=", Accept::May },
        { "EOF in self-closing tag", "<p>a<br/", Accept::May },
        { "EOF in end tag", "<p>a</b", Accept::May },
        { "EOF after </", "<p>a</", Accept::May },
        { "EOF after <", "<p>a<", Accept::May },
        { "EOF after <!", "<p>a<!", Accept::May },
        { "EOF after <!-", "<p>a<!-", Accept::May },
        { "EOF in comment", "<p>a<!--b", Accept::May },
        { "EOF in comment after dash", "<p>a<!--b-", Accept::May },
        { "EOF in comment after two dashes", "<p>a<!--b--", Accept::May },
        { "EOF in DOCTYPE", "<p>a<!DOCTYPE", Accept::May },
        { "EOF in processing instruction", "<p>a<?x", Accept::May },
        { "EOF in references", "<p>a&am", Accept::May },
        { "EOF after numeric reference start", "a&#", Accept::May },
        { "EOF after hex reference start", "a&#x", Accept::May },
        { "EOF in numeric reference", "a&#12", Accept::May },
        // a "<" that opens nothing
        { "less-than before space or digit", "a < b, 1<2, a <3 b, a <= b", Accept::Must },
        { "less-than before other characters", "<>a< p>b<@x>c<\nd", Accept::May },
        { "less-than inside a tag name", "<a<b>x</a<b>y", Accept::May },
        // bytes
        { "NUL in text", "a\0b"s, Accept::May },
        { "NUL in attribute value and tag name", "<p title=\"a\0b\">x</p><b\0>y</b\0>"s,
            Accept::May },
        { "NUL in comment and script", "<!--a\0b-->c<script>a\0b</script>d"s, Accept::May },
        { "NUL in textarea and svg", "<textarea>a\0b</textarea><svg>c\0d</svg>"s, Accept::May },
        { "NUL in pre and table", "<pre>\0</pre><table>\0<tr><td>x</td></tr></table>"s,
            Accept::May },
        { "C0 controls",
            "a\x01"
            "b\x0B"
            "c\x7F"
            "d\x0C"
            "e\x1F",
            Accept::May },
        { "C1 controls",
            "a\xC2\x80"
            "b\xC2\x9F"
            "c",
            Accept::May },
        { "invalid UTF-8 in text",
            "a\xFF"
            "b\xC3(c\xE2\x82",
            Accept::May },
        { "overlong, surrogate and out-of-range UTF-8",
            "\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xF8\x88\x80\x80\x80", Accept::May },
        { "noncharacters in UTF-8", "\xEF\xBF\xBE|\xEF\xB7\x90|\xF0\x9F\xBF\xBF", Accept::May },
        { "byte order mark", "\xEF\xBB\xBF<p>BOM</p>", Accept::May },
        { "invalid UTF-8 in markup", "<span title=\"\xFF\">a</span><b\xFF>b</b\xFF><!--\xFF-->",
            Accept::May },
        // line ends
        { "CRLF", "a\r\nb<br>\r\nc\r\n", Accept::Must },
        { "CR alone", "a\rb\r\rc<p\rtitle=x>y</p\r>\r", Accept::May },
        { "CR in textarea", "<textarea>\rx\r\ny</textarea>", Accept::May },
        // end tags
        { "</br>", "a</br>b</br >c", Accept::May },
        { "</p> without open p", "a</p>b", Accept::May },
        { "end tag with attributes", "<p>a</p title=\"x\">b<b>c</b foo>d", Accept::May },
        { "stray end tags", "a</div></span></b></table></td></ul>b", Accept::May },
    });
}

TEST(HtmlParserParity, TreeConstruction)
{
    expect_parity({
        // implied end tags
        { "p closed by block starts",
            "<p>a<div>b</div><p>c<h1>d</h1><p>e<ul><li>f</ul><p>g<pre>h</pre><p>i<hr>j<p>k"
            "<blockquote>l</blockquote><p>m<p>n<address>o</address><p>q<dl><dt>r</dl><p>s"
            "<center>t</center>",
            Accept::Must },
        { "p closed by form and list item", "<p>a<form>b</form><p>c<li>d", Accept::May },
        { "unclosed elements at the end", "<p>one<p>two<b>bold<i>both", Accept::Must },
        { "li closes li", "<ul><li>a<li>b<li>c</ul>", Accept::Must },
        { "li closes li of the same list only", "<ol><li>a<ol><li>b</ol><li>c</ol>", Accept::Must },
        { "li closes li through div", "<ul><li>a<div><li>b</div></ul>", Accept::May },
        { "li without list", "<li>a<li>b", Accept::May },
        { "dd and dt close each other", "<dl><dt>a<dd>b<dt>c<dd>d</dl>", Accept::Must },
        { "h1 inside h2", "<h2>a<h1>b</h1>c</h2>d", Accept::May },
        { "heading closed by another heading's end tag", "<h1>a</h2>b", Accept::May },
        // formatting
        { "nested formatting", "<b><i><u>x</u></i></b><em><strong>y</strong></em>", Accept::Must },
        { "misnested formatting", "<b><i>x</b>y</i>z", Accept::May },
        { "formatting around a paragraph", "<b>1<p>2</b>3</p>", Accept::May },
        { "link around a block", "<a href=\"x\">1<div>2</a>3</div>", Accept::May },
        { "formatting reconstructed after a block end", "<p><b>x</p>y", Accept::May },
        { "formatting carried across paragraphs",
            "<p><font face=\"Arial\"><b class=c>x</p><p>y</b></font></p>", Accept::May },
        { "formatting reconstructed after div", "<div><b>x</div>y", Accept::May },
        { "a inside an open a", "<a href=\"1\">a<a href=\"2\">b</a>c", Accept::May },
        { "nobr inside nobr", "<nobr>a<nobr>b</nobr>c", Accept::May },
        { "more than three identical formatting elements", "<p><b><b><b><b>x</p><p>y</p>",
            Accept::May },
        { "identical formatting elements with attributes",
            "<p><b id=1><b id=2><b id=1><b id=1><b id=1>x</p>y", Accept::May },
        { "adoption agency with a deep furthest block",
            "<a href=\"x\"><i><b><s><u><em>x<div><div><div><div>y</a>z", Accept::May },
        { "adoption agency with formatting in a table cell",
            "<b>x<table><tr><td>y</b>z</td></tr></table>w", Accept::May },
        // tables
        { "implied table end tags", "<table><tr><td>a<td>b<tr><td>c</table>", Accept::Must },
        { "nested tables",
            "<table><tr><td><table><tr><td>in</td></tr></table></td><td>x</td></tr></table>",
            Accept::Must },
        { "several tbody and th",
            "<table><tbody><tr><th>a<td>b</tbody><tbody><tr><td>c"
            "</td></tr></tbody></table>",
            Accept::Must },
        { "text foster-parented", "<table>text<tr><td>x</td></tr></table>", Accept::May },
        { "element foster-parented", "<table><b>bold</b><tr><td>x</td></tr></table>", Accept::May },
        { "text in a row", "<table><tr>text<td>x</td>after</tr></table>", Accept::May },
        { "block foster-parented", "<table><div>x</div><p>y</table>", Accept::May },
        { "formatting across foster parenting", "<table><b><tr><td>aaa</td></tr>bbb</table>ccc",
            Accept::May },
        { "table inside p", "<p>a<table><tr><td>x</td></tr></table>b", Accept::May },
        { "implied colgroup", "<table><col><tr><td>x</table>", Accept::May },
        { "caption closed by a row", "<table><caption>a<tr><td>b</table>", Accept::May },
        { "td without tr", "<table><td>x</td></table>", Accept::May },
        { "tr without table", "<tr><td>x</td></tr>y", Accept::May },
        { "stray table tags in body", "a<td>b<caption>c<tbody>d<col>e<th>f</caption>g",
            Accept::May },
        { "</table> inside a cell", "<table><tr><td>a</table>b", Accept::May },
        { "hidden input and form in a table",
            "<table><input type=hidden name=x><form><tr><td>x</td></tr></form></table>",
            Accept::May },
        { "style and script in a table",
            "<table><style>x</style><script>y</script>"
            "<tr><td>z</td></tr></table>",
            Accept::May },
        { "cell ended by another table part", "<table><tr><td>a<tbody><tr><td>b</table>",
            Accept::May },
        // select
        { "select with options and groups",
            "<select><option>a<option>b<optgroup label=g><option>c</optgroup></select>after",
            Accept::May },
        { "markup inside select", "<select><b>x</b><div>y</div><option>z</select>", Accept::May },
        { "select closed by input and textarea",
            "<select><input>a</select><select><textarea>b</textarea>c", Accept::May },
        { "select inside select", "<select><option>a<select>b", Accept::May },
        { "select in a table", "<table><tr><td><select><option>a<td>b</table>", Accept::May },
        // raw text and RCDATA
        { "textarea", "<textarea>\n<b>a</b>&amp;&lt;</textarea>x<textarea>\n\ny</textarea>",
            Accept::May },
        { "title in body", "<p>a<title><b>&amp;</b></title>x", Accept::May },
        { "xmp", "<xmp><b>&amp;</b></xmp>x", Accept::May },
        { "iframe", "<iframe src=\"https://x\"><b>x</b></iframe>y", Accept::May },
        { "noembed", "<noembed><b>x</b></noembed>y", Accept::May },
        { "noframes", "<noframes><b>x</b></noframes>y", Accept::May },
        { "noscript", "<noscript><b>x</b></noscript>y", Accept::May },
        { "plaintext", "<plaintext><b>x</b></plaintext>&amp;", Accept::May },
        { "listing", "<listing>\nx</listing>", Accept::May },
        { "raw text end tags that are not",
            "<style>a</styl</stylex></style >b"
            "<textarea>c</textareax></textarea foo>d",
            Accept::May },
        // script
        { "escaped script with nested script", "<script><!--<script>x</script>y</script>z",
            Accept::May },
        { "escaped script ends at its end tag", "<script><!--</script>x", Accept::May },
        { "double-escaped script ended by -->", "<script><!-- <script> --> </script>x",
            Accept::May },
        { "</script not followed by >", "<script>a</scriptx>b</script>c", Accept::May },
        { "script end tag with attributes and case",
            "<script>a</script foo=\"bar\">b<script>c</SCRIPT >d", Accept::May },
        { "EOF in script", "<script>a</script", Accept::May },
        { "EOF in escaped script", "<script><!--<script>", Accept::May },
        // foreign content
        { "svg style", "<svg><style><b>x</b></style></svg>after", Accept::May },
        { "svg foreignObject", "<svg><foreignObject><p>x</p></foreignObject></svg>", Accept::May },
        { "breakout from svg", "<svg><p>x</p></svg>y", Accept::May },
        { "font with color breaks out", "<svg><font color=red>x</font><font>y</font></svg>",
            Accept::May },
        { "math text", "<math><mi><b>x</b></mi><mo>+</mo></math>", Accept::May },
        { "CDATA in svg", "<svg><![CDATA[<b>cdata</b>]]></svg>", Accept::May },
        { "annotation-xml",
            "<math><annotation-xml encoding=\"text/html\"><p>x</p>"
            "</annotation-xml></math>",
            Accept::May },
        { "svg title and desc", "<svg><title><b>x</b></title><desc>y</desc></svg>", Accept::May },
        { "self-closing svg elements",
            "<svg viewBox=\"0 0 10 10\"><path d=\"M0 0\"/>"
            "<circle r=1 /></svg>text",
            Accept::May },
        { "svg link and script",
            "<svg><a xlink:href=\"https://e.org\">l</a><script>alert(1)</script></svg>",
            Accept::May },
        { "case-adjusted svg names",
            "<svg><clippath></clippath><FOREIGNOBJECT><b>x</b></FOREIGNOBJECT></svg>",
            Accept::May },
        { "html end tags in svg", "<svg></p><br></br>x</svg>", Accept::May },
        { "math, mtext and table", "<math><mtext><table><mglyph><style><img src=x>", Accept::May },
        { "svg in math in svg",
            "<math><mi><svg><foreignObject><div>x</div></foreignObject></svg></mi></math>",
            Accept::May },
        // template
        { "template in body", "<template><p>a</template>b", Accept::May },
        { "template in a table",
            "<table><template><tr><td>x</td></tr></template><tr><td>y</td></tr></table>",
            Accept::May },
        { "cell in a template", "<template><td>x</td></template>", Accept::May },
        { "template in a template", "<template><template><b>x</b></template></template>",
            Accept::May },
        { "end tag across a template", "<div><template>a</div>b</template>c", Accept::May },
        // forms and buttons
        { "form inside form", "<form><form><input></form></form>x", Accept::May },
        { "second form end tag", "<form>a</form>b</form>c", Accept::May },
        { "form end tag inside a div", "<div><form></div><input></form>", Accept::May },
        { "button inside button", "<button>a<button>b</button>c", Accept::May },
        { "p end inside a button", "<p><button>a</p>b</button>", Accept::May },
        // obsolete and special start tags
        { "image becomes img", "<image src=\"https://e.org/a.png\" alt=\"a\">", Accept::May },
        { "isindex", "<isindex prompt=\"Suche\">a<isindex>", Accept::May },
        { "frameset", "<frameset><frame src=x></frameset>a", Accept::May },
        { "frameset after content", "<p>a</p><frameset><frame>", Accept::May },
        { "body start tag in the middle", "<p>a<body class=x onload=y>b</body>c", Accept::May },
        { "html start tag in the middle", "<p>a<html lang=de>b</html>c", Accept::May },
        { "head content in the middle", "<p>a<head><title>t</title></head>b", Accept::May },
        { "ruby", "<ruby>a<rt>b<rp>(</rp><rt>c</ruby>", Accept::May },
        { "options outside select", "<option>a<optgroup>b<option>c", Accept::May },
        { "object and embed", "<object data=\"x\"><param name=a><embed src=y>o</object>",
            Accept::May },
        { "marquee and applet", "<marquee>a</marquee><applet>b</applet>", Accept::May },
        { "other void elements",
            "<span><param>a<source>b<track>c<keygen>d<area>e<wbr>f"
            "<basefont>g<bgsound>h<menuitem>i</span>",
            Accept::May },
        { "menu and list item", "<menu><li>x</menu>", Accept::May },
        { "link inside table in link",
            "<a href=x><table><tr><td><a href=y>z</a></td></tr>"
            "</table></a>",
            Accept::May },
    });
}

// Gumbo's tree building is quadratic in the depth, so a few thousand levels stay quick.
// Numeric references that HTML5 reads as U+FFFD (NUL, surrogates, beyond U+10FFFF) and
// references to control characters: both parsers give valid UTF-8 without controls, lose no
// text after the reference, and agree wherever the fast one accepts.
TEST(HtmlParserParity, UnreadableAndControlReferences)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string html;
        std::string text;
    };
    const Case cases[] = {
        { "<p>a&#11111111111;b</p>", "a" + fffd + "b" },
        { "<p>Pay to account 1234&#2147483648; -- NOT this one, call us first</p>",
            "Pay to account 1234" + fffd + " -- NOT this one, call us first" },
        { "<p>&#4294967361;x</p>", fffd + "x" },
        { "<p>a&#0;b</p>", "a" + fffd + "b" },
        { "<p>a&#x0;b&#X00000;c</p>", "a" + fffd + "b" + fffd + "c" },
        { "<p>a&#xD800;b&#57343;c</p>", "a" + fffd + "b" + fffd + "c" },
        { "<p>a&#x110000;b&#1114111;c</p>",
            "a" + fffd
                + "b\xF4\x8F\xBF\xBF"
                  "c" },
        { "<p>a&#0b</p>", "a" + fffd + "b" },
        { "<p>a&#27;b&#1;c&#127;d</p>", "a" + fffd + "b" + fffd + "c" + fffd + "d" },
        { "<p>tab&#9;lf&#10;</p>", "tab lf" },
        { "<p title=\"x&#27;$B&#0;\">t</p>", "t" },
        { "<p>&#</p><p>&#x;</p>", "&#\n\n&#x;" },
    };
    for (const Case& c : cases) {
        expect_parity(c.html, Accept::May, c.html);
        html_sanitize::Rendering rendering = html_sanitize::render(c.html);
        EXPECT_EQ(rendering.text, c.text) << c.html;
        for (const std::string* out : { &rendering.html, &rendering.text }) {
            EXPECT_TRUE(icu_utf8::is_valid(*out)) << c.html;
            for (unsigned char b : *out)
                EXPECT_FALSE(
                    (b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r') || b == 0x7f)
                    << c.html << ": " << cpp_literal::of(*out);
        }
    }
    EXPECT_EQ(html_sanitize::sanitize("<p title=\"x&#27;$B\">t</p>"),
        "<p title=\"x" + fffd + "$B\">t</p>");
    EXPECT_EQ(html_sanitize::text_outside_tags("a\x1b"
                                               "b<i>\x7f</i>"),
        "a" + fffd + "b" + fffd);
}

TEST(HtmlParserParity, DeepNesting)
{
    expect_parity({
        { "3000 closed divs", repeat("<div>", 3000) + "x" + repeat("</div>", 3000), Accept::May },
        { "3000 open blockquotes", repeat("<blockquote>", 3000) + "x", Accept::May },
        { "2000 closed b", repeat("<b>", 2000) + "x" + repeat("</b>", 2000), Accept::May },
        { "2000 open spans with attributes", repeat("<span title=\"t\">", 2000) + "x",
            Accept::May },
        { "500 nested tables", repeat("<table><tr><td>", 500) + "x", Accept::May },
        { "2000 nested lists", repeat("<ul><li>", 2000) + "x", Accept::May },
        { "1000 formatting elements then a paragraph", repeat("<i>", 1000) + "<p>x</p>y",
            Accept::May },
    });
}

// Short random mixes of markup pieces reach states no table row names.
TEST(HtmlParserParity, RandomMarkup)
{
    const std::vector<std::string> pieces = { "<p>", "</p>", "<b>", "</b>", "<i>", "</i>",
        "<a href=\"x?a=1&b=2\">", "</a>", "<div>", "</div>", "<table>", "</table>", "<tr>", "<td>",
        "</td>", "<th>", "<tbody>", "<caption>", "<col>", "<ul>", "</ul>", "<li>", "<dd>", "<dt>",
        "<br>", "</br>", "<br/>", "<img src=\"http://e.org/x\">", "<pre>", "</pre>", "<h1>",
        "</h2>", "<span title=", "x", "'y'", "\"z\"", " ", "\n", "\r\n", "\r", "\t", "text",
        "&amp;", "&amp", "&notit;", "&copy=", "&#x80;", "&#0;", "&#", "&", "<", ">", "/", "=", "\"",
        "'", "<!--", "-->", "--!>", "<!", "</", "<?", "<!DOCTYPE html>", "<script>", "</script>",
        "<!--<script>", "<style>", "</style>", "<title>", "<textarea>", "<svg>", "</svg>", "<math>",
        "<foreignObject>", "<select>", "<option>", "<template>", "</template>", "<form>", "</form>",
        "<button>", "<html>", "<body class=x>", "<head>", "<font>", "</font>", "<nobr>",
        "<frameset>", "<plaintext>", "<o:p>", "</o:p>", "<![endif]>", std::string("\0", 1), "\xC3",
        "\xFF", "\xC2\xA0", "\xE2\x82\xAC" };
    std::mt19937 random(20240603);
    for (int round = 0; round < 3000; ++round) {
        std::string html;
        int length = 1 + static_cast<int>(random() % 16);
        for (int i = 0; i < length; ++i)
            html += pieces[random() % pieces.size()];
        expect_parity(html, Accept::May, "random");
        if (::testing::Test::HasFailure())
            return;
    }
}

}

// Where gumbo departs from the HTML5 algorithm, the fast parser must hand the body to it,
// so that a body renders the same whichever parser took it.
TEST(HtmlParsers, FastParserLeavesGumboQuirksToGumbo)
{
    const std::vector<std::string> inputs = {
        // gumbo takes any two unknown element names for equal
        "<x><span>a</y>b",
        // and drops the attribute after a repeated one without value
        "<img a a lang=\"de\" title=\"t\">",
        // main closes a paragraph but is not special there
        "<x>par<main>b</y>K",
        "<li>a<main>b<li>c",
    };
    for (const std::string& input : inputs) {
        auto fast = html_sanitize::render_with(input, html_sanitize::Parser::Fast);
        auto gumbo = html_sanitize::render_with(input, html_sanitize::Parser::Gumbo);
        ASSERT_TRUE(gumbo) << input;
        if (fast) {
            EXPECT_EQ(fast->html, gumbo->html) << input;
            EXPECT_EQ(fast->text, gumbo->text) << input;
        }
        EXPECT_EQ(html_sanitize::sanitize(input), gumbo->html) << input;
    }
}
