/*
 * Times a client operation against a scripted server and checks its error text, its duration and
 * the end of the server's session.
 */
#include "support/slow_server.h"

#include <gtest/gtest.h>

namespace test_fixtures {

std::vector<std::string> check_ends_within(ServerMode mode, const Script& script,
    const std::function<std::string(std::uint16_t port)>& operation, const std::string& error,
    std::chrono::milliseconds bound)
{
    ScriptedServer server(mode, script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(operation(server.port()), error);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // For a bound of 500 ms, 450 ms still passes and 449 ms fails.
    EXPECT_GE(elapsed, bound - std::chrono::milliseconds(50));
    EXPECT_LT(elapsed, bound + bound_margin);
    // The client hung up: the server's next write fails and its session ends.
    EXPECT_TRUE(server.wait(std::chrono::seconds(1)));
    return server.transcript();
}

}
