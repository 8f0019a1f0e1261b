// Raw bytes as the body of a base64 attachment: the size build_msg_full lists, counted
// without decoding, must be the number of bytes GMime decodes for attachment_from_raw.
#include "core/message.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string raw = "Content-Type: application/octet-stream\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n";
    raw.append(reinterpret_cast<const char*>(data), size);
    std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    static const accounts::Account account;
    auto full = message::build_msg_full(account, 1, bytes);
    auto attachment = message::attachment_from_raw(bytes, 0);
    if (!full || full->attachments.size() != 1 || !attachment
        || full->attachments[0].size != attachment->data.size())
        std::abort();
    return 0;
}
