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

    /// Reads what is available (blocking up to the time-out); 0 means the peer closed.
    Result<std::size_t> read_some(std::span<std::uint8_t> out);

    /// Writes everything or fails with the system's or the TLS layer's text.
    Result<void> write_all(std::span<const std::uint8_t> data);
    Result<void> write_all(std::string_view data);

    /// Buffered line reading for the text protocols: the next line without its CR LF
    /// (a bare LF also ends a line); nothing when the peer closed before a full line.
    /// A line longer than `limit` fails with `text_line_too_long`.
    Result<std::optional<std::string>> read_line(std::size_t limit = limits::max_line);

    /// Exactly `n` bytes (IMAP literals); nothing when the peer closed first.
    Result<std::optional<std::string>> read_exact(std::size_t n);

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

/// The trusted roots as concatenated PEM text (for an HTTP client's CA blob): the set
/// compiled into the program, plus a test binary's own CA.
const std::string& trusted_roots_pem();

}
