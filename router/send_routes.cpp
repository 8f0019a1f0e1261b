// Sending a message (optionally encrypted, with attachments) and saving a draft.

#include "router/routes.h"

#include "core/imap_client.h"
#include "core/smtp_client.h"
#include "core/utf8.h"
#include "router/mail_fields.h"
#include "router/mail_session.h"

namespace router::routes {

namespace {

    constexpr std::string_view text_no_pop3_drafts = "Entwürfe gibt es nur bei IMAP-Konten";

}

// Fills the outgoing message field by field from the JSON body and hands it over to the SMTP
// client. A failure to get the account or to send ends the route with that error.
Result<nlohmann::json> post_send(const Request& request)
{
    const accounts::Account account = TRY(body_account(request));
    const nlohmann::json& body = request.body;
    smtp_client::Outgoing message;
    message.to = fields::sstr(body, "to");
    message.subject = fields::sstr(body, "subject");
    message.body = fields::sstr(body, "body");
    message.encrypt = fields::boolean(body, "encrypt") == true;
    message.recipient_key = fields::non_empty_text(body, "recipientPublicKeyArmored");
    message.cc = fields::str_list(fields::field(body, "cc"));
    message.bcc = fields::str_list(fields::field(body, "bcc"));
    message.attachments = mail_fields::decode_attachments(body);
    const smtp_client::SendResult sent = TRY(smtp_client::send_mail(account, std::move(message)));
    // Whether the mail was encrypted is taken from the send result, not from the request's flag.
    return nlohmann::json { { "encrypted", sent.encrypted }, { "ok", true } };
}

// A draft holds sender, recipients, subject and text only: no Bcc, attachments,
// encryption or signature.
Result<nlohmann::json> post_draft_save(const Request& request)
{
    const accounts::Account account = TRY(body_account(request));
    // Refused before the draft is built or the IMAP client is called, as a POP3 account has no
    // drafts folder on a server to append to.
    if (accounts::is_pop3(account))
        return fail(text_no_pop3_drafts);
    const nlohmann::json& body = request.body;
    const std::string draft = TRY(smtp_client::build_draft(account, fields::sstr(body, "to"),
        fields::str_list(fields::field(body, "cc")), fields::sstr(body, "subject"),
        fields::sstr(body, "body")));
    // The append picks the folder by its role and returns the one used, which the answer passes on
    // to the page.
    const std::string folder = TRY(imap_client::append_to_role(account, "drafts", draft));
    // The folder name is made valid UTF-8 first, because nlohmann::json by default throws when it
    // serialises a string that is not.
    return nlohmann::json { { "folder", utf8::make_valid(folder) }, { "ok", true } };
}

}
