#include "core/fs.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

class Fs : public ::testing::Test {
protected:
    void SetUp() override { m_old_umask = ::umask(022); }
    void TearDown() override { ::umask(m_old_umask); }

    std::string path(const std::string& name) const { return m_temp.file(name); }

    void write(const std::string& name, std::string_view content) const
    {
        test_fixtures::write_file(path(name), content);
    }

    std::string read(const std::string& name) const { return test_fixtures::read_file(path(name)); }

    std::vector<std::string> entries(const std::string& name = "") const
    {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(m_dir / name))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static mode_t mode_of(const std::string& p)
    {
        struct stat info { };
        ::stat(p.c_str(), &info);
        return info.st_mode & 07777;
    }

    const test_fixtures::TempDir m_temp { "fs" };
    const stdfs::path& m_dir = m_temp.path();
    mode_t m_old_umask = 0;
};

TEST_F(Fs, OsErrorTextCarriesDescriptionAndNumber)
{
    EXPECT_EQ(fs::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(fs::os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST_F(Fs, ReadsWholeFiles)
{
    const std::string content(200000, 'x');
    write("big", content);
    write("empty", "");
    EXPECT_EQ(*fs::read_file(path("big")), bytes_of(content));
    EXPECT_TRUE(fs::read_file(path("empty"))->empty());
    EXPECT_EQ(*fs::read_file_if_exists(path("big")), bytes_of(content));
}

TEST_F(Fs, OnlyAMissingFileIsNothing)
{
    write("file", "x");
    stdfs::create_directory(path("dir"));
    const struct {
        std::string name;
        const char* error; // nullptr: reads as nothing
    } cases[] = {
        { "missing", nullptr },
        { "missing-dir/file", nullptr },
        { "dir", "Is a directory (os error 21)" },
        { "file/child", "Not a directory (os error 20)" },
    };
    for (const auto& c : cases) {
        const auto got = fs::read_file_if_exists(path(c.name));
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_FALSE(got->has_value()) << c.name;
        }
        const auto plain = fs::read_file(path(c.name));
        ASSERT_FALSE(plain) << c.name;
        EXPECT_EQ(plain.error(), c.error ? c.error : "No such file or directory (os error 2)");
    }
}

TEST_F(Fs, CreatesDirectoriesWithParents)
{
    ASSERT_TRUE(fs::create_dirs(path("a/b/c")));
    EXPECT_TRUE(stdfs::is_directory(path("a/b/c")));
    EXPECT_EQ(mode_of(path("a")), 0755u);
    EXPECT_EQ(mode_of(path("a/b/c")), 0755u);
    EXPECT_TRUE(fs::create_dirs(path("a/b/c")));
    EXPECT_TRUE(fs::create_dirs(path("a/b/c/")));
    EXPECT_TRUE(fs::create_dirs(path("a//d")));
    EXPECT_TRUE(stdfs::is_directory(path("a/d")));
}

TEST_F(Fs, CreateDirsFailsOnFilesInTheWay)
{
    write("file", "x");
    EXPECT_EQ(fs::create_dirs(path("file")).error(), "File exists (os error 17)");
    EXPECT_EQ(fs::create_dirs(path("file/sub/deeper")).error(), "Not a directory (os error 20)");
    EXPECT_EQ(read("file"), "x");
}

TEST_F(Fs, ReplacesFileWhole)
{
    write("accounts.json", "old content that is longer");
    ASSERT_TRUE(fs::replace_file(path("accounts.json"), bytes_of("new")));
    EXPECT_EQ(read("accounts.json"), "new");
    ASSERT_TRUE(fs::replace_file(path("fresh.msg"), bytes_of("")));
    EXPECT_EQ(read("fresh.msg"), "");
    EXPECT_EQ(mode_of(path("fresh.msg")), 0644u);
    EXPECT_EQ(entries(), (std::vector<std::string> { "accounts.json", "fresh.msg" }));
}

TEST_F(Fs, FailedReplaceLeavesOldStateAndNoTemporaryFile)
{
    stdfs::create_directory(path("target"));
    write("target/inside", "kept");
    write("file", "x");
    const struct {
        std::string name;
        const char* error;
    } cases[] = {
        { "target", "Is a directory (os error 21)" },
        { "missing-dir/file", "No such file or directory (os error 2)" },
        { "file/child", "Not a directory (os error 20)" },
    };
    for (const auto& c : cases) {
        const auto result = fs::replace_file(path(c.name), bytes_of("new"));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    EXPECT_EQ(read("target/inside"), "kept");
    EXPECT_EQ(read("file"), "x");
    EXPECT_EQ(entries(), (std::vector<std::string> { "file", "target" }));
    EXPECT_EQ(entries("target"), (std::vector<std::string> { "inside" }));
}

// Once the new file has taken the old one's place, a failure would claim that the old file is
// still there. Flushing the directory afterwards is only a further safeguard: a directory that
// may be written but not opened for reading (mode 0300) must not turn the replace into one.
TEST_F(Fs, FlushingTheDirectoryCannotFailADoneReplace)
{
    const std::string locked = path("locked");
    stdfs::create_directory(locked);
    write("locked/accounts.json", "old");
    // Root reads any directory, so the replace runs as an unprivileged user in a child.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chmod(m_dir.c_str(), 0711), 0);
        ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(path("locked/accounts.json").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0300), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        const auto result = fs::replace_file(locked + "/accounts.json", bytes_of("new"));
        ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(locked.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read("locked/accounts.json"), "new");
    EXPECT_EQ(entries("locked"), (std::vector<std::string> { "accounts.json" }));
}

TEST_F(Fs, ReplacesInTheWorkingDirectory)
{
    const auto previous = stdfs::current_path();
    stdfs::current_path(m_dir);
    const auto result = fs::replace_file("relative", bytes_of("here"));
    stdfs::current_path(previous);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read("relative"), "here");
    EXPECT_EQ(entries(), (std::vector<std::string> { "relative" }));
}

}
