/*
 * Runs the survey as a job body that can be stopped and picked up again. Control goes from the
 * parameters to finding or creating the plan, then through the open groups page by page, handing
 * each to `survey_group`, and ends by moving the plan to its next phase. The place to go on from
 * is kept nowhere by itself: it is worked out from the rows already stored for the plan. One
 * `SurveyStats` is passed through the run, gathers its counts and notes, and feeds both JSON
 * records.
 */
#include "cleanup/survey_phase.h"

#include <algorithm>

#include <fmt/format.h>

#include "cleanup/survey.h"
#include "cleanup/wizard.h"
#include "core/paths.h"
#include "importplan/plan_model.h"
#include "importwizard/wizard_catalog.h"
#include "jobs/params.h"
#include "library/folders.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace cleanup {

namespace fs = std::filesystem;

void SurveyStats::note(std::string text) {
    if (notes.size() < kMaxNotes) notes.push_back(std::move(text));
}

core::Json survey_summary_json(const SurveyStats& s) {
    core::Json out = core::Json::object();
    out["last_group_id"] = s.last_group_id;
    out["groups_surveyed"] = s.groups_surveyed;
    out["groups_without_a_crown"] = s.groups_without_a_crown;
    out["files_surveyed"] = s.files_surveyed;
    out["rows_committed"] = s.rows_committed;
    out["artifacts"] = core::Json{{"agree", s.agree},
                                  {"row_without_file", s.row_without_file},
                                  {"file_without_row", s.file_without_row},
                                  {"row_only_tier", s.row_only_tier}};
    out["notes"] = s.notes;
    return out;
}

core::Json survey_progress_json(int64_t plan_id, int64_t groups_done, int64_t open_groups, const SurveyStats& s) {
    core::Json out = core::Json::object();
    out["phase"] = "surveying";
    out["plan_id"] = plan_id;
    // This is the caller's count, which includes earlier runs of the plan, whereas
    // `survey_summary_json` writes `s.groups_surveyed` under the same key. The other counts here
    // cover the present run alone.
    out["groups_surveyed"] = groups_done;
    out["open_groups"] = open_groups;
    out["files_surveyed"] = s.files_surveyed;
    out["rows_committed"] = s.rows_committed;
    out["groups_without_a_crown"] = s.groups_without_a_crown;
    out["notes"] = s.notes;
    return out;
}

std::vector<fs::path> working_folders(const fs::path& library_root, const settings::Settings& s) {
    std::vector<fs::path> candidates{library_root / ".orrerium"};
    if (s.raw_vault_enabled)
        if (auto derived = library::raw_vault_derived_dir(s)) candidates.push_back(derived->parent_path());
    if (auto videos = settings::video_folder(s)) candidates.push_back(*videos / ".orrerium");
    std::vector<fs::path> out;
    std::vector<std::string> seen;
    for (auto& folder : candidates) {
        std::string key = core::normalize_path(folder);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        out.push_back(std::move(folder));
    }
    return out;
}

namespace {

struct SurveyParams {
    std::string rule = "smart";
    bool permanent = false;
    std::optional<int64_t> min_likeness;
    std::optional<int64_t> job_id;
};

// A missing or unusable value leaves the default standing and never fails the job: a `permanent`
// that is not a boolean stays false. A `min_likeness` of -5 gives no threshold, while 0 is a
// threshold and goes through the clamp.
SurveyParams read_params(const core::Json& params) {
    SurveyParams p;
    if (auto rule = jobs::param_text(params, "rule")) p.rule = *rule;
    if (params.is_object())
        if (auto it = params.find("permanent"); it != params.end() && it->is_boolean()) p.permanent = it->get<bool>();
    // An unsigned whole number only; anything else is no threshold.
    if (auto floor = jobs::param_int(params, "min_likeness"); floor && *floor >= 0)
        p.min_likeness = cleanup::clamp_likeness(*floor);
    p.job_id = jobs::param_int(params, "job_id");
    return p;
}

// Condenses the library's state into one short text stored with a new plan. With highest photo id
// 120, highest duplicate id 45, 3 open groups and schema version 7 it gives "p120.d45.g3.v7"; a
// version that cannot be read counts as "0".
std::string library_fingerprint(catalog::Connection& conn) {
    const int64_t photos = scalar_or_zero(conn, "SELECT MAX(id) FROM photos");
    const int64_t dups = scalar_or_zero(conn, "SELECT MAX(id) FROM duplicates");
    const int64_t open = scalar_or_zero(conn, "SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL AND note=''");
    std::string version = "0";
    if (auto v = conn.query_text("SELECT value FROM schema_meta WHERE key='schema_version'"); v && *v) version = **v;
    return fmt::format("p{}.d{}.g{}.v{}", photos, dups, open, version);
}

// Shared by the total and the pages, so that progress is measured against the set being walked.
// `library_fingerprint` spells out the same condition itself and does not follow a change made
// here.
constexpr const char* kPlainFilter = "resolved_at IS NULL AND note=''";

// Pages by id and not by offset, so groups that leave the filter between two calls cannot shift
// others out of sight. After a page ending at id 812 the next call passes 812 and starts above it.
// An empty list means that no group is left.
Result<std::vector<int64_t>> group_page(catalog::Connection& conn, const std::optional<int64_t>& threshold,
                                        int64_t after) {
    const std::string sql =
        threshold ? "SELECT g.id FROM dup_groups g WHERE " + group_filter_sql(*threshold) +
                        " AND g.id > ?1 ORDER BY g.id LIMIT ?2"
                  : std::string("SELECT id FROM dup_groups WHERE ") + kPlainFilter + " AND id > ?1 ORDER BY id LIMIT ?2";
    const auto error = [](const std::string& e) {
        return fmt::format("Orrerium could not read the open duplicate groups: {}", e);
    };
    auto st = conn.prepare(sql);
    if (!st) return fail(error(st.error()));
    st->bind(1, after).bind(2, kGroupPage);
    std::vector<int64_t> ids;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(error(row.error()));
        if (!*row) return ids;
        ids.push_back(st->column_int(0));
    }
}

}  // namespace

jobs::JobOutcome run_survey_phase(jobs::JobInputs& in) {
    in.progress.phase_started("surveying");
    SurveyStats stats;
    // Looked at before any plan exists, so a job stopped this early leaves no plan behind and
    // reports plan id 0. Stop is tested before pause and wins when both are set.
    if (in.stop->load()) return jobs::JobOutcome::cancelled(survey_progress_json(0, 0, 0, stats));
    if (in.pause->load()) return jobs::JobOutcome::paused(survey_progress_json(0, 0, 0, stats));
    const SurveyParams params = read_params(in.params);
    catalog::Connection& conn = in.conn;

    std::optional<int64_t> plan_id;
    // Without a job id there is nothing to search by, and the run creates a new plan.
    if (params.job_id) plan_id = cleanup::find_plan_for_job(conn, *params.job_id, "cleanup");
    const bool created = !plan_id;
    if (created) {
        auto made = importplan::insert_plan(conn, "cleanup", params.rule, params.permanent ? 1 : 0,
                                            library_fingerprint(conn));
        if (!made) return jobs::JobOutcome::failed(made.error());
        plan_id = *made;
        if (params.job_id) (void)importwizard::attach_job(conn, *plan_id, *params.job_id);
    }

    if (!created) {
        // A plan the later steps have taken over is never surveyed again: that would put rows
        // they decided or acted on back to undecided.
        auto st = conn.prepare("SELECT phase FROM dup_plans WHERE id=?1");
        if (!st) return jobs::JobOutcome::failed(st.error());
        st->bind(1, *plan_id);
        auto row = st->step();
        if (!row) return jobs::JobOutcome::failed(row.error());
        // The zeros say that this run surveyed nothing. A plan whose survey had already finished
        // stands in "scoring" and ends here as done.
        if (*row && st->column_text(0) != "survey") return jobs::JobOutcome::done(survey_progress_json(*plan_id, 0, 0, stats));
    }

    // The threshold stored with the plan comes first, and the parameter counts only for a plan
    // created in this run. A resumed plan thus keeps the set of groups it began with, even if the
    // job now carries another value.
    std::optional<int64_t> threshold = cleanup::plan_min_likeness(conn, *plan_id);
    if (!threshold && created && params.min_likeness) {
        (void)importplan::merge_preflight_section(conn, *plan_id, "scope",
                                                  core::Json{{"min_likeness", *params.min_likeness}});
        threshold = params.min_likeness;
    }

    const int64_t total =
        threshold ? scalar_or_zero(conn, "SELECT COUNT(*) FROM dup_groups g WHERE " + group_filter_sql(*threshold))
                  : scalar_or_zero(conn, std::string("SELECT COUNT(*) FROM dup_groups WHERE ") + kPlainFilter);

    // Where to go on: the group with the highest id that has rows may have been cut off while
    // it was written, so it is surveyed again (which replaces its rows).
    const std::string of_plan = " FROM dup_plan_files WHERE plan_id=" + std::to_string(*plan_id);
    const int64_t last = scalar_or_zero(conn, "SELECT COALESCE(MAX(group_id), 0)" + of_plan);
    int64_t done = scalar_or_zero(conn, "SELECT COUNT(DISTINCT group_id)" + of_plan);
    // With rows for groups 4, 9 and 15, `last` is 15 and the distinct count 3, so `done` becomes 2
    // and the cursor 14; the first page then begins at 15 again. Groups that stored no rows are
    // not in this count.
    if (last > 0) done = std::max<int64_t>(done - 1, 0);
    int64_t cursor = last > 0 ? last - 1 : 0;

    const auto working = working_folders(in.root, in.settings);
    const file_guard::Roots roots = file_guard::Roots::of(in.root, in.settings);
    const auto detail = [&] { return survey_progress_json(*plan_id, done, total, stats); };
    int64_t n = 0;
    for (;;) {
        auto page = group_page(conn, threshold, cursor);
        if (!page) return jobs::JobOutcome::failed(page.error());
        if (page->empty()) break;
        for (const int64_t group_id : *page) {
            if (in.stop->load()) return jobs::JobOutcome::cancelled(detail());
            if (in.pause->load()) {
                (void)importplan::merge_preflight_section(conn, *plan_id, "survey", survey_summary_json(stats));
                return jobs::JobOutcome::paused(detail());
            }
            // `n` counts this run's groups, so the first one reports at once even on a resumed
            // plan. `total` was counted before the loop, and the larger of the two keeps the end
            // from falling below `done`.
            if (n % kProgressEvery == 0)
                in.progress.report(static_cast<uint64_t>(done), static_cast<uint64_t>(std::max(total, done)), detail());
            auto tally = survey_group(conn, roots, in.root, working, *plan_id, group_id, params.rule, stats);
            if (tally) {
                stats.files_surveyed += tally->files;
                stats.rows_committed += tally->rows;
            } else {
                // One failing group does not end the job. It is noted, counted as done and passed
                // by, since the cursor moves on below.
                stats.note(fmt::format("group {} could not be surveyed: {}", group_id, tally.error()));
            }
            ++done;
            ++n;
            // Has to advance for failed groups too, or `group_page` would return the same ids
            // without end.
            cursor = group_id;
        }
    }

    (void)importplan::merge_preflight_section(conn, *plan_id, "survey", survey_summary_json(stats));
    // Comes after the last group because the phase decides what a rerun does: while it is "survey"
    // the work is taken up again, afterwards the job returns at once. A plan with no open groups
    // gets here as well.
    if (auto moved = importplan::advance_plan_phase(conn, *plan_id, "scoring"); !moved)
        return jobs::JobOutcome::failed(moved.error());
    const auto end = static_cast<uint64_t>(std::max(total, done));
    in.progress.report(end, end, detail());
    return jobs::JobOutcome::done(detail());
}

void install_survey_body() { jobs::install_program_body("dup_plan:survey", &run_survey_phase); }

}  // namespace cleanup
