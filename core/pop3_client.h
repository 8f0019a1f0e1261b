#pragma once

// The POP3 client (RFC 1939) over implicit TLS: the connection test of a POP3 account and
// the synchronisation that moves new messages into the account's local store. Every call
// opens its own connection, logs in with USER and PASS and ends with QUIT.

#include "core/accounts.h"
#include "core/json_record.h"
#include "core/localstore.h"
#include "core/result.h"
#include "core/vault.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace pop3_client {

/// The connection test's result; `ok` is true in every returned value.
struct Pop3Test {
    bool ok = true;
    std::uint32_t count = 0; ///< messages in the maildrop as STAT gives it; 0 when unreadable
    bool operator==(const Pop3Test&) const = default;
};

/// Logs in, asks STAT and sends QUIT. Fails with "POP3 bitte über TLS (Port 995)
/// verwenden.", the connector's texts, "POP3: " and the server's error line, or
/// "POP3-Verbindung unerwartet geschlossen".
Result<Pop3Test> test_connection(const accounts::Account& account);

/// Retrieves every message whose UIDL value the local store does not hold yet (of messages
/// listed under one uid only the first), stores it through localstore::add_message and only
/// then (unless the account leaves mail on the server) marks it for deletion; QUIT makes the
/// deletions take effect. Returns the number of messages this run stored, or the first error
/// text.
Result<std::uint32_t> sync_to_store(
    const accounts::Account& account, const vault::Key& key, const std::string& base);

namespace detail {

    /// One downloaded message: every line ended by CR LF, dot-stuffing undone.
    struct Fetched {
        std::string uid;
        std::vector<std::uint8_t> raw;
    };
    /// Keeps one message locally: whether it stored it or found its uid stored already.
    using StoreStep = std::function<Result<localstore::Added>(const Fetched&)>;

    /// The list texts of a stored head: the first From address's display name (else its
    /// address), the decoded Subject and the Date in RFC 3339 with the message's own offset;
    /// each empty when the message has none. Always valid UTF-8.
    struct HeadTexts {
        std::string from;
        std::string subject;
        std::string date;
        bool operator==(const HeadTexts&) const = default;
    };
    HeadTexts head_texts(std::span<const std::uint8_t> raw);

    /// The public operations with another socket time-out (tests use short ones), and the
    /// retrieval loop with its store step, for tests that make the store fail.
    Result<Pop3Test> test_connection(
        const accounts::Account& account, std::chrono::milliseconds io_timeout);
    Result<std::uint32_t> sync_to_store(const accounts::Account& account, const vault::Key& key,
        const std::string& base, std::chrono::milliseconds io_timeout);
    Result<std::uint32_t> fetch_new(const accounts::Account& account,
        const std::set<std::string>& known, bool delete_stored, const StoreStep& store,
        std::chrono::milliseconds io_timeout);

}

}

template <> struct json_record::Record<pop3_client::Pop3Test> {
    using T = pop3_client::Pop3Test;
    static constexpr std::string_view name = "Pop3Test";
    static constexpr auto fields
        = std::make_tuple(required("ok", &T::ok), required("count", &T::count));
};
