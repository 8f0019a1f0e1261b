// Arbitrary input read as armor (written back, it must read as the same block), as an
// armored message for a fixed secret key, and as raw packets of a message, a recipient's
// public key and a secret key. The first byte picks the use; nothing may crash.
#include "core/pgp.h"
#include "core/pgp_armor.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view secret_key = R"(-----BEGIN PGP PRIVATE KEY BLOCK-----

xVgEaylzPBYJKwYBBAHaRw8BAQdAcMu6vyIAcIKJQKCu+gwXpDDMNVgBF5wUTw8E
2wvEDZQAAQC5jjqXvaMXxvH55FFl6gmF+crq1GzC7x7We06Zl5B39BPYzRdGdXp6
IDxmdXp6QGV4YW1wbGUub3JnPsJ7BBMWCAAjFiEE/9atkrd6v+LDdNn0dMjxkEbY
tioFAmspczwCGwMCHgEACgkQdMjxkEbYtipxSQD/UNza6IbpmmFfSKW48AdmLBmP
sAwks/nyddplTjzP4zkA/AnpbXlWF/y62zwuUo/kauvEQJcWZHN5VwVNOEbsxv8D
x10EaylzPBIKKwYBBAGXVQEFAQEHQAKEt7PgfPknIz18iM15I4OCwfWmLuMrclkB
h/PurE0pAwEIBwAA/2G0LtkID2g7gq49d72THRXvscyJG55T7bsTBxGP3csID07C
eAQYFggAIBYhBP/WrZK3er/iw3TZ9HTI8ZBG2LYqBQJrKXM8AhsMAAoJEHTI8ZBG
2LYqvgkA/RP9k3IeSJfd7P7Y3+tDsSznmLsl61ABP2U0yfZ1OVKZAP0fcRR5Nscu
LRFO7R5WEjGzHWPXmdiHJA8wiRsgeqQUAQ==
=iKgd
-----END PGP PRIVATE KEY BLOCK-----
)";

// "fuzz", encrypted for secret_key.
constexpr std::string_view message = R"(-----BEGIN PGP MESSAGE-----

wV4D+XK7o+3ISaASAQdAxxAa8BuLwTEMOjiMaHb+37bv+UUskKQ0ZFJUiZWBbicw
dWs+UCnjinCL/2lAQLR07+MORJyepWmvjT2fnZvq0JXdIfdJDc0gwtBVdJTV/e28
0j0B1cce9hW/ZHYXjrE0MglzZbt1xa+FqoNkgaQwv/HqKS53YBL0ZQYcLd8Nsgx8
o8nDffmkv1PfDwKsvm6U
=uSGO
-----END PGP MESSAGE-----
)";

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::uint8_t> packets(data + 1, data + size);
    switch (data[0] % 4) {
    case 0: {
        const auto block = pgp::read_armor(text);
        if (block) {
            const auto again = pgp::read_armor(pgp::write_armor(block->label, block->data));
            if (!again || again->label != block->label || again->data != block->data)
                std::abort();
        }
        (void)pgp::decrypt(text, secret_key);
        break;
    }
    case 1:
        (void)pgp::decrypt(pgp::write_armor("PGP MESSAGE", packets), secret_key);
        break;
    case 2: {
        const std::vector<std::string> keys { pgp::write_armor("PGP PUBLIC KEY BLOCK", packets) };
        (void)pgp::encrypt_for("fuzz", keys);
        break;
    }
    default:
        (void)pgp::decrypt(message, pgp::write_armor("PGP PRIVATE KEY BLOCK", packets));
    }
    return 0;
}
