// The account form, the account list, removal and the connection test (against the private
// Dovecot).

#include "core/accounts.h"
#include "core/pgp.h"
#include "core/pgp_armor.h"
#include "router/routes.h"

#include "router_support.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using accounts::Account;
using router_test::answer_of;
using router_test::error_of;
using router_test::json_of;
using router_test::RouterTest;

// Holds just what build_account insists on: an address, both hosts and a user. Label, ports,
// password and protocol are left out so that their defaults show.
constexpr const char* minimal_form
    = R"({"address":"ada@example.ch","imap":{"host":"imap.example.ch"},"smtp":{"host":"smtp.example.ch"},"auth":{"user":"ada"}})";

// Each value differs from what the minimal form or a default would give, so a result shows where a
// field came from: IMAP port 143 can only be the stored one, 993 only the default.
Account stored_account()
{
    Account account;
    account.id = "stored1";
    account.label = "Stored label";
    account.address = "old@example.ch";
    account.imap = { "old-imap", 143, false };
    account.smtp = { "old-smtp", 25, true };
    account.auth = { "olduser", "stored password" };
    account.pgp = accounts::Pgp { "PUBLIC", "PRIVATE" };
    account.signature = "stored signature";
    account.logo = "data:image/png;base64,AAAA";
    account.protocol = "pop3";
    account.pop3 = accounts::HostPort { "old-pop3", 110, false };
    account.pop3LeaveOnServer = true;
    return account;
}

/// The minimal form with the given top-level members replaced or added.
nlohmann::json form_with(const char* members)
{
    nlohmann::json form = json_of(minimal_form);
    const nlohmann::json changes = json_of(members);
    // The merge is shallow. A member such as {"auth":{"user":"u","pass":"new"}} replaces the whole
    // auth object, so nested members that are not repeated are gone, while "{}" leaves the minimal
    // form as it is.
    for (const auto& [key, value] : changes.items())
        form[key] = value;
    return form;
}

// An OpenPGP user ID packet holds its text unencoded, so a substring search in the decoded block
// is enough and no packet parsing is needed. The armored text itself would not show it, because it
// is base64. Unreadable armor counts as no match.
bool user_id_is(const std::string& armored_public_key, const std::string& user_id)
{
    auto block = pgp::read_armor(armored_public_key);
    if (!block)
        return false;
    // Built from an iterator pair, so zero bytes in the binary key data do not cut the string
    // short.
    const std::string data(block->data.begin(), block->data.end());
    return data.find(user_id) != std::string::npos;
}

// Pins which error wins when several fields are missing: address, then IMAP host, then SMTP host,
// then user. The form {"address":"a"} lacks the last three and is answered with "IMAP-Host fehlt".
TEST(AccountForm, ChecksInOrder)
{
    struct Case {
        const char* form;
        const char* error;
    };
    // Missing, empty and mistyped members share one message, and so do bodies that are no object
    // at all. A POP3 form with its own POP3 host still needs the IMAP host.
    const Case cases[] = {
        { "{}", "Adresse fehlt" },
        { "null", "Adresse fehlt" },
        { "[]", "Adresse fehlt" },
        { R"({"imap":{"host":"i"},"smtp":{"host":"s"},"auth":{"user":"u"}})", "Adresse fehlt" },
        { R"({"address":"","imap":{"host":"i"},"smtp":{"host":"s"},"auth":{"user":"u"}})",
            "Adresse fehlt" },
        { R"({"address":5,"imap":{"host":"i"},"smtp":{"host":"s"},"auth":{"user":"u"}})",
            "Adresse fehlt" },
        { R"({"address":"a"})", "IMAP-Host fehlt" },
        { R"({"address":"a","imap":"i","smtp":{"host":"s"},"auth":{"user":"u"}})",
            "IMAP-Host fehlt" },
        { R"({"address":"a","imap":{"host":""},"smtp":{"host":"s"},"auth":{"user":"u"}})",
            "IMAP-Host fehlt" },
        { R"({"address":"a","protocol":"pop3","pop3":{"host":"p"},"smtp":{"host":"s"},"auth":{"user":"u"}})",
            "IMAP-Host fehlt" },
        { R"({"address":"a","imap":{"host":"i"},"auth":{"user":"u"}})", "SMTP-Host fehlt" },
        { R"({"address":"a","imap":{"host":"i"},"smtp":{"host":["s"]},"auth":{"user":"u"}})",
            "SMTP-Host fehlt" },
        { R"({"address":"a","imap":{"host":"i"},"smtp":{"host":"s"}})", "Benutzer fehlt" },
        { R"({"address":"a","imap":{"host":"i"},"smtp":{"host":"s"},"auth":{"user":""}})",
            "Benutzer fehlt" },
        { R"({"address":"a","imap":{"host":"i"},"smtp":{"host":"s"},"auth":{"user":7,"pass":"p"}})",
            "Benutzer fehlt" },
    };
    for (const Case& c : cases) {
        // Each form runs as a new account and as an edit. The stored account has an address, hosts
        // and a user, and none of them may fill a gap in the form.
        for (const auto& existing : { std::optional<Account>(), std::optional(stored_account()) }) {
            auto built = router::routes::build_account(existing, json_of(c.form));
            // error() is read only when there is one; an unexpected success is compared as "built"
            // and so fails with a readable message.
            EXPECT_EQ(built ? std::string("built") : built.error(), c.error) << c.form;
        }
    }
}

// Each row merges its members into the minimal form, builds the account and passes it to the row's
// check. Forms here must be acceptable; rejected ones belong in ChecksInOrder.
TEST(AccountForm, Fields)
{
    struct Case {
        const char* name;
        bool edit; // build over stored_account()
        const char* members; // merged into the minimal form
        std::function<void(const Account&)> check;
    };
    const Case cases[] = {
        { "defaults of a new account", false, "{}",
            [](const Account& a) {
                // The form has no label, so the address stands in for it.
                EXPECT_EQ(a.label, "ada@example.ch");
                EXPECT_EQ(a.address, "ada@example.ch");
                EXPECT_EQ(a.imap, (accounts::HostPort { "imap.example.ch", 993, true }));
                EXPECT_EQ(a.smtp, (accounts::HostPort { "smtp.example.ch", 587, false }));
                EXPECT_EQ(a.auth, (accounts::Auth { "ada", "" }));
                EXPECT_FALSE(a.pgp);
                EXPECT_EQ(a.signature, "");
                EXPECT_FALSE(a.logo);
                EXPECT_EQ(a.protocol, "imap");
                EXPECT_FALSE(a.pop3);
                EXPECT_FALSE(a.pop3LeaveOnServer);
                // The id is generated, so only its length is pinned, at 1 to 12 characters.
                EXPECT_FALSE(a.id.empty());
                EXPECT_LE(a.id.size(), 12u);
            } },
        { "defaults never come from the stored account", true, R"({"id":"stored1"})",
            [](const Account& a) {
                EXPECT_EQ(a.id, "stored1");
                // The stored label, hosts, ports and flags are not used for members the form
                // leaves out: the label falls back to the new address, not to "Stored label".
                EXPECT_EQ(a.label, "ada@example.ch");
                EXPECT_EQ(a.imap, (accounts::HostPort { "imap.example.ch", 993, true }));
                EXPECT_EQ(a.smtp, (accounts::HostPort { "smtp.example.ch", 587, false }));
                // The password is an exception to that: the user comes from the form, but a
                // missing password keeps the stored one.
                EXPECT_EQ(a.auth, (accounts::Auth { "ada", "stored password" }));
                // Key pair, signature and logo also survive when the form does not mention them.
                EXPECT_EQ(a.pgp, (accounts::Pgp { "PUBLIC", "PRIVATE" }));
                EXPECT_EQ(a.signature, "stored signature");
                EXPECT_EQ(a.logo, "data:image/png;base64,AAAA");
                // No protocol in the form: an IMAP account that keeps its POP3 endpoint.
                EXPECT_EQ(a.protocol, "imap");
                EXPECT_EQ(a.pop3, (accounts::HostPort { "old-pop3", 110, false }));
                EXPECT_TRUE(a.pop3LeaveOnServer);
            } },
        { "ports as text, numbers and unusable values", false,
            R"({"imap":{"host":"i","port":"0993","secure":false},"smtp":{"host":"s","port":465,"secure":true},"protocol":"pop3","pop3":{"port":"+110","secure":false}})",
            [](const Account& a) {
                EXPECT_EQ(a.imap, (accounts::HostPort { "i", 993, false }));
                EXPECT_EQ(a.smtp, (accounts::HostPort { "s", 465, true }));
                // With no POP3 host given, the form's IMAP host "i" is used. The text "+110" is
                // read as 110, since a refused port would have given 995.
                EXPECT_EQ(a.pop3, (accounts::HostPort { "i", 110, false }));
            } },
        { "empty port texts give the defaults", false,
            R"({"imap":{"host":"i","port":""},"smtp":{"host":"s","port":""},"protocol":"pop3","pop3":{"host":"p","port":""}})",
            [](const Account& a) {
                EXPECT_EQ(a.imap.port, 993);
                EXPECT_EQ(a.smtp.port, 587);
                EXPECT_EQ(a.pop3, (accounts::HostPort { "p", 995, true }));
            } },
        { "out-of-range and mistyped ports and flags", false,
            R"({"imap":{"host":"i","port":70000,"secure":"false"},"smtp":{"host":"s","port":"5 87","secure":1}})",
            [](const Account& a) {
                // 70000 is above 65535, the highest port, so the default 993 applies. The text
                // "false" is not a boolean, so secure keeps its default of true.
                EXPECT_EQ(a.imap, (accounts::HostPort { "i", 993, true }));
                // "5 87" must be a number as a whole: it gives the default 587, not the leading 5.
                // The number 1 does not count as true either.
                EXPECT_EQ(a.smtp, (accounts::HostPort { "s", 587, false }));
            } },
        { "a blank label is a label", false, R"({"label":" "})",
            [](const Account& a) { EXPECT_EQ(a.label, " "); } },
        { "a new password replaces the stored one", true,
            R"({"id":"stored1","auth":{"user":"u","pass":"new"}})",
            [](const Account& a) {
                EXPECT_EQ(a.auth, (accounts::Auth { "u", "new" }));
            } },
        { "an empty password keeps the stored one", true,
            R"({"id":"stored1","auth":{"user":"u","pass":""}})",
            [](const Account& a) { EXPECT_EQ(a.auth.pass, "stored password"); } },
        { "a stored key pair is kept whatever generatePgp says", true,
            R"({"id":"stored1","generatePgp":true})",
            [](const Account& a) {
                // Replacing the pair would drop the private key needed to read mail encrypted to
                // the old public key.
                EXPECT_EQ(a.pgp, (accounts::Pgp { "PUBLIC", "PRIVATE" }));
            } },
        { "generatePgp must be the boolean true", false, R"({"generatePgp":"true"})",
            [](const Account& a) { EXPECT_FALSE(a.pgp); } },
        { "generatePgp makes a pair from label and address", false,
            R"({"label":"Ada Muster","generatePgp":true})",
            [](const Account& a) {
                // The pair is dereferenced below, so the check must stop here without one. ASSERT
                // returns only from the lambda, and the loop goes on with the next row.
                ASSERT_TRUE(a.pgp);
                EXPECT_TRUE(user_id_is(a.pgp->publicKeyArmored, "Ada Muster <ada@example.ch>"));
                EXPECT_NE(a.pgp->privateKeyArmored.find("PRIVATE KEY BLOCK"), std::string::npos);
            } },
        { "an empty signature clears it", true, R"({"id":"stored1","signature":""})",
            [](const Account& a) { EXPECT_EQ(a.signature, ""); } },
        { "a mistyped signature keeps it", true, R"({"id":"stored1","signature":5})",
            [](const Account& a) { EXPECT_EQ(a.signature, "stored signature"); } },
        { "a logo replaces the stored one", true,
            R"({"id":"stored1","logo":"data:image/gif;base64,R0"})",
            [](const Account& a) { EXPECT_EQ(a.logo, "data:image/gif;base64,R0"); } },
        { "an empty logo removes it", true, R"({"id":"stored1","logo":""})",
            [](const Account& a) { EXPECT_FALSE(a.logo); } },
        { "a null logo removes it", true, R"({"id":"stored1","logo":null})",
            [](const Account& a) { EXPECT_FALSE(a.logo); } },
        { "a mistyped logo keeps it", true, R"({"id":"stored1","logo":{"src":"x"}})",
            [](const Account& a) { EXPECT_EQ(a.logo, "data:image/png;base64,AAAA"); } },
        { "protocol in other case is IMAP", false, R"({"protocol":"POP3","pop3":{"host":"p"}})",
            [](const Account& a) {
                // The protocol is compared with case, so "POP3" is not "pop3" and the POP3 host
                // "p" is ignored too.
                EXPECT_EQ(a.protocol, "imap");
                EXPECT_FALSE(a.pop3);
            } },
        { "a POP3 form without host fetches from the IMAP host", true,
            R"({"id":"stored1","protocol":"pop3"})",
            [](const Account& a) {
                EXPECT_EQ(a.protocol, "pop3");
                // Nothing of the stored endpoint (old-pop3, 110, no TLS) is reused: the host comes
                // from the form's IMAP block, port and flag from the defaults.
                EXPECT_EQ(a.pop3, (accounts::HostPort { "imap.example.ch", 995, true }));
            } },
        { "pop3LeaveOnServer is read as a boolean only", true,
            R"({"id":"stored1","pop3LeaveOnServer":"false"})",
            [](const Account& a) { EXPECT_TRUE(a.pop3LeaveOnServer); } },
        { "pop3LeaveOnServer false", true, R"({"id":"stored1","pop3LeaveOnServer":false})",
            [](const Account& a) { EXPECT_FALSE(a.pop3LeaveOnServer); } },
    };
    for (const Case& c : cases) {
        // Names the row in failure messages, as the checks themselves do not say which form they
        // belong to.
        SCOPED_TRACE(c.name);
        const std::optional<Account> existing
            = c.edit ? std::optional(stored_account()) : std::nullopt;
        auto built = router::routes::build_account(existing, form_with(c.members));
        // Leaves the whole test on a rejected form, because the check below dereferences the
        // result.
        ASSERT_TRUE(built) << built.error();
        c.check(*built);
    }
}

// Stores accounts by posting forms to the route instead of writing to the store, so the session
// holds what a client's request would produce. Both helpers need an unlocked session, as the route
// otherwise answers "locked".
class AccountRoutes : public RouterTest {
protected:
    // Returns the account view from the answer, or null after recording a failure. EXPECT is used
    // because ASSERT cannot return from a function with a result. A caller that then turns the
    // missing id into a string gets an exception from the JSON library.
    nlohmann::json post(const nlohmann::json& form)
    {
        auto answer = call("POST", "/api/accounts", form);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? (*answer)["account"] : nlohmann::json();
    }

    /// Stores an account that logs in to the private Dovecot as a user of this test.
    std::string add_dovecot_account(bool pop3, bool secure = true)
    {
        // ConnectionTest expects a count of 0 over POP3, which holds only for a mailbox without
        // mail, so the user must not be one that receives mail elsewhere.
        const std::string user = test_fixtures::unique_user(pop3 ? "pop" : "imap");
        const auto imap = test_fixtures::dovecot_imap(user);
        const auto pop = test_fixtures::dovecot_pop3(user);
        // secure sets only the flag and leaves the port alone, so an account made with false
        // differs from a working one in that flag.
        nlohmann::json form = {
            { "address", user + "@example.ch" },
            { "imap", { { "host", imap.host }, { "port", imap.port }, { "secure", secure } } },
            { "smtp", { { "host", "localhost" } } },
            { "auth", { { "user", user }, { "pass", imap.pass } } },
        };
        // The IMAP block stays in a POP3 form, because build_account asks for an IMAP host under
        // either protocol.
        if (pop3) {
            form["protocol"] = "pop3";
            form["pop3"] = { { "host", pop.host }, { "port", pop.port }, { "secure", secure } };
        }
        return post(form)["id"];
    }
};

// Compares the complete answer text, so any added member, such as the password, makes the test
// fail. The JSON library sorts object keys by name, which keeps the text stable. The logo appears
// only as hasLogo.
TEST_F(AccountRoutes, NewAccountAnswersItsViewAndIsSaved)
{
    unlock();
    auto answer = call("POST", "/api/accounts",
        form_with(
            R"({"label":"Ada","auth":{"user":"ada","pass":"secret"},"logo":"data:x","signature":"Gruss"})"));
    ASSERT_TRUE(answer) << answer.error();
    const std::string id = (*answer)["account"]["id"];
    EXPECT_EQ(answer->dump(),
        R"({"account":{"address":"ada@example.ch","hasLogo":true,"hasPgp":false,"id":")" + id
            + R"(","imap":{"host":"imap.example.ch","port":993,"secure":true},"label":"Ada","pop3":null,"pop3LeaveOnServer":false,"protocol":"imap","signature":"Gruss","smtp":{"host":"smtp.example.ch","port":587,"secure":false},"user":"ada"}})");
    // The list must show an account exactly as the answer to saving it did.
    EXPECT_EQ(answer_of(call("GET", "/api/accounts")),
        R"({"accounts":[)" + (*answer)["account"].dump() + "]}");

    // Loads the file apart from the session, which proves the save reached the disk and lets the
    // test see the password and logo that the view holds back.
    auto saved = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->accounts.size(), 1u);
    EXPECT_EQ(saved->accounts[0].auth.pass, "secret");
    EXPECT_EQ(saved->accounts[0].logo, "data:x");
}

TEST_F(AccountRoutes, EditsReplaceInPlaceAndUnknownIdsCreate)
{
    unlock();
    const std::string first = post(form_with(R"({"label":"one"})"))["id"];
    const std::string second = post(form_with(R"({"label":"two"})"))["id"];
    EXPECT_NE(first, second);

    // An edit keeps the account's id. The joined text is a temporary that lives until the end of
    // this statement, so the pointer from c_str() stays valid while form_with parses it.
    EXPECT_EQ(
        post(form_with((R"({"label":"one edited","id":")" + first + "\"}").c_str()))["id"], first);
    // An unknown id is not adopted: the form is stored as a new account under a generated id.
    const std::string created = post(form_with(R"({"label":"three","id":"nosuchid"})"))["id"];
    EXPECT_NE(created, "nosuchid");
    // Builds "id":17 without quotes. An id that is not text is treated like an unknown one and
    // also creates an account.
    const std::string numbered
        = post(form_with((R"({"label":"four","id":)" + std::string("17") + "}").c_str()))["id"];
    EXPECT_NE(numbered, "17");

    // Four accounts come from five posts, since the edit adds none. The edited one is still at
    // index 0, so it was replaced in place and not moved to the end.
    const auto& stored = m_state->session->store.accounts;
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].label, "one edited");
    EXPECT_EQ(stored[1].label, "two");
    EXPECT_EQ(stored[2].label, "three");
    EXPECT_EQ(stored[3].label, "four");
}

// The body "{}" is itself invalid, so the answer "locked" shows that the session is checked before
// the form. Once unlocked, the same body gets the form's error.
TEST_F(AccountRoutes, LockedComesBeforeTheForm)
{
    EXPECT_EQ(error_of(call("POST", "/api/accounts", "{}")), "locked");
    EXPECT_EQ(error_of(call("DELETE", "/api/accounts", "{}")), "locked");
    EXPECT_EQ(error_of(call("GET", "/api/accounts")), "locked");
    unlock();
    EXPECT_EQ(error_of(call("POST", "/api/accounts", "{}")), "Adresse fehlt");
    // A rejected form must leave no half-built account behind.
    EXPECT_TRUE(m_state->session->store.accounts.empty());
}

TEST_F(AccountRoutes, Delete)
{
    unlock();
    const std::string id = post(json_of(minimal_form))["id"];
    // Made by hand as the account's POP3 folder, to check below that removing the account leaves
    // it on disk.
    std::filesystem::create_directories(m_dir / "pop3" / id);
    for (const char* body : { "{}", R"({"id":5})", R"({"id":null})", "null" })
        EXPECT_EQ(error_of(call("DELETE", "/api/accounts", body)), "id fehlt") << body;
    // An unknown id is answered with ok and changes nothing, so deleting the same account twice is
    // no error.
    EXPECT_EQ(answer_of(call("DELETE", "/api/accounts", R"({"id":"unknown"})")), R"({"ok":true})");
    EXPECT_EQ(m_state->session->store.accounts.size(), 1u);
    EXPECT_EQ(answer_of(call("DELETE", "/api/accounts", nlohmann::json { { "id", id } })),
        R"({"ok":true})");
    EXPECT_TRUE(m_state->session->store.accounts.empty());
    EXPECT_TRUE(std::filesystem::exists(m_dir / "pop3" / id));
    // The removal must reach the file as well, or the account would be back the next time the
    // store is loaded.
    auto saved = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->accounts.empty());
}

TEST_F(AccountRoutes, FailedSaveKeepsTheChangeInTheSession)
{
    unlock();
    // A directory in the store file's place: every save fails.
    std::filesystem::create_directories(std::filesystem::path(store_path()) / "inside");
    // Only the presence of an error is pinned, not its wording.
    const std::string error = error_of(call("POST", "/api/accounts", minimal_form));
    EXPECT_FALSE(error.empty());
    // The account was added before the save failed and is not taken back, so the list shows it
    // despite the error. Posting the same form again, without an id, would add a second account.
    auto listed = call("GET", "/api/accounts");
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["accounts"].size(), 1u);
    EXPECT_EQ((*listed)["accounts"][0]["address"], "ada@example.ch");
}

// Both requests change one account list and one file. If either save wrote a list without the
// other's account over the finished file, only one would be left.
TEST_F(AccountRoutes, ConcurrentSavesBothPersist)
{
    unlock();
    std::thread first([this] { post(form_with(R"({"label":"first"})")); });
    std::thread second([this] { post(form_with(R"({"label":"second"})")); });
    // Both threads must be joined before the file is read; destroying a thread that is still
    // joinable would also end the program.
    first.join();
    second.join();
    auto saved = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->accounts.size(), 2u);
    // Either thread may come first, so the test asks only for two different labels and not for an
    // order.
    EXPECT_NE(saved->accounts[0].label, saved->accounts[1].label);
}

TEST_F(AccountRoutes, ConnectionTest)
{
    // Here the id is checked before the lock, unlike in saving and deleting: "{}" gets "id fehlt"
    // while the session is still locked.
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test", "{}")), "id fehlt");
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test", R"({"id":"x"})")), "locked");
    unlock();
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test", R"({"id":5})")), "id fehlt");
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test", R"({"id":"x"})")), "Konto unbekannt");
    // An empty id is still text, so it passes the id check and fails only at the lookup.
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test", R"({"id":""})")), "Konto unbekannt");

    const std::string imap = add_dovecot_account(false);
    auto tested = call("POST", "/api/accounts/test", nlohmann::json { { "id", imap } });
    ASSERT_TRUE(tested) << tested.error();
    // The answer holds ok and capabilities and nothing else.
    EXPECT_EQ(tested->size(), 2u);
    EXPECT_EQ((*tested)["ok"], true);
    const auto& capabilities = (*tested)["capabilities"];
    // The search is exact, so the capability must be listed in this very spelling.
    EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "Imap4rev1"), capabilities.end())
        << capabilities.dump();

    // A POP3 account is answered with the number of messages in place of capabilities; this user's
    // mailbox is empty.
    const std::string pop3 = add_dovecot_account(true);
    EXPECT_EQ(answer_of(call("POST", "/api/accounts/test", nlohmann::json { { "id", pop3 } })),
        R"({"count":0,"ok":true})");

    // An account without TLS is refused with a hint to the port to use, and each protocol has its
    // own text.
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test",
                  nlohmann::json { { "id", add_dovecot_account(false, false) } })),
        "Bitte SSL/TLS (Port 993) verwenden — STARTTLS folgt.");
    EXPECT_EQ(error_of(call("POST", "/api/accounts/test",
                  nlohmann::json { { "id", add_dovecot_account(true, false) } })),
        "POP3 bitte über TLS (Port 995) verwenden.");
}

}
