// The attachment preview (data URI) and the save into Downloads through `route`, with the
// message taken from Dovecot over IMAP or from the local store of a POP3 account.

#include "mail_support.h"

#include "core/base64.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using router_test::answer_of;
using router_test::error_of;

// One attachment before encoding. The transfer encoding is not among the headers, because
// `with_attachments` adds it to every part.
struct Part {
    std::string headers; // each ending CR LF
    std::string data;
};

// MIME allows at most 76 characters in a base64 line. The 308 bytes of `data_of(0)` become 412
// characters, which makes five full lines and one of 32.
std::string encoded_lines(const std::string& data)
{
    const std::string text = base64::encode(data);
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 76)
        out += text.substr(i, 76) + "\r\n";
    return out;
}

std::string with_attachments(const std::vector<Part>& parts)
{
    std::string body
        = "--grenze\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSiehe Anhang.\r\n";
    // Each part ends in CR LF through `encoded_lines`, so the next "--grenze" starts on a line of
    // its own, as a boundary must. The text part in front doesn't count as an attachment: index 0
    // is the first element of `parts`.
    for (const Part& part : parts)
        body += "--grenze\r\n" + part.headers + "Content-Transfer-Encoding: base64\r\n\r\n"
            + encoded_lines(part.data);
    body += "--grenze--";
    return mail_test::message("a@example.org", "Mit Anhängen", body,
        "Content-Type: multipart/mixed; boundary=\"grenze\"\r\n");
}

// `disposition_name` is the whole parameter, so a caller can choose between filename="..." and the
// percent-encoded filename*= form.
Part named(const std::string& disposition_name, const std::string& data,
    const std::string& type = "application/pdf")
{
    return { "Content-Type: " + type + "\r\nContent-Disposition: attachment; " + disposition_name
            + "\r\n",
        data };
}

// Positions of the attachments of the test message.
enum Index {
    Invoice, // "Rechnung März/2024.pdf"
    Picture, // image/png "bild.png"
    Untyped, // no Content-Type
    Nameless, // no name at all: "Anhang"
    EmptyName,
    Blanks,
    DotDot,
    TrailingDot,
    Tarball,
    Climbing,
    Long,
    // The last position is 11, so 12 is the first index without an attachment.
    Control,
};

// The number makes the content of each attachment different, so one mistaken for another is
// noticed. The padding spreads the base64 text over several lines.
std::string data_of(int index) { return "Inhalt " + std::to_string(index) + std::string(300, 'x'); }

std::string test_message()
{
    // The order must match `Index`, since the tests use its values both as the index sent to the
    // route and to work out the expected bytes.
    return with_attachments({
        named("filename*=UTF-8''Rechnung%20M%C3%A4rz%2F2024.pdf", data_of(Invoice)),
        named("filename=\"bild.png\"", data_of(Picture), "image/png"),
        { "Content-Disposition: attachment; filename=\"roh.bin\"\r\n", data_of(Untyped) },
        { "Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n",
            data_of(Nameless) },
        named("filename=\"\"", data_of(EmptyName)),
        named("filename=\"   \"", data_of(Blanks)),
        named("filename=\"..\"", data_of(DotDot)),
        named("filename=\"archiv.\"", data_of(TrailingDot)),
        named("filename=\"a.tar.gz\"", data_of(Tarball)),
        named("filename=\"../../.bashrc\"", data_of(Climbing)),
        named("filename=\"" + std::string(4000, 'n') + ".txt\"", data_of(Long)),
        named("filename*=UTF-8''tab%09nbsp%C2%A0colon%3Aback%5Cslash", data_of(Control)),
    });
}

// Points HOME at a directory of the test, so saves land there and not in the Downloads folder of
// whoever runs the tests.
class AttachmentRoutes : public mail_test::MailRouterTest {
protected:
    void SetUp() override
    {
        // Has to run first: `m_dir`, under which the new home is made, belongs to the base class.
        MailRouterTest::SetUp();
        const char* home = std::getenv("HOME");
        // The value is copied because the `setenv` below may invalidate the pointer from `getenv`.
        // The optional keeps an unset HOME apart from an empty one.
        m_old_home = home ? std::optional<std::string>(home) : std::nullopt;
        m_home = m_dir / "home";
        stdfs::create_directory(m_home);
        ::setenv("HOME", m_home.c_str(), 1);
        m_user = new_user();
        seed(m_user, "INBOX", test_message());
        add_account(imap_account("a", m_user));
    }
    void TearDown() override
    {
        // HOME belongs to the whole process, so later tests would inherit the changed value. If it
        // was not set before, it is removed again.
        if (m_old_home)
            ::setenv("HOME", m_old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        MailRouterTest::TearDown();
    }

    // No folder is sent, so the message is looked up in the INBOX, where it is the only one and
    // has uid 1.
    Result<json> save(int index, const std::string& id = "a")
    {
        return call("POST", "/api/attachment/save",
            json { { "id", id }, { "uid", 1 }, { "index", index } });
    }

    /// Saves and answers "name|path below HOME"; the saved bytes must be the attachment's.
    std::string saved(int index)
    {
        Result<json> answer = save(index);
        // An error becomes text as well, so a table of cases can list failures beside saved files.
        if (!answer)
            return "error: " + answer.error();
        EXPECT_EQ(answer->at("ok"), true);
        const std::string path = answer->at("path");
        EXPECT_EQ(test_fixtures::read_file(path), data_of(index)) << path;
        const std::string home = m_home.string() + "/";
        EXPECT_EQ(path.rfind(home, 0), 0u) << path;
        // The two halves can differ: the name is the one reported to the client, the path shows
        // the file really written, including a counter such as " (1)".
        return answer->at("name").get<std::string>() + "|" + path.substr(home.size());
    }

    std::vector<std::string> downloads() const
    {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(m_home / "Downloads"))
            names.push_back(entry.path().filename().string());
        // A directory iterator gives its entries in no particular order.
        std::sort(names.begin(), names.end());
        return names;
    }

    stdfs::path m_home;
    std::optional<std::string> m_old_home;
    std::string m_user;
};

TEST_F(AttachmentRoutes, DataUriOfTheAttachmentAtIndex)
{
    // Builds the expected answer from the same bytes that went into the message, so the check
    // covers the decoding as well as the type.
    auto uri = [](int index, const std::string& type) {
        return json {
            { "dataUri", "data:" + type + ";base64," + base64::encode(data_of(index)) }
        }.dump();
    };
    struct Case {
        const char* body;
        // Empty stands for a refusal by the server, of which just the beginning is compared.
        std::string answer;
    };
    // An index that is missing, negative, fractional, text or null falls back to 0. An integer
    // that is too large does not: 18446744073709551615 is not found, so it isn't taken for -1. An
    // empty folder means INBOX here, whereas the message actions hand it to the server as it is.
    const Case cases[] = {
        { R"({"id":"a","uid":1})", uri(Invoice, "application/pdf") },
        { R"({"id":"a","uid":1,"index":-1,"mailbox":""})", uri(Invoice, "application/pdf") },
        { R"({"id":"a","uid":1,"index":1.5,"mailbox":"INBOX"})", uri(Invoice, "application/pdf") },
        { R"({"id":"a","uid":1,"index":"1"})", uri(Invoice, "application/pdf") },
        { R"({"id":"a","uid":1,"index":null})", uri(Invoice, "application/pdf") },
        { R"({"id":"a","uid":1,"index":1})", uri(Picture, "image/png") },
        { R"({"id":"a","uid":1,"index":2})", uri(Untyped, "application/octet-stream") },
        { R"({"id":"a","uid":1,"index":12})", "error: Anhang nicht gefunden" },
        { R"({"id":"a","uid":1,"index":18446744073709551615})", "error: Anhang nicht gefunden" },
        { R"({"id":"a","uid":2})", "error: Nachricht nicht gefunden" },
        { R"({"id":"a","uid":1,"mailbox":"Nirgends"})", "" },
        { R"({"id":"a","uid":"1"})", "error: uid fehlt" },
        { R"({"id":"a","uid":-1})", "error: uid fehlt" },
        { R"({"id":"a","uid":4294967296})", "error: uid ungültig" },
        { R"({"id":"b","uid":"x"})", "error: Konto unbekannt" },
        { R"(["a"])", "error: Konto unbekannt" },
    };
    for (const Case& c : cases) {
        const std::string answer = answer_of(call("POST", "/api/attachment/data", c.body));
        if (c.answer.empty())
            EXPECT_EQ(answer.rfind("error: No Response: ", 0), 0u) << answer;
        else
            EXPECT_EQ(answer, c.answer) << c.body;
    }
    // The message was read with a peek: it is still unread.
    EXPECT_FALSE(messages("/api/inbox?id=a")[0]["seen"].get<bool>());
}

TEST_F(AttachmentRoutes, SavedNamesStayInsideDownloads)
{
    struct Case {
        int index;
        const char* saved;
    };
    // The order matters, because the counters depend on the files saved before. "Blanks" gets "
    // (1)" since "EmptyName" already took "anhang". The counter goes before the last dot, so
    // "a.tar.gz" becomes "a.tar (1).gz" and "archiv." becomes "archiv (1).". Slash, backslash,
    // colon, tab and the no-break space each turn into "_".
    const Case cases[] = {
        { Invoice, "Rechnung März_2024.pdf|Downloads/Rechnung März_2024.pdf" },
        { Invoice, "Rechnung März_2024.pdf|Downloads/Rechnung März_2024 (1).pdf" },
        { Invoice, "Rechnung März_2024.pdf|Downloads/Rechnung März_2024 (2).pdf" },
        { Nameless, "Anhang|Downloads/Anhang" },
        { EmptyName, "anhang|Downloads/anhang" },
        { Blanks, "anhang|Downloads/anhang (1)" },
        { DotDot, "..|Downloads/anhang (2)" },
        { TrailingDot, "archiv.|Downloads/archiv." },
        { TrailingDot, "archiv.|Downloads/archiv (1)." },
        { Tarball, "a.tar.gz|Downloads/a.tar.gz" },
        { Tarball, "a.tar.gz|Downloads/a.tar (1).gz" },
        { Climbing, ".._.._.bashrc|Downloads/.._.._.bashrc" },
        { Control, "tab_nbsp_colon_back_slash|Downloads/tab_nbsp_colon_back_slash" },
        { Long, "error: File name too long (os error 36)" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(saved(c.index), c.saved) << c.index;
    // Fourteen saves, of which the one with the overlong name fails and leaves no file.
    EXPECT_EQ(downloads().size(), 13u);
    EXPECT_FALSE(stdfs::exists(m_home / ".bashrc"));
    // This is where "../../.bashrc" would lead from Downloads: one step up is the home, two steps
    // up is `m_dir`.
    EXPECT_FALSE(stdfs::exists(m_dir / ".bashrc"));
}

TEST_F(AttachmentRoutes, APlantedLinkIsLeftAlone)
{
    // The folder has to exist before the links can be put into it; no save has created it yet.
    stdfs::create_directories(m_home / "Downloads");
    // A link to a file that does not exist yet, and one to a file of the user's.
    stdfs::create_symlink(m_home / "neu.txt", m_home / "Downloads" / "bild.png");
    test_fixtures::write_file(m_home / "notizen.txt", "meine Notizen");
    stdfs::create_symlink(m_home / "notizen.txt", m_home / "Downloads" / "bild (1).png");

    // Both links count as taken names, even the one whose target is missing. A check that follows
    // links would find "bild.png" free, and writing to it would create neu.txt.
    EXPECT_EQ(saved(Picture), "bild.png|Downloads/bild (2).png");
    EXPECT_FALSE(stdfs::exists(m_home / "neu.txt"));
    EXPECT_EQ(test_fixtures::read_file(m_home / "notizen.txt"), "meine Notizen");
    // `is_symlink` looks at the link and not at its target, so this fails if the save had replaced
    // the link with a file.
    EXPECT_TRUE(stdfs::is_symlink(m_home / "Downloads" / "bild.png"));
    EXPECT_TRUE(stdfs::is_symlink(m_home / "Downloads" / "bild (1).png"));
}

TEST_F(AttachmentRoutes, SavesOfOneNameAtOnceGetFilesOfTheirOwn)
{
    constexpr int threads = 4;
    constexpr int each = 3;
    std::vector<std::thread> savers;
    // Sized before the threads start, and each thread writes to its own element, so the lists need
    // no lock.
    std::vector<std::vector<std::string>> paths(threads);
    for (int t = 0; t < threads; ++t)
        savers.emplace_back([this, t, &paths] {
            for (int i = 0; i < each; ++i) {
                Result<json> answer = save(Picture);
                EXPECT_TRUE(answer) << answer.error();
                if (answer)
                    paths[t].push_back(answer->at("path"));
            }
        });
    // The lists may be read only after every thread has ended.
    for (std::thread& saver : savers)
        saver.join();
    std::set<std::string> distinct;
    for (const auto& list : paths)
        for (const std::string& path : list) {
            distinct.insert(path);
            EXPECT_EQ(test_fixtures::read_file(path), data_of(Picture)) << path;
        }
    // Four threads with three saves each must give twelve different paths. A name checked first
    // and created later could be handed out twice.
    EXPECT_EQ(distinct.size(), std::size_t(threads * each));
    // Also shows that no extra files are left behind by attempts that lost a name to another
    // thread.
    EXPECT_EQ(downloads().size(), std::size_t(threads * each));
}

TEST_F(AttachmentRoutes, DownloadsFolderWithoutAUsableHome)
{
    const stdfs::path old_cwd = stdfs::current_path();
    const stdfs::path work = m_dir / "work";
    stdfs::create_directory(work);
    // Without a usable HOME the folder is "./Downloads", so the working directory is moved into
    // the test's own directory first.
    stdfs::current_path(work);
    ::unsetenv("HOME");
    Result<json> unset = save(Picture);
    ::setenv("HOME", "/tmp/\xff", 1);
    // The byte 0xFF can't occur in UTF-8. Such a home is treated like a missing one, and the "
    // (1)" below shows that both saves went to the same folder.
    Result<json> not_text = save(Picture);
    // The working directory applies to the whole process and is put back before the checks. From
    // then on the relative paths in the answers no longer lead to the files, so the file is read
    // through `work`.
    stdfs::current_path(old_cwd);
    EXPECT_EQ(answer_of(unset), R"({"name":"bild.png","ok":true,"path":"./Downloads/bild.png"})");
    EXPECT_EQ(
        answer_of(not_text), R"({"name":"bild.png","ok":true,"path":"./Downloads/bild (1).png"})");
    EXPECT_EQ(test_fixtures::read_file(work / "Downloads" / "bild (1).png"), data_of(Picture));

    // A home that is a file: the folder cannot be made and the creation's error is answered.
    test_fixtures::write_file(m_dir / "datei", "x");
    ::setenv("HOME", (m_dir / "datei").c_str(), 1);
    EXPECT_EQ(error_of(save(Picture)), "Not a directory (os error 20)");
}

TEST_F(AttachmentRoutes, Pop3AttachmentsComeFromTheLocalStore)
{
    const std::string user = new_user("pop");
    seed(user, "INBOX", test_message());
    add_account(pop3_account("pop", user));
    ASSERT_EQ(sync("pop"), 1u);
    // The first local number is 0, and the folder "Nirgends" has no effect, although the same name
    // is refused for the IMAP account.
    const std::string body = R"({"id":"pop","uid":0,"index":1,"mailbox":"Nirgends"})";
    const std::string expected = json {
        { "dataUri", "data:image/png;base64," + base64::encode(data_of(Picture)) }
    }.dump();
    EXPECT_EQ(answer_of(call("POST", "/api/attachment/data", body.c_str())), expected);
    Result<json> answer = call("POST", "/api/attachment/save", body.c_str());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(test_fixtures::read_file(answer->at("path").get<std::string>()), data_of(Picture));
    EXPECT_EQ(error_of(call("POST", "/api/attachment/save", R"({"id":"pop","uid":5})")),
        "Lokale Nachricht nicht gefunden");
    // Neither route marks the message read.
    EXPECT_EQ(messages("/api/inbox?id=pop")[0]["seen"], false);
}

}
