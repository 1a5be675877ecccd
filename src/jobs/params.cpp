/*
 * Looks up a key in a job's parameters and hands back its value only when the JSON type fits, so
 * callers see a missing key and a mistyped one alike.
 */
#include "jobs/params.h"

#include <limits>

namespace jobs {

namespace {
// The pointer refers into `params` and is good only while that value lives unchanged.
const core::Json* find(const core::Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(std::string(key));
    return it == params.end() ? nullptr : &*it;
}
}  // namespace

std::optional<int64_t> param_int(const core::Json& params, std::string_view key) {
    const core::Json* v = find(params, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        // Checked before the cast, since 9223372036854775808 would otherwise come out negative.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
}

std::optional<std::string> param_text(const core::Json& params, std::string_view key) {
    const core::Json* v = find(params, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> param_mode(const core::Json& params) { return param_text(params, "mode"); }

}  // namespace jobs
