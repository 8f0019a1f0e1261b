#include "core/http.h"

#include "core/handle.h"
#include "core/text.h"
#include "core/tls.h"
#include "core/utf8.h"

#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <iconv.h>
#include <initializer_list>
#include <mutex>
#include <string_view>

// Test-only, like the TLS module's trust hook: declared weak here and defined only by the
// router's fuzz target, so that no input can make a request leave the machine. When it is
// defined, every host and port is connected to that port on 127.0.0.1. The program links no
// definition.
extern "C" unsigned short pellora_test_http_connect_port() __attribute__((weak));

namespace http {

namespace {

    constexpr long max_redirects = 10;
    constexpr const char* user_agent = "Pellora/0.1";

    const std::string text_too_many_redirects = "too many redirects";
    const std::string text_body_too_large
        = "the response body is larger than request limit: " + std::to_string(body_limit);
    const std::string text_not_utf8 = "error decoding response body: invalid UTF-8";
    const std::string text_bad_scheme = "URL scheme must be http or https";
    const std::string text_status_prefix = "http status: ";
    const std::string text_downgrade
        = "redirect from https to http refused for a request with a body";

    /// The first of the variables that is set to a non-empty value.
    std::string first_env(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            if (value != nullptr && *value != '\0')
                return value;
        }
        return {};
    }

    /// The charset parameter of a content type, without quotes; empty when there is none.
    std::string charset_of(std::string_view content_type)
    {
        std::size_t semicolon = content_type.find(';');
        while (semicolon != std::string_view::npos) {
            content_type.remove_prefix(semicolon + 1);
            semicolon = content_type.find(';');
            std::string_view parameter = text::trim_blanks(content_type.substr(0, semicolon));
            const std::size_t equals = parameter.find('=');
            if (equals == std::string_view::npos)
                continue;
            if (!text::iequals(text::trim_blanks(parameter.substr(0, equals)), "charset"))
                continue;
            std::string_view value = text::trim_blanks(parameter.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        return {};
    }

    /// Converts `body` from `charset` to UTF-8. Nothing when the charset is unknown to the
    /// converter (the body is then taken as it is); a failure when the bytes do not fit it.
    std::optional<Result<std::string>> convert_to_utf8(
        const std::string& body, const std::string& charset)
    {
        iconv_t converter = iconv_open("UTF-8", charset.c_str());
        if (converter == reinterpret_cast<iconv_t>(-1))
            return std::nullopt;
        std::string out;
        out.resize(body.size() * 2 + 16);
        char* in_pointer = const_cast<char*>(body.data());
        std::size_t in_left = body.size();
        std::size_t used = 0;
        bool ok = true;
        while (true) {
            char* out_pointer = out.data() + used;
            std::size_t out_left = out.size() - used;
            const std::size_t rc = in_left == 0
                ? iconv(converter, nullptr, nullptr, &out_pointer, &out_left)
                : iconv(converter, &in_pointer, &in_left, &out_pointer, &out_left);
            used = out.size() - out_left;
            if (rc != static_cast<std::size_t>(-1)) {
                if (in_left == 0)
                    break;
                continue;
            }
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            ok = false;
            break;
        }
        iconv_close(converter);
        if (!ok)
            return Result<std::string>(fail(text_not_utf8));
        out.resize(used);
        return Result<std::string>(std::move(out));
    }

    Result<std::string> decode_body(std::string body, const char* content_type)
    {
        const std::string_view type = content_type == nullptr ? "" : content_type;
        if (text::istarts_with(type, "text/")) {
            const std::string charset = charset_of(type);
            if (!charset.empty() && !text::iequals(charset, "utf-8")
                && !text::iequals(charset, "utf8")) {
                if (auto converted = convert_to_utf8(body, charset)) {
                    if (!*converted)
                        return std::move(*converted);
                    body = std::move(**converted);
                }
            }
        }
        if (!utf8::is_valid(body))
            return fail(text_not_utf8);
        return body;
    }

    struct Transfer {
        CURL* handle = nullptr;
        StatusPolicy statuses = StatusPolicy::FailOnClientOrServerError;
        std::string body;
        bool saw_location = false;
        bool final_headers = false;
        bool status_failure = false;
        bool too_large = false;
        long status = 0;
        // Set when the body could not be kept: nothing may be thrown through libcurl's C.
        std::optional<Failure> failure;
    };

    std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        if (text::istarts_with(line, "HTTP/")) {
            // A new response (after a redirect or an interim 1xx) replaces what came before.
            transfer.body.clear();
            transfer.saw_location = false;
            transfer.final_headers = false;
            transfer.too_large = false;
        } else if (text::istarts_with(line, "location:")) {
            transfer.saw_location = true;
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
            const bool interim = code >= 100 && code < 200;
            const bool followed = code >= 300 && code < 400 && transfer.saw_location;
            if (!interim && !followed) {
                transfer.final_headers = true;
                transfer.status = code;
                if (transfer.statuses == StatusPolicy::FailOnClientOrServerError && code >= 400
                    && code <= 599) {
                    // The body of a failed request is never read.
                    transfer.status_failure = true;
                    return 0;
                }
            }
        }
        return length;
    }

    std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (transfer.body.size() + length > body_limit) {
            transfer.too_large = true;
            return 0;
        }
        try {
            transfer.body.append(data, length);
        } catch (...) {
            transfer.failure = failure_of_exception();
            return 0;
        }
        return length;
    }

    void global_init()
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    bool has_http_scheme(std::string_view url)
    {
        return text::istarts_with(url, "http://") || text::istarts_with(url, "https://");
    }

    /// Trust exactly the roots of the TLS module: the blob alone is not enough, libcurl
    /// still adds its compiled-in bundle and directory unless both are cleared.
    void set_trust(CURL* handle, const std::string& roots)
    {
        curl_blob blob { const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY };
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, &blob);
        curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(
            handle, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    }

    /// libcurl's own proxy lookup skips the upper-case HTTP_PROXY and picks by scheme;
    /// ours takes the first variable set in a fixed order whatever the scheme.
    void set_proxy(CURL* handle, std::string& proxy, std::string& no_proxy)
    {
        proxy = first_env(
            { "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy" });
        no_proxy = first_env({ "NO_PROXY", "no_proxy" });
        // The empty text switches libcurl's environment lookup off.
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
    }

}

Result<Response> send(const Request& request)
try {
    if (!has_http_scheme(request.url))
        return fail(text_bad_scheme);
    global_init();
    Handle<CURL, curl_easy_cleanup> owner(curl_easy_init());
    if (!owner)
        return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* handle = owner.get();

    Transfer transfer;
    transfer.handle = handle;
    transfer.statuses = request.statuses;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string proxy;
    std::string no_proxy;
    Handle<curl_slist, curl_slist_free_all> headers;

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A body sent over TLS (a password hash, an event) must not follow a redirect into clear
    // text: libcurl re-posts it on a 307 or 308.
    const bool keeps_tls
        = request.method == Method::Post && text::istarts_with(request.url, "https://");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, keeps_tls ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(
        handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    set_trust(handle, tls::trusted_roots_pem());
    set_proxy(handle, proxy, no_proxy);
    Handle<curl_slist, curl_slist_free_all> connect_to;
    if (pellora_test_http_connect_port) {
        const std::string rule = "::127.0.0.1:" + std::to_string(pellora_test_http_connect_port());
        connect_to.reset(curl_slist_append(nullptr, rule.c_str()));
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
    }

    std::string content_type_header;
    if (request.method == Method::Post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(
            handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        if (!request.content_type.empty())
            content_type_header = "Content-Type: " + request.content_type;
        // The empty "Expect:" keeps libcurl from asking for "100 Continue" before a body over
        // 1 MiB and then waiting a second for servers that never send it.
        for (const char* line : { content_type_header.c_str(), "Expect:" }) {
            if (*line == '\0')
                continue;
            curl_slist* list = curl_slist_append(headers.get(), line);
            if (list != nullptr && !headers)
                headers.reset(list);
        }
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode code = curl_easy_perform(handle);
    if (transfer.status_failure)
        return fail(text_status_prefix + std::to_string(transfer.status));
    if (code == CURLE_TOO_MANY_REDIRECTS)
        return fail(text_too_many_redirects);
    if (code == CURLE_UNSUPPORTED_PROTOCOL && keeps_tls)
        return fail(text_downgrade);
    const std::string client_text
        = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (code != CURLE_OK && !transfer.final_headers)
        return fail(client_text);

    Response response;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (transfer.failure) {
        response.text = std::move(*transfer.failure);
    } else if (transfer.too_large) {
        response.text = fail(text_body_too_large);
    } else if (code != CURLE_OK) {
        response.text = fail(client_text);
    } else {
        const char* content_type = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type);
        response.text = decode_body(std::move(transfer.body), content_type);
    }
    return response;
} catch (...) {
    return failure_of_exception();
}

Result<std::string> get_text(const std::string& url)
try {
    Request request;
    request.url = url;
    Response response = TRY(send(request));
    return std::move(response.text);
} catch (...) {
    return failure_of_exception();
}

}
