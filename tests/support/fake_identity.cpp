#include "support/fake_identity.h"

#include "core/base64.h"
#include "core/http.h"
#include "support/fixtures.h"
#include "support/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fake_identity {

namespace {

    std::runtime_error failure(const std::string& what)
    {
        return std::runtime_error("fake identity service: " + what);
    }

}

Server::Server()
{
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw failure(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string python = "/usr/bin/python3";
    std::string script = test_paths::source_dir() + "/tests/fixtures/fake_identity.py";
    std::string ca_dir = std::filesystem::path(test_fixtures::test_ca().ca_cert).parent_path();
    char* argv[] = { python.data(), script.data(), ca_dir.data(), nullptr };
    const int spawned = posix_spawn(&m_child, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    m_stdin = to_child[1];
    if (spawned != 0) {
        ::close(from_child[0]);
        throw failure(std::string("spawn: ") + std::strerror(spawned));
    }
    // The fake prints its port once it listens; nothing means it died (see its stderr).
    FILE* output = ::fdopen(from_child[0], "r");
    unsigned port = 0;
    const bool listening = output && std::fscanf(output, "%u", &port) == 1 && port > 0;
    if (output)
        std::fclose(output);
    if (!listening) {
        stop();
        throw failure("did not start");
    }
    m_port = static_cast<std::uint16_t>(port);
}

Server::~Server() { stop(); }

void Server::stop()
{
    // Closing its standard input ends the fake; the signal is for one that hangs.
    if (m_stdin >= 0)
        ::close(m_stdin);
    m_stdin = -1;
    if (m_child > 0) {
        int status = 0;
        for (int waited = 0; ::waitpid(m_child, &status, WNOHANG) == 0; ++waited) {
            if (waited == 100)
                ::kill(m_child, SIGKILL);
            ::usleep(20'000);
        }
    }
    m_child = -1;
}

std::string Server::base_url() const
{
    return "https://localhost:" + std::to_string(m_port) + "/api/identity";
}

nlohmann::json Server::control(const std::string& command, const nlohmann::json& body) const
{
    http::Request request;
    request.method = http::Method::Post;
    request.url = "https://localhost:" + std::to_string(m_port) + "/_fake/" + command;
    request.body = body.dump();
    request.content_type = "application/json";
    auto response = http::send(request);
    if (!response)
        throw failure(command + ": " + response.error());
    if (!response->text)
        throw failure(command + ": " + response->text.error());
    return nlohmann::json::parse(*response->text);
}

std::vector<Request> Server::requests() const
{
    const nlohmann::json state = control("state", nlohmann::json::object());
    std::vector<Request> requests;
    for (const auto& request : state["requests"])
        requests.push_back(Request { request["path"], request["contentType"], request["body"] });
    return requests;
}

std::vector<std::string> Server::paths() const
{
    std::vector<std::string> paths;
    for (const Request& request : requests())
        paths.push_back(request.path);
    return paths;
}

void Server::seed(const std::string& account_id, const std::string& passphrase,
    const std::string& salt_b64, const std::string& plaintext)
{
    control("seed",
        { { "accountId", account_id }, { "passphrase", passphrase }, { "saltB64", salt_b64 },
            { "plaintext", plaintext } });
}

std::string Server::open(const std::string& account_id, const std::string& passphrase) const
{
    return control(
        "open", { { "accountId", account_id }, { "passphrase", passphrase } })["plaintext"];
}

std::optional<nlohmann::json> Server::identity(const std::string& account_id) const
{
    const nlohmann::json identities = control("state", nlohmann::json::object())["identities"];
    if (!identities.contains(account_id))
        return std::nullopt;
    return identities[account_id];
}

void Server::override_answer(const std::string& endpoint, int status, std::string_view body,
    const std::string& content_type, const std::string& location)
{
    control("override",
        { { "path", endpoint }, { "status", status }, { "contentType", content_type },
            { "bodyB64", base64::encode(body) }, { "location", location } });
}

}
