#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The loopback server of the feed_server fixture (tests/fixtures/feed_server.py).
namespace feed_server {

/// Port of one of its listeners: "http"; "https" (the test CA's localhost certificate);
/// "untrusted" (a localhost certificate of a CA nobody trusts); "other" (the test CA's
/// certificate for another host name). Aborts the test binary when it is not running.
std::uint16_t port(const std::string& listener);

/// "http://127.0.0.1:<port><path>" and the like.
std::string url(const std::string& listener, const std::string& host, std::string_view path);
std::string http_url(std::string_view path);

/// Base64 with the URL alphabet and no padding, as the server's paths take it.
std::string base64url(std::string_view bytes);

/// Percent-encoding of everything but unreserved characters, for query values.
std::string percent_encode(std::string_view text);

/// A URL ending in ".ics" whose answer is `text` as text/calendar (UTF-8).
std::string feed_url(std::string_view text, const std::string& listener = "http",
    const std::string& host = "127.0.0.1");

}
