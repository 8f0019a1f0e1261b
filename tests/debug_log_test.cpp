#include "core/debug_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The switch is read once per process, so each case runs in a child of its own and the
// parent reads what the child wrote to standard error.
std::string stderr_of_child(bool debug_on)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        if (debug_on)
            setenv("PELLORA_DEBUG", "1", 1);
        else
            unsetenv("PELLORA_DEBUG");
        debug_log::write("imap", "bad atom at offset 4");
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(DebugLog, WritesOnlyWhenSwitchedOn)
{
    EXPECT_EQ(stderr_of_child(true), "pellora: imap: bad atom at offset 4\n");
    EXPECT_EQ(stderr_of_child(false), "");
}

}
