/*
 * Emits the shared JSON template code once for the program, and words JSON values and library
 * errors for messages.
 */
#include "core/json.h"

#include <cstdint>

#include <fmt/format.h>

// The one compiled copy of what core/json.h declares extern.
template class nlohmann::basic_json<nlohmann::ordered_map>;
// Each instantiation here pairs with an extern declaration in the header; dropping one only here
// can leave other units with unresolved symbols at link time.
template class nlohmann::detail::serializer<core::Json>;
template class nlohmann::detail::iter_impl<const core::Json>;
template class nlohmann::detail::json_sax_dom_parser<core::Json>;
template class nlohmann::detail::json_sax_dom_callback_parser<core::Json>;
template class nlohmann::detail::lexer<core::Json, core::detail::JsonTextInput>;
template class nlohmann::detail::lexer<core::Json, core::detail::JsonCharsInput>;
template class nlohmann::detail::parser<core::Json, core::detail::JsonTextInput>;
template class nlohmann::detail::parser<core::Json, core::detail::JsonCharsInput>;
template class nlohmann::detail::json_ref<core::Json>;
template class nlohmann::ordered_map<std::string, core::Json>;
template class std::vector<core::Json>;

namespace core {

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        // The parser stores non-negative integers as unsigned, so a parsed 5 comes here and -5
        // goes to the case above. Reading uint64_t keeps values beyond the int64_t range intact.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        // dump() adds the quotes and escapes, and throws if the string is not valid UTF-8.
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unknown value";
    }
}

std::string strip_json_exception_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        // Skips the bracket and the space, leaving "type must be string" from
        // "[json.exception.type_error.302] type must be string". Without "] " the text stays
        // whole.
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

}  // namespace core
