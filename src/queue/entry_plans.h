// The import plans of one queue entry: the `dup_plans` rows of kind import whose recorded
// source names the entry's kind, id and current path; the source record itself, the stage
// word a phase is shown as, the refusals that guard a plan against a second scan or a
// switch of transfer mode, and the parts of a plan's summary these rules feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace queue {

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

// The source record of a plan: {"entry_id","entry_kind","path"}, compact, keys in this order.
std::string plan_source_json(std::string_view kind, int64_t entry_id, std::string_view path);

// The entry kind recorded in an import plan's source; "folder" whenever it cannot be read.
std::string plan_entry_kind(catalog::Connection& conn, int64_t plan_id);

// survey "scan", scoring "review", executing "go", done "done", any other phase "scan".
std::string_view stage_word(std::string_view phase);

std::string scan_finished_refusal(std::string_view phase);
std::string transfer_mode_switch_refusal(std::string_view frozen, std::string_view asked);

// Rows whose fingerprint is the empty text (a file whose size and time could not be read).
Result<int64_t> count_blank_fingerprints(catalog::Connection& conn, int64_t plan_id);

// One distinct refusal of a plan's rows: its text, its rows and the smallest file name.
struct PlanRefusalCount {
    std::string reason;
    int64_t count = 0;
    std::optional<std::string> example;
};
void to_json(core::Json& j, const PlanRefusalCount& r);
// Most rows first; the error is the database's, for the caller to put in context.
Result<std::vector<PlanRefusalCount>> plan_refusals(catalog::Connection& conn, int64_t plan_id);

}  // namespace queue
