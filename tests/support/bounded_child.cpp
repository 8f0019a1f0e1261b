#include "support/bounded_child.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_fixtures {

namespace {

    constexpr int memory_exhausted_code = 86;

#if defined(__SANITIZE_ADDRESS__)
    // The child's ceiling for the bytes AddressSanitizer's allocator has handed out; 0 in
    // the parent, which the hook then leaves alone.
    std::atomic<std::size_t> heap_ceiling { 0 };
#endif

    void write_all(int fd, const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            done += static_cast<std::size_t>(written);
        }
    }

#if !defined(__SANITIZE_ADDRESS__)
    // The child's address space so far, from /proc/self/statm (in pages).
    std::size_t mapped_bytes()
    {
        unsigned long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }
#endif

}

}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator interface; GCC installs no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_malloc_hook(const volatile void* pointer, std::size_t size);

// Called by the allocator after every allocation; RLIMIT_AS cannot cap a sanitized process.
extern "C" void __sanitizer_malloc_hook(const volatile void*, std::size_t)
{
    const std::size_t ceiling = test_fixtures::heap_ceiling.load(std::memory_order_relaxed);
    if (ceiling != 0 && __sanitizer_get_current_allocated_bytes() > ceiling)
        ::_exit(test_fixtures::memory_exhausted_code);
}
#endif

namespace test_fixtures {

BoundedOutcome run_bounded(const std::function<std::string()>& operation, std::size_t memory,
    std::chrono::seconds time_limit)
{
    using Clock = std::chrono::steady_clock;
    int channel[2];
    if (::pipe(channel) != 0)
        return { "child: no pipe", {} };
    const Clock::time_point begin = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return { "child: fork failed", {} };
    }
    if (child == 0) {
        ::close(channel[0]);
#if defined(__SANITIZE_ADDRESS__)
        heap_ceiling = __sanitizer_get_current_allocated_bytes() + memory;
#else
        const rlim_t cap = mapped_bytes() + memory;
        const rlimit limit { cap, cap };
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        std::string text;
        try {
            text = operation();
        } catch (const std::bad_alloc&) {
            ::_exit(memory_exhausted_code);
        } catch (const std::exception& error) {
            text = std::string("child: exception ") + error.what();
        } catch (...) {
            text = "child: exception";
        }
        write_all(channel[1], text);
        ::_exit(0);
    }
    ::close(channel[1]);

    std::string text;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            begin + time_limit - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd readable { channel[0], POLLIN, 0 };
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char chunk[4096];
        const ssize_t got = ::read(channel[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    if (timed_out)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    BoundedOutcome outcome;
    outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    if (timed_out)
        outcome.text = "child: time limit reached";
    else if (WIFEXITED(status) && WEXITSTATUS(status) == memory_exhausted_code)
        outcome.text = "child: memory limit reached";
    else if (WIFSIGNALED(status))
        outcome.text = "child: killed by signal " + std::to_string(WTERMSIG(status));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        outcome.text = "child: exit code " + std::to_string(WEXITSTATUS(status));
    else
        outcome.text = std::move(text);
    return outcome;
}

}
