// Frames the input as a server byte stream and parses every complete response; the
// framing must not depend on where the reads split the stream.
#include "core/imap_parser.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)imap_parser::quoted_string(input);

    std::size_t start = 0;
    while (start < input.size()) {
        auto rest = input.substr(start);
        auto length = imap_parser::response_length(rest);
        if (!length || !*length)
            break;
        // The same stream read in two pieces frames to the same end.
        imap_parser::Framer framer;
        auto half = framer.next(rest.substr(0, **length / 2));
        auto again = framer.next(rest);
        if (!half || (*half && **half != **length) || !again || !*again || **again != **length)
            std::abort();

        std::size_t pos = 0;
        auto response = imap_parser::parse_response(rest.substr(0, **length), pos);
        if (response && pos != **length)
            std::abort();
        start += **length;
    }
    return 0;
}
