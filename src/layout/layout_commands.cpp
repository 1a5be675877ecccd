/*
 * Answers the layout commands with JSON or a job id and leaves the moving itself to `restructure`,
 * `staged` and `jobs`. A staged reorganisation is marked first, then staged, then applied or
 * undone; staging and undo share `start_step`, which checks the run on the caller's connection and
 * moves the photographs on a background one. The two starts of the one-pass job ask first whether
 * a staged run is still open. Nothing is kept in memory between two commands: the settings and the
 * run and item rows of the catalog carry the state.
 */
#include "layout/layout_commands.h"

#include <fmt/format.h>

#include <cstdio>

#include "catalog/catalog.h"
#include "core/text.h"
#include "jobs/gate.h"
#include "jobs/labels.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "jobs/untracked.h"
#include "layout/staged.h"
#include "platform/sysinfo.h"
#include "recycle/recycle.h"
#include "restructure/analysis.h"
#include "restructure/job.h"
#include "settings/change.h"
#include "settings/folders.h"

namespace layout {

namespace fs = std::filesystem;

namespace {

constexpr const char kSetLibraryFirst[] = "Set a library folder first.";
constexpr const char kNoLibraryFolder[] = "No library folder is set.";
constexpr const char kPage[] = "Protected copy";

// What a command works with for its whole length. The settings are a copy, so a change made
// meanwhile does not reach a command already under way.
struct Context {
    settings::Settings settings;
    catalog::Connection conn;
    fs::path root;
};

// The settings, the library's catalog and its folder, or `no_library` / the catalog's text.
Result<Context> open_context(command::CallContext& ctx, const char* no_library) {
    Context c;
    c.settings = ctx.state.settings_copy();
    // The root is checked before it is dereferenced below. The caller chooses the sentence because
    // the analyses and the staged commands word this refusal differently.
    if (!c.settings.library_root) return fail(no_library);
    c.root = fs::path(*c.settings.library_root);
    auto conn = catalog::open_catalog(c.root);
    if (!conn) return fail(conn.error());
    c.conn = std::move(*conn);
    return c;
}

// ---- the layout, the analyses and the job

Result<core::Json> library_layout_status(command::CallContext& ctx) {
    auto c = open_context(ctx, jobs::kNoLibraryConfigured);
    if (!c) return fail(c.error());
    // Parsed once, so that the option flagged as current and the `current` field cannot disagree,
    // however the setting was spelled.
    const auto current = organize::LibraryLayout::parse(c->settings.library_layout);
    int64_t photos = 0;
    if (auto n = c->conn.query_int("SELECT COUNT(*) FROM photos"); n && *n) photos = std::max<int64_t>(**n, 0);
    core::Json options = core::Json::array();
    for (const auto& layout : organize::LibraryLayout::all())
        options.push_back(core::Json{{"value", std::string(layout.value())},
                                      {"label", std::string(layout.label())},
                                      {"is_current", layout == current}});
    core::Json j = core::Json::object();
    j["current"] = std::string(current.value());
    j["current_label"] = std::string(current.label());
    j["options"] = std::move(options);
    // With no photos there is nothing to move, so another layout can simply be set; from one photo
    // on it takes a restructure.
    j["freely_changeable"] = photos == 0;
    j["photos"] = photos;
    return j;
}

Result<core::Json> library_conform_analyze(command::CallContext& ctx) {
    auto c = open_context(ctx, jobs::kNoLibraryConfigured);
    if (!c) return fail(c.error());
    auto report = restructure::analyze_conform(c->conn, c->root, c->settings, nullptr);
    if (!report) return fail(report.error());
    return restructure::to_json(*report);
}

// Computes the plan for `target` without starting anything; `library_restructure_start` takes the
// same text and parses it the same way.
Result<core::Json> library_restructure_analyze(command::CallContext& ctx, std::string target) {
    auto c = open_context(ctx, jobs::kNoLibraryConfigured);
    if (!c) return fail(c.error());
    auto plan = restructure::plan_layout_change(c->conn, c->root, c->settings,
                                                organize::LibraryLayout::parse(target), nullptr);
    if (!plan) return fail(plan.error());
    return restructure::to_json(*plan);
}

// A job that moves photos while a staged run is still open would move them under the run's
// feet: its undo would then look for photos that are no longer where it put them.
std::optional<std::string> staged_run_in_the_way(const settings::Settings& s) {
    // Dereferences `library_root`, so both callers check it first. The connection is local and
    // closes before the job is started.
    auto conn = catalog::open_catalog(fs::path(*s.library_root));
    if (!conn) return std::nullopt;
    if (auto live = staged::newest_live_run(*conn, fs::path(*s.library_root))) return staged::under_way_sentence(*live);
    return std::nullopt;
}

Result<int64_t> library_restructure_start(command::CallContext& ctx, std::string target) {
    const auto layout = organize::LibraryLayout::parse(target);
    const auto s = ctx.state.settings_copy();
    if (!s.library_root) return fail(kSetLibraryFirst);
    // Compares parsed layouts rather than texts, and the job below gets the parsed layout's own
    // value, not the caller's spelling.
    if (layout == organize::LibraryLayout::parse(s.library_layout))
        return fail(fmt::format("The library is already organised as {}.", layout.label()));
    if (auto refusal = staged_run_in_the_way(s)) return fail(*refusal);
    return jobs::start_job(ctx.state, "library_restructure", core::Json{{"target", std::string(layout.value())}});
}

// Starts the same job kind as `library_restructure_start`, told apart by its parameters: `mode`
// set to `conform` here, a `target` there.
Result<int64_t> library_conform_start(command::CallContext& ctx, std::string confirm) {
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(held.error());
    // Spaces around the word and its case are forgiven, so " move " passes as MOVE. The folding
    // touches ASCII letters alone and does not depend on the locale.
    std::string word(core::trim_white_space(confirm));
    for (char& ch : word)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (word != "MOVE") return fail("Type MOVE to confirm. Nothing has been touched.");
    const auto s = ctx.state.settings_copy();
    if (!s.library_root) return fail(kSetLibraryFirst);
    if (auto refusal = staged_run_in_the_way(s)) return fail(*refusal);
    return jobs::start_job(ctx.state, "library_restructure", core::Json{{"mode", "conform"}});
}

// ---- the staged restructure

Result<core::Json> restructure_mark(command::CallContext& ctx, std::string target) {
    auto c = open_context(ctx, kNoLibraryFolder);
    if (!c) return fail(c.error());
    // The gate is held by this local until the function returns, so it covers the whole of the
    // marking, which reads the photos and then writes the plan.
    auto gate = jobs::enter_work_gate(ctx.state, jobs::new_gate_holder("restructure_mark",
                                                                       "Marking the photographs that have to move", kPage));
    if (!gate) return fail(gate.error());
    auto run = staged::mark(c->conn, c->root, c->settings, organize::LibraryLayout::parse(target));
    if (!run) return fail(run.error());
    return staged::to_json(*run);
}

// Staging and undo: checked here, then moved as background work under the gate. The final
// event carries the run; its state says whether a Stop or a Pause cut the step short.
Result<int64_t> start_step(command::CallContext& ctx, int64_t run_id, bool undoing) {
    auto c = open_context(ctx, kNoLibraryFolder);
    if (!c) return fail(c.error());
    // Checked before any thread is started, so a wrong run id or a finished run is answered at
    // once as the command's own error. `staged::stage` and `staged::undo` check again, since the
    // run may have changed by the time the work begins.
    auto ready = undoing ? staged::ready_to_undo(c->conn, c->root, run_id) : staged::ready_to_stage(c->conn, c->root, run_id);
    if (!ready) return fail(ready.error());

    jobs::UntrackedStart start;
    start.kind = undoing ? "restructure_undo" : "restructure_stage";
    start.what = undoing ? "Putting every photograph back" : "Moving photographs through the holding area";
    start.page = kPage;
    start.stall_note =
        "Still working \u2014 Orrerium has not heard from this step recently. A very large photograph can legitimately "
        "take this long.";
    start.settings = c->settings;
    start.library_root = c->root;
    const fs::path root = c->root;
    // The captures are copies because this function, with its `Context` and connection, has
    // returned long before the body ends. The body uses the connection it is handed.
    start.body = [root, run_id, undoing](catalog::Connection& conn, const core::SharedFlag& stop,
                                         const core::SharedFlag& pause, jobs::ProgressReporter& progress) {
        progress.report(0, 0, core::Json{{"phase", undoing ? "undoing" : "staging"}, {"run_id", run_id}});
        // Photographs are about to move: an undo still on offer, one stopped partway among them,
        // would look for them where they no longer are.
        jobs::supersede_undo(conn, jobs::UndoSupersedeMode{jobs::UndoSupersedeMode::Kind::AllAndStopped, 0},
                             std::nullopt);
        // The moving runs with the thread in background mode; the thread ends with the work.
        const platform::ThreadBackgroundMode background;
        // Stands in for a flag that was not supplied, so the steps can take plain references. It
        // has to outlive the call below, which holds on to it by reference.
        const std::atomic<bool> never{false};
        auto end = undoing ? staged::undo(conn, root, run_id, stop ? *stop : never, pause ? *pause : never)
                           : staged::stage(conn, root, run_id, stop ? *stop : never, pause ? *pause : never);
        if (!end) return jobs::UntrackedOutcome{"failed", core::Json{{"error", end.error()}, {"phase", "failed"}}};
        // An empty `stopped` means the step ran to its end; otherwise it is "cancelled" or
        // "paused" and becomes the outcome as it is. A step that ended with photographs it could
        // not move still reports "done", and the run's note tells of them.
        return jobs::UntrackedOutcome{end->stopped.empty() ? "done" : end->stopped, staged::to_json(end->run)};
    };
    return jobs::start_untracked_job(ctx.state, std::move(start));
}

Result<int64_t> restructure_stage(command::CallContext& ctx, int64_t run_id) { return start_step(ctx, run_id, false); }

Result<int64_t> restructure_undo(command::CallContext& ctx, int64_t run_id) { return start_step(ctx, run_id, true); }

Result<core::Json> restructure_apply(command::CallContext& ctx, int64_t run_id, std::string typed) {
    auto c = open_context(ctx, kNoLibraryFolder);
    if (!c) return fail(c.error());
    // Exact, unlike the MOVE of the conform start: "delete" or "DELETE " is refused. It is tested
    // before the gate is asked for, so a mistyped word gets this sentence even while other work is
    // running.
    if (typed != "DELETE") return fail("Type DELETE to apply the updates. Nothing has been changed.");
    auto gate = jobs::enter_work_gate(ctx.state, jobs::new_gate_holder("restructure_apply",
                                                                       "Applying the updates of a reorganisation", kPage));
    if (!gate) return fail(gate.error());
    // The sender is passed in, so `staged::apply` decides which folders go and this function
    // decides how they are sent.
    auto out = staged::apply(c->conn, c->root, run_id, typed, recycle::send_stamped_to_bin);
    if (!out) return fail(out.error());
    return staged::to_json(*out);
}

Result<core::Json> restructure_undo_estimate(command::CallContext& ctx, int64_t run_id) {
    auto c = open_context(ctx, kNoLibraryFolder);
    if (!c) return fail(c.error());
    auto e = staged::undo_estimate(c->conn, c->root, run_id);
    if (!e) return fail(e.error());
    return staged::to_json(*e);
}

Result<core::Json> restructure_status(command::CallContext& ctx) {
    auto c = open_context(ctx, kNoLibraryFolder);
    if (!c) return fail(c.error());
    core::Json list = core::Json::array();
    for (const auto& run : staged::status(c->conn, c->root)) list.push_back(staged::to_json(run));
    return list;
}

}  // namespace

// Meant for launch and close, where nobody waits for an answer: a catalog that does not open ends
// it quietly, and so does an outcome with nothing to tell.
void take_home_holding(const fs::path& library_root, bool at_launch) {
    auto conn = catalog::open_catalog(library_root);
    if (!conn) return;
    const auto outcome = staged::purge_holding_on_close(*conn, library_root);
    if (!outcome.any()) return;
    const std::string line = at_launch ? staged::launch_line(outcome) : staged::close_line(outcome);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void register_commands(command::CommandTable& table) {
    table.bind<&library_layout_status>("library_layout_status");
    table.bind<&library_conform_analyze>("library_conform_analyze");
    table.bind<&library_restructure_analyze>("library_restructure_analyze");
    table.bind<&library_restructure_start>("library_restructure_start");
    table.bind<&library_conform_start>("library_conform_start");
    table.bind<&restructure_mark>("restructure_mark");
    table.bind<&restructure_stage>("restructure_stage");
    table.bind<&restructure_undo>("restructure_undo");
    table.bind<&restructure_apply>("restructure_apply");
    table.bind<&restructure_undo_estimate>("restructure_undo_estimate");
    table.bind<&restructure_status>("restructure_status");
    // The two starts above only name the `library_restructure` job; its body is installed here, so
    // this must have run before such a job can do its work.
    restructure::install_job_bodies();
    // The settings code hands over both layouts as text. They are parsed here, so that module can
    // ask the question without knowing the layout type.
    settings::install_layout_refusal([](catalog::Connection& conn, const fs::path& root, const std::string& from,
                                        const std::string& to) {
        return restructure::layout_setting_refusal(conn, root, organize::LibraryLayout::parse(from),
                                                   organize::LibraryLayout::parse(to));
    });
}

}  // namespace layout
