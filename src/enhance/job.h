// The `enhance` job: enhanced copies of the photos the user picked, one photo after another,
// with the installed enhancement model. It never walks the library on its own.
//
// A photo that already has a copy is skipped; a photo that fails is named with its reason and
// the run goes on; the job fails only when every photo failed. The stop and pause requests
// are read before each photo (and the stop request before each tile); the checkpoint counts
// the photos handled, so a resumed run skips them.
#pragma once

#include <functional>
#include <string_view>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "enhance/enhancer.h"
#include "jobs/executor.h"
#include "settings/settings.h"

namespace enhance {

// The ids of `photo_ids` that are whole numbers within the signed 64-bit range, in order.
std::vector<int64_t> usable_ids(const core::Json& photo_ids);

// The photos of `ids` that exist and are not videos, in order.
std::vector<EnhanceTarget> load_targets(catalog::Connection& conn, const file_guard::Roots& roots,
                                        const std::vector<int64_t>& ids);

struct RunCounts {
    uint64_t done = 0, total = 0, made = 0, skipped = 0;
    std::string current;
    std::vector<std::string> errors;
};
core::Json progress_detail(const aicatalog::CatalogModel& model, bool on_graphics_card, settings::PerfMode mode,
                           const RunCounts& counts);

// The body of job kind `enhance`.
jobs::JobOutcome run_enhance(jobs::JobInputs& in);

// For the crash tests: called with "claiming" once a photo's copy is encoded and its folder
// held, before its name is recorded and its file made, and with "placed" once it stands in
// place, before it is recorded. Never set by the program itself.
void set_enhance_step_hook(std::function<void(std::string_view)> hook);

// The point a kill test stops a run at (ORRERIUM_CRASH_AT "enhance.copy_placed"): a photo's
// enhanced copy in place under its claimed name, its rows not yet written. Process-wide, on the
// job's thread; none is set in the program but by the crash points.
void observe_copy_placed(std::function<void()> observer);

}  // namespace enhance
