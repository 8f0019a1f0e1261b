#pragma once

// What the router tests share: a data directory of their own, one shared state over it,
// and route calls that give the answer or the error text as plain values.

#include "core/json_reader.h"
#include "core/result.h"
#include "router/route.h"
#include "router/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace router_test {

/// A JSON value from text; the test fails on bad text.
inline nlohmann::json json_of(std::string_view text)
{
    auto value = json_reader::parse_json_document(text);
    EXPECT_TRUE(value) << value.error() << " in " << text.substr(0, 200);
    return value ? *value : nlohmann::json();
}

/// The error text of a failed route, or "" (with a test failure) for a success.
inline std::string error_of(const Result<nlohmann::json>& result)
{
    EXPECT_FALSE(result) << "expected an error, got " << (result ? result->dump() : "");
    return result ? std::string() : result.error();
}

/// The compact text of a successful answer, or "error: <text>".
inline std::string answer_of(const Result<nlohmann::json>& result)
{
    return result ? result->dump() : "error: " + result.error();
}

/// A temporary data directory with accounts.json inside, and its shared state.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "pellora-router-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_state = std::make_shared<router::AppInner>(store_path(), identity_base_url());
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::permissions(
            m_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_dir, ignored);
    }

    /// The identity service URL the state is made with; tests of the identity routes
    /// override it.
    virtual std::string identity_base_url() const { return "https://127.0.0.1:1/api/identity"; }

    std::string store_path() const { return (m_dir / "accounts.json").string(); }

    Result<nlohmann::json> call(
        std::string_view method, std::string_view path, const nlohmann::json& body = nullptr)
    {
        return router::route(*m_state, method, path, body);
    }
    Result<nlohmann::json> call(std::string_view method, std::string_view path, const char* body)
    {
        return call(method, path, json_of(body));
    }

    /// Unlocks with `passphrase`; the test fails when that does not work.
    void unlock(std::string_view passphrase = "master")
    {
        auto answer = call("POST", "/api/unlock", nlohmann::json { { "passphrase", passphrase } });
        ASSERT_TRUE(answer) << answer.error();
    }

    std::filesystem::path m_dir;
    std::shared_ptr<router::AppInner> m_state;
};

}
