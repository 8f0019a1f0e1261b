#pragma once

// HTML bodies of received mail: the allow-list cleaning that makes them safe to show in
// the reading pane (with remote images held back until the user asks for them), and a
// plain-text rendering for messages that carry no text alternative.

#include <optional>
#include <string>
#include <string_view>

namespace html_sanitize {

/// The HTML body as an allow-listed fragment (no html, head or body element): only the
/// permitted elements and attributes survive, links get rel="noopener noreferrer", URL
/// attributes keep only listed schemes or relative URLs, every attribute value stands in
/// double quotes, and remote image sources are moved to data-remote / data-remote-bg.
/// Text content is never changed. Never fails; the configuration is built once.
std::string sanitize(std::string_view html);

/// The visible text of an HTML body: entities decoded, script, style and other content
/// that is never displayed dropped, block elements and br as line breaks, runs of white
/// space collapsed outside pre. Empty when the body is too complex to parse. Never fails.
std::string to_text(std::string_view html);

struct Rendering {
    std::string html; // as sanitize() gives it
    std::string text; // as to_text() gives it
};

/// sanitize() and to_text() of the same body from one parse.
Rendering render(std::string_view html);

/// sanitize() of the HTML form of a plain text: "<html><body>", the text with every line
/// feed written "<br/>", every carriage return dropped and every "<" written "&lt;", and
/// "</body></html>". Skips the parse when the text holds nothing the parser would decode.
std::string sanitize_plain_text(std::string_view text);

/// The two parsers behind render(). The fast one builds the HTML5 tree of the common run
/// of mail bodies itself and declines every input whose tree it does not build exactly as
/// gumbo does; gumbo then parses it. Both give identical renderings of every input the fast
/// one accepts, save bodies so large that gumbo gives up on them (its budget) while the
/// fast one still renders them in full.
enum class Parser { Fast, Gumbo };

/// render() by one parser; nullopt when the fast parser declines. For the tests that hold
/// the two parsers to the same output.
std::optional<Rendering> render_with(std::string_view html, Parser parser);

/// The characters outside tags, read with a plain switch: "<" starts a tag, ">" ends it,
/// neither is kept. Character references stay as written; C0 controls other than tab, LF,
/// FF and CR, and DEL, become U+FFFD.
std::string text_outside_tags(std::string_view html);

}
