#include "core/imap_parser.h"

#include "core/limits.h"
#include "core/text.h"

#include <algorithm>
#include <limits>

namespace imap_parser {

namespace {

    bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool is_ctl(char c)
    {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    }

    // ATOM-CHAR = <any CHAR except atom-specials>; bytes above 0x7f are taken too, since
    // servers send raw UTF-8 in atoms although RFC 3501 does not allow it.
    bool is_atom_char(char c)
    {
        switch (c) {
        case '(':
        case ')':
        case '{':
        case ' ':
        case '%':
        case '*':
        case '"':
        case '\\':
        case ']':
            return false;
        default:
            return !is_ctl(c);
        }
    }

    // ASTRING-CHAR = ATOM-CHAR / resp-specials
    bool is_astring_char(char c) { return c == ']' || is_atom_char(c); }

    // The literal count at the end of a line ("{n}" or "{n+}" before CR LF), if any.
    Result<std::optional<std::size_t>> literal_at_end(std::string_view line)
    {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.back() != '}')
            return std::optional<std::size_t> {};
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '+')
            line.remove_suffix(1);
        auto open = line.find_last_of('{');
        if (open == std::string_view::npos || open + 1 == line.size())
            return std::optional<std::size_t> {};
        std::size_t count = 0;
        for (char c : line.substr(open + 1)) {
            if (!is_digit(c))
                return std::optional<std::size_t> {};
            auto digit = static_cast<std::size_t>(c - '0');
            if (count > (std::numeric_limits<std::size_t>::max() - digit) / 10)
                return fail("literal count out of range");
            count = count * 10 + digit;
        }
        return std::optional<std::size_t> { count };
    }

    // Reads one response with the grammar of RFC 3501 section 9; each member is named
    // after the rule it reads.
    class Parser {
    public:
        Parser(std::string_view input, std::size_t pos)
            : m_in(input)
            , m_pos(pos)
        {
        }

        std::size_t position() const { return m_pos; }

        // response = continue-req / response-data / response-done
        Result<Response> response()
        {
            if (peek() == '+') {
                ++m_pos;
                std::string text;
                if (peek() == ' ') {
                    ++m_pos;
                    text = TRY(text_to_eol());
                }
                TRY(crlf());
                return Response { Continuation { std::move(text) } };
            }
            if (peek() == '*') {
                ++m_pos;
                TRY(sp());
                auto data = TRY(response_data());
                TRY(crlf());
                return Response { std::move(data) };
            }
            auto tag = TRY(tag_());
            TRY(sp());
            auto keyword = TRY(atom());
            auto status = TRY(status_of(keyword));
            if (status != Status::Ok && status != Status::No && status != Status::Bad)
                return error("tagged response with " + keyword);
            auto done = TRY(resp_text(status));
            TRY(crlf());
            return Response { Tagged { std::move(tag), std::move(done) } };
        }

    private:
        std::string_view m_in;
        std::size_t m_pos;
        std::size_t m_depth = 0;

        char peek(std::size_t ahead = 0) const
        {
            return m_pos + ahead < m_in.size() ? m_in[m_pos + ahead] : '\0';
        }
        bool at_end() const { return m_pos >= m_in.size(); }

        Failure error(std::string_view reason) const
        {
            return fail(std::string(reason) + " at offset " + std::to_string(m_pos));
        }

        Result<void> expect(char c)
        {
            if (at_end() || m_in[m_pos] != c)
                return error(std::string("expected '") + c + "'");
            ++m_pos;
            return {};
        }
        Result<void> sp() { return expect(' '); }
        Result<void> crlf()
        {
            TRY(expect('\r'));
            return expect('\n');
        }
        bool at_crlf() const { return peek() == '\r' && peek(1) == '\n'; }

        // text = 1*TEXT-CHAR (taken as 0 or more: servers omit it). A text ending in
        // what frames as a literal count fails: the framer took the bytes after it as a
        // literal, which a text cannot hold.
        Result<std::string> text_to_eol()
        {
            auto start = m_pos;
            while (!at_end() && m_in[m_pos] != '\r' && m_in[m_pos] != '\n')
                ++m_pos;
            auto text = m_in.substr(start, m_pos - start);
            auto count = literal_at_end(text);
            if (!count || *count)
                return error("literal at the end of a text");
            return std::string(text);
        }

        Result<std::string> run_of(bool (*accept)(char), std::string_view what)
        {
            auto start = m_pos;
            while (!at_end() && accept(m_in[m_pos]))
                ++m_pos;
            if (m_pos == start)
                return error(std::string("expected ") + std::string(what));
            return std::string(m_in.substr(start, m_pos - start));
        }

        // atom = 1*ATOM-CHAR
        Result<std::string> atom() { return run_of(is_atom_char, "atom"); }

        // tag = 1*<any ASTRING-CHAR except "+">
        Result<std::string> tag_()
        {
            return run_of([](char c) { return c != '+' && is_astring_char(c); }, "tag");
        }

        // number = 1*DIGIT (unsigned 32-bit)
        Result<std::uint32_t> number()
        {
            auto value = TRY(number64());
            if (value > std::numeric_limits<std::uint32_t>::max())
                return error("number out of range");
            return static_cast<std::uint32_t>(value);
        }

        // nz-number = digit-nz *DIGIT
        Result<std::uint32_t> nz_number()
        {
            auto start = m_pos;
            auto value = TRY(number());
            if (value == 0) {
                m_pos = start;
                return error("expected a non-zero number");
            }
            return value;
        }

        // number64 (RFC 7162): 63 bits are plenty for any count a server sends
        Result<std::uint64_t> number64()
        {
            if (!is_digit(peek()))
                return error("expected a number");
            std::uint64_t value = 0;
            while (is_digit(peek())) {
                auto digit = static_cast<std::uint64_t>(m_in[m_pos] - '0');
                if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    return error("number out of range");
                value = value * 10 + digit;
                ++m_pos;
            }
            return value;
        }

        // quoted = DQUOTE *QUOTED-CHAR DQUOTE
        Result<std::string> quoted_()
        {
            TRY(expect('"'));
            std::string out;
            while (true) {
                if (at_end())
                    return error("unterminated quoted string");
                char c = m_in[m_pos];
                if (c == '"')
                    break;
                if (c == '\r' || c == '\n' || c == '\0')
                    return error("control character in quoted string");
                if (c == '\\') {
                    char next = peek(1);
                    if (next != '\\' && next != '"')
                        return error("bad escape in quoted string");
                    c = next;
                    ++m_pos;
                }
                out.push_back(c);
                ++m_pos;
            }
            ++m_pos;
            return out;
        }

        // literal = "{" number ["+"] "}" CRLF *CHAR8
        Result<std::string> literal()
        {
            TRY(expect('{'));
            auto count = TRY(number64());
            if (peek() == '+')
                ++m_pos;
            TRY(expect('}'));
            TRY(crlf());
            if (count > m_in.size() - m_pos)
                return error("literal longer than the input");
            std::string out(m_in.substr(m_pos, count));
            m_pos += count;
            return out;
        }

        // string = quoted / literal
        Result<std::string> string()
        {
            if (peek() == '"')
                return quoted_();
            if (peek() == '{')
                return literal();
            return error("expected a string");
        }

        bool at_nil() const
        {
            return m_pos + 3 <= m_in.size() && text::iequals(m_in.substr(m_pos, 3), "NIL")
                && !is_atom_char(peek(3));
        }

        // nstring = string / nil
        Result<std::optional<std::string>> nstring()
        {
            if (at_nil()) {
                m_pos += 3;
                return std::optional<std::string> {};
            }
            return std::optional<std::string> { TRY(string()) };
        }

        // astring = 1*ASTRING-CHAR / string
        Result<std::string> astring()
        {
            if (peek() == '"' || peek() == '{')
                return string();
            return run_of(is_astring_char, "astring");
        }

        // mailbox = "INBOX" / astring (the name is kept as sent, whatever its case)
        Result<std::string> mailbox() { return astring(); }

        // flag = "\" atom / atom; flag-perm adds "\*"
        Result<std::string> flag()
        {
            std::string out;
            if (peek() == '\\') {
                ++m_pos;
                if (peek() == '*') {
                    ++m_pos;
                    return std::string("\\*");
                }
                out = "\\";
            }
            return out + TRY(atom());
        }

        // flag-list = "(" [flag *(SP flag)] ")"
        Result<std::vector<std::string>> flag_list()
        {
            TRY(expect('('));
            std::vector<std::string> flags;
            if (peek() != ')') {
                flags.push_back(TRY(flag()));
                while (peek() == ' ') {
                    ++m_pos;
                    flags.push_back(TRY(flag()));
                }
            }
            TRY(expect(')'));
            return flags;
        }

        struct DepthGuard {
            std::size_t& depth;
            ~DepthGuard() { --depth; }
        };

        Result<void> enter()
        {
            if (++m_depth > max_depth) {
                --m_depth;
                return error("lists nested too deeply");
            }
            return {};
        }

        // Any value of a FETCH item without a typed form: a parenthesised list (items may
        // follow each other without a space, as body-type-mpart does), nstring, number or
        // atom (a flag's leading backslash included).
        Result<Value> value()
        {
            Value out;
            char c = peek();
            if (c == '(') {
                TRY(enter());
                DepthGuard guard { m_depth };
                ++m_pos;
                out.kind = Value::Kind::List;
                while (peek() != ')') {
                    out.items.push_back(TRY(value()));
                    if (peek() == ' ' && peek(1) != ')')
                        ++m_pos;
                }
                ++m_pos;
                return out;
            }
            if (c == '"' || c == '{') {
                out.kind = Value::Kind::String;
                out.text = TRY(string());
                return out;
            }
            if (at_nil()) {
                m_pos += 3;
                return out;
            }
            if (c == '\\') {
                out.kind = Value::Kind::Atom;
                out.text = TRY(flag());
                return out;
            }
            out.text = TRY(run_of(is_astring_char, "value"));
            bool digits = true;
            for (char d : out.text)
                digits = digits && is_digit(d);
            out.kind = digits ? Value::Kind::Number : Value::Kind::Atom;
            return out;
        }

        Result<Status> status_of(std::string_view keyword)
        {
            if (text::iequals(keyword, "OK"))
                return Status::Ok;
            if (text::iequals(keyword, "NO"))
                return Status::No;
            if (text::iequals(keyword, "BAD"))
                return Status::Bad;
            if (text::iequals(keyword, "PREAUTH"))
                return Status::Preauth;
            if (text::iequals(keyword, "BYE"))
                return Status::Bye;
            return error("expected OK, NO, BAD, PREAUTH or BYE");
        }

        // resp-text = ["[" resp-text-code "]" SP] text, after the status keyword. The
        // space and the text may be missing: "a1 NO" is a NO without explanation.
        Result<StatusResponse> resp_text(Status status)
        {
            StatusResponse out;
            out.status = status;
            if (at_crlf())
                return out;
            TRY(sp());
            if (peek() == '[') {
                auto close = m_in.find(']', m_pos);
                auto eol = m_in.find('\r', m_pos);
                if (close != std::string_view::npos && close < eol) {
                    ++m_pos;
                    out.code = TRY(resp_text_code(close));
                    TRY(expect(']'));
                    if (peek() == ' ')
                        ++m_pos;
                }
            }
            out.text = TRY(text_to_eol());
            return out;
        }

        // resp-text-code = atom [SP 1*<any TEXT-CHAR except "]">], read typed for the
        // codes whose arguments the grammars of RFC 3501 and RFC 4315 fix.
        Result<ResponseCode> resp_text_code(std::size_t close)
        {
            ResponseCode code;
            code.name = text::upper_ascii(
                TRY(run_of([](char c) { return c != '[' && is_atom_char(c); }, "code")));
            if (peek() == ' ') {
                ++m_pos;
                code.arguments = std::string(m_in.substr(m_pos, close - m_pos));
            } else if (m_pos != close) {
                return error("expected ']'");
            }
            Parser args(m_in.substr(0, close), m_pos);
            if (code.name == "CAPABILITY") {
                code.items = TRY(args.capabilities());
            } else if (code.name == "PERMANENTFLAGS") {
                code.items = TRY(args.flag_list());
            } else if (code.name == "BADCHARSET" && !code.arguments.empty()) {
                code.items = TRY(args.astring_list());
            } else if (code.name == "UIDNEXT" || code.name == "UIDVALIDITY"
                || code.name == "UNSEEN") {
                code.number = TRY(args.nz_number());
            } else if (code.name == "APPENDUID") {
                code.number = TRY(args.nz_number());
                TRY(args.sp());
                code.uids = TRY(args.uid_set());
            } else if (code.name == "COPYUID") {
                code.number = TRY(args.nz_number());
                TRY(args.sp());
                code.source_uids = TRY(args.uid_set());
                TRY(args.sp());
                code.uids = TRY(args.uid_set());
            } else {
                args.m_pos = close;
            }
            if (args.m_pos != close) {
                m_pos = args.m_pos;
                return error("unexpected text in response code");
            }
            m_pos = close;
            return code;
        }

        // "(" astring *(SP astring) ")"
        Result<std::vector<std::string>> astring_list()
        {
            TRY(expect('('));
            std::vector<std::string> out;
            out.push_back(TRY(astring()));
            while (peek() == ' ') {
                ++m_pos;
                out.push_back(TRY(astring()));
            }
            TRY(expect(')'));
            return out;
        }

        // uid-set = (uniqueid / uid-range) *("," uid-set); uid-range = uniqueid ":" uniqueid
        Result<std::string> uid_set()
        {
            auto start = m_pos;
            do {
                if (m_pos != start)
                    ++m_pos;
                TRY(nz_number());
                if (peek() == ':') {
                    ++m_pos;
                    TRY(nz_number());
                }
            } while (peek() == ',');
            return std::string(m_in.substr(start, m_pos - start));
        }

        // *(SP capability) with at least one capability; capability = ("AUTH=" auth-type) / atom
        Result<std::vector<std::string>> capabilities()
        {
            std::vector<std::string> out;
            out.push_back(TRY(atom()));
            while (peek() == ' ') {
                ++m_pos;
                out.push_back(TRY(atom()));
            }
            return out;
        }

        // response-data = "*" SP (resp-cond-state / resp-cond-bye / mailbox-data /
        //                 message-data / capability-data) CRLF
        Result<Untagged> response_data()
        {
            if (is_digit(peek())) {
                auto sequence = TRY(number());
                TRY(sp());
                return numbered_data(sequence);
            }
            auto keyword = TRY(atom());
            auto name = text::upper_ascii(keyword);
            if (name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH")
                return Untagged { TRY(resp_text(TRY(status_of(name)))) };
            if (name == "CAPABILITY") {
                TRY(sp());
                return Untagged { Capability { TRY(capabilities()) } };
            }
            if (name == "LIST" || name == "LSUB") {
                TRY(sp());
                auto list = TRY(mailbox_list());
                list.lsub = name == "LSUB";
                return Untagged { std::move(list) };
            }
            if (name == "SEARCH")
                return Untagged { TRY(search()) };
            if (name == "STATUS") {
                TRY(sp());
                return Untagged { TRY(status_data()) };
            }
            if (name == "FLAGS") {
                TRY(sp());
                return Untagged { Flags { TRY(flag_list()) } };
            }
            return Untagged { TRY(other({}, std::move(name))) };
        }

        // message-data = nz-number SP ("EXPUNGE" / ("FETCH" SP msg-att)), and
        // mailbox-data's number SP "EXISTS" / number SP "RECENT"
        Result<Untagged> numbered_data(std::uint32_t number)
        {
            auto name = text::upper_ascii(TRY(atom()));
            if (name == "EXISTS")
                return Untagged { Exists { number } };
            if (name == "RECENT")
                return Untagged { Recent { number } };
            if ((name == "EXPUNGE" || name == "FETCH") && number == 0)
                return error("message sequence number 0");
            if (name == "EXPUNGE")
                return Untagged { Expunge { number } };
            if (name == "FETCH") {
                TRY(sp());
                auto fetch = TRY(msg_att());
                fetch.sequence = number;
                return Untagged { std::move(fetch) };
            }
            return Untagged { TRY(other(number, std::move(name))) };
        }

        // An answer of a kind this client has no form for; its rest is kept as sent.
        Result<Other> other(std::optional<std::uint32_t> number, std::string name)
        {
            Other out { number, std::move(name), {} };
            if (at_crlf())
                return out;
            TRY(sp());
            auto length = response_length(m_in.substr(m_pos));
            if (!length || !*length)
                return error("truncated response");
            auto end = m_pos + **length - 1;
            if (end > m_pos && m_in[end - 1] == '\r')
                --end;
            out.rest = std::string(m_in.substr(m_pos, end - m_pos));
            m_pos = end;
            return out;
        }

        // mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil) SP
        //                mailbox [SP mbox-list-extended]
        Result<MailboxList> mailbox_list()
        {
            MailboxList out;
            out.flags = TRY(flag_list());
            TRY(sp());
            if (at_nil()) {
                m_pos += 3;
            } else {
                auto delimiter = TRY(quoted_());
                if (delimiter.size() != 1)
                    return error("hierarchy delimiter must be one character");
                out.delimiter = std::move(delimiter);
            }
            TRY(sp());
            out.mailbox = TRY(mailbox());
            // RFC 5258 extended data: read for well-formedness, nothing in it is used.
            if (peek() == ' ') {
                ++m_pos;
                TRY(value());
            }
            return out;
        }

        // "SEARCH" *(SP nz-number); a trailing space before CRLF is tolerated, since
        // several servers send one.
        Result<Search> search()
        {
            Search out;
            while (peek() == ' ') {
                ++m_pos;
                if (at_crlf())
                    break;
                out.numbers.push_back(TRY(nz_number()));
            }
            return out;
        }

        // "STATUS" SP mailbox SP "(" [status-att SP number *(SP status-att SP number)] ")"
        Result<MailboxStatus> status_data()
        {
            MailboxStatus out;
            out.mailbox = TRY(mailbox());
            TRY(sp());
            TRY(expect('('));
            while (peek() != ')') {
                if (!out.items.empty())
                    TRY(sp());
                auto name = text::upper_ascii(TRY(atom()));
                TRY(sp());
                out.items.emplace_back(std::move(name), TRY(number64()));
            }
            ++m_pos;
            return out;
        }

        // msg-att = "(" (msg-att-dynamic / msg-att-static) *(SP (msg-att-dynamic /
        //           msg-att-static)) ")"
        Result<Fetch> msg_att()
        {
            Fetch out;
            TRY(expect('('));
            TRY(fetch_item(out));
            while (peek() == ' ') {
                ++m_pos;
                TRY(fetch_item(out));
            }
            TRY(expect(')'));
            return out;
        }

        Result<void> fetch_item(Fetch& out)
        {
            auto name = text::upper_ascii(TRY(
                run_of([](char c) { return c != '[' && c != '<' && is_atom_char(c); }, "item")));
            if ((name == "BODY" || name == "BODY.PEEK") && peek() == '[') {
                BodySection section;
                section.section = TRY(section_spec());
                if (peek() == '<') {
                    ++m_pos;
                    section.origin = TRY(number());
                    TRY(expect('>'));
                }
                TRY(sp());
                section.data = TRY(nstring());
                out.sections.push_back(std::move(section));
                return {};
            }
            TRY(sp());
            if (name == "UID")
                out.uid = TRY(nz_number());
            else if (name == "FLAGS")
                out.flags = TRY(flag_list());
            else if (name == "ENVELOPE")
                out.envelope = TRY(envelope());
            else if (name == "RFC822.SIZE")
                out.rfc822_size = TRY(number());
            else if (name == "INTERNALDATE")
                out.internal_date = TRY(quoted_());
            else
                out.other.emplace_back(std::move(name), TRY(value()));
            return {};
        }

        // The bracketed section (RFC 3501 section 9) as text; quoted header names may hold "]"
        Result<std::string> section_spec()
        {
            TRY(expect('['));
            auto start = m_pos;
            while (peek() != ']') {
                if (at_end() || at_crlf())
                    return error("unterminated section");
                if (peek() == '"')
                    TRY(quoted_());
                else
                    ++m_pos;
            }
            std::string out(m_in.substr(start, m_pos - start));
            ++m_pos;
            return out;
        }

        // envelope = "(" env-date SP env-subject SP env-from SP env-sender SP env-reply-to
        //            SP env-to SP env-cc SP env-bcc SP env-in-reply-to SP env-message-id ")"
        Result<Envelope> envelope()
        {
            Envelope out;
            TRY(expect('('));
            out.date = TRY(nstring());
            TRY(sp());
            out.subject = TRY(nstring());
            for (auto* list :
                { &out.from, &out.sender, &out.reply_to, &out.to, &out.cc, &out.bcc }) {
                TRY(sp());
                *list = TRY(address_list());
            }
            TRY(sp());
            out.in_reply_to = TRY(nstring());
            TRY(sp());
            out.message_id = TRY(nstring());
            TRY(expect(')'));
            return out;
        }

        // env-from = "(" 1*address ")" / nil; an empty list and spaces between the
        // addresses are taken too, as servers send both
        Result<std::vector<Address>> address_list()
        {
            std::vector<Address> out;
            if (at_nil()) {
                m_pos += 3;
                return out;
            }
            TRY(expect('('));
            while (peek() != ')') {
                if (!out.empty() && peek() == ' ')
                    ++m_pos;
                out.push_back(TRY(address()));
            }
            ++m_pos;
            return out;
        }

        // address = "(" addr-name SP addr-adl SP addr-mailbox SP addr-host ")"
        Result<Address> address()
        {
            Address out;
            TRY(expect('('));
            out.name = TRY(nstring());
            TRY(sp());
            out.adl = TRY(nstring());
            TRY(sp());
            out.mailbox = TRY(nstring());
            TRY(sp());
            out.host = TRY(nstring());
            TRY(expect(')'));
            return out;
        }
    };

}

Result<std::optional<std::size_t>> Framer::next(std::string_view buffer)
{
    // The response is held whole until it is complete: its text and its literals are
    // capped, a literal at its count, before any of its bytes is waited for.
    const auto text_fits = [&](std::size_t end) {
        if (end - m_literal_bytes <= limits::max_line)
            return true;
        m_fault = Fault::LineTooLong;
        return false;
    };
    while (m_line_start <= buffer.size()) {
        auto eol = buffer.find('\n', std::max(m_searched, m_line_start));
        if (eol == std::string_view::npos) {
            m_searched = buffer.size();
            if (!text_fits(buffer.size()))
                return fail("response text too long");
            return std::optional<std::size_t> {};
        }
        if (!text_fits(eol + 1))
            return fail("response text too long");
        auto count = literal_at_end(buffer.substr(m_line_start, eol - m_line_start));
        if (!count)
            return fail(std::move(count).error());
        if (!*count)
            return std::optional<std::size_t> { eol + 1 };
        if (**count > limits::max_message_size - m_literal_bytes) {
            m_fault = Fault::TooLarge;
            return fail("literals too large");
        }
        // The line goes on after the literal's bytes.
        m_literal_bytes += **count;
        m_line_start = eol + 1 + **count;
        m_searched = m_line_start;
    }
    return std::optional<std::size_t> {};
}

Result<std::optional<std::size_t>> response_length(std::string_view buffer)
{
    return Framer {}.next(buffer);
}

Result<Response> parse_response(std::string_view input, std::size_t& pos)
{
    Parser parser(input, pos);
    auto response = TRY(parser.response());
    pos = parser.position();
    return response;
}

Result<std::string> quoted_string(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        switch (c) {
        case '\r':
            return fail("Invalid character in input: '\\r'");
        case '\n':
            return fail("Invalid character in input: '\\n'");
        // RFC 3501 has no NUL in a quoted string, and servers may cut the line there.
        case '\0':
            return fail("Invalid character in input: '\\0'");
        case '"':
        case '\\':
            out.push_back('\\');
            break;
        default:
            break;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}
