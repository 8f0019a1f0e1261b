#pragma once

// A directory of one test's own below the system's temporary directory, and whole-file
// reads and writes for what the test puts there.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_fixtures {

class TempDir {
public:
    /// A fresh directory "pellora-<name>-XXXXXX" (mode 0700). Throws std::runtime_error when
    /// none can be made, which fails the test that asked for it.
    explicit TempDir(std::string_view name);
    /// Removes the directory and all it holds.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    /// The path of `name` inside the directory, as text.
    std::string file(std::string_view name) const;

private:
    std::filesystem::path m_path;
};

/// The bytes of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// Replaces the file's bytes with `content`.
void write_file(const std::filesystem::path& path, std::string_view content);

}
