// Whatever the user typed (recipient, label, subject, file name, media type, text), the built
// message has CR LF line ends only, and its header blocks hold only fields of the fixed set
// and their continuation lines: no text can end a header early or add one.
#include "core/mail_builder.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The header block starting at `start` up to its blank line; each line a continuation or a
// field named with one of `names`.
void check_header_block(
    std::string_view message, std::size_t start, const std::vector<std::string_view>& names)
{
    std::size_t end = message.find("\r\n\r\n", start);
    require(end != std::string_view::npos);
    while (start < end + 2) {
        std::size_t line_end = message.find("\r\n", start);
        std::string_view line = message.substr(start, line_end - start);
        for (unsigned char c : line)
            require(c >= 0x20 && c < 0x7f);
        bool known = !line.empty() && line.front() == ' ';
        for (std::string_view name : names)
            known = known
                || (line.substr(0, name.size()) == name && line.size() > name.size()
                    && line[name.size()] == ':');
        require(known);
        start = line_end + 2;
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> fields(6);
    std::size_t field = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && field + 1 < fields.size())
            ++field;
        else
            fields[field] += char(data[i]);
    }
    using namespace smtp_client;
    Composed message;
    message.from = { fields[1], { "anna", "example.com" } };
    if (Result<Mailbox> to = parse_mailbox(fields[0])) {
        for (unsigned char c : to->address.text())
            require(c >= 0x20 && c < 0x7f);
        message.to = *to;
        message.cc = { *to, *to };
    } else {
        message.to = Mailbox { std::nullopt, { "bob", "example.org" } };
    }
    message.subject = fields[2];
    message.text = fields[5];
    if (!fields[3].empty() || !fields[4].empty())
        message.attachments = { { fields[3], fields[4], { 1, 2, 3 } } };

    for (Form form : { Form::Sent, Form::Draft }) {
        std::string built = build_message(message, form, std::chrono::system_clock::from_time_t(0));
        for (std::size_t i = 0; i < built.size(); ++i) {
            if (built[i] == '\r')
                require(i + 1 < built.size() && built[i + 1] == '\n');
            if (built[i] == '\n')
                require(i > 0 && built[i - 1] == '\r');
        }
        check_header_block(built, 0,
            { "From", "To", "Subject", "Cc", "MIME-Version", "Date", "Content-Type",
                "Content-Transfer-Encoding" });
        if (form == Form::Draft || message.attachments.empty())
            continue;
        std::size_t at = built.find("boundary=");
        require(at != std::string::npos);
        std::string delimiter = "\r\n--" + built.substr(at + 9, 40) + "\r\n";
        for (std::size_t part = built.find(delimiter); part != std::string::npos;
             part = built.find(delimiter, part + 1))
            check_header_block(built, part + delimiter.size(),
                { "Content-Type", "Content-Transfer-Encoding", "Content-Disposition" });
    }
    return 0;
}
