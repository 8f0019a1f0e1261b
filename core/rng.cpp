#include "core/rng.h"

#include <climits>
#include <cstdlib>
#include <openssl/rand.h>

namespace rng {

void fill(std::span<std::uint8_t> out)
{
    // A salt or nonce that is not random breaks every guarantee of the vault, so a
    // failing generator is fatal rather than an error to pass on.
    while (!out.empty()) {
        const std::size_t chunk = out.size() > INT_MAX ? INT_MAX : out.size();
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1)
            std::abort();
        out = out.subspan(chunk);
    }
}

std::vector<std::uint8_t> bytes(std::size_t n)
{
    std::vector<std::uint8_t> out(n);
    fill(out);
    return out;
}

}
