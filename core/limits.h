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

/// Longest SMTP reply line and most lines of one reply. RFC 5321 4.5.3.1.5 allows 512
/// octets per line; multiline EHLO answers run to a dozen or two lines.
inline constexpr std::size_t max_smtp_reply_line = 4096;
inline constexpr std::size_t max_smtp_reply_lines = 512;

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
