#pragma once

// Runs one case of a hostile peer in a child process with its memory and time capped, so
// that a case that takes the memory fails the test instead of the machine.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace test_fixtures {

/// What a case run by run_bounded gave.
struct BoundedOutcome {
    /// The operation's text, or "child: …" when it gave none (memory or time used up,
    /// killed by a signal, an exception left it).
    std::string text;
    std::chrono::milliseconds elapsed {};
};

/// About this much memory may a bounded child use beyond what it starts with.
inline constexpr std::size_t bounded_memory = std::size_t { 1 } << 30;

/// How many times slower the sanitizer build (unoptimised, instrumented) runs a case; the
/// time bounds of the tests grow with it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int slowdown = 10;
#else
inline constexpr int slowdown = 1;
#endif

/// Forks; the child runs `operation` with its memory capped at `memory` more than it
/// inherits and sends back the text. The cap is an address-space limit; under
/// AddressSanitizer, whose shadow memory takes terabytes of address space, it is the heap
/// its allocator hands out, watched by the allocator's hook. The parent waits at most
/// `time_limit`, then kills the child. Scripted servers of the parent serve the child.
BoundedOutcome run_bounded(const std::function<std::string()>& operation,
    std::size_t memory = bounded_memory,
    std::chrono::seconds time_limit = std::chrono::seconds(60 * slowdown));

}
