#include "shell/shell.h"

#include <csignal>

int main()
{
    // A write to a closed connection must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    shell::run();
}
