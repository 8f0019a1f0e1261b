#include "support/mail_check.h"

#include "core/gmime_init.h"
#include "core/handle.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

namespace mail_check {

namespace {

    template <class T> using GPtr = Handle<T, g_object_unref>;
    template <class T> GPtr<T> own(T* object) { return GPtr<T>(object); }

    std::vector<ParsedMailbox> mailboxes(InternetAddressList* list)
    {
        std::vector<ParsedMailbox> out;
        for (int i = 0; list && i < internet_address_list_length(list); ++i) {
            InternetAddress* address = internet_address_list_get_address(list, i);
            const char* name = internet_address_get_name(address);
            const char* addr = INTERNET_ADDRESS_IS_MAILBOX(address)
                ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))
                : "";
            out.push_back({ name ? name : "", addr ? addr : "" });
        }
        return out;
    }

    std::string mime_type_of(GMimeObject* object)
    {
        const Handle<char, g_free> type(
            g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
        return type.get();
    }

    ParsedPart read_part(GMimePart* part)
    {
        ParsedPart out;
        out.mime_type = mime_type_of(GMIME_OBJECT(part));
        const char* charset = g_mime_content_type_get_parameter(
            g_mime_object_get_content_type(GMIME_OBJECT(part)), "charset");
        out.charset = charset ? charset : "";
        out.encoding = g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(part));
        const char* disposition = g_mime_object_get_disposition(GMIME_OBJECT(part));
        out.disposition = disposition ? disposition : "";
        const char* filename = g_mime_part_get_filename(part);
        out.filename = filename ? filename : "";
        auto stream = own(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), stream.get());
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
        out.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
        return out;
    }

}

Parsed parse_with_gmime(const std::string& message)
{
    gmime_init::ensure();
    auto stream = own(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
    auto parser = own(g_mime_parser_new_with_stream(stream.get()));
    auto parsed = own(g_mime_parser_construct_message(parser.get(), nullptr));
    Parsed out;
    if (!parsed)
        return out;
    GMimeMessage* msg = parsed.get();
    // GMime files the Content-* fields under the body part, so the order comes from the text.
    for (std::size_t start = 0; start < message.size() && message.compare(start, 2, "\r\n") != 0;
         start = message.find("\r\n", start) + 2) {
        if (message[start] != ' ' && message[start] != '\t')
            out.header_names.push_back(message.substr(start, message.find(':', start) - start));
    }
    const char* subject = g_mime_message_get_subject(msg);
    out.subject = subject ? subject : "";
    out.from = mailboxes(g_mime_message_get_from(msg));
    out.to = mailboxes(g_mime_message_get_to(msg));
    out.cc = mailboxes(g_mime_message_get_cc(msg));
    out.bcc = mailboxes(g_mime_message_get_bcc(msg));
    if (GDateTime* date = g_mime_message_get_date(msg))
        out.date = g_date_time_to_unix(date);
    GMimeObject* body = g_mime_message_get_mime_part(msg);
    out.mime_type = mime_type_of(body);
    if (GMIME_IS_MULTIPART(body)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(body);
        out.boundary = g_mime_multipart_get_boundary(multipart);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            GMimeObject* part = g_mime_multipart_get_part(multipart, i);
            if (GMIME_IS_PART(part))
                out.parts.push_back(read_part(GMIME_PART(part)));
        }
    } else if (GMIME_IS_PART(body)) {
        out.parts.push_back(read_part(GMIME_PART(body)));
    }
    return out;
}

std::string normalized(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

void expect_well_formed(const std::string& message)
{
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r') {
            ASSERT_TRUE(i + 1 < message.size() && message[i + 1] == '\n') << "bare CR at " << i;
        }
        if (message[i] == '\n') {
            ASSERT_TRUE(i > 0 && message[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    std::size_t end = message.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::size_t start = 0;
    while (start < end + 2) {
        std::size_t line_end = message.find("\r\n", start);
        std::string line = message.substr(start, line_end - start);
        EXPECT_LE(line.size(), 78u) << line;
        for (unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(c) << " in " << line;
        start = line_end + 2;
    }
}

std::string header_block(const std::string& message)
{
    return message.substr(0, message.find("\r\n\r\n") + 2);
}

}
