#include "core/smtp_client.h"

#include "core/base64.h"
#include "core/imap_client.h"
#include "core/limits.h"
#include "core/pgp.h"
#include "core/text.h"
#include "core/tls.h"

#include <algorithm>

namespace smtp_client {

namespace {

    namespace texts {
        constexpr const char* bad_recipient = "Ungültige Empfängeradresse: ";
        constexpr const char* no_recipient_key
            = "Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden";
        constexpr const char* no_destination = "missing destination address, invalid envelope";
        constexpr const char* no_starttls = "STARTTLS is not supported on this server";
        constexpr const char* no_mechanism = "No compatible authentication mechanism was found";
        constexpr const char* connection_closed = "Connection closed by the SMTP server";
        constexpr const char* invalid_reply = "Invalid SMTP response";
        constexpr const char* reply_line_too_long = "SMTP reply line too long";
        constexpr const char* reply_too_long = "SMTP reply has too many lines";
        constexpr const char* invalid_command = "Invalid character in SMTP command";
        constexpr const char* not_encrypted = "Refusing to authenticate without TLS";
    }

    // The account's address with its label as display name unless the label is blank; the
    // label is used as stored.
    Result<Mailbox> sender(const accounts::Account& account)
    {
        Mailbox from;
        from.address = TRY(parse_address(account.address));
        if (!text::trim_white_space(account.label).empty())
            from.name = account.label;
        return from;
    }

    std::vector<Mailbox> parse_each(const std::vector<std::string>& texts)
    {
        std::vector<Mailbox> out;
        for (const std::string& entry : texts) {
            if (Result<Mailbox> mailbox = parse_mailbox(text::trim_white_space(entry)))
                out.push_back(std::move(*mailbox));
        }
        return out;
    }

    // RFC 5321 4.5.2: a leading "." is doubled, so no line of the message can end DATA; every
    // line ends with CR LF (a bare CR or LF too, so no server can read one as a line end of its
    // own), and the last line is ended before the closing ".".
    // The block goes to `write` in pieces of about 64 KiB, so a large message is never held
    // twice.
    template <class Write> Result<void> write_data_block(std::string_view message, Write&& write)
    {
        constexpr std::size_t piece_size = 64 * 1024;
        std::string out;
        out.reserve(piece_size + 8);
        bool line_start = true;
        for (std::size_t i = 0; i < message.size(); ++i) {
            char c = message[i];
            if (line_start && c == '.')
                out += '.';
            if (c == '\r' || c == '\n') {
                if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
                    ++i;
                out += "\r\n";
                line_start = true;
            } else {
                out += c;
                line_start = false;
            }
            if (out.size() >= piece_size) {
                TRY(write(std::string_view(out)));
                out.clear();
            }
        }
        if (!line_start)
            out += "\r\n";
        out += ".\r\n";
        return write(std::string_view(out));
    }

    // Every read and write (the TLS handshake included) gives up after 60 seconds.
    constexpr std::chrono::seconds smtp_timeout { 60 };
    struct Reply {
        int code = 0;
        std::vector<std::string> lines;
    };

    // Reply-line = *( Reply-code "-" [ textstring ] CRLF ) Reply-code [ SP textstring ] CRLF
    // (RFC 5321 4.2); every line carries the same code.
    Result<Reply> read_reply(tls::Connection& connection)
    {
        Reply reply;
        while (reply.lines.size() < limits::max_smtp_reply_lines) {
            Result<std::optional<std::string>> read
                = connection.read_line(limits::max_smtp_reply_line);
            if (!read && read.error() == tls::text_line_too_long)
                return fail(texts::reply_line_too_long);
            std::optional<std::string> line = TRY(std::move(read));
            if (!line)
                return fail(texts::connection_closed);
            if (line->size() < 3 || !text::all_digits(std::string_view(*line).substr(0, 3)))
                return fail(texts::invalid_reply);
            int code = std::stoi(line->substr(0, 3));
            char mark = line->size() > 3 ? (*line)[3] : ' ';
            if ((mark != ' ' && mark != '-') || code < 200 || code > 599
                || (!reply.lines.empty() && code != reply.code))
                return fail(texts::invalid_reply);
            reply.code = code;
            reply.lines.push_back(line->size() > 4 ? line->substr(4) : "");
            if (mark == ' ')
                return reply;
        }
        return fail(texts::reply_too_long);
    }

    // "permanent error (550): 5.1.1 Mailbox unavailable": the kind, the code and the server's
    // text, its lines joined by spaces.
    std::string refusal_text(const Reply& reply)
    {
        int kind = reply.code / 100;
        std::string out = kind == 4 ? "transient error ("
            : kind == 5             ? "permanent error ("
                                    : "unexpected reply (";
        out += std::to_string(reply.code) + "):";
        for (const std::string& line : reply.lines)
            out += " " + line;
        return out;
    }

    // One SMTP connection, and whether it still carries the dialogue: every line went out and
    // the server answered each one, a refusal included; nothing broke, timed out or came garbled.
    class Dialogue {
    public:
        explicit Dialogue(tls::Connection connection)
            : m_connection(std::move(connection))
        {
        }

        // The reply, when its first digit is `expected` (2 completed, 3 go on).
        Result<Reply> expect(int expected)
        {
            Result<Reply> reply = read_reply(m_connection);
            if (!reply) {
                m_intact = false;
                return fail(reply.error());
            }
            if (reply->code / 100 != expected)
                return fail(refusal_text(*reply));
            return reply;
        }

        Result<void> write(std::string_view data)
        {
            Result<void> written = m_connection.write_all(data);
            m_intact = m_intact && written;
            return written;
        }

        Result<Reply> command(std::string_view line, int expected)
        {
            if (!std::ranges::all_of(line, text::is_ascii_printable))
                return fail(texts::invalid_command);
            TRY(write(std::string(line) + "\r\n"));
            return expect(expected);
        }

        Result<void> start_tls(const std::string& host)
        {
            Result<void> started = m_connection.start_tls(host);
            m_intact = m_intact && started;
            return started;
        }

        bool is_tls() const { return m_connection.is_tls(); }

        // RFC 5321 4.1.1.10: the channel is closed only after QUIT, whose answer changes nothing.
        // Never in clear (nothing but EHLO and STARTTLS goes out before TLS), and not on a
        // connection that broke or went silent, where it could only wait out another time-out.
        void quit()
        {
            if (m_intact && m_connection.is_tls() && m_connection.write_all("QUIT\r\n"))
                (void)read_reply(m_connection);
        }

    private:
        tls::Connection m_connection;
        bool m_intact = true;
    };

    struct Extensions {
        bool starttls = false;
        bool plain = false;
        bool login = false;
    };

    // ehlo-line = ehlo-keyword *( SP ehlo-param ) (RFC 5321 4.1.1.1), after the greeting line;
    // AUTH lists its mechanisms (RFC 4954 3), also in the older "AUTH=" spelling.
    Extensions read_extensions(const Reply& ehlo)
    {
        Extensions out;
        for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
            std::vector<std::string_view> words = text::split(ehlo.lines[i], ' ');
            std::string keyword = text::upper_ascii(words.front());
            if (keyword == "STARTTLS")
                out.starttls = true;
            if (keyword.rfind("AUTH=", 0) == 0)
                words.front().remove_prefix(5);
            else if (keyword == "AUTH")
                words.erase(words.begin());
            else
                continue;
            for (std::string_view mechanism : words) {
                out.plain = out.plain || text::upper_ascii(mechanism) == "PLAIN";
                out.login = out.login || text::upper_ascii(mechanism) == "LOGIN";
            }
        }
        return out;
    }

    Result<void> authenticate(
        Dialogue& dialogue, const Extensions& extensions, const accounts::Auth& auth)
    {
        // Only ever over TLS: implicit, or after STARTTLS.
        if (!dialogue.is_tls())
            return fail(texts::not_encrypted);
        if (extensions.plain) {
            // RFC 4616: an empty authorisation identity, the user, the password.
            std::string credentials = std::string(1, '\0') + auth.user + '\0' + auth.pass;
            TRY(dialogue.command("AUTH PLAIN " + base64::encode(credentials), 2));
            return {};
        }
        if (!extensions.login)
            return fail(texts::no_mechanism);
        TRY(dialogue.command("AUTH LOGIN", 3));
        TRY(dialogue.command(base64::encode(auth.user), 3));
        TRY(dialogue.command(base64::encode(auth.pass), 2));
        return {};
    }

    // Greeting, EHLO, STARTTLS and EHLO again unless the connection is TLS from the start,
    // AUTH, MAIL, RCPT per recipient, DATA.
    Result<void> transaction(Dialogue& dialogue, const accounts::Account& account,
        const Address& sender_address, const std::vector<Address>& recipients,
        std::string_view message)
    {
        TRY(dialogue.expect(2));
        Reply ehlo = TRY(dialogue.command("EHLO localhost", 2));
        if (!account.smtp.secure) {
            // Nothing but this exchange and STARTTLS goes out in clear.
            if (!read_extensions(ehlo).starttls)
                return fail(texts::no_starttls);
            TRY(dialogue.command("STARTTLS", 2));
            // start_tls drops whatever the server sent in clear after its answer, so nothing it
            // pushed ahead can pass for a reply inside TLS (RFC 3207 6); the extensions are
            // asked afresh.
            TRY(dialogue.start_tls(account.smtp.host));
            ehlo = TRY(dialogue.command("EHLO localhost", 2));
        }
        TRY(authenticate(dialogue, read_extensions(ehlo), account.auth));
        TRY(dialogue.command("MAIL FROM:<" + sender_address.text() + ">", 2));
        for (const Address& recipient : recipients)
            TRY(dialogue.command("RCPT TO:<" + recipient.text() + ">", 2));
        TRY(dialogue.command("DATA", 3));
        TRY(write_data_block(
            message, [&dialogue](std::string_view piece) { return dialogue.write(piece); }));
        TRY(dialogue.expect(2));
        return {};
    }

    // One submission (RFC 5321 3.3) on a connection of its own, ended with QUIT whether the
    // message was accepted or refused.
    Result<void> submit(const accounts::Account& account, const Address& sender_address,
        const std::vector<Address>& recipients, std::string_view message)
    {
        const accounts::HostPort& server = account.smtp;
        Dialogue dialogue(
            TRY(server.secure ? tls::connect(server.host, server.port, smtp_timeout, smtp_timeout)
                              : tls::Connection::open_plain(
                                  server.host, server.port, smtp_timeout, smtp_timeout)));
        Result<void> done = transaction(dialogue, account, sender_address, recipients, message);
        dialogue.quit();
        return done;
    }

    std::string with_signature(std::string body, const std::string& signature)
    {
        if (!text::trim_white_space(signature).empty())
            body += "\n\n" + signature;
        return body;
    }

}

Result<SendResult> send_mail(const accounts::Account& account, Outgoing message)
try {
    Composed composed;
    composed.from = TRY(sender(account));
    Result<Mailbox> to = parse_mailbox(text::trim_white_space(message.to));
    if (!to)
        return fail(texts::bad_recipient + message.to);
    composed.to = std::move(*to);
    composed.text = with_signature(std::move(message.body), account.signature);
    if (message.encrypt) {
        if (!message.recipient_key)
            return fail(texts::no_recipient_key);
        const std::vector<std::string> keys { *message.recipient_key };
        composed.text = TRY(pgp::encrypt_for(composed.text, keys));
    }
    composed.subject = std::move(message.subject);
    composed.cc = parse_each(message.cc);
    std::vector<Mailbox> bcc = parse_each(message.bcc);
    composed.attachments = std::move(message.attachments);

    std::vector<Address> recipients { composed.to->address };
    for (const std::vector<Mailbox>* list : { &composed.cc, &bcc }) {
        for (const Mailbox& mailbox : *list)
            recipients.push_back(mailbox.address);
    }
    std::string bytes = build_message(composed, Form::Sent, std::chrono::system_clock::now());
    TRY(submit(account, composed.from.address, recipients, bytes));
    // The mail is sent; a missing copy in the sent folder does not undo that.
    if (!accounts::is_pop3(account))
        (void)imap_client::append_to_role(account, "sent", bytes);
    return SendResult { true, message.encrypt };
} catch (...) {
    return failure_of_exception();
}

Result<std::string> build_draft(const accounts::Account& account, std::string_view to,
    const std::vector<std::string>& cc, std::string_view subject, std::string_view body)
try {
    Composed composed;
    composed.from = TRY(sender(account));
    if (Result<Mailbox> mailbox = parse_mailbox(text::trim_white_space(to)))
        composed.to = std::move(*mailbox);
    composed.cc = parse_each(cc);
    if (!composed.to && composed.cc.empty())
        return fail(texts::no_destination);
    composed.subject = subject;
    composed.text = body;
    return build_message(composed, Form::Draft, std::chrono::system_clock::now());
} catch (...) {
    return failure_of_exception();
}

}
