#include "core/localstore.h"

#include "core/fs.h"
#include "core/json_record.h"
#include "core/vault_sealed.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

template <> struct json_record::Record<localstore::StoredHead> {
    using T = localstore::StoredHead;
    static constexpr std::string_view name = "StoredHead";
    static constexpr auto fields = std::make_tuple(required("uid", &T::uid),
        defaulted("num", &T::num), defaulted("from", &T::from), defaulted("subject", &T::subject),
        defaulted("date", &T::date), defaulted("seen", &T::seen),
        defaulted("flagged", &T::flagged));
};

template <> struct json_record::Record<localstore::Index> {
    using T = localstore::Index;
    static constexpr std::string_view name = "Index";
    static constexpr auto fields
        = std::make_tuple(defaulted("heads", &T::heads), defaulted("next_num", &T::next_num));
};

namespace localstore {

namespace {

    constexpr const char* text_not_found = "Lokale Nachricht nicht gefunden";
    constexpr const char* text_bad_account_id = "Ungültige Konto-ID für den lokalen Speicher";
    constexpr const char* text_unreadable_head = "Nachrichtenkopf ist kein gültiges UTF-8";
    constexpr const char* text_numbers_exhausted = "Keine freie Nachrichtennummer";

    // Neither name ends in ".msg", so neither is ever taken for a message file.
    constexpr const char* index_name = "index.json";
    constexpr const char* lock_name = ".lock";

    std::string index_path(const std::string& dir) { return dir + "/" + index_name; }

    std::string message_path(const std::string& dir, std::uint64_t num)
    {
        return dir + "/" + std::to_string(num) + ".msg";
    }

    std::span<const std::uint8_t> bytes_of(std::string_view text)
    {
        return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
    }

    std::string_view text_of(std::span<const std::uint8_t> bytes)
    {
        return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
    }

    // The account's directory lock. Threads of this process queue on a mutex per directory;
    // other processes on an exclusive flock of the lock file (each acquisition opens the file
    // anew, so two threads would also exclude each other there, but the mutex keeps them out
    // of the kernel's wait queue and still holds where the file system has no flock).
    class DirectoryLock {
    public:
        static Result<DirectoryLock> acquire(const std::string& dir)
        {
            TRY(fs::create_dirs(dir));
            DirectoryLock lock(process_mutex(dir));
            do
                lock.m_fd
                    = ::open((dir + "/" + lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            while (lock.m_fd < 0 && errno == EINTR);
            if (lock.m_fd < 0)
                return fail(fs::os_error_text(errno));
            while (::flock(lock.m_fd, LOCK_EX) != 0 && errno == EINTR) { }
            return lock;
        }

        DirectoryLock(DirectoryLock&& other) noexcept
            : m_guard(std::move(other.m_guard))
            , m_fd(std::exchange(other.m_fd, -1))
        {
        }
        DirectoryLock& operator=(DirectoryLock&&) = delete;
        ~DirectoryLock()
        {
            // Closing the only descriptor of this open file releases the flock.
            if (m_fd >= 0)
                ::close(m_fd);
        }

    private:
        explicit DirectoryLock(std::mutex& mutex)
            : m_guard(mutex)
        {
        }

        static std::mutex& process_mutex(const std::string& dir)
        {
            static std::mutex table_mutex;
            static std::map<std::string, std::mutex> table;
            std::lock_guard guard(table_mutex);
            return table[dir];
        }

        std::unique_lock<std::mutex> m_guard;
        int m_fd = -1;
    };

    // Whole-file reads and the atomic replacement keep every file either old or new, so a
    // reader or the next start after a crash never sees a partial one.
    Result<void> write_sealed(
        const std::string& dir, const std::string& path, const vault::Sealed& sealed)
    {
        (void)fs::create_dirs(dir);
        std::string text;
        vault::write_sealed(text, sealed);
        return fs::replace_file(path, bytes_of(text));
    }

    Index decode_index(const vault::Key& key, std::span<const std::uint8_t> content)
    {
        const Result<vault::Sealed> sealed = vault::read_sealed_document(text_of(content));
        if (!sealed)
            return {};
        const Result<std::vector<std::uint8_t>> plaintext = vault::open(key, *sealed);
        if (!plaintext)
            return {};
        Result<Index> index = json_record::read_document<Index>(text_of(*plaintext));
        if (!index)
            return {};
        return std::move(index).value();
    }

    // For the readers: whatever keeps the index from being read gives the empty index.
    Index load_index(const vault::Key& key, const std::string& dir)
    {
        const Result<std::vector<std::uint8_t>> content = fs::read_file(index_path(dir));
        return content ? decode_index(key, *content) : Index {};
    }

    // For the changing operations: an index that is there but cannot be read from disk
    // stops them, so a readable index is never replaced by an empty one.
    Result<Index> load_index_for_change(const vault::Key& key, const std::string& dir)
    {
        const std::optional<std::vector<std::uint8_t>> content
            = TRY(fs::read_file_if_exists(index_path(dir)));
        return content ? decode_index(key, *content) : Index {};
    }

    // The compact text of the index. One that would not read back would count as empty at
    // the next change and so lose every head: it is refused before anything is written.
    Result<std::string> encode_index(const Index& index)
    {
        std::string text = json_record::to_text(index);
        if (!json_record::read_document<Index>(text))
            return fail(text_unreadable_head);
        return text;
    }

    Result<void> save_index_text(
        const vault::Key& key, const std::string& dir, std::string_view text)
    {
        const vault::Sealed sealed = TRY(vault::seal(key, bytes_of(text)));
        return write_sealed(dir, index_path(dir), sealed);
    }

    Result<void> save_index(const vault::Key& key, const std::string& dir, const Index& index)
    {
        return save_index_text(key, dir, TRY(encode_index(index)));
    }

    // Taken when a head has it or anything already stands under its file name; a file sealed
    // under an earlier key is never written over.
    Result<bool> number_taken(const Index& index, const std::string& dir, std::uint64_t num)
    {
        for (const StoredHead& head : index.heads)
            if (head.num == num)
                return true;
        struct stat info;
        if (::lstat(message_path(dir, num).c_str(), &info) == 0)
            return true;
        if (errno != ENOENT)
            return fail(fs::os_error_text(errno));
        return false;
    }

    // The first head with that number only; the index is written back in any case.
    Result<void> set_mark(const vault::Key& key, const std::string& dir, std::uint64_t num,
        bool StoredHead::*mark, bool value)
    {
        const DirectoryLock lock = TRY(DirectoryLock::acquire(dir));
        Index index = TRY(load_index_for_change(key, dir));
        for (StoredHead& head : index.heads) {
            if (head.num == num) {
                head.*mark = value;
                break;
            }
        }
        return save_index(key, dir, index);
    }

}

Result<std::string> account_dir(const std::string& base, std::string_view id)
try {
    if (id.empty() || id == "." || id == ".."
        || id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return fail(text_bad_account_id);
    std::string dir = base;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    dir += "pop3/";
    dir += id;
    return dir;
} catch (...) {
    return failure_of_exception();
}

// Readers see an empty store when the index cannot be read, memory for it included.
std::vector<StoredHead> list_heads(const vault::Key& key, const std::string& dir)
try {
    std::vector<StoredHead> heads = load_index(key, dir).heads;
    return { std::make_move_iterator(heads.rbegin()), std::make_move_iterator(heads.rend()) };
} catch (...) {
    return {};
}

std::set<std::string> seen_uids(const vault::Key& key, const std::string& dir)
try {
    std::set<std::string> uids;
    for (StoredHead& head : load_index(key, dir).heads)
        uids.insert(std::move(head.uid));
    return uids;
} catch (...) {
    return {};
}

Result<Added> add_message(const vault::Key& key, const std::string& dir, std::string_view uid,
    std::span<const std::uint8_t> raw, std::string_view from, std::string_view subject,
    std::string_view date)
try {
    const DirectoryLock lock = TRY(DirectoryLock::acquire(dir));
    Index index = TRY(load_index_for_change(key, dir));
    for (const StoredHead& head : index.heads)
        if (head.uid == uid)
            return Added::AlreadyStored;

    // The number past the chosen one must still fit, or next_num would wrap to 0.
    std::uint64_t num = index.next_num;
    for (;; ++num) {
        if (num == std::numeric_limits<std::uint64_t>::max())
            return fail(text_numbers_exhausted);
        if (!TRY(number_taken(index, dir, num)))
            break;
    }

    index.heads.push_back({ std::string(uid), num, std::string(from), std::string(subject),
        std::string(date), false, false });
    index.next_num = num + 1;
    const std::string index_text = TRY(encode_index(index));

    const vault::Sealed sealed = TRY(vault::seal(key, raw));
    TRY(write_sealed(dir, message_path(dir, num), sealed));
    TRY(save_index_text(key, dir, index_text));
    return Added::Stored;
} catch (...) {
    return failure_of_exception();
}

Result<std::vector<std::uint8_t>> read_raw(
    const vault::Key& key, const std::string& dir, std::uint64_t num)
try {
    const Result<std::vector<std::uint8_t>> content = fs::read_file(message_path(dir, num));
    if (!content)
        return fail(text_not_found);
    const Result<vault::Sealed> sealed = vault::read_sealed_document(text_of(*content));
    if (!sealed)
        return fail(text_not_found);
    return vault::open(key, *sealed);
} catch (...) {
    return failure_of_exception();
}

Result<void> set_seen(const vault::Key& key, const std::string& dir, std::uint64_t num, bool seen)
try {
    return set_mark(key, dir, num, &StoredHead::seen, seen);
} catch (...) {
    return failure_of_exception();
}

Result<void> set_flagged(
    const vault::Key& key, const std::string& dir, std::uint64_t num, bool flagged)
try {
    return set_mark(key, dir, num, &StoredHead::flagged, flagged);
} catch (...) {
    return failure_of_exception();
}

Result<void> remove(const vault::Key& key, const std::string& dir, std::uint64_t num)
try {
    const DirectoryLock lock = TRY(DirectoryLock::acquire(dir));
    Index index = TRY(load_index_for_change(key, dir));
    std::erase_if(index.heads, [&](const StoredHead& head) { return head.num == num; });
    // The index goes first: should saving it fail, every head still names an existing file,
    // and at worst a file without a head is left behind.
    TRY(save_index(key, dir, index));
    ::unlink(message_path(dir, num).c_str());
    return {};
} catch (...) {
    return failure_of_exception();
}

}
