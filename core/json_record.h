#pragma once

// Records described once as a table of fields, and the reading, writing and JSON value
// conversion that the table drives. A record type R becomes usable by specialising
// `json_record::Record<R>` after R's definition:
//
//     template <> struct json_record::Record<accounts::HostPort> {
//         static constexpr std::string_view name = "HostPort";
//         static constexpr auto fields = std::make_tuple(
//             json_record::required("host", &accounts::HostPort::host),
//             json_record::defaulted("port", &accounts::HostPort::port));
//     };
//
// Field types: std::string (text), bool, unsigned integers (u8 … u64, range-checked),
// std::optional<T> (null or absent is nothing), std::vector<T> (a JSON array) and other
// described records (object or array form, nested).

#include "core/json_reader.h"
#include "core/result.h"

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace json_record {

/// One field of a record: its JSON key, the member it fills, and what it takes when the
/// key is absent (reading fails for a required field; otherwise `absent()` or T{}).
template <class R, class T> struct Field {
    using Owner = R;
    using Type = T;
    std::string_view key;
    T R::*member;
    bool required;
    T (*absent)();

    T absent_value() const { return absent ? absent() : T {}; }
};

/// A field whose key must be present.
template <class R, class T> constexpr Field<R, T> required(std::string_view key, T R::*member)
{
    return { key, member, true, nullptr };
}

/// A field that takes `absent()` (or T{} without it) when its key is absent.
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member, T (*absent)() = nullptr)
{
    return { key, member, false, absent };
}

/// Specialised for every record: `name` (as in "struct <name>") and the tuple `fields` in
/// declared order, which is the written key order and the order of the array form.
template <class R> struct Record;

template <class R>
concept Described = requires
{
    Record<R>::name;
    Record<R>::fields;
};

template <Described R>
inline constexpr std::size_t field_count
    = std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;

/// Calls f(index, field) for every field in declared order until f returns true; returns
/// whether it did. `index` is a std::integral_constant.
template <Described R, class F> constexpr bool any_field(F&& f)
{
    return [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        return (
            f(std::integral_constant<std::size_t, I> {}, std::get<I>(Record<R>::fields)) || ...);
    }
    (std::make_index_sequence<field_count<R>> {});
}

/// Calls f(index, field) for every field in declared order.
template <Described R, class F> constexpr void for_each_field(F&& f)
{
    any_field<R>([&](auto index, const auto& field) {
        f(index, field);
        return false;
    });
}

/// How one type is read from JSON text, written to it and turned into a JSON value.
template <class T> struct Codec;

template <> struct Codec<std::string> {
    static Result<void> read(json_reader::Reader& reader, std::string& out)
    {
        out = TRY(reader.read_text());
        return {};
    }
    static void write(std::string& out, const std::string& value)
    {
        json_reader::write_string(out, value);
    }
    static nlohmann::json to_json(const std::string& value) { return value; }
};

template <> struct Codec<bool> {
    static Result<void> read(json_reader::Reader& reader, bool& out)
    {
        out = TRY(reader.read_boolean());
        return {};
    }
    static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
    static nlohmann::json to_json(bool value) { return value; }
};

template <std::unsigned_integral U>
requires(!std::same_as<U, bool>) struct Codec<U> {
    static constexpr std::string_view type_name = sizeof(U) == 1 ? "u8"
        : sizeof(U) == 2                                         ? "u16"
        : sizeof(U) == 4                                         ? "u32"
                                                                 : "u64";
    static Result<void> read(json_reader::Reader& reader, U& out)
    {
        out = static_cast<U>(TRY(reader.read_unsigned(std::numeric_limits<U>::max(), type_name)));
        return {};
    }
    static void write(std::string& out, U value)
    {
        char buffer[24];
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    }
    static nlohmann::json to_json(U value) { return value; }
};

template <class T> struct Codec<std::optional<T>> {
    static Result<void> read(json_reader::Reader& reader, std::optional<T>& out)
    {
        if (TRY(reader.read_null())) {
            out.reset();
            return {};
        }
        T value {};
        TRY(Codec<T>::read(reader, value));
        out = std::move(value);
        return {};
    }
    static void write(std::string& out, const std::optional<T>& value)
    {
        if (value)
            Codec<T>::write(out, *value);
        else
            out += "null";
    }
    static nlohmann::json to_json(const std::optional<T>& value)
    {
        return value ? Codec<T>::to_json(*value) : nlohmann::json(nullptr);
    }
};

template <class T> struct Codec<std::vector<T>> {
    static Result<void> read(json_reader::Reader& reader, std::vector<T>& out)
    {
        TRY(reader.begin_list());
        out.clear();
        for (std::size_t index = 0; TRY(reader.next_element(index)); ++index) {
            T element {};
            TRY(Codec<T>::read(reader, element));
            out.push_back(std::move(element));
        }
        return {};
    }
    static void write(std::string& out, const std::vector<T>& value)
    {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out += ',';
            Codec<T>::write(out, value[i]);
        }
        out += ']';
    }
    static nlohmann::json to_json(const std::vector<T>& value)
    {
        nlohmann::json array = nlohmann::json::array();
        for (const T& element : value)
            array.push_back(Codec<T>::to_json(element));
        return array;
    }
};

template <class F> using FieldType = typename std::decay_t<F>::Type;

template <Described R> struct Codec<R> {
    static Result<void> read(json_reader::Reader& reader, R& out)
    {
        const json_reader::Form form = TRY(reader.begin_record(Record<R>::name));
        if (form == json_reader::Form::Object)
            return read_object(reader, out);
        return read_array(reader, out);
    }

    // A compact object with every field, in declared order.
    static void write(std::string& out, const R& value)
    {
        out += '{';
        for_each_field<R>([&](auto index, const auto& field) {
            if (index > 0)
                out += ',';
            json_reader::write_string(out, field.key);
            out += ':';
            Codec<FieldType<decltype(field)>>::write(out, value.*field.member);
        });
        out += '}';
    }

    // An object with every field; its keys come out in ascending order when written.
    static nlohmann::json to_json(const R& value)
    {
        nlohmann::json object = nlohmann::json::object();
        for_each_field<R>([&](auto, const auto& field) {
            object[std::string(field.key)]
                = Codec<FieldType<decltype(field)>>::to_json(value.*field.member);
        });
        return object;
    }

private:
    static Result<void> read_object(json_reader::Reader& reader, R& out)
    {
        std::array<bool, field_count<R>> seen {};
        for (std::size_t index = 0;; ++index) {
            const std::optional<std::string_view> key = TRY(reader.next_member(index));
            if (!key)
                break;
            Result<void> status;
            const bool known = any_field<R>([&](auto i, const auto& field) {
                if (field.key != *key)
                    return false;
                if (seen[i])
                    status = reader.duplicate_field(field.key);
                else
                    status = Codec<FieldType<decltype(field)>>::read(reader, out.*field.member);
                seen[i] = true;
                return true;
            });
            if (!status)
                return status;
            if (!known)
                TRY(reader.skip_value());
        }
        Result<void> status;
        any_field<R>([&](auto i, const auto& field) {
            if (seen[i])
                return false;
            if (field.required) {
                status = reader.missing_field(field.key);
                return true;
            }
            out.*field.member = field.absent_value();
            return false;
        });
        return status;
    }

    static Result<void> read_array(json_reader::Reader& reader, R& out)
    {
        bool ended = false;
        Result<void> status;
        any_field<R>([&](auto i, const auto& field) {
            if (!ended) {
                auto more = reader.next_element(i);
                if (!more) {
                    status = fail(std::move(more).error());
                    return true;
                }
                if (*more) {
                    status = Codec<FieldType<decltype(field)>>::read(reader, out.*field.member);
                    return !status;
                }
                ended = true;
            }
            if (field.required) {
                status = reader.invalid_length(i, Record<R>::name, field_count<R>);
                return true;
            }
            out.*field.member = field.absent_value();
            return false;
        });
        if (!status)
            return status;
        if (!ended)
            TRY(reader.end_array());
        return {};
    }
};

/// Reads one value of T at the reader's position (a record, nested records included).
template <class T> Result<T> read(json_reader::Reader& reader)
{
    T value {};
    TRY(Codec<T>::read(reader, value));
    return value;
}

/// Reads a whole document that is one value of T; only white space may follow it.
template <class T> Result<T> read_document(std::string_view text)
{
    json_reader::Reader reader(text);
    T value = TRY(read<T>(reader));
    TRY(reader.finish());
    return value;
}

/// Appends the compact JSON text of `value` (records in declared key order).
template <class T> void write(std::string& out, const T& value) { Codec<T>::write(out, value); }

/// The compact JSON text of `value`.
template <class T> std::string to_text(const T& value)
{
    std::string out;
    write(out, value);
    return out;
}

/// The JSON value form of `value`: every field under its key, nothing as null.
template <class T> nlohmann::json to_json(const T& value) { return Codec<T>::to_json(value); }

}
