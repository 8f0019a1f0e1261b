/*
 * Accepts loopback connections on a background thread and holds their descriptors open, unread and
 * unwritten, until destruction. The constructor listens before it starts the thread, and the
 * thread adds each connection to a list whose mutex connections() shares. The destructor joins the
 * thread before it closes any descriptor.
 */
#include "support/silent_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace test_fixtures {

SilentServer::SilentServer()
{
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free one, which getsockname() reads back below.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(m_listen_fd, SOMAXCONN) != 0
        || ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before close(), which may change errno.
        const std::string reason = std::strerror(errno);
        if (m_listen_fd >= 0)
            ::close(m_listen_fd);
        throw std::runtime_error("silent server: " + reason);
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread(&SilentServer::run, this);
}

SilentServer::~SilentServer()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen_fd);
    for (const int fd : m_held)
        ::close(fd);
}

std::size_t SilentServer::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void SilentServer::run()
{
    while (!m_stop) {
        pollfd waiting { m_listen_fd, POLLIN, 0 };
        // The 20 ms time-out lets the loop see m_stop when no client connects, so the join ends.
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            std::lock_guard lock(m_mutex);
            m_held.push_back(fd);
        }
    }
}

}
