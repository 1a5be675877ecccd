#include "sidecars/sidecar_undo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/text.h"
#include "library/row_write.h"
#include "jobs/gate.h"
#include "ledger/ledger.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/file_acts.h"
#include "library/own_file.h"
#include "library/protected_copy.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "sidecars/sidecar_scan.h"
#include "sidecars/sidecar_tables.h"

namespace fs = std::filesystem;

namespace sidecars {

namespace {

constexpr const char* kNotRecorded =
    "Orrerium could not record putting the file back, so it was left as it is, with its backup";
constexpr const char* kChangedSinceEmbed =
    "the file was changed after the embed (a rotation, a black-out or another write), so that later change was "
    "kept, its backup was kept and nothing was changed";

fs::path backup_root(const fs::path& root) { return root / ".orrerium" / "sidecar-backups"; }

// The launch step of an undo whose old bytes landed before a kill: what `record_undone` writes.
constexpr std::string_view kUndoneStep = "sidecar_undo.undone";

// What an undo records once the photo's file holds its bytes from before the embed again, from
// the values it keeps with its rewrite: the copy's row, the bytes the photo's file holds, the
// embed's row marked undone, and the photo's history.
Status record_undone(catalog::Connection& conn, const core::Json& v) {
    const int64_t photo_id = v.value("photo", int64_t{0});
    const std::string rel = v.value("rel", std::string());
    const int64_t before_bytes = v.value("before_bytes", int64_t{0});
    library::put_artifact(conn, photo_id, "original_copy", rel, before_bytes);
    if (auto done = file_guard::record_content(conn, photo_id, v.value("before_hash", std::string()),
                                               static_cast<uint64_t>(before_bytes));
        !done)
        return done;
    auto st = conn.prepare("UPDATE sidecar_embed SET state='undone', at=datetime('now','localtime') "
                           "WHERE photo_id=?1 AND run_id=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, v.value("run", int64_t{0}));
    if (auto done = st->run(); !done) return done;
    ledger::PhotoEvent event;
    event.photo_id = photo_id;
    event.kind = ledger::PhotoEventKind::Restored;
    if (!rel.empty()) event.to_path = rel;
    event.reason = "undid the sidecar metadata embed \u2014 the file is byte-for-byte as it was";
    ledger::record_photo_event(conn, event);
    return {};
}

// Holds the gate for a command's whole run; the gate's own sentence when other work has it.
Result<jobs::WorkGateGuard> hold_gate(const command::State& state, const char* what) {
    if (state.work_gate->load())
        return fail(jobs::gate_refusal_message(state.pause_requested->load() || state.stop_requested->load()));
    return jobs::enter_work_gate(state, jobs::GateHolder{"sidecar_undo", what, "Protected copy"});
}

}  // namespace

void to_json(core::Json& j, const SidecarUndoOutcome& o) {
    j = core::Json::object();
    j["run_id"] = o.run_id;
    j["restored"] = o.restored;
    j["missing"] = o.missing;
    j["failed"] = o.failed;
    j["errors"] = o.errors;
    j["error_count"] = o.error_count;
}

void register_landed_undos() {
    move_intent::register_in_place_step(std::string(kUndoneStep),
                                        [](catalog::Connection& conn, const move_intent::Intent&, const core::Json& v) {
                                            return record_undone(conn, v);
                                        });
}

SidecarUndoOutcome undo_last_run(catalog::Connection& conn, const fs::path& root) {
    SidecarUndoOutcome out;
    out.run_id = last_embedded_run(conn);
    if (out.run_id == 0) return out;
    if (!create_sidecar_tables(conn)) return out;

    std::vector<UndoRow> rows;
    bool listed = false;
    if (auto st = conn.prepare("SELECT photo_id, rel_path, backup_path, before_hash, before_bytes, after_hash FROM sidecar_embed "
                               "WHERE run_id=?1 AND state='embedded'")) {
        st->bind(1, out.run_id);
        listed = true;
        for (;;) {
            auto row = st->step();
            if (!row) {
                listed = false;
                break;
            }
            if (!*row) break;
            if (auto r = read_undo_row(*st)) rows.push_back(std::move(*r));
        }
    }

    auto failure = [&](std::string line) {
        ++out.failed;
        add_failure_line(out.errors, out.error_count, std::move(line));
    };
    for (const auto& r : rows) {
        const fs::path backup(r.backup_path);
        std::error_code ec;
        const auto link = fs::symlink_status(backup, ec);
        const auto status = fs::status(backup, ec);
        if (r.backup_path.empty() || ec || fs::is_symlink(link) || !fs::is_regular_file(status)) {
            ++out.missing;
            continue;
        }
        std::ifstream in(backup, std::ios::binary);
        std::vector<uint8_t> bytes;
        if (in.is_open()) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.is_open() || in.bad()) {
            failure(r.rel_path + ": the backup could not be read");
            continue;
        }
        if (platform::blake3_hex(bytes) != r.before_hash) {
            failure(r.rel_path + ": the backup no longer matches what was saved");
            continue;
        }
        const auto target = library_file(root, core::trim_white_space(r.rel_path));
        if (!target) {
            failure(r.rel_path + ": that path lies outside the library folder \u2014 refused");
            continue;
        }
        if (auto refusal = library::refuse_inside_protected_copy(*target)) {
            failure(r.rel_path + ": " + *refusal);
            continue;
        }
        // Only the photo's own file, holding the bytes the embed left in it, is put back: a
        // file that took its place since is someone's, and stays.
        auto proven = file_guard::prove_photo(conn, file_guard::Roots::library_only(root), r.photo_id,
                                              file_guard::Act::Overwrite);
        if (!proven) {
            failure(r.rel_path + ": " + proven.error().sentence);
            continue;
        }
        if (proven->path().lexically_normal() != target->lexically_normal()) {
            failure(r.rel_path + ": this photo is no longer there, so its backup was kept and nothing was changed");
            continue;
        }
        // The backup goes back only over the bytes this embed wrote: a rotation, a black-out or
        // another embed since rewrote the file, and putting the older bytes back would undo that.
        auto holds = proven->content_hash();
        if (!holds) {
            failure(r.rel_path + ": " + holds.error().sentence);
            continue;
        }
        // A backup an older version made has no record of what it wrote: the guard's proof
        // against the catalog's bytes is all there is, as it was then.
        if (!r.after_hash.empty() && *holds != r.after_hash) {
            failure(r.rel_path + ": " + kChangedSinceEmbed);
            continue;
        }
        // The old bytes go back the way the embed wrote its own: through a recorded temporary
        // beside the file, the catalog's writes that follow the rename recorded with it before
        // it, so a kill after the rename is finished at the next launch. The rename and those
        // writes are one transaction that holds the catalog's write lock from before the rename:
        // a catalog that cannot be written leaves the file as it is, never a file whose rows
        // describe other bytes.
        struct stat facts {};
        const mode_t mode = ::fstat(proven->fd(), &facts) == 0 ? (facts.st_mode & 07777) : 0644;
        auto staged = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, *target,
                                                          core::trim_white_space(r.rel_path));
        if (!staged) {
            failure(r.rel_path + ": " + kNotRecorded + " (" + staged.error() + ")");
            continue;
        }
        if (auto written = staged->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode,
                                         /*exact_mode=*/true);
            !written) {
            failure(r.rel_path + ": the file could not be put back (" + written.error() + "), so it was left as it is");
            continue;
        }
        const core::Json undone{{"photo", r.photo_id},
                                {"run", out.run_id},
                                {"rel", r.rel_path},
                                {"before_hash", r.before_hash},
                                {"before_bytes", r.before_bytes}};
        if (auto noted = staged->finish_with(kUndoneStep, undone); !noted) {
            failure(r.rel_path + ": " + kNotRecorded + " (" + noted.error() + ")");
            continue;
        }
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) {
            failure(r.rel_path + ": " + kNotRecorded + " (" + tx.error() + ")");
            continue;
        }
        // Through the folder the file was proven in, only while its name still leads to the file
        // proven.
        if (auto same = proven->still_the_same(); !same) {
            failure(r.rel_path + ": " + same.error().sentence);
            continue;
        }
        if (auto moved = staged->replace_proven(*proven); !moved) {
            failure(r.rel_path + ": the file could not be put back (" + moved.error() + "), so it was left as it is");
            continue;
        }
        Status followed = record_undone(conn, undone);
        if (followed) followed = staged->complete();
        if (followed) followed = tx->commit();
        if (!followed) {
            // The old bytes are in place; the rows follow them at the next launch, by the record.
            staged->leave_for_launch();
            failure(r.rel_path + ": the file holds its bytes from before the embed again, but the catalog could not "
                                 "follow (" + followed.error() + "); Orrerium records it when it next starts");
            continue;
        }
        // The backup has done its work once the rows say so: it goes from the embed's own backup
        // folder of the run that made it (this one, or an earlier run whose backup of the photo
        // this run took over), held open, and only from there.
        if (const fs::path run_folder = backup.parent_path().lexically_normal();
            run_folder.parent_path() == backup_root(root).lexically_normal() && !run_folder.filename().empty())
            if (auto folder = file_acts::own_record_folder(
                    root, fs::path(".orrerium") / "sidecar-backups" / run_folder.filename(), /*make=*/false))
                if (auto gone = folder->remove_file(backup.filename().string()); gone) (void)folder->sync();
        ++out.restored;
    }

    // A backup that was not put back is never deleted. Every one put back was removed from the
    // run's folder once its rows followed; the folder goes only when nothing else is left in it.
    if (listed && out.failed == 0)
        if (auto folder = file_acts::own_record_folder(root, fs::path(".orrerium") / "sidecar-backups", /*make=*/false))
            (void)folder->remove_empty_folder(std::to_string(out.run_id));
    return out;
}

Result<int64_t> discard_backups(catalog::Connection& conn, const fs::path& root) {
    if (auto made = create_sidecar_tables(conn); !made) return fail(made.error());
    int64_t freed = 0;
    if (auto v = conn.query_int("SELECT COALESCE(SUM(before_bytes),0) FROM sidecar_embed WHERE state='embedded'");
        v && *v)
        freed = **v;
    // The backups folder is the program's own scratch of old bytes: removed whole through the
    // library's own folder held open, a link inside removed as a link, never what it leads to.
    if (auto own = file_acts::own_record_folder(root, ".orrerium", /*make=*/false); own) {
        if (auto removed = own->remove_tree("sidecar-backups"); !removed) return fail(removed.error());
    } else if (::access((root / ".orrerium").c_str(), F_OK) == 0) {
        return fail(own.error());
    }
    if (auto ok = conn.exec("UPDATE sidecar_embed SET state='kept', backup_path='' WHERE state='embedded'"); !ok)
        return fail(ok.error());
    return freed;
}

Result<SidecarUndoOutcome> sidecar_undo_last(command::CallContext& ctx) {
    auto gate = hold_gate(ctx.state, "Putting photos back from their sidecar undo backups");
    if (!gate) return fail(gate.error());
    auto lib = open_sidecar_library(ctx.state);
    if (!lib) return fail(lib.error());
    return undo_last_run(lib->conn, lib->root);
}

Result<int64_t> sidecar_discard_backups(command::CallContext& ctx) {
    auto gate = hold_gate(ctx.state, "Discarding the sidecar undo backups");
    if (!gate) return fail(gate.error());
    auto lib = open_sidecar_library(ctx.state);
    if (!lib) return fail(lib.error());
    return discard_backups(lib->conn, lib->root);
}

}  // namespace sidecars
