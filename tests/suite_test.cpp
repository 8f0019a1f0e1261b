#include "core/suite.h"

#include "core/accounts.h"
#include "core/base64.h"
#include "core/http.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "support/fake_identity.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <regex>
#include <unicode/locid.h>

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

std::string hex_of(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

nlohmann::json json_of(std::string_view text)
{
    auto value = json_reader::parse_json_document(text);
    EXPECT_TRUE(value) << value.error() << " in " << text;
    return value ? *value : nlohmann::json();
}

template <class T> std::string error_of(const Result<T>& result)
{
    return result ? "" : result.error();
}

TEST(SuiteAccountId, TrimsUnicodeWhiteSpaceAndLowerCasesByTheRootLocale)
{
    const std::pair<std::string, std::string> cases[] = {
        { "  Ada@Example.COM \t\r\n", "ada@example.com" },
        { "\u00a0ada@x.ch\u3000", "ada@x.ch" },
        { "\u2003\u2028\u0085ada@x.ch\u205f\u000b", "ada@x.ch" },
        // Not white space by Unicode's White_Space property: they stay.
        { "\u200bada@x.ch\ufeff", "\u200bada@x.ch\ufeff" },
        { "a b@x.ch", "a b@x.ch" },
        { "İstanbul@X.TR", "i\u0307stanbul@x.tr" },
        { "IRMAK@X.TR", "irmak@x.tr" },
        { "Straße@X.DE", "straße@x.de" },
        { "\u1e9eTRASSE@X.DE", "ßtrasse@x.de" },
        { "ΟΔΟΣ@X.GR", "οδος@x.gr" },
        { "ΣΟΦΙΑ ΣΑΣ@X.GR", "σοφια σας@x.gr" },
        { "\U00010400@X", "\U00010428@x" },
        { " \u3000 ", "" },
        { "", "" },
    };
    for (const auto& [email, id] : cases)
        EXPECT_EQ(suite::account_id(email), id) << email;
}

TEST(SuiteAccountId, ProcessAndLibraryLocalesPlayNoPart)
{
    const icu::Locale before = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    const bool turkish_process = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
    const std::string plain = suite::account_id("IRMAK@X.TR");
    const std::string dotted = suite::account_id("İstanbul@X.TR");
    std::setlocale(LC_ALL, "C");
    icu::Locale::setDefault(before, status);
    EXPECT_EQ(plain, "irmak@x.tr") << "process locale tr_TR available: " << turkish_process;
    EXPECT_EQ(dotted, "i\u0307stanbul@x.tr");
}

TEST(SuiteDeriveIdentity, KnownAnswersOfPythonsArgon2)
{
    // /usr/bin/python3: argon2.low_level.hash_secret_raw(passphrase, salt, time_cost=3,
    // memory_cost=65536, parallelism=1, hash_len=64, type=Type.ID, version=19).
    std::string counting(24, '\0');
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<char>(i);
    const struct {
        std::string passphrase, salt, key_hex, authHash;
    } cases[] = {
        { "correct horse", "0123456789abcdef",
            "36bb829f575b30fd2e1c594a29cdddd2e63279402ef98c19b9ca444d3081f08a",
            "OrzCJ8qWPx12lsXDF/t2xSvpQdAlnvDBrZSxGGUprbU=" },
        { "pässwörd ✓", "saltsalt",
            "4edb1af6ff7ef5efced3458438096fb90d2af9caa5e6710fd5e131417e5ec238",
            "t5D7w/dIcFHlrWUx29enXPvmU94PKdjAk1UscRRcQSk=" },
        { "", counting, "f79d092d69554d6c6f13c059a1b5e48e3435a0d9312f22780bd5e1e9f2be40ed",
            "IE22CkF4R/xIV5cHrki3LvQwdnaZmqV/Fa7GedC4uOs=" },
    };
    for (const auto& c : cases) {
        auto identity = suite::derive_identity(bytes_of(c.passphrase), bytes_of(c.salt));
        ASSERT_TRUE(identity) << identity.error();
        EXPECT_EQ(hex_of(identity->key), c.key_hex) << c.passphrase;
        EXPECT_EQ(identity->authHash, c.authHash) << c.passphrase;
    }
    EXPECT_EQ(
        suite::derive_identity(bytes_of("pw"), bytes_of("1234567")).error(), "salt is too short");
}

TEST(SuiteSealed, ReadFromAValueWithoutPosition)
{
    const struct {
        std::string value;
        std::string error;
    } cases[] = {
        { R"({"iv":"a","ct":"b"})", "" },
        { R"({"ct":"b","v":[1,{}],"iv":"a"})", "" },
        { R"(["a","b"])", "" },
        { R"({"iv":"a"})", "missing field `ct`" },
        { "{}", "missing field `iv`" },
        { R"({"iv":"a","ct":7})", "invalid type: integer `7`, expected a string" },
        { "null", "invalid type: null, expected struct Sealed" },
        { R"("iv")", R"(invalid type: string "iv", expected struct Sealed)" },
        { "[]", "invalid length 0, expected struct Sealed with 2 elements" },
        { R"(["a"])", "invalid length 1, expected struct Sealed with 2 elements" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(json_record::from_json<suite::Sealed>(json_of(c.value))), c.error)
            << c.value;
}

const std::string passphrase = "Tresor-Passphrase ✓";
const std::string account = "ada@example.ch";
// 16 bytes of 0x11: what the service keeps for a seeded identity.
const std::string seeded_salt = "EREREREREREREREREREREQ==";

nlohmann::json sample_entry()
{
    accounts::Store store;
    accounts::Account mail;
    mail.id = "acc1";
    mail.label = "Büro";
    mail.address = "ada@example.ch";
    mail.imap = { "imap.example.ch", 993, true };
    mail.smtp = { "smtp.example.ch", 587, false };
    mail.auth = { "ada", "geheim \"\\\n" };
    mail.pgp = accounts::Pgp { "-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PRIVATE" };
    mail.logo = "data:image/png;base64,iVBORw0KGgo=";
    store.accounts = { mail };
    store.calendars = { { "k1", "Team", "https://h/ical/t.ics", "#2f9e57" } };
    store.contacts = { { "c1", "Zoë", "zoe@example.ch" } };
    return accounts::build_keychain_entry(store);
}

class SuiteService : public testing::Test {
protected:
    /// An identity registered with the fixed salt, its keychain sealed by Python.
    void seed(const std::string& plaintext, const std::string& id = account)
    {
        m_fake.seed(id, passphrase, seeded_salt, plaintext);
    }

    /// The body of the one request to `path`.
    nlohmann::json body_of(const std::string& path) const
    {
        for (const auto& request : m_fake.requests())
            if (request.path == path)
                return json_of(request.body);
        ADD_FAILURE() << "no request to " << path;
        return nullptr;
    }

    fake_identity::Server m_fake;
    const std::string m_base = m_fake.base_url();
};

const std::string salt_path = "/api/identity/salt";
const std::string get_path = "/api/identity/get";
const std::string put_path = "/api/identity/put";

TEST_F(SuiteService, FirstConnectRegistersAndLoginRestores)
{
    const nlohmann::json entry = sample_entry();
    auto id = suite::connect(m_base, "  Ada@Example.CH\u00a0", passphrase, entry);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, account);
    EXPECT_EQ(m_fake.paths(), (std::vector<std::string> { salt_path, put_path }));

    const auto requests = m_fake.requests();
    EXPECT_EQ(requests[0].body, R"({"accountId":"ada@example.ch"})");
    for (const auto& request : requests)
        EXPECT_EQ(request.content_type, "application/json");
    // Compact, keys ascending at every level: exactly what the library writes.
    const nlohmann::json put = json_of(requests[1].body);
    EXPECT_EQ(requests[1].body, put.dump());
    EXPECT_EQ(put.size(), 4u);
    EXPECT_EQ(put["accountId"], account);
    const std::string salt = put["saltB64"];
    EXPECT_EQ(salt.size(), 24u);
    EXPECT_EQ(salt.substr(22), "==");
    const auto identity = *suite::derive_identity(bytes_of(passphrase), *base64::decode(salt));
    EXPECT_EQ(put["authHash"], identity.authHash);
    EXPECT_EQ(put["keychain"].size(), 2u);
    EXPECT_EQ(put["keychain"]["iv"].get<std::string>().size(), 16u);

    // Python opens what we sealed: this program's member alone, written compactly.
    const nlohmann::json only_ours { { "pelloraNative", entry } };
    EXPECT_EQ(m_fake.open(account, passphrase), only_ours.dump());

    auto restored = suite::login(m_base, "ADA@example.ch", passphrase);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, entry);
    EXPECT_EQ(body_of(get_path),
        (nlohmann::json { { "accountId", account }, { "authHash", identity.authHash } }));
}

TEST_F(SuiteService, LoginWithoutIdentityFetchesNothingMore)
{
    EXPECT_EQ(suite::login(m_base, account, passphrase).error(),
        "Keine Vantick-Identität für diese Adresse gefunden");
    EXPECT_EQ(m_fake.paths(), (std::vector<std::string> { salt_path }));
}

TEST_F(SuiteService, WrongPassphraseIsRefusedAndNothingUploaded)
{
    seed(R"({"pelloraNative":{"accounts":[]}})");
    const std::string refused = "Passphrase passt nicht zur Vantick-Identität";
    EXPECT_EQ(suite::login(m_base, account, "falsch").error(), refused);
    EXPECT_EQ(suite::connect(m_base, account, "falsch", sample_entry()).error(), refused);
    EXPECT_EQ(
        m_fake.paths(), (std::vector<std::string> { salt_path, get_path, salt_path, get_path }));
    EXPECT_EQ(m_fake.open(account, passphrase), R"({"pelloraNative":{"accounts":[]}})");
}

TEST_F(SuiteService, OtherClientsMembersSurviveABackup)
{
    const std::string other = R"({"notes":["ä",1.5,null,{"z":1,"a":[]}],"v":3})";
    seed(R"({"webApp":)" + other + R"(,"pelloraNative":{"old":true}})");
    const nlohmann::json entry = sample_entry();
    auto id = suite::connect(m_base, account, passphrase, entry);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(m_fake.paths(), (std::vector<std::string> { salt_path, get_path, put_path }));
    EXPECT_EQ(body_of(put_path)["saltB64"], seeded_salt);

    const std::string plaintext = m_fake.open(account, passphrase);
    const nlohmann::json keychain = json_of(plaintext);
    EXPECT_EQ(plaintext, keychain.dump());
    EXPECT_EQ(
        keychain, (nlohmann::json { { "pelloraNative", entry }, { "webApp", json_of(other) } }));
    EXPECT_EQ(*suite::login(m_base, account, passphrase), entry);
}

TEST_F(SuiteService, KeychainContentsAreCarriedWithoutLookingInside)
{
    const nlohmann::json entry = { { "accounts", nlohmann::json::array() } };
    const struct {
        std::string plaintext;
        std::string login; // what login returns, as text
        std::string uploaded; // the keychain after connect, without this program's member
    } cases[] = {
        { R"({"webApp":1})", "{}", R"({"webApp":1})" },
        { R"({"pelloraNative":[1,"x"],"webApp":1})", R"([1,"x"])", R"({"webApp":1})" },
        { "not JSON", "{}", "{}" },
        { R"({"pelloraNative":1,})", "{}", "{}" },
        { "[1,2]", "{}", "{}" },
        { R"("pelloraNative")", "{}", "{}" },
    };
    int row = 0;
    for (const auto& c : cases) {
        const std::string id = "row" + std::to_string(row++) + "@example.ch";
        seed(c.plaintext, id);
        auto restored = suite::login(m_base, id, passphrase);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(restored->dump(), c.login) << c.plaintext;
        ASSERT_TRUE(suite::connect(m_base, id, passphrase, entry)) << c.plaintext;
        nlohmann::json expected = json_of(c.uploaded);
        expected["pelloraNative"] = entry;
        EXPECT_EQ(m_fake.open(id, passphrase), expected.dump()) << c.plaintext;
    }
}

TEST_F(SuiteService, SealedKeychainMayComeAsArrayOrWithExtraMembers)
{
    seed(R"({"pelloraNative":{"accounts":[]}})");
    const nlohmann::json stored = m_fake.identity(account)->at("keychain");
    const nlohmann::json answers[] = {
        { { "keychain", { stored["iv"], stored["ct"] } } },
        { { "keychain", { { "ct", stored["ct"] }, { "iv", stored["iv"] }, { "v", 2 } } },
            { "other", nullptr } },
    };
    for (const auto& answer : answers) {
        m_fake.override_answer("/get", 200, answer.dump());
        auto restored = suite::login(m_base, account, passphrase);
        ASSERT_TRUE(restored) << restored.error() << " for " << answer;
        EXPECT_EQ(*restored, (nlohmann::json { { "accounts", nlohmann::json::array() } }));
    }
}

struct AnswerCase {
    std::string endpoint;
    int status;
    std::string body;
    std::string error;
    std::string content_type = "application/json";
};

// Each answer fails both operations with the same text, and nothing is uploaded after it.
// A "/get" case runs against an identity whose "/salt" answers a valid salt.
void expect_both_fail(const std::vector<AnswerCase>& cases)
{
    for (const auto& c : cases) {
        fake_identity::Server fake;
        if (c.endpoint == "/get")
            fake.override_answer("/salt", 200, R"({"saltB64":"EREREREREREREREREREREQ=="})");
        fake.override_answer(c.endpoint, c.status, c.body, c.content_type);
        EXPECT_EQ(error_of(suite::login(fake.base_url(), account, passphrase)), c.error)
            << c.endpoint << " " << c.body;
        EXPECT_EQ(
            error_of(suite::connect(fake.base_url(), account, passphrase, sample_entry())), c.error)
            << c.endpoint << " " << c.body;
        for (const std::string& path : fake.paths())
            EXPECT_NE(path, put_path) << c.endpoint << " " << c.body;
    }
}

TEST(SuiteServiceAnswers, SaltAnswersThatFail)
{
    expect_both_fail({
        { "/salt", 500, "{}", "Salt-Abruf fehlgeschlagen (500)" },
        { "/salt", 401, "{}", "Salt-Abruf fehlgeschlagen (401)" },
        { "/salt", 200, R"({"saltB64":5})", "kein Salt in Antwort" },
        { "/salt", 200, "{}", "kein Salt in Antwort" },
        { "/salt", 200, R"(["EREREREREREREREREREREQ=="])", "kein Salt in Antwort" },
        { "/salt", 200, R"({"saltB64":"EREREREREREREREREREREQ"})", "Invalid padding" },
        { "/salt", 200, R"({"saltB64":"ERER\nERER"})", "Invalid symbol 10, offset 4." },
        { "/salt", 200, R"({"saltB64":"AAAAAA=="})", "salt is too short" },
        { "/salt", 200, "Salz", "expected value at line 1 column 1" },
        { "/salt", 200, R"({"saltB64":"EREREREREREREREREREREQ=="} x)",
            "trailing characters at line 1 column 40" },
    });
}

TEST(SuiteServiceAnswers, KeychainAnswersThatFail)
{
    const std::string iv12 = "AAAAAAAAAAAAAAAA";
    const std::string tag16 = "AAAAAAAAAAAAAAAAAAAAAA==";
    const auto keychain = [](std::string_view iv, std::string_view ct) {
        return R"({"keychain":{"iv":")" + std::string(iv) + R"(","ct":")" + std::string(ct)
            + R"("}})";
    };
    expect_both_fail({
        { "/get", 500, "<h1>Fehler</h1>", "Schlüsselbund-Abruf fehlgeschlagen (500)", "text/html" },
        { "/get", 404, "{}", "Schlüsselbund-Abruf fehlgeschlagen (404)" },
        { "/get", 200, "{}", "invalid type: null, expected struct Sealed" },
        { "/get", 200, R"({"keychain":{"iv":"AAAA"}})", "missing field `ct`" },
        { "/get", 200, R"({"keychain":"x"})",
            R"(invalid type: string "x", expected struct Sealed)" },
        { "/get", 200, R"({"keychain":["AAAA"]})",
            "invalid length 1, expected struct Sealed with 2 elements" },
        { "/get", 200, keychain("AAAA\\nAAAAAAAAAAAA", tag16), "Invalid symbol 10, offset 4." },
        { "/get", 200, keychain(iv12, "AAA"), "Invalid padding" },
        // A nonce of 11 bytes, a "ct" shorter than the tag, a tag that does not verify.
        { "/get", 200, keychain("AAAAAAAAAAAAAAA=", tag16),
            "Schlüsselbund-Entschlüsselung fehlgeschlagen" },
        { "/get", 200, keychain(iv12, "AAAAAAAAAAAAAAAAAAAA"),
            "Schlüsselbund-Entschlüsselung fehlgeschlagen" },
        { "/get", 200, keychain(iv12, tag16), "Schlüsselbund-Entschlüsselung fehlgeschlagen" },
        { "/get", 200, "", "EOF while parsing a value at line 1 column 0" },
    });
}

TEST(SuiteServiceAnswers, UploadFailuresQuoteTheAnswer)
{
    const std::string page = "<!DOCTYPE html><html><head><title>413 Request Entity Too Large"
                             "</title></head><body>"
        + std::string(300, 'x') + "</body></html>";
    std::string umlauts;
    for (int i = 0; i < 130; ++i)
        umlauts += "ä";
    const AnswerCase cases[] = {
        { "/put", 413, page, "Hochladen fehlgeschlagen (413): " + page.substr(0, 120),
            "text/html" },
        { "/put", 500, umlauts, "Hochladen fehlgeschlagen (500): " + umlauts.substr(0, 240),
            "text/plain; charset=utf-8" },
        { "/put", 201, R"({"ok":true})", R"(Hochladen fehlgeschlagen (201): {"ok":true})" },
        { "/put", 400, "", "Hochladen fehlgeschlagen (400): " },
        // An answer that cannot be read as text counts as empty.
        { "/put", 502, "\xff\xfe\x01",
            "Hochladen fehlgeschlagen (502): ", "application/octet-stream" },
    };
    for (const auto& c : cases) {
        fake_identity::Server fake;
        fake.override_answer(c.endpoint, c.status, c.body, c.content_type);
        EXPECT_EQ(error_of(suite::connect(fake.base_url(), account, passphrase, sample_entry())),
            c.error);
        EXPECT_EQ(fake.paths(), (std::vector<std::string> { salt_path, put_path }));
    }
}

// The service's answer must not send the account id and authHash on in clear text.
TEST(SuiteServiceAnswers, RedirectsIntoClearTextAreRefused)
{
    test_fixtures::ScriptedServer clear(test_fixtures::ServerMode::Plain, test_fixtures::Script {});
    const std::string clear_base
        = "http://127.0.0.1:" + std::to_string(clear.port()) + "/api/identity";
    const std::pair<std::string, int> cases[] = { { "/salt", 308 }, { "/get", 307 } };
    for (const auto& [endpoint, status] : cases) {
        SCOPED_TRACE(endpoint);
        fake_identity::Server fake;
        if (endpoint == "/get")
            fake.override_answer("/salt", 200, R"({"saltB64":"EREREREREREREREREREREQ=="})");
        fake.override_answer(endpoint, status, "", "text/plain", clear_base + endpoint);
        const std::string refused = "redirect from https to http refused for a request with a body";
        EXPECT_EQ(error_of(suite::login(fake.base_url(), account, passphrase)), refused);
        EXPECT_EQ(error_of(suite::connect(fake.base_url(), account, passphrase, sample_entry())),
            refused);
        for (const std::string& path : fake.paths())
            EXPECT_NE(path, put_path);
    }
    EXPECT_TRUE(clear.transcript().empty()) << clear.transcript().front();
}

TEST(SuiteServiceAnswers, TransportFailuresGiveTheClientsText)
{
    const test_fixtures::RefusingPort refusing;
    const std::string bases[] = {
        "https://127.0.0.1:" + std::to_string(refusing.port()) + "/api/identity",
        "ftp://localhost/api/identity",
        "https://localhost:" + std::to_string(refusing.port()) + "\n/api/identity",
    };
    // The client's text names the time it took ("after 0 ms").
    const auto untimed = [](const std::string& text) {
        return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after … ms");
    };
    for (const auto& base : bases) {
        http::Request request;
        request.method = http::Method::Post;
        request.url = base + "/salt";
        const std::string expected = untimed(error_of(http::send(request)));
        ASSERT_FALSE(expected.empty()) << base;
        EXPECT_EQ(untimed(error_of(suite::login(base, account, passphrase))), expected);
        EXPECT_EQ(untimed(error_of(suite::connect(base, account, passphrase, {}))), expected);
    }
}

TEST(SuiteServiceAnswers, SilentServiceEndsAtTheTimeOut)
{
    test_fixtures::ScriptedServer silent(
        test_fixtures::ServerMode::Silent, test_fixtures::Script {});
    const auto start = std::chrono::steady_clock::now();
    auto answer = suite::post_json("https://localhost:" + std::to_string(silent.port()) + "/salt",
        nlohmann::json::object(), { std::chrono::seconds(2), std::chrono::milliseconds(500) });
    EXPECT_FALSE(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SuiteService, BackupAndRestoreBringBackTheWholeAccountSet)
{
    accounts::Store store;
    store.salt = std::vector<std::uint8_t>(16, 3);
    for (const char* id : { "imap1", "pop1" }) {
        accounts::Account mail;
        mail.id = id;
        mail.label = std::string("Konto ") + id;
        mail.address = std::string(id) + "@example.ch";
        mail.imap = { "imap.example.ch", 993, true };
        mail.smtp = { "smtp.example.ch", 465, true };
        mail.auth = { id, std::string("pw \x01\"\\ ✓ ") + id };
        mail.signature = "--\nGrüsse";
        store.accounts.push_back(mail);
    }
    store.accounts[0].pgp = accounts::Pgp { "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxsBN\n",
        "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxcLY\n" };
    store.accounts[0].logo = "data:image/png;base64," + std::string(4000, 'A');
    store.accounts[1].protocol = "pop3";
    store.accounts[1].pop3 = accounts::HostPort { "pop.example.ch", 995, true };
    store.accounts[1].pop3LeaveOnServer = true;
    store.calendars = { { "k1", "Team", "https://h/ical/team.ics", "#2f9e57" },
        { "k2", "Ferien", "https://h/f.ics", "" } };
    store.contacts = { { "c1", "", "x@example.ch" }, { "c2", "Zoë «Z»", "z@example.ch" } };

    ASSERT_TRUE(suite::connect(m_base, account, passphrase, accounts::build_keychain_entry(store)));
    auto entry = suite::login(m_base, account, passphrase);
    ASSERT_TRUE(entry) << entry.error();
    const accounts::Payload restored = accounts::read_keychain_entry(*entry);
    EXPECT_EQ(restored.accounts, store.accounts);
    EXPECT_EQ(restored.calendars, store.calendars);
    EXPECT_EQ(restored.contacts, store.contacts);
}

}
