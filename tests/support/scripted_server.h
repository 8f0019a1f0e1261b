#pragma once

// A scripted fake server on 127.0.0.1 (port 0) for behaviour real servers cannot show:
// wrong certificates, a silent peer, dropped connections, answers without text. It runs
// each session's script in its own thread and keeps what the client sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_fixtures {

enum class ServerMode {
    Tls, ///< TLS from the first byte, the test CA's localhost certificate
    TlsOtherName, ///< TLS, a test CA certificate for other.example only
    TlsUntrusted, ///< TLS, a localhost certificate from a CA nobody trusts
    Plain, ///< no TLS (a script may upgrade with start_tls())
    Silent, ///< accepts and then neither reads nor sends
};

/// One row of a script; build rows with the functions below.
struct ScriptRow {
    enum class Kind {
        Send,
        SendRepeated,
        SendPaced,
        Expect,
        ExpectPrefix,
        ExpectAny,
        ReplyTagged,
        ReadLiteral,
        StartTls,
        Close
    };
    Kind kind;
    std::string text;
    std::size_t count = 0; // SendRepeated: copies of `text`, 0 for as long as the client reads;
                           // SendPaced: bytes per piece
    std::chrono::milliseconds interval { 0 }; // SendRepeated, SendPaced: pause before each write
};
using Script = std::vector<ScriptRow>;

/// Sends `line` and CR LF.
ScriptRow send(std::string line);
/// Sends exactly these bytes.
ScriptRow send_raw(std::string bytes);
/// Sends `count` copies of these bytes, or with 0 copies until the client stops reading;
/// the session ends without an error when the client hangs up (a hostile server's stream).
ScriptRow send_repeated(std::string bytes, std::size_t count = 0);
/// Sends a copy of these bytes every `interval` until the client hangs up (a slow stream).
ScriptRow send_every(std::string bytes, std::chrono::milliseconds interval);
/// Sends these bytes in pieces of `piece` bytes, each after a pause of `interval`: a server
/// that drips, or one that sends at a steady rate. The session ends without an error when
/// the client hangs up meanwhile.
ScriptRow send_paced(std::string bytes, std::size_t piece, std::chrono::milliseconds interval);
/// Reads one client line (without its line end) that must equal `line`.
ScriptRow expect(std::string line);
/// Reads one client line that must begin with `prefix`.
ScriptRow expect_prefix(std::string prefix);
/// Reads one client line, whatever it is.
ScriptRow expect_any();
/// Sends the tag of the client command last read (the first word of its first line), a
/// space, `rest` and CR LF.
ScriptRow reply_tagged(std::string rest);
/// Reads the literal announced at the end of the last client line ({N} or {N+}): N bytes,
/// recorded as one transcript entry. The rest of the client's line follows as a line.
ScriptRow read_literal();
/// Runs the server side of a TLS handshake (the test CA's localhost certificate).
ScriptRow start_tls();
/// Drops the connection at once (no TLS close_notify).
ScriptRow close_connection();

class ScriptedServer {
public:
    /// Listens at once; `sessions` are run on the connections accepted one after another.
    /// After a script's last row the server records the client's further lines until it
    /// closes (unless the last row was close_connection()).
    ScriptedServer(ServerMode mode, std::vector<Script> sessions);
    ScriptedServer(ServerMode mode, Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return m_port; }

    /// Waits until every session ended; false on time-out.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

    /// The client's lines and literals, all sessions in order, and of one session.
    std::vector<std::string> transcript() const;
    std::vector<std::string> transcript(std::size_t session) const;

    /// Script mismatches and server-side failures (a refused handshake shows here).
    std::vector<std::string> errors() const;

private:
    struct Session;
    void run();
    void run_session(std::size_t index, int fd);
    void record(std::size_t session, std::string entry);
    void record_error(std::string text);

    ServerMode m_mode;
    std::vector<Script> m_scripts;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    bool m_started = false;
    bool m_done = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_done_changed;
    std::vector<std::vector<std::string>> m_transcripts;
    std::vector<std::string> m_errors;
    std::thread m_thread;
};

/// A port on 127.0.0.1 that refuses connections while this object lives (bound, never
/// listening), for the connect-fallback tests.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}
