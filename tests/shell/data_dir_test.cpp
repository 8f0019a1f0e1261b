/*
 * Checks how shell::app_data_dir picks a directory from the environment it is handed and how
 * shell::create_data_dir makes one on disk. The choice is tested as a table of inputs and expected
 * paths, with a lambda in place of the user database, so the cases do not depend on the account
 * that runs them. Creation is tested under a temporary directory that the fixture holds.
 */
#include "shell/data_dir.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

struct DataDirCase {
    const char* name;
    // In this and the next two fields nullopt means "not set", which is kept apart from an empty
    // string; the table expects both to fall through to the next base.
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> user_db_home;
    std::string expected;
};

TEST(DataDir, FollowsTheEnvironmentInOrder)
{
    const DataDirCase cases[] = {
        { "absolute XDG_DATA_HOME, HOME not consulted", "/data/x", "/home/u", "/db",
            "/data/x/ch.brenholt.pellora.app" },
        { "relative XDG_DATA_HOME ignored", "rel/data", "/home/u", "/db",
            "/home/u/.local/share/ch.brenholt.pellora.app" },
        { "empty XDG_DATA_HOME ignored", "", "/home/u", "/db",
            "/home/u/.local/share/ch.brenholt.pellora.app" },
        { "no XDG_DATA_HOME", std::nullopt, "/home/u", "/db",
            "/home/u/.local/share/ch.brenholt.pellora.app" },
        { "HOME with a trailing slash", std::nullopt, "/home/u/", "/db",
            "/home/u/.local/share/ch.brenholt.pellora.app" },
        { "HOME empty: the user database", std::nullopt, "", "/db",
            "/db/.local/share/ch.brenholt.pellora.app" },
        { "no HOME: the user database", std::nullopt, std::nullopt, "/db",
            "/db/.local/share/ch.brenholt.pellora.app" },
        { "relative XDG_DATA_HOME, no HOME", "rel", std::nullopt, "/db",
            "/db/.local/share/ch.brenholt.pellora.app" },
        { "no base at all", std::nullopt, std::nullopt, std::nullopt, "." },
        { "HOME empty, no database entry", "relative", "", std::nullopt, "." },
        { "HOME empty, database home empty", std::nullopt, "", "", "." },
        { "root's home", std::nullopt, "/", "/db", "/.local/share/ch.brenholt.pellora.app" },
    };
    for (const auto& c : cases) {
        bool asked = false;
        // The lambda captures by reference, so env must not outlive this round's c and asked.
        shell::Environment env { c.xdg_data_home, c.home, [&]() {
                                    asked = true;
                                    return c.user_db_home;
                                } };
        EXPECT_EQ(shell::app_data_dir(env), c.expected) << c.name;
        // With "rel/data" and "/home/u" the first half is true and the second false, so asked must
        // stay false; with "rel" and no HOME both are true and the lookup must run.
        const bool needs_db = !(c.xdg_data_home && c.xdg_data_home->starts_with("/"))
            && (!c.home || c.home->empty());
        EXPECT_EQ(asked, needs_db) << c.name << ": the user database is asked only when needed";
    }
}

TEST(DataDir, NoBaseMeansTheStoreBesideTheWorkingDirectory)
{
    // The lookup is null here, so the call has to reach its "." answer without invoking it.
    const std::string dir = shell::app_data_dir({ std::nullopt, std::nullopt, nullptr });
    EXPECT_EQ((std::filesystem::path(dir) / "accounts.json").string(), "./accounts.json");
}

class DataDirCreate : public ::testing::Test {
protected:
    test_fixtures::TempDir m_dir { "datadir" };
    // m_dir has to be declared first: members are initialised in declaration order and this one
    // calls into it.
    const std::filesystem::path& m_root = m_dir.path();
};

TEST_F(DataDirCreate, MakesEveryMissingParentUnderTheUmask)
{
    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test early. Masking 0777 with 027 leaves 0750, the mode expected below.
    const mode_t old_mask = umask(027);
    const std::filesystem::path dir = m_root / "a" / "b" / "ch.brenholt.pellora.app";
    shell::create_data_dir(dir.string());
    umask(old_mask);
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    struct stat info { };
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    shell::create_data_dir(dir.string());
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << "an existing directory is no failure";
}

TEST_F(DataDirCreate, IgnoresWhatCannotBeCreated)
{
    const std::filesystem::path file = m_root / "file";
    test_fixtures::write_file(file, "x");
    // A regular file stands where a parent directory is needed, so nothing can be created; the
    // call must still return normally and leave the file as it is.
    shell::create_data_dir((file / "ch.brenholt.pellora.app").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}
