#pragma once

// What the loopback fixtures of tests/fixtures left for the tests: the test CA's files, the
// private Dovecot's ports, password and configuration and the SMTP server's ports, plus
// accounts that reach them and helpers to seed mail.

#include "core/accounts.h"
#include "core/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_fixtures {

/// Files of the `testca` fixture (PEM). The test binaries trust `ca_cert` only.
struct TestCa {
    std::string ca_cert;
    std::string localhost_cert; ///< DNS:localhost, IP:127.0.0.1
    std::string localhost_key;
    std::string other_cert; ///< DNS:other.example only
    std::string other_key;
    std::string untrusted_ca_cert; ///< a CA nobody trusts
    std::string untrusted_cert; ///< localhost, issued by the untrusted CA
    std::string untrusted_key;
};

/// Paths of the test CA files; they exist once the `testca` fixture ran.
const TestCa& test_ca();

/// The `dovecot` fixture: implicit-TLS IMAP and POP3 on 127.0.0.1, certificate for
/// localhost from the test CA. Any user name logs in with `password` and gets its own
/// fresh maildir below `mail_home_root`.
struct Dovecot {
    std::uint16_t imaps_port = 0;
    std::uint16_t pop3s_port = 0;
    std::string password;
    std::string config; ///< for `doveadm -c`
    std::string mail_home_root; ///< <root>/<user>/Maildir
};

/// Reads the fixture's env file once; throws std::runtime_error when the fixture is not
/// running (the test then fails with that message).
const Dovecot& dovecot();

/// An endpoint as an account record holds it, in plain values.
struct Endpoint {
    std::string host = "localhost";
    std::uint16_t port = 0;
    bool secure = true;
    std::string user;
    std::string pass;
};

/// The Dovecot IMAP (993-style) and POP3 (995-style) endpoints for `user`.
Endpoint dovecot_imap(const std::string& user);
Endpoint dovecot_pop3(const std::string& user);

/// An IMAP account reading mail from `imap`: id "a", label "Test", address
/// "<user>@localhost", SMTP on the same host at port 465 over TLS.
accounts::Account imap_account(const Endpoint& imap);

/// A POP3 account reading mail from `pop3`: id "pop<port>", label "Test", address
/// "<user>@localhost", IMAP at port 993 and SMTP at port 465 of the same host, both over TLS.
accounts::Account pop3_account(const Endpoint& pop3, bool leave_on_server = false);

/// The `smtp` fixture (tests/fixtures/smtp_server.py): the port of each listener mode
/// ("tls", "starttls", "tls_login", …) and the directory where it records every session as
/// a JSON file. Throws std::runtime_error when the fixture is not running.
struct Smtp {
    std::map<std::string, std::uint16_t> ports;
    std::string sessions_dir;
};
const Smtp& smtp();

/// A user name of its own for the running test: its suite and name, lower case, letters,
/// digits and '_' only, then the process id and `suffix`, so parallel tests never share
/// a mailbox and one test can ask for several users.
std::string unique_user(std::string_view suffix = "");

/// Delivers one message through `doveadm save` (about 30 ms each): the server indexes it at
/// once, so it is right for a few messages at any time.
Result<void> seed_message(
    const std::string& user, const std::string& mailbox, std::string_view rfc822);

/// Writes the messages straight into the user's maildir (`new/`), in order, for bulk
/// seeding (thousands of messages in well under a second). Dovecot picks them up at the
/// next login and numbers them in this order. `mailbox` is "INBOX" or a top-level folder.
Result<void> seed_maildir(
    const std::string& user, const std::string& mailbox, const std::vector<std::string>& messages);

}
