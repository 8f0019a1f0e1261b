// Strict decoding accepts exactly the encoder's output: whatever decodes must encode back
// to the same text, and nothing may crash on the way.
#include "core/base64.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = base64::decode(text);
    if (decoded && base64::encode(*decoded) != text)
        std::abort();
    return 0;
}
