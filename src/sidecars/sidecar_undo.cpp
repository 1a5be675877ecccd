#include "sidecars/sidecar_undo.h"

#include <fcntl.h>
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
#include "library/protected_copy.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "sidecars/sidecar_scan.h"
#include "sidecars/sidecar_tables.h"

namespace fs = std::filesystem;

namespace sidecars {

namespace {

constexpr const char* kChangedSinceEmbed =
    "the file was changed after the embed (a rotation, a black-out or another write), so that later change was "
    "kept, its backup was kept and nothing was changed";

fs::path backup_root(const fs::path& root) { return root / ".orrerium" / "sidecar-backups"; }

// The restored file reaches the disk before its row says so.
void flush_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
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
        if (auto same = proven->still_the_same(); !same) {
            failure(r.rel_path + ": " + same.error().sentence);
            continue;
        }
        if (auto moved = platform::rename_replace(backup, *target); !moved) {
            failure(r.rel_path + ": " + moved.error());
            continue;
        }
        flush_file(*target);
        (void)platform::sync_folder(target->parent_path());
        (void)platform::sync_folder(backup.parent_path());
        ++out.restored;

        library::put_artifact(conn, r.photo_id, "original_copy", r.rel_path, r.before_bytes);
        (void)file_guard::record_content(conn, r.photo_id, r.before_hash, static_cast<uint64_t>(r.before_bytes));
        if (auto st = conn.prepare("UPDATE sidecar_embed SET state='undone', at=datetime('now','localtime') "
                                   "WHERE photo_id=?1 AND run_id=?2")) {
            st->bind(1, r.photo_id).bind(2, out.run_id);
            (void)st->run();
        }
        ledger::PhotoEvent event;
        event.photo_id = r.photo_id;
        event.kind = ledger::PhotoEventKind::Restored;
        if (!r.rel_path.empty()) event.to_path = r.rel_path;
        event.reason = "undid the sidecar metadata embed \u2014 the file is byte-for-byte as it was";
        ledger::record_photo_event(conn, event);
    }

    // A backup that was not put back is never deleted. Every one put back was renamed out of
    // the run's folder; the folder goes only when nothing else is left in it.
    if (listed && out.failed == 0) {
        std::error_code ec;
        fs::remove(backup_root(root) / std::to_string(out.run_id), ec);
    }
    return out;
}

Result<int64_t> discard_backups(catalog::Connection& conn, const fs::path& root) {
    if (auto made = create_sidecar_tables(conn); !made) return fail(made.error());
    int64_t freed = 0;
    if (auto v = conn.query_int("SELECT COALESCE(SUM(before_bytes),0) FROM sidecar_embed WHERE state='embedded'");
        v && *v)
        freed = **v;
    const fs::path folder = backup_root(root);
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (!ec && fs::exists(status)) {
        fs::remove_all(folder, ec);
        if (ec) return fail(ec.message());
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
