// What every import-wizard command shares: opening the current library's catalog in the
// wizard's own words, creating a plan and recording on it the job that works on it.
#pragma once

#include <cstdint>
#include <string_view>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"

namespace importwizard {

// The catalog of the library in the settings: "no library configured" without one, else the
// plan-query sentence of "opening the library" when it cannot be opened. The settings are
// copied under their lock and nothing else is done under it.
Result<catalog::Connection> open_library_catalog(const command::State& state);
// The same of settings already copied (for a command that also goes by their folders).
Result<catalog::Connection> open_library_catalog(const settings::Settings& s);

// A new plan of kind "import" or "postprocess" with the caller's rule; the id of its row.
Result<int64_t> create_plan(catalog::Connection& conn, std::string_view kind, std::string_view rule);

// Records the job last started for the plan; a plan id without a row changes nothing.
Status attach_job(catalog::Connection& conn, int64_t plan_id, int64_t job_id);

}  // namespace importwizard
