// The JSON type of the whole program. Objects keep their keys in insertion order, so
// every result, event and file is written with its keys in the order the record lists them.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace core {
using Json = nlohmann::ordered_json;

// A value the record may lack: the value itself, or JSON null. A number that is not finite
// has no JSON form and is written as null too.
template <class T>
Json or_null(const std::optional<T>& value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (value && !std::isfinite(*value)) return Json(nullptr);
    }
    return value ? Json(*value) : Json(nullptr);
}

// How a JSON value is named in a type-mismatch reason: `string "abc"`, `integer `5``.
std::string describe_json_value(const Json& v);
// nlohmann's messages start with "[json.exception.type_error.302] "; the page gets the rest.
std::string strip_json_exception_prefix(std::string_view what);
}  // namespace core
