#pragma once

// Records described once as a table of fields, and the reading, writing and JSON value
// conversions (both ways) that the table drives. A record type R becomes usable by specialising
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

/// How one type is read from JSON text, written to it, turned into a JSON value and
/// converted back from one. Conversion failures carry the reader's texts without a position.
template <class T> struct Codec;

/// The "invalid type" failure of a value converted as `expected`.
inline Failure wrong_type(const nlohmann::json& found, std::string_view expected)
{
    return fail(json_reader::invalid_type_text(json_reader::describe_value(found), expected));
}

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
    static Result<void> from_json(const nlohmann::json& value, std::string& out)
    {
        if (!value.is_string())
            return wrong_type(value, "a string");
        out = value.get_ref<const std::string&>();
        return {};
    }
};

template <> struct Codec<bool> {
    static Result<void> read(json_reader::Reader& reader, bool& out)
    {
        out = TRY(reader.read_boolean());
        return {};
    }
    static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
    static nlohmann::json to_json(bool value) { return value; }
    static Result<void> from_json(const nlohmann::json& value, bool& out)
    {
        if (!value.is_boolean())
            return wrong_type(value, "a boolean");
        out = value.get<bool>();
        return {};
    }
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
    static Result<void> from_json(const nlohmann::json& value, U& out)
    {
        // A value built in code may hold a non-negative integer as a signed one.
        if (!value.is_number_integer())
            return wrong_type(value, type_name);
        const bool in_range = value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= std::numeric_limits<U>::max()
            : value.get<std::int64_t>() >= 0
                && static_cast<std::uint64_t>(value.get<std::int64_t>())
                    <= std::numeric_limits<U>::max();
        if (!in_range)
            return fail("invalid value: " + json_reader::describe_value(value) + ", expected "
                + std::string(type_name));
        out = value.is_number_unsigned() ? static_cast<U>(value.get<std::uint64_t>())
                                         : static_cast<U>(value.get<std::int64_t>());
        return {};
    }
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
    static Result<void> from_json(const nlohmann::json& value, std::optional<T>& out)
    {
        if (value.is_null()) {
            out.reset();
            return {};
        }
        T converted {};
        TRY(Codec<T>::from_json(value, converted));
        out = std::move(converted);
        return {};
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
    static Result<void> from_json(const nlohmann::json& value, std::vector<T>& out)
    {
        if (!value.is_array())
            return wrong_type(value, "a sequence");
        std::vector<T> converted;
        converted.reserve(value.size());
        for (const nlohmann::json& element : value) {
            T item {};
            TRY(Codec<T>::from_json(element, item));
            converted.push_back(std::move(item));
        }
        out = std::move(converted);
        return {};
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

    // The same rules as reading the text form, from a value: object or array form, unknown
    // keys ignored. A value object holds each key once, so no key can be a duplicate.
    static Result<void> from_json(const nlohmann::json& value, R& out)
    {
        if (value.is_object())
            return object_from_json(value, out);
        if (value.is_array())
            return array_from_json(value, out);
        return wrong_type(value, "struct " + std::string(Record<R>::name));
    }

private:
    using Seen = std::array<bool, field_count<R>>;

    struct Missing {
        std::size_t index;
        std::string_view key;
    };

    // Gives every field not seen its value for absence; the first required one among them
    // (declared order) is returned instead, and the fields after it stay untouched.
    static std::optional<Missing> fill_absent(const Seen& seen, R& out)
    {
        std::optional<Missing> missing;
        any_field<R>([&](auto i, const auto& field) {
            if (seen[i])
                return false;
            if (field.required) {
                missing = Missing { i, field.key };
                return true;
            }
            out.*field.member = field.absent_value();
            return false;
        });
        return missing;
    }

    static Result<void> object_from_json(const nlohmann::json& value, R& out)
    {
        Seen seen {};
        for (auto member = value.begin(); member != value.end(); ++member) {
            Result<void> status;
            any_field<R>([&](auto i, const auto& field) {
                if (field.key != member.key())
                    return false;
                seen[i] = true;
                status = Codec<FieldType<decltype(field)>>::from_json(*member, out.*field.member);
                return true;
            });
            if (!status)
                return status;
        }
        if (const auto missing = fill_absent(seen, out))
            return fail(json_reader::missing_field_text(missing->key));
        return {};
    }

    static Result<void> array_from_json(const nlohmann::json& value, R& out)
    {
        Seen seen {};
        Result<void> status;
        any_field<R>([&](auto i, const auto& field) {
            if (i >= value.size())
                return true;
            seen[i] = true;
            status = Codec<FieldType<decltype(field)>>::from_json(
                value[static_cast<std::size_t>(i)], out.*field.member);
            return !status;
        });
        if (!status)
            return status;
        if (value.size() > field_count<R>)
            return fail(
                json_reader::invalid_length_text(value.size(), Record<R>::name, field_count<R>));
        // As in the text form, the length named is the position of the first missing field.
        if (const auto missing = fill_absent(seen, out))
            return fail(
                json_reader::invalid_length_text(missing->index, Record<R>::name, field_count<R>));
        return {};
    }

    static Result<void> read_object(json_reader::Reader& reader, R& out)
    {
        Seen seen {};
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
        if (const auto missing = fill_absent(seen, out))
            return reader.missing_field(missing->key);
        return {};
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

/// A value of T converted from its JSON value form (object or array form for records);
/// fails with the first fault's text, without a position.
template <class T> Result<T> from_json(const nlohmann::json& value)
{
    T converted {};
    TRY(Codec<T>::from_json(value, converted));
    return converted;
}

}
