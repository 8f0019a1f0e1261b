// The command surface over arbitrary bytes: api_call with a method, a path with its query and
// a JSON body taken from the input (and the other command shapes), once without a session and
// once with an unlocked session whose accounts and calendars point at a closed loopback port.
// Every call must be answered with an envelope that writes out, and the session lock must be
// free afterwards. Nothing may leave the machine or write outside a temporary directory: HOME
// and the data directory are a directory of each input's own, proxy variables are cleared,
// the identity service is the closed port, and the HTTP layer sends every host there (the
// hook below).
//
// Input: byte 0 picks the route (the index, or a method and path written in the input), byte 1
// the shape of the call; then one line (the query, or "METHOD PATH"), then the body's JSON text.
// One shape stores the text after the line as the POP3 account's local message instead and
// asks for it (uid 0, the attachment at the line's first byte), so that opening, previews and
// saves see mail of the fuzzer's making: a saved attachment must land in $HOME/Downloads as a
// file of one path component, whatever its name.
// Routes whose every call costs a key derivation (unlock, the store-changing routes) are left to
// the table tests so that the target runs fast.

#include "core/json_reader.h"
#include "core/localstore.h"
#include "core/pop3_client.h"
#include "router/commands.h"
#include "router/route.h"
#include "router/session.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::uint16_t closed_port = 0;

struct Environment {
    std::filesystem::path root;
    std::string store_path;
    std::string identity_url;
    router::Session session;
};

std::uint16_t bind_closed_port()
{
    // Bound and never listening: every connection to it is refused at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    return ntohs(address.sin_port);
}

constexpr std::string_view root_prefix = "pellora-fuzz-router-";

// A crash or a time-out ends the fuzzer in the middle of an input, before that input's
// directory is removed. Such a directory, named after a process that is gone (or after this
// one, whose pid it took over), goes at start.
void remove_stale_roots(const std::filesystem::path& temp)
{
    std::error_code ignored;
    std::vector<std::filesystem::path> stale;
    for (const auto& entry : std::filesystem::directory_iterator(temp, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(root_prefix, 0) != 0)
            continue;
        const char* digits = name.data() + root_prefix.size();
        const char* last = name.data() + name.size();
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(digits, last, pid);
        if (error != std::errc() || end != last || pid <= 0)
            continue;
        if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH))
            stale.push_back(entry.path());
    }
    for (const std::filesystem::path& path : stale)
        std::filesystem::remove_all(path, ignored);
}

const Environment& environment()
{
    static const Environment made = [] {
        Environment env;
        const std::filesystem::path temp = std::filesystem::temp_directory_path();
        remove_stale_roots(temp);
        env.root = temp / (std::string(root_prefix) + std::to_string(::getpid()));
        setenv("HOME", (env.root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (env.root / "data").c_str(), 1);
        for (const char* name : { "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                 "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy" })
            unsetenv(name);
        closed_port = bind_closed_port();
        const std::string port = std::to_string(closed_port);
        env.store_path = (env.root / "data" / "ch.brenholt.pellora.app" / "accounts.json").string();
        env.identity_url = "https://127.0.0.1:" + port + "/api/identity";

        accounts::Account imap;
        imap.id = "imap1";
        imap.label = "IMAP";
        imap.address = "ada@example.ch";
        imap.imap = { "127.0.0.1", closed_port, true };
        imap.smtp = { "127.0.0.1", closed_port, true };
        imap.auth = { "ada", "secret" };
        imap.logo = "data:image/png;base64,AAAA";
        accounts::Account pop3 = imap;
        pop3.id = "pop1";
        pop3.protocol = "pop3";
        pop3.pop3 = accounts::HostPort { "127.0.0.1", closed_port, true };
        pop3.logo.reset();
        env.session.passphrase = "master";
        env.session.store.salt = std::vector<std::uint8_t>(16, 7);
        env.session.store.accounts = { imap, pop3 };
        env.session.store.calendars
            = { { "cal1", "Familie", "http://127.0.0.1:" + port + "/ical/family.ics", "#2f9e57" } };
        env.session.store.contacts = { { "con1", "Bob", "bob@example.ch" } };
        env.session.key.fill(3);
        return env;
    }();
    return made;
}

/// The directories of one input (home, data directory, local store, saved attachments),
/// made for it and removed when it is done: the fuzzer may end after any input (a run
/// count, a time limit) without running anything of ours, and saved files would otherwise
/// pile up and make every free name slower to find.
class InputDirectory {
public:
    explicit InputDirectory(const std::filesystem::path& root)
        : m_root(root)
    {
        if (::mkdir(root.c_str(), 0700) != 0)
            std::abort();
        std::filesystem::create_directories(root / "home");
        std::filesystem::create_directories(root / "data" / "ch.brenholt.pellora.app");
    }
    ~InputDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    InputDirectory(const InputDirectory&) = delete;
    InputDirectory& operator=(const InputDirectory&) = delete;

private:
    std::filesystem::path m_root;
};

bool is_skipped(const router::RouteEntry* entry)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> skipped = { {
        { "POST", "/api/unlock" },
        { "POST", "/api/accounts" },
        { "DELETE", "/api/accounts" },
        { "POST", "/api/contacts" },
        { "DELETE", "/api/contacts" },
        { "DELETE", "/api/calendars" },
    } };
    if (!entry)
        return false;
    for (const auto& [method, path] : skipped)
        if (entry->method == method && entry->path == path)
            return true;
    return false;
}

/// Replaces the POP3 account's local store with the one message `raw` (number 0).
void store_local_message(const Environment& env, std::string_view raw)
{
    const Result<std::string> dir
        = localstore::account_dir(router::store_base(env.store_path), "pop1");
    if (!dir)
        std::abort();
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    const pop3_client::detail::HeadTexts head = pop3_client::detail::head_texts(bytes);
    if (!localstore::add_message(
            env.session.key, *dir, "fuzz", bytes, head.from, head.subject, head.date))
        std::abort();
}

/// A saved attachment is a regular file directly inside $HOME/Downloads.
void check_saved(const Environment& env, const commands::Reply& reply)
{
    if (!reply.ok)
        return;
    const std::string folder = (env.root / "home" / "Downloads").string() + "/";
    const std::string path = reply.payload.at("path").get<std::string>();
    const std::string name = path.substr(folder.size());
    struct stat info { };
    if (path.rfind(folder, 0) != 0 || name.empty() || name == "." || name == ".."
        || name.find('/') != std::string::npos || ::lstat(path.c_str(), &info) != 0
        || !S_ISREG(info.st_mode))
        std::abort();
}

commands::Reply call(const std::shared_ptr<router::AppInner>& state, std::string_view name,
    const nlohmann::json& args)
{
    std::promise<commands::Reply> promise;
    auto answered = promise.get_future();
    auto answer = [&promise](commands::Reply reply) { promise.set_value(std::move(reply)); };
    if (commands::notification::handle(
            name, args, [](const auto&) {}, answer)
        || commands::handle(state, name, args, answer))
        return answered.get();
    return commands::Reply::failure(commands::not_found_text(name));
}

void check(const commands::Reply& reply, router::AppInner& state)
{
    const std::string text = reply.text();
    auto back = json_reader::parse_json_document(text);
    if (!back || !back->is_object() || !back->contains("ok"))
        std::abort();
    if (!state.session_lock.try_lock())
        std::abort();
    state.session_lock.unlock();
}

}

extern "C" unsigned short pellora_test_http_connect_port() { return closed_port; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Environment& env = environment();
    if (size < 2)
        return 0;
    const InputDirectory directory(env.root);
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t newline = input.find('\n');
    const std::string_view line = input.substr(0, newline);
    const std::string_view body_text
        = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    std::string method;
    std::string path;
    const auto index = router::route_index();
    const std::size_t pick = data[0] % (index.size() + 2);
    if (pick < index.size()) {
        method = index[pick].method;
        path = std::string(index[pick].path);
        if (!line.empty())
            path += "?" + std::string(line);
    } else {
        const std::size_t space = line.find(' ');
        method = line.substr(0, space);
        path = space == std::string_view::npos ? std::string() : line.substr(space + 1);
    }
    if (is_skipped(router::find_route(method, path)))
        return 0;

    const bool local_message = data[1] % 9 == 8;
    nlohmann::json body;
    if (local_message) {
        store_local_message(env, body_text);
        body = { { "id", "pop1" }, { "uid", 0 },
            { "index", line.empty() ? 0 : static_cast<unsigned char>(line[0]) % 8 } };
    } else if (auto parsed = json_reader::parse_json_document(body_text)) {
        body = std::move(*parsed);
    } else if (!body_text.empty()) {
        body = std::string(body_text);
    }

    nlohmann::json args = { { "method", method }, { "path", path }, { "body", body } };
    std::string name(commands::api_call);
    switch (data[1] % 9) {
    case 1:
        args.erase("method");
        break;
    case 2:
        args["path"] = body;
        break;
    case 3:
        args.erase("body");
        break;
    case 4:
        args = nlohmann::json::array({ method, path, body });
        break;
    case 5:
        name = commands::account_logo;
        args = { { "id", body.is_null() ? nlohmann::json(std::string(line)) : body } };
        break;
    case 6:
        name = std::string(line);
        break;
    case 7:
        name = std::string(commands::notification::notify);
        args = body;
        break;
    default:
        break;
    }

    const bool saves = name == commands::api_call && method == "POST"
        && path.substr(0, path.find('?')) == "/api/attachment/save";
    for (const bool unlocked : { false, true }) {
        auto state = std::make_shared<router::AppInner>(env.store_path, env.identity_url);
        if (unlocked)
            state->session = env.session;
        const commands::Reply reply = call(state, name, args);
        check(reply, *state);
        if (saves)
            check_saved(env, reply);
    }
    return 0;
}
