#include "core/pgp.h"
#include "core/pgp_armor.h"

#include "support/paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

using test_fixtures::read_file;
using test_fixtures::write_file;

std::size_t count(std::string_view text, std::string_view part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A GnuPG home of its own in a temporary directory; its agent is stopped at the end.
class Gpg {
public:
    struct Run {
        int status;
        std::string out;
        std::string err;
    };

    Gpg() = default;
    ~Gpg()
    {
        std::system(("gpgconf --homedir " + quote(m_home.string()) + " --kill all >/dev/null 2>&1")
                        .c_str());
    }

    Gpg(const Gpg&) = delete;
    Gpg& operator=(const Gpg&) = delete;

    // gpg with the given arguments, `input` on its standard input.
    Run run(const std::vector<std::string>& args, std::string_view input = {}) const
    {
        const fs::path in = m_home / "stdin", out = m_home / "stdout", err = m_home / "stderr";
        write_file(in, input);
        std::string command = "gpg --homedir " + quote(m_home.string()) + " --batch --no-tty";
        for (const auto& arg : args)
            command += " " + quote(arg);
        command
            += " <" + quote(in.string()) + " >" + quote(out.string()) + " 2>" + quote(err.string());
        const int status = std::system(command.c_str());
        return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err) };
    }

    // Like run, unlocking keys with the empty passphrase where gpg asks.
    Run run_unlocked(std::vector<std::string> args, std::string_view input = {}) const
    {
        args.insert(args.begin(), { "--pinentry-mode", "loopback", "--passphrase", "" });
        return run(args, input);
    }

    std::string file(const std::string& name, std::string_view content) const
    {
        write_file(m_home / name, content);
        return (m_home / name).string();
    }

    // gpg's packet listing of an OpenPGP text (decrypting it first when a key is present).
    std::string packets(std::string_view text) const
    {
        return run_unlocked({ "--list-packets", "--verbose", file("listed", text) }).out;
    }

    void import(std::string_view key) const
    {
        const auto result = run_unlocked({ "--import" }, key);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // Makes a key from a gpg parameter block (unprotected) and returns its fingerprint.
    std::string generate(const std::string& parameters, const std::string& email,
        const std::vector<std::string>& options = {}) const
    {
        auto args = options;
        args.insert(
            args.end(), { "--gen-key", file("parameters", "%no-protection\n" + parameters) });
        const auto made = run(args);
        EXPECT_EQ(made.status, 0) << made.err;
        return fingerprint(email);
    }

    std::string fingerprint(const std::string& email) const
    {
        const std::string listing = run({ "--with-colons", "--list-keys", email }).out;
        const auto at = listing.find("\nfpr:::::::::");
        return at == std::string::npos ? "" : listing.substr(at + 13, 40);
    }

    void add_subkey(const std::string& fingerprint, const std::string& algorithm,
        const std::string& usage, const std::string& expiry,
        std::vector<std::string> options = {}) const
    {
        options.insert(options.end(), { "--quick-add-key", fingerprint, algorithm, usage, expiry });
        const auto added = run_unlocked(options);
        ASSERT_EQ(added.status, 0) << added.err;
    }

    std::string export_public(const std::string& email) const
    {
        return run({ "--armor", "--export", email }).out;
    }

    std::string export_secret(const std::string& email) const
    {
        return run_unlocked({ "--armor", "--export-secret-keys", email }).out;
    }

    Run encrypt(const std::string& email, std::string_view text,
        std::vector<std::string> options = {}) const
    {
        options.insert(
            options.end(), { "--armor", "--trust-model", "always", "--encrypt", "-r", email });
        return run_unlocked(options, text);
    }

private:
    const test_fixtures::TempDir m_dir { "gpg" };
    const fs::path& m_home = m_dir.path();
};

const std::string ed25519_primary = "Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\n";
const std::string cv25519_subkey
    = "Subkey-Type: ecdh\nSubkey-Curve: cv25519\nSubkey-Usage: encrypt\n";

std::string user(const std::string& name, const std::string& email)
{
    return "Name-Real: " + name + "\nName-Email: " + email + "\nExpire-Date: 0\n%commit\n";
}

// The key ID of the first subkey packet in gpg's listing.
std::string first_subkey_id(const std::string& listing)
{
    auto at = listing.find("sub key packet:");
    if (at == std::string::npos)
        return "";
    at = listing.find("keyid: ", at);
    return listing.substr(at + 7, 16);
}

std::vector<std::string> armor_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
    return lines;
}

void expect_armor_form(const std::string& text, const std::string& label)
{
    SCOPED_TRACE(label);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto lines = armor_lines(text);
    ASSERT_GE(lines.size(), 5U);
    EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines.back(), "-----END " + label + "-----");
    const std::string& checksum = lines[lines.size() - 2];
    EXPECT_EQ(checksum.size(), 5U);
    EXPECT_EQ(checksum.front(), '=');
    for (std::size_t i = 2; i + 2 < lines.size(); ++i) {
        if (i + 3 < lines.size())
            EXPECT_EQ(lines[i].size(), 64U) << "line " << i;
        else
            EXPECT_LE(lines[i].size(), 64U);
        EXPECT_EQ(lines[i].find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
    }
}

pgp::KeyPair make_pair(
    const std::string& name = "Alice", const std::string& email = "a@example.org")
{
    auto pair = pgp::generate_key_pair(name, email);
    EXPECT_TRUE(pair) << pair.error();
    return pair ? *pair : pgp::KeyPair {};
}

Result<std::string> encrypt_one(std::string_view text, const std::string& key)
{
    const std::vector<std::string> keys { key };
    return pgp::encrypt_for(text, keys);
}

// Re-armors a text's data after `change`, with a correct checksum.
template <class Change> std::string rearmored(const std::string& text, Change change)
{
    auto block = pgp::read_armor(text);
    EXPECT_TRUE(block) << block.error();
    change(block->label, block->data);
    return pgp::write_armor(block->label, block->data);
}

TEST(Pgp, GeneratedKeyHasTheSpecifiedPackets)
{
    Gpg gpg;
    const auto before = std::time(nullptr);
    const auto pair = make_pair("Alice Example", "alice@example.org");
    const auto after = std::time(nullptr);

    const std::string listing = gpg.packets(pair.public_key);
    for (const char* expected : {
             ":public key packet:\n\tversion 4, algo 22, created ",
             "ed25519 (1.3.6.1.4.1.11591.15.1)",
             ":user ID packet: \"Alice Example <alice@example.org>\"",
             "sigclass 0x13",
             "(key flags: 03)",
             "(features: 01)",
             ":public sub key packet:\n\tversion 4, algo 18, created ",
             "cv25519 (1.3.6.1.4.1.3029.1.5.1)",
             "pkey[2]: 03010807", // KDF parameters: SHA-256, AES-128 key wrap
             "sigclass 0x18",
             "(key flags: 0C)",
         })
        EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
    for (const char* absent : { "pref-sym-algos", "pref-hash-algos", "pref-zip-algos",
             "pref-aead-algos", "key expires", "revocation key", "sigclass 0x19" })
        EXPECT_EQ(listing.find(absent), std::string::npos) << absent << "\n" << listing;
    EXPECT_EQ(count(listing, ":user ID packet:"), 1U);
    EXPECT_EQ(count(listing, ":public sub key packet:"), 1U);
    EXPECT_EQ(count(listing, ":signature packet:"), 2U);
    EXPECT_EQ(count(listing, "expires 0"), 2U);

    // Both keys are created now, to the second.
    const auto created = std::stoll(listing.substr(listing.find("created ") + 8));
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(count(listing, "created " + std::to_string(created)), 4U) << listing;

    const std::string secret = gpg.packets(pair.secret_key);
    EXPECT_EQ(count(secret, ":secret key packet:"), 1U);
    EXPECT_EQ(count(secret, ":secret sub key packet:"), 1U);
    EXPECT_EQ(secret.find("protect"), std::string::npos) << secret;
    EXPECT_EQ(secret.find("S2K"), std::string::npos) << secret;
}

// Found by a loop of generations: std::chrono's clock runs a few milliseconds ahead of the
// time() the library validates with, so a key made just after a second began carried a
// signature from the library's future and failed its own check.
TEST(Pgp, KeysMadeJustAfterASecondBeginsVerify)
{
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::system_clock::now();
        const auto second = std::chrono::floor<std::chrono::seconds>(start);
        while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) == second)
            std::this_thread::yield();
        const auto pair = pgp::generate_key_pair("Tick", "tick@example.org");
        ASSERT_TRUE(pair) << pair.error();
    }
}

TEST(Pgp, GeneratedKeyImportsAndDecryptsWithoutPassphrase)
{
    Gpg gpg;
    const auto pair = make_pair("Bob", "bob@example.org");
    gpg.import(pair.secret_key);
    const std::string keys = gpg.run({ "--with-colons", "--list-secret-keys" }).out;
    // Secret parts present ("+"), capabilities: sign and certify, encrypt.
    EXPECT_NE(keys.find(":255:22:"), std::string::npos) << keys;
    EXPECT_NE(keys.find(":::scESC:::+:"), std::string::npos) << keys;
    EXPECT_NE(keys.find("\nssb:"), std::string::npos) << keys;
    EXPECT_NE(keys.find(":255:18:"), std::string::npos) << keys;
    EXPECT_NE(keys.find("::::::e:::+:"), std::string::npos) << keys;

    const auto message = encrypt_one("no passphrase", pair.public_key);
    ASSERT_TRUE(message) << message.error();
    // With pinentry disabled any passphrase prompt would fail the decryption.
    const auto plain = gpg.run({ "--pinentry-mode", "error", "--decrypt" }, *message);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "no passphrase");
}

TEST(Pgp, UserIdTakesNameAndAddressAsGiven)
{
    struct Case {
        std::string name, email, user_id;
    } cases[] = {
        { "", "a@example.org", "<a@example.org>" },
        { "   ", "a@example.org", "<a@example.org>" },
        { "\t\n\u00a0\u3000", "a@example.org", "<a@example.org>" },
        { " Bob ", "b@example.org", " Bob  <b@example.org>" },
        { "Jürgen Groß", "j@example.org", "Jürgen Groß <j@example.org>" },
        { "Bob", "", "Bob <>" },
        { "Bob", " b@example.org ", "Bob < b@example.org >" },
        { std::string(300, 'n'), "n@example.org", std::string(300, 'n') + " <n@example.org>" },
    };
    Gpg gpg;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_id);
        const auto pair = make_pair(c.name, c.email);
        const std::string shown
            = gpg.run({ "--with-colons", "--show-keys", gpg.file("key", pair.public_key) }).out;
        const auto at = shown.find("\nuid:");
        ASSERT_NE(at, std::string::npos) << shown;
        std::string uid = shown.substr(at + 1, shown.find('\n', at + 1) - at - 1);
        for (int field = 0; field < 9; ++field)
            uid.erase(0, uid.find(':') + 1);
        EXPECT_EQ(uid.substr(0, uid.find(':')), c.user_id);
    }
}

TEST(Pgp, ArmorHasTheSpecifiedForm)
{
    const auto pair = make_pair();
    const auto message = encrypt_one(std::string(5000, 'x'), pair.public_key);
    ASSERT_TRUE(message) << message.error();
    expect_armor_form(pair.public_key, "PGP PUBLIC KEY BLOCK");
    expect_armor_form(pair.secret_key, "PGP PRIVATE KEY BLOCK");
    expect_armor_form(*message, "PGP MESSAGE");
}

TEST(Pgp, MessageHasTheSpecifiedPackets)
{
    Gpg gpg;
    const auto pair = make_pair();
    gpg.import(pair.secret_key);
    const auto message = encrypt_one("Grüße\r\n", pair.public_key);
    ASSERT_TRUE(message) << message.error();

    const std::string listing = gpg.packets(*message);
    const std::string subkey = first_subkey_id(gpg.packets(pair.public_key));
    for (const std::string& expected : std::vector<std::string> {
             ":pubkey enc packet: version 3, algo 18, keyid " + subkey,
             ":encrypted data packet:",
             "mdc_method: 2",
             ":compressed packet: algo=2",
             ":literal data packet:\n\tmode b (62), created 0, name=\"\",\n\traw data: 9 bytes",
         })
        EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
    EXPECT_EQ(count(listing, ":pubkey enc packet:"), 1U);
    EXPECT_EQ(listing.find("signature packet"), std::string::npos);
    EXPECT_EQ(listing.find("onepass_sig"), std::string::npos);
    EXPECT_EQ(listing.find(":aead"), std::string::npos);

    const auto shown = gpg.run_unlocked({ "--show-session-key", "--decrypt" }, *message);
    // Symmetric algorithm 9 (AES-256) with a 32-byte session key.
    const auto at = shown.err.find("session key: '9:");
    ASSERT_NE(at, std::string::npos) << shown.err;
    EXPECT_EQ(shown.err.find('\'', at + 16) - (at + 16), 64U);
}

TEST(Pgp, GpgDecryptsOurMessages)
{
    Gpg gpg;
    const auto pair = make_pair();
    gpg.import(pair.secret_key);
    for (const std::string& text : { std::string(), std::string("plain"),
             std::string("crlf\r\nline\r\n"), std::string("lf\nline\n\n"),
             std::string("Grüße, Ωμέγα, 😀"), std::string(200000, 'z') }) {
        SCOPED_TRACE(text.substr(0, 20));
        const auto message = encrypt_one(text, pair.public_key);
        ASSERT_TRUE(message) << message.error();
        const auto plain = gpg.run_unlocked({ "--decrypt" }, *message);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out, text);
        const auto ours = pgp::decrypt(*message, pair.secret_key);
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(*ours, text);
    }
}

TEST(Pgp, WeDecryptGpgMessages)
{
    Gpg gpg;
    const auto pair = make_pair("Carol", "carol@example.org");
    gpg.import(pair.public_key);
    gpg.generate(ed25519_primary + user("Signer", "signer@example.org"), "signer@example.org");
    const std::string text = "from gpg\r\nzweite Zeile: äöü\n";
    const std::vector<std::vector<std::string>> variants {
        {},
        { "--compress-algo", "zlib" },
        { "--compress-algo", "zip" },
        { "--compress-algo", "bzip2" },
        { "--compress-algo", "none" },
        { "--cipher-algo", "AES128" },
        { "--cipher-algo", "CAMELLIA256" },
        { "--sign", "--local-user", "signer@example.org" },
        { "--textmode" },
    };
    for (const auto& options : variants) {
        SCOPED_TRACE(options.empty() ? "defaults" : options.front() + " " + options.back());
        const auto message = gpg.encrypt("carol@example.org", text, options);
        ASSERT_EQ(message.status, 0) << message.err;
        const auto plain = pgp::decrypt(message.out, pair.secret_key);
        ASSERT_TRUE(plain) << plain.error();
        // Text mode puts canonical line ends into the literal data; they come back as sent.
        EXPECT_EQ(*plain,
            options == std::vector<std::string> { "--textmode" }
                ? "from gpg\r\nzweite Zeile: äöü\r\n"
                : text);
    }
}

TEST(Pgp, RoundTripNeedsTheRightKey)
{
    const auto alice = make_pair("Alice", "a@example.org");
    const auto bob = make_pair("Bob", "b@example.org");
    const auto message = encrypt_one("for alice", alice.public_key);
    ASSERT_TRUE(message) << message.error();
    const auto plain = pgp::decrypt(*message, alice.secret_key);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "for alice");
    const auto wrong = pgp::decrypt(*message, bob.secret_key);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "No suitable key");
}

TEST(Pgp, SeveralRecipientsEachDecryptAlone)
{
    Gpg alice_gpg, bob_gpg;
    const auto alice = make_pair("Alice", "a@example.org");
    const auto bob = make_pair("Bob", "b@example.org");
    alice_gpg.import(alice.secret_key);
    bob_gpg.import(bob.secret_key);
    const std::vector<std::string> keys { bob.public_key, alice.public_key, bob.public_key };
    const auto message = pgp::encrypt_for("to both", keys);
    ASSERT_TRUE(message) << message.error();

    // One session key packet per key, in the order of the keys, and one encrypted packet.
    const std::string listing = Gpg().packets(*message);
    const std::string alice_sub = first_subkey_id(alice_gpg.packets(alice.public_key));
    const std::string bob_sub = first_subkey_id(bob_gpg.packets(bob.public_key));
    const std::string packet = ":pubkey enc packet: version 3, algo 18, keyid ";
    const auto first = listing.find(packet + bob_sub);
    const auto second = listing.find(packet + alice_sub, first);
    const auto third = listing.find(packet + bob_sub, second);
    EXPECT_TRUE(first < second && second < third && third != std::string::npos) << listing;
    EXPECT_EQ(count(listing, ":pubkey enc packet:"), 3U);
    EXPECT_EQ(count(listing, ":encrypted data packet:"), 1U);

    for (const auto* pair : { &alice, &bob }) {
        const auto plain = pgp::decrypt(*message, pair->secret_key);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(*plain, "to both");
    }
    for (const auto* gpg : { &alice_gpg, &bob_gpg }) {
        const auto plain = gpg->run_unlocked({ "--decrypt" }, *message);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out, "to both");
    }
}

// The first subkey is used whatever its flags, expiry or revocation say; gpg itself would
// pick the later, usable subkey of each of these keys.
TEST(Pgp, EncryptsToTheFirstSubkeyWhateverItsState)
{
    Gpg gpg;
    const std::string past = "--faked-system-time=20200101T000000";
    const std::string expired = gpg.generate(
        ed25519_primary + user("Expired", "expired@example.org"), "expired@example.org", { past });
    gpg.add_subkey(expired, "cv25519", "encr", "1d", { past });
    gpg.add_subkey(expired, "cv25519", "encr", "never");

    const std::string revoked
        = gpg.generate(ed25519_primary + cv25519_subkey + user("Revoked", "revoked@example.org"),
            "revoked@example.org");
    gpg.add_subkey(revoked, "cv25519", "encr", "never");
    const auto revocation = gpg.run_unlocked(
        { "--command-fd", "0", "--edit-key", revoked }, "key 1\nrevkey\ny\n0\n\ny\nsave\n");
    ASSERT_EQ(revocation.status, 0) << revocation.err;

    const std::string sign_only = gpg.generate(ed25519_primary
            + "Subkey-Type: rsa\nSubkey-Length: 2048\nSubkey-Usage: sign\n"
            + user("Signing", "signing@example.org"),
        "signing@example.org");
    gpg.add_subkey(sign_only, "cv25519", "encr", "never");

    for (const char* email :
        { "expired@example.org", "revoked@example.org", "signing@example.org" }) {
        SCOPED_TRACE(email);
        const std::string public_key = gpg.export_public(email);
        const std::string listing = gpg.packets(public_key);
        ASSERT_EQ(count(listing, "sub key packet:"), 2U) << listing;
        const auto message = encrypt_one("first subkey", public_key);
        ASSERT_TRUE(message) << message.error();
        const std::string packets = gpg.packets(*message);
        EXPECT_NE(packets.find(":pubkey enc packet: version 3, algo "), std::string::npos);
        EXPECT_NE(packets.find("keyid " + first_subkey_id(listing)), std::string::npos) << packets;
        EXPECT_EQ(count(packets, ":pubkey enc packet:"), 1U);

        const auto by_gpg = gpg.run_unlocked({ "--decrypt" }, *message);
        EXPECT_EQ(by_gpg.out, "first subkey") << by_gpg.err;
        const auto ours = pgp::decrypt(*message, gpg.export_secret(email));
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(*ours, "first subkey");
    }
}

TEST(Pgp, EncryptFailures)
{
    Gpg gpg;
    gpg.generate(ed25519_primary + user("Lonely", "lonely@example.org"), "lonely@example.org");
    const std::string signing = gpg.generate(ed25519_primary
            + "Subkey-Type: eddsa\nSubkey-Curve: ed25519\nSubkey-Usage: sign\n"
            + user("EdSign", "edsign@example.org"),
        "edsign@example.org");
    gpg.add_subkey(signing, "cv25519", "encr", "never");
    const auto pair = make_pair();
    const auto message = encrypt_one("x", pair.public_key);
    ASSERT_TRUE(message) << message.error();
    const std::string signature
        = gpg.run({ "--armor", "--detach-sign", "--local-user", "lonely@example.org" }, "x").out;
    const std::string clear_signed
        = gpg.run({ "--clearsign", "--local-user", "lonely@example.org" }, "x").out;
    const auto packets = [](std::vector<std::uint8_t> data) {
        return pgp::write_armor("PGP PUBLIC KEY BLOCK", data);
    };
    std::string bad_checksum = pair.public_key;
    char& sum = bad_checksum[bad_checksum.rfind("\n=") + 2];
    sum = sum == 'A' ? 'B' : 'A';
    std::string bad_base64 = pair.public_key;
    bad_base64[bad_base64.find("\n\n") + 5] = '*';
    std::string bad_checksum_line = pair.public_key;
    bad_checksum_line[bad_checksum_line.rfind("\n=") + 3] = '*';

    struct Case {
        std::string name;
        std::vector<std::string> keys;
        std::string error;
    };
    const Case cases[] = {
        { "no keys", {}, "Kein Empfänger-Schlüssel angegeben" },
        { "no subkey", { gpg.export_public("lonely@example.org") },
            "Empfängerschlüssel hat keinen Verschlüsselungs-Subkey" },
        { "secret key", { pair.secret_key }, "unexpected block type: PGP PRIVATE KEY BLOCK" },
        { "message", { *message }, "unexpected block type: PGP MESSAGE" },
        { "signature", { signature }, "unexpected block type: PGP SIGNATURE" },
        { "clear-signed", { clear_signed }, "unexpected block type: PGP SIGNED MESSAGE" },
        { "PKCS#8",
            { "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE "
              "KEY-----\n" },
            "not an OpenPGP armor block: PRIVATE KEY" },
        { "OpenSSH",
            { "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----\n" },
            "not an OpenPGP armor block: OPENSSH PRIVATE KEY" },
        { "not armor", { "hello" }, "invalid armor: no header line" },
        { "bad checksum", { bad_checksum }, "invalid armor: checksum mismatch" },
        { "bad checksum line", { bad_checksum_line }, "invalid armor: bad checksum line" },
        { "bad Base64", { bad_base64 }, "invalid armor: bad Base64 in line 3" },
        { "no footer", { pair.public_key.substr(0, pair.public_key.find("-----END")) },
            "invalid armor: no matching footer line" },
        { "empty block", { packets({}) }, "no matching packet found" },
        { "user ID only", { packets({ 0xCD, 0x01, 'x' }) }, "no matching packet found" },
        { "not a packet", { packets({ 0x00, 0x01 }) }, "malformed packet at offset 0" },
        { "truncated packet", { packets({ 0xC6, 0x33, 0x04 }) }, "malformed packet at offset 0" },
        { "signing first subkey", { gpg.export_public("edsign@example.org") }, "Unknown error" },
        { "good then bad", { pair.public_key, pair.secret_key },
            "unexpected block type: PGP PRIVATE KEY BLOCK" },
        // Keys are handled one after the other: the first key's subkey fails before the
        // second key is read.
        { "cannot encrypt then bad", { gpg.export_public("edsign@example.org"), pair.secret_key },
            "Unknown error" },
        { "cannot encrypt then no subkey",
            { pair.public_key, gpg.export_public("edsign@example.org"),
                gpg.export_public("lonely@example.org") },
            "Unknown error" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* text : { "", "some text" }) {
            const auto result = pgp::encrypt_for(text, c.keys);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// Found by fuzzing (fuzz-b2b207c2dfc4): the library leaked its key agreement when an ECDH
// subkey named a KDF hash it does not know. The failure stays, the leak does not (the asan
// preset's leak check runs over this test).
TEST(Pgp, UnknownKdfHashFailsWithoutLeaking)
{
    const std::string fuzzed
        = read_file(fs::path(test_paths::data_dir()) / "pgp/fuzz-b2b207c2dfc4.pub");
    ASSERT_FALSE(fuzzed.empty());
    const std::vector<std::uint8_t> packets(fuzzed.begin(), fuzzed.end());
    const auto result = encrypt_one("x", pgp::write_armor("PGP PUBLIC KEY BLOCK", packets));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unknown error");

    // The KDF parameters of our subkey (SHA-256, AES-128) with other hashes.
    const auto pair = make_pair();
    const std::vector<std::uint8_t> kdf { 3, 1, 8, 7 };
    for (const std::uint8_t hash : { 0, 4, 7, 13, 58, 255, 10 }) {
        SCOPED_TRACE(int { hash });
        const std::string key = rearmored(pair.public_key, [&](std::string&, auto& data) {
            const auto at = std::search(data.begin(), data.end(), kdf.begin(), kdf.end());
            ASSERT_NE(at, data.end());
            at[2] = hash;
        });
        const auto message = encrypt_one("x", key);
        if (hash == 10) {
            ASSERT_TRUE(message) << message.error();
        } else {
            ASSERT_FALSE(message);
            EXPECT_EQ(message.error(), "Unknown error");
        }
    }
}

TEST(Pgp, EncryptTakesOtherKeyBlockForms)
{
    Gpg gpg;
    const auto first = make_pair("First", "first@example.org");
    const auto second = make_pair("Second", "second@example.org");
    gpg.import(first.public_key);
    gpg.import(second.public_key);
    const std::string subkey = first_subkey_id(gpg.packets(first.public_key));
    const std::string binary = gpg.run({ "--export", "first@example.org" }).out;
    const std::string forms[] = {
        // gpg's own armor, with a Comment header when asked for one.
        gpg.run({ "--armor", "--comment", "a comment", "--export", "first@example.org" }).out,
        // An armored file holding the key.
        gpg.run({ "--enarmor" }, binary).out,
        // Two keys in one block: the second is ignored.
        gpg.run({ "--armor", "--export", "first@example.org", "second@example.org" }).out,
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.substr(0, 40));
        const auto message = encrypt_one("forms", form);
        ASSERT_TRUE(message) << message.error();
        const std::string listing = gpg.packets(*message);
        EXPECT_EQ(count(listing, ":pubkey enc packet: version 3, algo 18, keyid " + subkey), 1U)
            << listing;
        EXPECT_EQ(count(listing, ":pubkey enc packet:"), 1U);
    }
}

TEST(Pgp, DecryptFailures)
{
    Gpg gpg;
    const auto pair = make_pair("Dave", "dave@example.org");
    gpg.import(pair.public_key);
    const auto message = encrypt_one("tamper with me", pair.public_key);
    ASSERT_TRUE(message) << message.error();
    const std::string tampered
        = rearmored(*message, [](std::string&, auto& data) { data[data.size() - 10] ^= 0x01; });
    const std::string unencrypted = gpg.run({ "--armor", "--store" }, "plain").out;
    const std::string unprotected
        = gpg.encrypt("dave@example.org", "old style", { "--rfc2440" }).out;
    const std::string symmetric
        = gpg.run({ "--armor", "--symmetric", "--pinentry-mode", "loopback", "--passphrase", "x" },
                 "symmetric")
              .out;
    const std::string public_as_secret = rearmored(
        pair.public_key, [](std::string& label, auto&) { label = "PGP PRIVATE KEY BLOCK"; });

    struct Case {
        std::string name, message, secret_key, error;
    };
    const Case cases[] = {
        { "public key as secret key", *message, pair.public_key,
            "unexpected block type: PGP PUBLIC KEY BLOCK" },
        { "message as secret key", *message, *message, "unexpected block type: PGP MESSAGE" },
        { "no secret key packet", *message, public_as_secret, "no matching packet found" },
        { "secret key not armor", *message, "secret", "invalid armor: no header line" },
        { "key as message", pair.public_key, pair.secret_key,
            "unexpected block type: PGP PUBLIC KEY BLOCK" },
        { "message not armor", "BEGIN PGP MESSAGE", pair.secret_key,
            "invalid armor: no header line" },
        { "wrong key", *message, make_pair().secret_key, "No suitable key" },
        { "not encrypted", unencrypted, pair.secret_key, "message is not encrypted" },
        { "no integrity protection", unprotected, pair.secret_key,
            "message is not integrity protected" },
        { "symmetric only", symmetric, pair.secret_key, "Bad password" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = pgp::decrypt(c.message, c.secret_key);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // Damaged data fails with the library's text, whatever it is.
    const auto damaged = pgp::decrypt(tampered, pair.secret_key);
    ASSERT_FALSE(damaged);
    EXPECT_FALSE(damaged.error().empty());
}

TEST(Pgp, DecryptRefusesLiteralDataThatIsNotUtf8)
{
    const auto pair = make_pair();
    struct Case {
        std::string data, error;
    } cases[] = {
        { "\xff", "invalid utf-8 sequence of 1 bytes from index 0" },
        { "ok \x80", "invalid utf-8 sequence of 1 bytes from index 3" },
        { "a\xc3", "incomplete utf-8 byte sequence from index 1" },
        { "a\xe2\x82", "incomplete utf-8 byte sequence from index 1" },
        { "ab\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 2" },
        { "\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0" },
        { "\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0" }, // overlong
        { "\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0" }, // surrogate
        { "\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0" }, // > U+10FFFF
        { "Latin-1: \xe4", "incomplete utf-8 byte sequence from index 9" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto message = encrypt_one(c.data, pair.public_key);
        ASSERT_TRUE(message) << message.error();
        const auto result = pgp::decrypt(*message, pair.secret_key);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    const std::string valid = std::string("\0nul, \x7f, \u00ff, \u0800, \uffff, \U0010ffff", 27);
    const auto message = encrypt_one(valid, pair.public_key);
    ASSERT_TRUE(message) << message.error();
    const auto result = pgp::decrypt(*message, pair.secret_key);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, valid);
}

TEST(Pgp, DecryptedSizeIsCapped)
{
    const auto pair = make_pair();
    for (const std::size_t size : { pgp::max_plain_size, pgp::max_plain_size + 1 }) {
        SCOPED_TRACE(size);
        const auto message = encrypt_one(std::string(size, 'a'), pair.public_key);
        ASSERT_TRUE(message) << message.error();
        EXPECT_LT(message->size(), size / 100);
        const auto result = pgp::decrypt(*message, pair.secret_key);
        if (size == pgp::max_plain_size) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->size(), size);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "decrypted message is larger than 64 MiB");
        }
    }

    // A message of about a hundred kilobytes that expands to 128 MiB.
    Gpg gpg;
    gpg.import(pair.public_key);
    const std::string zeros = gpg.file("zeros", "");
    fs::resize_file(zeros, std::uintmax_t { 128 } << 20);
    const auto bomb
        = gpg.run_unlocked({ "--armor", "--trust-model", "always", "--compress-algo", "zlib",
            "--compress-level", "9", "--encrypt", "-r", "a@example.org", "--output", "-", zeros });
    ASSERT_EQ(bomb.status, 0) << bomb.err;
    EXPECT_LT(bomb.out.size(), std::size_t { 1 } << 20);
    const auto result = pgp::decrypt(bomb.out, pair.secret_key);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "decrypted message is larger than 64 MiB");
}

TEST(Pgp, DecryptReadsArmorLeniently)
{
    const auto pair = make_pair();
    const auto message = encrypt_one("lenient", pair.public_key);
    ASSERT_TRUE(message) << message.error();
    const auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const std::string& m = *message;
    const auto header_end = m.find('\n');
    const auto checksum = m.rfind("\n=");
    const std::string forms[] = {
        replace_all(m, "\n", "\r\n"),
        m.substr(0, header_end) + "\nVersion: 1\nComment: two headers" + m.substr(header_end),
        m.substr(0, checksum) + m.substr(checksum + 6),
        "Hello Dave,\n\n" + m + "\n-- \nsignature\n",
        replace_all(m, "\n", " \t\n"),
        replace_all(m, "PGP MESSAGE", "PGP MESSAGE, PART 1/1"),
        replace_all(m, "PGP MESSAGE", "PGP MESSAGE, PART 1"),
        replace_all(m, "PGP MESSAGE", "PGP ARMORED FILE"),
        rearmored(m, [](std::string&, auto&) {}),
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        const auto plain = pgp::decrypt(form, pair.secret_key);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(*plain, "lenient");
    }
    const auto secret = pgp::decrypt(m, replace_all(pair.secret_key, "\n", "\r\n"));
    ASSERT_TRUE(secret) << secret.error();
}

TEST(Pgp, LooksEncrypted)
{
    const std::pair<std::string, bool> cases[] = {
        { "-----BEGIN PGP MESSAGE-----\n\n=twTO\n-----END PGP MESSAGE-----\n", true },
        { "Hi,\n> -----BEGIN PGP MESSAGE-----\nquoted", true },
        { "BEGIN PGP MESSAGE", true },
        { "xBEGIN PGP MESSAGEx", true },
        { "begin pgp message", false },
        { "BEGIN PGP  MESSAGE", false },
        { "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntext", false },
        { "", false },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(pgp::looks_encrypted(text), expected) << text;
}

TEST(Pgp, OperationsRunOnManyThreadsAtOnce)
{
    std::vector<std::string> failures(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        threads.emplace_back([i, &failures] {
            const std::string text = "thread " + std::to_string(i);
            for (int round = 0; round < 3; ++round) {
                auto pair = pgp::generate_key_pair("T", "t@example.org");
                if (!pair) {
                    failures[i] = pair.error();
                    return;
                }
                const std::vector<std::string> keys { pair->public_key };
                auto message = pgp::encrypt_for(text, keys);
                auto plain = message ? pgp::decrypt(*message, pair->secret_key) : message;
                if (!plain || *plain != text) {
                    failures[i] = plain ? "wrong text" : plain.error();
                    return;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
}

}
