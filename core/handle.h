#pragma once

// Sole ownership of a C library's object, released by that library's own function when the
// owner goes: `Handle<CURL, curl_easy_cleanup> curl(curl_easy_init());`. A null handle
// releases nothing, so a failed constructor call needs no check before the owner takes it.

#include <memory>

/// Calls `release` on a non-null pointer; stateless, so a Handle is one pointer in size.
template <auto release> struct Release {
    template <class T> void operator()(T* object) const { release(object); }
};

template <class T, auto release> using Handle = std::unique_ptr<T, Release<release>>;
