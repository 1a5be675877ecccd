/*
 * Starts mass deletions and carries them through as one background job. A command packs a selector
 * into the job's parameters; the job body unpacks it, builds one `MassRun`, and lets
 * `resolve_selector` push items through a sink into that run. The run holds what the later steps
 * share: the outcome counts, the undo entry and the job id. Once the items are through, the order
 * matters: the emptied folder or import is finished while the undo entry is still open, and the
 * entry is closed after that, so its summary covers everything.
 */
#include "massdelete/mass_job.h"
#include "massdelete/recycle_memes.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "recycle/mass_run.h"
#include "massdelete/resolve.h"
#include "massdelete/selector.h"
#include "journal/journal.h"
#include "library/row_write.h"
#include "origmeta/commands.h"
#include "recycle/refusals.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace massdelete {

namespace {

constexpr const char* kNoSuchFolder =
    "That folder is not in your library's list of import folders, so there is nothing to delete. Nothing was "
    "touched.";

// What the run is called in the journal. `code` is empty for a run that keeps no undo entry, and
// `finish_emptied` opens an entry of its own only when there is a code; `name` is filled in either
// way.
struct Action {
    std::optional<std::string> code;
    std::string name;
    bool triage = false;
};

// The order of the tests decides. Orphans get no code, and a triage pattern is answered before
// permanence is asked about, so it carries "triage_apply" in any case; every other selector loses
// its code when it is permanent and otherwise uses its operation name as both code and name.
Action action_of(const MassSelector& selector) {
    const std::string op(op_name(selector));
    if (std::holds_alternative<RecycleOrphans>(selector)) return {std::nullopt, op};
    if (std::holds_alternative<TriagePattern>(selector)) return {"triage_apply", "triage_apply", true};
    // A permanent run keeps no undo entry: there would be nothing to bring back.
    if (is_permanent(selector)) return {std::nullopt, op};
    return {op, op};
}

// A failed query and an answer without a value both come back as none. Callers that count must
// therefore read none as "not known" and never as zero.
std::optional<int64_t> first_integer(catalog::Connection& conn, const char* sql, int64_t id) {
    auto v = conn.query_int(sql, id);
    return v ? *v : std::nullopt;
}

// Errors in preparing and in running are both dropped and nothing is recorded, so a caller must
// not take the row's removal for granted.
void run_ignoring(catalog::Connection& conn, const char* sql, int64_t id) {
    if (auto st = conn.prepare(sql)) {
        st->bind(1, id);
        (void)st->run();
    }
}

// The folder entry or the import row goes only once no photo refers to it any more. The
// import row is journalled first, into the run's entry, so that undoing the run brings the
// import back into the History as it was, with its photos.
void finish_emptied(catalog::Connection& conn, const MassSelector& selector, recycle::MassRun& run) {
    recycle::MassOutcome& outcome = run.outcome;
    if (auto* folder = std::get_if<DeleteFolder>(&selector)) {
        // Counted after the run, so photos that were refused or could not be moved still show up:
        // if 2 of 40 stay behind, `left` is 2 and the folder entry is kept.
        const auto left = first_integer(conn, "SELECT COUNT(*) FROM photos WHERE folder_id=?1", folder->folder_id);
        // This comes before the count is judged, so the folder's queue rows go even when the
        // folder entry itself stays.
        run_ignoring(conn, "DELETE FROM import_queue WHERE folder_id=?1", folder->folder_id);
        // No count is treated like a count above zero: the entry goes only on a proven 0.
        if (!left) {
            outcome.record_failure("the folder's photos could not be counted; the folder entry was kept so you can retry");
        } else if (*left > 0) {
            outcome.record_failure(fmt::format(
                "{} photo(s) could not be removed; the folder entry was kept so you can retry", *left));
        } else {
            run_ignoring(conn, "DELETE FROM folders WHERE id=?1", folder->folder_id);
        }
    } else if (auto* batch = std::get_if<DeleteImport>(&selector)) {
        // What the import wrote into files of photos already there goes back too, from the
        // write-back's verified backups.
        if (auto put = origmeta::undo_import_runs(conn, run.root, batch->batch_id); !put)
            outcome.record_failure("the details this import wrote into photos you already had could not be put back: " +
                                   put.error());
        // A failed put-back above is recorded but does not decide anything here; whether the
        // import row goes depends on this count alone.
        const auto left = first_integer(conn, "SELECT COUNT(*) FROM photos WHERE batch_id=?1", batch->batch_id);
        if (!left) {
            outcome.record_failure("the import's photos could not be counted; the import row was kept so you can retry");
        } else if (*left > 0) {
            outcome.record_failure(fmt::format(
                "{} photo(s) could not be removed; the import row was kept so you can retry", *left));
        } else {
            // Looked up by job id as well, because a resumed job may have journalled its photos
            // into an entry that an earlier run opened.
            std::optional<int64_t> entry = find_run_journal_entry(conn, run.entry, run.job_id);
            // An import without photos journalled nothing yet; its row is still worth an entry.
            if (!entry && run.action_code) entry = run.entry = journal::open_journal_entry(conn, *run.action_code, std::nullopt);
            if (entry) (void)journal::journal_batch_removed(conn, *entry, batch->batch_id);
            run_ignoring(conn, "DELETE FROM batches WHERE id=?1", batch->batch_id);
            // The page offers this as "Undo import": the user counts it among the undos they
            // ran, as Home does.
            (void)library::bump_counter(conn, "undos_ever_run", 1);
        }
    }
}

}  // namespace

// The selector travels as JSON under the key "selector", which `run_mass_recycle_job` reads back
// with `read_selector`; the key and both conversions have to change together.
Result<int64_t> start_mass_recycle(command::CallContext& ctx, const MassSelector& selector) {
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    core::Json params = core::Json::object();
    params["selector"] = selector_to_json(selector);
    return jobs::start_job(ctx.state, "mass_recycle", std::move(params));
}

std::optional<int64_t> find_run_journal_entry(catalog::Connection& conn, std::optional<int64_t> opened,
                                              std::optional<int64_t> job_id) {
    // An entry this run opened itself wins. Otherwise the job id finds one left open by an earlier
    // run of the same job; a closed entry does not match, and without a job id there is nothing to
    // look for.
    if (opened) return opened;
    if (!job_id) return std::nullopt;
    return first_integer(conn, "SELECT id FROM undo_journal WHERE source_job_id=?1 AND state='open'", *job_id);
}

jobs::JobOutcome run_mass_recycle_job(jobs::JobInputs& in, const MassJobTools& tools) {
    {
        core::Json starting = core::Json::object();
        starting["phase"] = "starting";
        in.progress.report(0, 0, std::move(starting));
    }
    // Gives `raw` something lasting to refer to when the parameters hold no selector, so that
    // `read_selector` is the one place that judges the input.
    static const core::Json kNull;
    const core::Json& raw = in.params.is_object() && in.params.contains("selector") ? in.params["selector"] : kNull;
    auto selector = read_selector(raw);
    if (!selector) return jobs::JobOutcome::failed("bad selector: " + selector.error());

    // Both disposers are built, and `disposer` refers to one of them or to the lent one, which
    // wins even for a permanent selector. They are declared before `run` so that they outlive it.
    const recycle::RecycleBinDisposer to_trash;
    const recycle::PermanentDisposer outright;
    const recycle::Disposer& disposer =
        tools.disposer ? *tools.disposer
                       : (is_permanent(*selector) ? static_cast<const recycle::Disposer&>(outright) : to_trash);
    // The system probe is taken only when none was lent. The optional keeps it alive for the whole
    // function, since `probe` is a reference into it.
    std::optional<trashroom::SystemBinProbe> system;
    if (!tools.probe) system.emplace(trashroom::system_probe());
    const trashroom::BinProbe& probe = tools.probe ? *tools.probe : *system;

    const Action action = action_of(*selector);
    recycle::MassRun run{in.conn, in.root, action.code, action.name, is_permanent(*selector), disposer, probe, action.triage,
                *in.stop, *in.pause, jobs::param_int(in.params, "job_id"),
                tools.lookalikes ? tools.lookalikes : &lookalike_index::process_index(),
                [&](uint64_t done, uint64_t total, core::Json detail) {
                    in.progress.report(done, total, std::move(detail));
                }};
    run.settings = &in.settings;
    run.stream_files = tools.stream_files;
    // A job resumed after a pause or a kill goes on from what its earlier runs did.
    recycle::count_earlier_runs(run);
    recycle::reopen_closed_entry(run);

    const std::function<void(uint64_t, uint64_t, core::Json)> prepare_sink =
        [&](uint64_t done, uint64_t total, core::Json detail) { recycle::on_prepare_progress(run, done, total, std::move(detail)); };
    const jobs::PrepareContext context{*in.stop, *in.pause, prepare_sink};
    // The outcome argument is ignored because resolvers are given `run.outcome`, which the run
    // already holds. A stop sentence becomes an error that the resolvers pass up unchanged; the
    // comparisons further down rely on its exact text.
    const recycle::ItemSink sink = [&](recycle::ResolvedItem item, recycle::MassOutcome&) -> Status {
        if (auto stop = recycle::take_resolved_item(run, std::move(item))) return fail(*stop);
        return {};
    };

    // Holds the reason the run ended early, from resolving or from the final flush. That flush
    // happens only when resolving reached its end; after a stop, this function sends nothing more.
    std::optional<std::string> stop_text;
    if (auto resolved =
            resolve_selector(in.conn, in.root, *selector, context, run.outcome, sink, &probe, &in.settings);
        !resolved)
        stop_text = resolved.error();
    else
        stop_text = recycle::flush_item_batches(run, true);
    // Runs on every path from here on, a pause or a failure included.
    recycle::tidy_after_recycle(run);

    // Reads the counts at the moment it is called, so it belongs after the last step that changes
    // the outcome. Without an entry it does nothing.
    const auto close_entry = [&] {
        if (auto entry = find_run_journal_entry(in.conn, run.entry, run.job_id))
            journal::close_journal_entry(in.conn, *entry,
                                      recycle::mass_action_summary(action.code.value_or("mass_recycle"), run.outcome,
                                                                   run.items_removed));
    };
    if (stop_text) {
        // Must be tested before the entry is closed: a resumed job finds its entry by the state
        // 'open'. The sends are not forgotten here either.
        if (*stop_text == jobs::kStepPaused) {
            in.progress.report(run.done_now(), run.total_now(), run.outcome.to_value());
            return jobs::JobOutcome::paused(run.outcome.to_value());
        }
        close_entry();
        recycle::forget_sends(run);
        // A safety halt and a user's stop both end as cancelled; any other text is a real error
        // and ends as failed. Neither reaches `finish_emptied`, so the folder or import row stays.
        if (*stop_text == recycle::kMassHalted || *stop_text == jobs::kStepCancelled) {
            in.progress.report(run.done_now(), run.total_now(), run.outcome.to_value());
            return jobs::JobOutcome::cancelled(run.outcome.to_value());
        }
        return jobs::JobOutcome::failed(*stop_text);
    }

    // Has to come before `close_entry`, because it may write the import row into the run's entry,
    // or open an entry for it.
    finish_emptied(in.conn, *selector, run);
    close_entry();
    recycle::forget_sends(run);
    in.progress.report(run.total_now(), run.total_now(), run.outcome.to_value());
    // Failed only when there were errors and nothing at all went: 5 errors with 0 photos and 0
    // files fail, while 5 errors with 1 file recycled end as done, with the errors listed in the
    // outcome. A run with nothing to do and no errors is done too.
    if (run.outcome.error_count > 0 && run.outcome.photos_removed == 0 && run.outcome.files_recycled == 0)
        return jobs::JobOutcome::failed_with_progress(
            fmt::format("Nothing could be done: all {} items failed. Nothing was lost \u2014 see the details below "
                        "for why, fix it, and press Resume.",
                        run.outcome.error_count),
            run.outcome.to_value());
    return jobs::JobOutcome::done(run.outcome.to_value());
}

Result<int64_t> delete_folder(command::CallContext& ctx, int64_t folder_id) {
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    // An id that names no folder would start a job that deletes nothing and says so only in
    // its counts; it is refused here, before any job exists. Without a library the job's
    // own start answers.
    const settings::Settings s = ctx.state.settings_copy();
    if (!settings::is_blank(s.library_root)) {
        auto conn = catalog::open_catalog(*s.library_root);
        if (!conn) return fail(std::move(conn.error()));
        auto known = conn->query_int("SELECT COUNT(*) FROM folders WHERE id=?1", folder_id);
        if (!known) return fail(std::move(known.error()));
        // A missing value reads as 0 and is refused like an unknown id.
        if (known->value_or(0) == 0) return fail(kNoSuchFolder);
    }
    return start_mass_recycle(ctx, DeleteFolder{folder_id});
}

Result<int64_t> delete_import(command::CallContext& ctx, int64_t batch_id) {
    return start_mass_recycle(ctx, DeleteImport{batch_id});
}

Result<int64_t> recycle_orphans(command::CallContext& ctx) { return start_mass_recycle(ctx, RecycleOrphans{}); }

void register_commands(command::CommandTable& table) {
    // The kind must match the one `start_mass_recycle` passes to `start_job`. The body runs with
    // default tools, so the program's own disposer, probe and index are used.
    jobs::install_program_body("mass_recycle", [](jobs::JobInputs& in) { return run_mass_recycle_job(in); });
    table.bind<&delete_folder>("delete_folder");
    table.bind<&delete_import>("delete_import");
    table.bind<&recycle_orphans>("recycle_orphans");
    table.bind<&recycle_memes>("recycle_memes");
    table.bind<&recycle_meme_files>("recycle_meme_files");
}

}  // namespace massdelete
