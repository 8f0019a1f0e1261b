// Status, unlock, lock and reset, against a data directory of the test's own.

#include "core/accounts.h"
#include "core/fs.h"

#include "router_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace {

using router_test::answer_of;
using router_test::error_of;
using router_test::RouterTest;

constexpr const char* locked_status = R"({"hasStore":false,"unlocked":false})";
constexpr const char* text_wrong_passphrase
    = "Entschlüsselung fehlgeschlagen (falsche Passphrase?)";

class StatusRoutes : public RouterTest {
protected:
    std::string status() { return answer_of(call("GET", "/api/status")); }

    void add_contact(const char* email)
    {
        auto added = call("POST", "/api/contacts", nlohmann::json { { "email", email } });
        ASSERT_TRUE(added) << added.error();
    }

    static std::set<std::string> emails_of(const std::vector<accounts::Contact>& contacts)
    {
        std::set<std::string> emails;
        for (const accounts::Contact& contact : contacts)
            emails.insert(contact.email);
        return emails;
    }

    std::size_t files_in_data_dir() const
    {
        return static_cast<std::size_t>(std::distance(
            std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()));
    }
};

TEST_F(StatusRoutes, FirstUnlockWritesNothingUntilTheFirstSave)
{
    EXPECT_EQ(status(), locked_status);
    EXPECT_EQ(answer_of(call("POST", "/api/unlock", R"({"passphrase":"master"})")),
        R"({"accounts":[],"unlocked":true})");
    EXPECT_EQ(status(), R"({"hasStore":false,"unlocked":true})");
    EXPECT_EQ(files_in_data_dir(), 0u);

    // A lock before any save leaves no trace: the next unlock is a first start again.
    EXPECT_EQ(answer_of(call("POST", "/api/lock")), R"({"unlocked":false})");
    EXPECT_EQ(status(), locked_status);
    unlock("another passphrase");
    add_contact("ada@example.ch");
    EXPECT_EQ(status(), R"({"hasStore":true,"unlocked":true})");
    EXPECT_EQ(files_in_data_dir(), 1u);
}

TEST_F(StatusRoutes, SavedStoreOpensAgainOnlyWithItsPassphrase)
{
    unlock("  spaced master  ");
    add_contact("ada@example.ch");
    ASSERT_TRUE(call("POST", "/api/lock"));

    EXPECT_EQ(error_of(call("POST", "/api/unlock", R"({"passphrase":"spaced master"})")),
        text_wrong_passphrase);
    EXPECT_EQ(status(), R"({"hasStore":true,"unlocked":false})");

    unlock("  spaced master  ");
    EXPECT_EQ(status(), R"({"hasStore":true,"unlocked":true})");
    const auto contacts = call("GET", "/api/contacts");
    ASSERT_TRUE(contacts) << contacts.error();
    ASSERT_EQ((*contacts)["contacts"].size(), 1u);
    EXPECT_EQ((*contacts)["contacts"][0]["email"], "ada@example.ch");

    // The session key belongs to the store's salt.
    auto file = accounts::load_store(store_path(), "  spaced master  ");
    ASSERT_TRUE(file) << file.error();
    const std::string_view passphrase = "  spaced master  ";
    auto key = vault::derive_master_key(
        { reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size() },
        file->salt);
    ASSERT_TRUE(key);
    EXPECT_EQ(m_state->session->key, *key);
    EXPECT_EQ(m_state->session->passphrase, passphrase);
}

TEST_F(StatusRoutes, FailedUnlockLeavesTheOpenSessionAsItWas)
{
    unlock("master");
    add_contact("ada@example.ch");
    m_state->session->store.contacts.push_back({ "unsaved", "", "bob@example.ch" });

    EXPECT_EQ(
        error_of(call("POST", "/api/unlock", R"({"passphrase":"wrong"})")), text_wrong_passphrase);
    EXPECT_EQ(m_state->session->store.contacts.size(), 2u);

    // A successful unlock reloads the file: the change held only in memory is gone.
    unlock("master");
    EXPECT_EQ(m_state->session->store.contacts.size(), 1u);
}

// Unlocks of an open session (a double submit, a reloaded page) race contact saves, the save
// coming at another moment of the unlocks' two derivations in every round. An acknowledged
// save must be in the session afterwards and in what a fresh load of the file gives.
TEST_F(StatusRoutes, UnlockNeverPutsBackAStoreReadBeforeAnAcknowledgedSave)
{
    using Clock = std::chrono::steady_clock;
    unlock();
    add_contact("first@example.ch");
    const auto start = Clock::now();
    unlock();
    const Clock::duration one_unlock = Clock::now() - start;

    std::set<std::string> acknowledged = { "first@example.ch" };
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Result<nlohmann::json> first = fail("not run");
        Result<nlohmann::json> second = fail("not run");
        std::thread unlocking(
            [&] { first = call("POST", "/api/unlock", R"({"passphrase":"master"})"); });
        std::thread again([&] {
            std::this_thread::sleep_for(one_unlock / 4);
            second = call("POST", "/api/unlock", R"({"passphrase":"master"})");
        });
        std::this_thread::sleep_for(one_unlock * round / rounds);
        const std::string email = "c" + std::to_string(round) + "@example.ch";
        if (call("POST", "/api/contacts", nlohmann::json { { "email", email } }))
            acknowledged.insert(email);
        unlocking.join();
        again.join();
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(second) << second.error();

        ASSERT_TRUE(m_state->session);
        EXPECT_EQ(emails_of(m_state->session->store.contacts), acknowledged);
        const Result<accounts::Store> file = accounts::load_store(store_path(), "master");
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(emails_of(file->contacts), acknowledged);
    }
    EXPECT_EQ(acknowledged.size(), rounds + 1u);
}

// Saves one after the other for as long as an unlock runs (a moment apart, or the saver would
// take the lock again before the waiting unlock could): however often the unlock finds the
// file changed, it ends, and nothing acknowledged is lost.
TEST_F(StatusRoutes, UnlockDuringSaveAfterSaveLosesNone)
{
    unlock();
    add_contact("first@example.ch");
    std::set<std::string> acknowledged = { "first@example.ch" };
    std::atomic<bool> unlocking { true };
    std::thread saver([&] {
        for (int n = 0; unlocking; ++n) {
            const std::string email = "c" + std::to_string(n) + "@example.ch";
            if (call("POST", "/api/contacts", nlohmann::json { { "email", email } }))
                acknowledged.insert(email);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const Result<nlohmann::json> unlocked
        = call("POST", "/api/unlock", R"({"passphrase":"master"})");
    unlocking = false;
    saver.join();
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(unlocked->dump(), R"({"accounts":[],"unlocked":true})");
    EXPECT_EQ(emails_of(m_state->session->store.contacts), acknowledged);
    const Result<accounts::Store> file = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(emails_of(file->contacts), acknowledged);
}

// A reset while an unlock derives its keys: the store the unlock read before is deleted, and
// must not come back as the session (nor, through its next save, as the file).
TEST_F(StatusRoutes, UnlockNeverPutsBackAStoreReadBeforeAReset)
{
    using Clock = std::chrono::steady_clock;
    unlock();
    add_contact("deleted@example.ch");
    const auto start = Clock::now();
    unlock();
    const Clock::duration one_unlock = Clock::now() - start;

    constexpr int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            unlock();
            add_contact("deleted@example.ch");
        }
        Result<nlohmann::json> unlocked = fail("not run");
        std::thread unlocking(
            [&] { unlocked = call("POST", "/api/unlock", R"({"passphrase":"master"})"); });
        std::this_thread::sleep_for(one_unlock * (round + 1) / (rounds + 1));
        ASSERT_TRUE(call("POST", "/api/reset"));
        unlocking.join();
        if (m_state->session) {
            EXPECT_TRUE(m_state->session->store.contacts.empty());
            add_contact("new@example.ch");
            const Result<accounts::Store> file = accounts::load_store(store_path(), "master");
            ASSERT_TRUE(file) << file.error();
            EXPECT_EQ(emails_of(file->contacts), std::set<std::string> { "new@example.ch" });
        }
        ASSERT_TRUE(call("POST", "/api/reset"));
    }
}

TEST_F(StatusRoutes, UnlockNeedsAPassphraseText)
{
    for (const char* body :
        { "null", "{}", R"({"passphrase":""})", R"({"passphrase":5})", R"({"passphrase":null})",
            R"({"passphrase":["master"]})", R"(["master"])", R"("master")" })
        EXPECT_EQ(error_of(call("POST", "/api/unlock", body)), "Passphrase fehlt") << body;
    EXPECT_EQ(status(), locked_status);
    EXPECT_EQ(answer_of(call("POST", "/api/unlock", R"({"passphrase":"   "})")),
        R"({"accounts":[],"unlocked":true})");
}

TEST_F(StatusRoutes, DamagedStoreFileAnswersTheReadersText)
{
    {
        std::ofstream file(store_path());
        file << R"({"app":"pellora","v":1,"salt":"AAAA"})";
    }
    EXPECT_EQ(error_of(call("POST", "/api/unlock", R"({"passphrase":"master"})")),
        "missing field `sealed` at line 1 column 37");
    EXPECT_EQ(status(), R"({"hasStore":true,"unlocked":false})");
}

TEST_F(StatusRoutes, StoreFilePresenceFollowsLinks)
{
    std::filesystem::create_symlink(m_dir / "nowhere", store_path());
    EXPECT_EQ(status(), locked_status);
    {
        std::ofstream(m_dir / "nowhere") << "x";
    }
    EXPECT_EQ(status(), R"({"hasStore":true,"unlocked":false})");
    std::filesystem::remove(store_path());
    std::filesystem::create_directory(store_path());
    EXPECT_EQ(status(), R"({"hasStore":true,"unlocked":false})");
}

TEST_F(StatusRoutes, ResetDropsTheSessionThenDeletesTheStoreFile)
{
    unlock();
    add_contact("ada@example.ch");
    std::filesystem::create_directories(m_dir / "pop3" / "acc1");
    EXPECT_EQ(answer_of(call("POST", "/api/reset")), R"({"ok":true})");
    EXPECT_EQ(status(), locked_status);
    EXPECT_FALSE(std::filesystem::exists(store_path()));
    EXPECT_TRUE(std::filesystem::exists(m_dir / "pop3" / "acc1"));
    EXPECT_EQ(error_of(call("GET", "/api/contacts")), "locked");
    EXPECT_EQ(error_of(call("GET", "/api/accounts")), "locked");

    // Without a store file, and while locked, reset answers the same.
    EXPECT_EQ(answer_of(call("POST", "/api/reset")), R"({"ok":true})");
    {
        std::ofstream(store_path()) << "x";
    }
    EXPECT_EQ(answer_of(call("POST", "/api/reset")), R"({"ok":true})");
    EXPECT_FALSE(std::filesystem::exists(store_path()));

    // A store file that cannot be deleted (a non-empty directory here) is not reported.
    std::filesystem::create_directories(std::filesystem::path(store_path()) / "inside");
    EXPECT_EQ(answer_of(call("POST", "/api/reset")), R"({"ok":true})");
    EXPECT_TRUE(std::filesystem::exists(store_path()));

    // After a reset a new store gets a new salt.
    std::filesystem::remove_all(store_path());
    unlock("master");
    add_contact("ada@example.ch");
    auto before = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(call("POST", "/api/reset"));
    unlock("master");
    add_contact("ada@example.ch");
    auto after = accounts::load_store(store_path(), "master");
    ASSERT_TRUE(before && after);
    EXPECT_NE(before->salt, after->salt);
}

TEST_F(StatusRoutes, LockWhileLocked)
{
    EXPECT_EQ(answer_of(call("POST", "/api/lock")), R"({"unlocked":false})");
    unlock();
    EXPECT_EQ(answer_of(call("POST", "/api/lock", R"([1,2])")), R"({"unlocked":false})");
    EXPECT_EQ(status(), locked_status);
}

}
