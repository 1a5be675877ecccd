// The key list Steward may leave for the filing screens (`steward/category-keys.json` in the
// data home): which keyboard key files a photo into which category. Orrerium only reads it;
// a list it cannot use is answered with the reason and the keys are dealt in Orrerium's own
// order instead.
#pragma once

#include <filesystem>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace key_list {

// The largest key list read, in bytes.
inline constexpr std::uintmax_t kMaxBytes = 65536;

// {"authority": null or {"version", "order_rule", "assignments": [{"code", "key"}]},
//  "problem": "" or the reason followed by " Orrerium is dealing the keys in its own order instead."}
core::Json read_key_list(const std::filesystem::path& file);

Result<core::Json> category_keys_get(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace key_list
