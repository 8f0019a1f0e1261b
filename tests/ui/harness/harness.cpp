// The page harness: serves ui/ from the source tree over HTTP on 127.0.0.1 and answers the
// bridge with the real router, so that a browser can drive the page as the window would.
// Test-only: a temporary data directory and HOME, the test CA trusted, the identity service
// on its loopback fake. The first line on standard output is the base URL.
//
//   GET  /, /<file>                    ui/index.html, ui/<file>
//   GET  /__harness/bridge.js          shell/bridge.js with this run's key
//   POST /__bridge__                   {"key","cmd","args"} -> {"ok":true,"value"} or
//   {"ok":false,"error"} POST /__harness/delay              {"method","path","ms"}: answers of that
//   route wait ms GET  /__harness/notifications      the notification facility's calls so far
//   DELETE /__harness/notifications    forgets them
//   GET  /__harness/info               {"dataDir","home","identityBaseUrl","storePath"}
//   POST /__harness/identity/<command> a control command of the identity fake
//
// Options: --port N (default: a free port), --identity URL (use that service, no fake).

#include "core/json_reader.h"
#include "core/rng.h"
#include "router/commands.h"
#include "router/route.h"
#include "router/session.h"
#include "support/fake_identity.h"
#include "support/paths.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Tested before each further read, so the buffer can exceed this by up to one chunk of 16384
// bytes.
constexpr std::size_t header_limit = 64 * 1024;
// Applied to the announced Content-Length: 134217728 is still accepted, one more is refused before
// the rest of the body is read.
constexpr std::size_t body_limit = 128 * 1024 * 1024;

struct HttpRequest {
    std::string method;
    // As sent, with the query still attached and nothing percent-decoded; answer() cuts the query
    // off.
    std::string target;
    // A header that occurs twice keeps its last value.
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

HttpResponse json_response(const nlohmann::json& value, int status = 200)
{
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw.
    return { status, "application/json",
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) };
}

HttpResponse text_response(int status, std::string text)
{
    return { status, "text/plain; charset=utf-8", std::move(text) };
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Lists the statuses that the harness sends; one added elsewhere without a case here goes out with
// the phrase "Error".
std::string reason_of(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    default:
        return "Error";
    }
}

// One send may take only part of the data, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a browser that has gone away into a false result instead of a SIGPIPE.
bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

/// One request from the connection, or nothing (closed, malformed or too large: `refusal`
/// then holds the answer to send, if any).
std::optional<HttpRequest> read_request(int fd, std::optional<HttpResponse>& refusal)
{
    std::string buffer;
    char chunk[16384];
    std::size_t header_end = std::string::npos;
    // Searches the whole buffer anew after each read, because the blank line that ends the headers
    // can be split between two chunks.
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > header_limit) {
            refusal = text_response(400, "header too large");
            return std::nullopt;
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // The peer closed or the read failed: no refusal is set, so nothing is sent back.
        if (got <= 0)
            return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    HttpRequest request;
    std::istringstream head(buffer.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    std::istringstream request_line(line);
    std::string version;
    // Extraction stops at white space, which also strips the carriage return that getline leaves
    // at the end of the line.
    request_line >> request.method >> request.target >> version;
    if (request.method.empty() || request.target.empty()) {
        refusal = text_response(400, "bad request line");
        return std::nullopt;
    }
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // For a value made up of blanks the search gives npos, and erase then empties the whole
        // string.
        value.erase(0, value.find_first_not_of(" \t"));
        request.headers[lower(line.substr(0, colon))] = value;
    }
    // Without a Content-Length header the body counts as empty.
    std::size_t length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
        char* end = nullptr;
        const unsigned long long parsed = std::strtoull(found->second.c_str(), &end, 10);
        // Refuses a value without digits and one with a tail, such as "12abc". A number too big
        // for the type needs no check of its own: strtoull then gives the largest value, which is
        // above the limit.
        if (end == found->second.c_str() || *end != '\0' || parsed > body_limit) {
            refusal = text_response(413, "body too large");
            return std::nullopt;
        }
        length = static_cast<std::size_t>(parsed);
    }
    // The reads for the header may already have brought in part of the body; the 4 skips the blank
    // line's "\r\n\r\n".
    request.body = buffer.substr(header_end + 4);
    while (request.body.size() < length) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        request.body.append(chunk, static_cast<std::size_t>(got));
    }
    // Drops whatever arrived beyond the announced length; a connection serves a single request, so
    // no later one is lost.
    request.body.resize(length);
    return request;
}

void write_response(int fd, const HttpResponse& response)
{
    // The close header matches serve_connection, which closes the socket after one answer. With
    // no-store a reload fetches the files again, so edits in ui/ and the key of a new run take
    // effect.
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " "
        + reason_of(response.status) + "\r\nContent-Type: " + response.content_type
        + "\r\nContent-Length: " + std::to_string(response.body.size())
        + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (send_all(fd, head))
        send_all(fd, response.body);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path)
{
    std::error_code error;
    // The overload with an error code does not throw: a missing file or a directory simply gives
    // nothing. An empty file gives an empty string, which callers treat as found.
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in && !in.eof())
        return std::nullopt;
    return content.str();
}

// The type matters for scripts above all, since browsers refuse to run a module that is not served
// as JavaScript. Extensions not listed fall through to a plain byte stream.
std::string content_type_of(const std::filesystem::path& path)
{
    const std::string extension = lower(path.extension().string());
    if (extension == ".html")
        return "text/html; charset=utf-8";
    if (extension == ".js" || extension == ".mjs")
        return "text/javascript; charset=utf-8";
    if (extension == ".css")
        return "text/css; charset=utf-8";
    if (extension == ".json")
        return "application/json";
    if (extension == ".svg")
        return "image/svg+xml";
    if (extension == ".png")
        return "image/png";
    if (extension == ".md" || extension == ".txt")
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

/// A name that stays inside ui/: path segments of letters, digits, ".", "-" and "_", none
/// starting with ".".
bool is_served_name(std::string_view path)
{
    if (path.empty())
        return false;
    // True at the start and after each slash. A slash or a dot met in that state is refused, which
    // rules out "/a", "a//b", "../a" and ".git"; the final test rules out a trailing slash as in
    // "a/".
    bool segment_start = true;
    for (const char c : path) {
        if (c == '/') {
            if (segment_start)
                return false;
            segment_start = true;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!allowed || (segment_start && c == '.'))
            return false;
        segment_start = false;
    }
    return !segment_start;
}

// Makes 48 hexadecimal digits from 24 random bytes, high half first: a byte 0xAF becomes "af". The
// key therefore needs no escaping when it is put into the script.
std::string random_key()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (const std::uint8_t byte : rng::bytes(24)) {
        key += digits[byte >> 4];
        key += digits[byte & 0xF];
    }
    return key;
}

// Answers the requests of all connections from a single object. Each connection runs
// serve_connection on a thread of its own, so members that change after construction are touched
// only under m_mutex.
class Harness {
public:
    // The identity pointer is not owned and is null when the run uses an outside identity service.
    Harness(std::shared_ptr<router::AppInner> state, std::filesystem::path ui_dir,
        std::filesystem::path bridge_script, nlohmann::json info, fake_identity::Server* identity)
        : m_state(std::move(state))
        , m_ui_dir(std::move(ui_dir))
        , m_bridge_script(std::move(bridge_script))
        , m_info(std::move(info))
        , m_identity(identity)
        , m_key(random_key())
    {
    }

    // Takes over the descriptor and closes it after at most one answer. When read_request gives
    // neither a request nor a refusal, the connection is closed without a word.
    void serve_connection(int fd)
    {
        std::optional<HttpResponse> refusal;
        std::optional<HttpRequest> request = read_request(fd, refusal);
        if (request)
            write_response(fd, answer(*request));
        else if (refusal)
            write_response(fd, *refusal);
        ::close(fd);
    }

private:
    HttpResponse answer(const HttpRequest& request)
    {
        const std::string path = request.target.substr(0, request.target.find('?'));
        const std::string& method = request.method;
        // The path is tested before the method, so that a wrong method gets a 405 here. On the
        // harness routes below, a wrong method falls through instead: a GET is looked up as a file
        // name, any other method gets a 404.
        if (path == "/__bridge__")
            return method == "POST" ? bridge(request.body) : text_response(405, "POST only");
        if (path == "/__harness/bridge.js" && method == "GET")
            return bridge_script();
        if (path == "/__harness/delay" && method == "POST")
            return set_delay(request.body);
        if (path == "/__harness/notifications" && method == "GET") {
            // Held until the answer has been built, because the list is turned into text while
            // other connections may add to it.
            std::lock_guard lock(m_mutex);
            return json_response(m_notifications);
        }
        if (path == "/__harness/notifications" && method == "DELETE") {
            std::lock_guard lock(m_mutex);
            m_notifications = nlohmann::json::array();
            return json_response(m_notifications);
        }
        if (path == "/__harness/info" && method == "GET")
            return json_response(m_info);
        if (path.starts_with("/__harness/identity/") && method == "POST")
            return identity_control(path.substr(std::strlen("/__harness/identity/")), request.body);
        // Comes after the harness routes, which therefore win over a file in ui/ with the same
        // path.
        if (method == "GET")
            return static_file(path == "/" ? "index.html" : path.substr(1));
        return text_response(404, "not found");
    }

    HttpResponse bridge(const std::string& text)
    {
        auto parsed = json_reader::parse_json_document(text);
        if (!parsed || !parsed->is_object())
            return text_response(400, "bridge call is no JSON object");
        const nlohmann::json& call = *parsed;
        const auto key = call.find("key");
        // Checked before the command is even looked at, so a call without this run's key reaches
        // no handler.
        if (key == call.end() || !key->is_string() || key->get_ref<const std::string&>() != m_key)
            return text_response(403, "bridge key missing or wrong");
        const auto cmd = call.find("cmd");
        if (cmd == call.end() || !cmd->is_string())
            return text_response(400, "bridge call without cmd");
        const std::string& name = cmd->get_ref<const std::string&>();
        // A call without args counts as one with an empty object.
        const auto found_args = call.find("args");
        const nlohmann::json args
            = found_args == call.end() ? nlohmann::json::object() : *found_args;

        // The handlers reply through a callback, possibly after they have returned, while the HTTP
        // answer needs the result here. The promise turns the callback into something this thread
        // can wait for.
        std::promise<commands::Reply> promise;
        auto answered = promise.get_future();
        // Must be called exactly once: get() below blocks until it has been, and a second
        // set_value would throw. The promise is captured by reference, which holds because this
        // function does not leave before the reply is in.
        auto answer = [&promise](commands::Reply reply) { promise.set_value(std::move(reply)); };
        // Notification commands are tried first, with a notifier that does nothing, so no desktop
        // notice appears. The router sees only what that handler did not take.
        const bool handled = commands::notification::handle(
                                 name, args, [](const commands::notification::Notice&) {}, answer)
            || commands::handle(m_state, name, args, answer);
        // Neither handler took the command, so nobody else will reply; without this answer get()
        // would wait forever.
        if (!handled)
            answer(commands::Reply::failure(commands::not_found_text(name)));
        commands::Reply reply = answered.get();
        // Recorded before the response is written, so a test that has seen the page get its reply
        // will find the call in the list.
        if (name.starts_with("notification.")) {
            std::lock_guard lock(m_mutex);
            m_notifications.push_back({ { "args", args }, { "cmd", name } });
        }
        // The wait comes after the command has run: its effects are already in place and only the
        // answer is late.
        if (name == commands::api_call)
            wait_for_delay(args);
        return HttpResponse { 200, "application/json", reply.text() };
    }

    // Looks up the delay by method and path without the query, so a delay set for "GET /mail" also
    // holds for "GET /mail?page=2". Arguments of another shape are not delayed.
    void wait_for_delay(const nlohmann::json& args)
    {
        const auto method = args.find("method");
        const auto path = args.find("path");
        if (method == args.end() || path == args.end() || !method->is_string()
            || !path->is_string())
            return;
        const std::string& full = path->get_ref<const std::string&>();
        const std::string route = method->get<std::string>() + " " + full.substr(0, full.find('?'));
        int ms = 0;
        {
            // The lock covers only the lookup. Sleeping under it would hold up every other request
            // that needs the delays or the notifications.
            std::lock_guard lock(m_mutex);
            if (auto found = m_delays.find(route); found != m_delays.end())
                ms = found->second;
        }
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    HttpResponse set_delay(const std::string& text)
    {
        auto parsed = json_reader::parse_json_document(text);
        // A missing member is read as null and then fails the same type test as a member of the
        // wrong type.
        if (!parsed || !parsed->is_object()
            || !parsed->value("method", nlohmann::json()).is_string()
            || !parsed->value("path", nlohmann::json()).is_string()
            || !parsed->value("ms", nlohmann::json()).is_number_integer())
            return text_response(400, R"(expected {"method":text,"path":text,"ms":integer})");
        // The path has to be given without a query, because wait_for_delay compares against a
        // route with the query cut off.
        const std::string route
            = (*parsed)["method"].get<std::string>() + " " + (*parsed)["path"].get<std::string>();
        const auto ms = (*parsed)["ms"].get<std::int64_t>();
        std::lock_guard lock(m_mutex);
        // Zero or less removes the delay. The cap of 600000 ms, ten minutes, also makes the value
        // fit into an int.
        if (ms > 0)
            m_delays[route] = static_cast<int>(std::min<std::int64_t>(ms, 600'000));
        else
            m_delays.erase(route);
        return json_response(m_delays);
    }

    HttpResponse bridge_script()
    {
        std::optional<std::string> script = read_text_file(m_bridge_script);
        if (!script)
            return text_response(404, "bridge script missing");
        constexpr std::string_view placeholder = "@BRIDGE_KEY@";
        // Replaces every occurrence. The search goes on behind the inserted key, so text already
        // put in is not scanned again.
        for (std::size_t at = script->find(placeholder); at != std::string::npos;
             at = script->find(placeholder, at + m_key.size()))
            script->replace(at, placeholder.size(), m_key);
        return { 200, "text/javascript; charset=utf-8", std::move(*script) };
    }

    HttpResponse static_file(const std::string& name)
    {
        // Has to come before the join below: a target such as "//etc/x" leaves the name "/etc/x",
        // and joining an absolute path would discard m_ui_dir altogether.
        if (!is_served_name(name))
            return text_response(404, "not found");
        const std::filesystem::path path = m_ui_dir / name;
        std::optional<std::string> content = read_text_file(path);
        if (!content)
            return text_response(404, "not found");
        return { 200, content_type_of(path), std::move(*content) };
    }

    HttpResponse identity_control(const std::string& command, const std::string& text)
    {
        if (!m_identity)
            return text_response(404, "no identity fake in this run");
        // An empty body stands for an empty object, so commands without parameters can be posted
        // without one.
        auto body = json_reader::parse_json_document(text.empty() ? "{}" : text);
        if (!body)
            return text_response(400, body.error());
        // The fake's complaints become a 400. An exception that left this function would escape
        // the connection's thread and end the process.
        try {
            return json_response(m_identity->control(command, *body));
        } catch (const std::exception& error) {
            return text_response(400, error.what());
        }
    }

    std::shared_ptr<router::AppInner> m_state;
    const std::filesystem::path m_ui_dir;
    const std::filesystem::path m_bridge_script;
    const nlohmann::json m_info;
    fake_identity::Server* m_identity;
    const std::string m_key;
    // Guards m_delays and m_notifications; the other members are not reassigned after
    // construction.
    std::mutex m_mutex;
    // Milliseconds by route, keyed as "GET /path". Only positive values are stored.
    std::map<std::string, int> m_delays;
    // Starts as an array, so that asking before the first call gives [] and not null.
    nlohmann::json m_notifications = nlohmann::json::array();
};

// Returns the listening descriptor, or -1 on failure. With port 0 the system picks a free port,
// and bound receives the number actually in use.
int listen_on(std::uint16_t port, std::uint16_t& bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets a new run take the same fixed port while old connections on it are still in their
    // closing wait.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(fd, SOMAXCONN) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(address.sin_port);
    return fd;
}

// Writes to standard error, since readers of standard output expect the base URL there, and
// returns the exit code so that main can return the call directly.
int fail_start(const std::string& text)
{
    std::fprintf(stderr, "pellora_harness: %s\n", text.c_str());
    return 1;
}

}

int main(int argc, char** argv)
{
    std::uint16_t port = 0;
    std::optional<std::string> identity_url;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // An option that comes last without its value fails this test and ends in the usage text.
        if (option == "--port" && i + 1 < argc)
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        else if (option == "--identity" && i + 1 < argc)
            identity_url = argv[++i];
        else
            return fail_start("usage: pellora_harness [--port N] [--identity URL]");
    }

    // Signals are taken by the main thread alone, which then cleans up.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Threads inherit the mask of the one that starts them, so this has to happen before any
    // thread is created.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // mkdtemp writes the final name over the X's, so it needs a writable string, which then holds
    // the real path.
    std::string pattern
        = (std::filesystem::temp_directory_path() / "pellora-harness-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return fail_start(std::string("mkdtemp: ") + std::strerror(errno));
    const std::filesystem::path root = pattern;
    const std::filesystem::path home = root / "home";
    const std::filesystem::path data_home = root / "data";
    const std::filesystem::path data_dir = data_home / "ch.brenholt.pellora.app";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(data_dir);
    // Both variables are set before the identity fake, the router state and the threads below are
    // created: later code must find the temporary paths, and changing the environment while other
    // threads read it is a data race.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // Only loopback servers are reached; a proxy of the environment must not intercept them.
    for (const char* name : { "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
             "http_proxy", "NO_PROXY", "no_proxy" })
        unsetenv(name);

    std::unique_ptr<fake_identity::Server> identity;
    if (!identity_url) {
        try {
            identity = std::make_unique<fake_identity::Server>();
        } catch (const std::exception& error) {
            // From here on the temporary directory exists, so the failure paths that return from
            // main have to remove it first.
            std::filesystem::remove_all(root);
            return fail_start(error.what());
        }
        identity_url = identity->base_url();
    }

    const std::string store_path = (data_dir / "accounts.json").string();
    auto state = std::make_shared<router::AppInner>(store_path, *identity_url);
    const std::filesystem::path source = test_paths::source_dir();
    Harness harness(state, source / "ui", source / "shell" / "bridge.js",
        nlohmann::json { { "dataDir", data_dir.string() }, { "home", home.string() },
            { "identityBaseUrl", *identity_url }, { "storePath", store_path } },
        identity.get());

    std::uint16_t bound = 0;
    const int listen_fd = listen_on(port, bound);
    if (listen_fd < 0) {
        std::filesystem::remove_all(root);
        return fail_start(std::string("listen: ") + std::strerror(errno));
    }
    // Printed only once the socket listens, so whoever reads the line can connect at once. The
    // flush is needed because output to a pipe is otherwise held back in a buffer.
    std::printf("http://127.0.0.1:%u/\n", static_cast<unsigned>(bound));
    std::fflush(stdout);

    std::atomic<bool> stopping { false };
    std::thread acceptor([&] {
        while (!stopping) {
            // Waits at most 100ms at a time, so the loop notices stopping even when no connection
            // comes in.
            pollfd waiting { listen_fd, POLLIN, 0 };
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // One detached thread for each connection, so a request that is being delayed does not
            // hold up the others.
            if (fd >= 0)
                std::thread([&harness, fd] { harness.serve_connection(fd); }).detach();
        }
    });

    int received = 0;
    // Blocks the main thread until one of the three signals arrives; they were blocked above, so
    // they stay pending for this call instead of ending the process.
    sigwait(&signals, &received);
    stopping = true;
    // The acceptor has to be finished before the listening socket is closed, or it could poll a
    // descriptor that is no longer valid.
    acceptor.join();
    ::close(listen_fd);
    identity.reset();
    std::filesystem::remove_all(root);
    // Requests still running (a route waiting on a server) are cut off with the process.
    std::fflush(stdout);
    // Leaves without running destructors, since detached threads may still be using the harness
    // and the router state. It need not flush standard output either, hence the fflush before it.
    std::_Exit(0);
}
