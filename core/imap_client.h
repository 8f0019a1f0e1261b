#pragma once

// The IMAP client: one TLS session per operation (connect, LOGIN, the operation's
// commands, LOGOUT), message lists, folders with their roles, and message actions.
// Every operation blocks the calling thread and returns its value or one error text.

#include "core/accounts.h"
#include "core/imap_parser.h"
#include "core/result.h"
#include "core/tls.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace imap_client {

/// The connection test's result; `ok` is true in every returned value.
struct TestResult {
    bool ok = true;
    std::vector<std::string> capabilities;
};

/// One row of a message list, made from one FETCH answer.
struct MsgHead {
    std::uint32_t uid = 0;
    std::string from;
    std::string from_email;
    std::string subject;
    std::string date;
    bool seen = false;
    bool answered = false;
    bool flagged = false;
    std::vector<std::string> keywords;

    bool operator==(const MsgHead&) const = default;
};

/// One folder as the server listed it, with its detected role.
struct MailboxInfo {
    std::string name;
    std::string role; // "inbox", "sent", "drafts", "trash", "junk", "archive" or ""
    std::string delimiter;

    bool operator==(const MailboxInfo&) const = default;
};

class Session;

namespace detail {

    /// Opens a session as `session` does, with another socket time-out (tests use short ones).
    Result<Session> open_session(
        const accounts::Account& account, std::chrono::milliseconds io_timeout);

}

/// Untagged data a command uses beyond what every command tolerates (status answers,
/// CAPABILITY, EXISTS, RECENT, EXPUNGE, FLAGS and FETCH).
enum class Uses { Nothing, Search, List, Status };

/// A logged-in session. Destroying it closes the connection without LOGOUT, which is how
/// an operation ends after a failed command.
class Session {
public:
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session() = default;

    /// Which untagged answers a command keeps; the others are dropped as they arrive.
    using Keep = std::function<bool(const imap_parser::Untagged&)>;

    /// Sends `command` (string arguments already quoted) under a new tag and reads up to
    /// its tagged completion; returns the untagged answers that came before it (those that
    /// `keep`, when given, accepts). Fails with the session error texts ("No Response: …",
    /// "Connection Lost", …).
    Result<std::vector<imap_parser::Untagged>> run(
        std::string_view command, Uses uses = Uses::Nothing, const Keep& keep = nullptr);

    /// SELECT of `mailbox` as a quoted string; nothing of its answer is kept.
    Result<void> select(std::string_view mailbox);

    /// APPEND with an empty flag list and the message as a synchronizing literal. Fails
    /// with "Could not append mail to mailbox" when the server does not ask for the literal.
    Result<void> append(std::string_view mailbox, std::string_view message);

    /// Sends LOGOUT, reads its answer and closes; every failure is ignored.
    void logout();

private:
    friend Result<Session> detail::open_session(
        const accounts::Account&, std::chrono::milliseconds);
    explicit Session(tls::Connection connection);

    std::string next_tag();
    Result<void> send(std::string_view bytes);
    Result<void> fill(tls::Pace pace);
    Result<imap_parser::Response> read_response();
    Result<void> read_greeting();
    Result<std::vector<imap_parser::Untagged>> read_completion(
        const std::string& tag, Uses uses, const Keep& keep);

    tls::Connection m_connection;
    std::string m_buffer;
    std::size_t m_start = 0; // first unread byte of m_buffer
    imap_parser::Framer m_framer;
    std::uint32_t m_tag = 0;
    std::size_t m_answer_bytes = 0; // of the answers to the command in progress
};

/// Opens a session on the account's IMAP server with 30-second socket time-outs: TLS
/// from the first byte, the greeting, LOGIN. Fails with the session error texts.
Result<Session> session(const accounts::Account& account);

/// Logs in, asks for CAPABILITY and reports each capability's text.
Result<TestResult> test_connection(const accounts::Account& account);

/// The `limit` highest UIDs of `mailbox` as heads, highest UID first: one head for each of
/// those UIDs that the server answered with an envelope, nothing else.
Result<std::vector<MsgHead>> list_messages(
    const accounts::Account& account, const std::string& mailbox, std::uint32_t limit);

/// The `limit` highest UIDs of `mailbox` whose text contains `query`, highest first.
Result<std::vector<MsgHead>> search(const accounts::Account& account, const std::string& mailbox,
    const std::string& query, std::uint32_t limit);

/// The number of distinct unseen UIDs in `mailbox`.
Result<std::uint32_t> unseen_count(const accounts::Account& account, const std::string& mailbox);

/// The head of one FETCH answer carrying UID, FLAGS and ENVELOPE, with the encoded words
/// (RFC 2047) of subject and sender name decoded; missing parts give the defaults (uid 0,
/// empty texts, false). Cannot fail.
MsgHead head_from_fetch(const imap_parser::Fetch& fetch);

/// Every folder of the account in the server's order, each with its role.
Result<std::vector<MailboxInfo>> list_mailboxes(const accounts::Account& account);

/// The role of a folder from its attributes, else from its name ("" for none).
std::string role_of(const std::vector<std::string>& attributes, std::string_view name);

/// Appends `message` to the folder of `role` (created under the role's default name when
/// no folder has it) and returns that folder's name.
Result<std::string> append_to_role(
    const accounts::Account& account, const std::string& role, std::string_view message);

/// Moves the message into the junk, trash or archive folder and returns its name. Fails
/// with "Unbekannte Rolle: " and the role for any other role.
Result<std::string> move_to_special(const accounts::Account& account, const std::string& mailbox,
    std::uint32_t uid, const std::string& role);

/// Adds (`on`) or removes \Seen.
Result<void> flag_seen(
    const accounts::Account& account, const std::string& mailbox, std::uint32_t uid, bool on);

/// Adds (`on`) or removes \Flagged.
Result<void> flag_flagged(
    const accounts::Account& account, const std::string& mailbox, std::uint32_t uid, bool on);

/// Adds or removes a keyword, filtered to letters, digits, "-" and "_"; fails with
/// "Ungültiges Schlagwort" before connecting when nothing is left.
Result<void> set_keyword(const accounts::Account& account, const std::string& mailbox,
    std::uint32_t uid, const std::string& keyword, bool on);

/// UID MOVE of one message to `target` (which must exist).
Result<void> move_message(const accounts::Account& account, const std::string& mailbox,
    std::uint32_t uid, const std::string& target);

/// Marks the message \Deleted, then EXPUNGEs the folder (every message marked goes).
Result<void> delete_message(
    const accounts::Account& account, const std::string& mailbox, std::uint32_t uid);

/// The keyword filter of set_keyword: the kept characters in order.
std::string filter_keyword(std::string_view keyword);

namespace detail {

    /// While one lives, every line and literal the client sends on this thread is
    /// appended to `lines` (without line ends). For tests that assert whole conversations.
    class ScopedTranscript {
    public:
        ScopedTranscript();
        ~ScopedTranscript();
        ScopedTranscript(const ScopedTranscript&) = delete;
        ScopedTranscript& operator=(const ScopedTranscript&) = delete;

        std::vector<std::string> lines;

    private:
        ScopedTranscript* m_previous;
    };

}

}
