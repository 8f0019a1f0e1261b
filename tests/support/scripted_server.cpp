#include "support/scripted_server.h"

#include "support/fixtures.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_fixtures {

ScriptRow send(std::string line) { return { ScriptRow::Kind::Send, std::move(line) + "\r\n" }; }
ScriptRow send_raw(std::string bytes) { return { ScriptRow::Kind::Send, std::move(bytes) }; }
ScriptRow send_repeated(std::string bytes, std::size_t count)
{
    return { ScriptRow::Kind::SendRepeated, std::move(bytes), count };
}
ScriptRow send_every(std::string bytes, std::chrono::milliseconds interval)
{
    return { ScriptRow::Kind::SendRepeated, std::move(bytes), 0, interval };
}
ScriptRow send_paced(std::string bytes, std::size_t piece, std::chrono::milliseconds interval)
{
    return { ScriptRow::Kind::SendPaced, std::move(bytes), std::max<std::size_t>(1, piece),
        interval };
}
ScriptRow expect(std::string line) { return { ScriptRow::Kind::Expect, std::move(line) }; }
ScriptRow expect_prefix(std::string prefix)
{
    return { ScriptRow::Kind::ExpectPrefix, std::move(prefix) };
}
ScriptRow expect_any() { return { ScriptRow::Kind::ExpectAny, {} }; }
ScriptRow reply_tagged(std::string rest)
{
    return { ScriptRow::Kind::ReplyTagged, std::move(rest) };
}
ScriptRow read_literal() { return { ScriptRow::Kind::ReadLiteral, {} }; }
ScriptRow start_tls() { return { ScriptRow::Kind::StartTls, {} }; }
ScriptRow close_connection() { return { ScriptRow::Kind::Close, {} }; }

namespace {

    // Every wait of the server on the client ends after this, so a broken test cannot hang.
    constexpr auto client_deadline = std::chrono::seconds(10);
    // How often a blocked read looks at the stop flag.
    constexpr int poll_slice_ms = 50;
    // Repeated bytes go out in writes of about this size, not a TLS record per copy.
    constexpr std::size_t repeat_block = 64 * 1024;

    using Clock = std::chrono::steady_clock;

    struct ContextDeleter {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

    std::string last_openssl_error()
    {
        char buffer[256];
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code == 0)
            return "no OpenSSL error queued";
        ERR_error_string_n(code, buffer, sizeof buffer);
        return buffer;
    }

    ContextPtr server_context(const std::string& cert, const std::string& key)
    {
        ContextPtr context(SSL_CTX_new(TLS_server_method()));
        if (!context
            || SSL_CTX_use_certificate_file(context.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error(
                "scripted server cannot load " + cert + ": " + last_openssl_error());
        return context;
    }

    // A TCP socket bound to 127.0.0.1 on a port the system picks.
    int bind_loopback(std::uint16_t& port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(std::string("cannot bind 127.0.0.1: ") + std::strerror(errno));
        port = ntohs(address.sin_port);
        return fd;
    }

    // Sleeps for `pause`, or less when the server is stopped; false then.
    bool pause_unless_stopped(std::chrono::milliseconds pause, const std::atomic<bool>& stop)
    {
        const auto until = Clock::now() + pause;
        while (!stop) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero())
                return true;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(left, std::chrono::milliseconds(poll_slice_ms)));
        }
        return false;
    }

    // The literal count at the end of an IMAP line: "{12}" or "{12+}".
    std::optional<std::size_t> literal_size(const std::string& line)
    {
        if (line.empty() || line.back() != '}')
            return std::nullopt;
        auto open = line.rfind('{');
        if (open == std::string::npos)
            return std::nullopt;
        std::string digits = line.substr(open + 1, line.size() - open - 2);
        if (!digits.empty() && digits.back() == '+')
            digits.pop_back();
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoul(digits);
    }

}

// One accepted connection: the socket, TLS once started, and the unread bytes.
struct ScriptedServer::Session {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buffer;
    const std::atomic<bool>* stop = nullptr;

    ~Session()
    {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }

    bool wait_readable(Clock::time_point deadline)
    {
        if (ssl && SSL_pending(ssl) > 0)
            return true;
        while (!*stop && Clock::now() < deadline) {
            pollfd waiting { fd, POLLIN, 0 };
            int ready = ::poll(&waiting, 1, poll_slice_ms);
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    // More bytes into the buffer; an error text, or empty on success. "eof" at the end.
    std::string fill(Clock::time_point deadline)
    {
        char chunk[4096];
        for (;;) {
            if (!wait_readable(deadline))
                return *stop ? "stopped" : "timed out waiting for the client";
            if (ssl) {
                int received = SSL_read(ssl, chunk, sizeof chunk);
                if (received > 0) {
                    buffer.append(chunk, static_cast<std::size_t>(received));
                    return {};
                }
                int error = SSL_get_error(ssl, received);
                if (error == SSL_ERROR_WANT_READ)
                    continue;
                if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL)
                    return "eof";
                return "TLS read failed: " + last_openssl_error();
            }
            ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
            if (received > 0) {
                buffer.append(chunk, static_cast<std::size_t>(received));
                return {};
            }
            if (received == 0)
                return "eof";
            if (errno != EINTR && errno != EAGAIN)
                return std::string("read failed: ") + std::strerror(errno);
        }
    }

    std::string read_line(std::string& line)
    {
        auto deadline = Clock::now() + client_deadline;
        for (;;) {
            auto end = buffer.find('\n');
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                buffer.erase(0, end + 1);
                return {};
            }
            if (auto error = fill(deadline); !error.empty())
                return error;
        }
    }

    std::string read_bytes(std::size_t count, std::string& bytes)
    {
        auto deadline = Clock::now() + client_deadline;
        while (buffer.size() < count) {
            if (auto error = fill(deadline); !error.empty())
                return error;
        }
        bytes = buffer.substr(0, count);
        buffer.erase(0, count);
        return {};
    }

    std::string write(const std::string& bytes)
    {
        if (ssl) {
            if (bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0)
                return {};
            return "TLS write failed: " + last_openssl_error();
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                return std::string("write failed: ") + std::strerror(errno);
            }
            done += static_cast<std::size_t>(sent);
        }
        return {};
    }

    std::string accept_tls(SSL_CTX* context)
    {
        buffer.clear();
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        auto deadline = Clock::now() + client_deadline;
        for (;;) {
            int result = SSL_accept(ssl);
            if (result == 1)
                return {};
            int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_READ && wait_readable(deadline))
                continue;
            std::string text = "handshake failed: " + last_openssl_error();
            SSL_free(ssl);
            ssl = nullptr;
            return text;
        }
    }
};

ScriptedServer::ScriptedServer(ServerMode mode, Script script)
    : ScriptedServer(mode, std::vector<Script> { std::move(script) })
{
}

ScriptedServer::ScriptedServer(ServerMode mode, std::vector<Script> sessions)
    : m_mode(mode)
    , m_scripts(std::move(sessions))
    , m_transcripts(m_scripts.size())
{
    m_listen_fd = bind_loopback(m_port);
    if (::listen(m_listen_fd, 16) != 0)
        throw std::runtime_error(
            std::string("scripted server cannot listen: ") + std::strerror(errno));
    m_thread = std::thread([this] { run(); });
    // Only a thread that runs its loop holds no lock: a test may fork a client now.
    std::unique_lock lock(m_mutex);
    m_done_changed.wait(lock, [this] { return m_started; });
}

ScriptedServer::~ScriptedServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listen_fd);
}

bool ScriptedServer::wait(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_done_changed.wait_for(lock, limit, [this] { return m_done; });
}

std::vector<std::string> ScriptedServer::transcript() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> all;
    for (const auto& session : m_transcripts)
        all.insert(all.end(), session.begin(), session.end());
    return all;
}

std::vector<std::string> ScriptedServer::transcript(std::size_t session) const
{
    std::lock_guard lock(m_mutex);
    return session < m_transcripts.size() ? m_transcripts[session] : std::vector<std::string> {};
}

std::vector<std::string> ScriptedServer::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

void ScriptedServer::record(std::size_t session, std::string entry)
{
    std::lock_guard lock(m_mutex);
    m_transcripts[session].push_back(std::move(entry));
}

void ScriptedServer::record_error(std::string text)
{
    std::lock_guard lock(m_mutex);
    m_errors.push_back(std::move(text));
}

void ScriptedServer::run()
{
    // A client that hangs up must not kill the test process through our writes; the
    // signal is blocked for this thread only, so the client's own handling stays tested.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    {
        std::lock_guard lock(m_mutex);
        m_started = true;
        m_done_changed.notify_all();
    }

    for (std::size_t index = 0; index < m_scripts.size() && !m_stop; ++index) {
        int fd = -1;
        while (!m_stop && fd < 0) {
            pollfd waiting { m_listen_fd, POLLIN, 0 };
            if (::poll(&waiting, 1, poll_slice_ms) > 0)
                fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0)
            break;
        try {
            run_session(index, fd);
        } catch (const std::exception& error) {
            record_error(error.what());
        }
    }
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_done_changed.notify_all();
}

void ScriptedServer::run_session(std::size_t index, int fd)
{
    Session session;
    session.fd = fd;
    session.stop = &m_stop;
    if (m_mode == ServerMode::Silent) {
        while (!m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(poll_slice_ms));
        return;
    }
    const TestCa& ca = test_ca();
    ContextPtr trusted = server_context(ca.localhost_cert, ca.localhost_key);
    ContextPtr initial;
    if (m_mode == ServerMode::TlsOtherName)
        initial = server_context(ca.other_cert, ca.other_key);
    else if (m_mode == ServerMode::TlsUntrusted)
        initial = server_context(ca.untrusted_cert, ca.untrusted_key);
    SSL_CTX* first = initial ? initial.get() : trusted.get();
    if (m_mode != ServerMode::Plain) {
        if (auto error = session.accept_tls(first); !error.empty())
            return record_error(error);
    }

    std::string last_line;
    // The IMAP tag of the command being read; the line after a literal continues that
    // command, so it keeps the tag.
    std::string tag;
    bool continues_command = false;
    for (const ScriptRow& row : m_scripts[index]) {
        std::string error;
        std::string line;
        switch (row.kind) {
        case ScriptRow::Kind::Send:
            error = session.write(row.text);
            break;
        case ScriptRow::Kind::SendRepeated: {
            if (row.interval.count() > 0) {
                // One copy per pause; the client hanging up is how such a stream ends.
                while (
                    pause_unless_stopped(row.interval, m_stop) && session.write(row.text).empty())
                    ;
                return;
            }
            const std::size_t per_block = std::max<std::size_t>(1, repeat_block / row.text.size());
            std::string block;
            for (std::size_t i = 0; i < per_block; ++i)
                block += row.text;
            for (std::size_t sent = 0; !m_stop && (row.count == 0 || sent < row.count);) {
                const std::size_t copies
                    = row.count == 0 ? per_block : std::min(per_block, row.count - sent);
                // The client hanging up is how such a stream ends.
                if (!session.write(block.substr(0, copies * row.text.size())).empty())
                    return;
                sent += copies;
            }
            break;
        }
        case ScriptRow::Kind::SendPaced:
            for (std::size_t at = 0; at < row.text.size(); at += row.count) {
                if (!pause_unless_stopped(row.interval, m_stop)
                    || !session.write(row.text.substr(at, row.count)).empty())
                    return;
            }
            break;
        case ScriptRow::Kind::ReplyTagged:
            error = session.write(tag + " " + row.text + "\r\n");
            break;
        case ScriptRow::Kind::Expect:
        case ScriptRow::Kind::ExpectPrefix:
        case ScriptRow::Kind::ExpectAny:
            error = session.read_line(line);
            if (!error.empty())
                break;
            record(index, line);
            if (!continues_command)
                tag = line.substr(0, line.find(' '));
            continues_command = false;
            last_line = line;
            if ((row.kind == ScriptRow::Kind::Expect && line != row.text)
                || (row.kind == ScriptRow::Kind::ExpectPrefix && line.rfind(row.text, 0) != 0))
                error = "expected \"" + row.text + "\", got \"" + line + "\"";
            break;
        case ScriptRow::Kind::ReadLiteral:
            if (auto size = literal_size(last_line)) {
                std::string bytes;
                error = session.read_bytes(*size, bytes);
                if (error.empty())
                    record(index, std::move(bytes));
                continues_command = true;
            } else {
                error = "no literal announced in \"" + last_line + "\"";
            }
            break;
        case ScriptRow::Kind::StartTls:
            error = session.accept_tls(trusted.get());
            break;
        case ScriptRow::Kind::Close:
            return;
        }
        if (!error.empty())
            return record_error("session " + std::to_string(index) + ": " + error);
    }
    // Whatever else the client sends is part of the transcript too.
    for (;;) {
        std::string line;
        auto error = session.read_line(line);
        if (!error.empty()) {
            if (error != "eof" && error != "stopped")
                record_error("session " + std::to_string(index) + ": " + error);
            return;
        }
        record(index, line);
    }
}

RefusingPort::RefusingPort() { m_fd = bind_loopback(m_port); }

RefusingPort::~RefusingPort() { ::close(m_fd); }

}
