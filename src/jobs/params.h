// Reading a job's parameters: an integer must be a JSON integer that fits 64 signed bits and
// a text a JSON string; anything else counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace jobs {

std::optional<int64_t> param_int(const core::Json& params, std::string_view key);
std::optional<std::string> param_text(const core::Json& params, std::string_view key);
// The params' `mode` text, or none.
std::optional<std::string> param_mode(const core::Json& params);

}  // namespace jobs
