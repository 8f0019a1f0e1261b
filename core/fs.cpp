#include "core/fs.h"

#include "core/rng.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs {

namespace {

    Failure os_failure(int error_number) { return fail(os_error_text(error_number)); }

    // Closes the descriptor on every path out of a function.
    class Descriptor {
    public:
        explicit Descriptor(int fd)
            : m_fd(fd)
        {
        }
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        int get() const { return m_fd; }
        /// Closes now and reports close's own failure (a delayed write error on some systems).
        int close()
        {
            const int fd = m_fd;
            m_fd = -1;
            return ::close(fd) == 0 ? 0 : errno;
        }

    private:
        int m_fd;
    };

    int open_retrying(const char* path, int flags, mode_t mode = 0)
    {
        int fd;
        do
            fd = ::open(path, flags, mode);
        while (fd < 0 && errno == EINTR);
        return fd;
    }

    /// 0, or the errno of the failing read (ENOENT included) or open.
    int read_whole(const std::string& path, std::vector<std::uint8_t>& out)
    {
        Descriptor fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            return errno;
        struct stat info;
        std::size_t capacity = 65536;
        if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
            capacity = static_cast<std::size_t>(info.st_size) + 1;
        // The size is only a hint (the file may change while we read): read until the end,
        // straight into the result so large message files are copied once.
        std::size_t used = 0;
        out.resize(capacity);
        for (;;) {
            if (used == out.size())
                out.resize(out.size() * 2);
            const ssize_t got = ::read(fd.get(), out.data() + used, out.size() - used);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                out.clear();
                return errno;
            }
            if (got == 0) {
                out.resize(used);
                return 0;
            }
            used += static_cast<std::size_t>(got);
        }
    }

    int write_all(int fd, std::span<const std::uint8_t> content)
    {
        while (!content.empty()) {
            const ssize_t put = ::write(fd, content.data(), content.size());
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            content = content.subspan(static_cast<std::size_t>(put));
        }
        return 0;
    }

    int fsync_retrying(int fd)
    {
        while (::fsync(fd) != 0) {
            if (errno != EINTR)
                return errno;
        }
        return 0;
    }

    bool is_directory(const std::string& path)
    {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    std::string temporary_name(const std::string& name)
    {
        static constexpr char hex[] = "0123456789abcdef";
        std::string suffix;
        for (const std::uint8_t byte : rng::bytes(8)) {
            suffix += hex[byte >> 4];
            suffix += hex[byte & 15];
        }
        // A leading dot and a suffix of its own keep the file apart from every name the stores
        // look for (message files end in ".msg", "accounts.json", the "pop3" directory).
        return "." + name + ".tmp-" + suffix;
    }

}

std::string os_error_text(int error_number)
{
    return std::system_category().message(error_number) + " (os error "
        + std::to_string(error_number) + ")";
}

Result<std::vector<std::uint8_t>> read_file(const std::string& path)
{
    std::vector<std::uint8_t> content;
    if (const int error = read_whole(path, content))
        return os_failure(error);
    return content;
}

Result<std::optional<std::vector<std::uint8_t>>> read_file_if_exists(const std::string& path)
{
    std::vector<std::uint8_t> content;
    if (const int error = read_whole(path, content)) {
        if (error == ENOENT)
            return std::optional<std::vector<std::uint8_t>> {};
        return os_failure(error);
    }
    return std::optional<std::vector<std::uint8_t>> { std::move(content) };
}

Result<void> create_dirs(const std::string& path)
{
    if (path.empty())
        return {};
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    int error = errno;
    if (error == ENOENT) {
        const auto slash = path.find_last_of('/', path.find_last_not_of('/'));
        if (slash != std::string::npos && slash > 0) {
            TRY(create_dirs(path.substr(0, slash)));
            if (::mkdir(path.c_str(), 0777) == 0)
                return {};
            error = errno;
        }
    }
    // Somebody else may have made it meanwhile; an existing directory is success, an
    // existing file in its place is not.
    if (is_directory(path))
        return {};
    return os_failure(error);
}

Result<void> replace_file(const std::string& path, std::span<const std::uint8_t> content)
{
    const auto slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "."
        : slash == 0                                         ? "/"
                                                             : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temporary
        = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + temporary_name(name);

    Descriptor fd(open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return os_failure(errno);
    int error = write_all(fd.get(), content);
    if (!error)
        error = fsync_retrying(fd.get());
    if (const int close_error = fd.close(); !error)
        error = close_error;
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return os_failure(error);
    }

    // The rename is durable only once the directory entry is on disk, so the directory is
    // flushed too. The new content is in place by now: a failure reported from here on would
    // tell the caller that the old file is still there, so the flush is only attempted.
    Descriptor dir(open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        (void)fsync_retrying(dir.get());
    return {};
}

}
