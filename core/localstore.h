#pragma once

// The sealed local mail store of POP3 accounts: below <base>/pop3/<account id>/ one sealed
// index of message heads (index.json) and one sealed file per message (<num>.msg). Nothing
// is kept in memory between calls; every change rewrites the index whole and atomically,
// under a per-account lock, so readers never need one.

#include "core/result.h"
#include "core/vault.h"

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace localstore {

/// The head of one stored message.
struct StoredHead {
    std::string uid; ///< the server's UIDL value, compared byte for byte
    std::uint64_t num = 0; ///< the local number, the name of its file
    std::string from;
    std::string subject;
    std::string date; ///< RFC 3339 with the message's own offset, or empty
    bool seen = false;
    bool flagged = false;
    bool operator==(const StoredHead&) const = default;
};

/// The account's index: the heads in the order they were added, and the lowest number the
/// next message may take.
struct Index {
    std::vector<StoredHead> heads;
    std::uint64_t next_num = 0;
    bool operator==(const Index&) const = default;
};

/// <base>/pop3/<id>; nothing is created. Fails when the id is empty, "." or "..", or holds
/// "/" or a NUL character, so that it names exactly one directory inside "pop3".
Result<std::string> account_dir(const std::string& base, std::string_view id);

/// The heads, most recently added first (never sorted by date). A missing, damaged or
/// foreign-key index gives none.
std::vector<StoredHead> list_heads(const vault::Key& key, const std::string& dir);

/// The uids of all heads (the server ids already stored).
std::set<std::string> seen_uids(const vault::Key& key, const std::string& dir);

/// What add_message did with a message: stored it, or found its uid stored already.
enum class Added { Stored, AlreadyStored };

/// Stores a message under the first free number at or past the index's next number: its
/// sealed file is on stable storage before the index names it. A uid already stored is
/// success (AlreadyStored) with nothing written. Fails with the file layer's or the vault's
/// text.
Result<Added> add_message(const vault::Key& key, const std::string& dir, std::string_view uid,
    std::span<const std::uint8_t> raw, std::string_view from, std::string_view subject,
    std::string_view date);

/// The stored bytes of message `num` (the index is not consulted). Fails with "Lokale
/// Nachricht nicht gefunden" or the vault's text for a file that does not open.
Result<std::vector<std::uint8_t>> read_raw(
    const vault::Key& key, const std::string& dir, std::uint64_t num);

/// Sets the seen mark of the first head with that number; the index is written back also
/// when there is none.
Result<void> set_seen(const vault::Key& key, const std::string& dir, std::uint64_t num, bool seen);

/// Sets the flagged mark, like set_seen.
Result<void> set_flagged(
    const vault::Key& key, const std::string& dir, std::uint64_t num, bool flagged);

/// Drops every head with that number, saves the index, then deletes the message file
/// (whose failure is ignored). Its number is never given out again.
Result<void> remove(const vault::Key& key, const std::string& dir, std::uint64_t num);

}
