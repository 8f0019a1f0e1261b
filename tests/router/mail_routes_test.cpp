// Folders, message lists, the unified inbox, search, opening a message and the new-mail
// counts, through `route` against the loopback Dovecot (IMAP, and POP3 into the local store).

#include "mail_support.h"

#include "core/localstore.h"
#include "router/session.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fx = test_fixtures;
using nlohmann::json;
using router_test::answer_of;
using router_test::error_of;

class MailRoutes : public mail_test::MailRouterTest {
protected:
    std::vector<std::string> keys_of(const json& object)
    {
        std::vector<std::string> keys;
        for (const auto& item : object.items())
            keys.push_back(item.key());
        return keys;
    }

    std::uint64_t unseen_of(const std::string& id)
    {
        Result<json> answer = call("GET", "/api/newmail");
        EXPECT_TRUE(answer) << answer.error();
        return answer ? answer->at("perAccount").at(id).get<std::uint64_t>() : 0;
    }
};

TEST_F(MailRoutes, WithoutASessionEveryRouteAnswersLocked)
{
    ASSERT_TRUE(call("POST", "/api/lock"));
    for (const char* path : { "/api/mailboxes?id=a", "/api/inbox?id=a", "/api/unified",
             "/api/search?id=a&q=%20", "/api/message?id=a&uid=x", "/api/newmail" })
        EXPECT_EQ(error_of(call("GET", path)), "locked") << path;
}

TEST_F(MailRoutes, UnknownAccountsComeBeforeEveryOtherCheck)
{
    add_account(dead_account("dead"));
    for (const char* path : { "/api/mailboxes", "/api/mailboxes?id=", "/api/inbox?id=x&limit=q",
             "/api/search?id=x&q=%20", "/api/search?id=__all__&q=a", "/api/message?id=x&uid=-1",
             "/api/message?uid=1", "/api/inbox?id=DEAD" })
        EXPECT_EQ(error_of(call("GET", path)), "Konto unbekannt") << path;
}

TEST_F(MailRoutes, FolderListOfImapAndPop3Accounts)
{
    const std::string user = new_user();
    seed_many(user, "Projekte", { mail_test::message("a@example.org", "x", "y") });
    add_account(imap_account("imap", user));
    add_account(pop3_account("pop", new_user("pop")));

    Result<json> imap = call("GET", "/api/mailboxes?id=imap");
    ASSERT_TRUE(imap) << imap.error();
    std::vector<std::string> rows;
    for (const json& entry : imap->at("mailboxes")) {
        EXPECT_EQ(keys_of(entry), (std::vector<std::string> { "name", "path", "specialUse" }));
        EXPECT_EQ(entry["name"], entry["path"]);
        rows.push_back(entry["path"].get<std::string>() + "="
            + (entry["specialUse"].is_null() ? "null" : entry["specialUse"].get<std::string>()));
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows,
        (std::vector<std::string> { "Archive=\\Archive", "Drafts=\\Drafts", "INBOX=\\Inbox",
            "Junk=\\Junk", "Projekte=null", "Sent=\\Sent", "Trash=\\Trash" }));

    // The POP3 account has its one local folder; its servers (none listening) are not asked.
    EXPECT_EQ(answer_of(call("GET", "/api/mailboxes?id=pop&mailbox=x")),
        R"({"mailboxes":[{"name":"Posteingang","path":"INBOX","specialUse":"\\Inbox"}]})");

    const std::string error = error_of(call("GET", "/api/mailboxes?id=dead"));
    EXPECT_EQ(error, "Konto unbekannt");
}

TEST_F(MailRoutes, FolderNamesAndRolesAsTheServerListsThem)
{
    // A role the client does not know and a name that is no UTF-8, which the answer carries
    // with U+FFFD (Dovecot refuses to create such a folder, a scripted server shows it).
    fx::Script script = { fx::send("* OK ready"), fx::expect("a1 LOGIN \"u\" \"p\""),
        fx::reply_tagged("OK"), fx::expect("a2 LIST \"\" *"),
        fx::send_raw("* LIST (\\HasNoChildren) \"/\" \"Ablage\"\r\n"
                     "* LIST (\\Important) \"/\" \"Wichtig\"\r\n"
                     "* LIST () \"/\" {5}\r\nA\xff\xfe\x42\x43\r\n"
                     "* LIST (\\Sent) \"/\" \"Gesendet\"\r\n"),
        fx::reply_tagged("OK"), fx::expect("a3 LOGOUT"), fx::reply_tagged("OK") };
    fx::ScriptedServer server(fx::ServerMode::Tls, script);
    accounts::Account account = imap_account("s", "u");
    account.imap.port = server.port();
    account.auth = { "u", "p" };
    add_account(account);
    EXPECT_EQ(answer_of(call("GET", "/api/mailboxes?id=s")),
        "{\"mailboxes\":[{\"name\":\"Ablage\",\"path\":\"Ablage\",\"specialUse\":null},"
        "{\"name\":\"Wichtig\",\"path\":\"Wichtig\",\"specialUse\":null},"
        "{\"name\":\"A\xEF\xBF\xBD\xEF\xBF\xBD"
        "BC\",\"path\":\"A\xEF\xBF\xBD\xEF\xBF\xBD"
        "BC\",\"specialUse\":null},"
        "{\"name\":\"Gesendet\",\"path\":\"Gesendet\",\"specialUse\":\"\\\\Sent\"}]}");
    ASSERT_TRUE(server.wait());
}

TEST_F(MailRoutes, FolderPagesWithTheClampedLimit)
{
    const std::string user = new_user();
    seed_many(user, "INBOX", mail_test::numbered_messages(505));
    add_account(imap_account("a", user));

    struct Case {
        const char* limit;
        std::size_t count;
    };
    const Case cases[] = {
        { "", 40 },
        { "&limit=", 40 },
        { "&limit=5", 10 },
        { "&limit=10", 10 },
        { "&limit=11", 11 },
        { "&limit=500", 500 },
        { "&limit=501", 500 },
        { "&limit=18446744073709551615", 500 },
        { "&limit=18446744073709551616", 40 },
        { "&limit=%2B60", 60 },
        { "&limit=+60", 40 },
        { "&limit=%2060", 40 },
        { "&limit=-60", 40 },
        { "&limit=6.0", 40 },
        { "&limit=zehn", 40 },
        { "&limit=80&limit=12", 12 },
    };
    for (const Case& c : cases) {
        const json list = messages(std::string("/api/inbox?id=a") + c.limit);
        ASSERT_EQ(list.size(), c.count) << c.limit;
        EXPECT_EQ(list.front()["uid"], 505) << c.limit;
        EXPECT_EQ(list.back()["uid"], 505 - c.count + 1) << c.limit;
    }
}

TEST_F(MailRoutes, ImapListEntriesAreMsgHeads)
{
    const std::string user = new_user();
    seed(user, "INBOX", mail_test::message("Anna Müller <anna@example.org>", "Grüsse", "x"));
    seed(user, "INBOX", mail_test::message("bert@example.org", "Zwei", "y"));
    seed_many(user, "Projekte", { mail_test::message("c@example.org", "Im Ordner", "z") });
    seed(user, "INBOX",
        mail_test::message("d@example.org", std::string("Kaputt \xff\xfe Ende"), "w"));
    add_account(imap_account("a", user));
    ASSERT_TRUE(call("POST", "/api/message/star", R"({"id":"a","mailbox":"INBOX","uid":2})"));
    ASSERT_TRUE(call(
        "POST", "/api/message/label", R"({"id":"a","mailbox":"INBOX","uid":2,"label":"Wichtig"})"));

    EXPECT_EQ(answer_of(call("GET", "/api/inbox?id=a&mailbox=")),
        "{\"messages\":["
        "{\"answered\":false,\"date\":\"Mon, 1 Jan 2024 10:00:00 +0100\",\"flagged\":false,"
        "\"from\":\"d@example.org\",\"from_email\":\"d@example.org\",\"keywords\":[],"
        "\"seen\":false,\"subject\":\"Kaputt \xEF\xBF\xBD\xEF\xBF\xBD Ende\",\"uid\":3},"
        "{\"answered\":false,\"date\":\"Mon, 1 Jan 2024 10:00:00 +0100\",\"flagged\":true,"
        "\"from\":\"bert@example.org\",\"from_email\":\"bert@example.org\","
        "\"keywords\":[\"Wichtig\"],\"seen\":false,\"subject\":\"Zwei\",\"uid\":2},"
        "{\"answered\":false,\"date\":\"Mon, 1 Jan 2024 10:00:00 +0100\",\"flagged\":false,"
        "\"from\":\"Anna Müller\",\"from_email\":\"anna@example.org\",\"keywords\":[],"
        "\"seen\":false,\"subject\":\"Grüsse\",\"uid\":1}]}");
    EXPECT_EQ(
        uids(messages("/api/inbox?id=a&mailbox=Projekte")), (std::vector<std::uint64_t> { 1 }));

    const std::string missing = error_of(call("GET", "/api/inbox?id=a&mailbox=Nirgends"));
    EXPECT_EQ(missing.rfind("No Response: ", 0), 0u) << missing;
    // Folder names reach the server as quoted strings, which cannot hold these.
    EXPECT_EQ(error_of(call("GET", "/api/inbox?id=a&mailbox=IN%00BOX")),
        "Invalid character in input: '\\0'");
    EXPECT_EQ(error_of(call("GET", "/api/search?id=a&q=x&mailbox=IN%0ABOX")),
        "Invalid character in input: '\\n'");
    EXPECT_EQ(error_of(call("GET", "/api/message?id=a&uid=1&mailbox=IN%0D%0AX%20LOGOUT")),
        "Invalid character in input: '\\r'");
}

TEST_F(MailRoutes, ImapHeadsAreDecodedInListsSearchAndTheUnifiedInbox)
{
    const std::string user = new_user();
    seed(user, "INBOX",
        mail_test::message("=?utf-8?q?Hans_M=C3=BCller?= <hans@example.org>",
            "=?utf-8?q?T=C3=A4gliche?= Zusammenfassung", "Bericht"));
    seed(user, "INBOX",
        mail_test::message("=?iso-8859-1?b?SvxyZw==?= <juerg@example.org>",
            "=?UTF-8?B?R3LDvMOfZSBhdXMgWsO8cmljaA==?=", "Gruss"));
    // Folded between two words; a name that decodes to nothing.
    seed(user, "INBOX",
        mail_test::message("=?utf-8?q?"
                           "?= <leer@example.org>",
            "=?utf-8?q?Wochen=C3=BCbersicht?=\r\n =?utf-8?q?_Projekt?=", "Plan"));
    // Raw UTF-8 as it stands (Dovecot itself folds runs of blanks), encoded-word marks in the
    // address untouched.
    seed(user, "INBOX",
        mail_test::message("Zoë Brändli <zoe=?x?=@example.org>", "Grüße ganz =? roh", "roh"));
    add_account(imap_account("a", user));

    struct Row {
        std::uint64_t uid;
        const char* from;
        const char* from_email;
        const char* subject;
    };
    const std::vector<Row> rows = {
        { 4, "Zoë Brändli", "zoe=?x?=@example.org", "Grüße ganz =? roh" },
        { 3, "leer@example.org", "leer@example.org", "Wochenübersicht Projekt" },
        { 2, "Jürg", "juerg@example.org", "Grüße aus Zürich" },
        { 1, "Hans Müller", "hans@example.org", "Tägliche Zusammenfassung" },
    };
    auto expect_rows = [&](const json& list, const char* address_key, std::vector<Row> expected) {
        ASSERT_EQ(list.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i].uid);
            EXPECT_EQ(list[i]["uid"], expected[i].uid);
            EXPECT_EQ(list[i]["from"], expected[i].from);
            EXPECT_EQ(list[i][address_key], expected[i].from_email);
            EXPECT_EQ(list[i]["subject"], expected[i].subject);
            EXPECT_EQ(list[i]["date"], "Mon, 1 Jan 2024 10:00:00 +0100");
        }
    };
    {
        SCOPED_TRACE("folder list");
        expect_rows(messages("/api/inbox?id=a"), "from_email", rows);
    }
    {
        SCOPED_TRACE("unified inbox");
        expect_rows(messages("/api/unified"), "fromEmail", rows);
    }
    {
        SCOPED_TRACE("search hits");
        // Dovecot searches the decoded header texts.
        expect_rows(messages("/api/search?id=a&q=Zusammenfassung"), "from_email", { rows[3] });
        expect_rows(messages("/api/search?id=a&q=Z%C3%BCrich"), "from_email", { rows[2] });
    }
}

TEST_F(MailRoutes, Pop3ListIsTheLocalStoreNewestFirst)
{
    const std::string user = new_user();
    seed_many(user, "INBOX", mail_test::numbered_messages(12));
    add_account(pop3_account("pop", user));
    EXPECT_EQ(messages("/api/inbox?id=pop").size(), 0u);
    ASSERT_EQ(sync("pop"), 12u);

    // Neither `mailbox` nor `limit` is read.
    const json list = messages("/api/inbox?id=pop&limit=10&mailbox=Sent");
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list.front().dump(),
        R"({"answered":false,"date":"2024-01-01T10:00:00+01:00","flagged":false,"from":"Absender 12","fromEmail":"","seen":false,"subject":"Nachricht 12","uid":11})");
    EXPECT_EQ(list.back()["uid"], 0);
}

TEST_F(MailRoutes, UnifiedInboxVisitsEveryAccountInStoreOrder)
{
    EXPECT_EQ(answer_of(call("GET", "/api/unified")), R"({"messages":[]})");

    const std::string imap_user = new_user("imap");
    const std::string pop_user = new_user("pop");
    seed_many(imap_user, "INBOX", mail_test::numbered_messages(20));
    seed_many(pop_user, "INBOX", mail_test::numbered_messages(20, 101));
    add_account(pop3_account("pop", pop_user));
    add_account(dead_account("dead"));
    add_account(imap_account("imap", imap_user));
    ASSERT_EQ(sync("pop"), 20u);

    const json rows = messages("/api/unified");
    ASSERT_EQ(rows.size(), 30u);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t num = 19; num >= 5; --num)
        expected.push_back(num);
    for (std::uint64_t uid = 20; uid >= 6; --uid)
        expected.push_back(uid);
    EXPECT_EQ(uids(rows), expected);
    EXPECT_EQ(rows[0].dump(),
        R"({"acct":"pop","acctLabel":"Konto pop","date":"2024-01-01T10:00:00+01:00","flagged":false,"from":"Absender 120","fromEmail":"","mailbox":"INBOX","seen":false,"subject":"Nachricht 120","uid":19})");
    EXPECT_EQ(rows[15].dump(),
        R"({"acct":"imap","acctLabel":"Konto imap","date":"Mon, 1 Jan 2024 10:00:00 +0100","flagged":false,"from":"Absender 20","fromEmail":"a20@example.org","mailbox":"INBOX","seen":false,"subject":"Nachricht 20","uid":20})");
}

TEST_F(MailRoutes, SearchPop3HeadsAndImapText)
{
    const std::string pop_user = new_user("pop");
    seed(pop_user, "INBOX", mail_test::message("Anna Müller <anna@example.org>", "Termin", "x"));
    seed(pop_user, "INBOX", mail_test::message("bert@example.org", "Bericht von müller", "y"));
    seed(pop_user, "INBOX", mail_test::message("carla@example.org", "Anderes", "müller"));
    seed(pop_user, "INBOX", mail_test::message("Müller AG <ag@example.org>", "Rechnung", "z"));
    add_account(pop3_account("pop", pop_user));
    ASSERT_EQ(sync("pop"), 4u);

    struct Case {
        const char* query;
        std::vector<std::uint64_t> uids;
    };
    const Case cases[] = {
        // From and subject, never the text; capitals and the umlaut fold.
        { "q=M%C3%9CLLER", { 3, 1, 0 } },
        { "q=m%C3%BCller%20", { 3 } },
        { "q=%20m%C3%BCller", { 1, 0 } },
        { "q=rechnung", { 3 } },
        { "q=anderes&mailbox=Nirgends", { 2 } },
        { "q=xyz", {} },
        { "q=%20%E3%80%80", {} },
        { "", {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(uids(messages(std::string("/api/search?id=pop&") + c.query)), c.uids) << c.query;
    const json hit = messages("/api/search?id=pop&q=termin");
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].dump(),
        R"({"date":"2024-01-01T10:00:00+01:00","flagged":false,"from":"Anna Müller","fromEmail":"","seen":false,"subject":"Termin","uid":0})");

    const std::string imap_user = new_user("imap");
    seed(imap_user, "INBOX", mail_test::message("a@example.org", "Eins", "wir sagen hallo"));
    seed(imap_user, "INBOX", mail_test::message("b@example.org", "Zwei", "nichts davon"));
    seed(imap_user, "INBOX", mail_test::message("c@example.org", "Drei", "sagen hallo zwei"));
    seed_many(
        imap_user, "Projekte", { mail_test::message("d@example.org", "Vier", "sagen hallo") });
    add_account(imap_account("imap", imap_user));
    // The quote becomes a blank inside the one quoted search string.
    EXPECT_EQ(uids(messages("/api/search?id=imap&q=sagen%22hallo")),
        (std::vector<std::uint64_t> { 3, 1 }));
    EXPECT_EQ(uids(messages("/api/search?id=imap&q=sagen%22hallo&mailbox=Projekte")),
        (std::vector<std::uint64_t> { 1 }));
    const std::string refused = error_of(call("GET", "/api/search?id=imap&q=a%0D%0AX%20LOGOUT"));
    EXPECT_EQ(refused, "Invalid character in input: '\\r'");
    const json head = messages("/api/search?id=imap&q=nichts");
    ASSERT_EQ(head.size(), 1u);
    EXPECT_TRUE(head[0].contains("from_email") && head[0].contains("answered"));

    // A blank text answers at once, even for an account whose server is gone.
    add_account(dead_account("dead"));
    EXPECT_EQ(answer_of(call("GET", "/api/search?id=dead&q=+%09")), R"({"messages":[]})");
    EXPECT_FALSE(call("GET", "/api/search?id=dead&q=x"));
}

TEST_F(MailRoutes, OpeningAnImapMessageMarksItSeen)
{
    const std::string user = new_user();
    seed(user, "INBOX",
        mail_test::message("Anna Müller <anna@example.org>", "Grüsse", "Hallo zusammen",
            "Cc: Bert <bert@example.org>\r\n"));
    seed_many(user, "Projekte", { mail_test::message("b@example.org", "Im Ordner", "Text") });
    add_account(imap_account("a", user));

    struct Case {
        const char* query;
        const char* error; // nullptr: opens uid 1
    };
    const Case cases[] = {
        { "uid=1", nullptr },
        { "uid=%2B1", nullptr },
        { "uid=0001&mailbox=", nullptr },
        { "uid=+1", "uid ungültig" },
        { "uid=-1", "uid ungültig" },
        { "uid=eins", "uid ungültig" },
        { "uid=4294967296", "uid ungültig" },
        { "uid=1.0", "uid ungültig" },
        { "uid=", "uid ungültig" },
        { "mailbox=INBOX", "uid ungültig" },
        { "uid=2", "Nachricht nicht gefunden" },
        { "uid=4294967295", "Nachricht nicht gefunden" },
    };
    for (const Case& c : cases) {
        Result<json> answer = call("GET", std::string("/api/message?id=a&") + c.query);
        if (c.error) {
            EXPECT_EQ(error_of(answer), c.error) << c.query;
            continue;
        }
        ASSERT_TRUE(answer) << c.query << ": " << answer.error();
        EXPECT_EQ(answer->at("message").dump(),
            R"({"attachments":[],"body":"Hallo zusammen\r\n","date":"2024-01-01T10:00:00+01:00","encrypted":false,"from":"Anna Müller <anna@example.org>","html":"Hallo zusammen<br>","recipients":"leser@example.org, bert@example.org","subject":"Grüsse","to":"Leser <leser@example.org>","uid":1})")
            << c.query;
    }
    EXPECT_TRUE(messages("/api/inbox?id=a")[0]["seen"].get<bool>());
    EXPECT_FALSE(messages("/api/inbox?id=a&mailbox=Projekte")[0]["seen"].get<bool>());
    Result<json> other = call("GET", "/api/message?id=a&uid=1&mailbox=Projekte");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->at("message")["subject"], "Im Ordner");
}

TEST_F(MailRoutes, OpeningAPop3MessageReadsTheLocalStore)
{
    const std::string user = new_user();
    seed(user, "INBOX", mail_test::message("a@example.org", "Eins", "erster Text"));
    seed(user, "INBOX", mail_test::message("b@example.org", "Zwei", "zweiter Text"));
    seed(user, "INBOX", mail_test::message("c@example.org", "Drei", "dritter Text"));
    add_account(pop3_account("pop", user));
    ASSERT_EQ(sync("pop"), 3u);
    EXPECT_EQ(unseen_of("pop"), 3u);

    for (int round = 0; round < 2; ++round) {
        Result<json> opened = call("GET", "/api/message?id=pop&uid=%2B1&mailbox=Nirgends");
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->at("message")["body"], "zweiter Text\r\n");
        EXPECT_EQ(opened->at("message")["uid"], 1);
        EXPECT_EQ(unseen_of("pop"), 2u);
    }
    EXPECT_EQ(
        error_of(call("GET", "/api/message?id=pop&uid=7")), "Lokale Nachricht nicht gefunden");
    EXPECT_EQ(error_of(call("GET", "/api/message?id=pop&uid=x")), "uid ungültig");
    EXPECT_EQ(unseen_of("pop"), 2u);
    const json list = messages("/api/inbox?id=pop");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["uid"], 1);
    EXPECT_TRUE(list[1]["seen"].get<bool>());
}

TEST_F(MailRoutes, NewMailCountsEveryAccount)
{
    EXPECT_EQ(answer_of(call("GET", "/api/newmail")), R"({"perAccount":{},"unseen":0})");

    const std::string imap_user = new_user("imap");
    seed(imap_user, "INBOX", mail_test::message("a@example.org", "Eins", "x"));
    seed(imap_user, "INBOX", mail_test::message("b@example.org", "Zwei", "x"));
    seed_many(imap_user, "Projekte", { mail_test::message("c@example.org", "Anderswo", "x") });
    const std::string pop_user = new_user("pop");
    seed_many(pop_user, "INBOX", mail_test::numbered_messages(3));
    add_account(dead_account("dead"));
    add_account(pop3_account("pop", pop_user));
    add_account(imap_account("imap", imap_user));
    ASSERT_EQ(sync("pop"), 3u);
    EXPECT_EQ(answer_of(call("GET", "/api/newmail")),
        R"({"perAccount":{"dead":0,"imap":2,"pop":3},"unseen":5})");

    ASSERT_TRUE(call("POST", "/api/message/flag", R"({"id":"imap","mailbox":"INBOX","uid":1})"));
    ASSERT_TRUE(call("POST", "/api/message/flag", R"({"id":"pop","uid":2})"));
    EXPECT_EQ(answer_of(call("GET", "/api/newmail")),
        R"({"perAccount":{"dead":0,"imap":1,"pop":2},"unseen":3})");
}

}
