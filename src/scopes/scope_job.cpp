// The scope-action job: the scope resolved and the action planned again as the catalog stands
// when it runs, then each eligible photo filed through the sort verdict, every move in one
// batch and journalled for undo as it is made (the sidebar's Undo puts the run back). The
// job's row keeps its batch: a resumed run logs under the same one and first journals any move
// of it that a kill kept from its undo item. A resumed run plans again and finds what it
// already filed excluded by the planning rules (ruled on otherwise, marked a photograph, or
// already in place); a photo whose approval was saved but whose move a stop cut short is
// planned again.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "governor/governor.h"
#include "jobs/outcome.h"
#include "jobs/store.h"
#include "journal/journal.h"
#include "scopes/scopes.h"
#include "sorting/meme.h"
#include "sorting/organize.h"

namespace scopes {

namespace {

constexpr const char* kNoScope =
    "This job has no scope recorded, so Orrerium cannot tell which photos it was asked to file. Nothing has been "
    "touched.";
constexpr const char* kNoAction =
    "This job has no action recorded, so Orrerium cannot tell what it was asked to do. Nothing has been touched.";
constexpr const char* kWillNotDelete = "Orrerium will not delete anything from this job. Nothing has been touched.";

template <class T, class Read>
std::optional<T> param_record(const core::Json& params, const char* key, Read read) {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    auto value = read(*it);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The undo item of the move of the statement's current row (photo, from, to, bytes).
journal::RowSnapshot filing_snapshot(const catalog::Statement& st) {
    return journal::RowSnapshot{journal::RowSnapshot::FileRelocated{st.column_int(0), st.column_text(1),
                                                                   st.column_text(2), st.column_int(3)}};
}

// The move the filing of `photo` just logged under `batch`, journalled as the file's
// relocation: the entry's undo finds that move again by the photo and the place it went to.
void journal_filing_move(catalog::Connection& conn, int64_t entry, int64_t batch, int64_t photo) {
    auto st = conn.prepare(
        "SELECT m.photo_id, m.from_rel, m.to_rel, COALESCE(p.size, 0) FROM meme_moves m LEFT JOIN photos p ON "
        "p.id = m.photo_id WHERE m.batch=?1 AND m.photo_id=?2 AND m.reversed_at IS NULL ORDER BY m.id DESC LIMIT 1");
    if (!st) return;
    st->bind(1, batch).bind(2, photo);
    auto row = st->step();
    if (!row || !*row) return;
    (void)journal::RowSnapshot::serialize(conn, entry, filing_snapshot(*st), journal::ItemFile{});
}

// The entry this job opened in an earlier run, still open: no action that opens an undo entry
// of its own (and so retires this one) has run in between.
bool own_entry_still_open(catalog::Connection& conn, std::optional<int64_t> job_id) {
    if (!job_id) return false;
    auto found = conn.query_int(
        "SELECT COUNT(*) FROM undo_journal WHERE source_job_id=?1 AND action='scope_refile' AND state='open'", *job_id);
    return found && *found && **found > 0;
}

// The batch this job's moves are logged under: the one an earlier run of the same job took
// (kept on the job's row) while that run's entry still stands, else a new one, kept on the
// row before anything moves.
Result<int64_t> job_batch(catalog::Connection& conn, std::optional<int64_t> job_id, bool resumed) {
    if (const int64_t kept = jobs::stored_checkpoint(conn, job_id); resumed && kept > 0) return kept;
    // Kept as taken in the catalog too: until this run logs its first move, nothing else in
    // the log tells a filing made while the job is paused that the number is not free.
    auto batch = meme::keep_move_batch(conn);
    if (!batch || !job_id) return batch;
    auto st = conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2");
    if (!st) return fail("Orrerium could not keep the job's move batch: " + st.error());
    if (auto kept = st->bind(1, *batch).bind(2, *job_id).run(); !kept)
        return fail("Orrerium could not keep the job's move batch: " + kept.error());
    return batch;
}

std::string run_summary(catalog::Connection& conn, const ScopeAction& action, int64_t entry) {
    auto counted = conn.prepare("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1");
    int64_t filed = 0;
    if (counted) {
        counted->bind(1, entry);
        if (auto row = counted->step(); row && *row) filed = counted->column_int(0);
    }
    const std::string photos = fmt::format("{} photo{}", filed, filed == 1 ? "" : "s");
    if (const auto* r = std::get_if<Reclassify>(&action)) {
        auto filter = categories::routed_kind_filter(conn, r->into);
        const std::string where = !filter || filter->code == "others" ? std::string("your library")
                                                                      : fmt::format("\u201c{}\u201d", filter->display);
        return fmt::format("{} filed into {}", photos, where);
    }
    return fmt::format("{} filed as Orrerium guessed", photos);
}

}  // namespace

void journal_moves_left_out(catalog::Connection& conn, int64_t job_id, int64_t entry) {
    const int64_t batch = jobs::stored_checkpoint(conn, job_id);
    if (batch <= 0) return;
    auto st = conn.prepare(
        "SELECT m.photo_id, m.from_rel, m.to_rel, COALESCE(p.size, 0) FROM meme_moves m LEFT JOIN photos p ON "
        "p.id = m.photo_id WHERE m.batch=?1 AND m.reversed_at IS NULL ORDER BY m.id");
    if (!st) return;
    st->bind(1, batch);
    std::vector<journal::RowSnapshot> moves;
    for (auto row = st->step(); row && *row; row = st->step()) moves.push_back(filing_snapshot(*st));
    for (const auto& snapshot : moves) {
        auto text = journal::write_row_json(snapshot);
        if (!text) continue;
        auto known = conn.prepare("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND row_json=?2");
        if (!known) continue;
        known->bind(1, entry).bind(2, *text);
        auto row = known->step();
        if (!row || !*row || known->column_int(0) > 0) continue;
        (void)journal::RowSnapshot::serialize(conn, entry, snapshot, journal::ItemFile{});
    }
}

core::Json progress_detail(const ScopeAction& action, const ActionScope& scope, uint64_t eligible, int64_t batch,
                           uint64_t processed, uint64_t filed, uint64_t left_alone,
                           const std::vector<std::string>& errors) {
    core::Json j = core::Json::object();
    j["phase"] = "scope_refile";
    j["action"] = std::string(action_word(action));
    j["scope"] = std::string(scope_word(scope));
    j["filed"] = filed;
    j["left_alone"] = left_alone;
    j["remaining"] = eligible > processed ? eligible - processed : 0;
    j["batch"] = batch;
    j["errors"] = errors;
    return j;
}

jobs::JobOutcome run_scope_action_job(jobs::JobInputs& in) {
    in.progress.phase_started("preparing");
    const auto scope = param_record<ActionScope>(in.params, "scope", read_action_scope);
    if (!scope) return jobs::JobOutcome::failed(kNoScope);
    const auto action = param_record<ScopeAction>(in.params, "action", read_scope_action);
    if (!action) return jobs::JobOutcome::failed(kNoAction);
    if (std::holds_alternative<Recycle>(*action)) return jobs::JobOutcome::failed(kWillNotDelete);

    auto photos = resolve_scope(in.conn, *scope, *action);
    if (!photos) return jobs::JobOutcome::failed(photos.error());
    auto plan = plan_action(in.conn, in.root, *photos, *action);
    if (!plan) return jobs::JobOutcome::failed(plan.error());

    const std::string paths[] = {in.root.string()};
    const uint64_t workers = std::max<uint64_t>(1, governor::budget_for_job(in.settings.perf_mode, paths).workers_now);
    const std::size_t batch_size = static_cast<std::size_t>(8 * workers);
    std::optional<int64_t> job_id;
    if (auto running = jobs::running_job_id(in.conn); running) job_id = *running;
    // A resumed run writes into the entry its job opened before, still open, and logs its
    // moves under the same batch; it first records the moves its cut-off run made last.
    const bool resumed = own_entry_still_open(in.conn, job_id);
    auto batch = job_batch(in.conn, job_id, resumed);
    if (!batch) return jobs::JobOutcome::failed(batch.error());
    const auto entry = journal::open_journal_entry(in.conn, "scope_refile", std::nullopt);
    if (resumed && entry) journal_moves_left_out(in.conn, *job_id, *entry);

    const auto& eligible = plan->eligible;
    const uint64_t total = eligible.size();
    uint64_t processed = 0, filed = 0, left_alone = 0, failed = 0;
    std::vector<std::string> errors;
    const auto detail = [&] {
        return progress_detail(*action, *scope, total, *batch, processed, filed, left_alone, errors);
    };

    using Clock = std::chrono::steady_clock;
    auto timer = Clock::now();
    for (std::size_t at = 0; at < eligible.size();) {
        if (in.stop->load()) return jobs::JobOutcome::cancelled(detail());
        if (in.pause->load()) return jobs::JobOutcome::paused(detail());
        const std::size_t end = std::min(eligible.size(), at + batch_size);
        for (std::size_t i = at; i < end; ++i) {
            const auto& [id, kind] = eligible[i];
            auto changed =
                organize::set_sort_verdict(in.conn, in.root, in.settings, *batch, id, static_cast<int>(kind), "scope");
            if (!changed) {
                ++failed;
                if (errors.size() < meme::kMaxErrors) errors.push_back(std::move(changed.error()));
            } else if (*changed) {
                ++filed;
                if (entry) journal_filing_move(in.conn, *entry, *batch, id);
            } else {
                ++left_alone;
            }
        }
        processed += end - at;
        at = end;
        if (Clock::now() - timer > std::chrono::milliseconds(200) || processed >= total) {
            in.progress.report(processed, total, detail());
            timer = Clock::now();
        }
    }
    in.progress.report(total, total, detail());
    if (entry) journal::close_journal_entry(in.conn, *entry, run_summary(in.conn, *action, *entry));
    return jobs::done_outcome("photos", filed, failed, detail());
}

Status put_back_filing_move(catalog::Connection& conn, const std::filesystem::path& library_root,
                            const settings::Settings& settings, const journal::RowSnapshot& snapshot) {
    const auto* moved = std::get_if<journal::RowSnapshot::FileRelocated>(&snapshot.value);
    if (!moved) return fail(std::string("this kind of undo record cannot be put back"));
    organize::MemeMoveRow move;
    int64_t batch = 0;
    {
        auto st = conn.prepare(
            "SELECT id, batch, from_rel, to_rel, prev_state FROM meme_moves WHERE photo_id=?1 AND from_rel=?2 AND "
            "to_rel=?3 AND reversed_at IS NULL ORDER BY id DESC LIMIT 1");
        if (!st) return fail("Orrerium could not read the filing move to put back: " + st.error());
        st->bind(1, moved->photo_id).bind(2, moved->from_rel).bind(3, moved->to_rel);
        auto row = st->step();
        if (!row) return fail("Orrerium could not read the filing move to put back: " + row.error());
        if (!*row) return {};
        move = {st->column_int(0), moved->photo_id, st->column_text(2), st->column_text(3), st->column_text(4)};
        batch = st->column_int(1);
    }
    const auto undone = organize::undo_move_batch(conn, library_root, settings, batch, move);
    if (undone.kind == organize::MoveUndoOutcome::Kind::Failed) return fail(undone.sentence);
    return {};
}

}  // namespace scopes
