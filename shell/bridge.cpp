/*
 * Makes the key, writes it into the page script, and checks and routes the calls that come back.
 * read_call turns a message into a Call only when it carries the same key that script_with_key
 * inserted; dispatch then offers the call to each command group in turn.
 */
#include "shell/bridge.h"

#include "core/json_reader.h"
#include "core/rng.h"

#include <openssl/crypto.h>

namespace bridge {

std::string make_key()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t byte : rng::bytes(32)) {
        // High half first, two digits a byte: 0xa7 becomes "a7".
        key.push_back(digits[byte >> 4]);
        key.push_back(digits[byte & 0xf]);
    }
    return key;
}

std::string script_with_key(std::string_view source, std::string_view key)
{
    std::string script;
    for (std::size_t at = 0;;) {
        std::size_t found = source.find(key_placeholder, at);
        // Without a further placeholder, found is npos and the oversized length is cut to the rest
        // of the source. The search goes on behind the placeholder in the source, so inserted keys
        // are not scanned.
        script.append(source.substr(at, found - at));
        if (found == std::string_view::npos)
            return script;
        script.append(key);
        at = found + key_placeholder.size();
    }
}

Result<Call> read_call(std::string_view text, std::string_view key)
{
    auto message = json_reader::parse_json_document(text);
    if (!message || !message->is_object())
        return fail("Aufruf unlesbar");
    auto given = message->find("key");
    // Compared in constant time: a page script could otherwise learn the key byte by byte
    // from the time a refusal takes.
    if (given == message->end() || !given->is_string()
        || given->get_ref<const std::string&>().size() != key.size()
        || CRYPTO_memcmp(given->get_ref<const std::string&>().data(), key.data(), key.size()) != 0)
        return fail("Aufruf ohne gültigen Schlüssel");
    auto command = message->find("cmd");
    if (command == message->end() || !command->is_string())
        return fail("Aufruf ohne Befehl");
    // The null stays when the message has no "args".
    Call call { command->get<std::string>(), nullptr };
    if (auto args = message->find("args"); args != message->end())
        call.args = std::move(*args);
    return call;
}

void dispatch(const std::shared_ptr<router::AppInner>& state, const Call& call,
    const Deliver& deliver, commands::Answer answer)
{
    // A true return means the group took the command, and the next is not asked. The answer is not
    // moved, as a later step may still need it.
    if (commands::handle(state, call.command, call.args, answer))
        return;
    if (commands::notification::handle(call.command, call.args, deliver, answer))
        return;
    answer(commands::Reply::failure(commands::not_found_text(call.command)));
}

}
