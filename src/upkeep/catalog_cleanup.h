// Tidying catalog rows that no longer stand for anything (duplicate-group members whose
// photo and archived copy are both gone, groups left without a live member, archived
// duplicates whose file has plainly disappeared) and empty dated folders of the library (in
// the layout in force, under each category's Originals folder and the library folder), plus a count of the orphan files the library check finds. Two commands: a
// preview that only counts, and a run that removes under the work gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace upkeep {

struct CleanupReport {
    int64_t dangling_members = 0;
    int64_t empty_groups = 0;
    int64_t stale_duplicate_rows = 0;
    int64_t empty_date_folders = 0;
    int64_t orphan_files = 0;
    bool orphans_truncated = false;
    bool applied = false;
};
void to_json(core::Json& j, const CleanupReport& r);

// Counts (apply = false) or removes (apply = true). The catalog removals land together in
// one transaction; folders are removed afterwards, each only when empty.
Result<CleanupReport> catalog_cleanup(const std::filesystem::path& library_root, const settings::Settings& s,
                                      bool apply);

Result<CleanupReport> catalog_cleanup_preview(command::CallContext& ctx);
Result<CleanupReport> catalog_cleanup_run(command::CallContext& ctx);

}  // namespace upkeep
