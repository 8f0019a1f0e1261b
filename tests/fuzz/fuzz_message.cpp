// Raw bytes in: building the message must not crash, every text it gives must be valid
// UTF-8, and attachment_from_raw must hand out exactly the attachments listed.
#include "core/message.h"
#include "tests/support/icu_utf8.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

void require_utf8(std::string_view text)
{
    if (!icu_utf8::is_valid(text))
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> raw(data, size);
    static const accounts::Account account;
    auto full = message::build_msg_full(account, 7, raw);
    if (!full) {
        if (message::attachment_from_raw(raw, 0).has_value())
            std::abort();
        return 0;
    }
    for (const std::string* text : { &full->from, &full->to, &full->recipients, &full->subject,
             &full->date, &full->body, &full->html })
        require_utf8(*text);
    for (std::size_t i = 0; i < full->attachments.size(); ++i) {
        const message::Attachment& listed = full->attachments[i];
        require_utf8(listed.name);
        require_utf8(listed.content_type);
        auto attachment = message::attachment_from_raw(raw, i);
        if (!attachment || attachment->name != listed.name
            || attachment->content_type != listed.content_type
            || attachment->data.size() != listed.size)
            std::abort();
    }
    if (message::attachment_from_raw(raw, full->attachments.size()).has_value())
        std::abort();
    return 0;
}
