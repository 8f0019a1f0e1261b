/*
 * Runs shell::has_render_node over temporary directories of empty files: a renderD name must count
 * as a GPU, card0 alone must not.
 */
#include "shell/graphics.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Graphics, ARenderNodeMeansAGpu)
{
    struct Case {
        const char* name;
        std::vector<const char*> nodes;
        bool expected;
    };
    const Case cases[] = {
        { "no device at all", {}, false },
        { "a display controller without rendering", { "card0" }, false },
        { "a GPU", { "card0", "renderD128" }, true },
        { "a second GPU only", { "by-path", "renderD129" }, true },
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps the nodes of one case from counting in the next.
        test_fixtures::TempDir dir("dri");
        for (const char* node : c.nodes)
            test_fixtures::write_file(dir.file(node), "");
        EXPECT_EQ(shell::has_render_node(dir.path().string()), c.expected) << c.name;
    }
    EXPECT_FALSE(shell::has_render_node("/nonexistent/pellora-dri")) << "a missing directory";
}

}
