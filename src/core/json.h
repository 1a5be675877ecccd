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
}  // namespace core

// Nearly every file of the program and of its tests uses core::Json: its members, its parser and
// its serializer are compiled once, in json.cpp, and every other unit only calls them (or, when
// optimising, inlines them). Each unit compiled and emitted its own copy of them again, a
// quarter of the code of a unit of the program's forty files. Only what every use of the type
// shares is here; the iterator over a mutable value is left out, as its conversions from the
// constant one do not compile for every member. The member templates stay in each unit.
namespace core::detail {
using JsonTextInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using JsonCharsInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace core::detail
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<core::Json>;
extern template class nlohmann::detail::iter_impl<const core::Json>;
extern template class nlohmann::detail::json_sax_dom_parser<core::Json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<core::Json>;
extern template class nlohmann::detail::lexer<core::Json, core::detail::JsonTextInput>;
extern template class nlohmann::detail::lexer<core::Json, core::detail::JsonCharsInput>;
extern template class nlohmann::detail::parser<core::Json, core::detail::JsonTextInput>;
extern template class nlohmann::detail::parser<core::Json, core::detail::JsonCharsInput>;
extern template class nlohmann::detail::json_ref<core::Json>;
extern template class nlohmann::ordered_map<std::string, core::Json>;
extern template class std::vector<core::Json>;

namespace core {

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
