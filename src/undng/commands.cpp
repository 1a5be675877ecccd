/*
 * Turns requests from the Unpack DNGs page into answers, background jobs and changes to the
 * journal. The read requests open a context and pass its connection to the analysis code, while
 * undo and the hand-over of folders first enter the work gate and do their work before they
 * return. Starting an unpacking is a chain of checks (destination, what is left, free space, the
 * typed word) that ends in a job with its own connection. The undng_scan table is the shared
 * state: the room estimate, the run number and the report of an interrupted run are all worked out
 * from its rows. The stored open-run preference, a run number and a word joined by a colon,
 * decides whether a new start continues an earlier run.
 */
#include "undng/commands.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "jobs/gate.h"
#include "jobs/progress.h"
#include "jobs/untracked.h"
#include "library/set_aside_undo.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "queue/known_sources.h"
#include "queue/queue.h"
#include "queue/watched.h"
#include "undng/analysis.h"
#include "undng/journal.h"
#include "undng/run.h"
#include "undng/scan.h"
#include "undng/under_way.h"

namespace undng {

namespace fs = std::filesystem;

namespace {

// Runs a start function and turns an exception into an error result, so that nothing is thrown out
// of the command. An error that f returns in the normal way passes through unchanged and gets no
// prefix here.
template <class F>
Result<int64_t> guarded(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return fail(std::string("Orrerium could not start that: ") + e.what());
    } catch (...) {
        return fail(std::string("Orrerium could not start that: unexpected crash"));
    }
}

// A missing destination is passed on as empty text. Only the JSON goes to the page; start_recover
// calls the same analysis for its refusal text and free-space figure.
Result<core::Json> undng_analyze(command::CallContext& ctx, std::optional<std::string> destination) {
    auto c = open_context(ctx.state);
    if (!c) return fail(std::move(c.error()));
    return analyze(c->conn, c->settings, c->library_root, destination.value_or("")).json;
}

Result<core::Json> undng_files(command::CallContext& ctx, std::string tab, int64_t offset, int64_t limit) {
    auto c = open_context(ctx.state);
    if (!c) return fail(std::move(c.error()));
    return files_page(c->conn, tab, offset, limit);
}

Result<core::Json> undng_ticked_ready_cmd(command::CallContext& ctx, std::vector<std::string> paths) {
    auto c = open_context(ctx.state);
    if (!c) return fail(std::move(c.error()));
    return ticked_ready(c->conn, paths);
}

Result<int64_t> undng_scan_start(command::CallContext& ctx, std::vector<std::string> roots,
                                 std::optional<std::string> destination) {
    // guarded adds its prefix to exceptions only, so an error returned by start_scan is given the
    // same opening words here.
    return guarded([&]() -> Result<int64_t> {
        auto id = start_scan(ctx.state, roots, destination);
        if (!id) return fail("Orrerium could not start that: " + id.error());
        return id;
    });
}

// Refusals from start_recover are already whole sentences for the user, so they are returned as
// they are.
Result<int64_t> undng_recover_start(command::CallContext& ctx, std::optional<std::string> confirm,
                                    std::optional<std::vector<std::string>> paths) {
    return guarded([&] { return start_recover(ctx.state, confirm, paths); });
}

Result<core::Json> undng_undo_last(command::CallContext& ctx) {
    // Held for the whole undo: no job may start and move the same files meanwhile.
    auto gate = jobs::enter_work_gate(
        ctx.state, jobs::GateHolder{"undng_undo", "Taking back the last DNG unpacking", "Unpack DNGs", false});
    // The gate comes before the context: when it is refused, the journal is not opened and the
    // gate's own message is returned.
    if (!gate) return fail(std::move(gate.error()));
    auto c = open_context(ctx.state);
    if (!c) return fail(std::move(c.error()));
    return undo_json(undo_run(c->conn, c->settings, c->library_root));
}

// Takes each pending folder to one of four ends: gone from disk (row deleted), refused with a
// reason, newly queued, or already queued. The last two both set the row to 'handed'. A folder
// leaves the pending state in each case, so a later call looks only at rows that have become
// pending since.
Result<core::Json> undng_followup_run(command::CallContext& ctx) {
    auto gate = jobs::enter_work_gate(
        ctx.state,
        jobs::GateHolder{"undng_followup", "Handing unpacked camera RAW files to the import queue", "Unpack DNGs", false});
    if (!gate) return fail(std::move(gate.error()));
    auto c = open_context(ctx.state);
    if (!c) return fail(std::move(c.error()));
    struct Pending {
        std::string folder;
        int64_t files = 0;
    };
    // The rows are read in full before the loop below, because that loop updates and deletes rows
    // of the same table.
    std::vector<Pending> pending;
    if (auto st = c->conn.prepare("SELECT folder, files FROM undng_followup WHERE state='pending' ORDER BY folder"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            pending.push_back({st->column_text(0), st->column_int(1)});
        }
    const auto own = queue::library_own_folders(c->settings);
    int64_t queued = 0, already = 0, missing = 0, files = 0;
    core::Json refused = core::Json::array();
    // Stamps the row with local time along with the state and reason. A folder handed over gets an
    // empty reason.
    const auto set_row = [&](const std::string& folder, const char* state, const std::string& reason) {
        if (auto st = c->conn.prepare(
                "UPDATE undng_followup SET state=?2, reason=?3, at=datetime('now','localtime') WHERE folder=?1")) {
            st->bind(1, folder).bind(2, state).bind(3, reason);
            (void)st->run();
        }
    };
    // Records a refusal twice: in the journal row, and in the list that goes back to the page with
    // the folder, its file count and the reason.
    const auto refuse = [&](const Pending& p, const std::string& reason) {
        set_row(p.folder, "refused", reason);
        core::Json row = core::Json::object();
        row["folder"] = p.folder;
        row["files"] = p.files;
        row["reason"] = reason;
        refused.push_back(std::move(row));
    };
    for (const auto& p : pending) {
        // A folder that no longer exists is not a refusal: its row is removed and it is only
        // counted as missing.
        if (!core::is_folder(p.folder) || core::exists_no_follow(p.folder) == false) {
            ++missing;
            if (auto st = c->conn.prepare("DELETE FROM undng_followup WHERE folder=?1")) {
                st->bind(1, p.folder);
                (void)st->run();
            }
            continue;
        }
        // The library's folders by what they are: one reached by a second name is the library too.
        const library::Place place = library::Place::of(fs::path(p.folder));
        std::string inside;
        // The first matching folder is enough, since it serves only to name the place in the
        // reason. Empty entries are skipped rather than compared as paths.
        for (const auto& o : own)
            if (!o.empty() && place.within(library::Place::of(fs::path(o)))) {
                inside = o;
                break;
            }
        if (!inside.empty()) {
            refuse(p, fmt::format("already inside {}, so it is part of your library \u2014 Orrerium's own library scan "
                                  "picks these up, and the import queue does not take folders from inside the library.",
                                  inside));
            continue;
        }
        // A folder the queue's own rules refuse would otherwise read as already queued.
        if (auto refusal = queue::source_refusal(c->settings, p.folder)) {
            refuse(p, "the import queue would not take it: " + *refusal);
            continue;
        }
        auto added = watched::enqueue_watched_path(c->conn, c->settings, p.folder);
        if (!added) {
            refuse(p, "the import queue would not take it: " + added.error());
            continue;
        }
        // True means the folder was added now, false that the queue had it already. Only a new one
        // adds to the file total: two folders of 10 and 5 files, the second already queued, give
        // queued 1, already 1 and files 10.
        if (*added) {
            ++queued;
            files += p.files;
        } else {
            ++already;
        }
        set_row(p.folder, "handed", "");
    }
    core::Json out = core::Json::object();
    out["queued"] = queued;
    out["already_queued"] = already;
    out["missing"] = missing;
    out["refused"] = std::move(refused);
    out["files"] = files;
    return out;
}

// Drops the pending folders from the journal and leaves the handed and refused rows. Nothing on
// disk is touched here.
Result<int64_t> undng_followup_clear(command::CallContext& ctx) {
    auto c = open_context(ctx.state);
    if (!c) return fail(std::move(c.error()));
    if (auto done = c->conn.exec("DELETE FROM undng_followup WHERE state='pending'"); !done)
        return fail(std::move(done.error()));
    // The count belongs to the last statement that changed rows on this connection, so no other
    // write may come between the DELETE and this line.
    return c->conn.changes();
}

// What a run would unpack: the distinct RAW files (a digest's first DNG in path order stands
// for its copies) and their bytes, split by where they land.
struct Room {
    int64_t count = 0;
    int64_t library_bytes = 0;
    int64_t outside_bytes = 0;
};

Room room_needed(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                 const std::optional<std::set<std::string>>& ticked) {
    // RAW files that are already out, by digest, or by path when there is no digest. The key must
    // be built the same way as in the loop below, or a copy of a finished file would be counted
    // again.
    std::set<std::string> done;
    if (auto st = conn.prepare(
            "SELECT CASE WHEN digest='' THEN path ELSE digest END FROM undng_scan WHERE state IN "
            "('recovered','in_library')"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            done.insert(st->column_text(0));
        }
    struct Group {
        bool library = false;
        int64_t bytes = 0;
    };
    std::map<std::string, Group> groups;
    const auto own = own_copy_folders(s);
    // Prepared once and reused for each group, which is why it is reset before every bind.
    auto photo = conn.prepare("SELECT 1 FROM photos WHERE rel_path=?1 LIMIT 1");
    if (auto st = conn.prepare(
            "SELECT path, digest, uncompressed_len FROM undng_scan WHERE has_original=1 AND state IN "
            "('found','failed','gone') ORDER BY path"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            const std::string path = st->column_text(0), digest = st->column_text(1);
            if (ticked && !ticked->contains(path)) continue;
            if (in_own_copy_folder(own, fs::path(path))) continue;
            const std::string key = digest.empty() ? path : digest;
            if (done.contains(key)) continue;
            // Copies may record different lengths and the largest is kept, so the estimate leans
            // to the high side. Only the row that creates the group goes on to the library test;
            // ORDER BY path makes that the first path.
            auto [it, fresh] = groups.try_emplace(key);
            it->second.bytes = std::max(it->second.bytes, st->column_int(2));
            // Only a RAW file proved by its digest lands in the library; the others go outside.
            if (!fresh || !photo || digest.empty()) continue;
            if (const auto rel = library_rel_path(library_root, fs::path(path))) {
                photo->reset();
                photo->bind(1, *rel);
                if (auto found = photo->step(); found && *found) it->second.library = true;
            }
        }
    Room out;
    for (const auto& [key, g] : groups) {
        ++out.count;
        (g.library ? out.library_bytes : out.outside_bytes) += g.bytes;
    }
    return out;
}

// Whether two folders (or the nearest folders above them that exist) are on one drive.
bool same_drive(const fs::path& a, const fs::path& b) {
    const auto device = [](fs::path p) -> std::optional<dev_t> {
        // Climbs until stat succeeds, because the destination may not have been created yet: for
        // /x/y/z with only /x present, the device of /x is used. It gives up when there is no
        // parent left to try.
        for (;;) {
            struct stat st {};
            if (!p.empty() && ::stat(p.c_str(), &st) == 0) return st.st_dev;
            if (p.empty() || !p.has_parent_path() || p.parent_path() == p) return std::nullopt;
            p = p.parent_path();
        }
    };
    const auto da = device(a), db = device(b);
    // An unknown device counts as a separate drive, so each side is then checked against its own
    // free space.
    return da && db && *da == *db;
}

// Reads a run number above zero, and only when the whole text is digits after an optional sign.
// "12" gives 12, while "", "-", "12a", "0" and "-3" give nothing.
std::optional<int64_t> positive_run(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto v = core::signed_decimal(text);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

}  // namespace

// Picks the run number for a new start. With "7:recycle" stored and run 7 being this program's
// own, it returns 7 and the run is continued. With any other word after the colon, no colon or an
// unusable number, it takes a new one.
int64_t open_recover_run(catalog::Connection& conn) {
    (void)ensure_tables(conn);
    const std::string open = read_pref(conn, set_aside_undo::kUnpackingOpenRun);
    // Another program's run cut short is that program's to take up: its DNGs go to the Trash its
    // undo looks in. A run here starts anew beside it.
    if (const auto colon = open.find(':'); colon != std::string::npos && open.substr(colon + 1) == "recycle")
        if (auto id = positive_run(std::string_view(open).substr(0, colon)); id && run_is_own(conn, *id)) return *id;
    // Both tables are asked because either may hold the highest number: 7 and 9 give 10. COALESCE
    // is needed inside, since SQLite's two-argument MAX is NULL as soon as one side is, and an
    // empty table would hide the other's number.
    auto next = conn.query_int(
        "SELECT MAX((SELECT COALESCE(MAX(run_id),0) FROM undng_scan), (SELECT COALESCE(MAX(run_id),0) FROM "
        "undng_runs)) + 1");
    return next && *next ? **next : 1;
}

// Reports the stored open run and how far it got. Unlike open_recover_run, it accepts any word
// after the colon and does not ask whose run it is. The counts are of DNGs, not of distinct RAW
// files, so they can be higher than the count from room_needed.
std::optional<InterruptedUnpack> interrupted_unpack(catalog::Connection& conn, const settings::Settings& s) {
    if (!ensure_tables(conn)) return std::nullopt;
    const std::string open = read_pref(conn, set_aside_undo::kUnpackingOpenRun);
    const auto colon = open.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto run = positive_run(std::string_view(open).substr(0, colon));
    if (!run) return std::nullopt;
    InterruptedUnpack out;
    out.run_id = *run;
    const auto own = own_copy_folders(s);
    if (auto st = conn.prepare(
            "SELECT path FROM undng_scan WHERE has_original=1 AND state IN ('found','failed','gone')"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (!in_own_copy_folder(own, fs::path(st->column_text(0)))) ++out.left;
        }
    // With nothing left to unpack there is nothing to take up again, even though the preference
    // still names a run.
    if (out.left == 0) return std::nullopt;
    auto done = conn.query_int(
        "SELECT COUNT(*) FROM undng_scan WHERE run_id=?1 AND state IN ('recovered','duplicate','in_library')", *run);
    // The total is what is left plus what this run has settled: 40 left and 60 rows settled under
    // the run give 100.
    out.total = out.left + (done && *done ? **done : 0);
    return out;
}

// Checks everything that can refuse the run, then starts the job and returns its id. The
// destination is stored and the run number chosen only after the last check, so a refused attempt
// changes neither.
Result<int64_t> start_recover(const command::State& state, const std::optional<std::string>& confirm,
                              const std::optional<std::vector<std::string>>& paths) {
    auto c = open_context(state);
    if (!c) return fail(std::move(c.error()));
    const fs::path destination = recovery_destination(c->settings);
    const std::string destination_text = core::path_text(destination);
    const UndngAnalysis a = analyze(c->conn, c->settings, c->library_root, destination_text);
    if (!a.refusal.empty()) return fail(a.refusal);

    std::optional<std::set<std::string>> ticked;
    if (paths) {
        ticked.emplace(paths->begin(), paths->end());
        // No list at all means every DNG, but an empty list is refused here; otherwise it would
        // match nothing and get the message about ticked DNGs with nothing left.
        if (ticked->empty()) return fail(std::string("Tick at least one DNG first. Nothing has been touched."));
    }
    const Room room = room_needed(c->conn, c->settings, c->library_root, ticked);
    if (room.count == 0)
        return fail(std::string(paths ? "None of the ticked DNGs has anything left to unpack. Look again, or tick "
                                        "different ones."
                                      : "There is nothing left to unpack. Look again, or every camera RAW file a DNG "
                                        "here holds is already out."));
    // A separate check from the estimate below: it applies the settings' limit for the library's
    // drive, whatever this run needs.
    if (auto floor = jobs::check_disk_floor(c->settings.governor, c->library_root); !floor)
        return fail(std::move(floor.error()));
    {
        const auto library_free = library::free_space_at(c->library_root);
        // Free space is unsigned, so it is capped at the largest signed value before the cast,
        // which could otherwise turn negative. An unreadable figure counts as 0.
        const RoomFree free{library_free ? static_cast<int64_t>(std::min<uint64_t>(*library_free, INT64_MAX)) : 0,
                            a.destination_free_bytes, same_drive(c->library_root, destination)};
        if (auto refusal = room_refusal({room.library_bytes, room.outside_bytes}, free,
                                        core::path_text(c->library_root), destination_text))
            return fail(std::move(*refusal));
    }
    // Surrounding blanks and letter case do not matter: " delete " passes. The cast to unsigned
    // char is needed because toupper is undefined for negative char values.
    std::string word = core::trimmed(confirm.value_or(""));
    for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (word != "DELETE")
        return fail(std::string("Type DELETE to send the DNGs to the Trash. Nothing has been touched."));
    write_pref(c->conn, "destination", destination_text);
    const int64_t run_id = open_recover_run(c->conn);

    RecoverParams params;
    params.settings = c->settings;
    params.library_root = c->library_root;
    params.destination = destination;
    params.disposition = Disposition::Recycle;
    params.run_id = run_id;
    params.ticked = std::move(ticked);
    // Lets go of this connection before the job starts; the job's body is handed one of its own.
    c->conn = catalog::Connection();

    jobs::UntrackedStart start;
    start.kind = "undng_recover";
    start.what = "Unpacking the camera RAW files inside your DNGs";
    start.page = "Unpack DNGs";
    start.stall_note =
        "Still working \u2014 Orrerium has not heard from this step recently. A very large DNG can legitimately take "
        "this long.";
    start.yield = true;
    start.settings = params.settings;
    start.library_root = params.library_root;
    // params is captured by value, since the body may still be running after this function has
    // returned. The sink may hold progress by reference because it lives only inside the body.
    start.body = [params](catalog::Connection& conn, const core::SharedFlag& stop, const core::SharedFlag& pause,
                          jobs::ProgressReporter& progress) {
        RunSink sink;
        sink.phase_started = [&](const std::string& phase) { progress.phase_started(phase); };
        sink.report = [&](uint64_t done, uint64_t total, const core::Json& detail) {
            progress.report(done, total, jobs::sorted_keys(detail));
        };
        RunResult r = recover_run(conn, params, stop, pause, sink);
        return jobs::UntrackedOutcome{end_state(r.end), core::Json(r.progress)};
    };
    return jobs::start_untracked_job(state, std::move(start));
}

// Compares the need, plus the two percent margin, with the free space and returns the refusal
// text, or nothing when it fits. A need exactly equal to the free space is accepted.
std::optional<std::string> room_refusal(const RoomNeeded& needed, const RoomFree& free, const std::string& library_text,
                                        const std::string& destination_text) {
    const auto short_of = [](int64_t needs, const std::string& where, int64_t has) {
        return fmt::format("Not enough room: unpacking needs about {} and {} has {} free. Nothing has been written.",
                           size_text(needs), where, size_text(has));
    };
    if (free.one_drive) {
        // On one drive the two needs draw on the same space and must be added: 600 and 400 bytes
        // need 1020, so 1010 free is refused although 612 and 408 would each fit alone. The sum is
        // made in double, so two huge values cannot overflow a 64-bit integer.
        const int64_t needs = with_margin(static_cast<double>(needed.library_bytes) + static_cast<double>(needed.outside_bytes));
        // Both land on one drive: it is named by the destination when anything goes there.
        const bool outside = needed.outside_bytes > 0;
        const int64_t has = outside ? free.destination : free.library;
        if (needs > has) return short_of(needs, outside ? destination_text : library_text, has);
        return std::nullopt;
    }
    // On separate drives the library is checked first, so when both are short only the library is
    // named. A side that needs 0 bytes passes even with 0 free.
    if (const int64_t needs = with_margin(static_cast<double>(needed.library_bytes)); needs > free.library)
        return short_of(needs, library_text, free.library);
    if (const int64_t needs = with_margin(static_cast<double>(needed.outside_bytes)); needs > free.destination)
        return short_of(needs, destination_text, free.destination);
    return std::nullopt;
}

// Binds each command to the name it is called by, and registers the two settlers in the same call.
void register_commands(command::CommandTable& table) {
    table.bind<&undng_analyze>("undng_analyze");
    table.bind<&undng_files>("undng_files");
    table.bind<&undng_ticked_ready_cmd>("undng_ticked_ready");
    table.bind<&undng_scan_start>("undng_scan_start");
    table.bind<&undng_recover_start>("undng_recover_start");
    table.bind<&undng_undo_last>("undng_undo_last");
    table.bind<&undng_followup_run>("undng_followup_run");
    table.bind<&undng_followup_clear>("undng_followup_clear");
    register_trash_back_settler();
    under_way::register_settler();
}

}  // namespace undng
