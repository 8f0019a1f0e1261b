// Raw bytes as the body of a base64 and of a quoted-printable attachment: the size
// build_msg_full lists (for base64 counted without decoding, for quoted-printable after its
// trailing blanks went) must be the number of bytes attachment_from_raw hands out.
#include "core/message.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const accounts::Account account;
    for (const char* encoding : { "base64", "quoted-printable" }) {
        std::string raw = "Content-Type: application/octet-stream\r\n"
                          "Content-Transfer-Encoding: ";
        raw += encoding;
        raw += "\r\n\r\n";
        raw.append(reinterpret_cast<const char*>(data), size);
        std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
        auto full = message::build_msg_full(account, 1, bytes);
        auto attachment = message::attachment_from_raw(bytes, 0);
        if (!full || full->attachments.size() != 1 || !attachment
            || full->attachments[0].size != attachment->data.size())
            std::abort();
    }
    return 0;
}
