/*
 * Answers each command over a catalog connection opened for that call, from a copy of the
 * settings. The queries return their records as JSON. The starts go further: they make their
 * checks, let go of that connection and hand a body to the job runner, which calls it with a
 * connection, the stop and pause flags and a progress reporter. Because the body is still needed
 * after the start has returned, it captures what it uses by value. A failed check comes back as
 * the start's own error, before any job exists.
 */
#include "sourcemove/commands.h"

#include <sys/statvfs.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/text.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "jobs/untracked.h"
#include "settings/folders.h"
#include "sourcemove/analysis.h"
#include "sourcemove/tables.h"

namespace sourcemove {

namespace fs = std::filesystem;

Result<SourceMoveContext> open_catalog(const command::State& state) {
    settings::Settings s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    // Copied out first, because `s` is moved into the context below.
    fs::path root = *s.library_root;
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(conn.error());
    return SourceMoveContext{std::move(root), std::move(*conn), std::move(s)};
}

// Climbs from the destination to the first folder that exists and answers `statvfs`. For
// "/media/usb/a/b" with only "/media/usb" present, the figures are those of "/media/usb", while
// the verdict is still given the destination asked for.
Status destination_floor(const settings::Settings& s, const std::string& destination) {
    fs::path current = destination;
    for (;;) {
        struct statvfs vfs {};
        if (core::is_folder(current) && ::statvfs(current.c_str(), &vfs) == 0) {
            // The block counts are in units of `f_frsize`; `f_bsize` stands in when the file
            // system reports that as zero.
            const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
            const auto& g = s.governor;
            // `f_bavail` is the space open to ordinary users, without the blocks reserved for
            // root. Both counts are widened before the multiplication so it is done in 64 bits.
            return jobs::disk_floor_verdict(jobs::DiskFloorRule{g.disk_floor_gb, g.disk_floor_pct, g.disk_floor_enforced},
                                            destination, static_cast<uint64_t>(vfs.f_bavail) * unit,
                                            static_cast<uint64_t>(vfs.f_blocks) * unit);
        }
        // Reached at "/" or at the end of a relative path, where climbing further would loop
        // forever. With no folder to ask, no floor is applied.
        if (!current.has_parent_path() || current.parent_path() == current) return {};
        current = current.parent_path();
    }
}

namespace {

// Pairs the word for how the run ended with its last progress, which becomes the detail of the
// job's outcome.
jobs::UntrackedOutcome outcome_of(RunEnd end, core::Json detail) {
    return jobs::UntrackedOutcome{std::string(end_word(end)), std::move(detail)};
}

// Runs the same analysis as the preview, so what the user saw is judged afresh at the moment of
// starting. A refusal, which the preview returns as data, is an error here.
Result<int64_t> start_move_checked(const command::State& state, int64_t batch_id, const std::string& destination,
                                   RunHooks hooks) {
    auto ctx = open_catalog(state);
    if (!ctx) return fail(ctx.error());
    auto analysis = analyze_source_move(ctx->conn, ctx->root, ctx->settings, batch_id, destination);
    if (!analysis) return fail(analysis.error());
    if (!analysis->refusal.empty()) return fail(analysis->refusal);
    if (analysis->present_count == 0)
        return fail("None of this import's source files are still where Orrerium found them. There is nothing to move.");
    const std::string d = core::trimmed(destination);
    // The floor and the fit are both settled before the hold below, which makes a missing folder,
    // so a refusal for lack of space leaves no empty folder behind.
    if (auto floor = destination_floor(ctx->settings, d); !floor) return fail(floor.error());
    if (!analysis->fits)
        return fail(fmt::format("This needs about {} and {} has {} free. Nothing was moved.",
                                size_text(analysis->bytes_required), d, size_text(analysis->destination_free_bytes)));
    // The folder is made and held here, and the run writes only through it.
    auto held = hold_move_destination(ctx->settings, ctx->root, d);
    if (!held) return fail(std::move(held.error()));
    // Shared ownership keeps the held folder alive with the job body after this function has
    // returned.
    auto folder = std::make_shared<const library::HeldFolder>(std::move(*held));
    // Counts all recorded sources, not just those present: with 10 recorded and 7 present the
    // total is 10. A negative count would turn into a huge unsigned number, hence the lower bound
    // of 0.
    const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(analysis->recorded_count, 0));
    ctx->conn = catalog::Connection();  // the run opens its own

    jobs::UntrackedStart start;
    start.kind = "source_move";
    start.what = "Moving your source files";
    start.page = "Import";
    start.stall_note = kStillWorking;
    start.yield = false;
    start.settings = ctx->settings;
    start.library_root = ctx->root;
    // The connection, flags and reporter are the runner's and arrive as arguments; the rest is
    // copied in, because `ctx` and the parameters are gone once the start has answered.
    start.body = [root = ctx->root, s = ctx->settings, batch_id, d, total, hooks, folder](
                     catalog::Connection& conn, const core::SharedFlag& stop, const core::SharedFlag& pause,
                     jobs::ProgressReporter& progress) {
        // The callback refers to `progress` by reference, so it is valid only during this call of
        // the body.
        MoveInputs in{conn, root, s, batch_id, d, total, stop, pause,
                      [&](uint64_t done, uint64_t all, const core::Json& detail) { progress.report(done, all, detail); },
                      hooks, folder};
        auto result = run_source_move(in);
        return outcome_of(result.end, core::Json(result.progress));
    };
    return jobs::start_untracked_job(state, std::move(start));
}

Result<int64_t> start_undo_checked(const command::State& state, int64_t run_id, RunHooks hooks) {
    auto ctx = open_catalog(state);
    if (!ctx) return fail(ctx.error());
    // Makes sure the count below has a table to read, even in a catalog where no move was ever
    // started.
    if (auto ok = ensure_tables(ctx->conn); !ok) return fail(ok.error());
    // Items a killed move left planned may hold files that are already moved; the run
    // settles them behind the gate before it walks its moved items, so they count here.
    auto n = ctx->conn.query_int(
        "SELECT COUNT(*) FROM source_move_items WHERE run_id=?1 AND state IN ('moved','planned')", run_id);
    if (!n) return fail(n.error());
    // A run with no moved and 3 planned items passes, since the count is 3. An unknown run id
    // matches no item and ends here.
    if (n->value_or(0) == 0) return fail("There is nothing from that move left to put back.");
    auto moved = count_moved(ctx->conn, run_id);
    if (!moved) return fail(moved.error());
    const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(*moved, 0));
    const fs::path root = ctx->root;
    // As for a move, the connection used for checking is dropped before the job is started; `root`
    // was copied out for the job's settings and its body.
    ctx->conn = catalog::Connection();

    jobs::UntrackedStart start;
    start.kind = "source_move_undo";
    start.what = "Putting your source files back";
    start.page = "Import";
    start.stall_note = kStillWorking;
    start.yield = false;
    start.settings = ctx->settings;
    start.library_root = root;
    start.body = [run_id, total, hooks, root, s = ctx->settings](catalog::Connection& conn, const core::SharedFlag& stop,
                                                               const core::SharedFlag& pause,
                                                               jobs::ProgressReporter& progress) {
        UndoInputs in{conn, run_id, total, stop, pause,
                      [&](uint64_t done, uint64_t all, const core::Json& detail) { progress.report(done, all, detail); },
                      hooks, root, s};
        auto result = run_source_move_undo(in);
        return outcome_of(result.end, core::Json(result.progress));
    };
    return jobs::start_untracked_job(state, std::move(start));
}

// Turns an exception thrown while checking or handing over the job into a failed result, so a
// caller of a start has one kind of failure to handle. The text of a standard exception is kept;
// anything else has none to show.
template <class F>
Result<int64_t> guarded_start(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return fail(std::string("Orrerium could not start that: ") + e.what());
    } catch (...) {
        return fail("Orrerium could not start that: unexpected crash");
    }
}

Result<core::Json> source_move_offers(command::CallContext& ctx) {
    auto c = open_catalog(ctx.state);
    if (!c) return fail(c.error());
    auto offers = list_offers(c->conn);
    if (!offers) return fail(offers.error());
    return core::Json(*offers);
}

// Changes only the state stored for the offer; neither the sources nor earlier runs are touched
// here.
Result<void> source_move_dismiss(command::CallContext& ctx, int64_t batch_id) {
    auto c = open_catalog(ctx.state);
    if (!c) return fail(c.error());
    return set_offer_state(c->conn, batch_id, "dismissed");
}

// A refused destination is a successful answer whose `refusal` is filled in; an error means that
// the catalog, the tables or the recorded sources could not be read.
Result<core::Json> source_move_analyze(command::CallContext& ctx, int64_t batch_id, std::string destination) {
    auto c = open_catalog(ctx.state);
    if (!c) return fail(c.error());
    auto a = analyze_source_move(c->conn, c->root, c->settings, batch_id, destination);
    if (!a) return fail(a.error());
    return core::Json(*a);
}

// Passes empty hooks; `start_source_move` is the way in for a caller that brings its own.
Result<int64_t> source_move_start(command::CallContext& ctx, int64_t batch_id, std::string destination) {
    return guarded_start([&] { return start_move_checked(ctx.state, batch_id, destination, {}); });
}

Result<int64_t> source_move_undo_start(command::CallContext& ctx, int64_t run_id) {
    return guarded_start([&] { return start_undo_checked(ctx.state, run_id, {}); });
}

Result<core::Json> source_move_runs(command::CallContext& ctx, int64_t batch_id) {
    auto c = open_catalog(ctx.state);
    if (!c) return fail(c.error());
    auto runs = list_runs(c->conn, batch_id);
    if (!runs) return fail(runs.error());
    return core::Json(*runs);
}

Result<core::Json> source_move_origin(command::CallContext& ctx, int64_t photo_id) {
    auto c = open_catalog(ctx.state);
    if (!c) return fail(c.error());
    auto o = photo_source_origin(c->conn, photo_id);
    if (!o) return fail(o.error());
    return core::Json(*o);
}

}  // namespace

Result<int64_t> start_source_move(const command::State& state, int64_t batch_id, const std::string& destination,
                                  RunHooks hooks) {
    // `hooks` is moved from inside the lambda, which is fine because `guarded_start` calls it
    // once.
    return guarded_start([&] { return start_move_checked(state, batch_id, destination, std::move(hooks)); });
}

Result<int64_t> start_source_move_undo(const command::State& state, int64_t run_id, RunHooks hooks) {
    return guarded_start([&] { return start_undo_checked(state, run_id, std::move(hooks)); });
}

// The string is the name a command is called by, so a function here can be renamed without its
// callers noticing, but a changed string breaks them.
void register_commands(command::CommandTable& table) {
    table.bind<&source_move_offers>("source_move_offers");
    table.bind<&source_move_dismiss>("source_move_dismiss");
    table.bind<&source_move_analyze>("source_move_analyze");
    table.bind<&source_move_start>("source_move_start");
    table.bind<&source_move_undo_start>("source_move_undo_start");
    table.bind<&source_move_runs>("source_move_runs");
    table.bind<&source_move_origin>("source_move_origin");
}

}  // namespace sourcemove
