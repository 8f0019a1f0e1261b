#include "support/feed_server.h"

#include "support/paths.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace feed_server {

namespace {

    std::string state_dir() { return test_paths::fixture_dir() + "/feed_server"; }

}

std::uint16_t port(const std::string& listener)
{
    std::ifstream ports(state_dir() + "/ports");
    std::string name;
    unsigned value = 0;
    while (ports >> name >> value)
        if (name == listener)
            return static_cast<std::uint16_t>(value);
    std::fprintf(stderr, "feed server listener %s is not running\n", listener.c_str());
    std::abort();
}

std::string url(const std::string& listener, const std::string& host, std::string_view path)
{
    const std::string scheme = listener == "http" ? "http" : "https";
    return scheme + "://" + host + ":" + std::to_string(port(listener)) + std::string(path);
}

std::string http_url(std::string_view path) { return url("http", "127.0.0.1", path); }

std::string base64url(std::string_view bytes)
{
    static constexpr char alphabet[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 0x3F];
        }
    }
    if (bits > 0)
        out += alphabet[(buffer << (6 - bits)) & 0x3F];
    return out;
}

std::string percent_encode(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_'
            || byte == '~') {
            out += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

std::string feed_url(std::string_view text, const std::string& listener, const std::string& host)
{
    return url(listener, host, "/feed/" + base64url(text) + ".ics");
}

}
