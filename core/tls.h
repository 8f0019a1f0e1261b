#pragma once

// The one network connector of the mail clients: TCP to each resolved address in turn,
// socket time-outs set before the handshake, TLS 1.2/1.3 verified against the roots
// compiled into the program and the configured host name.

#include "core/limits.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tls {

/// How long a connection may take besides the socket's per-read and per-write time-outs: the
/// limits of core/limits.h, which tests shorten with detail::ScopedBounds.
struct Bounds {
    /// A reply line, from begin_reply() (or the start of read_line) to its end; the handshake.
    std::chrono::milliseconds reply = limits::max_reply_time;
    /// Data: at least `data_bytes` in each `data_window` of one stretch of Data reads.
    std::size_t data_bytes = limits::min_data_bytes;
    std::chrono::milliseconds data_window = limits::data_window;
    /// Everything, from when the connection was opened.
    std::chrono::milliseconds operation = limits::max_operation_time;
};

/// The rule a read is held to besides the per-read time-out and the operation bound.
enum class Pace {
    /// Part of a reply line: done within Bounds::reply of the last begin_reply().
    Reply,
    /// Part of data: consecutive Data reads form one stretch, held to the least pace of
    /// Bounds; a Reply read ends the stretch.
    Data,
};

/// The failure of a read or write that passed a bound after the handshake (a handshake that
/// passes one fails as a silent one does); the connection is closed then.
inline constexpr std::string_view text_too_slow
    = "Zeitlimit überschritten: Server antwortet zu langsam";

/// One connection, plain (SMTP before STARTTLS) or wrapped in TLS. Move-only; the
/// destructor closes it.
class Connection {
public:
    Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    /// Resolves "host:port", tries each address in resolver order and keeps the first
    /// that connects; sets the read and write time-outs. Without `connect_timeout` the
    /// system's TCP connect time-out applies; with it, each attempt gives up after that long.
    /// Errors are the system's texts.
    static Result<Connection> open_plain(const std::string& host, std::uint16_t port,
        std::chrono::milliseconds io_timeout,
        std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt);

    /// open_plain over numeric addresses ("127.0.0.1", "::1") instead of a resolved name:
    /// the same connect loop, so the fallback to the next address can be shown without a
    /// resolver that returns two addresses. Fails on a non-numeric address.
    static Result<Connection> open_plain_addresses(const std::vector<std::string>& addresses,
        std::uint16_t port, std::chrono::milliseconds io_timeout,
        std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt);

    /// Runs the client handshake for `host` on this connection (SNI for names, the certificate
    /// checked against the trusted roots and `host`). Bytes read before it are dropped. Fails
    /// with "IO error: …" or, when the peer stays silent past the read time-out, "WouldBlock
    /// hit during handshake".
    Result<void> start_tls(const std::string& host);

    /// Starts the time of a reply line: Reply reads from now on must be done within
    /// Bounds::reply. Opening the connection and start_tls begin one too.
    void begin_reply();

    /// Reads what is available (blocking up to the time-out); 0 means the peer closed.
    Result<std::size_t> read_some(std::span<std::uint8_t> out, Pace pace = Pace::Reply);

    /// Writes everything or fails with the system's or the TLS layer's text.
    Result<void> write_all(std::span<const std::uint8_t> data);
    Result<void> write_all(std::string_view data);

    /// Buffered line reading for the text protocols: the next line without its CR LF
    /// (a bare LF also ends a line); nothing when the peer closed before a full line.
    /// A line longer than `limit` fails with `text_line_too_long`. A Reply line begins
    /// its reply time itself.
    Result<std::optional<std::string>> read_line(
        std::size_t limit = limits::max_line, Pace pace = Pace::Reply);

    /// Exactly `n` bytes (IMAP literals); nothing when the peer closed first.
    Result<std::optional<std::string>> read_exact(std::size_t n, Pace pace = Pace::Data);

    bool is_tls() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// open_plain followed by start_tls: implicit TLS from the first byte.
Result<Connection> connect(const std::string& host, std::uint16_t port,
    std::chrono::milliseconds io_timeout,
    std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt);

/// Longest line read_line accepts by default: far beyond any protocol line or unwrapped mail
/// line, but a peer streaming one endless line cannot take the machine's memory.
inline constexpr std::size_t max_line = limits::max_line;

/// The failure of read_line on a line over its limit, for callers with a text of their own.
inline constexpr std::string_view text_line_too_long = "line too long";

namespace detail {

    /// While one lives, connections opened anywhere in the process keep `bounds` instead
    /// of the limits, so that tests of slow servers run in seconds. Not for concurrent use.
    class ScopedBounds {
    public:
        explicit ScopedBounds(const Bounds& bounds);
        ~ScopedBounds();
        ScopedBounds(const ScopedBounds&) = delete;
        ScopedBounds& operator=(const ScopedBounds&) = delete;

    private:
        Bounds m_previous;
    };

}

/// The trusted roots as concatenated PEM text (for an HTTP client's CA blob): the set
/// compiled into the program, plus a test binary's own CA.
const std::string& trusted_roots_pem();

}
