#pragma once

// Outgoing mail: the SMTP submission of a composed message and the copy in the sent folder.
// Its address parser (core/mail_address.h) and MIME builder (core/mail_builder.h) hold the
// rest of the module.

#include "core/accounts.h"
#include "core/mail_builder.h"
#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace smtp_client {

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
