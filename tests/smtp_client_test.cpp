#include "core/smtp_client.h"

#include "core/base64.h"
#include "core/tls.h"
#include "support/bounded_child.h"
#include "support/fixtures.h"
#include "support/mail_check.h"
#include "support/scripted_server.h"
#include "support/slow_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace mail_check;
using namespace smtp_client;

using json = nlohmann::json;

// An IMAP account with a fresh mailbox of its own on the loopback Dovecot that sends
// through the SMTP listener `mode`; the login (which finds its sessions) is unique to the
// running test.
accounts::Account account_for(const std::string& mode, bool secure, const std::string& suffix = "")
{
    accounts::Account account = test_fixtures::imap_account(
        test_fixtures::dovecot_imap(test_fixtures::unique_user(suffix)));
    account.id = "acc";
    account.label = "Jürg Müller";
    account.address = "juerg@example.com";
    account.smtp = { "localhost", test_fixtures::smtp().ports.at(mode), secure };
    return account;
}

std::vector<json> read_sessions()
{
    std::vector<json> out;
    for (const auto& entry :
        std::filesystem::directory_iterator(test_fixtures::smtp().sessions_dir)) {
        if (entry.path().extension() != ".json")
            continue;
        std::ifstream file(entry.path());
        json session = json::parse(file, nullptr, false);
        if (!session.is_discarded())
            out.push_back(std::move(session));
    }
    return out;
}

// The recorded sessions that `match` picks, once there is one and all of them are closed.
std::vector<json> closed_sessions(const std::function<bool(const json&)>& match)
{
    std::vector<json> found;
    for (int attempt = 0; attempt < 100; ++attempt) {
        found.clear();
        bool all_closed = true;
        for (json& session : read_sessions()) {
            if (match(session)) {
                all_closed = all_closed && session["closed"].get<bool>();
                found.push_back(std::move(session));
            }
        }
        if (!found.empty() && all_closed)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no closed SMTP session found";
    return found;
}

std::function<bool(const json&)> logged_in_as(const accounts::Account& account)
{
    return [user = account.auth.user](const json& session) { return session["login"] == user; };
}

std::function<bool(const json&)> of_mode(const std::string& mode)
{
    return [mode](const json& session) { return session["mode"] == mode; };
}

std::vector<std::string> command_lines(const json& session)
{
    std::vector<std::string> out;
    for (const json& command : session["commands"])
        out.push_back(command["line"]);
    return out;
}

std::string received_content(const json& message)
{
    Result<std::vector<std::uint8_t>> bytes = base64::decode(message["content"].get<std::string>());
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// The messages of `mailbox` as the account's IMAP server serves them (BODY.PEEK[]).
std::vector<std::string> fetch_folder(const accounts::Account& account, const std::string& mailbox)
{
    std::vector<std::string> messages;
    Result<tls::Connection> connection
        = tls::connect(account.imap.host, account.imap.port, std::chrono::seconds(10));
    if (!connection) {
        ADD_FAILURE() << connection.error();
        return messages;
    }
    auto run = [&](const std::string& tag, const std::string& command) {
        EXPECT_TRUE(connection->write_all(tag + " " + command + "\r\n"));
        while (true) {
            Result<std::optional<std::string>> line = connection->read_line();
            if (!line || !*line)
                return false;
            if ((*line)->rfind(tag + " ", 0) == 0)
                return (*line)->compare(tag.size() + 1, 2, "OK") == 0;
            std::size_t open = (*line)->rfind('{');
            if (open != std::string::npos && (*line)->back() == '}') {
                std::size_t size = std::stoul((*line)->substr(open + 1));
                Result<std::optional<std::string>> literal = connection->read_exact(size);
                if (literal && *literal)
                    messages.push_back(**literal);
            }
        }
    };
    (void)connection->read_line();
    EXPECT_TRUE(run("a", "LOGIN \"" + account.auth.user + "\" \"" + account.auth.pass + "\""));
    if (run("b", "SELECT \"" + mailbox + "\"")) {
        EXPECT_TRUE(run("c", "UID FETCH 1:* BODY.PEEK[]"));
    }
    run("d", "LOGOUT");
    return messages;
}

// The server receives the message as submitted plus, when its last line has no line end,
// the CR LF that ends that line before the closing ".".
void expect_submitted(const std::string& message, const std::string& received)
{
    bool ended = message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0;
    EXPECT_EQ(ended ? message : message + "\r\n", received);
}

Outgoing simple_outgoing()
{
    Outgoing message;
    message.to = "Bob <bob@example.org>";
    message.subject = "Grüsse";
    message.body = "Hallo Bob";
    return message;
}

TEST(SmtpSend, ImplicitTlsSubmitsAndFilesTheCopy)
{
    accounts::Account account = account_for("tls", true);
    account.signature = "Jürg\nBeispiel AG";
    Outgoing message = simple_outgoing();
    message.to = "  Bob <bob@example.org> ";
    message.cc = { "Carl <carl@example.net>", "not an address", " dora@example.net " };
    message.bcc = { "hidden@example.net", "broken@", "Secret Reader <secret@example.net>" };
    Result<SendResult> sent = send_mail(account, message);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->sent);
    EXPECT_FALSE(sent->encrypted);

    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    ASSERT_EQ(sessions.size(), 1u);
    const json& session = sessions[0];
    // PLAIN although the server lists LOGIN first.
    EXPECT_EQ(session["mechanism"], "PLAIN");
    std::vector<std::string> expected = { "EHLO localhost", "AUTH PLAIN",
        "MAIL FROM:<" + account.address + ">", "RCPT TO:<bob@example.org>",
        "RCPT TO:<carl@example.net>", "RCPT TO:<dora@example.net>", "RCPT TO:<hidden@example.net>",
        "RCPT TO:<secret@example.net>", "DATA", "QUIT" };
    std::vector<std::string> lines = command_lines(session);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]);
    for (const json& command : session["commands"])
        EXPECT_TRUE(command["tls"].get<bool>());

    ASSERT_EQ(session["messages"].size(), 1u);
    const json& envelope = session["messages"][0];
    EXPECT_EQ(envelope["rcpt_tos"],
        json({ "bob@example.org", "carl@example.net", "dora@example.net", "hidden@example.net",
            "secret@example.net" }));
    std::string received = received_content(envelope);
    expect_well_formed(received);
    EXPECT_EQ(received.find("hidden"), std::string::npos);
    EXPECT_EQ(received.find("secret"), std::string::npos);
    EXPECT_NE(header_block(received).find("From: =?utf-8?B?"), std::string::npos);
    Parsed parsed = parse_with_gmime(received);
    EXPECT_EQ(parsed.header_names,
        (std::vector<std::string> { "From", "To", "Subject", "Cc", "MIME-Version", "Date",
            "Content-Type", "Content-Transfer-Encoding" }));
    EXPECT_EQ(parsed.from, (std::vector<ParsedMailbox> { { "Jürg Müller", account.address } }));
    EXPECT_EQ(parsed.to, (std::vector<ParsedMailbox> { { "Bob", "bob@example.org" } }));
    EXPECT_EQ(parsed.cc,
        (std::vector<ParsedMailbox> {
            { "Carl", "carl@example.net" }, { "", "dora@example.net" } }));
    EXPECT_TRUE(parsed.bcc.empty());
    EXPECT_EQ(parsed.subject, "Grüsse");
    EXPECT_LE(std::abs(parsed.date - std::time(nullptr)), 60);

    std::vector<std::string> copies = fetch_folder(account, "Sent");
    ASSERT_EQ(copies.size(), 1u);
    expect_submitted(copies[0], received);
    EXPECT_EQ(copies[0].find("hidden"), std::string::npos);
    Parsed copy = parse_with_gmime(copies[0]);
    ASSERT_EQ(copy.parts.size(), 1u);
    EXPECT_EQ(copy.parts[0].content, "Hallo Bob\r\n\r\nJürg\r\nBeispiel AG");
}

TEST(SmtpSend, StartTlsBeforeAnythingElse)
{
    accounts::Account account = account_for("starttls", false);
    account.label = "   ";
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_TRUE(sent) << sent.error();
    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    ASSERT_EQ(sessions.size(), 1u);
    const json& commands = sessions[0]["commands"];
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], json({ { "line", "EHLO localhost" }, { "tls", false } }));
    EXPECT_EQ(commands[1], json({ { "line", "STARTTLS" }, { "tls", false } }));
    EXPECT_EQ(commands[2], json({ { "line", "EHLO localhost" }, { "tls", true } }));
    for (std::size_t i = 2; i < commands.size(); ++i)
        EXPECT_TRUE(commands[i]["tls"].get<bool>()) << commands[i];
    std::string received = received_content(sessions[0]["messages"][0]);
    // A blank label sends the bare address.
    EXPECT_NE(received.find("From: " + account.address + "\r\n"), std::string::npos);
}

TEST(SmtpSend, LoginWhenPlainIsNotOffered)
{
    accounts::Account account = account_for("tls_login", true);
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_TRUE(sent) << sent.error();
    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["mechanism"], "LOGIN");
    std::vector<std::string> lines = command_lines(sessions[0]);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "AUTH LOGIN");
    EXPECT_EQ(lines[2], base64::encode(account.auth.user));
    EXPECT_EQ(lines[3], base64::encode(account.auth.pass));
}

TEST(SmtpSend, NoCommonMechanism)
{
    accounts::Account account = account_for("tls_noauth", true);
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "No compatible authentication mechanism was found");
    std::vector<json> sessions = closed_sessions(of_mode("tls_noauth"));
    for (const json& session : sessions)
        EXPECT_EQ(command_lines(session), (std::vector<std::string> { "EHLO localhost", "QUIT" }));
    EXPECT_TRUE(fetch_folder(account, "Sent").empty());
}

TEST(SmtpSend, NoStartTlsMeansNothingMoreInClear)
{
    accounts::Account account = account_for("nostarttls", false);
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "STARTTLS is not supported on this server");
    // The server offers AUTH in clear; the credentials still never go out.
    std::vector<json> sessions = closed_sessions(of_mode("nostarttls"));
    for (const json& session : sessions)
        EXPECT_EQ(command_lines(session), std::vector<std::string> { "EHLO localhost" });
}

TEST(SmtpSend, ImplicitTlsOnAStartTlsPortFailsInTheHandshake)
{
    accounts::Account account = account_for("starttls", true);
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().rfind("IO error: ", 0), 0u) << sent.error();
}

TEST(SmtpSend, RefusalsNameKindCodeAndText)
{
    struct Case {
        const char* title;
        const char* to;
        const char* password; // nullptr: the right one
        const char* error;
    };
    const Case cases[] = {
        { "permanent", "permanent@example.org", nullptr,
            "permanent error (550): 5.1.1 Mailbox unavailable" },
        { "transient", "Later <transient@example.org>", nullptr,
            "transient error (451): 4.3.0 Mailbox busy, try again later" },
        { "bad password", "bob@example.org", "wrong",
            "permanent error (535): 5.7.8 Authentication credentials invalid" },
    };
    for (const Case& c : cases) {
        accounts::Account account = account_for("tls", true, c.title);
        if (c.password)
            account.auth.pass = c.password;
        Outgoing message = simple_outgoing();
        message.to = c.to;
        Result<SendResult> sent = send_mail(account, message);
        ASSERT_FALSE(sent) << c.title;
        EXPECT_EQ(sent.error(), c.error) << c.title;
        if (!c.password) {
            // The connection still ends with QUIT after the refusal.
            std::vector<json> sessions = closed_sessions(logged_in_as(account));
            ASSERT_EQ(sessions.size(), 1u) << c.title;
            std::vector<std::string> lines = command_lines(sessions[0]);
            EXPECT_EQ(lines.back(), "QUIT") << c.title;
            EXPECT_EQ(lines[lines.size() - 2].rfind("RCPT TO:", 0), 0u) << c.title;
        }
        account.auth.pass = test_fixtures::dovecot().password;
        EXPECT_TRUE(fetch_folder(account, "Sent").empty()) << c.title;
    }
}

TEST(SmtpSend, BodiesAndAttachmentsArriveAsBuilt)
{
    struct Case {
        const char* title;
        std::string body;
        std::vector<OutAttachment> attachments;
        const char* encoding;
    };
    std::vector<std::uint8_t> pdf { '%', 'P', 'D', 'F', '-', '1', '.', '7', '\n', 0, 0xff };
    const Case cases[] = {
        { "7bit", "Hello Bob,\nsee you.\n", {}, "7bit" },
        { "quoted-printable", "Grüezi Bob,\nbis bald.\n", {}, "quoted-printable" },
        { "base64", "Ääöü\nÜß", {}, "base64" },
        // A line of "." alone must not end DATA, nor "QUIT" after it become a command.
        { "dot lines", ".\n..two\n.\r\nQUIT\r\n.\rMAIL FROM:<x@example.com>\n.", {}, "7bit" },
        { "attachments", "Anbei.",
            { { "Rechnung.pdf", "application/pdf", pdf }, { "daten.bin", "kein Typ", { 1, 2 } } },
            "7bit" },
    };
    for (const Case& c : cases) {
        accounts::Account account = account_for("tls", true, c.title);
        Outgoing message = simple_outgoing();
        message.body = c.body;
        message.attachments = c.attachments;
        Result<SendResult> sent = send_mail(account, message);
        ASSERT_TRUE(sent) << c.title << ": " << sent.error();
        std::vector<json> sessions = closed_sessions(logged_in_as(account));
        ASSERT_EQ(sessions.size(), 1u) << c.title;
        ASSERT_EQ(sessions[0]["messages"].size(), 1u) << c.title;
        // EHLO, AUTH, MAIL, RCPT, DATA, QUIT: nothing of the text became a command.
        EXPECT_EQ(command_lines(sessions[0]).size(), 6u) << c.title;
        EXPECT_EQ(command_lines(sessions[0]).back(), "QUIT") << c.title;
        std::string received = received_content(sessions[0]["messages"][0]);
        expect_well_formed(received);
        std::vector<std::string> copies = fetch_folder(account, "Sent");
        ASSERT_EQ(copies.size(), 1u) << c.title;
        expect_submitted(copies[0], received);

        Parsed parsed = parse_with_gmime(copies[0]);
        ASSERT_EQ(parsed.parts.size(), 1 + c.attachments.size()) << c.title;
        EXPECT_EQ(parsed.mime_type, c.attachments.empty() ? "text/plain" : "multipart/mixed");
        EXPECT_EQ(parsed.parts[0].encoding, c.encoding) << c.title;
        EXPECT_EQ(parsed.parts[0].content, normalized(c.body)) << c.title;
        for (std::size_t i = 0; i < c.attachments.size(); ++i) {
            const ParsedPart& part = parsed.parts[i + 1];
            EXPECT_EQ(part.filename, c.attachments[i].name);
            EXPECT_EQ(part.disposition, "attachment");
            EXPECT_EQ(part.encoding, "base64");
            EXPECT_EQ(part.content,
                std::string(c.attachments[i].data.begin(), c.attachments[i].data.end()));
        }
        if (c.attachments.size() == 2) {
            EXPECT_EQ(parsed.parts[1].mime_type, "application/pdf");
            EXPECT_EQ(parsed.parts[2].mime_type, "application/octet-stream");
        }
    }
}

TEST(SmtpSend, PopAccountsAndUnreachableImapKeepNoCopy)
{
    test_fixtures::RefusingPort closed;
    accounts::Account pop = account_for("tls", true, "pop");
    pop.protocol = "pop3";
    accounts::Account unreachable = account_for("tls", true, "unreachable");
    unreachable.imap.port = closed.port();
    for (const accounts::Account* account : { &pop, &unreachable }) {
        Result<SendResult> sent = send_mail(*account, simple_outgoing());
        ASSERT_TRUE(sent) << sent.error();
        std::vector<json> sessions = closed_sessions(logged_in_as(*account));
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0]["messages"].size(), 1u);
    }
    EXPECT_TRUE(fetch_folder(pop, "Sent").empty());
}

TEST(SmtpSend, FailuresBeforeAnyConnection)
{
    // Nothing listens here: a text other than the connection's shows that none was tried.
    test_fixtures::RefusingPort closed;
    struct Case {
        const char* title;
        const char* address;
        const char* to;
        bool encrypt;
        const char* error;
    };
    const Case cases[] = {
        { "address without @", "anna.example.com", "bob@example.org", false,
            "Missing domain or user" },
        { "address with bracket", "Anna <anna@example.com", "bob@example.org", false,
            "Unbalanced angle bracket" },
        { "bad user", "an na@example.com", "bob@example.org", false, "Invalid email user" },
        { "bad domain", "anna@exa_mple.com", "bob@example.org", false, "Invalid email domain" },
        { "bad to", "anna@example.com", "  Bob Beispiel ", false,
            "Ungültige Empfängeradresse:   Bob Beispiel " },
        { "empty to", "anna@example.com", "", false, "Ungültige Empfängeradresse: " },
        { "no key", "anna@example.com", "bob@example.org", true,
            "Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden" },
    };
    for (const Case& c : cases) {
        accounts::Account account;
        account.label = "Anna";
        account.address = c.address;
        account.smtp = { "127.0.0.1", closed.port(), false };
        Outgoing message = simple_outgoing();
        message.to = c.to;
        message.encrypt = c.encrypt;
        Result<SendResult> sent = send_mail(account, message);
        ASSERT_FALSE(sent) << c.title;
        EXPECT_EQ(sent.error(), c.error) << c.title;
    }
}

// A GnuPG home with one fresh key pair, removed (agent included) at the end.
class GpgHome {
public:
    GpgHome() { run("--quick-gen-key 'Empfänger <recipient@example.org>' default default never"); }
    ~GpgHome()
    {
        std::string kill = "gpgconf --homedir " + m_dir + " --kill all >/dev/null 2>&1";
        (void)std::system(kill.c_str());
    }
    std::string public_key() { return run("--armor --export recipient@example.org"); }
    std::string decrypt(const std::string& armored)
    {
        std::string file = m_temp.file("message.asc");
        test_fixtures::write_file(file, armored);
        return run("--decrypt " + file);
    }

private:
    std::string run(const std::string& arguments)
    {
        std::string command = "gpg --homedir " + m_dir
            + " --batch --quiet --pinentry-mode loopback --passphrase '' " + arguments
            + " 2>/dev/null";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        return out;
    }
    const test_fixtures::TempDir m_temp { "gpg" };
    const std::string m_dir = m_temp.path().string();
};

TEST(SmtpSend, EncryptedTextReadableByGnuPg)
{
    GpgHome gpg;
    accounts::Account account = account_for("tls", true);
    account.signature = "Jürg";
    Outgoing message = simple_outgoing();
    message.body = "Geheime Grüsse";
    message.encrypt = true;
    message.recipient_key = gpg.public_key();
    message.attachments = { { "plan.txt", "text/plain", { 'p', 'l', 'a', 'n' } } };
    Result<SendResult> sent = send_mail(account, message);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->encrypted);

    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    ASSERT_EQ(sessions.size(), 1u);
    std::string received = received_content(sessions[0]["messages"][0]);
    Parsed parsed = parse_with_gmime(received);
    EXPECT_EQ(parsed.subject, "Grüsse");
    EXPECT_EQ(parsed.mime_type, "multipart/mixed");
    ASSERT_EQ(parsed.parts.size(), 2u);
    EXPECT_EQ(parsed.parts[0].encoding, "7bit");
    EXPECT_EQ(parsed.parts[0].content.rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
    EXPECT_EQ(parsed.parts[1].content, "plan");
    EXPECT_EQ(gpg.decrypt(parsed.parts[0].content), "Geheime Grüsse\n\nJürg");

    std::vector<std::string> copies = fetch_folder(account, "Sent");
    ASSERT_EQ(copies.size(), 1u);
    expect_submitted(copies[0], received);
}

TEST(SmtpSend, RecipientKeyWithoutEncryptSendsInClear)
{
    accounts::Account account = account_for("tls", true);
    Outgoing message = simple_outgoing();
    message.recipient_key = "not even a key";
    Result<SendResult> sent = send_mail(account, message);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_FALSE(sent->encrypted);
    std::vector<json> sessions = closed_sessions(logged_in_as(account));
    // The line end is the one that closes DATA's last line.
    EXPECT_EQ(parse_with_gmime(received_content(sessions[0]["messages"][0])).parts[0].content,
        "Hallo Bob\r\n");
}

// A server that pushes a forged EHLO answer in clear behind its "220" to STARTTLS: the
// client must drop it and read the EHLO answer that comes inside TLS.
TEST(SmtpSend, StartTlsDropsWhatCameInClear)
{
    using namespace test_fixtures;
    ScriptedServer server(ServerMode::Plain,
        Script { send("220 localhost ESMTP"), expect("EHLO localhost"), send("250-localhost"),
            send("250 STARTTLS"), expect("STARTTLS"),
            send_raw("220 2.0.0 go ahead\r\n250-localhost\r\n250 AUTH LOGIN\r\n"), start_tls(),
            expect("EHLO localhost"), send("250-localhost"), send("250 AUTH PLAIN"),
            expect_prefix("AUTH PLAIN "), send("235 2.7.0 ok"), expect_prefix("MAIL FROM:"),
            send("550 5.7.1 stop here"), expect("QUIT"), send("221 2.0.0 bye"),
            close_connection() });
    accounts::Account account;
    account.label = "Anna";
    account.address = "anna@example.com";
    account.smtp = { "localhost", server.port(), false };
    account.auth = { "anna", "secret" };
    Result<SendResult> sent = send_mail(account, simple_outgoing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "permanent error (550): 5.7.1 stop here");
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// RFC 5321 4.5.3.1.5 allows 512 octets a reply line; a few KiB and a few hundred lines
// are taken, more is no SMTP server.
TEST(SmtpSend, OverlongRepliesFailWithinBoundedMemory)
{
    using namespace test_fixtures;
    using namespace std::chrono_literals;
    const Script refused_after_ehlo
        = { expect("EHLO localhost"), send("250-localhost"), send("250 AUTH PLAIN"),
              expect_prefix("AUTH PLAIN "), send("535 5.7.8 no"), expect("QUIT"), send("221 bye") };
    const auto then_refused = [&](Script greeting) {
        greeting.insert(greeting.end(), refused_after_ehlo.begin(), refused_after_ehlo.end());
        return greeting;
    };
    struct Case {
        const char* name;
        Script script;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "a reply line without end", { send_raw("220 "), send_repeated(std::string(1000, 'x')) },
            "SMTP reply line too long" },
        { "a reply line of 4097 bytes", { send("220 " + std::string(4093, 'x')) },
            "SMTP reply line too long" },
        { "a reply without a last line", { send_repeated("220-greeting\r\n") },
            "SMTP reply has too many lines" },
        { "a reply of 513 lines", { send_repeated("220-greeting\r\n", 512), send("220 ready") },
            "SMTP reply has too many lines" },
        { "a reply of 512 lines of 4096 bytes",
            then_refused({ send_repeated("220-" + std::string(4092, 'x') + "\r\n", 511),
                send("220 ready") }),
            "permanent error (535): 5.7.8 no" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(ServerMode::Tls, c.script);
        accounts::Account account;
        account.address = "anna@example.com";
        account.smtp = { "localhost", server.port(), true };
        account.auth = { "anna", "secret" };
        const BoundedOutcome outcome = run_bounded([&] {
            Result<SendResult> sent = send_mail(account, simple_outgoing());
            return sent ? std::string("sent") : sent.error();
        });
        EXPECT_EQ(outcome.text, c.error);
        EXPECT_LT(outcome.elapsed, 30s * slowdown);
        ASSERT_TRUE(server.wait());
    }
}

TEST(SmtpDraft, RecipientsSubjectAndTextOnly)
{
    accounts::Account account;
    account.label = " Anna Muster ";
    account.address = "anna@example.com";
    account.signature = "never in a draft";
    struct Case {
        const char* title;
        const char* to;
        std::vector<std::string> cc;
        std::vector<std::string> header_names; // empty: fails with `error`
        const char* error;
    };
    const std::vector<std::string> tail
        = { "MIME-Version", "Date", "Content-Type", "Content-Transfer-Encoding" };
    auto names = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        { "to and cc", " Bob <bob@example.org> ", { "carl@example.net", "nope" },
            names({ "From", "Subject", "To", "Cc" }), "" },
        { "to only", "bob@example.org", {}, names({ "From", "Subject", "To" }), "" },
        { "bad to, one cc", "Bob", { "x", "carl@example.net" }, names({ "From", "Subject", "Cc" }),
            "" },
        { "empty to", "", {}, {}, "missing destination address, invalid envelope" },
        { "nothing parses", "Bob <bob", { "carl" }, {},
            "missing destination address, invalid envelope" },
    };
    for (const Case& c : cases) {
        Result<std::string> draft = build_draft(account, c.to, c.cc, "Entwurf", "Text\nzwei");
        if (c.header_names.empty()) {
            ASSERT_FALSE(draft) << c.title;
            EXPECT_EQ(draft.error(), c.error) << c.title;
            continue;
        }
        ASSERT_TRUE(draft) << c.title << ": " << draft.error();
        expect_well_formed(*draft);
        Parsed parsed = parse_with_gmime(*draft);
        EXPECT_EQ(parsed.header_names, c.header_names) << c.title;
        EXPECT_EQ(parsed.subject, "Entwurf");
        EXPECT_EQ(parsed.parts.size(), 1u);
        EXPECT_EQ(parsed.parts[0].content, "Text\r\nzwei") << c.title;
        EXPECT_EQ(draft->find("never"), std::string::npos);
        // The label keeps its blanks (inside an encoded word).
        EXPECT_NE(draft->find("From: =?utf-8?B?IEFubmEgTXVzdGVyIA==?= <anna@example.com>"),
            std::string::npos);
    }
    account.address = "anna";
    Result<std::string> draft = build_draft(account, "bob@example.org", {}, "", "");
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(), "Missing domain or user");
}

}

TEST(SmtpBounds, SlowServersEndWithinTheirBounds)
{
    using namespace test_fixtures;
    using namespace std::chrono_literals;
    const Script ehlo = { send("220 localhost ESMTP"), expect("EHLO localhost") };
    const auto then = [](Script first, const Script& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    struct Case {
        const char* name;
        ServerMode mode;
        Script script;
        std::string error;
        std::chrono::milliseconds bound;
    };
    const std::string too_slow(tls::text_too_slow);
    const std::vector<Case> cases = {
        { "greeting dripped", ServerMode::Tls, { send_paced("220 localhost ESMTP\r\n", 1, 100ms) },
            too_slow, short_bounds.reply },
        { "greeting dripped in clear", ServerMode::Plain,
            { send_paced("220 localhost ESMTP\r\n", 1, 100ms) }, too_slow, short_bounds.reply },
        { "no answer to EHLO", ServerMode::Tls, ehlo, too_slow, short_bounds.reply },
        // Each line is complete at once and far from the most lines of a reply; only the
        // bound of the whole connection ends them.
        { "EHLO answer lines without end", ServerMode::Tls,
            then(ehlo, { send_every("250-localhost\r\n", 100ms) }), too_slow,
            short_bounds.operation },
        // A record header announcing 16 KiB after the answer to STARTTLS, then a byte now
        // and then: the handshake keeps its own text.
        { "STARTTLS handshake dripped", ServerMode::Plain,
            then(ehlo,
                { send("250-localhost"), send("250 STARTTLS"), expect("STARTTLS"),
                    send("220 2.0.0 go ahead"), send_raw(std::string("\x16\x03\x03\x40\x00", 5)),
                    send_every("x", 50ms) }),
            "WouldBlock hit during handshake", short_bounds.reply },
        { "answer to the message dripped", ServerMode::Tls,
            then(ehlo,
                { send("250-localhost"), send("250 AUTH PLAIN"), expect_prefix("AUTH PLAIN "),
                    send("235 2.7.0 ok"), expect_prefix("MAIL FROM:"), send("250 ok"),
                    expect_prefix("RCPT TO:"), send("250 ok"), expect("DATA"), send("354 go ahead"),
                    expect_prefix("From:"), expect_prefix("To:"), expect_prefix("Subject:"),
                    expect_prefix("MIME-Version"), expect_prefix("Date"),
                    expect_prefix("Content-Type"), expect_prefix("Content-Transfer-Encoding"),
                    expect(""), expect("Hallo Bob"), expect("."),
                    send_paced("250 2.0.0 queued\r\n", 1, 100ms) }),
            too_slow, short_bounds.reply },
    };
    tls::detail::ScopedBounds bounds(short_bounds);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto submit = [&](std::uint16_t port) {
            accounts::Account account;
            account.address = "anna@example.com";
            account.smtp = { "localhost", port, c.mode == ServerMode::Tls };
            account.auth = { "anna", "secret" };
            Result<SendResult> sent = send_mail(account, simple_outgoing());
            return sent ? std::string("sent") : sent.error();
        };
        // Closed without QUIT.
        for (const std::string& line :
            check_ends_within(c.mode, c.script, submit, c.error, c.bound))
            EXPECT_NE(line, "QUIT");
    }
}
