/*
 * Answers the private scheme's requests, from the page's bundled files or through the bridge.
 * `Shell::serve` sorts each request by URI, method and path; a file is answered at once, while a
 * bridge POST goes to `serve_bridge`, which checks the sender before anything is read. The body is
 * then read on a pool worker and passed to `handle_message`, and the answer returns to the main
 * thread to finish the request. A request kept across threads holds its own reference until it has
 * been answered or dropped.
 */
#include "shell/scheme.h"

#include "shell/bridge.h"
#include "shell/embedded.h"
#include "shell/hooks.h"
#include "shell/origin.h"
#include "shell/shell.h"

#include "router/pool.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

namespace scheme {

// `body` stays the caller's: the stream holds its own reference, so the caller still releases the
// one it has. The response takes over `headers`, which is why they are not freed here.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
    const char* content_type)
{
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    // The MIME type alone does not reach the page's fetch(): it reads the header.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string text,
    const char* content_type)
{
    // The string moves to the heap so that its bytes keep their address after this function
    // returns; the free function deletes it when the last reference to `body` goes.
    auto* owned = new std::string(std::move(text));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned);
    finish(request, status, reason, body, content_type);
    g_bytes_unref(body);
}

void read_body(WebKitURISchemeRequest* request, std::function<void(GBytes*)> done)
{
    // This hands over a reference, so each path below that has a stream must release it once. It
    // is null for a request without a body.
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    auto job = [body, done]() {
        if (!body) {
            done(nullptr);
            return;
        }
        GByteArray* buffer = g_byte_array_new();
        constexpr gsize chunk = 256 * 1024;
        GError* error = nullptr;
        for (;;) {
            const guint filled = buffer->len;
            // The buffer grows by a full chunk before each read and is cut back to what arrived. A
            // body of 100 bytes goes from 262144 to 100; the next read returns 0, leaves 100 and
            // ends the loop.
            g_byte_array_set_size(buffer, filled + chunk);
            const gssize got
                = g_input_stream_read(body, buffer->data + filled, chunk, nullptr, &error);
            g_byte_array_set_size(buffer, filled + static_cast<guint>(got > 0 ? got : 0));
            if (got <= 0)
                break;
        }
        GBytes* bytes = nullptr;
        // Zero bytes and a failure both end the loop, and `error` tells them apart. After a
        // failure the part already read is discarded, so `done` never sees a truncated body.
        if (error) {
            g_error_free(error);
            g_byte_array_unref(buffer);
        } else {
            bytes = g_byte_array_free_to_bytes(buffer);
        }
        // The stream belongs to the web view's machinery: released where it was made.
        shell::on_main([body]() { g_object_unref(body); });
        done(bytes);
    };
    // A refused job leaves the stream to be released here, and `done` runs on the calling thread
    // instead of a worker.
    if (!router::blocking_pool().submit(job)) {
        if (body)
            g_object_unref(body);
        done(nullptr);
    }
}

}

namespace shell {

namespace {

    void not_found(WebKitURISchemeRequest* request)
    {
        scheme::finish_text(request, 404, "Not Found", "Not Found", "text/plain; charset=utf-8");
    }

    void respond_to_post(WebKitURISchemeRequest* request, Outcome outcome)
    {
        // The request is left unfinished, and the caller still releases its reference.
        if (outcome.dropped)
            return;
        if (outcome.refused)
            scheme::finish_text(
                request, 403, "Forbidden", std::move(outcome.text), "text/plain; charset=utf-8");
        else
            scheme::finish_text(request, 200, "OK", std::move(outcome.text), "application/json");
    }

}

void Shell::serve(WebKitURISchemeRequest* request)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The origin is checked before the test hook, so the hook sees only requests for the program's
    // own URIs.
    if (!uri || !path || !origin::is_program_uri(uri)) {
        not_found(request);
        return;
    }
    if (test_hooks().serve && test_hooks().serve(request))
        return;
    const std::string_view verb = method ? method : "GET";
    // The bridge path is special for POST alone: a GET of it is looked up as a file, and a POST to
    // another path gets 404.
    if (verb == "POST" && path == origin::bridge_path) {
        serve_bridge(request);
        return;
    }
    if (verb != "GET") {
        not_found(request);
        return;
    }
    auto file = embedded::lookup(path);
    if (!file) {
        not_found(request);
        return;
    }
    // A string_view promises no terminating zero, so a copy supplies the C string.
    const std::string content_type(file->content_type);
    scheme::finish(request, 200, "OK", file->bytes, content_type.c_str());
    // `lookup` returned an owned reference; the response's stream keeps its own.
    g_bytes_unref(file->bytes);
}

void Shell::serve_bridge(WebKitURISchemeRequest* request)
{
    if (test_hooks().fail_bridge_posts) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "bridge POST failed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Only the main view's page at the program's origin; a browser names the origin of a
    // cross-origin or non-GET request in its Origin header.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* from = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // These checks use the web view, so they are made here on the main thread, before the body
    // goes to a worker.
    if (webkit_uri_scheme_request_get_web_view(request) != m_view || !page_at_program_origin()
        || (from && std::string_view(from) != origin::program_origin)) {
        respond_to_post(request, Outcome { true, std::string(bridge::text_foreign_origin) });
        return;
    }
    // Keeps the request alive after this function returns. `respond` gives the reference back, so
    // it must run exactly once on every path.
    WebKitURISchemeRequest* kept = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    scheme::read_body(request, [this, kept](GBytes* message) {
        auto respond = [kept](Outcome outcome) {
            respond_to_post(kept, std::move(outcome));
            g_object_unref(kept);
        };
        if (!message) {
            // This may be a worker thread, and finishing the request belongs on the main one.
            on_main([respond]() { respond(Outcome { true, "Aufruf unlesbar" }); });
            return;
        }
        handle_message("post", message, respond);
        g_bytes_unref(message);
    });
}

}
