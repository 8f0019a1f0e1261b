#pragma once

// One received message turned into what the reading pane shows: sender, recipients,
// subject, date, plain-text body, sanitised HTML body with remote images held back, and
// the attachments, plus the bytes of one attachment.

#include "core/accounts.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace message {

struct Attachment {
    std::string name;
    std::string content_type;
    std::uint64_t size = 0;
    bool isImage = false;
    bool operator==(const Attachment&) const = default;
};

struct MsgFull {
    std::uint32_t uid = 0;
    std::string from;
    std::string to;
    std::string recipients;
    std::string subject;
    std::string date;
    std::string body;
    std::string html;
    bool encrypted = false;
    std::vector<Attachment> attachments;
    bool operator==(const MsgFull&) const = default;
};

struct RawAttachment {
    std::string name;
    std::string content_type;
    std::vector<std::uint8_t> data;
};

/// The header fields a message list shows, read as build_msg_full reads them.
struct HeaderTexts {
    std::string from_name; ///< display name of the first From entry, groups looked into
    std::string from_address; ///< that entry's address; empty when it has none
    std::string subject;
    std::string date; ///< as in MsgFull
    bool operator==(const HeaderTexts&) const = default;
};

/// The header fields of raw RFC 5322 bytes, each empty when absent; nothing when the bytes
/// are no message. Every text is valid UTF-8. No network.
std::optional<HeaderTexts> header_texts(std::span<const std::uint8_t> raw);

/// Opens message `uid` of `folder` on the account's IMAP server with BODY[], so the server
/// marks it seen, and builds it. Fails with the IMAP session errors, "Nachricht nicht
/// gefunden" for a uid the folder lacks, "Kein Nachrichtentext" or build_msg_full's text.
Result<MsgFull> fetch_message(
    const accounts::Account& account, const std::string& folder, std::uint32_t uid);

/// The raw bytes of message `uid` of `folder`, fetched with BODY.PEEK[], which leaves every
/// flag as it was. Fails as fetch_message does before building.
Result<std::vector<std::uint8_t>> fetch_raw(
    const accounts::Account& account, const std::string& folder, std::uint32_t uid);

/// The opened message of raw RFC 5322 bytes; an inline armored body is decrypted with the
/// account's key pair when it has one (a failure leaves the message as it came). Only the
/// first limits::max_message_parts parts are read. Every text is valid UTF-8. Fails with
/// "Nachricht nicht lesbar" when the bytes are no message. No network.
Result<MsgFull> build_msg_full(
    const accounts::Account& account, std::uint32_t uid, std::span<const std::uint8_t> raw);

/// The attachment at `position` of the list that build_msg_full gives for the same bytes,
/// with its decoded contents. Fails with "Nachricht nicht lesbar" or "Anhang nicht gefunden".
Result<RawAttachment> attachment_from_raw(std::span<const std::uint8_t> raw, std::size_t position);

}
