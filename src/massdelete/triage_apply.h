// Approving one pattern of the triage board: every open group that matches it keeps the copy
// the "smart" rule picks and sends the others to the Trash, as one `mass_recycle` job. The
// board is a snapshot, so the approval is refused unless the scan behind it finished and no
// duplicates arrived since; the job repeats these checks and matches the groups afresh when
// it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"

namespace triage_apply {

inline constexpr const char* kNotAPattern = "That is not a pattern Orrerium recognises.";
inline constexpr const char* kNotOnBoard = "That pattern is not on the current board. Find patterns again.";

// None when the board may be acted on, else the sentence that refuses it.
std::optional<std::string> check_scan_current(catalog::Connection& conn);

Result<int64_t> triage_apply_start(command::CallContext& ctx, std::string pattern_key);

void register_commands(command::CommandTable& table);

}  // namespace triage_apply
