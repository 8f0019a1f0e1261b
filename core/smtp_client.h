#pragma once

// Outgoing mail: the address parser, the MIME message builder, the SMTP submission and
// the copy in the sent folder.

#include "core/accounts.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace smtp_client {

/// An e-mail address: the local part (a quoted local part stays quoted) and the domain.
struct Address {
    std::string user;
    std::string domain;

    /// "user@domain".
    std::string text() const;
};

/// One mailbox of a header: an optional display name and the address.
struct Mailbox {
    std::optional<std::string> name;
    Address address;
};

/// A bare address (no display name). Fails with "Missing domain or user" (no "@"),
/// "Unbalanced angle bracket" ("<" without ">"), "Invalid email user", "Invalid email domain"
/// or "Invalid input".
Result<Address> parse_address(std::string_view text);

/// A mailbox: a display name (plain or quoted) followed by the address in angle brackets,
/// or a bare address. Surrounding blanks are allowed. Fails with the texts of parse_address.
Result<Mailbox> parse_mailbox(std::string_view text);

/// One file to attach.
struct OutAttachment {
    std::string name;
    /// A media type; a text that does not parse as one goes out as application/octet-stream.
    std::string content_type;
    std::vector<std::uint8_t> data;
};

/// One message to send, as the request router builds it.
struct Outgoing {
    std::string to;
    std::string subject;
    std::string body;
    std::optional<std::string> recipient_key;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::vector<OutAttachment> attachments;
    bool encrypt = false;
};

/// The result of a successful send.
struct SendResult {
    bool sent = true;
    bool encrypted = false;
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

/// Composes the message (signature, optional OpenPGP encryption of the text), submits it to
/// the account's SMTP server and, for an IMAP account, files the submitted bytes in its sent
/// folder (a failure there is ignored). Fails with the address parser's text, "Ungültige
/// Empfängeradresse: " and `to`, the encryption texts or the SMTP client's text.
Result<SendResult> send_mail(const accounts::Account& account, Outgoing message);

/// The bytes of a draft (sender, recipients, subject, text); contacts no server. Fails with
/// the address parser's text or "missing destination address, invalid envelope".
Result<std::string> build_draft(const accounts::Account& account, std::string_view to,
    const std::vector<std::string>& cc, std::string_view subject, std::string_view body);

}
