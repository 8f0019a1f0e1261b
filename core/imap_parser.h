#pragma once

// IMAP4rev1 server responses (RFC 3501 section 7 and 9, with the UIDPLUS and LIST
// answers of RFC 4315 and RFC 6154) as plain values. Pure: no socket is ever seen here;
// the client frames the byte stream with `Framer` and hands each complete response to
// `parse_response`.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace imap_parser {

/// Lists nested deeper than this fail to parse (BODYSTRUCTURE of a hostile server).
inline constexpr std::size_t max_depth = 64;

/// A generic value inside a response: atom, number, string (quoted or literal), NIL or a
/// parenthesised list. Used for the FETCH items the client has no typed field for.
struct Value {
    enum class Kind { Atom, Number, String, Nil, List };
    Kind kind = Kind::Nil;
    std::string text; // atom or string bytes, or the number's digits
    std::vector<Value> items; // Kind::List only

    bool operator==(const Value&) const = default;
};

enum class Status { Ok, No, Bad, Preauth, Bye };

/// resp-text-code: the bracketed code of a status response.
struct ResponseCode {
    std::string name; // upper-cased, e.g. "APPENDUID"
    std::string arguments; // everything after the name up to "]", as sent
    std::vector<std::string> items; // CAPABILITY, PERMANENTFLAGS, BADCHARSET
    std::optional<std::uint32_t>
        number; // UIDNEXT, UIDVALIDITY, UNSEEN; APPENDUID/COPYUID's uidvalidity
    std::string source_uids; // COPYUID: the source uid-set
    std::string uids; // APPENDUID: the appended uid(s); COPYUID: the target uid-set

    bool operator==(const ResponseCode&) const = default;
};

/// OK / NO / BAD / PREAUTH / BYE with optional code and human-readable text.
struct StatusResponse {
    Status status = Status::Ok;
    std::optional<ResponseCode> code;
    std::string text; // the text after any code; empty when the server sent none

    bool operator==(const StatusResponse&) const = default;
};

struct Capability {
    std::vector<std::string> capabilities; // as the server wrote them

    bool operator==(const Capability&) const = default;
};

/// LIST or LSUB data (mailbox-list).
struct MailboxList {
    bool lsub = false;
    std::vector<std::string> flags; // name attributes in the server's order
    std::optional<std::string> delimiter; // nothing for NIL
    std::string mailbox; // as sent (modified UTF-7 stays so)

    bool operator==(const MailboxList&) const = default;
};

struct Search {
    std::vector<std::uint32_t> numbers;

    bool operator==(const Search&) const = default;
};

/// STATUS data: the mailbox and its (name, number) pairs, names upper-cased.
struct MailboxStatus {
    std::string mailbox;
    std::vector<std::pair<std::string, std::uint64_t>> items;

    bool operator==(const MailboxStatus&) const = default;
};

struct Exists {
    std::uint32_t count = 0;
    bool operator==(const Exists&) const = default;
};

struct Recent {
    std::uint32_t count = 0;
    bool operator==(const Recent&) const = default;
};

struct Expunge {
    std::uint32_t sequence = 0;
    bool operator==(const Expunge&) const = default;
};

/// Untagged FLAGS data (the folder's defined flags).
struct Flags {
    std::vector<std::string> flags;
    bool operator==(const Flags&) const = default;
};

/// One envelope address; each part NIL or a string.
struct Address {
    std::optional<std::string> name, adl, mailbox, host;
    bool operator==(const Address&) const = default;
};

/// ENVELOPE (RFC 3501 section 7.4.2). Address lists given as NIL are empty.
struct Envelope {
    std::optional<std::string> date, subject;
    std::vector<Address> from, sender, reply_to, to, cc, bcc;
    std::optional<std::string> in_reply_to, message_id;

    bool operator==(const Envelope&) const = default;
};

/// BODY[section]<origin> data.
struct BodySection {
    std::string section; // text between the brackets, "" for the whole message
    std::optional<std::uint32_t> origin;
    std::optional<std::string> data; // nothing for NIL

    bool operator==(const BodySection&) const = default;
};

struct Fetch {
    std::uint32_t sequence = 0;
    std::optional<std::uint32_t> uid;
    std::optional<std::vector<std::string>> flags;
    std::optional<Envelope> envelope;
    std::optional<std::uint32_t> rfc822_size;
    std::optional<std::string> internal_date;
    std::vector<BodySection> sections;
    /// Every other item (RFC822, BODYSTRUCTURE, MODSEQ, ...) by upper-cased name.
    std::vector<std::pair<std::string, Value>> other;

    bool operator==(const Fetch&) const = default;
};

/// An untagged answer of a kind without a typed form: its keyword (upper-cased), the
/// number before it if any, and the rest of the response as sent.
struct Other {
    std::optional<std::uint32_t> number;
    std::string name;
    std::string rest;

    bool operator==(const Other&) const = default;
};

using Untagged = std::variant<StatusResponse, Capability, MailboxList, Search, MailboxStatus,
    Exists, Recent, Expunge, Flags, Fetch, Other>;

/// A command's completion: its tag and an OK, NO or BAD status.
struct Tagged {
    std::string tag;
    StatusResponse status;
    bool operator==(const Tagged&) const = default;
};

/// "+ text": the server waits for the rest of a command (a literal's bytes).
struct Continuation {
    std::string text;
    bool operator==(const Continuation&) const = default;
};

using Response = std::variant<Continuation, Tagged, Untagged>;

/// Incremental framing of the server's byte stream. Each call looks at the unread bytes
/// from the start of the next response (the same start every time, with more bytes
/// appended) and resumes where the previous call stopped.
class Framer {
public:
    /// Why next() failed.
    enum class Fault { Unparsable, TooLarge, LineTooLong };

    /// The length of the next complete response (its last line's LF included), or
    /// nothing when more bytes are needed. Fails on a literal count that does not fit,
    /// on literals of more than limits::max_message_size together (TooLarge), and on more
    /// than limits::max_line bytes outside the literals (LineTooLong).
    Result<std::optional<std::size_t>> next(std::string_view buffer);

    /// The reason of the last failure of next().
    Fault fault() const { return m_fault; }

    /// Forget the progress; call after a response was taken out of the buffer.
    void reset() { *this = Framer {}; }

private:
    std::size_t m_line_start = 0; // start of the line being framed (after any literal)
    std::size_t m_searched = 0; // bytes already searched for the line's LF
    std::size_t m_literal_bytes = 0; // the counts of the literals framed so far
    Fault m_fault = Fault::Unparsable;
};

/// The length of the complete response at the start of `buffer`, or nothing.
Result<std::optional<std::size_t>> response_length(std::string_view buffer);

/// Parses one complete response (ending in CR LF) starting at `pos` and moves `pos` past
/// it. Fails with a description and the offset of the first fault.
Result<Response> parse_response(std::string_view input, std::size_t& pos);

/// The text as an IMAP quoted string (backslash and double quote escaped). Fails with
/// "Invalid character in input: " and '\r', '\n' or '\0' for the first character that
/// cannot appear in a quoted string.
Result<std::string> quoted_string(std::string_view text);

}
