// Sending and drafts through `route`: submission to the loopback SMTP server (what it
// received, envelope and bytes), the copy in Dovecot's sent folder, encryption to a key the
// account route generated, and drafts appended over IMAP.

#include "mail_support.h"

#include "core/base64.h"
#include "core/message.h"
#include "support/mail_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

using nlohmann::json;
using router_test::answer_of;
using router_test::error_of;

// Runs the send and draft routes against loopback mail servers and checks both the route's answer
// and what arrived. SetUp stores account "a" for a mail user, and that user name links the parts:
// it picks out the SMTP sessions on disk and is the login for the IMAP folders. A message posted
// to the send route is read back from the server's session files by received_from, while folder
// reads mailboxes back through the inbox and message routes. The server writes its files
// independently of the test, so arrival is polled for and no order between sessions is assumed.
constexpr const char* sent_ok = R"({"encrypted":false,"ok":true})";

// One delivery as the server recorded it. The recipients come from the SMTP envelope, so Bcc
// addresses appear here although the headers omit them. The bytes are the decoded message, empty
// if its base64 could not be read.
struct Received {
    std::vector<std::string> recipients;
    std::string bytes;
};

/// The messages that the SMTP server received from `login`, once its sessions are closed.
std::vector<Received> received_from(const std::string& login, std::size_t expected)
{
    std::vector<Received> out;
    // At most 100 passes with 50 ms between them, so about 5 seconds of waiting before the failure
    // below. Each pass starts from an empty list, because it reads the session files again and
    // would otherwise count a message twice.
    for (int attempt = 0; attempt < 100; ++attempt) {
        out.clear();
        bool closed = true;
        for (const auto& entry :
            std::filesystem::directory_iterator(test_fixtures::smtp().sessions_dir)) {
            if (entry.path().extension() != ".json")
                continue;
            std::ifstream file(entry.path());
            // Parsing without exceptions turns incomplete JSON, such as a file still being
            // written, into a discarded value. The file is skipped in this pass and read again in
            // the next.
            const json session = json::parse(file, nullptr, false);
            if (session.is_discarded() || session["login"] != login)
                continue;
            // One open session of this login is enough to keep polling, since it may still gain
            // messages.
            closed = closed && session["closed"].get<bool>();
            for (const json& message : session["messages"]) {
                Result<std::vector<std::uint8_t>> bytes
                    = base64::decode(message["content"].get<std::string>());
                EXPECT_TRUE(bytes) << bytes.error();
                out.push_back({ message["rcpt_tos"].get<std::vector<std::string>>(),
                    bytes ? std::string(bytes->begin(), bytes->end()) : "" });
            }
        }
        // More messages than expected are returned too, so callers compare the exact count to
        // catch an extra one. With 0 expected, the first pass returns at once unless a session is
        // still open.
        if (closed && out.size() >= expected)
            return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the SMTP server did not receive " << expected << " message(s)";
    return out;
}

class SendRoutes : public mail_test::MailRouterTest {
protected:
    void SetUp() override
    {
        MailRouterTest::SetUp();
        m_user = new_user();
        accounts::Account account = imap_account("a", m_user);
        // The umlauts make the From header need encoding; the first test checks that the name
        // reads back unchanged.
        account.label = "Jürg Müller";
        account.smtp = { "localhost", test_fixtures::smtp().ports.at("tls"), true };
        add_account(account);
    }

    /// The single message received from this test's account.
    Received the_message()
    {
        // The size check is an EXPECT because ASSERT needs a function returning void. With no
        // message the caller gets an empty Received and fails on its own checks.
        std::vector<Received> all = received_from(m_user, 1);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Received {} : all.front();
    }

    /// What the account's IMAP server holds in `folder`, as opened messages.
    std::vector<message::MsgFull> folder(const std::string& name)
    {
        std::vector<message::MsgFull> out;
        for (const json& head : messages("/api/inbox?id=a&mailbox=" + name)) {
            // The body comes from opening each message by its uid. The listing's order is kept,
            // which puts the newest first, as the draft test relies on.
            Result<json> opened
                = call("GET", "/api/message?id=a&mailbox=" + name + "&uid=" + head["uid"].dump());
            EXPECT_TRUE(opened) << opened.error();
            // A message that cannot be opened is recorded as a failure and left out, so the result
            // can be shorter than the listing.
            if (!opened)
                continue;
            message::MsgFull message;
            message.subject = opened->at("message")["subject"];
            message.body = opened->at("message")["body"];
            out.push_back(std::move(message));
        }
        return out;
    }

    // Login for both servers; filtering by it keeps the sessions of other logins out of the
    // counts.
    std::string m_user;
};

TEST_F(SendRoutes, CcBccAndAnAttachmentReachTheServer)
{
    // Covers both list forms. The Cc text is split at commas and its blank part dropped. Of the
    // four Bcc elements only the first stays: 5 is no text, "" is empty and "kein-adresse" is no
    // address. The first attachment loses its data URI prefix, the second is dropped for the line
    // break in its base64. The text "true" is not the boolean, so the message goes out
    // unencrypted.
    const json body = {
        { "id", "a" },
        { "to", " Bob <bob@example.org> " },
        { "subject", "Grüsse" },
        { "body", "Hallo Bob" },
        { "cc", "carla@example.org, ,  dora@example.org" },
        { "bcc", json::array({ " geheim@example.org ", 5, "", "kein-adresse" }) },
        { "attachments",
            json::array({
                { { "name", "notiz.txt" }, { "contentType", "text/plain" },
                    { "base64", "data:text/plain;base64,SGFsbG8gV2VsdA==" } },
                { { "name", "kaputt.bin" }, { "base64", "SGFsbG8\nV2VsdA==" } },
            }) },
        { "encrypt", "true" },
    };
    EXPECT_EQ(answer_of(call("POST", "/api/send", body)), sent_ok);

    const Received received = the_message();
    // The envelope order is To, Cc, Bcc, with bare addresses: Bob's display name and the outer
    // spaces are gone.
    EXPECT_EQ(received.recipients,
        (std::vector<std::string> {
            "bob@example.org", "carla@example.org", "dora@example.org", "geheim@example.org" }));
    const std::string headers = mail_check::header_block(received.bytes);
    EXPECT_NE(headers.find("\r\nCc: carla@example.org, dora@example.org\r\n"), std::string::npos)
        << headers;
    // A Bcc recipient is reached through the envelope alone, so neither the address nor a Bcc
    // header may be visible to the others.
    EXPECT_EQ(headers.find("geheim"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Bcc"), std::string::npos) << headers;

    // An empty account is enough here, since opening a plain message needs no key.
    const Result<message::MsgFull> parsed = message::build_msg_full({}, 1,
        std::span(
            reinterpret_cast<const std::uint8_t*>(received.bytes.data()), received.bytes.size()));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->from, "Jürg Müller <" + m_user + "@localhost>");
    EXPECT_EQ(parsed->to, "Bob <bob@example.org>");
    EXPECT_EQ(parsed->subject, "Grüsse");
    ASSERT_EQ(parsed->attachments.size(), 1u);
    EXPECT_EQ(parsed->attachments[0].name, "notiz.txt");
    // The 16 base64 characters are 4 groups of 3 bytes, less 2 for the padding: 12 - 2 = 10.
    EXPECT_EQ(parsed->attachments[0].size, 10u);

    // The IMAP account keeps the submitted message in its sent folder, without Bcc.
    const std::vector<message::MsgFull> sent = folder("Sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subject, "Grüsse");
}

TEST_F(SendRoutes, EncryptedToAKeyTheAccountRouteMade)
{
    // This account goes through the route so that generatePgp takes effect. It logs in as m_user
    // like account "a", which is why the_message finds what it sends. The "x" account is not
    // stored and only lends its IMAP port.
    const json form = {
        { "label", "Schlüssel" },
        { "address", m_user + "@localhost" },
        { "imap", { { "host", "localhost" }, { "port", imap_account("x", m_user).imap.port } } },
        { "smtp",
            { { "host", "localhost" }, { "port", test_fixtures::smtp().ports.at("tls") },
                { "secure", true } } },
        { "auth", { { "user", m_user }, { "pass", test_fixtures::dovecot().password } } },
        { "generatePgp", true },
    };
    Result<json> made = call("POST", "/api/accounts", form);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->at("account")["hasPgp"].get<bool>());
    const std::string id = made->at("account")["id"];
    accounts::Account account;
    {
        // hasPgp tells only that a key exists, so the key is read from the session's store. The
        // lock is held while the account is copied, and the copy stays usable after its release.
        std::lock_guard lock(m_state->session_lock);
        account = *accounts::get_account(m_state->session->store, id);
    }
    ASSERT_TRUE(account.pgp);

    // The account's own public key serves as the recipient key, so the same account can decrypt
    // the message below.
    EXPECT_EQ(answer_of(call("POST", "/api/send",
                  json { { "id", id }, { "to", "bob@example.org" }, { "subject", "Geheim" },
                      { "body", "Nur für dich" }, { "encrypt", true },
                      { "recipientPublicKeyArmored", account.pgp->publicKeyArmored } })),
        R"({"encrypted":true,"ok":true})");
    const Received received = the_message();
    // The searched text stops before the "ü", which a transfer encoding could write differently
    // and so hide a match.
    EXPECT_EQ(received.bytes.find("Nur f"), std::string::npos);
    EXPECT_NE(received.bytes.find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
    // Unlike in the plain tests the full account is passed, because decrypting needs its private
    // key.
    const Result<message::MsgFull> opened = message::build_msg_full(account, 1,
        std::span(
            reinterpret_cast<const std::uint8_t*>(received.bytes.data()), received.bytes.size()));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->encrypted);
    EXPECT_EQ(opened->body, "Nur für dich");
}

TEST_F(SendRoutes, EncryptReadsOnlyTheLiteralTrue)
{
    const std::string no_key
        = "error: Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden";
    struct Case {
        const char* fields; // besides id, to and body
        std::string answer; // empty: the OpenPGP layer's own error
    };
    // With encrypt true, an absent, null, empty or non-text key counts as no key, while three
    // spaces pass that check and fail later in the OpenPGP layer. With 1, "true" or false the
    // message goes out unencrypted, and an unusable key beside it does no harm.
    const Case cases[] = {
        { R"("encrypt":true)", no_key },
        { R"("encrypt":true,"recipientPublicKeyArmored":null)", no_key },
        { R"("encrypt":true,"recipientPublicKeyArmored":"")", no_key },
        { R"("encrypt":true,"recipientPublicKeyArmored":7)", no_key },
        { R"("encrypt":true,"recipientPublicKeyArmored":"   ")", "" },
        { R"("encrypt":1,"recipientPublicKeyArmored":"kein Schlüssel")", sent_ok },
        { R"("encrypt":"true")", sent_ok },
        { R"("encrypt":false,"recipientPublicKeyArmored":"kein Schlüssel")", sent_ok },
    };
    for (const Case& c : cases) {
        const std::string body
            = std::string(R"({"id":"a","to":"bob@example.org","body":"x",)") + c.fields + "}";
        // c_str() selects the call overload that parses JSON text; a std::string would turn into a
        // single JSON string value.
        const std::string answer = answer_of(call("POST", "/api/send", body.c_str()));
        if (!c.answer.empty())
            EXPECT_EQ(answer, c.answer) << body;
        else
            EXPECT_TRUE(answer.rfind("error: ", 0) == 0 && answer != no_key)
                << body << ": " << answer;
    }
    // Three of the eight cases succeed, and the five refused ones must not have submitted
    // anything.
    EXPECT_EQ(received_from(m_user, 3).size(), 3u);
}

TEST_F(SendRoutes, RecipientAndAccountChecks)
{
    struct Case {
        const char* body;
        const char* answer;
    };
    // To takes exactly one address: the spaces and tab around it are removed, but a list of two is
    // refused. The error repeats the text untrimmed, and a missing or non-text value shows as
    // empty. The body that is a bare string has neither id nor recipient yet answers "Konto
    // unbekannt", so the account is checked before the recipient.
    const Case cases[] = {
        { R"({"id":"a"})", "error: Ungültige Empfängeradresse: " },
        { R"({"id":"a","to":5})", "error: Ungültige Empfängeradresse: " },
        { R"({"id":"a","to":" kaputt "})", "error: Ungültige Empfängeradresse:  kaputt " },
        { R"({"id":"a","to":"a@b.org, c@d.org"})",
            "error: Ungültige Empfängeradresse: a@b.org, c@d.org" },
        { R"({"id":"x","to":"bob@example.org"})", "error: Konto unbekannt" },
        { R"("bob@example.org")", "error: Konto unbekannt" },
        { R"({"id":"a","to":"  bob@example.org\t"})", sent_ok },
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer_of(call("POST", "/api/send", c.body)), c.answer) << c.body;
    // Only the last case has both a known account and a valid recipient.
    EXPECT_EQ(received_from(m_user, 1).size(), 1u);

    // Locking closes the session, so the id and address that just worked are refused.
    ASSERT_TRUE(call("POST", "/api/lock"));
    EXPECT_EQ(
        error_of(call("POST", "/api/send", R"({"id":"a","to":"bob@example.org"})")), "locked");
    EXPECT_EQ(error_of(call("POST", "/api/draft/save", R"({"id":"a"})")), "locked");
}

TEST_F(SendRoutes, AttachmentElementsThatBreakARuleAreDropped)
{
    // Four of the eleven elements survive. Empty data and an empty name are allowed, and an empty
    // or missing type becomes application/octet-stream. Dropped are base64 with a line break,
    // without padding or with leftover bits set ("AAF=" ends in 01, "AAE=" in 00), a name or data
    // that is no text, and an element that is no object. In the last one the comma inside the URI
    // parameters does not end the prefix, and the given contentType wins over the URI's.
    const json body = {
        { "id", "a" },
        { "to", "bob@example.org" },
        { "attachments", json::parse(R"([
                {"name":"leer.txt","contentType":"text/plain","base64":"data:text/plain;base64,"},
                {"name":"","contentType":"","base64":"AAE="},
                {"name":"roh","base64":"/w=="},
                {"name":"zeile","base64":"AAAA\r\nAAAA"},
                {"name":"ohne-gleich","base64":"AAE"},
                {"name":"bits","base64":"AAF="},
                {"name":5,"base64":"AAE="},
                {"base64":"AAE="},
                {"name":"kein-text","base64":["AAE="]},
                "AAE=",
                {"name":"uri","contentType":"image/gif","base64":"data:image/png;x=a,b;base64,R0lG"}
            ])") },
    };
    EXPECT_EQ(answer_of(call("POST", "/api/send", body)), sent_ok);
    const Received received = the_message();
    const Result<message::MsgFull> parsed = message::build_msg_full({}, 1,
        std::span(
            reinterpret_cast<const std::uint8_t*>(received.bytes.data()), received.bytes.size()));
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> kept;
    for (const message::Attachment& attachment : parsed->attachments)
        kept.push_back(attachment.name + "|" + attachment.content_type + "|"
            + std::to_string(attachment.size));
    EXPECT_EQ(kept,
        (std::vector<std::string> { "leer.txt|text/plain|0", "|application/octet-stream|2",
            "roh|application/octet-stream|1", "uri|image/gif|3" }));

    // Attachments that are no list send the message without any.
    for (const char* attachments : { R"({"name":"a","base64":"AAE="})", R"("AAE=")", "null" }) {
        json plain = { { "id", "a" }, { "to", "bob@example.org" } };
        plain["attachments"] = json::parse(attachments);
        EXPECT_EQ(answer_of(call("POST", "/api/send", plain)), sent_ok) << attachments;
    }
    // Four messages are the first one plus the three from the loop. They come in no fixed order,
    // so the one with attachments is recognised by its bytes.
    for (const Received& message : received_from(m_user, 4)) {
        if (message.bytes != received.bytes) {
            EXPECT_EQ(mail_check::header_block(message.bytes).find("multipart"), std::string::npos);
        }
    }
}

TEST_F(SendRoutes, DraftsGoToTheDraftsFolderOfImapAccounts)
{
    // Encryption and attachments are asked for here but have no effect on a draft; the raw checks
    // below confirm it.
    EXPECT_EQ(
        answer_of(call("POST", "/api/draft/save",
            json { { "id", "a" }, { "to", "Bob <bob@example.org>" },
                { "cc", json::array({ "carla@example.org", "  " }) },
                { "bcc", "geheim@example.org" }, { "subject", "Entwurf" },
                { "body", "Noch nicht fertig" }, { "encrypt", true },
                { "attachments", json::array({ { { "name", "a" }, { "base64", "AAE=" } } }) } })),
        R"({"folder":"Drafts","ok":true})");
    // Only Cc left: still a draft. Neither To nor Cc: the builder refuses it.
    EXPECT_EQ(answer_of(call("POST", "/api/draft/save",
                  R"({"id":"a","to":"kaputt","cc":"dora@example.org","subject":"Zwei"})")),
        R"({"folder":"Drafts","ok":true})");
    // The send route refuses "kaputt" by name, but a draft just leaves it out. The blank Cc goes
    // too, so no recipient is left.
    EXPECT_EQ(answer_of(call("POST", "/api/draft/save", R"({"id":"a","to":"kaputt","cc":[" "]})")),
        "error: missing destination address, invalid envelope");

    const std::vector<message::MsgFull> drafts = folder("Drafts");
    ASSERT_EQ(drafts.size(), 2u);
    // Newest first, so the draft saved first is at index 1.
    EXPECT_EQ(drafts[1].subject, "Entwurf");
    EXPECT_EQ(drafts[1].body, "Noch nicht fertig");
    // Uid 1 is that same first draft. Its raw bytes are needed because folder keeps only subject
    // and body.
    Result<std::vector<std::uint8_t>> raw
        = message::fetch_raw(imap_account("a", m_user), "Drafts", 1);
    ASSERT_TRUE(raw) << raw.error();
    const std::string draft(raw->begin(), raw->end());
    EXPECT_EQ(draft.find("geheim"), std::string::npos) << draft;
    EXPECT_EQ(draft.find("multipart"), std::string::npos) << draft;
    EXPECT_EQ(draft.find("PGP"), std::string::npos) << draft;
    EXPECT_NE(draft.find("\r\nCc: carla@example.org\r\n"), std::string::npos) << draft;
    // Saving a draft must not submit it.
    EXPECT_EQ(received_from(m_user, 0).size(), 0u);

    // POP3 accounts have no drafts; a protocol that only differs in case is IMAP.
    add_account(pop3_account("pop", new_user("pop")));
    EXPECT_EQ(error_of(call("POST", "/api/draft/save", R"({"id":"pop","to":"bob@example.org"})")),
        "Entwürfe gibt es nur bei IMAP-Konten");
    // This account shares the mailbox of "a", so its draft lands in the same folder, after the
    // count of 2 was checked.
    accounts::Account upper = imap_account("upper", m_user);
    upper.protocol = "POP3";
    add_account(upper);
    EXPECT_EQ(
        answer_of(call("POST", "/api/draft/save", R"({"id":"upper","to":"bob@example.org"})")),
        R"({"folder":"Drafts","ok":true})");
}

}
