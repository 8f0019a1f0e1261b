#include "core/pop3_client.h"

#include "core/limits.h"
#include "core/localstore.h"
#include "core/message.h"
#include "core/tls.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace pop3_client {

namespace {

    constexpr const char* text_needs_tls = "POP3 bitte über TLS (Port 995) verwenden.";
    constexpr const char* text_closed = "POP3-Verbindung unerwartet geschlossen";
    constexpr const char* text_server_error = "POP3: ";
    constexpr const char* text_not_utf8 = "stream did not contain valid UTF-8";
    constexpr const char* text_message_too_large = "POP3-Nachricht größer als 256 MiB";
    constexpr const char* text_listing_too_long = "POP3-UIDL-Liste zu lang";

    constexpr std::chrono::milliseconds io_timeout = std::chrono::seconds(30);
    // POP3S (RFC 8314) for accounts that name no POP3 endpoint of their own.
    constexpr std::uint16_t default_port = 995;

    bool is_utf8(std::string_view text)
    {
        // Preflighting the strict conversion to UTF-16 checks well-formedness (RFC 3629).
        UErrorCode status = U_ZERO_ERROR;
        std::int32_t length = 0;
        u_strFromUTF8(
            nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &status);
        return status != U_INVALID_CHAR_FOUND;
    }

    // The length of the Unicode white-space character at `i` of valid UTF-8, else 0.
    std::size_t white_space_at(std::string_view text, std::size_t i)
    {
        // ASCII's White_Space is U+0009 to U+000D and U+0020: no lookup for the common bytes
        // of a listing that may run to hundreds of MiB.
        if (const auto byte = static_cast<unsigned char>(text[i]); byte < 0x80)
            return byte == ' ' || (byte >= '\t' && byte <= '\r') ? 1 : 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        auto next = static_cast<std::int32_t>(i);
        UChar32 c;
        U8_NEXT(bytes, next, static_cast<std::int32_t>(text.size()), c);
        return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(next) - i : 0;
    }

    // The words of a line that is valid UTF-8, split at runs of Unicode white space.
    std::vector<std::string_view> words_of(std::string_view line)
    {
        std::vector<std::string_view> words;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= line.size();) {
            const std::size_t space = i < line.size() ? white_space_at(line, i) : 1;
            if (space == 0) {
                ++i;
                continue;
            }
            if (i > start)
                words.push_back(line.substr(start, i - start));
            i += space;
            start = i;
        }
        return words;
    }

    std::string_view trim_end(std::string_view line)
    {
        const std::vector<std::string_view> words = words_of(line);
        return words.empty()
            ? line.substr(0, 0)
            : line.substr(0, words.back().data() + words.back().size() - line.data());
    }

    std::string_view trim(std::string_view line)
    {
        const std::vector<std::string_view> words = words_of(line);
        return words.empty() ? line.substr(0, 0)
                             : line.substr(words.front().data() - line.data(),
                                 words.back().data() + words.back().size() - words.front().data());
    }

    // An unsigned 32-bit decimal number with an optional leading "+".
    std::optional<std::uint32_t> read_number(std::string_view word)
    {
        if (!word.empty() && word.front() == '+')
            word.remove_prefix(1);
        if (word.empty() || word.front() < '0' || word.front() > '9')
            return std::nullopt;
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (error != std::errc() || end != word.data() + word.size())
            return std::nullopt;
        return value;
    }

    Result<void> expect_ok(std::string_view line)
    {
        if (line.substr(0, 3) == "+OK")
            return {};
        return fail(text_server_error + std::string(trim(line)));
    }

    // A login name or password must stay one argument of one command line: a CR or LF
    // would let it add commands, and servers may cut the line at a NUL.
    Result<void> check_argument(std::string_view text)
    {
        for (const char c : text) {
            if (c == '\r')
                return fail("Invalid character in input: '\\r'");
            if (c == '\n')
                return fail("Invalid character in input: '\\n'");
            if (c == '\0')
                return fail("Invalid character in input: '\\0'");
        }
        return {};
    }

    class Session {
    public:
        // Steps 1 to 7 of a login: endpoint, TLS from the first byte, greeting, USER, PASS.
        static Result<Session> connect_login(
            const accounts::Account& account, std::chrono::milliseconds timeout)
        {
            std::string host = account.imap.host;
            std::uint16_t port = default_port;
            if (account.pop3) {
                if (!account.pop3->secure)
                    return fail(text_needs_tls);
                host = account.pop3->host;
                port = account.pop3->port;
            }
            TRY(check_argument(account.auth.user));
            TRY(check_argument(account.auth.pass));

            Session session(TRY(tls::connect(host, port, timeout)));
            TRY(expect_ok(TRY(session.read_line())));
            TRY(session.command("USER " + account.auth.user));
            TRY(session.command("PASS " + account.auth.pass));
            return session;
        }

        Result<void> write_cmd(std::string_view command)
        {
            std::string line(command);
            line += "\r\n";
            return m_connection.write_all(line);
        }

        // A status or listing line without its line end; it must be UTF-8. A status line
        // is a reply, held to the reply bound; listing lines are data.
        Result<std::string> read_line(tls::Pace pace = tls::Pace::Reply)
        {
            std::optional<std::string> line = TRY(m_connection.read_line(limits::max_line, pace));
            if (!line)
                return fail(text_closed);
            if (!is_utf8(*line))
                return fail(text_not_utf8);
            return std::move(*line);
        }

        // Sends the command and checks its one-line answer.
        Result<void> command(std::string_view text)
        {
            TRY(write_cmd(text));
            return expect_ok(TRY(read_line()));
        }

        // The multi-line answer of RETR after its +OK (RFC 1939 section 3): lines up to the
        // one holding a single ".", byte-stuffing undone, each stored with CR LF, also where
        // the server ended it with a bare LF. The bytes are not checked for any charset.
        Result<std::vector<std::uint8_t>> read_message()
        {
            std::vector<std::uint8_t> message;
            for (;;) {
                std::optional<std::string> line
                    = TRY(m_connection.read_line(limits::max_line, tls::Pace::Data));
                if (!line)
                    return fail(text_closed);
                std::string_view bytes = *line;
                if (bytes == ".")
                    return message;
                if (bytes.size() > 1 && bytes.front() == '.')
                    bytes.remove_prefix(1);
                // A server that never sends the end line must not take the memory.
                if (bytes.size() + 2 > limits::max_message_size - message.size())
                    return fail(text_message_too_large);
                message.insert(message.end(), bytes.begin(), bytes.end());
                message.push_back('\r');
                message.push_back('\n');
            }
        }

        // QUIT ends the session; the server removes what DELE marked only now. A failure to
        // send it is the caller's to report; its answer is read and ignored.
        Result<void> quit()
        {
            TRY(write_cmd("QUIT"));
            (void)read_line();
            return {};
        }

    private:
        explicit Session(tls::Connection connection)
            : m_connection(std::move(connection))
        {
        }

        tls::Connection m_connection;
    };

    struct Entry {
        std::uint32_t number;
        std::string uid;
    };

    // The UIDL listing after its +OK: "number uid" lines up to ".", in the server's order;
    // lines with fewer than two words or no valid number are skipped. It is held whole, so
    // its lines and bytes are capped like a listing and a message.
    Result<std::vector<Entry>> read_listing(Session& session)
    {
        std::vector<Entry> entries;
        std::size_t lines = 0;
        std::size_t bytes = 0;
        for (;;) {
            const std::string line = TRY(session.read_line(tls::Pace::Data));
            const std::string_view content = trim_end(line);
            if (content == ".")
                return entries;
            bytes += line.size() + 2;
            if (++lines > limits::max_listed_messages || bytes > limits::max_message_size)
                return fail(text_listing_too_long);
            const std::vector<std::string_view> words = words_of(content);
            if (words.size() < 2)
                continue;
            if (const std::optional<std::uint32_t> number = read_number(words[0]))
                entries.push_back({ *number, std::string(words[1]) });
        }
    }

}

namespace detail {

    // The program's own reading of address headers, so that a list shows the sender the
    // opened message shows, also for an entry without address ("Name <>").
    HeadTexts head_texts(std::span<const std::uint8_t> raw)
    {
        std::optional<message::HeaderTexts> texts = message::header_texts(raw);
        if (!texts)
            return {};
        return { texts->from_name.empty() ? std::move(texts->from_address)
                                          : std::move(texts->from_name),
            std::move(texts->subject), std::move(texts->date) };
    }

    Result<Pop3Test> test_connection(
        const accounts::Account& account, std::chrono::milliseconds timeout)
    {
        Session session = TRY(Session::connect_login(account, timeout));
        TRY(session.write_cmd("STAT"));
        const std::string answer = TRY(session.read_line());
        TRY(expect_ok(answer));
        const std::vector<std::string_view> words = words_of(answer);
        Pop3Test result;
        result.count = words.size() < 2 ? 0 : read_number(words[1]).value_or(0);
        TRY(session.quit());
        return result;
    }

    Result<std::uint32_t> fetch_new(const accounts::Account& account,
        const std::set<std::string>& known, bool delete_stored, const StoreStep& store,
        std::chrono::milliseconds timeout)
    {
        Session session = TRY(Session::connect_login(account, timeout));
        TRY(session.command("UIDL"));
        const std::vector<Entry> entries = TRY(read_listing(session));

        // Failures of the connection itself return at once, without QUIT, so the server
        // deletes nothing marked on it. An error answer to RETR or a failed store still sends
        // QUIT, so that the deletions of the messages stored before take effect.
        std::uint32_t stored = 0;
        std::optional<std::string> stopped;
        // RFC 1939 section 7 makes a uid unique, but a server may list one for several
        // messages. The store keeps one message per uid, so only the first of them is
        // fetched; the others stay on the server untouched, neither retrieved nor deleted.
        std::set<std::string_view> listed;
        for (const Entry& entry : entries) {
            if (!listed.insert(entry.uid).second || known.count(entry.uid))
                continue;
            const std::string number = std::to_string(entry.number);
            TRY(session.write_cmd("RETR " + number));
            if (Result<void> answer = expect_ok(TRY(session.read_line())); !answer) {
                stopped = std::move(answer).error();
                break;
            }
            Fetched fetched { entry.uid, TRY(session.read_message()) };
            Result<localstore::Added> kept = store(fetched);
            if (!kept) {
                stopped = std::move(kept).error();
                break;
            }
            // A concurrent synchronisation may have stored this uid first: it is not counted
            // here, but it is safe locally all the same.
            if (*kept == localstore::Added::Stored)
                ++stored;
            // Only now that the message is safe locally may the server let it go; an error
            // answer leaves it there and changes nothing else.
            if (delete_stored) {
                TRY(session.write_cmd("DELE " + number));
                TRY(session.read_line());
            }
        }
        if (stopped) {
            (void)session.quit();
            return fail(std::move(*stopped));
        }
        TRY(session.quit());
        return stored;
    }

    Result<std::uint32_t> sync_to_store(const accounts::Account& account, const vault::Key& key,
        const std::string& base, std::chrono::milliseconds timeout)
    {
        const std::string dir = TRY(localstore::account_dir(base, account.id));
        const std::set<std::string> known = localstore::seen_uids(key, dir);
        const StoreStep store = [&](const Fetched& fetched) {
            const HeadTexts texts = head_texts(fetched.raw);
            return localstore::add_message(
                key, dir, fetched.uid, fetched.raw, texts.from, texts.subject, texts.date);
        };
        return fetch_new(account, known, !account.pop3LeaveOnServer, store, timeout);
    }

}

Result<Pop3Test> test_connection(const accounts::Account& account)
try {
    return detail::test_connection(account, io_timeout);
} catch (...) {
    return failure_of_exception();
}

Result<std::uint32_t> sync_to_store(
    const accounts::Account& account, const vault::Key& key, const std::string& base)
try {
    return detail::sync_to_store(account, key, base, io_timeout);
} catch (...) {
    return failure_of_exception();
}

}
