// Reading one JSON argument into a handler's parameter type, with the reason texts the
// page shows when the value does not fit.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include "core/json.h"

#include "core/result.h"

namespace command {

// Fallback for a type that none of the specialisations below takes. The specialisations call each
// other through `ArgCodec<T>::read`, so a nested type such as an optional list of integers is read
// layer by layer, and the innermost reason text comes out unchanged.
template <class T>
struct ArgCodec {
    // Records: whatever from_json accepts. Records with a stricter reader specialise this.
    static Result<T> read(const core::Json& v) {
        try {
            // The JSON library reports a bad conversion by throwing. The exception ends here and
            // becomes a refusal, so a caller has just the Result to check.
            return v.get<T>();
        } catch (const core::Json::exception& e) {
            return fail(core::strip_json_exception_prefix(e.what()));
        }
    }
};

template <class T>
inline constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else return "u64";
}

// `bool` counts as an integral type in C++, so the constraint leaves it out and JSON `true` is not
// read as a number. A fractional number is refused too, even 3.0, because only the JSON integer
// kinds are accepted.
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ArgCodec<T> {
    static Result<T> read(const core::Json& v) {
        const auto expected = integer_name<T>();
        // Unsigned comes first because the library also calls an unsigned value an integer, and
        // one above the int64 maximum would be misread by the signed branch. For `uint8_t`, 300
        // exceeds 255 and answers "invalid value: integer `300`, expected u8".
        if (v.is_number_unsigned()) {
            const auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return fail(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const auto i = v.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                // The sign is tested before the cast. For a 64-bit unsigned target, -1 cast to
                // uint64_t equals the maximum, so the second comparison alone would let it
                // through.
                if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return fail(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
            } else {
                if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<int64_t>(std::numeric_limits<T>::max()))
                    return fail(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
            }
            return static_cast<T>(i);
        }
        return fail(fmt::format("invalid type: {}, expected {}", core::describe_json_value(v), expected));
    }
};

template <class T>
    requires std::is_floating_point_v<T>
struct ArgCodec<T> {
    static Result<T> read(const core::Json& v) {
        // Integers are accepted as well as fractions. The value goes through double, so a `float`
        // target may lose precision.
        if (v.is_number()) return static_cast<T>(v.get<double>());
        return fail(fmt::format("invalid type: {}, expected {}", core::describe_json_value(v),
                                sizeof(T) == 4 ? "f32" : "f64"));
    }
};

template <>
struct ArgCodec<bool> {
    static Result<bool> read(const core::Json& v) {
        if (v.is_boolean()) return v.get<bool>();
        return fail(fmt::format("invalid type: {}, expected a boolean", core::describe_json_value(v)));
    }
};

template <>
struct ArgCodec<std::string> {
    static Result<std::string> read(const core::Json& v) {
        if (v.is_string()) return v.get<std::string>();
        return fail(fmt::format("invalid type: {}, expected a string", core::describe_json_value(v)));
    }
};

// Takes the value as it stands, JSON null included, for handlers that look into the argument
// themselves.
template <>
struct ArgCodec<core::Json> {
    static Result<core::Json> read(const core::Json& v) { return v; }
};

template <class T>
struct ArgCodec<std::vector<T>> {
    static Result<std::vector<T>> read(const core::Json& v) {
        if (!v.is_array())
            return fail(fmt::format("invalid type: {}, expected a sequence", core::describe_json_value(v)));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            // The first element that does not fit refuses the whole list, with that element's own
            // reason and without its position. No partly filled list gets out.
            auto one = ArgCodec<T>::read(item);
            if (!one) return fail(one.error());
            out.push_back(std::move(*one));
        }
        return out;
    }
};

template <class T>
struct ArgCodec<std::optional<T>> {
    static Result<std::optional<T>> read(const core::Json& v) {
        // An explicit null reads as "not given". A key that is absent altogether never gets this
        // far: `read_arg` settles that case with `is_optional_v`.
        if (v.is_null()) return std::optional<T>{};
        auto one = ArgCodec<T>::read(v);
        if (!one) return fail(one.error());
        return std::optional<T>(std::move(*one));
    }
};

// Tells at compile time whether a parameter may be left out of the argument object. `read_arg`
// gives an absent optional an empty value and refuses any other absent key.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

}  // namespace command
