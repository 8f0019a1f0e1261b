/*
 * Makes a uniquely named directory that lasts as long as its TempDir object, and reads and writes
 * whole files in binary mode.
 */
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace test_fixtures {

TempDir::TempDir(std::string_view name)
{
    std::string pattern
        = (std::filesystem::temp_directory_path() / ("pellora-" + std::string(name) + "-XXXXXX"))
              .string();
    // mkdtemp() overwrites the six X characters in place, so the buffer must be writable and holds
    // the real path afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(pattern + ": " + std::strerror(errno));
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal here instead of throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::file(std::string_view name) const { return (m_path / name).string(); }

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<long>(content.size()));
}

}
