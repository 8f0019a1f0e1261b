#pragma once

// Buffers for secret key material: every block is wiped before its memory goes back, also
// the old block a growing vector leaves behind.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wiping {

template <class T> struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <class U> Allocator(const Allocator<U>&) { }
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* memory, std::size_t n)
    {
        OPENSSL_cleanse(memory, n * sizeof(T));
        std::allocator<T>().deallocate(memory, n);
    }
    template <class U> bool operator==(const Allocator<U>&) const { return true; }
};

using Bytes = std::vector<std::uint8_t, Allocator<std::uint8_t>>;

}
