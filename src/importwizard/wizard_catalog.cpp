/*
 * Opens the library's catalog from the settings and writes the plan rows that jobs are tied to. A
 * plan is created first, since `attach_job` needs its id; failures are returned to the caller.
 */
#include "importwizard/wizard_catalog.h"

#include "catalog/catalog.h"
#include "importplan/plan_model.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace importwizard {

Result<catalog::Connection> open_library_catalog(const command::State& state) {
    return open_library_catalog(state.settings_copy());
}

Result<catalog::Connection> open_library_catalog(const settings::Settings& s) {
    // This test must precede the dereference of `library_root`, which may hold nothing.
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(jobs::plan_query_error("opening the library", conn.error()));
    return std::move(*conn);
}

Result<int64_t> create_plan(catalog::Connection& conn, std::string_view kind, std::string_view rule) {
    return importplan::insert_plan(conn, kind, rule, 0, "");
}

Status attach_job(catalog::Connection& conn, int64_t plan_id, int64_t job_id) {
    // Parameters are bound by number: ?1 is the plan, ?2 the job.
    auto st = conn.prepare("UPDATE dup_plans SET job_id=?2 WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id).bind(2, job_id);
    return st->run();
}

}  // namespace importwizard
