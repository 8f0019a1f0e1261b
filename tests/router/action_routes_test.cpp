// Message actions and the POP3 synchronisation through `route`: the order of the checks, the
// IMAP actions against Dovecot, folders of a role the server lacks (scripted), and the local
// store of POP3 accounts filled from Dovecot's POP3 service.

#include "mail_support.h"

#include "core/imap_client.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

namespace fx = test_fixtures;
using nlohmann::json;
using router_test::answer_of;
using router_test::error_of;

// The whole answer of an action that has nothing else to report. It is compared as text, so an
// extra key such as "target" would fail the check.
constexpr const char* ok = R"({"ok":true})";

// Reads the effect of an action back through `/api/inbox`, so a check sees the stored state and
// not just the answer of the action itself.
class ActionRoutes : public mail_test::MailRouterTest {
protected:
    /// The list entry of `uid` in the account's folder, or null.
    json head(const std::string& id, std::uint64_t uid, const std::string& mailbox = "INBOX")
    {
        // The ids and folder names go into the query as they are, so callers must pass names that
        // need no URL escaping.
        for (const json& entry : messages("/api/inbox?id=" + id + "&mailbox=" + mailbox))
            if (entry["uid"] == uid)
                return entry;
        // Indexing this null with a key yields another null, so a comparison with the expected
        // value fails as a normal test failure. `.get<bool>()` on it throws instead.
        return nullptr;
    }

    /// The subjects of a folder, highest uid first.
    std::vector<std::string> subjects(const std::string& id, const std::string& mailbox)
    {
        // The order is that of the inbox answer; nothing is sorted here. A test that doesn't care
        // about the order has to sort the result itself.
        std::vector<std::string> out;
        for (const json& entry : messages("/api/inbox?id=" + id + "&mailbox=" + mailbox))
            out.push_back(entry["subject"]);
        return out;
    }
};

// Each body that breaks several rules at once must be answered with the error of the earliest one.
// A label request for "pop" without a uid, for example, has to name the protocol and not the
// missing uid.
TEST_F(ActionRoutes, ChecksComeInTheirOrder)
{
    add_account(pop3_account("pop", new_user()));
    // Nothing answers for this account. A case that slipped past its check would therefore end in
    // a connection error and not in the expected text.
    add_account(dead_account("imap"));
    struct Case {
        const char* path;
        const char* body;
        const char* error;
    };
    // The two uid errors separate kind from range. -1, 1.0 and 1e3 are not read as unsigned JSON
    // integers and count as missing. 4294967296 (2^32) and 18446744073709551615 (2^64 - 1) are
    // unsigned integers, but too large for 32 bits, and count as invalid.
    const Case cases[] = {
        // The account first, whatever else the body holds.
        { "/api/message/flag", R"({"id":"x","uid":"u"})", "Konto unbekannt" },
        { "/api/message/delete", R"([{"id":"pop"}])", "Konto unbekannt" },
        { "/api/pop3/sync", R"({"id":5})", "Konto unbekannt" },
        // Then the refusals of the other protocol, before the uid.
        { "/api/message/label", R"({"id":"pop"})",
            "Schlagwörter gibt es aktuell nur bei IMAP-Konten" },
        { "/api/message/move", R"({"id":"pop","uid":-1})",
            "Verschieben ist bei POP3-Konten nicht verfügbar" },
        { "/api/message/archive", R"({"id":"pop"})",
            "Archivieren ist bei POP3-Konten nicht verfügbar" },
        { "/api/message/junk", R"({"id":"pop","uid":1})",
            "Junk-Ordner gibt es nur bei IMAP-Konten" },
        { "/api/pop3/sync", R"({"id":"imap"})", "Synchronisieren gilt nur für POP3-Konten" },
        // Then the uid: a JSON integer from 0 to 4294967295.
        { "/api/message/flag", R"({"id":"pop"})", "uid fehlt" },
        { "/api/message/star", R"({"id":"pop","uid":"5"})", "uid fehlt" },
        { "/api/message/delete", R"({"id":"pop","uid":null})", "uid fehlt" },
        { "/api/message/flag", R"({"id":"pop","uid":-1})", "uid fehlt" },
        { "/api/message/flag", R"({"id":"pop","uid":1.0})", "uid fehlt" },
        { "/api/message/flag", R"({"id":"pop","uid":1e3})", "uid fehlt" },
        { "/api/message/flag", R"({"id":"pop","uid":[1]})", "uid fehlt" },
        { "/api/message/flag", R"({"id":"imap","uid":4294967296})", "uid ungültig" },
        { "/api/message/label", R"({"id":"imap","uid":18446744073709551615})", "uid ungültig" },
        { "/api/message/move", R"({"id":"imap","uid":true})", "uid fehlt" },
        { "/api/message/archive", R"({"id":"imap","uid":"1"})", "uid fehlt" },
        { "/api/message/junk", R"({"id":"imap"})", "uid fehlt" },
        { "/api/message/delete", R"({"id":"imap","uid":4294967296,"permanent":true})",
            "uid ungültig" },
        // A keyword with nothing left after filtering fails before any connection.
        { "/api/message/label", R"({"id":"imap","uid":1,"label":" !?"})", "Ungültiges Schlagwort" },
        { "/api/message/label", R"({"id":"imap","uid":1})", "Ungültiges Schlagwort" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(call("POST", c.path, c.body)), c.error) << c.path << " " << c.body;

    // The largest uid passes its check and reaches the (absent) server.
    const std::string unreachable
        = error_of(call("POST", "/api/message/flag", R"({"id":"imap","uid":4294967295})"));
    // Leaving out the first letter matches both "Connect" and "connect", so the check doesn't
    // depend on how the message starts.
    EXPECT_NE(unreachable.find("onnect"), std::string::npos) << unreachable;

    // Locking has to come last, because the cases above need an open session.
    ASSERT_TRUE(call("POST", "/api/lock"));
    // For "pop" the label, move, archive and junk routes would refuse the protocol, and the sync
    // would run. Getting "locked" from all eight shows that the lock is checked before the account
    // is looked at.
    for (const char* path :
        { "/api/message/flag", "/api/message/star", "/api/message/label", "/api/message/move",
            "/api/message/archive", "/api/message/junk", "/api/message/delete", "/api/pop3/sync" })
        EXPECT_EQ(error_of(call("POST", path, R"({"id":"pop","uid":1})")), "locked") << path;
}

// Switches marks and keywords of one message on and off, then checks that refused requests leave
// it as it was.
TEST_F(ActionRoutes, ImapMarksAndKeywords)
{
    const std::string user = new_user();
    // Uid 1 takes all the changes. Uid 2 is the control that must stay unread.
    seed_many(user, "INBOX", mail_test::numbered_messages(2));
    add_account(imap_account("a", user));

    struct Case {
        const char* path;
        const char* body;
        const char* key;
        // This is JSON because the marks are booleans while the keywords are a list; braces around
        // plain strings, as in { "Wichtig" }, make an array.
        json value; // of the head of uid 1 afterwards
    };
    // The rows build on each other and can't be reordered freely. The keywords go from [Wichtig]
    // to [Wichtig, Privat] to [Privat], with "Pri vat!" filtered down to "Privat". Just the
    // literal false switches something off: a missing value, "nein", 0, null and "x" all switch it
    // on.
    const Case cases[] = {
        { "/api/message/flag", R"({"id":"a","mailbox":"INBOX","uid":1})", "seen", true },
        { "/api/message/flag", R"({"id":"a","mailbox":"INBOX","uid":1,"seen":false})", "seen",
            false },
        { "/api/message/flag", R"({"id":"a","mailbox":"INBOX","uid":1,"seen":"nein"})", "seen",
            true },
        { "/api/message/flag", R"({"id":"a","mailbox":"INBOX","uid":1,"seen":0})", "seen", true },
        { "/api/message/star", R"({"id":"a","mailbox":"INBOX","uid":1})", "flagged", true },
        { "/api/message/star", R"({"id":"a","mailbox":"INBOX","uid":1,"flagged":false})", "flagged",
            false },
        { "/api/message/star", R"({"id":"a","mailbox":"INBOX","uid":1,"flagged":null})", "flagged",
            true },
        { "/api/message/label", R"({"id":"a","mailbox":"INBOX","uid":1,"label":"Wichtig"})",
            "keywords", { "Wichtig" } },
        { "/api/message/label",
            R"({"id":"a","mailbox":"INBOX","uid":1,"label":"Pri vat!","on":"x"})", "keywords",
            { "Wichtig", "Privat" } },
        { "/api/message/label",
            R"({"id":"a","mailbox":"INBOX","uid":1,"label":"Wichtig","on":false})", "keywords",
            { "Privat" } },
        // A uid the folder does not hold changes nothing and is no error.
        { "/api/message/flag", R"({"id":"a","mailbox":"INBOX","uid":99,"seen":false})", "seen",
            true },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_of(call("POST", c.path, c.body)), ok) << c.body;
        // Reading the head after each step catches a route that answers ok without having changed
        // anything.
        EXPECT_EQ(head("a", 1)[c.key], c.value) << c.body;
    }
    EXPECT_FALSE(head("a", 2)["seen"].get<bool>());

    // The folder is handed on as given: none is no folder to the server.
    const std::string refused
        = error_of(call("POST", "/api/message/flag", R"({"id":"a","uid":1,"seen":false})"));
    // `rfind` with position 0 tests for a prefix: the text must begin with "No Response: ", and
    // what the server says after it is left open.
    EXPECT_EQ(refused.rfind("No Response: ", 0), 0u) << refused;
    // The JSON escapes become a real CR LF, which would end the IMAP command line and make "X
    // LOGOUT" a command of its own. The request has to fail with an error that names the
    // character.
    const std::string injected = error_of(
        call("POST", "/api/message/star", R"({"id":"a","mailbox":"INBOX\r\nX LOGOUT","uid":1})"));
    EXPECT_EQ(injected, "Invalid character in input: '\\r'");
    // The request without a folder asked for seen = false, so a mark that is still set proves that
    // it had no effect.
    EXPECT_TRUE(head("a", 1)["seen"].get<bool>());
}

// Each action takes a message of its own from uid 1 to 6, so every target folder shows exactly
// which action filled it.
TEST_F(ActionRoutes, ImapMovesArchivesJunkAndDeletes)
{
    const std::string user = new_user();
    seed_many(user, "INBOX", mail_test::numbered_messages(6));
    // One message numbered 100 is already there, so the move below must add to the folder without
    // replacing what it holds.
    seed_many(user, "Projekte", mail_test::numbered_messages(1, 100));
    add_account(imap_account("a", user));

    EXPECT_EQ(answer_of(call("POST", "/api/message/move",
                  R"({"id":"a","mailbox":"INBOX","uid":1,"target":"Projekte"})")),
        ok);
    std::vector<std::string> in_projects = subjects("a", "Projekte");
    // Sorting makes the check independent of the uid the moved message gets in its new folder.
    std::sort(in_projects.begin(), in_projects.end());
    EXPECT_EQ(in_projects, (std::vector<std::string> { "Nachricht 1", "Nachricht 100" }));
    // The answer names the folder that was chosen. "Archive" comes from the server here; the
    // default name, used when no folder has the role, is "Archiv", as the scripted test below
    // shows.
    EXPECT_EQ(
        answer_of(call("POST", "/api/message/archive", R"({"id":"a","mailbox":"INBOX","uid":2})")),
        R"({"ok":true,"target":"Archive"})");
    EXPECT_EQ(subjects("a", "Archive"), (std::vector<std::string> { "Nachricht 2" }));
    EXPECT_EQ(
        answer_of(call("POST", "/api/message/junk", R"({"id":"a","mailbox":"INBOX","uid":3})")),
        R"({"ok":true,"target":"Junk"})");
    EXPECT_EQ(subjects("a", "Junk"), (std::vector<std::string> { "Nachricht 3" }));
    // Only the literal true deletes for good; anything else moves to the trash.
    EXPECT_EQ(answer_of(call("POST", "/api/message/delete",
                  R"({"id":"a","mailbox":"INBOX","uid":4,"permanent":"true"})")),
        ok);
    EXPECT_EQ(subjects("a", "Trash"), (std::vector<std::string> { "Nachricht 4" }));

    // The expunge removes every message marked deleted, not only the one named.
    Result<imap_client::Session> session = imap_client::session(imap_account("a", user));
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->select("INBOX"));
    ASSERT_TRUE(session->run("UID STORE 5 +FLAGS (\\Deleted)"));
    // The session is closed before the route opens its own, so the mark on uid 5 is already in the
    // mailbox when the expunge runs.
    session->logout();
    EXPECT_EQ(answer_of(call("POST", "/api/message/delete",
                  R"({"id":"a","mailbox":"INBOX","uid":6,"permanent":true})")),
        ok);
    // Uids 1 to 4 were moved away, 6 was named and 5 went with it, so nothing is left. The trash
    // still holds just uid 4: a permanent delete doesn't pass through it.
    EXPECT_EQ(messages("/api/inbox?id=a").size(), 0u);
    EXPECT_EQ(messages("/api/inbox?id=a&mailbox=Trash").size(), 1u);

    EXPECT_EQ(error_of(call("POST", "/api/message/move",
                  R"({"id":"a","mailbox":"Projekte","uid":1,"target":"Trash\nX LOGOUT"})")),
        "Invalid character in input: '\\n'");
    // A keyword keeps only letters, digits, "-" and "_": a line break cannot reach the server.
    EXPECT_EQ(answer_of(call("POST", "/api/message/label",
                  R"({"id":"a","mailbox":"Projekte","uid":1,"label":"Wich\r\ntig"})")),
        ok);
    // Uid 1 of this folder is "Nachricht 100". The CR LF is filtered out of "Wich\r\ntig", which
    // leaves "Wichtig", whereas a line break in a folder name is an error.
    EXPECT_EQ(head("a", 1, "Projekte")["keywords"], json::array({ "Wichtig" }));
    // Folders are handed on as given and the server's refusals come back.
    for (const char* body : { R"({"id":"a","mailbox":"Projekte","uid":1,"target":""})",
             R"({"id":"a","mailbox":"Projekte","uid":1,"target":"Nirgends"})",
             R"({"id":"a","uid":1,"target":"INBOX"})" }) {
        // The three bodies have an empty target, a target that doesn't exist and no source folder.
        // Each must come back as a refusal from the server.
        const std::string refused = error_of(call("POST", "/api/message/move", body));
        EXPECT_EQ(refused.rfind("No Response: ", 0), 0u) << body << ": " << refused;
    }
    // None of the refused moves may have taken a message out of the folder.
    EXPECT_EQ(subjects("a", "Projekte").size(), 2u);
}

// A server whose folders carry no role: the default folder of the role is created first.
TEST_F(ActionRoutes, FoldersOfAMissingRoleAreCreated)
{
    struct Case {
        const char* path;
        const char* body;
        const char* folder;
        const char* answer;
    };
    // Archive and junk report the folder they used, while delete answers a plain ok, so only the
    // script can show that "Papierkorb" was created.
    const Case cases[] = {
        { "/api/message/archive", R"({"id":"s","mailbox":"INBOX","uid":3})", "Archiv",
            R"({"ok":true,"target":"Archiv"})" },
        { "/api/message/junk", R"({"id":"s","mailbox":"INBOX","uid":3})", "Junk",
            R"({"ok":true,"target":"Junk"})" },
        { "/api/message/delete", R"({"id":"s","mailbox":"INBOX","uid":3})", "Papierkorb", ok },
    };
    for (const Case& c : cases) {
        // Puts the greeting and the login in front of a connection's script. The login uses tag
        // a1, so every script passed in has to start at a2.
        auto logged_in = [](fx::Script rest) {
            fx::Script script = { fx::send("* OK ready"), fx::expect("a1 LOGIN \"u\" \"p\""),
                fx::reply_tagged("OK") };
            script.insert(script.end(), rest.begin(), rest.end());
            return script;
        };
        const std::string folder = c.folder;
        // The three scripts stand for three connections in this order: listing the folders,
        // creating the missing one, then selecting INBOX and moving. The listed folders carry just
        // \HasNoChildren, so no role can be found. Tags start again at a1 on each connection.
        fx::ScriptedServer server(fx::ServerMode::Tls,
            std::vector<fx::Script> {
                logged_in({ fx::expect("a2 LIST \"\" *"),
                    fx::send("* LIST (\\HasNoChildren) \"/\" \"INBOX\""),
                    fx::send("* LIST (\\HasNoChildren) \"/\" \"Ablage\""), fx::reply_tagged("OK"),
                    fx::expect("a3 LOGOUT"), fx::reply_tagged("OK") }),
                logged_in({ fx::expect("a2 CREATE \"" + folder + "\""), fx::reply_tagged("OK"),
                    fx::expect("a3 LOGOUT"), fx::reply_tagged("OK") }),
                logged_in({ fx::expect("a2 SELECT \"INBOX\""), fx::reply_tagged("OK"),
                    fx::expect("a3 UID MOVE 3 \"" + folder + "\""), fx::reply_tagged("OK"),
                    fx::expect("a4 LOGOUT"), fx::reply_tagged("OK") }) });
        accounts::Account account = imap_account("s", "u");
        account.imap.port = server.port();
        // These must be the name and password that the scripted LOGIN line expects.
        account.auth = { "u", "p" };
        {
            // Replaces the whole account list, so "s" points to the port of this round's server
            // and not to the previous one. The block gives the lock back before the route is
            // called.
            std::lock_guard lock(m_state->session_lock);
            m_state->session->store.accounts = { account };
        }
        EXPECT_EQ(answer_of(call("POST", c.path, c.body)), c.answer) << c.path;
        // The script has to be finished before its errors are read. `front()` is evaluated only if
        // the check fails, that is, when there is an error to show.
        ASSERT_TRUE(server.wait());
        EXPECT_TRUE(server.errors().empty()) << c.path << ": " << server.errors().front();
    }
}

// The local numbers start at 0, so the three messages are 0, 1 and 2, and uid 0 is a valid number.
TEST_F(ActionRoutes, Pop3ActionsChangeOnlyTheLocalStore)
{
    const std::string user = new_user();
    seed_many(user, "INBOX", mail_test::numbered_messages(3));
    add_account(pop3_account("pop", user));
    // The keys come out in alphabetical order, which is why "new" stands before "ok".
    EXPECT_EQ(
        answer_of(call("POST", "/api/pop3/sync", R"({"id":"pop"})")), R"({"new":3,"ok":true})");
    EXPECT_EQ(
        answer_of(call("POST", "/api/pop3/sync", R"({"id":"pop"})")), R"({"new":0,"ok":true})");

    struct Case {
        const char* path;
        const char* body;
        // Kept apart from the body because the last row names uid 77, which has no entry; it looks
        // at message 0 to show that nothing changed.
        std::uint64_t uid;
        const char* key;
        bool value;
    };
    // The folder "Nirgends" does no harm here, whereas for an IMAP account it would be refused. As
    // with IMAP, the string "false" sets the mark and the literal false clears it.
    const Case cases[] = {
        { "/api/message/flag", R"({"id":"pop","uid":1,"mailbox":"Nirgends"})", 1, "seen", true },
        { "/api/message/flag", R"({"id":"pop","uid":1,"seen":false})", 1, "seen", false },
        { "/api/message/flag", R"({"id":"pop","uid":1,"seen":"false"})", 1, "seen", true },
        { "/api/message/star", R"({"id":"pop","uid":2})", 2, "flagged", true },
        { "/api/message/star", R"({"id":"pop","uid":2,"flagged":false})", 2, "flagged", false },
        // A number no stored message has is no error and changes nothing.
        { "/api/message/star", R"({"id":"pop","uid":77})", 0, "flagged", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_of(call("POST", c.path, c.body)), ok) << c.body;
        EXPECT_EQ(head("pop", c.uid)[c.key], c.value) << c.body;
    }
    // Even with permanent = false the message is gone afterwards: it can no longer be read by its
    // number.
    EXPECT_EQ(
        answer_of(call("POST", "/api/message/delete", R"({"id":"pop","uid":0,"permanent":false})")),
        ok);
    EXPECT_EQ(answer_of(call("POST", "/api/message/delete", R"({"id":"pop","uid":77})")), ok);
    // The remaining messages keep their numbers; deleting 0 doesn't move the others down.
    EXPECT_EQ(uids(messages("/api/inbox?id=pop")), (std::vector<std::uint64_t> { 2, 1 }));
    EXPECT_EQ(
        error_of(call("GET", "/api/message?id=pop&uid=0")), "Lokale Nachricht nicht gefunden");
    // Without leave-on-server the server copies went at download: nothing comes back.
    EXPECT_EQ(sync("pop"), 0u);
    EXPECT_EQ(uids(messages("/api/inbox?id=pop")), (std::vector<std::uint64_t> { 2, 1 }));
}

// The third argument of the account leaves the mail on the server, so a message deleted locally
// can be fetched again.
TEST_F(ActionRoutes, Pop3DeleteWithMailLeftOnTheServerComesBack)
{
    const std::string user = new_user();
    seed_many(user, "INBOX", mail_test::numbered_messages(2));
    add_account(pop3_account("pop", user, true));
    ASSERT_EQ(sync("pop"), 2u);
    // The mail is still on the server, but its UIDLs are stored, so a second run counts nothing as
    // new.
    ASSERT_EQ(sync("pop"), 0u);
    EXPECT_EQ(answer_of(call("POST", "/api/message/delete", R"({"id":"pop","uid":0})")), ok);
    EXPECT_EQ(uids(messages("/api/inbox?id=pop")), (std::vector<std::uint64_t> { 1 }));
    // Its UIDL is no longer stored: the next run downloads it under a new number.
    ASSERT_EQ(sync("pop"), 1u);
    const json list = messages("/api/inbox?id=pop");
    // The message that was number 0 returns as 2: its old number is not given out again.
    EXPECT_EQ(uids(list), (std::vector<std::uint64_t> { 2, 1 }));
    EXPECT_EQ(list[0]["subject"], "Nachricht 1");
}

// Changes marks on ten stored messages while a sync adds sixty more. If one side wrote back an
// outdated list, heads of the other side or its marks would be lost.
TEST_F(ActionRoutes, SyncBesideMarkChangesLosesNoHead)
{
    const std::string user = new_user();
    seed_many(user, "INBOX", mail_test::numbered_messages(10));
    add_account(pop3_account("pop", user));
    ASSERT_EQ(sync("pop"), 10u);
    // Sixty more messages, numbered from 11, are waiting on the server; they get the local numbers
    // 10 to 69.
    seed_many(user, "INBOX", mail_test::numbered_messages(60, 11));

    std::atomic<bool> done { false };
    std::thread syncing([this, &done] {
        // This has to be an EXPECT. A failing ASSERT would return from the lambda before `done` is
        // set, and the loop below would never end.
        EXPECT_EQ(sync("pop"), 60u);
        done = true;
    });
    int rounds = 0;
    // Runs for as long as the sync does, and for at least 20 rounds if the sync finishes early.
    while (!done || rounds < 20) {
        const bool on = rounds % 2 == 0;
        for (std::uint64_t num = 0; num < 10; ++num) {
            // One body serves both routes, since each reads its own key. The two marks are always
            // opposite: round 0 sets seen and clears flagged, round 1 does the reverse.
            const json body
                = { { "id", "pop" }, { "uid", num }, { "seen", on }, { "flagged", !on } };
            EXPECT_EQ(answer_of(call("POST", "/api/message/flag", body)), ok);
            EXPECT_EQ(answer_of(call("POST", "/api/message/star", body)), ok);
        }
        ++rounds;
    }
    syncing.join();
    // `rounds` has already been counted up, so the last round was rounds - 1. After 20 rounds that
    // is 19, an odd one, which leaves the old messages flagged and unread.
    const bool last = (rounds - 1) % 2 == 0;
    const json list = messages("/api/inbox?id=pop");
    ASSERT_EQ(list.size(), 70u);
    std::vector<std::uint64_t> expected;
    // The decrement in the condition makes the body see 69 down to 0 and ends the loop without a
    // test for num >= 0, which is always true for an unsigned number.
    for (std::uint64_t num = 70; num-- > 0;)
        expected.push_back(num);
    EXPECT_EQ(uids(list), expected);
    for (const json& entry : list) {
        // Numbers below 10 must show the marks of the last round. The newly downloaded ones must
        // have neither mark.
        const bool old = entry["uid"].get<std::uint64_t>() < 10;
        EXPECT_EQ(entry["seen"], old && last) << entry.dump();
        EXPECT_EQ(entry["flagged"], old && !last) << entry.dump();
    }
}

}
