#include "core/localstore.h"

#include "core/fs.h"
#include "core/vault.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using localstore::StoredHead;

// The vault takes any 32 bytes; fixed keys spare every test the slow key derivation.
vault::Key make_key(std::uint8_t seed)
{
    vault::Key key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return key;
}
const vault::Key key_a = make_key(1);
const vault::Key key_b = make_key(2);

std::vector<std::uint8_t> bytes(std::string_view text) { return { text.begin(), text.end() }; }

std::string text(const std::vector<std::uint8_t>& data) { return { data.begin(), data.end() }; }

std::string file_bytes(const std::string& path)
{
    Result<std::vector<std::uint8_t>> content = fs::read_file(path);
    return content ? text(*content) : "<" + content.error() + ">";
}

StoredHead head(std::string uid, std::uint64_t num, std::string from = "")
{
    StoredHead h;
    h.uid = std::move(uid);
    h.num = num;
    h.from = std::move(from);
    return h;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// One fresh account directory below a temporary base per test.
class LocalStore : public testing::Test {
protected:
    std::string msg(std::uint64_t num) const { return dir + "/" + std::to_string(num) + ".msg"; }
    std::string index_file() const { return dir + "/index.json"; }

    Result<localstore::Added> add(std::string_view uid, const vault::Key& key = key_a)
    {
        return localstore::add_message(key, dir, uid, bytes(raw_of(uid)),
            "From " + std::string(uid), "Subject " + std::string(uid), "2003-07-01T10:52:37+02:00");
    }
    static std::string raw_of(std::string_view uid)
    {
        return "Subject: " + std::string(uid) + "\r\n\r\nbody of " + std::string(uid) + "\r\n";
    }

    std::string index_plaintext(const vault::Key& key = key_a) const
    {
        Result<vault::Sealed> sealed = vault::read_sealed_document(file_bytes(index_file()));
        if (!sealed)
            return "<" + sealed.error() + ">";
        Result<std::vector<std::uint8_t>> plain = vault::open(key, *sealed);
        return plain ? text(*plain) : "<" + plain.error() + ">";
    }
    void write_index_plaintext(std::string_view plaintext) const
    {
        std::string out;
        vault::write_sealed(out, *vault::seal(key_a, bytes(plaintext)));
        ASSERT_TRUE(fs::create_dirs(dir));
        ASSERT_TRUE(fs::replace_file(index_file(), bytes(out)));
    }

    std::vector<std::string> listed_uids(const vault::Key& key = key_a) const
    {
        std::vector<std::string> uids;
        for (const StoredHead& head : localstore::list_heads(key, dir))
            uids.push_back(head.uid);
        return uids;
    }
    // The heads, each checked to carry a number of its own and to read back as its message.
    std::vector<StoredHead> intact_heads() const
    {
        std::vector<StoredHead> heads = localstore::list_heads(key_a, dir);
        std::set<std::uint64_t> nums;
        for (const StoredHead& head : heads) {
            EXPECT_TRUE(nums.insert(head.num).second) << "number taken twice: " << head.num;
            Result<std::vector<std::uint8_t>> raw = localstore::read_raw(key_a, dir, head.num);
            EXPECT_TRUE(raw) << head.uid << ": " << raw.error();
            EXPECT_EQ(raw ? text(*raw) : "", raw_of(head.uid));
        }
        return heads;
    }
    // The number the next added message takes (adds it).
    std::uint64_t next_number()
    {
        EXPECT_TRUE(add("probe-next"));
        return localstore::list_heads(key_a, dir).front().num;
    }

    const test_fixtures::TempDir m_temp { "store" };
    std::string dir = *localstore::account_dir(m_temp.path().string(), "acc1");
};

TEST(LocalStoreAccountDir, OneComponentBelowPop3)
{
    struct Case {
        std::string base;
        std::string id;
        std::string expected; // empty: refused
    };
    const Case cases[] = {
        { "/data", "AbC123", "/data/pop3/AbC123" },
        { "/data/", "x", "/data/pop3/x" },
        { "/data", "...", "/data/pop3/..." },
        { "/data", "a.b", "/data/pop3/a.b" },
        { "/data", "", "" },
        { "/data", ".", "" },
        { "/data", "..", "" },
        { "/data", "a/b", "" },
        { "/data", "../x", "" },
        { "/data", "/", "" },
        { "/data", std::string("a\0b", 3), "" },
        { "/data", std::string("..\0", 3), "" },
        { "/data", std::string("\0", 1), "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Result<std::string> dir = localstore::account_dir(c.base, c.id);
        if (c.expected.empty()) {
            ASSERT_FALSE(dir);
            EXPECT_EQ(dir.error(), "Ungültige Konto-ID für den lokalen Speicher");
        } else {
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(*dir, c.expected);
        }
    }
}

TEST_F(LocalStore, FilesAndIndexAsWritten)
{
    ASSERT_TRUE(localstore::add_message(
        key_a, dir, "u\"1", bytes("one\r\n"), "Ann \\ B", "Grüße\n", "2003-07-01T10:52:37Z"));
    ASSERT_TRUE(add("u2"));

    EXPECT_EQ(index_plaintext(),
        R"({"heads":[{"uid":"u\"1","num":0,"from":"Ann \\ B","subject":"Grüße\n",)"
        R"("date":"2003-07-01T10:52:37Z","seen":false,"flagged":false},)"
        R"({"uid":"u2","num":1,"from":"From u2","subject":"Subject u2",)"
        R"("date":"2003-07-01T10:52:37+02:00","seen":false,"flagged":false}],"next_num":2})");
    // Every file is a compact sealed record alone.
    for (const std::string& path : { index_file(), msg(0), msg(1) }) {
        const std::string content = file_bytes(path);
        ASSERT_TRUE(vault::read_sealed_document(content)) << path;
        EXPECT_EQ(content.rfind("{\"iv\":\"", 0), 0u) << content;
        EXPECT_EQ(content.back(), '}');
    }
    EXPECT_EQ(text(*localstore::read_raw(key_a, dir, 0)), "one\r\n");
    EXPECT_EQ(text(*localstore::read_raw(key_a, dir, 1)), raw_of("u2"));
    // Only the index, the messages and the lock file: no temporary file stays behind.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string> { ".lock", "0.msg", "1.msg", "index.json" }));
}

TEST_F(LocalStore, ListsNewestFirstWhateverChanges)
{
    for (const char* uid : { "A", "B", "C", "D", "E" })
        ASSERT_TRUE(add(uid));
    EXPECT_EQ(listed_uids(), (std::vector<std::string> { "E", "D", "C", "B", "A" }));

    ASSERT_TRUE(localstore::set_seen(key_a, dir, 1, true));
    ASSERT_TRUE(localstore::set_flagged(key_a, dir, 1, true));
    EXPECT_EQ(listed_uids(), (std::vector<std::string> { "E", "D", "C", "B", "A" }));
    const std::vector<StoredHead> heads = localstore::list_heads(key_a, dir);
    EXPECT_EQ(heads[3],
        (StoredHead { "B", 1, "From B", "Subject B", "2003-07-01T10:52:37+02:00", true, true }));
    EXPECT_FALSE(heads[2].seen || heads[2].flagged || heads[4].seen || heads[4].flagged);

    ASSERT_TRUE(localstore::set_seen(key_a, dir, 1, false));
    EXPECT_FALSE(localstore::list_heads(key_a, dir)[3].seen);
    EXPECT_TRUE(localstore::list_heads(key_a, dir)[3].flagged);

    ASSERT_TRUE(localstore::remove(key_a, dir, 1));
    ASSERT_TRUE(localstore::remove(key_a, dir, 3));
    EXPECT_EQ(listed_uids(), (std::vector<std::string> { "E", "C", "A" }));
    EXPECT_FALSE(exists(msg(1)));
    EXPECT_FALSE(exists(msg(3)));
    EXPECT_EQ(localstore::seen_uids(key_a, dir), (std::set<std::string> { "A", "C", "E" }));
    // Numbers are never given out again, also the highest removed one.
    ASSERT_TRUE(localstore::remove(key_a, dir, 4));
    EXPECT_EQ(next_number(), 5u);
}

TEST_F(LocalStore, KnownUidWritesNothing)
{
    const Result<localstore::Added> first = add("A");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, localstore::Added::Stored);
    const std::string index_before = file_bytes(index_file());
    const Result<localstore::Added> again
        = localstore::add_message(key_a, dir, "A", bytes("other"), "x", "y", "z");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, localstore::Added::AlreadyStored);
    EXPECT_EQ(file_bytes(index_file()), index_before);
    EXPECT_FALSE(exists(msg(1)));
    EXPECT_EQ(text(*localstore::read_raw(key_a, dir, 0)), raw_of("A"));
    EXPECT_EQ(next_number(), 1u);
}

TEST_F(LocalStore, MarksOnUnknownNumbersStillWriteTheIndex)
{
    // A new account: the first change of any kind makes its directory and an empty index.
    ASSERT_TRUE(localstore::set_seen(key_a, dir, 7, true));
    EXPECT_EQ(index_plaintext(), R"({"heads":[],"next_num":0})");

    ASSERT_TRUE(add("A"));
    const std::string before = file_bytes(index_file());
    const std::string plain_before = index_plaintext();
    ASSERT_TRUE(localstore::set_flagged(key_a, dir, 9, true));
    EXPECT_NE(file_bytes(index_file()), before); // sealed anew
    EXPECT_EQ(index_plaintext(), plain_before);

    ASSERT_TRUE(localstore::remove(key_a, dir, 9));
    EXPECT_EQ(listed_uids(), std::vector<std::string> { "A" });
}

TEST_F(LocalStore, RemoveDeletesAHeadlessFileByNumber)
{
    ASSERT_TRUE(add("A"));
    ASSERT_TRUE(fs::replace_file(msg(5), bytes("stray")));
    ASSERT_TRUE(localstore::remove(key_a, dir, 5));
    EXPECT_FALSE(exists(msg(5)));
    EXPECT_EQ(listed_uids(), std::vector<std::string> { "A" });
    // A head whose file is already gone is removed all the same.
    std::filesystem::remove(msg(0));
    ASSERT_TRUE(localstore::remove(key_a, dir, 0));
    EXPECT_TRUE(listed_uids().empty());
}

TEST_F(LocalStore, ReadRawErrors)
{
    EXPECT_EQ(localstore::read_raw(key_a, dir, 0).error(), "Lokale Nachricht nicht gefunden");
    ASSERT_TRUE(add("A"));
    EXPECT_EQ(localstore::read_raw(key_a, dir, 1).error(), "Lokale Nachricht nicht gefunden");
    EXPECT_EQ(localstore::read_raw(key_b, dir, 0).error(),
        "Entschlüsselung fehlgeschlagen (falsche Passphrase?)");
    for (const char* content : { "", "not json", R"({"iv":"AAAA"})", R"({"iv":"a","ct":"b"} x)" }) {
        ASSERT_TRUE(fs::replace_file(msg(3), bytes(content)));
        EXPECT_EQ(localstore::read_raw(key_a, dir, 3).error(), "Lokale Nachricht nicht gefunden")
            << content;
    }
    // A file no head names is read all the same: the index is not consulted.
    std::string sealed;
    vault::write_sealed(sealed, *vault::seal(key_a, bytes("loose")));
    ASSERT_TRUE(fs::replace_file(msg(3), bytes(sealed)));
    EXPECT_EQ(text(*localstore::read_raw(key_a, dir, 3)), "loose");
}

TEST_F(LocalStore, AnotherKeyLeavesOldFilesAndGoesPastThem)
{
    for (const char* uid : { "A", "B", "C", "D", "E" })
        ASSERT_TRUE(add(uid));
    std::map<std::uint64_t, std::string> old_files;
    for (std::uint64_t num = 0; num < 5; ++num)
        old_files[num] = file_bytes(msg(num));

    EXPECT_TRUE(localstore::list_heads(key_b, dir).empty());
    EXPECT_TRUE(localstore::seen_uids(key_b, dir).empty());
    ASSERT_TRUE(add("A", key_b));
    const std::vector<StoredHead> heads = localstore::list_heads(key_b, dir);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].num, 5u);
    EXPECT_EQ(
        index_plaintext(key_b).substr(index_plaintext(key_b).rfind(',')), R"(,"next_num":6})");
    for (const auto& [num, content] : old_files)
        EXPECT_EQ(file_bytes(msg(num)), content) << num;
    EXPECT_EQ(text(*localstore::read_raw(key_a, dir, 2)), raw_of("C"));
    EXPECT_EQ(text(*localstore::read_raw(key_b, dir, 5)), raw_of("A"));
}

TEST_F(LocalStore, NumbersSkipHeadsAndFilesOfADamagedIndex)
{
    // next_num below an existing head and below a stray file: neither is taken again.
    write_index_plaintext(R"({"heads":[{"uid":"old","num":0}],"next_num":0})");
    ASSERT_TRUE(fs::replace_file(msg(1), bytes("stray")));
    EXPECT_EQ(next_number(), 2u);
    EXPECT_EQ(file_bytes(msg(1)), "stray");

    write_index_plaintext(R"({"heads":[],"next_num":18446744073709551614})");
    EXPECT_EQ(next_number(), 18446744073709551614u);
    Result<localstore::Added> full = add("one too many");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Keine freie Nachrichtennummer");
}

TEST_F(LocalStore, IndexReadingRules)
{
    struct Case {
        const char* name;
        const char* plaintext;
        std::vector<StoredHead> listed; // newest first; empty: read as the empty index
        std::uint64_t next; // the number an added message then takes
    };
    const Case cases[] = {
        { "extra keys skipped",
            R"({"x":[1,{"y":null}],"heads":[{"uid":"a","num":3,"z":true}],"next_num":4,"w":"v"})",
            { head("a", 3) }, 4 },
        { "keys in another order",
            R"({"next_num":5,"heads":[{"flagged":true,"seen":true,"date":"d","subject":"s","from":"f","num":2,"uid":"b"}]})",
            { { "b", 2, "f", "s", "d", true, true } }, 5 },
        { "defaults", R"({"heads":[{"uid":"c"}]})", { head("c", 0) }, 1 },
        { "absent heads", R"({"next_num":3})", {}, 3 },
        { "escaped key", R"({"heads":[{"\u0075id":"e","num":1}],"next_num":2} )", { head("e", 1) },
            2 },
        { "array forms", R"([[["f",1,"F"],["g",2]],7])", { head("g", 2), head("f", 1, "F") }, 7 },
        { "short array form", R"([[["h"]]])", { head("h", 0) }, 1 },
        { "head without uid", R"({"heads":[{"uid":"a","num":0},{"num":1}],"next_num":9})", {}, 0 },
        { "head array without uid", R"({"heads":[[]],"next_num":9})", {}, 0 },
        { "duplicate key", R"({"heads":[{"uid":"a","uid":"b"}],"next_num":9})", {}, 0 },
        { "duplicate next_num", R"({"heads":[],"next_num":9,"next_num":9})", {}, 0 },
        { "wrong type", R"({"heads":[{"uid":"a","seen":"yes"}],"next_num":9})", {}, 0 },
        { "null text", R"({"heads":[{"uid":"a","from":null}],"next_num":9})", {}, 0 },
        { "negative number", R"({"heads":[],"next_num":-1})", {}, 0 },
        { "surplus values", R"({"heads":[["a",1,"","","",false,false,1]],"next_num":9})", {}, 0 },
        { "trailing characters", R"({"heads":[],"next_num":9} x)", {}, 0 },
        { "not an object", R"("heads")", {}, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        write_index_plaintext(c.plaintext);
        EXPECT_EQ(localstore::list_heads(key_a, dir), c.listed);
        EXPECT_EQ(localstore::seen_uids(key_a, dir).size(), c.listed.size());
        EXPECT_EQ(next_number(), c.next);
    }
}

TEST_F(LocalStore, DamagedIndexFilesReadAsEmpty)
{
    for (const char* content :
        { "", "{}", "garbage", R"({"iv":"AAAAAAAAAAAAAAAA","ct":"AAAA"})" }) {
        SCOPED_TRACE(content);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(fs::create_dirs(dir));
        ASSERT_TRUE(fs::replace_file(index_file(), bytes(content)));
        EXPECT_TRUE(localstore::list_heads(key_a, dir).empty());
        EXPECT_EQ(next_number(), 0u);
    }
}

TEST_F(LocalStore, UnreadableIndexStopsChangesOnly)
{
    ASSERT_TRUE(add("A"));
    std::filesystem::remove(index_file());
    std::filesystem::create_directory(index_file()); // there, but no read succeeds

    const std::string text_is_dir = fs::os_error_text(EISDIR);
    EXPECT_EQ(add("B").error(), text_is_dir);
    EXPECT_EQ(localstore::set_seen(key_a, dir, 0, true).error(), text_is_dir);
    EXPECT_EQ(localstore::set_flagged(key_a, dir, 0, true).error(), text_is_dir);
    EXPECT_EQ(localstore::remove(key_a, dir, 0).error(), text_is_dir);

    EXPECT_TRUE(localstore::list_heads(key_a, dir).empty());
    EXPECT_TRUE(localstore::seen_uids(key_a, dir).empty());
    EXPECT_TRUE(std::filesystem::is_directory(index_file()));
    EXPECT_FALSE(exists(msg(1)));
    EXPECT_EQ(text(*localstore::read_raw(key_a, dir, 0)), raw_of("A")); // untouched
}

TEST_F(LocalStore, TextThatWouldSpoilTheIndexIsRefused)
{
    ASSERT_TRUE(add("A"));
    const std::string before = file_bytes(index_file());
    for (const char* bad : { "\xff", "a\xc3", "\xed\xa0\x80" }) {
        Result<localstore::Added> added
            = localstore::add_message(key_a, dir, "B", bytes("x"), "f", bad, "");
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), "Nachrichtenkopf ist kein gültiges UTF-8");
        EXPECT_FALSE(localstore::add_message(key_a, dir, bad, bytes("x"), "", "", ""));
    }
    EXPECT_EQ(file_bytes(index_file()), before);
    EXPECT_FALSE(exists(msg(1)));
    EXPECT_EQ(listed_uids(), std::vector<std::string> { "A" });
}

// Runs `operation` in a child whose regular files may not grow past `limit` bytes, so that
// writes fail there (EFBIG) even for root. Returns the child's exit status: 0 on success.
template <class Operation> int with_file_size_limit(rlim_t limit, Operation operation)
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit rl { limit, limit };
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(operation() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LocalStore, FailedWritesKeepTheOldIndex)
{
    ASSERT_TRUE(add("A"));
    ASSERT_TRUE(add("B"));
    const std::string before = file_bytes(index_file());
    const std::size_t index_size = before.size();

    // The message file fits, the bigger index does not: the file stays without a head.
    const std::string long_subject(2 * index_size, 's');
    EXPECT_EQ(with_file_size_limit(index_size + 1,
                  [&] {
                      return localstore::add_message(
                          key_a, dir, "C", bytes("small"), "", long_subject, "");
                  }),
        1);
    EXPECT_EQ(file_bytes(index_file()), before);
    EXPECT_EQ(text(*localstore::read_raw(key_a, dir, 2)), "small");
    EXPECT_EQ(localstore::seen_uids(key_a, dir), (std::set<std::string> { "A", "B" }));

    // A removal whose index cannot be saved keeps the message file its head names.
    EXPECT_EQ(with_file_size_limit(16, [&] { return localstore::remove(key_a, dir, 1); }), 1);
    EXPECT_EQ(file_bytes(index_file()), before);
    EXPECT_EQ(text(*localstore::read_raw(key_a, dir, 1)), raw_of("B"));

    // The next message goes past the headless file.
    EXPECT_EQ(next_number(), 3u);
}

TEST_F(LocalStore, ParallelChangesLoseNothing)
{
    constexpr int count = 80;
    std::atomic<bool> failed { false };
    auto adder = [&](const std::string& prefix) {
        for (int i = 0; i < count; ++i)
            if (!add(prefix + std::to_string(i)))
                failed = true;
    };
    // Marks each message of the first adder as soon as it is listed: seen, and flagged on
    // even positions, so every mark races with the adds of both adders.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto marker = [&] {
        for (int i = 0; i < count && !failed; ++i) {
            const std::string uid = "a" + std::to_string(i);
            std::optional<std::uint64_t> num;
            while (!num && !failed) {
                for (const StoredHead& head : localstore::list_heads(key_a, dir))
                    if (head.uid == uid)
                        num = head.num;
                if (std::chrono::steady_clock::now() > deadline)
                    failed = true; // the head was lost
            }
            if (!num || !localstore::set_seen(key_a, dir, *num, true)
                || !localstore::set_flagged(key_a, dir, *num, i % 2 == 0))
                failed = true;
        }
    };
    std::thread first(adder, "a");
    std::thread second(adder, "b");
    std::thread marks(marker);
    first.join();
    second.join();
    marks.join();
    ASSERT_FALSE(failed);

    const std::vector<StoredHead> heads = intact_heads();
    ASSERT_EQ(heads.size(), 2u * count);
    for (const StoredHead& head : heads) {
        if (head.uid[0] == 'a') {
            const int i = std::stoi(head.uid.substr(1));
            EXPECT_TRUE(head.seen) << head.uid;
            EXPECT_EQ(head.flagged, i % 2 == 0) << head.uid;
        } else {
            EXPECT_FALSE(head.seen || head.flagged) << head.uid;
        }
    }
}

TEST_F(LocalStore, ParallelProcessesLoseNothing)
{
    constexpr int count = 40;
    const pid_t child = ::fork();
    if (child == 0) {
        bool ok = true;
        for (int i = 0; i < count; ++i)
            ok = add("child" + std::to_string(i)) && ok;
        ::_exit(ok ? 0 : 1);
    }
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(add("parent" + std::to_string(i)));
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(intact_heads().size(), 2u * count);
}

// A child adds messages as fast as it can and reports each acknowledged uid through a pipe;
// it is killed at a random moment, again and again on the same store. Afterwards the store
// must open, every head must name a readable file with its own message, and nothing
// acknowledged may be missing.
TEST_F(LocalStore, KilledWritersLoseNothingAcknowledged)
{
    const unsigned seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::set<std::string> acknowledged;
    for (int round = 0; round < 12; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            for (int i = 0;; ++i) {
                const std::string uid
                    = "r" + std::to_string(round) + "-" + std::to_string(i) + "\n";
                if (!add(uid.substr(0, uid.size() - 1)))
                    ::_exit(1);
                if (::write(fds[1], uid.data(), uid.size()) != static_cast<ssize_t>(uid.size()))
                    ::_exit(1);
            }
        }
        ::close(fds[1]);
        // The first acknowledgement shows the writer is under way, however slow the disk;
        // the kill then falls at a random moment of the adds that follow.
        std::string reported;
        char buffer[4096];
        if (const ssize_t got = ::read(fds[0], buffer, sizeof buffer); got > 0)
            reported.append(buffer, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            reported.append(buffer, static_cast<std::size_t>(got));
        ::close(fds[0]);
        for (std::size_t start = 0, end; (end = reported.find('\n', start)) != std::string::npos;
             start = end + 1)
            acknowledged.insert(reported.substr(start, end - start));

        std::set<std::string> stored;
        for (const StoredHead& head : intact_heads())
            stored.insert(head.uid);
        for (const std::string& uid : acknowledged)
            EXPECT_TRUE(stored.count(uid)) << "lost " << uid;
    }
    EXPECT_GE(acknowledged.size(), 12u);
}

}
