#pragma once

// A loopback server that accepts every connection and then neither reads nor sends, for
// requests that must hang on a silent peer; many at once, unlike ScriptedServer's Silent
// mode, which holds one connection at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace test_fixtures {

class SilentServer {
public:
    /// Listens on 127.0.0.1 at a free port; throws std::runtime_error when it cannot.
    SilentServer();
    /// Closes every held connection, so the clients fail at once.
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return m_port; }
    /// Connections accepted so far.
    std::size_t connections() const;

private:
    void run();

    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_mutex;
    std::vector<int> m_held;
    std::thread m_thread;
};

}
