#pragma once

// One process-wide GMime initialisation for every module that parses or builds MIME.

namespace gmime_init {

/// Initialises GMime once for the whole process, whichever thread or module asks first;
/// later calls return at once. GMime's own init counter is not thread-safe, so every module
/// goes through here instead of calling g_mime_init itself. Never fails.
void ensure();

}
