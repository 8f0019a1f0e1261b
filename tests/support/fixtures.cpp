#include "support/fixtures.h"

#include "support/paths.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_fixtures {

namespace {

    // Dovecot's mail processes run as this uid (the fixture's static userdb).
    constexpr uid_t mail_uid = 65534;
    constexpr gid_t mail_gid = 65534;

    std::map<std::string, std::string> read_env_file(const std::string& path)
    {
        std::ifstream file(path);
        if (!file)
            throw std::runtime_error(
                "fixture state missing: " + path + " (run the test through ctest)");
        std::map<std::string, std::string> values;
        std::string line;
        while (std::getline(file, line)) {
            auto equals = line.find('=');
            if (equals != std::string::npos)
                values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return values;
    }

    Result<void> make_mail_dir(const std::string& path)
    {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(path + ": " + std::strerror(errno));
        if (::chown(path.c_str(), mail_uid, mail_gid) != 0)
            return fail(path + ": " + std::strerror(errno));
        return {};
    }

}

const TestCa& test_ca()
{
    static const TestCa ca = [] {
        std::string dir = test_paths::fixture_dir() + "/testca/";
        return TestCa { dir + "ca.pem", dir + "localhost.pem", dir + "localhost.key",
            dir + "other.pem", dir + "other.key", dir + "untrusted-ca.pem",
            dir + "untrusted-localhost.pem", dir + "untrusted-localhost.key" };
    }();
    return ca;
}

const Dovecot& dovecot()
{
    static const Dovecot server = [] {
        auto values = read_env_file(test_paths::fixture_dir() + "/dovecot/env");
        Dovecot result;
        result.imaps_port = static_cast<std::uint16_t>(std::stoi(values.at("IMAPS_PORT")));
        result.pop3s_port = static_cast<std::uint16_t>(std::stoi(values.at("POP3S_PORT")));
        result.password = values.at("PASSWORD");
        result.config = values.at("CONFIG");
        result.mail_home_root = values.at("MAIL_HOME_ROOT");
        return result;
    }();
    return server;
}

Endpoint dovecot_imap(const std::string& user)
{
    return Endpoint { "localhost", dovecot().imaps_port, true, user, dovecot().password };
}

Endpoint dovecot_pop3(const std::string& user)
{
    return Endpoint { "localhost", dovecot().pop3s_port, true, user, dovecot().password };
}

accounts::Account imap_account(const Endpoint& imap)
{
    accounts::Account account;
    account.id = "a";
    account.label = "Test";
    account.address = imap.user + "@localhost";
    account.imap = { imap.host, imap.port, imap.secure };
    account.smtp = { imap.host, 465, true };
    account.auth = { imap.user, imap.pass };
    return account;
}

accounts::Account pop3_account(const Endpoint& pop3, bool leave_on_server)
{
    accounts::Account account = imap_account({ pop3.host, 993, true, pop3.user, pop3.pass });
    account.id = "pop" + std::to_string(pop3.port);
    account.protocol = "pop3";
    account.pop3 = accounts::HostPort { pop3.host, pop3.port, pop3.secure };
    account.pop3LeaveOnServer = leave_on_server;
    return account;
}

const Smtp& smtp()
{
    static const Smtp server = [] {
        const std::string state = test_paths::fixture_dir() + "/smtp";
        Smtp result;
        constexpr std::string_view port_suffix = "_PORT";
        for (const auto& [name, value] : read_env_file(state + "/env")) {
            if (name.size() > port_suffix.size() && name.ends_with(port_suffix))
                result.ports[text::lower_ascii(name.substr(0, name.size() - port_suffix.size()))]
                    = static_cast<std::uint16_t>(std::stoi(value));
        }
        result.sessions_dir = state + "/sessions";
        return result;
    }();
    return server;
}

std::string unique_user(std::string_view suffix)
{
    std::string name;
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(test->test_suite_name()) + "_" + test->name();
    else
        name = "test";
    std::string user;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        user += std::isalnum(byte) ? static_cast<char>(std::tolower(byte)) : '_';
    }
    if (user.size() > 80)
        user.resize(80);
    user += "_" + std::to_string(::getpid());
    for (char c : suffix) {
        unsigned char byte = static_cast<unsigned char>(c);
        user += std::isalnum(byte) ? static_cast<char>(std::tolower(byte)) : '_';
    }
    return user;
}

Result<void> seed_message(
    const std::string& user, const std::string& mailbox, std::string_view rfc822)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    std::vector<std::string> arguments
        = { "doveadm", "-c", dovecot().config, "save", "-u", user, "-m", mailbox };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, "doveadm", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (spawned != 0) {
        ::close(pipe_fds[1]);
        return fail(std::string("doveadm: ") + std::strerror(spawned));
    }
    const char* data = rfc822.data();
    std::size_t left = rfc822.size();
    while (left > 0) {
        ssize_t written = ::write(pipe_fds[1], data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (left > 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("doveadm save failed for " + user + " in " + mailbox);
    return {};
}

Result<void> seed_maildir(
    const std::string& user, const std::string& mailbox, const std::vector<std::string>& messages)
{
    std::string home = dovecot().mail_home_root + "/" + user;
    std::string maildir = home + "/Maildir";
    TRY(make_mail_dir(home));
    TRY(make_mail_dir(maildir));
    // Maildir++: top-level folders are ".Name" beside the INBOX's cur/new/tmp.
    std::string folder = mailbox == "INBOX" ? maildir : maildir + "/." + mailbox;
    TRY(make_mail_dir(folder));
    for (const char* sub : { "/cur", "/new", "/tmp" })
        TRY(make_mail_dir(folder + sub));
    static std::atomic<unsigned> sequence { 0 };
    for (const std::string& message : messages) {
        // Dovecot numbers new files in file name order; the zero-padded counter keeps ours.
        char name[96];
        std::snprintf(name, sizeof name, "/new/1000000000.M%09uP%d.pellora", sequence++,
            static_cast<int>(::getpid()));
        std::string path = folder + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(path + ": " + std::strerror(errno));
        bool written
            = ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
        bool owned = ::fchown(fd, mail_uid, mail_gid) == 0;
        ::close(fd);
        if (!written || !owned)
            return fail(path + ": " + std::strerror(errno));
    }
    return {};
}

}
