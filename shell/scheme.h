#pragma once

// Answering requests of the private scheme: always finished on the main thread.

#include <glib.h>

#include <functional>
#include <string>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace scheme {

/// Finishes the request with a status, a body and its content type.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
    const char* content_type);

/// The same with a text, which the answer takes over rather than copies.
void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string text,
    const char* content_type);

/// Reads the request's whole body on a worker of the pool, so that a slow or large body
/// never holds up the main loop, and hands it to `done` there: the bytes (owned by `done`),
/// or nullptr when there is none or it cannot be read. The caller keeps the request alive
/// until it has finished it on the main thread.
void read_body(WebKitURISchemeRequest* request, std::function<void(GBytes*)> done);

}
