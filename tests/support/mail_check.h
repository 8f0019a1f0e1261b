#pragma once

// Checks of the mail we build, shared by the builder's and the SMTP client's tests: what
// GMime reads from a message (the builder must agree with a real parser rather than with
// itself) and the line form that keeps any text from starting a header of its own.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mail_check {

struct ParsedMailbox {
    std::string name;
    std::string address;
    bool operator==(const ParsedMailbox&) const = default;
    friend void PrintTo(const ParsedMailbox& mailbox, std::ostream* out)
    {
        *out << '"' << mailbox.name << "\" <" << mailbox.address << ">";
    }
};

struct ParsedPart {
    std::string mime_type;
    std::string charset;
    std::string encoding;
    std::string disposition;
    std::string filename;
    std::string content;
};

struct Parsed {
    /// The header field names in the order of the text.
    std::vector<std::string> header_names;
    std::string subject;
    std::vector<ParsedMailbox> from, to, cc, bcc;
    std::int64_t date = 0;
    std::string mime_type;
    std::string boundary;
    /// The leaf parts of the body, the text first.
    std::vector<ParsedPart> parts;
};

/// The message as GMime reads it; empty when GMime reads no message.
Parsed parse_with_gmime(const std::string& message);

/// The text with each CR LF, bare CR and bare LF turned into CR LF.
std::string normalized(std::string_view text);

/// Every line break is CR LF, no header line is longer than 78 characters, and every
/// header line is either a field or a continuation (a test failure otherwise).
void expect_well_formed(const std::string& message);

/// The header lines of the message, the blank line after them left out.
std::string header_block(const std::string& message);

}
