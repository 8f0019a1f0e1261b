#include "core/accounts.h"

#include "core/base64.h"
#include "core/fs.h"
#include "core/json_reader.h"
#include "core/vault.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/resource.h>

namespace {

using accounts::Account;
using accounts::Auth;
using accounts::Calendar;
using accounts::Contact;
using accounts::HostPort;
using accounts::Pgp;
using accounts::Store;

// The six required fields of an account, without the closing brace.
const std::string base_account
    = R"({"id":"a","label":"L","address":"a@b","imap":{"host":"i","port":993,"secure":true},)"
      R"("smtp":{"host":"s","port":465,"secure":false},"auth":{"user":"u"})";

template <class T> std::string read_error(std::string_view text)
{
    auto read = json_record::read_document<T>(text);
    return read ? "" : read.error();
}

Account sample_account(std::string id)
{
    Account account;
    account.id = std::move(id);
    account.label = "Büro \"Haupt\"";
    account.address = "anna@example.org";
    account.imap = { "imap.example.org", 993, true };
    account.smtp = { "smtp.example.org", 587, false };
    account.auth = { "anna", "pa\\ss\nword\x01" };
    account.signature = "--\r\nAnna\t\x7f \xe2\x82\xac";
    return account;
}

TEST(AccountRecords, MinimalAccountTakesTheValuesForAbsence)
{
    auto account = json_record::read_document<Account>(base_account + "}");
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->auth.pass, "");
    EXPECT_FALSE(account->pgp);
    EXPECT_EQ(account->signature, "");
    EXPECT_FALSE(account->logo);
    EXPECT_EQ(account->protocol, "imap");
    EXPECT_FALSE(account->pop3);
    EXPECT_FALSE(account->pop3LeaveOnServer);
    EXPECT_FALSE(accounts::is_pop3(*account));
    EXPECT_EQ(json_record::to_text(*account),
        R"({"id":"a","label":"L","address":"a@b","imap":{"host":"i","port":993,"secure":true},)"
        R"("smtp":{"host":"s","port":465,"secure":false},"auth":{"user":"u","pass":""},"pgp":null,)"
        R"("signature":"","logo":null,"protocol":"imap","pop3":null,"pop3LeaveOnServer":false})");
}

TEST(AccountRecords, ReadsWhatTheFormAllows)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string accepted[] = {
        base_account + R"(,"pgp":null})",
        base_account + R"(,"x":1,"x":{"y":[1,2]},"pop3":null,"logo":null})",
        base_account + R"(,"deep":)" + deep + "}",
        R"({"\u0069d":"a","l\u0061bel":"L","address":"a@b","imap":["i",993,true],"smtp":["s",465,false],"auth":["u"]})",
        R"(["a","L","a@b",["i",993,true],["s",465,false],["u"]])",
        R"(["a","L","a@b",["i",65535,true],["s",0,false],["u","p"],null,"",null,"imap",null,false])",
    };
    const Account expected = *json_record::read_document<Account>(base_account + "}");
    for (const auto& text : accepted) {
        auto account = json_record::read_document<Account>(text);
        ASSERT_TRUE(account) << account.error();
        EXPECT_EQ(account->id, expected.id);
        EXPECT_EQ(account->imap.host, expected.imap.host);
        EXPECT_FALSE(account->pgp);
    }
}

TEST(AccountRecords, ProtocolDecidesPop3ByExactText)
{
    const std::pair<std::string, bool> cases[] = {
        { R"(,"protocol":"pop3"})", true },
        { R"(,"protocol":"POP3"})", false },
        { R"(,"protocol":" pop3"})", false },
        { R"(,"protocol":""})", false },
        { "}", false },
    };
    for (const auto& [tail, pop3] : cases) {
        auto account = json_record::read_document<Account>(base_account + tail);
        ASSERT_TRUE(account) << account.error();
        EXPECT_EQ(accounts::is_pop3(*account), pop3) << tail;
    }
}

struct ErrorCase {
    std::string (*read)(std::string_view);
    std::string input;
    std::string error;
};

TEST(AccountRecords, ReadErrors)
{
    const auto account = read_error<Account>;
    const auto host_port = read_error<HostPort>;
    const ErrorCase cases[] = {
        { account, "", "EOF while parsing a value at line 1 column 0" },
        { account, " null", "invalid type: null, expected struct Account at line 1 column 5" },
        { account, R"("a")",
            "invalid type: string \"a\", expected struct Account at line 1 column 3" },
        { account, base_account + R"(,"signature":null})",
            "invalid type: null, expected a string at line 1 column 165" },
        { account, base_account + R"(,"signature":5})",
            "invalid type: integer `5`, expected a string at line 1 column 162" },
        { account, base_account + R"(,"pgp":5})",
            "invalid type: integer `5`, expected struct Pgp at line 1 column 156" },
        { account, base_account + R"(,"pgp":{"publicKeyArmored":"k"}})",
            "missing field `privateKeyArmored` at line 1 column 179" },
        { account, base_account + R"(,"logo":[]})",
            "invalid type: sequence, expected a string at line 1 column 157" },
        { account, base_account + R"(,"pop3LeaveOnServer":"true"})",
            "invalid type: string \"true\", expected a boolean at line 1 column 175" },
        { account, base_account + R"(,"id":"b"})", "duplicate field `id` at line 1 column 153" },
        { account, base_account + R"(,"\u0069d":"b"})",
            "duplicate field `id` at line 1 column 158" },
        { account, R"({"Id":"a"})", "missing field `id` at line 1 column 10" },
        { account, R"({"id":"a","address":"b"})", "missing field `label` at line 1 column 24" },
        { account, R"({"id":"a","label":"L","address":"a@b","imap":null})",
            "invalid type: null, expected struct HostPort at line 1 column 49" },
        { account, R"(["a","L","a@b",["i",993,true],["s",465,false]])",
            "invalid length 5, expected struct Account with 12 elements at line 1 column 46" },
        { account,
            R"(["a","L","a@b",["i",993,true],["s",465,false],["u"],null,"",null,"imap",null,false,1])",
            "trailing characters at line 1 column 84" },
        { account,
            R"(["a","L","a@b",["i",993,true],["s",465,false],["u"],null,"",null,"imap",null,false,])",
            "trailing comma at line 1 column 84" },
        { account, R"(["a","L","a@b",["i",993,true],["s",465,false],["u"],])",
            "trailing comma at line 1 column 53" },
        { account, R"(["a","L","a@b",["i",993,true],["s",465,false],[]])",
            "invalid length 0, expected struct Auth with 2 elements at line 1 column 48" },
        { account, base_account + "} x", "trailing characters at line 1 column 151" },
        { host_port, R"({"host":"h","port":65536,"secure":true})",
            "invalid value: integer `65536`, expected u16 at line 1 column 24" },
        { host_port, R"({"host":"h","port":-1,"secure":true})",
            "invalid value: integer `-1`, expected u16 at line 1 column 21" },
        { host_port, R"({"host":"h","port":99999999999999999999,"secure":true})",
            "invalid value: integer `99999999999999999999`, expected u16 at line 1 column 39" },
        { host_port, R"({"host":"h","port":"993","secure":true})",
            "invalid type: string \"993\", expected u16 at line 1 column 24" },
        { host_port, R"({"host":"h","port":993.0,"secure":true})",
            "invalid type: floating point `993.0`, expected u16 at line 1 column 24" },
        { host_port, R"({"host":"h","port":1,"secure":1})",
            "invalid type: integer `1`, expected a boolean at line 1 column 31" },
        { host_port, R"({"host":"h","port":1})", "missing field `secure` at line 1 column 21" },
        { host_port, R"(["h",1])",
            "invalid length 2, expected struct HostPort with 3 elements at line 1 column 7" },
        { host_port, "[]",
            "invalid length 0, expected struct HostPort with 3 elements at line 1 column 2" },
        { read_error<Contact>, R"(["x"])",
            "invalid length 2, expected struct Contact with 3 elements at line 1 column 5" },
        { read_error<Contact>, R"({"id":"x","name":"n"})",
            "missing field `email` at line 1 column 21" },
        { read_error<Calendar>, R"({"id":"x","url":"u"})",
            "missing field `name` at line 1 column 20" },
        { read_error<Pgp>, "5",
            "invalid type: integer `5`, expected struct Pgp at line 1 column 1" },
        { read_error<Auth>, R"({"pass":"p"})", "missing field `user` at line 1 column 12" },
        { read_error<Auth>, R"({"user":"u","pass":null})",
            "invalid type: null, expected a string at line 1 column 23" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

TEST(AccountRecords, ShortArraysTakeTheValuesForAbsence)
{
    auto contact = json_record::read_document<Contact>(R"(["x","","e@f"])");
    ASSERT_TRUE(contact) << contact.error();
    EXPECT_EQ(*contact, (Contact { "x", "", "e@f" }));
    auto calendar = json_record::read_document<Calendar>(R"({"id":"c","name":"N","url":"u"})");
    ASSERT_TRUE(calendar) << calendar.error();
    EXPECT_EQ(*calendar, (Calendar { "c", "N", "u", "" }));
    auto short_calendar = json_record::read_document<Calendar>(R"(["c","N","u"])");
    ASSERT_TRUE(short_calendar) << short_calendar.error();
    EXPECT_EQ(*short_calendar, *calendar);
}

TEST(AccountRecords, WriteThenReadKeepsEveryField)
{
    const std::string texts[]
        = { "", "quote \" and backslash \\", std::string("nul \0 bell \x07 esc \x1b", 17),
              "\b\t\n\f\r / \x7f", "Grüezi \xe2\x82\xac \xf0\x9f\x93\xa7" };
    for (int mask = 0; mask < 8; ++mask) {
        for (const auto& text : texts) {
            Account account = sample_account(text);
            account.label = text;
            if (mask & 1)
                account.pgp
                    = Pgp { "-----BEGIN PGP PUBLIC KEY BLOCK-----\n" + text, text + "\r\n" };
            if (mask & 2)
                account.logo = "data:image/png;base64," + text;
            if (mask & 4) {
                account.pop3 = HostPort { text, 995, true };
                account.protocol = "pop3";
                account.pop3LeaveOnServer = true;
            }
            const std::string written = json_record::to_text(account);
            auto back = json_record::read_document<Account>(written);
            ASSERT_TRUE(back) << back.error() << "\n" << written;
            EXPECT_EQ(*back, account);
            EXPECT_EQ(json_record::to_text(*back), written);
        }
    }
    const Contact contact { "c\"1", "Ä \\ \x1f", "x@y" };
    EXPECT_EQ(json_record::to_text(contact), R"({"id":"c\"1","name":"Ä \\ \u001f","email":"x@y"})");
    EXPECT_EQ(*json_record::read_document<Contact>(json_record::to_text(contact)), contact);
    const Calendar calendar { "k", "Name", "https://h/c.ics", "#2f9e57" };
    EXPECT_EQ(json_record::to_text(calendar),
        R"({"id":"k","name":"Name","url":"https://h/c.ics","color":"#2f9e57"})");
    EXPECT_EQ(*json_record::read_document<Calendar>(json_record::to_text(calendar)), calendar);
}

TEST(AccountRecords, CopiesShareNothing)
{
    Account original = sample_account("a");
    original.pgp = Pgp { "pub", "sec" };
    original.pop3 = HostPort { "pop", 995, true };
    const Account copy = original;
    original.pgp->privateKeyArmored = "changed";
    original.pop3->host = "changed";
    original.auth.pass = "changed";
    EXPECT_EQ(copy.pgp->privateKeyArmored, "sec");
    EXPECT_EQ(copy.pop3->host, "pop");
    EXPECT_EQ(copy.auth.pass, "pa\\ss\nword\x01");
}

TEST(AccountList, GetFindsTheFirstExactId)
{
    Store store;
    store.accounts = { sample_account("Abc"), sample_account(""), sample_account("abc") };
    store.accounts[2].label = "second";
    EXPECT_EQ(accounts::get_account(store, "Abc"), &store.accounts[0]);
    EXPECT_EQ(accounts::get_account(store, ""), &store.accounts[1]);
    EXPECT_EQ(accounts::get_account(store, "abc")->label, "second");
    EXPECT_EQ(accounts::get_account(store, "ABC"), nullptr);
}

TEST(AccountList, UpsertReplacesInPlaceOrAppends)
{
    Store store;
    store.accounts = { sample_account("a"), sample_account("b"), sample_account("c") };
    Account replacement = sample_account("b");
    replacement.label = "new";
    replacement.pgp = Pgp { "p", "s" };
    accounts::upsert_account(store, replacement);
    ASSERT_EQ(store.accounts.size(), 3u);
    EXPECT_EQ(store.accounts[1], replacement);

    accounts::upsert_account(store, sample_account("d"));
    ASSERT_EQ(store.accounts.size(), 4u);
    EXPECT_EQ(store.accounts[3].id, "d");

    // Only the first of two accounts with one id is replaced.
    store.accounts.push_back(sample_account("a"));
    Account first = sample_account("a");
    first.label = "first";
    accounts::upsert_account(store, first);
    EXPECT_EQ(store.accounts[0].label, "first");
    EXPECT_EQ(store.accounts[4].label, sample_account("a").label);
}

TEST(AccountList, RemoveDropsEveryMatch)
{
    Store store;
    store.accounts
        = { sample_account("a"), sample_account("b"), sample_account("a"), sample_account("c") };
    accounts::remove_account(store, "x");
    EXPECT_EQ(store.accounts.size(), 4u);
    accounts::remove_account(store, "a");
    ASSERT_EQ(store.accounts.size(), 2u);
    EXPECT_EQ(store.accounts[0].id, "b");
    EXPECT_EQ(store.accounts[1].id, "c");
}

TEST(AccountList, NewIdsAreShortLettersAndDigits)
{
    std::set<std::string> ids;
    std::size_t full_length = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string id = accounts::new_account_id();
        EXPECT_LE(id.size(), 12u);
        EXPECT_EQ(
            id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos)
            << id;
        full_length += id.size() == 12;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 300u);
    // 9 random bytes hold no "+" or "/" in about two of three cases.
    EXPECT_GT(full_length, 120u);
}

TEST(AccountList, PublicViewHidesSecrets)
{
    Account account = sample_account("a1");
    account.pgp = Pgp { "PUBLIC", "PRIVATE" };
    account.logo = "";
    const std::string view = accounts::public_view(account).dump();
    EXPECT_EQ(view,
        R"({"address":"anna@example.org","hasLogo":true,"hasPgp":true,"id":"a1",)"
        R"("imap":{"host":"imap.example.org","port":993,"secure":true},"label":"Büro \"Haupt\"","pop3":null,)"
        R"("pop3LeaveOnServer":false,"protocol":"imap","signature":"--\r\nAnna\t €",)"
        R"("smtp":{"host":"smtp.example.org","port":587,"secure":false},"user":"anna"})");
    EXPECT_EQ(view.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(view.find("pa\\\\ss"), std::string::npos);

    account.pgp.reset();
    account.logo.reset();
    account.pop3 = HostPort { "pop", 995, true };
    account.protocol = "imap";
    const auto plain = accounts::public_view(account);
    EXPECT_EQ(plain["hasLogo"], false);
    EXPECT_EQ(plain["hasPgp"], false);
    EXPECT_EQ(plain["pop3"].dump(), R"({"host":"pop","port":995,"secure":true})");
}

TEST(AccountList, ViewListKeepsOrder)
{
    EXPECT_EQ(accounts::view_list({}).dump(), "[]");
    const auto list = accounts::view_list({ sample_account("z"), sample_account("a") });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "z");
    EXPECT_EQ(list[1]["id"], "a");
    EXPECT_EQ(accounts::default_protocol(), "imap");
}

TEST(StorePayload, ReadsThePayloadOrTheLegacyList)
{
    const std::string account = base_account + "}";
    struct PayloadCase {
        std::string text;
        std::size_t accounts;
        std::size_t calendars;
        std::string error;
    };
    const PayloadCase cases[] = {
        { "{}", 0, 0, "" },
        { "[]", 0, 0, "" },
        { " [ ] ", 0, 0, "" },
        { R"({"accounts":[)" + account + R"(],"calendars":[["c","n","u"]],"contacts":[],"x":1})", 1,
            1, "" },
        { "[" + account + "," + account + "]", 2, 0, "" },
        { "[[" + account + "],[[\"c\",\"n\",\"u\"]]]", 1, 1, "" },
        // A faulty record inside the payload object reports the legacy reading's text.
        { R"({"accounts":[{"id":"a","label":"L"}]})", 0, 0,
            "invalid type: map, expected a sequence at line 1 column 1" },
        { R"({"accounts":[],"accounts":[]})", 0, 0,
            "invalid type: map, expected a sequence at line 1 column 1" },
        { "[" + account + ",5]", 0, 0,
            "invalid type: integer `5`, expected struct Account at line 1 column 152" },
        { "", 0, 0, "EOF while parsing a value at line 1 column 0" },
        { "{}x", 0, 0, "invalid type: map, expected a sequence at line 1 column 1" },
        { "[]x", 0, 0, "trailing characters at line 1 column 3" },
    };
    for (const auto& c : cases) {
        auto payload = accounts::read_payload(c.text);
        if (!c.error.empty()) {
            EXPECT_EQ(payload ? "" : payload.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(payload) << payload.error() << "\n" << c.text;
        EXPECT_EQ(payload->accounts.size(), c.accounts) << c.text;
        EXPECT_EQ(payload->calendars.size(), c.calendars) << c.text;
    }
}

TEST(StorePayload, WritesThreeListsInOrder)
{
    Store store;
    EXPECT_EQ(accounts::write_payload(store), R"({"accounts":[],"calendars":[],"contacts":[]})");
    EXPECT_EQ(accounts::write_payload(store).size(), 44u);
    store.accounts = { sample_account("a"), sample_account("b") };
    store.calendars = { Calendar { "k", "n", "u", "" } };
    store.contacts = { Contact { "c", "", "e" } };
    auto back = accounts::read_payload(accounts::write_payload(store));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->accounts, store.accounts);
    EXPECT_EQ(back->calendars, store.calendars);
    EXPECT_EQ(back->contacts, store.contacts);
}

class StoreFileTest : public testing::Test {
protected:
    void put(const std::string& content) const { test_fixtures::write_file(m_path, content); }
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir))
            names.insert(entry.path().filename().string());
        return names;
    }
    // A store file sealed under "pw" and a fixed 16-byte salt, around any plaintext.
    void put_sealed(
        std::string_view plaintext, std::string_view head = R"("app":"pellora-desktop","v":2,)")
    {
        static const std::vector<std::uint8_t> salt(16, 0x5a);
        static const vault::Key key
            = *vault::derive_master_key(std::vector<std::uint8_t> { 'p', 'w' }, salt);
        auto sealed = vault::seal(key,
            std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
        ASSERT_TRUE(sealed) << sealed.error();
        std::string text
            = "{" + std::string(head) + "\"salt\":\"" + base64::encode(salt) + "\",\"sealed\":";
        vault::write_sealed(text, *sealed);
        put(text + "}");
    }
    std::string load_error(std::string_view passphrase = "pw") const
    {
        auto store = accounts::load_store(m_path, passphrase);
        return store ? "" : store.error();
    }

    const test_fixtures::TempDir m_temp { "accounts" };
    const std::filesystem::path m_dir = m_temp.path();
    const std::string m_path = m_temp.file("accounts.json");
};

TEST_F(StoreFileTest, MissingFileIsAFirstRun)
{
    auto store = accounts::load_store(m_path, "pw");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->salt.size(), 16u);
    EXPECT_TRUE(store->accounts.empty() && store->calendars.empty() && store->contacts.empty());
    EXPECT_TRUE(entries().empty());

    store->accounts = { sample_account("a") };
    store->accounts[0].pgp = Pgp { "pub", "sec" };
    store->accounts[0].logo = "data:image/png;base64,AAAA";
    store->calendars = { Calendar { "k", "n", "https://h/c.ics", "#2f9e57" } };
    store->contacts = { Contact { "c", "Ä", "e@f" } };
    ASSERT_TRUE(accounts::save_store(m_path, "pw", *store));
    EXPECT_EQ(entries(), std::set<std::string> { "accounts.json" });
    auto loaded = accounts::load_store(m_path, "pw");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, *store);
}

TEST_F(StoreFileTest, EmptyStoreFileLayout)
{
    const Store store { vault::new_salt(), {}, {}, {} };
    ASSERT_TRUE(accounts::save_store(m_path, "pw", store));
    const std::string first = test_fixtures::read_file(m_path);
    ASSERT_TRUE(accounts::save_store(m_path, "pw", store));
    const std::string second = test_fixtures::read_file(m_path);

    const std::string head = R"({"app":"pellora-desktop","v":2,"salt":")"
        + base64::encode(store.salt) + R"(","sealed":{"iv":")";
    ASSERT_EQ(first.substr(0, head.size()), head);
    ASSERT_EQ(second.substr(0, head.size()), head);
    auto file = json_record::read_document<accounts::StoreFile>(first);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->salt.size(), 24u);
    EXPECT_EQ(file->sealed.iv.size(), 16u);
    EXPECT_EQ(file->sealed.ct.size(), 80u);
    EXPECT_EQ(first, json_record::to_text(*file));
    // Saving again changes nothing but the sealed payload.
    auto again = json_record::read_document<accounts::StoreFile>(second);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->sealed, file->sealed);
    again->sealed = file->sealed;
    EXPECT_EQ(*again, *file);
}

TEST_F(StoreFileTest, WrongPassphraseLeavesTheFileUntouched)
{
    put_sealed(R"({"accounts":[],"calendars":[],"contacts":[]})");
    const std::string before = test_fixtures::read_file(m_path);
    EXPECT_EQ(load_error("PW"), "Entschlüsselung fehlgeschlagen (falsche Passphrase?)");
    EXPECT_EQ(test_fixtures::read_file(m_path), before);
}

TEST_F(StoreFileTest, LegacyPayloadLoadsAndIsRewritten)
{
    put_sealed("[" + base_account + "}]");
    auto store = accounts::load_store(m_path, "pw");
    ASSERT_TRUE(store) << store.error();
    ASSERT_EQ(store->accounts.size(), 1u);
    EXPECT_EQ(store->accounts[0].id, "a");
    EXPECT_TRUE(store->calendars.empty() && store->contacts.empty());

    ASSERT_TRUE(accounts::save_store(m_path, "pw", *store));
    auto file = json_record::read_document<accounts::StoreFile>(test_fixtures::read_file(m_path));
    ASSERT_TRUE(file) << file.error();
    const vault::Key key
        = *vault::derive_master_key(std::vector<std::uint8_t> { 'p', 'w' }, store->salt);
    auto plaintext = vault::open(key, file->sealed);
    ASSERT_TRUE(plaintext) << plaintext.error();
    EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()), accounts::write_payload(*store));
}

TEST_F(StoreFileTest, FaultyPayloadReportsTheLegacyReading)
{
    put_sealed(
        R"({"accounts":[{"id":"a","label":"L","imap":["i",1,true],"smtp":["s",2,true],"auth":["u"]}]})");
    EXPECT_EQ(load_error(), "invalid type: map, expected a sequence at line 1 column 1");
}

TEST_F(StoreFileTest, OuterRecordTagsAreNotCompared)
{
    put_sealed("{}", R"("v":7,"app":"anything",)");
    EXPECT_EQ(load_error(), "");
    put_sealed(R"({"contacts":[["c","n","e"]]})", "");
    auto store = accounts::load_store(m_path, "pw");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->contacts, (std::vector<Contact> { { "c", "n", "e" } }));
}

TEST_F(StoreFileTest, OuterRecordErrors)
{
    const std::pair<std::string, std::string> cases[] = {
        { "", "EOF while parsing a value at line 1 column 0" },
        { "{}", "missing field `salt` at line 1 column 2" },
        { R"({"sealed":{"iv":"","ct":""}})", "missing field `salt` at line 1 column 28" },
        { R"({"salt":"AAAAAAAAAAA="})", "missing field `sealed` at line 1 column 23" },
        { R"({"salt":"AAAAAAAAAAA=","sealed":{"iv":""}})",
            "missing field `ct` at line 1 column 41" },
        { R"({"salt":"AAAAAAAAAAA=","sealed":null})",
            "invalid type: null, expected struct Sealed at line 1 column 36" },
        { R"({"salt":"AAAAAAAAAAA=","sealed":[]})",
            "invalid length 0, expected struct Sealed with 2 elements at line 1 column 34" },
        { R"({"salt":"a","salt":"b"})", "duplicate field `salt` at line 1 column 18" },
        { R"({"v":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7" },
        { R"({"v":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 8" },
        { R"(["pellora-desktop",2])",
            "invalid length 2, expected struct StoreFile with 4 elements at line 1 column 21" },
        { R"(["pellora-desktop",2,"AAAAAAAAAAA="])",
            "invalid length 3, expected struct StoreFile with 4 elements at line 1 column 36" },
        { R"({"salt":"AAAAAAAAAAA=","sealed":{"iv":"","ct":""}} x)",
            "trailing characters at line 1 column 52" },
        { "\"x\"", "invalid type: string \"x\", expected struct StoreFile at line 1 column 3" },
        { R"({"salt":"AAAAAAAAAAA","sealed":{"iv":"","ct":""}})", "Invalid padding" },
        { R"({"salt":"AAAAAA==","sealed":{"iv":"","ct":""}})", "salt is too short" },
    };
    for (const auto& [content, error] : cases) {
        put(content);
        EXPECT_EQ(load_error(), error) << content;
    }
}

TEST_F(StoreFileTest, UnreadableFileIsNoFirstRun)
{
    std::filesystem::create_directory(m_path);
    EXPECT_EQ(load_error(), fs::os_error_text(EISDIR));
    EXPECT_EQ(entries(), std::set<std::string> { "accounts.json" });
}

TEST_F(StoreFileTest, SaveCreatesMissingDirectories)
{
    const std::string nested = (m_dir / "a" / "b" / "accounts.json").string();
    ASSERT_TRUE(accounts::save_store(nested, "pw", Store { vault::new_salt(), {}, {}, {} }));
    EXPECT_TRUE(std::filesystem::is_regular_file(nested));
}

TEST_F(StoreFileTest, FailedSavesLeaveTheOldFileWhole)
{
    Store store { vault::new_salt(), { sample_account("a") }, {}, {} };
    ASSERT_TRUE(accounts::save_store(m_path, "pw", store));
    const std::string before = test_fixtures::read_file(m_path);

    // The disk fills up half way: simulated by a file size limit below the new file's size.
    store.accounts[0].logo = std::string(4096, 'x');
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = before.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto full = accounts::save_store(m_path, "pw", store);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(full.error(), fs::os_error_text(EFBIG));
    EXPECT_EQ(test_fixtures::read_file(m_path), before);
    EXPECT_EQ(entries(), std::set<std::string> { "accounts.json" });

    // A directory in the store's place, and a file where a directory should be.
    const std::string in_place = (m_dir / "dir").string();
    std::filesystem::create_directory(in_place);
    EXPECT_FALSE(accounts::save_store(in_place, "pw", store));
    EXPECT_TRUE(std::filesystem::is_directory(in_place));
    const std::string below_file = (m_dir / "accounts.json" / "accounts.json").string();
    EXPECT_EQ(accounts::save_store(below_file, "pw", store).error(), fs::os_error_text(ENOTDIR));
    EXPECT_EQ(test_fixtures::read_file(m_path), before);
    EXPECT_EQ(entries(), (std::set<std::string> { "accounts.json", "dir" }));
    EXPECT_TRUE(std::filesystem::is_empty(in_place));
}

TEST_F(StoreFileTest, ShortSaltRefusesToSave)
{
    EXPECT_EQ(accounts::save_store(m_path, "pw", Store { { 1, 2, 3, 4 }, {}, {}, {} }).error(),
        "salt is too short");
    EXPECT_TRUE(entries().empty());
}

// A full store: secrets, key pairs, logos, POP3 endpoints and texts that need escaping.
Store full_store()
{
    Store store;
    store.salt = std::vector<std::uint8_t>(16, 7);
    Account pop3 = sample_account("p1");
    pop3.pgp = Pgp { "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxsBN\n", "-----BEGIN PGP PRIVATE…" };
    pop3.logo = "data:image/png;base64,iVBORw0KGgo=";
    pop3.protocol = "pop3";
    pop3.pop3 = HostPort { "pop.example.org", 995, true };
    pop3.pop3LeaveOnServer = true;
    store.accounts = { sample_account("a1"), pop3 };
    store.calendars = { Calendar { "k1", "Team", "https://h/ical/x.ics", "#2f9e57" },
        Calendar { "k2", "Ferien \"CH\"", "webcal://h", "" } };
    store.contacts = { Contact { "c1", "", "x@y" }, Contact { "c2", "Zoë", "z@y" } };
    return store;
}

nlohmann::json json_of(std::string_view text)
{
    auto value = json_reader::parse_json_document(text);
    EXPECT_TRUE(value) << value.error() << " in " << text;
    return value ? *value : nlohmann::json();
}

TEST(KeychainEntry, ValueFormsHoldEveryKeyInAscendingOrder)
{
    EXPECT_EQ(accounts::build_keychain_entry(Store {}).dump(),
        R"({"accounts":[],"calendars":[],"contacts":[]})");
    const Account minimal = *json_record::read_document<Account>(base_account + "}");
    EXPECT_EQ(accounts::to_json_value(minimal).dump(),
        R"({"address":"a@b","auth":{"pass":"","user":"u"},"id":"a",)"
        R"("imap":{"host":"i","port":993,"secure":true},"label":"L","logo":null,"pgp":null,)"
        R"("pop3":null,"pop3LeaveOnServer":false,"protocol":"imap","signature":"",)"
        R"("smtp":{"host":"s","port":465,"secure":false}})");
    EXPECT_EQ(accounts::to_json_value(Pgp { "pub", "sec" }).dump(),
        R"({"privateKeyArmored":"sec","publicKeyArmored":"pub"})");
    EXPECT_EQ(accounts::to_json_value(std::optional<std::string>()).dump(), "null");
    EXPECT_EQ(accounts::to_json_value(Contact { "c", "", "e" }).dump(),
        R"({"email":"e","id":"c","name":""})");
    EXPECT_EQ(accounts::to_json_value(Calendar { "k", "n", "u", "" }).dump(),
        R"({"color":"","id":"k","name":"n","url":"u"})");
}

TEST(KeychainEntry, ReadingBackGivesTheStoresLists)
{
    Store store = full_store();
    const nlohmann::json entry = accounts::build_keychain_entry(store);
    EXPECT_FALSE(entry.contains("salt"));
    const std::string text = entry.dump();
    // The entry is a copy: the store may change afterwards.
    store.accounts[1].pgp->privateKeyArmored = "changed";
    store.contacts.clear();
    const Store original = full_store();
    for (const auto& value : { entry, json_of(text) }) {
        const accounts::Payload lists = accounts::read_keychain_entry(value);
        EXPECT_EQ(lists.accounts, original.accounts);
        EXPECT_EQ(lists.calendars, original.calendars);
        EXPECT_EQ(lists.contacts, original.contacts);
    }
}

TEST(KeychainEntry, EachListIsReadByItself)
{
    const std::string account = base_account + "}";
    const std::string calendar = R"({"id":"k","name":"n","url":"u"})";
    const std::string contact = R"({"id":"c","email":"e"})";
    const struct {
        std::string entry;
        std::size_t accounts, calendars, contacts;
    } cases[] = {
        { "{}", 0, 0, 0 },
        { "null", 0, 0, 0 },
        { "[]", 0, 0, 0 },
        { R"("entry")", 0, 0, 0 },
        { R"({"accounts":[)" + account + "," + account + R"(],"calendars":[)" + calendar
                + R"(],"contacts":[)" + contact + R"(],"other":{"accounts":1}})",
            2, 1, 1 },
        { R"({"accounts":null,"calendars":[)" + calendar + R"(],"contacts":[)" + contact + "]}", 0,
            1, 1 },
        { R"({"accounts":{},"calendars":[)" + calendar + "]}", 0, 1, 0 },
        { R"({"accounts":"x","contacts":[)" + contact + "]}", 0, 0, 1 },
        // One account without "auth" empties the whole account list.
        { R"({"accounts":[)" + account + R"(,{"id":"a","label":"L","address":"a@b",)"
                + R"("imap":["i",1,true],"smtp":["s",2,true]}],"calendars":[)" + calendar + "]}",
            0, 1, 0 },
        { R"({"accounts":[)" + account + R"(],"calendars":[)" + calendar + R"(,{"id":"k"}]})", 1, 0,
            0 },
        { R"({"Accounts":[)" + account + R"(],"contacts":[)" + contact + "," + contact + "]}", 0, 0,
            2 },
    };
    for (const auto& c : cases) {
        const accounts::Payload lists = accounts::read_keychain_entry(json_of(c.entry));
        EXPECT_EQ(lists.accounts.size(), c.accounts) << c.entry;
        EXPECT_EQ(lists.calendars.size(), c.calendars) << c.entry;
        EXPECT_EQ(lists.contacts.size(), c.contacts) << c.entry;
    }
}

TEST(KeychainEntry, RecordsFromValuesFollowTheTextRules)
{
    // Account objects: the required six plus one change.
    const std::string account = R"({"id":"a","label":"L","address":"a@b","auth":{"user":"u"},)"
                                R"("smtp":{"host":"s","port":465,"secure":false},)";
    const auto with_imap = [&](std::string_view port, std::string_view rest = "") {
        return account + R"("imap":{"host":"i","port":)" + std::string(port) + R"(,"secure":true})"
            + std::string(rest) + "}";
    };
    const struct {
        std::string value;
        std::string error; // empty: it converts
    } cases[] = {
        { with_imap("65535"), "" },
        { with_imap("0"), "" },
        { with_imap("65536"), "invalid value: integer `65536`, expected u16" },
        { with_imap("-1"), "invalid value: integer `-1`, expected u16" },
        { with_imap("993.0"), "invalid type: floating point `993.0`, expected u16" },
        { with_imap("9.93e2"), "invalid type: floating point `993.0`, expected u16" },
        { with_imap(R"("993")"), R"(invalid type: string "993", expected u16)" },
        { with_imap("993", R"(,"signature":null)"), "invalid type: null, expected a string" },
        { with_imap("993", R"(,"logo":null,"pgp":null,"pop3":null)"), "" },
        { with_imap("993", R"(,"pgp":["pub","sec"],"pop3":["p",995,true])"), "" },
        { with_imap("993", R"(,"pgp":{"publicKeyArmored":"pub"})"),
            "missing field `privateKeyArmored`" },
        { with_imap("993", R"(,"pop3LeaveOnServer":"true")"),
            R"(invalid type: string "true", expected a boolean)" },
        { with_imap("993", R"(,"pop3":5)"), "invalid type: integer `5`, expected struct HostPort" },
        { with_imap("993", R"(,"Signature":5,"x":{"y":[null]})"), "" },
        { R"({"id":"a","label":"L","address":"a@b","imap":["i",1,true],"smtp":["s",2,true],)"
          R"("Auth":{"user":"u"}})",
            "missing field `auth`" },
        { R"({"id":"a","address":"a@b","imap":["i",1,true],"smtp":["s",2,true]})",
            "missing field `label`" },
        { R"(["a","L","a@b",["i",1,true],["s",2,true],["u"]])", "" },
        { R"(["a","L","a@b",["i",1,true],["s",2,true]])",
            "invalid length 5, expected struct Account with 12 elements" },
        { R"(["a","L","a@b",["i",1,true],["s",2,true],["u",null]])",
            "invalid type: null, expected a string" },
        { R"(["a","L","a@b",["i",1,true],["s",2,true],["u"],null,"",null,"imap",null,false,1])",
            "invalid length 13, expected struct Account with 12 elements" },
        { R"(["a","L","a@b",["i",1],["s",2,true],["u"]])",
            "invalid length 2, expected struct HostPort with 3 elements" },
        { "null", "invalid type: null, expected struct Account" },
        { R"("a")", R"(invalid type: string "a", expected struct Account)" },
    };
    for (const auto& c : cases) {
        auto read = accounts::from_json_value<Account>(json_of(c.value));
        EXPECT_EQ(read ? "" : read.error(), c.error) << c.value;
    }

    auto pop3
        = accounts::from_json_value<Account>(json_of(with_imap("993", R"(,"protocol":"POP3")")));
    ASSERT_TRUE(pop3) << pop3.error();
    EXPECT_EQ(pop3->protocol, "POP3");
    EXPECT_FALSE(accounts::is_pop3(*pop3));
    EXPECT_EQ(*accounts::from_json_value<Account>(json_of(with_imap("993"))),
        *json_record::read_document<Account>(with_imap("993")));

    EXPECT_EQ(accounts::from_json_value<Contact>(json_of(R"(["x"])")).error(),
        "invalid length 2, expected struct Contact with 3 elements");
    EXPECT_EQ(*accounts::from_json_value<Contact>(json_of(R"(["x","","e"])")),
        (Contact { "x", "", "e" }));
    EXPECT_EQ(*accounts::from_json_value<Contact>(json_of(R"({"email":"e","id":"x"})")),
        (Contact { "x", "", "e" }));
    EXPECT_EQ(*accounts::from_json_value<Calendar>(json_of(R"(["k","n","u"])")),
        (Calendar { "k", "n", "u", "" }));
    EXPECT_EQ(accounts::from_json_value<Calendar>(json_of(R"({"id":"k","url":"u"})")).error(),
        "missing field `name`");
    // Values built in code hold small integers as signed numbers.
    EXPECT_EQ(*accounts::from_json_value<HostPort>(
                  { { "host", "h" }, { "port", 993 }, { "secure", true } }),
        (HostPort { "h", 993, true }));
    EXPECT_EQ(
        accounts::from_json_value<HostPort>({ { "host", "h" }, { "port", -1 }, { "secure", true } })
            .error(),
        "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(accounts::from_json_value<std::vector<Contact>>(json_of(R"({"id":"c"})")).error(),
        "invalid type: map, expected a sequence");
}

}
