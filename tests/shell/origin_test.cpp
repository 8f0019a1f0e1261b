#include "shell/origin.h"

#include <gtest/gtest.h>

namespace {

TEST(Origin, NavigationStaysAtTheProgramsOrigin)
{
    struct Case {
        const char* uri;
        bool allowed;
    };
    const Case cases[] = {
        { "pellora://app/index.html", true },
        { "pellora://app/", true },
        { "pellora://app", true },
        { "pellora://app?x", true },
        { "pellora://app#top", true },
        { "about:srcdoc", true },
        { "about:blank", true },
        { "pellora://apps/index.html", false },
        { "pellora://app.evil/index.html", false },
        { "pellora://app@evil/index.html", false },
        { "pellora://app:1/index.html", false },
        { "pellora://other/index.html", false },
        { "pellora:/app/index.html", false },
        { "https://app/index.html", false },
        { "https://example.org/", false },
        { "file:///etc/passwd", false },
        { "data:text/html,<p>x</p>", false },
        { "javascript:alert(1)", false },
        { "about:blank#x", false },
        { "about:config", false },
        { "blob:pellora://app/1234", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin::navigation_allowed(c.uri), c.allowed) << c.uri;
    // Navigation to about:srcdoc is allowed, yet it does not count as the program's own address.
    EXPECT_FALSE(origin::is_program_uri("about:srcdoc"));
}

}
