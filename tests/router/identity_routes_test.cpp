// Identity service login and connect against the loopback fake of the service.

#include "core/accounts.h"
#include "router/session.h"

#include "router_support.h"
#include "support/fake_identity.h"

#include <gtest/gtest.h>

namespace {

using router_test::answer_of;
using router_test::error_of;
using router_test::json_of;
using router_test::RouterTest;

// Salt for accounts that a test seeds in the fake itself, without going through connect.
constexpr const char* salt_b64 = "c2FsdHNhbHRzYWx0c2FsdA==";

// Builds two accounts that differ in their optional parts: the first has PGP keys and a logo, the
// second has neither but has POP3 settings. A round trip therefore has to preserve absent members
// as well as present ones. The salt is not set here.
accounts::Store sample_store()
{
    accounts::Store store;
    accounts::Account full;
    full.id = "acc1";
    full.label = "Ada";
    full.address = "ada@example.ch";
    full.imap = { "imap.example.ch", 993, true };
    full.smtp = { "smtp.example.ch", 465, true };
    full.auth = { "ada", "imap secret" };
    full.pgp = accounts::Pgp { "PUBLIC KEY", "PRIVATE KEY" };
    full.signature = "Gruss";
    full.logo = "data:image/png;base64,AAAA";
    // Copied before the changes, so whatever is not reset or overwritten below is the same in both
    // accounts.
    accounts::Account pop3 = full;
    pop3.id = "acc2";
    pop3.pgp.reset();
    pop3.logo.reset();
    pop3.protocol = "pop3";
    pop3.pop3 = accounts::HostPort { "pop.example.ch", 995, true };
    pop3.pop3LeaveOnServer = true;
    store.accounts = { full, pop3 };
    store.calendars = { { "cal1", "Familie", "https://cal.example.ch/ical/x.ics", "#2f9e57" } };
    store.contacts = { { "con1", "Bob", "bob@example.ch" } };
    return store;
}

// Points the router at a fake identity service that belongs to the test, so what one test seeds or
// overrides is unknown to the next.
class IdentityRoutes : public RouterTest {
protected:
    // A call from the constructor of the base class would not reach this override, and m_fake
    // would not exist yet.
    std::string identity_base_url() const override { return m_fake.base_url(); }

    /// Unlocks and puts `store`'s lists into the session, saved.
    void open_with(const accounts::Store& store, std::string_view passphrase = "master")
    {
        // Has to come first: it creates the session that the next line dereferences.
        unlock(passphrase);
        auto& session = *m_state->session;
        // The lists are assigned one by one so that the salt already in the session store
        // survives; assigning the whole store would replace it with the unset one of the sample.
        session.store.accounts = store.accounts;
        session.store.calendars = store.calendars;
        session.store.contacts = store.contacts;
        // A fatal failure leaves only this helper; the calling test carries on.
        ASSERT_TRUE(router::save_session_store(*m_state, session));
    }

    // Opens the keychain kept by the fake with the given passphrase, which also shows which
    // passphrase it was locked with.
    nlohmann::json keychain(const std::string& account_id, const std::string& passphrase)
    {
        return json_of(m_fake.open(account_id, passphrase));
    }

    fake_identity::Server m_fake;
};

TEST_F(IdentityRoutes, LoginChecksItsFieldsBeforeTheService)
{
    for (const char* body :
        { "null", "{}", R"({"email":"a@b.ch"})", R"({"email":"a@b.ch","passphrase":""})",
            R"({"email":" \u3000\t","passphrase":"x"})", R"({"email":5,"passphrase":"x"})",
            R"({"email":"a@b.ch","passphrase":5})", R"(["a@b.ch","x"])" })
        EXPECT_EQ(error_of(call("POST", "/api/suite/login", body)), "E-Mail und Passphrase nötig")
            << body;
    // No recorded path means that every body was refused before any request went out.
    EXPECT_TRUE(m_fake.paths().empty());
}

TEST_F(IdentityRoutes, ConnectChecksTheAddressThenTheSession)
{
    for (const char* body : { "null", "{}", R"({"email":"  "})", R"({"email":["a@b.ch"]})" })
        EXPECT_EQ(error_of(call("POST", "/api/suite/connect", body)), "Vantick-E-Mail fehlt")
            << body;
    // "locked" appears only once the address is acceptable. The bodies above were sent without a
    // session too, yet got the message about the address.
    EXPECT_EQ(error_of(call("POST", "/api/suite/connect", R"({"email":"a@b.ch"})")), "locked");
    unlock();
    EXPECT_EQ(error_of(call("POST", "/api/suite/connect", R"({"email":"\u2003"})")),
        "Vantick-E-Mail fehlt");
    EXPECT_TRUE(m_fake.paths().empty());
}

TEST_F(IdentityRoutes, ConnectThenLoginRestoresTheWholeAccountSet)
{
    const accounts::Store original = sample_store();
    open_with(original);
    EXPECT_EQ(answer_of(call("POST", "/api/suite/connect", R"({"email":"  Ada@Example.CH "})")),
        R"({"accountId":"ada@example.ch","ok":true})");
    // The extra parentheses keep the macro from splitting the braced JSON at its commas.
    EXPECT_EQ(keychain("ada@example.ch", "master"),
        (nlohmann::json { { "pelloraNative", accounts::build_keychain_entry(original) } }));

    // Reset sits between connect and login so that the lists have to come back from the service.
    ASSERT_TRUE(call("POST", "/api/reset"));
    auto login
        = call("POST", "/api/suite/login", R"({"email":"ADA@example.ch ","passphrase":"master"})");
    ASSERT_TRUE(login) << login.error();
    // The answer carries the accounts as view_list presents them, not as they are stored; the
    // stored form is compared below.
    EXPECT_EQ(login->dump(),
        (nlohmann::json {
             { "accounts", accounts::view_list(original.accounts) }, { "unlocked", true } })
            .dump());

    const accounts::Store& restored = m_state->session->store;
    EXPECT_EQ(restored.accounts, original.accounts);
    EXPECT_EQ(restored.calendars, original.calendars);
    EXPECT_EQ(restored.contacts, original.contacts);
    // The keychain entry consists of accounts, calendars and contacts. The salt is not among them,
    // so these 16 bytes belong to the new local store.
    EXPECT_EQ(restored.salt.size(), 16u);
    EXPECT_EQ(m_state->session->passphrase, "master");

    auto saved = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(saved) << saved.error();
    // Compares the whole store, so file and session must agree on the salt as well.
    EXPECT_EQ(*saved, restored);
}

TEST_F(IdentityRoutes, ConnectKeepsTheOtherMembersOfTheKeychain)
{
    // Seeded with the passphrase that unlock() uses by default, because connect opens the existing
    // keychain with that of the session.
    m_fake.seed("ada@example.ch", "master", salt_b64, R"({"otherApp":{"notes":["a"]}})");
    unlock();
    EXPECT_EQ(answer_of(call("POST", "/api/suite/connect", R"({"email":"ada@example.ch"})")),
        R"({"accountId":"ada@example.ch","ok":true})");
    // Connect merges its own member into the keychain and leaves the others alone. Nothing was
    // added after the unlock, so the three lists are empty.
    EXPECT_EQ(keychain("ada@example.ch", "master").dump(),
        R"({"otherApp":{"notes":["a"]},"pelloraNative":{"accounts":[],"calendars":[],"contacts":[]}})");
}

TEST_F(IdentityRoutes, ConnectPassesTheServicesRefusal)
{
    unlock();
    // The failure is placed on the salt request. Only the status number is expected in the
    // message, so its wording may change.
    m_fake.override_answer("/salt", 503, "down for maintenance", "text/plain");
    const std::string error = error_of(call("POST", "/api/suite/connect", R"({"email":"a@b.ch"})"));
    EXPECT_NE(error.find("503"), std::string::npos) << error;
}

TEST_F(IdentityRoutes, AnUnreadableAccountRestoresNoAccountButTheOtherLists)
{
    const accounts::Store sample = sample_store();
    nlohmann::json entry = accounts::build_keychain_entry(sample);
    // A third account whose id is a number joins two good ones. The list is restored as a whole or
    // not at all, so the good ones are not restored either, while calendars and contacts are read
    // independently of it.
    entry["accounts"].push_back({ { "id", 5 } });
    m_fake.seed(
        "ada@example.ch", "pass", salt_b64, nlohmann::json { { "pelloraNative", entry } }.dump());
    EXPECT_EQ(answer_of(call(
                  "POST", "/api/suite/login", R"({"email":"ada@example.ch","passphrase":"pass"})")),
        R"({"accounts":[],"unlocked":true})");
    EXPECT_TRUE(m_state->session->store.accounts.empty());
    EXPECT_EQ(m_state->session->store.calendars, sample.calendars);
    EXPECT_EQ(m_state->session->store.contacts, sample.contacts);
}

TEST_F(IdentityRoutes, LoginWithoutEntryReplacesStoreFileAndOpenSession)
{
    open_with(sample_store(), "old");
    // Exists only in memory, to show that login replaces the open session and does not merge with
    // it.
    m_state->session->store.contacts.push_back({ "unsaved", "", "eve@example.ch" });
    // The account exists but its keychain has no entry, which counts as a successful login with
    // empty lists.
    m_fake.seed("ada@example.ch", "new", salt_b64, "{}");

    EXPECT_EQ(answer_of(call(
                  "POST", "/api/suite/login", R"({"email":"ada@example.ch","passphrase":"new"})")),
        R"({"accounts":[],"unlocked":true})");
    EXPECT_TRUE(m_state->session->store.contacts.empty());
    // The file was rewritten under the new passphrase, so the old one no longer opens it.
    EXPECT_FALSE(accounts::load_store(store_path(), "old"));
    auto saved = accounts::load_store(store_path(), "new");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->accounts.empty() && saved->calendars.empty() && saved->contacts.empty());
}

TEST_F(IdentityRoutes, FailedLoginChangesNothing)
{
    open_with(sample_store(), "old");
    EXPECT_EQ(error_of(call(
                  "POST", "/api/suite/login", R"({"email":"nobody@example.ch","passphrase":"x"})")),
        "Keine Vantick-Identität für diese Adresse gefunden");
    // From here on the address is known, so the second attempt fails on the passphrase and gets a
    // different message from the first.
    m_fake.seed("ada@example.ch", "right", salt_b64, "{}");
    EXPECT_EQ(error_of(call("POST", "/api/suite/login",
                  R"({"email":"ada@example.ch","passphrase":"wrong"})")),
        "Passphrase passt nicht zur Vantick-Identität");
    // Checked after both failures, in the session and then in the file: neither the passphrase nor
    // the accounts may have been touched.
    EXPECT_EQ(m_state->session->passphrase, "old");
    EXPECT_EQ(m_state->session->store.accounts.size(), 2u);
    auto saved = accounts::load_store(store_path(), "old");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->accounts.size(), 2u);
}

}
