/*
 * Compares the resources the program carries with the page files on disk in both directions: each
 * listed file must be served byte for byte, and the resource folder must hold no other name. The
 * list and the folder of the files come from the macros PELLORA_UI_FILES and PELLORA_UI_DIR. A
 * file found by embedded::lookup comes with a GBytes reference that the tests release themselves.
 */
#include "shell/embedded.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ui_files()
{
    std::vector<std::string> files;
    std::stringstream list(PELLORA_UI_FILES);
    // Splits at commas and drops empty pieces, so "a,,b," gives a and b.
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty())
            files.push_back(name);
    return files;
}

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so it shows up as a mismatch unless
    // the resource is empty too.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string served(const embedded::File& file)
{
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(file.bytes, &size));
    // The length comes from the GBytes, so zero bytes inside a file survive the copy.
    return std::string(data, size);
}

TEST(Embedded, ServesExactlyTheBytesOfThePageFiles)
{
    for (const std::string& name : ui_files()) {
        auto file = embedded::lookup("/" + name);
        ASSERT_TRUE(file) << name;
        EXPECT_EQ(served(*file), file_bytes(std::string(PELLORA_UI_DIR) + "/" + name)) << name;
        EXPECT_EQ(file->content_type, embedded::content_type_for(name));
        g_bytes_unref(file->bytes);
    }
}

TEST(Embedded, CarriesNothingButThePageFiles)
{
    std::set<std::string> expected;
    for (const std::string& name : ui_files())
        expected.insert(name);
    // Pins the list itself: once both names are in it, a third one fails here even if it is also
    // carried.
    if (expected.count("index.html") && expected.count("app.js")) {
        EXPECT_EQ(expected, (std::set<std::string> { "index.html", "app.js" }));
    }
    std::set<std::string> carried;
    const std::string folder = std::string(embedded::resource_prefix) + "/";
    // Null means there is no such folder; carried then stays empty and differs from any non-empty
    // list.
    if (gchar** names
        = g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
        for (gchar** name = names; *name; ++name)
            carried.insert(*name);
        g_strfreev(names);
    }
    EXPECT_EQ(carried, expected);
}

TEST(Embedded, ContentTypesByExtension)
{
    EXPECT_EQ(embedded::content_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(embedded::content_type_for("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(embedded::content_type_for("README.md"), "application/octet-stream");
}

TEST(Embedded, FindsNothingElse)
{
    const char* misses[] = { "", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML",
        "//index.html", "/./index.html", "/x/../index.html", "/README.md", "/__bridge__",
        "/../shell/bridge.js", "/test/index.html", "/ui/index.html" };
    for (const char* path : misses) {
        auto file = embedded::lookup(path);
        EXPECT_FALSE(file) << path;
        if (file)
            g_bytes_unref(file->bytes);
    }
    // The path has 11 characters, so a length of 13 keeps the zero byte and the x in the view. A
    // lookup that stopped at the zero byte would wrongly find the page.
    EXPECT_FALSE(embedded::lookup(std::string_view("/index.html\0x", 13)));
}

}
