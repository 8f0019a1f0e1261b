#pragma once

// The loopback fake of the identity and keychain service (tests/fixtures/fake_identity.py),
// one process per object: it records what the client sends, can answer any endpoint with a
// canned answer, and seals and opens keychains with Python's own Argon2id and AES-GCM.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace fake_identity {

/// One request the client sent to the service.
struct Request {
    std::string path; ///< "/api/identity/salt" and the like
    std::string content_type;
    std::string body; ///< the exact text
};

class Server {
public:
    /// Starts the fake (HTTPS with the test CA's localhost certificate on a free port) and
    /// waits until it listens; throws std::runtime_error when it cannot start.
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// "https://localhost:<port>/api/identity".
    std::string base_url() const;

    /// Every request to the service so far, in order.
    std::vector<Request> requests() const;
    /// The paths of those requests.
    std::vector<std::string> paths() const;

    /// Registers `account_id` with `salt_b64`; Python derives the identity from
    /// `passphrase` and seals `plaintext` as its keychain.
    void seed(const std::string& account_id, const std::string& passphrase,
        const std::string& salt_b64, const std::string& plaintext);

    /// The stored keychain of `account_id`, opened by Python with `passphrase`.
    std::string open(const std::string& account_id, const std::string& passphrase) const;

    /// The stored identity {saltB64, authHash, keychain}, or nothing.
    std::optional<nlohmann::json> identity(const std::string& account_id) const;

    /// From now on `endpoint` ("/salt", "/get", "/put") answers this, with a Location
    /// header when `location` is not empty (the request is still recorded; the stored
    /// identities stay as they are).
    void override_answer(const std::string& endpoint, int status, std::string_view body,
        const std::string& content_type = "application/json", const std::string& location = "");

    /// Runs one control command of the fake ("seed", "open", "override", "state") with its
    /// JSON body and gives its answer; throws std::runtime_error when the fake cannot answer.
    nlohmann::json control(const std::string& command, const nlohmann::json& body) const;

private:
    void stop();

    pid_t m_child = -1;
    int m_stdin = -1;
    std::uint16_t m_port = 0;
};

}
