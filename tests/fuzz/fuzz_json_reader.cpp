// Arbitrary bytes through the record readers and the JSON value reader: nothing may crash,
// and whatever reads must write out and read back to the same value and the same text.
#include "core/accounts.h"
#include "core/json_reader.h"
#include "core/vault.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class T> void check_record(std::string_view text)
{
    auto read = json_record::read_document<T>(text);
    if (!read)
        return;
    const std::string written = json_record::to_text(*read);
    auto back = json_record::read_document<T>(written);
    if (!back || !(*back == *read) || json_record::to_text(*back) != written)
        std::abort();
}

void check_payload(std::string_view text)
{
    auto payload = accounts::read_payload(text);
    if (!payload)
        return;
    const accounts::Store store { {}, payload->accounts, payload->calendars, payload->contacts };
    const std::string written = accounts::write_payload(store);
    auto back = accounts::read_payload(written);
    if (!back || !(*back == *payload) || back->accounts != store.accounts)
        std::abort();
}

void check_value(std::string_view text)
{
    auto value = json_reader::parse_json_document(text);
    json_reader::Reader skipper(text);
    const bool skipped = skipper.skip_value() && skipper.finish();
    if (!value)
        return;
    if (!skipped)
        std::abort();
    // The reader admits only valid UTF-8, so dumping cannot throw.
    const std::string dumped = value->dump();
    auto back = json_reader::parse_json_document(dumped);
    if (!back || *back != *value)
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_record<accounts::Account>(text);
    check_record<accounts::StoreFile>(text);
    check_record<vault::Sealed>(text);
    check_record<accounts::Contact>(text);
    check_record<accounts::Calendar>(text);
    check_payload(text);
    check_value(text);
    return 0;
}
