#include "core/tls.h"

#include "core/fs.h"
#include "core/handle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tls::detail {
// Generated at build time from the Mozilla root set (cmake/embed_roots.cmake).
extern const char* const builtin_root_certificates[];
extern const std::size_t builtin_root_certificate_count;
}

// Test binaries trust their own test CA through this hook: it is declared weak here and
// defined only in tests/support, which every test executable links with the symbol forced
// in. The program links no definition, so the address is null there and only the
// compiled-in roots are trusted; no code path of the program adds anchors otherwise.
extern "C" const char* pellora_test_extra_roots_pem() __attribute__((weak));

namespace tls {

using fs::os_error_text;

namespace {

    constexpr std::size_t read_chunk = 8192;

    const char* const text_would_block = "WouldBlock hit during handshake";
    const char* const text_io_prefix = "IO error: ";
    const char* const text_closed_in_handshake = "connection closed by peer during handshake";
    const char* const text_not_connected = "not connected";

    std::string resolver_error_text(int code)
    {
        if (code == EAI_SYSTEM)
            return os_error_text(errno);
        return std::string("failed to lookup address information: ") + gai_strerror(code);
    }

    // The oldest queued OpenSSL error names the cause; later ones are consequences.
    std::string openssl_error_text()
    {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code == 0)
            return "unknown TLS error";
        const char* reason = ERR_reason_error_string(code);
        if (reason)
            return reason;
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        return buffer;
    }

    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point unbounded = Clock::time_point::max();

    // The socket under a connection, TLS or plain. Every wait for it goes through await, so
    // that a bound holds even while OpenSSL reads the pieces of one record; sends use
    // MSG_NOSIGNAL so a peer that closed can never kill the process with SIGPIPE. It keeps
    // the errno of the last failure for the error text.
    struct Socket {
        int fd = -1;
        int last_errno = 0;
        // The per-read and per-write time-out, as SO_RCVTIMEO and SO_SNDTIMEO give it; zero
        // for none.
        std::chrono::milliseconds io_timeout { 0 };
        // The nearest bound of the read or write under way; passing it sets `past_bound`.
        Clock::time_point bound = unbounded;
        bool past_bound = false;

        // Waits until the socket is ready for `events`. False, with EAGAIN as the socket
        // options report it, when the per-read or per-write time-out passed; false with
        // `past_bound` set when the bound passed first.
        bool await(short events)
        {
            for (;;) {
                int wait_ms = -1;
                bool bound_first = false;
                if (bound != unbounded) {
                    const auto now = Clock::now();
                    if (now >= bound) {
                        past_bound = true;
                        last_errno = ETIMEDOUT;
                        return false;
                    }
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - now);
                    wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
                    bound_first = true;
                }
                if (io_timeout.count() > 0 && (wait_ms < 0 || io_timeout.count() <= wait_ms)) {
                    wait_ms = static_cast<int>(std::min<std::int64_t>(io_timeout.count(), INT_MAX));
                    bound_first = false;
                }
                pollfd waiting { fd, events, 0 };
                const int ready = ::poll(&waiting, 1, wait_ms);
                if (ready > 0)
                    return true;
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0) {
                    last_errno = errno;
                    return false;
                }
                if (!bound_first) {
                    last_errno = EAGAIN;
                    return false;
                }
            }
        }

        // One send or receive once the socket is ready; -1 with `last_errno` on failure.
        template <class Transfer> ssize_t transfer(short events, Transfer&& once)
        {
            for (;;) {
                if (!await(events))
                    return -1;
                const ssize_t done = once();
                if (done >= 0)
                    return done;
                if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    last_errno = errno;
                    return -1;
                }
            }
        }

        ssize_t send_some(const void* data, std::size_t size)
        {
            return transfer(
                POLLOUT, [&] { return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
        }

        ssize_t receive_some(void* out, std::size_t size)
        {
            return transfer(POLLIN, [&] { return ::recv(fd, out, size, MSG_DONTWAIT); });
        }

        // A wait that ran out is one OpenSSL may retry; anything else is a broken socket.
        bool ran_out() const { return past_bound || last_errno == EAGAIN; }
    };

    int bio_write(BIO* bio, const char* data, int length)
    {
        auto* socket = static_cast<Socket*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const ssize_t sent = socket->send_some(data, static_cast<std::size_t>(length));
        if (sent < 0 && socket->ran_out())
            BIO_set_retry_write(bio);
        return static_cast<int>(sent);
    }

    int bio_read(BIO* bio, char* data, int length)
    {
        auto* socket = static_cast<Socket*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const ssize_t received = socket->receive_some(data, static_cast<std::size_t>(length));
        if (received < 0 && socket->ran_out())
            BIO_set_retry_read(bio);
        return static_cast<int>(received);
    }

    int bio_puts(BIO* bio, const char* text)
    {
        return bio_write(bio, text, static_cast<int>(std::strlen(text)));
    }

    long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

    int bio_create(BIO* bio)
    {
        BIO_set_init(bio, 1);
        return 1;
    }

    int bio_destroy(BIO*) { return 1; }

    const BIO_METHOD* socket_bio_method()
    {
        static BIO_METHOD* method = [] {
            BIO_METHOD* created
                = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pellora socket");
            if (created) {
                BIO_meth_set_write(created, bio_write);
                BIO_meth_set_read(created, bio_read);
                BIO_meth_set_puts(created, bio_puts);
                BIO_meth_set_ctrl(created, bio_ctrl);
                BIO_meth_set_create(created, bio_create);
                BIO_meth_set_destroy(created, bio_destroy);
            }
            return created;
        }();
        return method;
    }

    void add_pem_certificates(X509_STORE* store, const char* pem)
    {
        const Handle<BIO, BIO_free> bio(BIO_new_mem_buf(pem, -1));
        if (!bio)
            return;
        while (const Handle<X509, X509_free> certificate {
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) })
            X509_STORE_add_cert(store, certificate.get());
        ERR_clear_error();
    }

    // One store per process, filled only from the compiled-in set (and a test binary's CA);
    // SSL_CTX_set_default_verify_paths is never called, so the system store stays unread.
    X509_STORE* trusted_store()
    {
        static X509_STORE* store = [] {
            X509_STORE* created = X509_STORE_new();
            if (!created)
                return created;
            for (std::size_t i = 0; i < detail::builtin_root_certificate_count; ++i)
                add_pem_certificates(created, detail::builtin_root_certificates[i]);
            if (pellora_test_extra_roots_pem) {
                if (const char* extra = pellora_test_extra_roots_pem())
                    add_pem_certificates(created, extra);
            }
            return created;
        }();
        return store;
    }

    struct ClientContext {
        SSL_CTX* context = nullptr;
        std::string error;
    };

    const ClientContext& client_context()
    {
        static ClientContext shared = [] {
            ClientContext result;
            X509_STORE* store = trusted_store();
            Handle<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_client_method()));
            if (!store || !context || !socket_bio_method()
                || !SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION)
                || !SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION)) {
                result.error = openssl_error_text();
                return result;
            }
            SSL_CTX_set1_cert_store(context.get(), store);
            SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
            // A peer that closes without close_notify reads as the end of the stream, which the
            // line protocols detect themselves ("Connection Lost").
            SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
            // Shared by every connection for the life of the process.
            result.context = context.release();
            return result;
        }();
        return shared;
    }

    bool is_ip_literal(const std::string& host)
    {
        unsigned char address[sizeof(in6_addr)];
        return inet_pton(AF_INET, host.c_str(), address) == 1
            || inet_pton(AF_INET6, host.c_str(), address) == 1;
    }

    // "[::1]" names the address ::1.
    std::string bare_host(const std::string& host)
    {
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            return host.substr(1, host.size() - 2);
        return host;
    }

    void set_timeouts(int fd, std::chrono::milliseconds timeout)
    {
        if (timeout.count() <= 0)
            return;
        timeval value {};
        value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    }

    // Connects without a time-out of our own; an interrupted connect goes on in the kernel, so
    // wait for it instead of starting over.
    // Waits for a connect in progress; with a limit, gives up with ETIMEDOUT when it passes.
    int await_connect(int fd, std::optional<std::chrono::milliseconds> limit)
    {
        const auto deadline
            = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
        for (;;) {
            int wait_ms = -1;
            if (limit) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            pollfd waiting { fd, POLLOUT, 0 };
            int ready = ::poll(&waiting, 1, wait_ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return errno;
            if (ready == 0)
                return ETIMEDOUT;
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                return errno;
            return error;
        }
    }

    int connect_one(
        const addrinfo& address, std::optional<std::chrono::milliseconds> limit, int& error)
    {
        int fd
            = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
        if (fd < 0) {
            error = errno;
            return -1;
        }
        // A connect limit needs a non-blocking connect; the socket is blocking again after.
        const int flags = ::fcntl(fd, F_GETFL);
        if (limit)
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        error = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS || error == EINTR)
            error = await_connect(fd, limit);
        if (error == 0) {
            if (limit)
                ::fcntl(fd, F_SETFL, flags);
            return fd;
        }
        ::close(fd);
        return -1;
    }

}

namespace {

    std::mutex bounds_mutex;
    Bounds process_bounds;

    Bounds current_bounds()
    {
        std::lock_guard lock(bounds_mutex);
        return process_bounds;
    }

}

struct Connection::Impl {
    Socket socket;
    Handle<SSL, SSL_free> ssl;
    // A fatal TLS error forbids sending close_notify afterwards.
    bool tls_broken = false;
    std::string buffer;
    std::size_t buffer_start = 0;

    Bounds bounds;
    Clock::time_point operation_end = unbounded;
    Clock::time_point reply_end = unbounded;
    // The stretch of Data reads under way: the start of its current window and the bytes
    // received in that window.
    bool in_data = false;
    Clock::time_point window_start {};
    std::size_t window_bytes = 0;

    ~Impl() { close(); }

    void opened(int fd, std::chrono::milliseconds io_timeout)
    {
        socket.fd = fd;
        socket.io_timeout = io_timeout.count() > 0 ? io_timeout : std::chrono::milliseconds(0);
        bounds = current_bounds();
        operation_end = Clock::now() + bounds.operation;
        socket.bound = operation_end;
        begin_reply();
    }

    void begin_reply() { reply_end = Clock::now() + bounds.reply; }

    void close()
    {
        if (ssl) {
            if (!tls_broken)
                SSL_shutdown(ssl.get());
            ssl.reset();
        }
        if (socket.fd >= 0) {
            ::close(socket.fd);
            socket.fd = -1;
        }
        socket.past_bound = false;
        buffer.clear();
        buffer_start = 0;
    }

    // A server that passed a bound gets no close_notify: it is not waited for again.
    Failure passed_bound()
    {
        tls_broken = true;
        close();
        return fail(text_too_slow);
    }

    // Moves the data window on to `now`; false when a window that ended brought too little.
    bool roll_window(Clock::time_point now)
    {
        const auto window_end = window_start + bounds.data_window;
        if (now < window_end)
            return true;
        if (window_bytes < bounds.data_bytes)
            return false;
        // After a pause of the reader's own longer than a window, the server is not to blame
        // for the windows it spent unread: a new one starts now.
        window_start = now < window_end + bounds.data_window ? window_end : now;
        window_bytes = 0;
        return true;
    }

    // One read of the stream held to `pace` and the operation bound.
    Result<std::size_t> read_paced(std::uint8_t* out, std::size_t size, Pace pace)
    {
        const auto now = Clock::now();
        Clock::time_point end = reply_end;
        if (pace == Pace::Data) {
            if (!in_data) {
                in_data = true;
                window_start = now;
                window_bytes = 0;
            }
            if (!roll_window(now))
                return passed_bound();
            // Once this window has its bytes, only the next one can still fall short.
            end = window_start + bounds.data_window * (window_bytes >= bounds.data_bytes ? 2 : 1);
        } else {
            in_data = false;
        }
        socket.bound = std::min(end, operation_end);
        Result<std::size_t> received = read_raw(out, size);
        socket.bound = operation_end;
        if (socket.past_bound)
            return passed_bound();
        if (received && pace == Pace::Data) {
            if (!roll_window(Clock::now()))
                return passed_bound();
            window_bytes += *received;
        }
        return received;
    }

    std::size_t buffered() const { return buffer.size() - buffer_start; }

    void consume(std::size_t count)
    {
        buffer_start += count;
        if (buffer_start == buffer.size()) {
            buffer.clear();
            buffer_start = 0;
        } else if (buffer_start >= read_chunk) {
            buffer.erase(0, buffer_start);
            buffer_start = 0;
        }
    }

    // One read from the stream: bytes read, 0 at the end of the stream, or the error text.
    Result<std::size_t> read_raw(std::uint8_t* out, std::size_t size)
    {
        if (socket.fd < 0)
            return fail(text_not_connected);
        if (!ssl) {
            const ssize_t received = socket.receive_some(out, size);
            if (received < 0)
                return fail(os_error_text(socket.last_errno));
            return static_cast<std::size_t>(received);
        }
        ERR_clear_error();
        socket.last_errno = 0;
        int received
            = SSL_read(ssl.get(), out, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        if (received > 0)
            return static_cast<std::size_t>(received);
        switch (SSL_get_error(ssl.get(), received)) {
        case SSL_ERROR_ZERO_RETURN:
            return std::size_t { 0 };
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return fail(os_error_text(socket.last_errno ? socket.last_errno : EAGAIN));
        case SSL_ERROR_SYSCALL:
            tls_broken = true;
            if (socket.last_errno)
                return fail(os_error_text(socket.last_errno));
            return std::size_t { 0 };
        default:
            tls_broken = true;
            return fail(openssl_error_text());
        }
    }

    Result<void> write_raw(const std::uint8_t* data, std::size_t size)
    {
        if (socket.fd < 0)
            return fail(text_not_connected);
        while (size > 0) {
            if (!ssl) {
                const ssize_t sent = socket.send_some(data, size);
                if (sent < 0)
                    return fail(os_error_text(socket.last_errno));
                data += sent;
                size -= static_cast<std::size_t>(sent);
                continue;
            }
            ERR_clear_error();
            socket.last_errno = 0;
            int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
            int sent = SSL_write(ssl.get(), data, chunk);
            if (sent > 0) {
                data += sent;
                size -= static_cast<std::size_t>(sent);
                continue;
            }
            int error = SSL_get_error(ssl.get(), sent);
            tls_broken = true;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return fail(os_error_text(socket.last_errno ? socket.last_errno : EAGAIN));
            if (error == SSL_ERROR_SYSCALL)
                return fail(os_error_text(socket.last_errno ? socket.last_errno : EPIPE));
            return fail(openssl_error_text());
        }
        return {};
    }

    // Appends one read's worth to the buffer; 0 at the end of the stream.
    Result<std::size_t> fill(Pace pace)
    {
        std::uint8_t chunk[read_chunk];
        std::size_t received = TRY(read_paced(chunk, sizeof chunk, pace));
        buffer.append(reinterpret_cast<const char*>(chunk), received);
        return received;
    }

    std::string handshake_error_text(int error)
    {
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return text_would_block;
        unsigned long code = ERR_peek_error();
        if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            ERR_clear_error();
            long verify = SSL_get_verify_result(ssl.get());
            return std::string(text_io_prefix)
                + "certificate verify failed: " + X509_verify_cert_error_string(verify);
        }
        if (error == SSL_ERROR_SSL)
            return text_io_prefix + openssl_error_text();
        if (error == SSL_ERROR_SYSCALL && socket.last_errno)
            return text_io_prefix + os_error_text(socket.last_errno);
        if (code != 0)
            return text_io_prefix + openssl_error_text();
        return std::string(text_io_prefix) + text_closed_in_handshake;
    }
};

Connection::Connection()
    : m_impl(std::make_unique<Impl>())
{
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

    using AddressList = Handle<addrinfo, freeaddrinfo>;

    Result<AddressList> resolve(const std::string& host, std::uint16_t port, int flags)
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_NUMERICSERV | flags;
        addrinfo* list = nullptr;
        int code
            = getaddrinfo(bare_host(host).c_str(), std::to_string(port).c_str(), &hints, &list);
        if (code != 0)
            return fail(resolver_error_text(code));
        return AddressList(list);
    }

    // The first address that accepts, in the given order; else the last attempt's error.
    Result<int> connect_first(const std::vector<const addrinfo*>& candidates,
        std::optional<std::chrono::milliseconds> connect_timeout)
    {
        int last_error = EADDRNOTAVAIL;
        for (const addrinfo* address : candidates) {
            int fd = connect_one(*address, connect_timeout, last_error);
            if (fd >= 0)
                return fd;
        }
        return fail(os_error_text(last_error));
    }

}

Result<Connection> Connection::open_plain(const std::string& host, std::uint16_t port,
    std::chrono::milliseconds io_timeout, std::optional<std::chrono::milliseconds> connect_timeout)
{
    AddressList list = TRY(resolve(host, port, 0));
    std::vector<const addrinfo*> candidates;
    for (const addrinfo* address = list.get(); address; address = address->ai_next)
        candidates.push_back(address);
    Connection connection;
    const int fd = TRY(connect_first(candidates, connect_timeout));
    set_timeouts(fd, io_timeout);
    connection.m_impl->opened(fd, io_timeout);
    return connection;
}

Result<Connection> Connection::open_plain_addresses(const std::vector<std::string>& addresses,
    std::uint16_t port, std::chrono::milliseconds io_timeout,
    std::optional<std::chrono::milliseconds> connect_timeout)
{
    std::vector<AddressList> lists;
    std::vector<const addrinfo*> candidates;
    for (const std::string& address : addresses) {
        lists.push_back(TRY(resolve(address, port, AI_NUMERICHOST)));
        for (const addrinfo* entry = lists.back().get(); entry; entry = entry->ai_next)
            candidates.push_back(entry);
    }
    Connection connection;
    const int fd = TRY(connect_first(candidates, connect_timeout));
    set_timeouts(fd, io_timeout);
    connection.m_impl->opened(fd, io_timeout);
    return connection;
}

Result<void> Connection::start_tls(const std::string& host)
{
    if (!m_impl || m_impl->socket.fd < 0)
        return fail(text_not_connected);
    const ClientContext& shared = client_context();
    if (!shared.context)
        return fail(shared.error);
    std::string name = bare_host(host);
    ERR_clear_error();
    Handle<SSL, SSL_free> owner(SSL_new(shared.context));
    SSL* ssl = owner.get();
    BIO* bio = ssl ? BIO_new(socket_bio_method()) : nullptr;
    if (!bio)
        return fail(openssl_error_text());
    BIO_set_data(bio, &m_impl->socket);
    SSL_set_bio(ssl, bio, bio);

    // An empty or unusable name must never leave the certificate unchecked.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool name_set = false;
    if (name.empty() || name.find('\0') != std::string::npos) {
        name_set = false;
    } else if (is_ip_literal(name)) {
        name_set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        name_set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1
            && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    }
    if (!name_set) {
        owner.reset();
        m_impl->close();
        return fail(std::string(text_io_prefix) + "invalid host name for TLS: " + name);
    }

    // Bytes that arrived before the upgrade were not protected; dropping them keeps an
    // attacker from injecting answers ahead of the handshake.
    m_impl->buffer.clear();
    m_impl->buffer_start = 0;

    m_impl->socket.last_errno = 0;
    m_impl->begin_reply();
    m_impl->in_data = false;
    m_impl->socket.bound = std::min(m_impl->reply_end, m_impl->operation_end);
    int result = SSL_connect(ssl);
    m_impl->socket.bound = m_impl->operation_end;
    m_impl->socket.past_bound = false;
    m_impl->ssl = std::move(owner);
    if (result != 1) {
        std::string text = m_impl->handshake_error_text(SSL_get_error(ssl, result));
        m_impl->tls_broken = true;
        m_impl->close();
        return fail(text);
    }
    m_impl->tls_broken = false;
    return {};
}

void Connection::begin_reply()
{
    if (m_impl)
        m_impl->begin_reply();
}

Result<std::size_t> Connection::read_some(std::span<std::uint8_t> out, Pace pace)
{
    if (!m_impl)
        return fail(text_not_connected);
    if (out.empty())
        return std::size_t { 0 };
    if (std::size_t available = m_impl->buffered()) {
        std::size_t count = std::min(available, out.size());
        std::memcpy(out.data(), m_impl->buffer.data() + m_impl->buffer_start, count);
        m_impl->consume(count);
        return count;
    }
    return m_impl->read_paced(out.data(), out.size(), pace);
}

Result<void> Connection::write_all(std::span<const std::uint8_t> data)
{
    if (!m_impl)
        return fail(text_not_connected);
    Result<void> written = m_impl->write_raw(data.data(), data.size());
    if (m_impl->socket.past_bound)
        return m_impl->passed_bound();
    return written;
}

Result<void> Connection::write_all(std::string_view data)
{
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::optional<std::string>> Connection::read_line(std::size_t limit, Pace pace)
{
    if (!m_impl)
        return fail(text_not_connected);
    Impl& impl = *m_impl;
    if (pace == Pace::Reply)
        impl.begin_reply();
    std::size_t scanned = 0;
    for (;;) {
        std::size_t end = impl.buffer.find('\n', impl.buffer_start + scanned);
        if (end != std::string::npos) {
            std::size_t length = end - impl.buffer_start;
            if (length > 0 && impl.buffer[end - 1] == '\r')
                --length;
            if (length > limit)
                return fail(text_line_too_long);
            std::string line = impl.buffer.substr(impl.buffer_start, length);
            impl.consume(end + 1 - impl.buffer_start);
            return std::optional<std::string>(std::move(line));
        }
        scanned = impl.buffered();
        if (scanned > limit)
            return fail(text_line_too_long);
        if (TRY(impl.fill(pace)) == 0)
            return std::optional<std::string>();
    }
}

Result<std::optional<std::string>> Connection::read_exact(std::size_t n, Pace pace)
{
    if (!m_impl)
        return fail(text_not_connected);
    Impl& impl = *m_impl;
    while (impl.buffered() < n) {
        if (TRY(impl.fill(pace)) == 0)
            return std::optional<std::string>();
    }
    std::string bytes = impl.buffer.substr(impl.buffer_start, n);
    impl.consume(n);
    return std::optional<std::string>(std::move(bytes));
}

bool Connection::is_tls() const { return m_impl && m_impl->ssl != nullptr; }

void Connection::close()
{
    if (m_impl)
        m_impl->close();
}

Result<Connection> connect(const std::string& host, std::uint16_t port,
    std::chrono::milliseconds io_timeout, std::optional<std::chrono::milliseconds> connect_timeout)
{
    Connection connection = TRY(Connection::open_plain(host, port, io_timeout, connect_timeout));
    TRY(connection.start_tls(host));
    return connection;
}

detail::ScopedBounds::ScopedBounds(const Bounds& bounds)
{
    std::lock_guard lock(bounds_mutex);
    m_previous = process_bounds;
    process_bounds = bounds;
}

detail::ScopedBounds::~ScopedBounds()
{
    std::lock_guard lock(bounds_mutex);
    process_bounds = m_previous;
}

const std::string& trusted_roots_pem()
{
    static const std::string pem = [] {
        std::string text;
        for (std::size_t i = 0; i < detail::builtin_root_certificate_count; ++i)
            text += detail::builtin_root_certificates[i];
        if (pellora_test_extra_roots_pem) {
            if (const char* extra = pellora_test_extra_roots_pem())
                text += extra;
        }
        return text;
    }();
    return pem;
}

}
