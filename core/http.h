#pragma once

// The HTTP(S) client of the calendar feeds, the event service and the identity service:
// libcurl with a fresh handle per request, http and https only (redirects included), the
// roots compiled into the program and the proxy read from the environment by our rules.

#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace http {

/// Largest body read as text; a longer one fails with "the response body is larger than
/// request limit: 10485760".
inline constexpr std::size_t body_limit = 10'485'760;

enum class Method { Get, Post };

/// Whether a status of 400 to 599 is a failure ("http status: N", body not read) or is
/// handed back like any other status.
enum class StatusPolicy { FailOnClientOrServerError, ReturnEvery };

struct Request {
    Method method = Method::Get;
    std::string url;
    /// Sent with a POST under `content_type`; a GET carries no body.
    std::string body;
    std::string content_type;
    StatusPolicy statuses = StatusPolicy::FailOnClientOrServerError;
    /// No setting of the user's: the defaults keep a silent peer from holding a caller
    /// forever; tests shorten them.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(60);
};

struct Response {
    /// The final status after redirects.
    long status = 0;
    /// The body as UTF-8 text (gzip undone, a text/* charset converted), or why it could
    /// not be read: too long, not UTF-8, or the transfer broke after the headers.
    Result<std::string> text = std::string();
};

/// Sends the request. Fails before a final status with the client's text: a bad URL or
/// scheme, a name or connection failure, TLS, a time-out, "too many redirects" (more than
/// 10), and under FailOnClientOrServerError a status of 400 to 599 as "http status: N".
Result<Response> send(const Request& request);

/// GET of `url` whose body text is the result; every failure, a body that cannot be read
/// included, is the error.
Result<std::string> get_text(const std::string& url);

}
