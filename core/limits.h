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

/// Most answers one IMAP command may bring back and have kept (LIST, FETCH): 524,288.
/// The client fetches at most a few hundred messages per command, and accounts hold
/// hundreds or thousands of folders; each kept answer takes about half a KiB.
inline constexpr std::size_t max_kept_answers = std::size_t { 1 } << 19;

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
