#pragma once

// What the tests of the mail routes share: an unlocked session whose accounts the test puts
// in place itself (no store save, which these routes never do), accounts on the loopback
// Dovecot and on a port where nothing listens, and messages to seed.

#include "core/accounts.h"
#include "router_support.h"
#include "support/fixtures.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace mail_test {

/// A plain-text message; `headers` (each ending CR LF) go before the body.
inline std::string message(const std::string& from, const std::string& subject,
    const std::string& body, const std::string& headers = "")
{
    static int serial = 0;
    return "From: " + from + "\r\nTo: Leser <leser@example.org>\r\nSubject: " + subject
        + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0100\r\nMessage-ID: <" + std::to_string(++serial)
        + "@example.org>\r\nMIME-Version: 1.0\r\n" + headers
        + (headers.find("Content-Type:") == std::string::npos
                ? "Content-Type: text/plain; charset=utf-8\r\n"
                : "")
        + "\r\n" + body + "\r\n";
}

/// `count` messages "Nachricht 1" … from "Absender <n>", oldest first.
inline std::vector<std::string> numbered_messages(int count, int first = 1)
{
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(
            message("Absender " + std::to_string(i) + " <a" + std::to_string(i) + "@example.org>",
                "Nachricht " + std::to_string(i), "Text " + std::to_string(i)));
    return out;
}

class MailRouterTest : public router_test::RouterTest {
protected:
    void SetUp() override
    {
        RouterTest::SetUp();
        unlock();
    }

    /// A Dovecot user of its own for this test.
    static std::string new_user(std::string_view suffix = "")
    {
        return test_fixtures::unique_user(suffix);
    }

    /// A port on 127.0.0.1 that refuses connections.
    std::uint16_t dead_port() const { return m_refusing.port(); }

    accounts::Account imap_account(const std::string& id, const std::string& user) const
    {
        accounts::Account account = test_fixtures::imap_account(test_fixtures::dovecot_imap(user));
        account.id = id;
        account.label = "Konto " + id;
        account.smtp.port = dead_port();
        return account;
    }

    accounts::Account pop3_account(
        const std::string& id, const std::string& user, bool leave_on_server = false) const
    {
        accounts::Account account = imap_account(id, user);
        const test_fixtures::Endpoint pop3 = test_fixtures::dovecot_pop3(user);
        account.imap = { pop3.host, dead_port(), true };
        account.pop3 = accounts::HostPort { pop3.host, pop3.port, true };
        account.protocol = "pop3";
        account.pop3LeaveOnServer = leave_on_server;
        return account;
    }

    /// An IMAP account whose server cannot be reached.
    accounts::Account dead_account(const std::string& id) const
    {
        accounts::Account account = imap_account(id, "niemand");
        account.imap = { "127.0.0.1", dead_port(), true };
        return account;
    }

    /// Puts the account into the session's store, in memory only.
    void add_account(accounts::Account account)
    {
        std::lock_guard lock(m_state->session_lock);
        ASSERT_TRUE(m_state->session);
        m_state->session->store.accounts.push_back(std::move(account));
    }

    static void seed(const std::string& user, const std::string& mailbox, const std::string& text)
    {
        const Result<void> seeded = test_fixtures::seed_message(user, mailbox, text);
        ASSERT_TRUE(seeded) << seeded.error();
    }

    static void seed_many(
        const std::string& user, const std::string& mailbox, const std::vector<std::string>& all)
    {
        const Result<void> seeded = test_fixtures::seed_maildir(user, mailbox, all);
        ASSERT_TRUE(seeded) << seeded.error();
    }

    /// Downloads the POP3 account's new mail through the route; the number stored.
    std::uint64_t sync(const std::string& id)
    {
        Result<nlohmann::json> answer = call("POST", "/api/pop3/sync", { { "id", id } });
        EXPECT_TRUE(answer) << answer.error();
        return answer ? answer->at("new").get<std::uint64_t>() : 0;
    }

    /// The `messages` of a list answer; the test fails on an error.
    nlohmann::json messages(const std::string& path)
    {
        Result<nlohmann::json> answer = call("GET", path);
        EXPECT_TRUE(answer) << path << ": " << answer.error();
        return answer ? answer->at("messages") : nlohmann::json::array();
    }

    /// The `uid` of each entry of a list.
    static std::vector<std::uint64_t> uids(const nlohmann::json& list)
    {
        std::vector<std::uint64_t> out;
        for (const nlohmann::json& entry : list)
            out.push_back(entry.at("uid").get<std::uint64_t>());
        return out;
    }

    test_fixtures::RefusingPort m_refusing;
};

}
