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

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason,
    const std::string& text, const char* content_type);

/// Reads the request's whole body on the main loop without blocking it; `done` gets the
/// bytes (owned by the caller), or nullptr when the body could not be read. The request is
/// kept alive until `done` has run.
void read_body(WebKitURISchemeRequest* request, std::function<void(GBytes*)> done);

}
