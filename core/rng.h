#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rng {

/// Fills the buffer from the operating system's cryptographically secure source
/// (OpenSSL's DRBG, thread-safe). Aborts only if the system has no entropy at all.
void fill(std::span<std::uint8_t> out);

/// `n` fresh random bytes.
std::vector<std::uint8_t> bytes(std::size_t n);

}
