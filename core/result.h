#pragma once

// A value or the one error text that reaches the page. Spelled like
// std::expected<T, std::string> so it can become an alias of it later.

#include <cassert>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

struct Failure {
    std::string text;
};

/// The error form every fallible operation returns: `return fail("text");`.
inline Failure fail(std::string_view text) { return Failure { std::string(text) }; }
inline Failure fail(const char* text) { return Failure { std::string(text) }; }
/// Passes an error text on without copying it.
inline Failure fail(std::string&& text) { return Failure { std::move(text) }; }

template <class T> class [[nodiscard]] Result {
public:
    Result(const T& value)
        : m_value(value)
    {
    }
    Result(T&& value)
        : m_value(std::move(value))
    {
    }
    template <class U,
        class = std::enable_if_t<
            std::is_constructible_v<T,
                U&&> && !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Failure> && !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value)
        : m_value(T(std::forward<U>(value)))
    {
    }
    Result(Failure failure)
        : m_error(std::move(failure.text))
    {
    }

    bool has_value() const { return m_value.has_value(); }
    explicit operator bool() const { return has_value(); }

    // Reading the value of an error is a caller's fault: debug and sanitizer builds stop
    // there instead of reading an empty optional.
    T& value() & { return checked(); }
    const T& value() const& { return checked(); }
    T&& value() && { return std::move(checked()); }
    T& operator*() & { return checked(); }
    const T& operator*() const& { return checked(); }
    T&& operator*() && { return std::move(checked()); }
    T* operator->() { return &checked(); }
    const T* operator->() const { return &checked(); }

    const std::string& error() const& { return m_error; }
    std::string&& error() && { return std::move(m_error); }

private:
    T& checked()
    {
        assert(m_value.has_value() && "Result::value() on an error");
        return *m_value;
    }
    const T& checked() const
    {
        assert(m_value.has_value() && "Result::value() on an error");
        return *m_value;
    }

    std::optional<T> m_value;
    std::string m_error;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure)
        : m_failed(true)
        , m_error(std::move(failure.text))
    {
    }

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(!m_failed && "Result::value() on an error"); }

    const std::string& error() const& { return m_error; }
    std::string&& error() && { return std::move(m_error); }

private:
    bool m_failed = false;
    std::string m_error;
};

/// The error text of the exception being handled. Every core operation ends in a catch-all
/// that returns it (a function-try-block): the router runs operations on worker threads,
/// where an escaping exception would end the program. Call it only inside a handler.
inline Failure failure_of_exception() noexcept
{
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            return fail("Nicht genug Arbeitsspeicher");
        } catch (const std::length_error&) {
            return fail("Nicht genug Arbeitsspeicher");
        } catch (const std::exception& error) {
            return fail(std::string("Interner Fehler: ") + error.what());
        } catch (...) {
            return fail("Interner Fehler");
        }
    } catch (...) {
        // Even the text could not be made: a short one needs no allocation.
        return fail("Kein Speicher");
    }
}

/// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                                  \
    __extension__({                                                                                \
        auto&& try_result_ = (expr);                                                               \
        if (!try_result_)                                                                          \
            return ::fail(std::move(try_result_).error());                                         \
        std::move(try_result_).value();                                                            \
    })
