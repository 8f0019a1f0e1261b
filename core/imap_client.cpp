#include "core/imap_client.h"

#include "core/debug_log.h"
#include "core/encoded_words.h"
#include "core/limits.h"
#include "core/text.h"
#include "core/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <span>
#include <utility>

namespace imap_client {

namespace {

    constexpr std::string_view text_not_secure
        = "Bitte SSL/TLS (Port 993) verwenden — STARTTLS folgt.";
    constexpr std::string_view text_connection_lost = "Connection Lost";
    constexpr std::string_view text_unparsable = "Unable to parse status response";
    constexpr std::string_view text_unexpected = "Encountered unexpected parse response";
    constexpr std::string_view text_no = "No Response: ";
    constexpr std::string_view text_bad = "Bad Response: ";
    constexpr std::string_view text_no_explanation = "no explanation given";
    constexpr std::string_view text_append_refused = "Could not append mail to mailbox";
    constexpr std::string_view text_unknown_role = "Unbekannte Rolle: ";
    constexpr std::string_view text_bad_keyword = "Ungültiges Schlagwort";
    constexpr std::string_view text_answer_too_large = "IMAP-Antwort zu groß";
    constexpr std::string_view text_line_too_long = "IMAP-Antwortzeile zu lang";
    constexpr std::string_view text_too_many_entries = "IMAP-Antwort mit zu vielen Einträgen";

    constexpr auto session_io_timeout = std::chrono::seconds(30);
    constexpr std::size_t read_chunk = 8192;
    // Consumed bytes are dropped from the front of the read buffer past this size.
    constexpr std::size_t compact_threshold = 64 * 1024;

    thread_local detail::ScopedTranscript* t_transcript = nullptr;

    using imap_parser::Untagged;

    bool contains(std::string_view text, std::string_view word)
    {
        return text.find(word) != std::string_view::npos;
    }

    // Envelope strings are bytes; the heads carry UTF-8 with U+FFFD for each bad sequence.
    std::string lossy_or_empty(const std::optional<std::string>& text)
    {
        return text ? utf8::make_valid(*text) : std::string();
    }

    // A subject or a display name as the envelope carries it, raw from the header: its RFC
    // 2047 encoded words decoded as the reading pane decodes them. Raw bytes are taken as
    // UTF-8 before (servers send UTF-8 envelopes), so that the decoder's guess of another
    // charset never rewrites them, and a text without an encoded word stays as sent.
    std::string header_text(const std::optional<std::string>& raw)
    {
        auto text = lossy_or_empty(raw);
        if (text.find("=?") == std::string::npos)
            return text;
        return utf8::make_valid(encoded_words::decode(text));
    }

    Failure completion_failure(const imap_parser::StatusResponse& status)
    {
        auto prefix = status.status == imap_parser::Status::No ? text_no : text_bad;
        return fail(std::string(prefix)
            + (status.text.empty() ? std::string(text_no_explanation) : status.text));
    }

    // What any command may receive besides its own data: status answers (BYE included:
    // the server closes next, which shows as the connection lost), CAPABILITY, mailbox
    // size and flag updates, and FETCH answers for flag changes.
    bool tolerated(const Untagged& data, Uses uses)
    {
        if (auto* status = std::get_if<imap_parser::StatusResponse>(&data))
            return status->status != imap_parser::Status::Preauth;
        if (std::holds_alternative<imap_parser::Search>(data))
            return uses == Uses::Search;
        if (auto* list = std::get_if<imap_parser::MailboxList>(&data))
            return uses == Uses::List && !list->lsub;
        if (std::holds_alternative<imap_parser::MailboxStatus>(data))
            return uses == Uses::Status;
        return !std::holds_alternative<imap_parser::Other>(data);
    }

    // Size and flag updates and untagged status answers are read by no caller: they are not
    // kept, so a big EXPUNGE costs no memory and the kept answers can be capped.
    bool kept(const Untagged& data)
    {
        return !std::holds_alternative<imap_parser::StatusResponse>(data)
            && !std::holds_alternative<imap_parser::Exists>(data)
            && !std::holds_alternative<imap_parser::Recent>(data)
            && !std::holds_alternative<imap_parser::Expunge>(data)
            && !std::holds_alternative<imap_parser::Flags>(data);
    }

    Failure framing_failure(imap_parser::Framer::Fault fault)
    {
        switch (fault) {
        case imap_parser::Framer::Fault::TooLarge:
            return fail(text_answer_too_large);
        case imap_parser::Framer::Fault::LineTooLong:
            return fail(text_line_too_long);
        case imap_parser::Framer::Fault::Unparsable:
            break;
        }
        return fail(text_unparsable);
    }

    // Untagged answers other than status answers carry data (RFC 3501 7.2 to 7.4): a SEARCH
    // or FETCH of a big folder may run long, and is held to the pace of data. Tagged
    // completions, continuations and status answers are reply lines, and so is an answer
    // whose kind has not arrived yet.
    tls::Pace pace_of(std::string_view frame)
    {
        if (frame.substr(0, 2) != "* ")
            return tls::Pace::Reply;
        // No status word is this long, so a longer first word is data.
        constexpr std::size_t longest_word = 16;
        const auto head = frame.substr(2, longest_word);
        const auto end = head.find_first_of(" \r\n");
        if (end == std::string_view::npos)
            return head.size() < longest_word ? tls::Pace::Reply : tls::Pace::Data;
        const auto word = head.substr(0, end);
        for (std::string_view status : { "OK", "NO", "BAD", "BYE", "PREAUTH" })
            if (text::iequals(word, status))
                return tls::Pace::Reply;
        return tls::Pace::Data;
    }

    std::string capability_text(std::string_view capability)
    {
        if (text::iequals(capability, "IMAP4rev1"))
            return "Imap4rev1";
        if (capability.size() > 5 && text::iequals(capability.substr(0, 5), "AUTH="))
            return "Auth(\"" + std::string(capability.substr(5)) + "\")";
        return "Atom(\"" + std::string(capability) + "\")";
    }

    std::vector<std::uint32_t> distinct_numbers(const std::vector<Untagged>& data)
    {
        std::vector<std::uint32_t> numbers;
        for (const auto& item : data)
            if (auto* search = std::get_if<imap_parser::Search>(&item))
                numbers.insert(numbers.end(), search->numbers.begin(), search->numbers.end());
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        return numbers;
    }

    // Listing steps 4 to 9: fetch the `limit` highest UIDs and end the session. A head is
    // made only of an answer that carries one of these UIDs and an envelope, each UID once:
    // servers add FETCH answers of their own whenever another client changes a flag (RFC
    // 3501 section 7.4.2, without an envelope and often without a UID), and a hostile one
    // may send any number of rows. The others are dropped as they arrive.
    Result<std::vector<MsgHead>> heads_of_highest(
        Session& session, const std::vector<std::uint32_t>& ascending, std::uint32_t limit)
    {
        std::vector<MsgHead> heads;
        auto count = std::min<std::size_t>(limit, ascending.size());
        if (count == 0) {
            session.logout();
            return heads;
        }
        std::span<const std::uint32_t> chosen(ascending.data() + ascending.size() - count, count);
        std::string set;
        for (auto uid = chosen.rbegin(); uid != chosen.rend(); ++uid) {
            if (!set.empty())
                set.push_back(',');
            set += std::to_string(*uid);
        }
        std::vector<bool> answered(count);
        auto asked_for = [&](const Untagged& item) {
            auto* fetch = std::get_if<imap_parser::Fetch>(&item);
            if (!fetch || !fetch->uid || !fetch->envelope)
                return false;
            auto at = std::lower_bound(chosen.begin(), chosen.end(), *fetch->uid);
            if (at == chosen.end() || *at != *fetch->uid || answered[at - chosen.begin()])
                return false;
            answered[at - chosen.begin()] = true;
            return true;
        };
        auto data = TRY(
            session.run("UID FETCH " + set + " (UID FLAGS ENVELOPE)", Uses::Nothing, asked_for));
        for (const auto& item : data)
            heads.push_back(head_from_fetch(std::get<imap_parser::Fetch>(item)));
        std::sort(heads.begin(), heads.end(),
            [](const MsgHead& a, const MsgHead& b) { return a.uid > b.uid; });
        session.logout();
        return heads;
    }

    std::string default_folder(std::string_view role)
    {
        if (role == "drafts")
            return "Drafts";
        if (role == "trash")
            return "Papierkorb";
        if (role == "junk")
            return "Junk";
        if (role == "archive")
            return "Archiv";
        return "Sent";
    }

    std::string folder_of_role(const std::vector<MailboxInfo>& folders, std::string_view role)
    {
        auto found = std::find_if(folders.begin(), folders.end(),
            [&](const MailboxInfo& folder) { return folder.role == role; });
        return found != folders.end() ? found->name : default_folder(role);
    }

    // CREATE whose outcome, failure included, does not matter: the folder may exist. A name
    // that cannot be quoted is such a failure too; the command that needs the folder next
    // refuses it and reports that.
    void create_quietly(Session& session, const std::string& name)
    {
        if (auto quoted = imap_parser::quoted_string(name))
            (void)session.run("CREATE " + *quoted);
    }

    // The frame of every message action: session, SELECT, the commands, LOGOUT.
    template <class Commands>
    Result<void> on_selected(
        const accounts::Account& account, const std::string& mailbox, Commands commands)
    {
        auto session = TRY(imap_client::session(account));
        TRY(session.select(mailbox));
        TRY(commands(session));
        session.logout();
        return {};
    }

    std::string store(std::uint32_t uid, bool on, std::string_view flag)
    {
        return "UID STORE " + std::to_string(uid) + (on ? " +FLAGS (" : " -FLAGS (")
            + std::string(flag) + ")";
    }

    Result<void> store_flag(const accounts::Account& account, const std::string& mailbox,
        std::uint32_t uid, bool on, std::string_view flag)
    {
        return on_selected(account, mailbox, [&](Session& session) -> Result<void> {
            TRY(session.run(store(uid, on, flag)));
            return {};
        });
    }

    void record(std::string_view entry)
    {
        if (t_transcript)
            t_transcript->lines.emplace_back(entry);
    }

}

Session::Session(tls::Connection connection)
    : m_connection(std::move(connection))
{
}

std::string Session::next_tag() { return "a" + std::to_string(++m_tag); }

Result<void> Session::send(std::string_view bytes)
{
    record(bytes);
    // One write per line: a line end sent on its own would wait for the peer's delayed ACK.
    std::string line;
    line.reserve(bytes.size() + 2);
    line.append(bytes).append("\r\n");
    return m_connection.write_all(line);
}

Result<void> Session::fill(tls::Pace pace)
{
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    } else if (m_start >= compact_threshold) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    auto old_size = m_buffer.size();
    m_buffer.resize(old_size + read_chunk);
    auto got = m_connection.read_some(
        std::span(reinterpret_cast<std::uint8_t*>(m_buffer.data() + old_size), read_chunk), pace);
    m_buffer.resize(old_size + (got ? *got : 0));
    if (!got)
        return fail(std::move(got).error());
    if (*got == 0)
        return fail(text_connection_lost);
    return {};
}

Result<void> Session::read_greeting()
{
    // One line, not examined: OK, PREAUTH and BYE greetings all pass. Each byte is looked
    // at once (fill may move the unread bytes to the front).
    m_connection.begin_reply();
    std::size_t scanned = 0;
    while (true) {
        auto eol = m_buffer.find('\n', m_start + scanned);
        if (eol != std::string::npos) {
            m_start = eol + 1;
            return {};
        }
        scanned = m_buffer.size() - m_start;
        if (scanned > limits::max_line)
            return fail(text_line_too_long);
        TRY(fill(tls::Pace::Reply));
    }
}

Result<imap_parser::Response> Session::read_response()
{
    m_connection.begin_reply();
    while (true) {
        auto unread = std::string_view(m_buffer).substr(m_start);
        auto length = m_framer.next(unread);
        if (!length)
            return framing_failure(m_framer.fault());
        if (*length) {
            m_framer.reset();
            auto frame = unread.substr(0, **length);
            m_start += frame.size();
            m_answer_bytes += frame.size();
            if (m_answer_bytes > limits::max_command_answers)
                return fail(text_answer_too_large);
            std::size_t pos = 0;
            auto response = imap_parser::parse_response(frame, pos);
            if (!response) {
                // The page sees only the fixed text; the parser's reason helps whoever
                // debugs a server that speaks oddly.
                debug_log::write("imap", response.error());
                return fail(text_unparsable);
            }
            if (pos != frame.size()) {
                debug_log::write("imap", "response ends at offset " + std::to_string(pos) + " of "
                                             + std::to_string(frame.size()));
                return fail(text_unparsable);
            }
            return response;
        }
        TRY(fill(pace_of(std::string_view(m_buffer).substr(m_start))));
    }
}

Result<std::vector<Untagged>> Session::read_completion(
    const std::string& tag, Uses uses, const Keep& keep)
{
    std::vector<Untagged> data;
    std::size_t numbers = 0;
    std::size_t folders = 0;
    std::size_t answers = 0;
    while (true) {
        auto response = TRY(read_response());
        if (auto* done = std::get_if<imap_parser::Tagged>(&response)) {
            if (done->tag != tag)
                return fail(text_unexpected);
            if (done->status.status != imap_parser::Status::Ok)
                return completion_failure(done->status);
            return data;
        }
        auto* untagged = std::get_if<Untagged>(&response);
        if (!untagged || !tolerated(*untagged, uses))
            return fail(text_unexpected);
        if (!kept(*untagged))
            continue;
        if (auto* search = std::get_if<imap_parser::Search>(untagged)) {
            numbers += search->numbers.size();
            if (numbers > limits::max_listed_messages)
                return fail(text_too_many_entries);
        } else if (std::holds_alternative<imap_parser::MailboxList>(*untagged)) {
            if (++folders > limits::max_listed_folders)
                return fail(text_too_many_entries);
        } else if (++answers > limits::max_kept_answers) {
            return fail(text_too_many_entries);
        }
        if (keep && !keep(*untagged))
            continue;
        data.push_back(std::move(*untagged));
    }
}

Result<std::vector<Untagged>> Session::run(std::string_view command, Uses uses, const Keep& keep)
{
    m_answer_bytes = 0;
    auto tag = next_tag();
    TRY(send(tag + " " + std::string(command)));
    return read_completion(tag, uses, keep);
}

Result<void> Session::select(std::string_view mailbox)
{
    auto name = TRY(imap_parser::quoted_string(mailbox));
    TRY(run("SELECT " + name));
    return {};
}

Result<void> Session::append(std::string_view mailbox, std::string_view message)
{
    auto name = TRY(imap_parser::quoted_string(mailbox));
    m_answer_bytes = 0;
    auto tag = next_tag();
    // A synchronizing literal even where LITERAL+ is announced: the server may refuse
    // the message before its bytes are sent.
    TRY(send(tag + " APPEND " + name + " () {" + std::to_string(message.size()) + "}"));
    while (true) {
        auto response = TRY(read_response());
        if (std::holds_alternative<imap_parser::Continuation>(response))
            break;
        auto* untagged = std::get_if<Untagged>(&response);
        if (!untagged || !tolerated(*untagged, Uses::Nothing))
            return fail(text_append_refused);
    }
    TRY(send(message));
    TRY(read_completion(tag, Uses::Nothing, nullptr));
    return {};
}

void Session::logout()
{
    (void)run("LOGOUT");
    m_connection.close();
}

Result<Session> detail::open_session(
    const accounts::Account& account, std::chrono::milliseconds io_timeout)
{
    // No STARTTLS: a plain connection would carry the password in clear.
    if (!account.imap.secure)
        return fail(text_not_secure);
    auto connection = TRY(tls::connect(account.imap.host, account.imap.port, io_timeout));
    Session session(std::move(connection));
    TRY(session.read_greeting());
    auto user = TRY(imap_parser::quoted_string(account.auth.user));
    auto pass = TRY(imap_parser::quoted_string(account.auth.pass));
    TRY(session.run("LOGIN " + user + " " + pass));
    return session;
}

Result<Session> session(const accounts::Account& account)
try {
    return detail::open_session(account, session_io_timeout);
} catch (...) {
    return failure_of_exception();
}

Result<TestResult> test_connection(const accounts::Account& account)
try {
    auto session = TRY(imap_client::session(account));
    auto data = TRY(session.run("CAPABILITY"));
    TestResult result;
    bool announced = false;
    for (const auto& item : data) {
        auto* capability = std::get_if<imap_parser::Capability>(&item);
        if (!capability)
            continue;
        announced = true;
        for (const auto& name : capability->capabilities) {
            auto text = capability_text(name);
            if (std::find(result.capabilities.begin(), result.capabilities.end(), text)
                == result.capabilities.end())
                result.capabilities.push_back(std::move(text));
        }
    }
    if (!announced)
        return fail(text_unparsable);
    session.logout();
    return result;
} catch (...) {
    return failure_of_exception();
}

MsgHead head_from_fetch(const imap_parser::Fetch& fetch)
{
    MsgHead head;
    head.uid = fetch.uid.value_or(0);
    if (fetch.envelope) {
        const auto& envelope = *fetch.envelope;
        if (!envelope.from.empty()) {
            const auto& sender = envelope.from.front();
            if (sender.mailbox && sender.host)
                head.from_email
                    = utf8::make_valid(*sender.mailbox) + "@" + utf8::make_valid(*sender.host);
            else if (sender.mailbox)
                head.from_email = utf8::make_valid(*sender.mailbox);
            // A name may decode to nothing (an empty encoded word): the address stands in,
            // as for an absent name.
            head.from = header_text(sender.name);
            if (head.from.empty())
                head.from = head.from_email;
        }
        head.subject = header_text(envelope.subject);
        head.date = lossy_or_empty(envelope.date);
    }
    static constexpr std::string_view system_flags[]
        = { "\\seen", "\\answered", "\\flagged", "\\deleted", "\\draft", "\\recent", "\\*" };
    for (const auto& flag : fetch.flags.value_or(std::vector<std::string> {})) {
        auto lower = text::lower_ascii(flag);
        head.seen = head.seen || lower == "\\seen";
        head.answered = head.answered || lower == "\\answered";
        head.flagged = head.flagged || lower == "\\flagged";
        if (std::find(std::begin(system_flags), std::end(system_flags), lower)
            == std::end(system_flags))
            head.keywords.push_back(flag);
    }
    return head;
}

Result<std::vector<MsgHead>> list_messages(
    const accounts::Account& account, const std::string& mailbox, std::uint32_t limit)
try {
    auto session = TRY(imap_client::session(account));
    TRY(session.select(mailbox));
    auto data = TRY(session.run("UID SEARCH ALL", Uses::Search));
    return heads_of_highest(session, distinct_numbers(data), limit);
} catch (...) {
    return failure_of_exception();
}

Result<std::vector<MsgHead>> search(const accounts::Account& account, const std::string& mailbox,
    const std::string& query, std::uint32_t limit)
try {
    auto session = TRY(imap_client::session(account));
    TRY(session.select(mailbox));
    auto text = query;
    std::replace(text.begin(), text.end(), '"', ' ');
    auto quoted = TRY(imap_parser::quoted_string(text));
    auto data = TRY(session.run("UID SEARCH TEXT " + quoted, Uses::Search));
    return heads_of_highest(session, distinct_numbers(data), limit);
} catch (...) {
    return failure_of_exception();
}

Result<std::uint32_t> unseen_count(const accounts::Account& account, const std::string& mailbox)
try {
    auto session = TRY(imap_client::session(account));
    TRY(session.select(mailbox));
    auto data = TRY(session.run("UID SEARCH UNSEEN", Uses::Search));
    auto count = static_cast<std::uint32_t>(distinct_numbers(data).size());
    session.logout();
    return count;
} catch (...) {
    return failure_of_exception();
}

std::string role_of(const std::vector<std::string>& attributes, std::string_view name)
{
    // RFC 6154 special-use attributes first, in the server's order.
    for (const auto& attribute : attributes) {
        auto lower = text::lower_ascii(attribute);
        if (contains(lower, "\\sent"))
            return "sent";
        if (contains(lower, "\\drafts"))
            return "drafts";
        if (contains(lower, "\\trash"))
            return "trash";
        if (contains(lower, "\\junk"))
            return "junk";
        if (contains(lower, "\\archive"))
            return "archive";
    }
    // Only A to Z fold: "Entwürfe" keeps its umlaut and matches no role.
    auto lower = text::lower_ascii(name);
    if (lower == "inbox")
        return "inbox";
    if (contains(lower, "sent") || contains(lower, "gesendet"))
        return "sent";
    if (contains(lower, "draft") || contains(lower, "entwurf"))
        return "drafts";
    if (contains(lower, "trash") || contains(lower, "papierkorb") || contains(lower, "gelöscht"))
        return "trash";
    if (contains(lower, "junk") || contains(lower, "spam"))
        return "junk";
    if (contains(lower, "archiv"))
        return "archive";
    return "";
}

Result<std::vector<MailboxInfo>> list_mailboxes(const accounts::Account& account)
try {
    auto session = TRY(imap_client::session(account));
    auto data = TRY(session.run("LIST \"\" *", Uses::List));
    std::vector<MailboxInfo> folders;
    for (const auto& item : data) {
        if (auto* list = std::get_if<imap_parser::MailboxList>(&item))
            folders.push_back({ list->mailbox, role_of(list->flags, list->mailbox),
                list->delimiter.value_or("/") });
    }
    session.logout();
    return folders;
} catch (...) {
    return failure_of_exception();
}

Result<std::string> append_to_role(
    const accounts::Account& account, const std::string& role, std::string_view message)
try {
    auto folders = TRY(list_mailboxes(account));
    auto target = folder_of_role(folders, role);
    auto session = TRY(imap_client::session(account));
    create_quietly(session, target);
    TRY(session.append(target, message));
    session.logout();
    return target;
} catch (...) {
    return failure_of_exception();
}

Result<std::string> move_to_special(const accounts::Account& account, const std::string& mailbox,
    std::uint32_t uid, const std::string& role)
try {
    auto folders = TRY(list_mailboxes(account));
    if (role != "junk" && role != "trash" && role != "archive")
        return fail(std::string(text_unknown_role) + role);
    auto target = folder_of_role(folders, role);
    {
        auto session = TRY(imap_client::session(account));
        create_quietly(session, target);
        session.logout();
    }
    TRY(move_message(account, mailbox, uid, target));
    return target;
} catch (...) {
    return failure_of_exception();
}

Result<void> flag_seen(
    const accounts::Account& account, const std::string& mailbox, std::uint32_t uid, bool on)
try {
    return store_flag(account, mailbox, uid, on, "\\Seen");
} catch (...) {
    return failure_of_exception();
}

Result<void> flag_flagged(
    const accounts::Account& account, const std::string& mailbox, std::uint32_t uid, bool on)
try {
    return store_flag(account, mailbox, uid, on, "\\Flagged");
} catch (...) {
    return failure_of_exception();
}

std::string filter_keyword(std::string_view keyword)
{
    std::string out;
    for (std::size_t i = 0; i < keyword.size();) {
        auto start = i;
        const std::int32_t code_point = utf8::decode_one(keyword, i);
        if (code_point < 0)
            continue;
        auto c = static_cast<UChar32>(code_point);
        auto type = u_charType(c);
        if (c == '-' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)
            || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
            out.append(keyword.substr(start, i - start));
    }
    return out;
}

Result<void> set_keyword(const accounts::Account& account, const std::string& mailbox,
    std::uint32_t uid, const std::string& keyword, bool on)
try {
    // The filter keeps atom characters only, so the keyword goes out unquoted and can
    // never name a system flag.
    auto filtered = filter_keyword(keyword);
    if (filtered.empty())
        return fail(text_bad_keyword);
    return store_flag(account, mailbox, uid, on, filtered);
} catch (...) {
    return failure_of_exception();
}

Result<void> move_message(const accounts::Account& account, const std::string& mailbox,
    std::uint32_t uid, const std::string& target)
try {
    return on_selected(account, mailbox, [&](Session& session) -> Result<void> {
        auto name = TRY(imap_parser::quoted_string(target));
        TRY(session.run("UID MOVE " + std::to_string(uid) + " " + name));
        return {};
    });
} catch (...) {
    return failure_of_exception();
}

Result<void> delete_message(
    const accounts::Account& account, const std::string& mailbox, std::uint32_t uid)
try {
    return on_selected(account, mailbox, [&](Session& session) -> Result<void> {
        TRY(session.run(store(uid, true, "\\Deleted")));
        // A plain EXPUNGE: every message marked \Deleted in the folder goes with it.
        TRY(session.run("EXPUNGE"));
        return {};
    });
} catch (...) {
    return failure_of_exception();
}

detail::ScopedTranscript::ScopedTranscript()
    : m_previous(t_transcript)
{
    t_transcript = this;
}

detail::ScopedTranscript::~ScopedTranscript() { t_transcript = m_previous; }

}
