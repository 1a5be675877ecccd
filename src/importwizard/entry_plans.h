// The import plans of one queue entry: the `dup_plans` rows of kind import whose recorded
// source names the entry's kind, id and current path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace importwizard {

struct ImportPlanRow {
    int64_t id = 0;
    std::optional<int64_t> job_id;
    std::string phase;
    std::optional<std::string> transfer_mode;
};

// Newest first. `finished`: the plans in phase done; otherwise the open ones (neither done
// nor abandoned). A row whose source record cannot be read belongs to no entry. The error
// is the plan-query sentence with the context "reading import plans".
Result<std::vector<ImportPlanRow>> find_import_plan_for_entry(catalog::Connection& conn, std::string_view kind,
                                                              int64_t entry_id, const std::string& path,
                                                              bool finished);

}  // namespace importwizard
