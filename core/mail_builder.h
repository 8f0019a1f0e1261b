#pragma once

// The MIME builder of outgoing mail (part of the smtp_client module): the bytes of a message
// to submit, to file in the sent folder or to keep as a draft.

#include "core/mail_address.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace smtp_client {

/// One file to attach.
struct OutAttachment {
    std::string name;
    /// A media type; a text that does not parse as one goes out as application/octet-stream.
    std::string content_type;
    std::vector<std::uint8_t> data;
};

/// What goes into the headers and body of a built message (never any Bcc).
struct Composed {
    Mailbox from;
    std::optional<Mailbox> to;
    std::vector<Mailbox> cc;
    std::string subject;
    std::string text;
    std::vector<OutAttachment> attachments;
};

/// The header order: a sent message has From, To, Subject; a draft From, Subject, To.
/// A draft is always a single text part.
enum class Form { Sent, Draft };

/// The RFC 5322 message, every line ended by CR LF: single-part text/plain, or
/// multipart/mixed with a random 40-character boundary when there are attachments.
/// Header texts outside printable ASCII are encoded (RFC 2047 / RFC 2231), so no
/// input can add a header or end one early.
std::string build_message(
    const Composed& message, Form form, std::chrono::system_clock::time_point date);

/// The RFC 5322 date of `time` in UTC: "Tue, 05 Mar 2024 09:04:00 +0000".
std::string format_date(std::chrono::system_clock::time_point time);

}
