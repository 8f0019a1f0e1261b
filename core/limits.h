#pragma once

// How much one peer may make the program hold or do. Each figure lies far above what real
// servers, mailboxes and calendars produce, so only a broken or hostile peer meets one; the
// operation then fails with a text of its module and the connection is closed.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace limits {

/// Largest message taken from a server, as an IMAP literal or a POP3 RETR answer: 256 MiB.
/// Providers refuse mail far smaller (tens of MiB, 150 MiB at the most generous), and the
/// whole message is held in memory, several times over while it is parsed and stored.
inline constexpr std::size_t max_message_size = std::size_t { 256 } << 20;

/// Longest line read from a server, literals of IMAP not counted: 64 MiB. Protocol lines
/// are bytes to a few KiB; this still admits an unwrapped HTML line of a big message.
inline constexpr std::size_t max_line = std::size_t { 64 } << 20;

/// Most messages one listing may name: the lines of a POP3 UIDL answer, the numbers of
/// the SEARCH answers to one IMAP command (4,194,304). A folder or maildrop that size
/// holds hundreds of GiB of mail; the listing is held whole in memory.
inline constexpr std::size_t max_listed_messages = std::size_t { 1 } << 22;

/// Most answers one IMAP command may bring back, LIST aside (FETCH above all): 524,288.
/// The client fetches at most a few hundred messages per command; each kept answer takes
/// about half a KiB. Answers a listing drops (of messages it did not ask for) count too,
/// so that an endless stream of them ends.
inline constexpr std::size_t max_kept_answers = std::size_t { 1 } << 19;

/// Most folders one LIST may bring back: 65,536. The largest real accounts hold a few
/// thousand (archives by year and project, shared namespaces); every folder becomes a row
/// of the folder column, and half a million of them took gigabytes in the router.
inline constexpr std::size_t max_listed_folders = std::size_t { 1 } << 16;

/// Bytes of all answers to one IMAP command, literals included: one largest message and
/// one longest line.
inline constexpr std::size_t max_command_answers = max_message_size + max_line;

/// Most MIME parts of one message that are read: those that begin at the first 10,000
/// delimiter lines (RFC 2046 section 5.1.1). The largest real mail, digests and photo
/// collections, has hundreds of parts, while a part costs the parser some 3.5 KiB however
/// small it is: a sender could otherwise make a 25 MB message of a quarter of a million
/// one-byte attachments take 900 MiB to open. Parts beyond this are not listed.
inline constexpr std::size_t max_message_parts = 10'000;

/// Longest SMTP reply line and most lines of one reply. RFC 5321 4.5.3.1.5 allows 512
/// octets per line; multiline EHLO answers run to a dozen or two lines.
inline constexpr std::size_t max_smtp_reply_line = 4096;
inline constexpr std::size_t max_smtp_reply_lines = 512;

/// How long a server may take over one reply line of a mail protocol (the greeting, a POP3
/// or SMTP status line, an IMAP completion, continuation or untagged status answer), counted
/// from when the client starts waiting for it; the TLS handshake is held to it too. Such lines
/// are a few hundred bytes, which a slow server still sends within a second; the per-read
/// time-out alone lets a server that drips one byte every few seconds hold the call, its
/// worker thread and its socket for ever. A minute also covers a server that is busy.
inline constexpr std::chrono::seconds max_reply_time { 60 };

/// The slowest pace of data a mail server may send: IMAP literals and untagged data answers
/// (long SEARCH and LIST lines), POP3 messages and UIDL listings. Each 30 s of one stretch of
/// data must bring at least 1 KiB, as libcurl's low-speed limit does. That is 34 bytes a
/// second, thousands of times below the slowest link in use; a 1 Mbit/s link brings 3.75 MB
/// in each window, so a 50 MB message arrives in its 400 s without coming near the limit.
inline constexpr std::size_t min_data_bytes = 1024;
inline constexpr std::chrono::seconds data_window { 30 };

/// The longest one connection of a mail operation may last from when it was opened: 30
/// minutes. The reply and data rules can each be met by a server sending short lines or
/// data at just their minimum for ever; this ends that too. It lies far above a real
/// operation: a 50 MB message over 1 Mbit/s needs 400 s.
inline constexpr std::chrono::minutes max_operation_time { 30 };

/// What the expansion of one calendar feed may cost: recurrence iteration steps and agenda
/// entries. A heavy real calendar (a thousand series, thousands of single events) needs
/// some 20,000 of each in the agenda's 45 days; these keep one feed well under a second.
inline constexpr std::int64_t max_feed_steps = 100'000;
inline constexpr std::size_t max_feed_occurrences = 50'000;
/// A backstop for libical's own searches for a next occurrence, which no step count sees:
/// the time spent inside its calls. The heavy calendar above takes some 50 ms of it, and
/// several times that in a sanitizer build or on a loaded machine, so the figure stays far
/// above that: a feed that is cut must not depend on how busy the machine is.
inline constexpr std::chrono::milliseconds max_feed_library_time { 2000 };

}
