#include "straighten/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/paths.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "journal/journal.h"
#include "journal/snapshot.h"
#include "ledger/ledger.h"
#include "library/file_acts.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "library/intent_progress.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "platform/mounts.h"
#include "platform/sysinfo.h"
#include "sorting/organize.h"
#include "straighten/plan.h"

namespace straighten {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kStraightenMediaErrors = 8;

std::function<void()>& moved_slot() {
    static std::function<void()> observer;
    return observer;
}

std::function<void()>& finishing_slot() {
    static std::function<void()> observer;
    return observer;
}
constexpr const char* kStraightenRetryNote = "waiting for another program to release this file";

std::string shown_path(const fs::path& p) { return platform::path_text(p); }

std::optional<struct stat> lstat_move(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

int rename_move(const RunHooks& hooks, const fs::path& from, const fs::path& to) {
    if (hooks.rename) return hooks.rename(from, to);
    const auto renamed = own_file::rename_into_place(from, to);
    return renamed ? 0 : (renamed.error().code != 0 ? renamed.error().code : EIO);
}

int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The move's own record, read and brought up to date inside its claim: a token made once,
// and the identity, size and modification time of the source as it stands now (kept as they
// were when the source is gone, for that is what a run cut short renamed).
Status record_own(catalog::Connection& conn, Move& m) {
    auto q = conn.prepare(
        "SELECT token, source_identity, source_size, source_mtime_ns, copy_identity, copy_hash FROM straighten_move_owns "
        "WHERE move_id=?1");
    if (!q) return fail(q.error());
    q->bind(1, m.id);
    auto row = q->step();
    if (!row) return fail(row.error());
    const bool known = *row;
    if (known) {
        m.token = q->column_text(0);
        m.source_identity = own_file::Identity::parse(q->column_text(1));
        m.source_size = q->column_int(2);
        m.source_mtime_ns = q->column_int(3);
        m.copy_identity = own_file::Identity::parse(q->column_text(4));
        m.copy_hash = q->column_text(5);
    }
    q = catalog::Statement();
    if (m.token.empty()) {
        auto token = own_file::new_token();
        if (!token) return fail(token.error());
        m.token = *token;
    }
    if (auto now = own_file::identity_of(m.source)) {
        struct stat st {};
        if (::lstat(m.source.c_str(), &st) == 0) {
            m.source_identity = now;
            m.source_size = st.st_size;
            m.source_mtime_ns = mtime_ns_of(st);
        }
    }
    auto up = conn.prepare(known ? "UPDATE straighten_move_owns SET token=?2, source_identity=?3, source_size=?4, "
                                   "source_mtime_ns=?5 WHERE move_id=?1"
                                 : "INSERT INTO straighten_move_owns(move_id, token, source_identity, source_size, "
                                   "source_mtime_ns) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!up) return fail(up.error());
    up->bind(1, m.id).bind(2, m.token);
    if (m.source_identity) up->bind(3, m.source_identity->text()).bind(4, m.source_size).bind(5, m.source_mtime_ns);
    else up->bind_null(3).bind_null(4).bind_null(5);
    return up->run();
}

// The folder `path` leads to as the system resolves it (the root as the plan stored it, a link
// on its way followed as when it was walked), held open for what is made or removed in it.
std::optional<library::HeldFolder> folder_as_resolved(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return library::HeldFolder::adopt(fd, path);
}

// A move's file is moved only from the folder the plan walked, into a bucket that is none of
// Orrerium's own: the root reached as it was walked (a link on the root's own path followed),
// each folder below it opened from its parent without following a link, and the folder the
// path leads to now the very same one. A folder renamed away since the plan, with a link to
// the library or a bind mount of it put at its name, is not the folder walked, and moving
// "its" file would take a photo out of the library: the file stays, and the move says why.
// None when the move may go on (a root or source that is simply gone is the move's to tell).
std::optional<std::string> not_as_walked(const Move& m, const std::string& root, const library::PlaceSet& own_folders,
                                         const std::vector<platform::MountEntry>& mounts) {
    const fs::path from = m.source.parent_path();
    const auto stays = [&](std::string_view why) {
        return fmt::format("{} was left where it is: {}. Nothing was moved; plan this folder again to straighten it.",
                           shown_path(m.source), why);
    };
    if (own_folders.holds(m.source) || own_folders.holds(from))
        return stays("its folder is one of Orrerium's own folders now, reached from the archive by another name");
    if (own_folders.holds(m.dest_folder))
        return stays(fmt::format("{} leads into one of Orrerium's own folders now", shown_path(m.dest_folder)));
    auto held_root = folder_as_resolved(root);
    if (!held_root) return std::nullopt;
    const fs::path below = from.lexically_relative(fs::path(root));
    if (below.empty() || *below.begin() == "..") return stays("it is not inside the folder being straightened");
    auto walked = held_root->folder(below, false);
    if (!walked) {
        if (walked.error() == ENOENT) return std::nullopt;
        return stays(fmt::format("{} is not the folder the plan walked any more: a link or another kind of file stands "
                                 "at its name",
                                 shown_path(from)));
    }
    const auto now = folder_as_resolved(from);
    if (!now) return std::nullopt;
    if (walked->id() != now->id())
        return stays(fmt::format("{} is not the folder the plan walked any more", shown_path(from)));
    // The plan walks no other mount inside the root: a folder mounted at a walked name since
    // (a bind mount of a library folder shows the library's files under the archive's name)
    // is not the folder walked either.
    if (!library::on_mount_of(from, fs::path(root), &mounts))
        return stays(fmt::format("{} has another folder or drive mounted at it since the plan", shown_path(from)));
    return std::nullopt;
}

// The row that says a run is about to make a bucket folder, written before the folder is
// made; none when it could not be written (the folder is then not made).
std::optional<int64_t> record_folder_intent(catalog::Connection& conn, int64_t plan_id, std::optional<int64_t> entry,
                                            const fs::path& folder) {
    auto st = conn.prepare("INSERT INTO straighten_made_dirs(plan_id, journal_id, path) VALUES (?1, ?2, ?3)");
    if (!st) return std::nullopt;
    st->bind(1, plan_id).bind(2, entry).bind(3, folder.string());
    if (!st->run()) return std::nullopt;
    return conn.last_insert_rowid();
}

// Makes the recorded folder, never one that is already there, and marks it the run's own
// with the identity it was made with; true when a folder stands there afterwards.
bool make_recorded_folder(catalog::Connection& conn, int64_t row, const fs::path& folder) {
    auto parent = folder_as_resolved(folder.parent_path());
    if (!parent) return false;
    auto made = file_acts::make_folder(*parent, folder.filename().string(), 0777);
    if (!made) return made.error() == EEXIST && core::is_folder(folder);
    if (auto up = conn.prepare("UPDATE straighten_made_dirs SET state='made', dev=?2, ino=?3 WHERE id=?1")) {
        up->bind(1, row).bind(2, static_cast<int64_t>(made->id.device)).bind(3, static_cast<int64_t>(made->id.inode));
        (void)up->run();
    }
    return true;
}

}  // namespace

Status ensure_move_owns_table(catalog::Connection& conn) {
    // What a claim records for one move before it touches a file: the token of the name its
    // copy is staged under, the identity of the source it renames, and (before a copy takes
    // its name) the copy's identity and digest. How a later run tells the run's own file at a
    // destination from anyone else's.
    return conn.exec(
        "CREATE TABLE IF NOT EXISTS straighten_move_owns(\n"
        "  move_id INTEGER PRIMARY KEY,\n"
        "  token TEXT NOT NULL,\n"
        "  source_identity TEXT,\n"
        "  source_size INTEGER,\n"
        "  source_mtime_ns INTEGER,\n"
        "  copy_identity TEXT,\n"
        "  copy_hash TEXT\n"
        ");");
}

CopyRecorder copy_recorder(catalog::Connection& conn) {
    return [&conn](const Move& m, const own_file::Identity& id, const std::string& hash) -> Status {
        auto up = conn.prepare("UPDATE straighten_move_owns SET copy_identity=?2, copy_hash=?3 WHERE move_id=?1");
        if (!up) return fail(up.error());
        up->bind(1, m.id).bind(2, id.text()).bind(3, hash);
        if (auto done = up->run(); !done) return fail(done.error());
        if (conn.changes() != 1) return fail(fmt::format("the move of {} has no record to add its copy to", shown_path(m.source)));
        return {};
    };
}

namespace {

// A move's staging file as its claim recorded it, with the file it copies.
struct OwnStaging {
    int64_t move_id = 0;
    fs::path destination;
    std::string token;
    fs::path source;
    std::optional<own_file::Identity> copy_identity;
    std::string copy_hash;
    int64_t size = 0;
};

// The claims of one plan, or of every plan; none when no run ever recorded one.
std::vector<OwnStaging> recorded_staging(catalog::Connection& conn, std::optional<int64_t> plan_id) {
    std::vector<OwnStaging> owns;
    auto has = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='straighten_move_owns'");
    if (!has || !*has || **has == 0) return owns;
    auto st = conn.prepare(
        "SELECT o.move_id, p.root, dd.rel_dir, m.dest_name, o.token, sd.rel_dir, m.src_name, COALESCE(o.copy_identity,''), "
        "COALESCE(o.copy_hash,''), COALESCE(m.size,0) FROM straighten_move_owns o JOIN straighten_moves m ON m.id = "
        "o.move_id JOIN straighten_dirs dd ON dd.id = m.dest_dir_id JOIN straighten_dirs sd ON sd.id = m.src_dir_id "
        "JOIN straighten_plans p ON p.id = m.plan_id WHERE ?1 IS NULL OR m.plan_id=?1 ORDER BY o.move_id");
    if (!st) return owns;
    st->bind(1, plan_id);
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        const std::string token = st->column_text(4);
        if (token.empty()) continue;
        const fs::path root(st->column_text(1));
        const std::string rel = st->column_text(2), src_rel = st->column_text(5);
        owns.push_back({st->column_int(0), (rel.empty() ? root : root / rel) / st->column_text(3), token,
                        (src_rel.empty() ? root : root / src_rel) / st->column_text(6),
                        own_file::Identity::parse(st->column_text(7)), st->column_text(8), st->column_int(9)});
    }
    return owns;
}

// Removes the staging file under the name this move recorded, when one stands there and is
// provably the move's copy (the copy it recorded, or the start of the file it copies, still
// standing); the placed file and anything else in the bucket stay. Empty when nothing was
// there; else the outcome in a line.
std::optional<Result<fs::path>> remove_recorded_staging(const OwnStaging& o) {
    const fs::path staging = own_file::staging_path(o.destination, o.token);
    if (struct stat st {}; ::lstat(staging.c_str(), &st) != 0) return std::nullopt;
    const own_file::Recorded recorded{o.destination, o.token, o.copy_identity, o.copy_hash};
    file_guard::Roots roots = file_guard::Roots::library_only(o.destination.parent_path());
    roots.others.push_back(o.source.parent_path());
    auto removed = file_acts::remove_own_staged(roots, recorded, static_cast<uint64_t>(std::max<int64_t>(o.size, 0)),
                                                o.source.string());
    if (!removed) return Result<fs::path>(fail(fmt::format("{}: {}", shown_path(staging), removed.error())));
    if (*removed) return Result<fs::path>(fail(std::move(**removed)));
    return Result<fs::path>(staging);
}

}  // namespace

namespace {
std::optional<move_intent::Intent> plan_act(catalog::Connection& conn, int64_t plan_id);
}  // namespace

void remove_own_staging(catalog::Connection& conn, int64_t plan_id) {
    for (const auto& o : recorded_staging(conn, plan_id)) (void)remove_recorded_staging(o);
    if (auto del = conn.prepare(
            "DELETE FROM straighten_move_owns WHERE move_id IN (SELECT id FROM straighten_moves WHERE plan_id=?1)")) {
        del->bind(1, plan_id);
        (void)del->run();
    }
    // A plan given up is never resumed: nothing of it is under way any more.
    if (const auto act = plan_act(conn, plan_id)) (void)move_intent::complete(conn, act->id);
}

std::vector<std::string> settle_interrupted_copies(catalog::Connection& conn, std::optional<int64_t> plan_id) {
    std::vector<std::string> notes;
    for (const auto& o : recorded_staging(conn, plan_id)) {
        const auto removed = remove_recorded_staging(o);
        if (!removed) continue;
        if (!*removed) {
            notes.push_back(fmt::format("a copy a straighten run cut short could not be removed: {}", removed->error()));
            continue;
        }
        notes.push_back(fmt::format("removed {}, left by a straighten copy that was cut short", shown_path(**removed)));
        // The copy that file held is gone: nothing at the destination is that copy any more.
        if (auto up = conn.prepare("UPDATE straighten_move_owns SET copy_identity=NULL, copy_hash=NULL WHERE move_id=?1")) {
            up->bind(1, o.move_id);
            (void)up->run();
        }
    }
    return notes;
}

Status ensure_made_folder_table(catalog::Connection& conn) {
    return conn.exec(
        "CREATE TABLE IF NOT EXISTS straighten_made_dirs(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  plan_id INTEGER NOT NULL,\n"
        "  journal_id INTEGER,\n"
        "  path TEXT NOT NULL,\n"
        "  state TEXT NOT NULL DEFAULT 'intended' CHECK(state IN ('intended','made','removed')),\n"
        "  dev INTEGER,\n"
        "  ino INTEGER\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_straighten_made_dirs_journal ON straighten_made_dirs(journal_id);");
}

bool make_bucket_folder(catalog::Connection& conn, int64_t plan_id, std::optional<int64_t> entry, const fs::path& folder) {
    const auto row = record_folder_intent(conn, plan_id, entry, folder);
    return row && make_recorded_folder(conn, *row, folder);
}

void remove_made_folders(catalog::Connection& conn, int64_t journal_id) {
    struct Made {
        int64_t id, dev, ino;
        std::string path;
    };
    std::vector<Made> made;
    if (auto st = conn.prepare("SELECT id, path, dev, ino FROM straighten_made_dirs WHERE journal_id=?1 AND state='made'")) {
        st->bind(1, journal_id);
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            made.push_back({st->column_int(0), st->column_int(2), st->column_int(3), st->column_text(1)});
        }
    }
    for (const auto& m : made) {
        // Only the very folder the run made, and only when nothing is left in it.
        const fs::path path(m.path);
        auto parent = folder_as_resolved(path.parent_path());
        if (!parent) continue;
        const file_acts::MadeFolder made{path.filename().string(),
                                         library::FolderId{static_cast<uint64_t>(m.dev), static_cast<uint64_t>(m.ino)}};
        if (auto removed = file_acts::remove_made_folder(*parent, made); !removed || !*removed) continue;
        if (auto up = conn.prepare("UPDATE straighten_made_dirs SET state='removed' WHERE id=?1")) {
            up->bind(1, m.id);
            (void)up->run();
        }
    }
}

// ---- the move step

std::pair<int64_t, int64_t> plan_totals(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare(
        "SELECT COUNT(*), COALESCE(SUM(size),0) FROM straighten_moves WHERE plan_id=?1 AND state<>'skipped'");
    if (!st) return {0, 0};
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return {0, 0};
    return {st->column_int(0), st->column_int(1)};
}

Result<std::vector<Move>> next_batch(catalog::Connection& conn, int64_t plan_id, const std::string& root) {
    static constexpr const char* kColumns =
        "SELECT m.id, sd.rel_dir, m.src_name, dd.rel_dir, m.dest_name, m.category, m.size, m.mtime_ns, m.hash, "
        "m.attempts, m.state FROM straighten_moves m JOIN straighten_dirs sd ON sd.id = m.src_dir_id JOIN "
        "straighten_dirs dd ON dd.id = m.dest_dir_id WHERE m.plan_id=?1 AND m.state IN ('pending','moving','verified')";
    std::vector<Move> batch;
    const auto read = [&](catalog::Statement& st) -> Status {
        while (true) {
            auto row = st.step();
            if (!row) return fail(fmt::format("Orrerium could not read the next files to straighten: {}", row.error()));
            if (!*row) return {};
            Move m;
            m.id = st.column_int(0);
            const std::string src_rel = st.column_text(1);
            m.source = src_rel.empty() ? fs::path(root) / st.column_text(2) : fs::path(root) / src_rel / st.column_text(2);
            const std::string dest_rel = st.column_text(3);
            m.dest_folder = dest_rel.empty() ? fs::path(root) : fs::path(root) / dest_rel;
            m.dest_name = st.column_text(4);
            m.category = parse_category(st.column_text(5));
            m.size = st.column_int(6);
            m.mtime_ns = st.column_int(7);
            m.hash = st.column_opt_text(8);
            m.attempts = st.column_int(9);
            m.state = st.column_text(10);
            batch.push_back(std::move(m));
        }
    };
    auto first = conn.prepare(std::string(kColumns) + " ORDER BY m.id LIMIT ?2");
    if (!first) return fail(first.error());
    first->bind(1, plan_id).bind(2, kBatchMoves);
    if (auto r = read(*first); !r) return fail(r.error());
    for (int pass = 0; pass < 3 && !batch.empty(); ++pass) {
        std::string ids;
        for (const auto& m : batch) ids += (ids.empty() ? "" : ",") + std::to_string(m.id);
        auto more = conn.prepare(fmt::format("{} AND m.companion_of IN ({}) AND m.id NOT IN ({}) ORDER BY m.id",
                                             kColumns, ids, ids));
        if (!more) return fail(more.error());
        more->bind(1, plan_id);
        const std::size_t before = batch.size();
        if (auto r = read(*more); !r) return fail(r.error());
        if (batch.size() == before) break;
    }
    std::stable_sort(batch.begin(), batch.end(), [](const Move& a, const Move& b) { return a.id < b.id; });
    return batch;
}

namespace {

// The recorded act of a plan's moves under way (none when nothing records one).
std::optional<move_intent::Intent> plan_act(catalog::Connection& conn, int64_t plan_id) {
    auto mine = move_intent::pending_with(conn, kPlanActKind, "plan", plan_id);
    if (!mine || mine->empty()) return std::nullopt;
    return std::move(mine->front());
}

// Records, in the claim's transaction, that the plan has moves under way: one record per plan,
// whatever number of batches or runs claim them, until none is left under way.
Status record_plan_act(catalog::Connection& conn, int64_t plan_id) {
    if (auto act = plan_act(conn, plan_id)) {
        // Moves a launch left waiting are claimed again here: the record is that of a run under
        // way once more, which a kill leaves for the launch to settle.
        if (!act->payload.contains(kWaitingForRun)) return {};
        act->payload.erase(kWaitingForRun);
        return move_intent::record_progress(conn, act->id, act->payload);
    }
    move_intent::Intent i;
    i.kind = kPlanActKind;
    i.payload["plan"] = plan_id;
    return move_intent::begin_in_step(conn, i);
}

// Ends the record of every plan none of whose moves is under way any more.
Status end_settled_plan_acts(catalog::Connection& conn) {
    auto mine = move_intent::pending_of(conn, {kPlanActKind});
    if (!mine) return fail(std::move(mine.error()));
    for (const auto& i : *mine) {
        auto moving = conn.query_int("SELECT COUNT(*) FROM straighten_moves WHERE plan_id=?1 AND state='moving'",
                                     i.payload.value("plan", int64_t{0}));
        if (!moving) return fail(std::move(moving.error()));
        if (*moving && **moving > 0) continue;
        if (auto ended = move_intent::complete(conn, i.id); !ended) return ended;
    }
    return {};
}

}  // namespace

Result<std::vector<int64_t>> claim_batch(catalog::Connection& conn, int64_t plan_id, std::optional<int64_t> undo_entry,
                                         std::vector<Move>& batch, const fs::path& library_root) {
    if (auto made = ensure_move_owns_table(conn); !made) return fail(made.error());
    (void)conn.exec("PRAGMA synchronous = FULL");
    struct Normal {
        catalog::Connection& c;
        ~Normal() { (void)c.exec("PRAGMA synchronous = NORMAL"); }
    } normal{conn};
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
    std::vector<int64_t> unclaimed;
    // A bucket folder that is not there yet is recorded with the claim and made only once
    // the claim is on disk, so that an undo knows which folders were this run's own.
    std::vector<std::pair<int64_t, fs::path>> to_make;
    std::set<fs::path> looked_at;
    for (auto& m : batch) {
        if (looked_at.insert(m.dest_folder).second && !core::exists_no_follow(m.dest_folder))
            if (auto row = record_folder_intent(conn, plan_id, undo_entry, m.dest_folder))
                to_make.emplace_back(*row, m.dest_folder);
        // A name a photo's row holds while its file is away is that photo's still: never given
        // to a file moved in.
        if (m.first_attempt()) {
            auto free = library::free_library_name(conn, library_root, m.dest_folder,
                                                   organize::safe_file_name(m.dest_folder, m.dest_name));
            if (!free) {
                unclaimed.push_back(m.id);
                continue;
            }
            m.dest_name = free->filename().string();
        }
        bool claimed = false;
        if (auto up = conn.prepare("UPDATE straighten_moves SET state='moving', attempts=attempts+1, dest_name=?2 WHERE id=?1")) {
            up->bind(1, m.id).bind(2, m.dest_name);
            claimed = static_cast<bool>(up->run()) && conn.changes() == 1;
        }
        if (claimed) claimed = static_cast<bool>(record_own(conn, m));
        // No file is moved without its undo item on disk beside its claim.
        bool recorded = false;
        if (claimed && undo_entry) {
            journal::RowSnapshot snap{journal::RowSnapshot::ArchiveFileRelocated{
                plan_id, m.id, shown_path(m.source), shown_path(m.destination()), m.size}};
            recorded = journal::RowSnapshot::serialize(conn, *undo_entry, snap);
        }
        if (!claimed || !recorded) unclaimed.push_back(m.id);
    }
    // The record that the plan's moves are under way lands with their claim, or nothing does.
    if (unclaimed.size() < batch.size())
        if (auto recorded = record_plan_act(conn, plan_id); !recorded) {
            (void)conn.exec("ROLLBACK");
            return fail(recorded.error());
        }
    if (auto done = conn.exec("COMMIT"); !done) {
        (void)conn.exec("ROLLBACK");
        return fail(done.error());
    }
    for (const auto& [row, folder] : to_make) (void)make_recorded_folder(conn, row, folder);
    return unclaimed;
}

bool finish_batch(catalog::Connection& conn, const std::vector<MoveFinish>& finishes) {
    if (finishes.empty()) return static_cast<bool>(end_settled_plan_acts(conn));
    const bool open = static_cast<bool>(conn.exec("BEGIN IMMEDIATE"));
    bool all = true;
    for (const auto& f : finishes) {
        auto up = conn.prepare(
            "UPDATE straighten_moves SET state=?2, hash=COALESCE(?3, hash), error=?4, "
            "moved_at=datetime('now','localtime') WHERE id=?1");
        if (!up) {
            all = false;
            continue;
        }
        up->bind(1, f.id).bind(2, f.state).bind(3, f.hash).bind(4, f.error);
        if (!up->run()) all = false;
        // A move that failed or was lost moved nothing of the run's: its undo item, written with
        // the claim, would name a file at the destination that is not the run's (or nothing), so
        // it goes with the outcome.
        if (f.state == "failed" || f.state == "lost") {
            auto drop = conn.prepare(
                "DELETE FROM undo_items WHERE restored=0 AND json_extract(row_json,'$.kind')='archive_file_relocated' "
                "AND json_extract(row_json,'$.move_id')=?1");
            if (!drop) {
                all = false;
                continue;
            }
            drop->bind(1, f.id);
            if (!drop->run()) all = false;
        }
    }
    // The outcomes written, a plan none of whose moves is still under way has its record end
    // in the same step.
    if (all && !end_settled_plan_acts(conn)) all = false;
    if (open && !conn.exec("COMMIT")) {
        (void)conn.exec("ROLLBACK");
        return false;
    }
    return all;
}

int64_t remaining_moves(catalog::Connection& conn, int64_t plan_id) {
    auto n = conn.query_int(
        "SELECT COUNT(*) FROM straighten_moves WHERE plan_id=?1 AND state IN ('pending','moving','verified')", plan_id);
    return n && *n ? **n : 0;
}

bool root_present(const std::string& root) { return lstat_move(root).has_value(); }

ErrorVerdict classify_move_error(int code, const std::string& message, const fs::path& source, const std::string& root,
                                 uint32_t& counter, Progress& progress) {
    const auto move_failed = [&] {
        return ErrorVerdict{ErrorVerdict::Kind::Failed, fmt::format("{} could not be moved: {}", shown_path(source), message)};
    };
    if (code == 0) return move_failed();
    if (code == EROFS)
        return {ErrorVerdict::Kind::Pause,
                fmt::format("{} is write-protected, so no move can succeed. Nothing was lost.", root)};
    const auto kind =
        library::classify_io_error(library::IoError{library::IoError::Kind::System, code, message, source}, "").kind;
    using K = library::MoveOutcome::Kind;
    switch (kind) {
        case K::Busy:
            ++counter;
            if (counter < 6) {
                progress.retry_note = kStraightenRetryNote;
                return {ErrorVerdict::Kind::Retry, {}};
            }
            return move_failed();
        case K::Unreachable:
            return {ErrorVerdict::Kind::Pause,
                    fmt::format("Orrerium lost its connection to {}. Nothing was lost, and no file was marked failed "
                                "\u2014 press Resume once it is back.",
                                root)};
        case K::DiskFull:
            return {ErrorVerdict::Kind::Pause,
                    fmt::format("{} has no room left. Nothing was lost; free some space and press Resume.", root)};
        default: break;
    }
    if (code == EIO) ++progress.media_errors;
    return move_failed();
}

std::chrono::milliseconds retry_wait(uint32_t n, uint64_t subsecond_ns) {
    const uint64_t doubled = uint64_t{1000} << std::min<uint32_t>(n == 0 ? 0 : n - 1, 16);
    const uint64_t half = std::min<uint64_t>(doubled, 30000) / 2;
    return std::chrono::milliseconds(half + subsecond_ns % (half + 1));
}

// ---- the move decision

namespace {

struct RunFlags {
    const core::SharedFlag& stop;
    const core::SharedFlag& pause;
    const CopyRecorder& record;
};

// False when a flag was raised while waiting.
bool wait_before_retry(uint32_t n, const RunFlags& flags, const RunHooks& hooks) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t sub = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1'000'000'000);
    auto left = retry_wait(n, sub);
    while (left.count() > 0) {
        if (core::raised(flags.stop) || core::raised(flags.pause)) return false;
        const auto slice = std::min(left, std::chrono::milliseconds(100));
        if (hooks.sleep) hooks.sleep(slice);
        else std::this_thread::sleep_for(slice);
        left -= slice;
    }
    return !core::raised(flags.stop) && !core::raised(flags.pause);
}

MoveResult move_failed(std::string message) { return {MoveResult::Kind::Failed, std::nullopt, std::move(message)}; }
MoveResult move_paused(std::string reason) { return {MoveResult::Kind::Pause, std::nullopt, std::move(reason)}; }

MoveResult lost_or_pause(const Move& m, const std::string& root) {
    if (!root_present(root))
        return move_paused(fmt::format(
            "Orrerium can no longer see {}. Nothing was lost \u2014 plug it back in and press Resume.", root));
    return {MoveResult::Kind::Lost, std::nullopt,
            fmt::format("{} is not where the plan left it and never reached {} \u2014 Orrerium cannot account for it "
                        "and will not guess.",
                        shown_path(m.source), shown_path(m.destination()))};
}

// One try of the copy across file systems: the outcome, or the errno that stopped it.
struct CopyTry {
    std::optional<MoveResult> result;
    int code = 0;
    std::string message;
};

CopyTry copy_across(const Move& m, const RunHooks& hooks, const CopyRecorder& record) {
    if (m.token.empty() || !record)
        return {move_failed(fmt::format("Orrerium could not record the copy of {} before making it, so nothing was copied",
                                        shown_path(m.source))),
                0, {}};
    // This move's own staging file, left by a run cut short, goes only as what it proves to be:
    // the copy the move recorded, or the start of the source it copies. Anything else at that
    // name, or at or beside the destination, is not touched, and nothing is copied.
    const own_file::Recorded own{m.destination(), m.token, m.copy_identity, m.copy_hash};
    file_guard::Roots roots = file_guard::Roots::library_only(m.dest_folder);
    roots.others.push_back(m.source.parent_path());
    if (auto removed = file_acts::remove_own_staged(roots, own, static_cast<uint64_t>(std::max<int64_t>(m.size, 0)),
                                                    m.source.string());
        !removed)
        return {move_failed(removed.error()), 0, {}};
    else if (*removed)
        return {move_failed(std::move(**removed)), 0, {}};

    const auto source_stat = lstat_move(m.source);
    auto digest = library::hash_file(m.source);
    if (!digest) return {std::nullopt, digest.error().code, digest.error().message};
    const std::string hash = library::hash_hex(*digest);
    const fs::path destination = m.destination();
    const fs::path parent = destination.parent_path();
    const std::string name = destination.filename().string();
    // Into the destination's folder as it stands, held from here to the rename.
    auto folder = library::hold_folder_in_library({}, parent, library::lies_in_own_folder(parent));
    if (!folder) {
        if (!core::exists_no_follow(parent))
            return {move_failed(fmt::format("the folder {} is not there any more, so nothing was copied into it and it "
                                            "was not made again",
                                            shown_path(parent))),
                    0, {}};
        return {move_failed(fmt::format("nothing was copied to {}: {}", shown_path(destination), folder.error())), 0, {}};
    }
    const auto taken = [&] {
        return CopyTry{move_failed(fmt::format("{} appeared at the destination while Orrerium was working. Nothing was "
                                               "overwritten; run the plan again to give it a free name.",
                                               m.dest_name)),
                       0, {}};
    };
    if (folder->look(name)) return taken();
    // The copy carries the source's modification time, as a rename would: given to it before it
    // is re-read and held, so the identity recorded is the one it keeps.
    struct timespec times[2] = {};
    if (source_stat) {
        times[0] = source_stat->st_atim;
        times[1] = source_stat->st_mtim;
    }
    auto copied = library::copy_staged(m.source, *folder, own_file::staging_path(destination, m.token).filename().string(),
                                       hash, library::SourceOpen::Plain, source_stat ? times : nullptr);
    if (!copied) {
        const int code = copied.error().cause ? copied.error().cause->code : 0;
        if (code != 0 && code != EEXIST) return {std::nullopt, code, copied.error().message};
        return {move_failed(fmt::format("the copy of {} could not be proven ({}), so nothing was deleted",
                                        shown_path(m.source), copied.error().message)),
                0, {}};
    }
    auto placed = library::place_staged(*copied, hash, std::nullopt, *folder, name, [&](const own_file::Identity& id) -> Status {
        if (auto recorded = record(m, id, hash); !recorded) return recorded;
        if (hooks.copy_step) hooks.copy_step(m, "recorded");
        return {};
    });
    if (!placed) {
        // The copy goes only while its name still leads to it.
        if (file_acts::remove_proven_file(*copied)) (void)folder->sync();
        const auto& e = placed.error();
        if (e.kind == own_file::PlaceFailure::Taken) return taken();
        if (e.code != 0) return {std::nullopt, e.code, e.message};
        return {move_failed(fmt::format("the copy of {} could not be proven ({}), so nothing was deleted",
                                        shown_path(m.source), e.message)),
                0, {}};
    }
    if (hooks.copy_step) hooks.copy_step(m, "placed");
    if (moved_slot()) moved_slot()();
    // The source goes only while it still holds the bytes its proven copy was made from.
    if (file_acts::remove_holding(m.source, hash) != 0) return {MoveResult{MoveResult::Kind::Verified, hash, {}}, 0, {}};
    return {MoveResult{MoveResult::Kind::Moved, hash, {}}, 0, {}};
}

MoveResult rename_loop(const Move& m, const std::string& root, Progress& p, const RunFlags& flags,
                       const RunHooks& hooks, const FolderMaker& make_folder);

// The move's outcome, with the retry it may have waited on over: the record names a wait only
// while there is one.
MoveResult rename_and_settle(const Move& m, const std::string& root, Progress& p, const RunFlags& flags,
                             const RunHooks& hooks, const FolderMaker& make_folder) {
    MoveResult r = rename_loop(m, root, p, flags, hooks, make_folder);
    p.retrying = 0;
    p.retry_note.clear();
    return r;
}

MoveResult rename_loop(const Move& m, const std::string& root, Progress& p, const RunFlags& flags,
                       const RunHooks& hooks, const FolderMaker& make_folder) {
    uint32_t n = 0;
    bool created_folder = false;
    for (;;) {
        p.retrying = n;
        int code = rename_move(hooks, m.source, m.destination());
        if (code == 0) {
            (void)platform::sync_folder(m.dest_folder);
            if (moved_slot()) moved_slot()();
            p.retrying = 0;
            p.retry_note.clear();
            return {MoveResult::Kind::Moved, m.hash, {}};
        }
        std::string message = std::strerror(code);
        if (code == EXDEV) {
            auto c = copy_across(m, hooks, flags.record);
            if (c.result) {
                p.retrying = 0;
                p.retry_note.clear();
                return *c.result;
            }
            code = c.code;
            message = c.message;
        } else if (code == EEXIST) {
            return move_failed(fmt::format("{} appeared at the destination while Orrerium was working. Nothing was "
                                      "overwritten; run the plan again to give it a free name.",
                                      m.dest_name));
        } else if (code == ENOENT && !created_folder && !core::exists_no_follow(m.dest_folder)) {
            // Only the bucket folder itself: a root that has gone is not made again here.
            if (!make_folder || !make_folder(m.dest_folder))
                return move_failed(fmt::format("could not create {}", shown_path(m.dest_folder)));
            created_folder = true;
            continue;
        }
        const auto verdict = classify_move_error(code, message, m.source, root, n, p);
        if (verdict.kind == ErrorVerdict::Kind::Failed) return move_failed(verdict.message);
        if (verdict.kind == ErrorVerdict::Kind::Pause) return move_paused(verdict.message);
        if (!wait_before_retry(n, flags, hooks)) return move_paused("stopped while waiting for a file to be released");
    }
}

}  // namespace

MoveResult execute_move(const Move& m, int64_t /*plan_id*/, const std::string& root, Progress& p,
                        const core::SharedFlag& stop, const core::SharedFlag& pause, const RunHooks& hooks,
                        const FolderMaker& make_folder, const CopyRecorder& record) {
    const RunFlags flags{stop, pause, record};
    const auto source = lstat_move(m.source);
    if (m.first_attempt()) {
        if (!source) return lost_or_pause(m, root);
        return rename_and_settle(m, root, p, flags, hooks, make_folder);
    }
    const auto dest = lstat_move(m.destination());
    if (!source && !dest) return lost_or_pause(m, root);
    if (source && !dest) return rename_and_settle(m, root, p, flags, hooks, make_folder);
    if (!source) {
        // The source is gone and something stands at the destination: it is this run's only
        // when it is the very file the claim recorded (the source it renamed), or the copy
        // it recorded before placing it, still holding the recorded bytes. A file that merely
        // has the same size and time is someone else's.
        // The identity alone is not enough (a file made after the source was removed may be
        // given its inode number again); a rename keeps the size and the modification time too.
        const auto at = own_file::identity_of(m.destination());
        if (at && m.source_identity && *at == *m.source_identity && dest->st_size == m.source_size &&
            mtime_ns_of(*dest) == m.source_mtime_ns)
            return {MoveResult::Kind::Adopted, m.hash, {}};
        if (at && m.copy_identity && *at == *m.copy_identity && !m.copy_hash.empty())
            if (auto h = library::hash_file(m.destination()); h && library::hash_hex(*h) == m.copy_hash)
                return {MoveResult::Kind::Adopted, m.copy_hash, {}};
        return move_failed(fmt::format("a different file already sits at {} \u2014 Orrerium left both alone",
                                  shown_path(m.destination())));
    }
    // Both are there. The file at the destination is adopted only when the run's record names
    // it: the source's own file under a second name (a rename done as link and unlink, cut
    // between the two), or the copy the run recorded before placing it. Anything else is
    // someone's file that took the name, whatever it holds: both stay, and the move fails
    // saying so.
    const auto at = own_file::identity_of(m.destination());
    if (at && m.source_identity && *at == *m.source_identity && own_file::identity_of(m.source) == at) {
        if (const int e = file_acts::remove_unchanged(m.source, *m.source_identity); e != 0)
            return move_failed(fmt::format("the file at {} is the one being moved, but its old name could not be "
                                           "released: {}",
                                           shown_path(m.destination()), std::strerror(e)));
        return {MoveResult::Kind::Adopted, m.hash, {}};
    }
    const bool recorded_copy = at && m.copy_identity && *at == *m.copy_identity && !m.copy_hash.empty();
    if (source->st_size != dest->st_size)
        return move_failed(fmt::format("{} already exists and is a different file \u2014 Orrerium left both alone",
                                  shown_path(m.destination())));
    if (!recorded_copy)
        return move_failed(fmt::format("{} already exists, and Orrerium did not put it there \u2014 it kept both files "
                                       "as they are and moved nothing",
                                       shown_path(m.destination())));
    auto a = library::hash_file(m.source);
    auto b = library::hash_file(m.destination());
    if (!a || !b)
        return move_failed(fmt::format("Orrerium could not re-read {} to prove the copy, so it deleted nothing",
                                  shown_path(m.destination())));
    if (*a != *b || library::hash_hex(*b) != m.copy_hash)
        return move_failed(fmt::format("{} already exists and does not match \u2014 Orrerium left both alone",
                                  shown_path(m.destination())));
    if (const int e = file_acts::remove_holding(m.source, m.copy_hash); e != 0)
        return move_failed(fmt::format("the copy at {} is proven but the source file could not be released: {}",
                                       shown_path(m.destination()),
                                       e == ENOENT ? std::string("it was not there") : std::string(std::strerror(e))));
    return {MoveResult::Kind::Adopted, m.copy_hash, {}};
}

void observe_moved(std::function<void()> observer) { moved_slot() = std::move(observer); }

void observe_finishing(std::function<void()> observer) { finishing_slot() = std::move(observer); }

// ---- the job

namespace {

// The files the entry holds that stand in their buckets now: each move it names once (a move
// claimed again after a kill has an item of each claim), and only one that ended done.
std::optional<int64_t> files_in_entry(catalog::Connection& conn, int64_t entry) {
    auto n = conn.query_int(
        "SELECT COUNT(DISTINCT m.id) FROM undo_items i JOIN straighten_moves m "
        "ON m.id = json_extract(i.row_json,'$.move_id') WHERE i.journal_id=?1 AND i.restored=0 "
        "AND json_extract(i.row_json,'$.kind')='archive_file_relocated' AND m.state='done'",
        entry);
    if (!n || !*n) return std::nullopt;
    return **n;
}

void release_move(catalog::Connection& conn, int64_t id) {
    if (auto st = conn.prepare("UPDATE straighten_moves SET state='pending', attempts=attempts-1 WHERE id=?1 AND state='moving'")) {
        st->bind(1, id);
        (void)st->run();
    }
    // Handed back untried, it moved nothing: the undo item written with its claim would send an
    // undo after a file that was never put there (the next run claims it again with an item of
    // its own).
    if (auto drop = conn.prepare(
            "DELETE FROM undo_items WHERE restored=0 AND json_extract(row_json,'$.kind')='archive_file_relocated' "
            "AND json_extract(row_json,'$.move_id')=?1")) {
        drop->bind(1, id);
        (void)drop->run();
    }
}

void set_plan_state(catalog::Connection& conn, int64_t plan_id, const char* sql) {
    if (auto st = conn.prepare(sql)) {
        st->bind(1, plan_id);
        (void)st->run();
    }
}

void record_run_event(catalog::Connection& conn, std::optional<int64_t> job_id, int64_t plan_id,
                      const std::string& root, const std::string& summary) {
    ledger::PhotoEvent e;
    e.kind = ledger::PhotoEventKind::Routed;
    e.from_path = root;
    e.to_path = root;
    e.reason = summary;
    e.job_id = job_id;
    e.ref_table = ledger::kRefStraightenPlans;
    e.ref_id = plan_id;
    ledger::record_photo_event(conn, e);
}

}  // namespace

jobs::JobOutcome run_straighten(jobs::JobInputs& in, const RunHooks& hooks) {
    Progress p;
    p.phase = "preparing";
    in.progress.phase_started("preparing");
    const auto plan = jobs::param_int(in.params, "plan_id");
    if (!plan) return jobs::JobOutcome::failed("no plan was named, so nothing was moved");
    const int64_t plan_id = *plan;
    auto st = in.conn.prepare("SELECT root, scan_done, approved_at, state FROM straighten_plans WHERE id=?1");
    if (!st) return jobs::JobOutcome::failed(fmt::format("straightening plan {} is not on file", plan_id));
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return jobs::JobOutcome::failed(fmt::format("straightening plan {} is not on file", plan_id));
    const std::string stored_root = st->column_text(0);
    const bool scan_done = st->column_int(1) != 0;
    const bool approved = !st->is_null(2);
    const std::string state = st->column_text(3);
    st = catalog::Statement();
    if (!scan_done)
        return jobs::JobOutcome::failed(
            "that plan's walk never finished, so Orrerium does not know what it would move. Nothing has been touched.");
    if (!approved) return jobs::JobOutcome::failed("that plan has not been confirmed. Nothing has been touched.");
    if (state == "done" || state == "cancelled" || state == "abandoned")
        return jobs::JobOutcome::failed(
            fmt::format("straightening plan {} is {} and cannot be run again.", plan_id, state));
    auto checked = check_root(in.settings, stored_root, &in.conn);
    if (!checked) return jobs::JobOutcome::failed(checked.error());
    // The moves' paths are the stored root's; the check only proves it is still allowed.
    const std::string root = stored_root;
    const library::PlaceSet own_folders(guarded_folders(in.settings, &in.conn));
    std::vector<platform::MountEntry> mounts;
    if (auto table = platform::read_mount_table()) mounts = std::move(*table);
    p.plan_id = plan_id;
    p.root = root;
    p.phase = "moving";
    if (core::raised(in.stop)) {
        p.phase = "cancelled";
        p.stopped_early = true;
        p.can_resume = true;
        return jobs::JobOutcome::cancelled(p.serialize());
    }
    const platform::ThreadBackgroundMode background;
    set_plan_state(in.conn, plan_id, "UPDATE straighten_plans SET state='running' WHERE id=?1");
    const std::optional<int64_t> entry = journal::open_journal_entry(in.conn, "archive_straighten", std::nullopt);
    (void)ensure_made_folder_table(in.conn);
    const FolderMaker make_folder = [&](const fs::path& folder) {
        return make_bucket_folder(in.conn, plan_id, entry, folder);
    };
    const CopyRecorder record_copy = copy_recorder(in.conn);
    std::optional<int64_t> job_id;
    if (auto running = jobs::running_job_id(in.conn); running) job_id = *running;
    const auto [count, bytes] = plan_totals(in.conn, plan_id);
    p.files_total = static_cast<uint64_t>(std::max<int64_t>(count, 0));
    p.bytes_total = static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
    const auto started = std::chrono::steady_clock::now();

    bool stopped = false;
    std::string pause_reason;
    uint64_t handled = 0;
    if (!entry)
        pause_reason =
            "Orrerium could not open the undo record for this run, so it moved nothing. Nothing was lost \u2014 press "
            "Resume to try again.";
    while (pause_reason.empty() && !stopped) {
        auto batch = next_batch(in.conn, plan_id, root);
        if (!batch) {
            p.add_error(batch.error());
            pause_reason = batch.error();
            break;
        }
        if (batch->empty()) break;
        auto unclaimed = claim_batch(in.conn, plan_id, entry, *batch,
                                     settings::is_blank(in.settings.library_root) ? fs::path()
                                                                                 : fs::path(*in.settings.library_root));
        if (!unclaimed) {
            p.add_error(unclaimed.error());
            pause_reason = fmt::format(
                "Orrerium could not record the next files before moving them, so it moved none of them: {}. Nothing "
                "was lost \u2014 press Resume to try again.",
                unclaimed.error());
            break;
        }
        if (hooks.after_claim && hooks.after_claim(*batch)) return jobs::JobOutcome::failed("stopped by the test");
        std::vector<MoveFinish> finishes;
        for (const auto& m : *batch) {
            if (!stopped && pause_reason.empty()) {
                if (core::raised(in.stop)) stopped = true;
                else if (core::raised(in.pause)) pause_reason = "paused \u2014 nothing is lost";
            }
            if (std::find(unclaimed->begin(), unclaimed->end(), m.id) != unclaimed->end()) {
                // Its claim or undo item is not on disk: the file stays where it is.
                release_move(in.conn, m.id);
                if (pause_reason.empty() && !stopped) {
                    p.add_error(fmt::format("{} was left where it is: Orrerium could not record its undo first",
                                            shown_path(m.source)));
                    pause_reason =
                        "Orrerium could not record the undo of some files before moving them, so it left them where "
                        "they are. Nothing was lost \u2014 press Resume to try again.";
                }
                continue;
            }
            if (stopped || !pause_reason.empty()) {
                release_move(in.conn, m.id);
                continue;
            }
            p.current = shown_path(m.source);
            p.current_category = std::string(bucket_folder(m.category));
            const auto refused = not_as_walked(m, root, own_folders, mounts);
            const auto r = refused ? MoveResult{MoveResult::Kind::Failed, std::nullopt, *refused}
                                   : execute_move(m, plan_id, root, p, in.stop, in.pause, hooks, make_folder, record_copy);
            const std::size_t bucket = static_cast<std::size_t>(m.category);
            const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(m.size, 0));
            switch (r.kind) {
                case MoveResult::Kind::Moved:
                    finishes.push_back({m.id, "done", r.hash, std::nullopt});
                    ++p.moved;
                    p.bytes_done += size;
                    ++p.buckets[bucket];
                    break;
                case MoveResult::Kind::Adopted:
                    finishes.push_back({m.id, "done", r.hash, std::nullopt});
                    ++p.adopted;
                    p.bytes_done += size;
                    ++p.buckets[bucket];
                    break;
                case MoveResult::Kind::Verified:
                    finishes.push_back({m.id, "verified", r.hash, std::nullopt});
                    ++p.verified_not_yet_unlinked;
                    break;
                case MoveResult::Kind::Failed:
                    finishes.push_back({m.id, "failed", std::nullopt, r.message});
                    ++p.failed;
                    p.add_error(r.message);
                    break;
                case MoveResult::Kind::Lost:
                    finishes.push_back({m.id, "lost", std::nullopt, r.message});
                    ++p.lost;
                    p.add_error(r.message);
                    break;
                case MoveResult::Kind::Pause:
                    release_move(in.conn, m.id);
                    pause_reason = r.message;
                    break;
            }
            p.files_done = p.moved + p.adopted + p.failed + p.lost;
            ++handled;
            p.set_rate(handled, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count()));
            if (handled % 64 == 0) {
                p.drive_present = root_present(root);
                p.drive_note = p.drive_present ? "" : fmt::format("Orrerium can no longer see {}", root);
                in.progress.report(p.files_done, p.files_total, p.serialize());
            }
            if (p.media_errors >= kStraightenMediaErrors)
                pause_reason = fmt::format(
                    "{} is returning read errors on file after file, which usually means the drive itself is failing. "
                    "Orrerium stopped rather than keep going. Nothing was lost.",
                    root);
        }
        if (!finish_batch(in.conn, finishes) && pause_reason.empty() && !stopped)
            pause_reason =
                "Orrerium could not write down what it just moved. Nothing was lost \u2014 press Resume and it will "
                "check each of those files again.";
    }

    p.files_done = p.moved + p.adopted + p.failed + p.lost;
    p.drive_present = root_present(root);
    p.current.clear();
    p.current_category.clear();
    const int64_t left = remaining_moves(in.conn, plan_id);
    p.can_resume = left > 0;
    // A plan is finished only when nothing of it is left to move.
    if (!stopped && pause_reason.empty() && left > 0)
        pause_reason = "Some files of this plan are still waiting to move. Nothing was lost \u2014 press Resume to go on.";
    // The entry's summary is what its undo puts back: a run resumed after a pause goes on
    // writing the entry its first run opened, so its own counts would leave those files out.
    int64_t straightened = static_cast<int64_t>(p.moved + p.adopted);
    if (entry)
        if (auto in_entry = files_in_entry(in.conn, *entry)) straightened = *in_entry;
    const std::string summary = fmt::format(
        "straightened {} files in {} into RAW / NON-RAW / Screenshots / Memes / Others", straightened, root);
    if (stopped) {
        p.phase = "cancelled";
        p.stopped_early = true;
        set_plan_state(in.conn, plan_id, "UPDATE straighten_plans SET state='paused' WHERE id=?1");
        if (entry) journal::close_journal_entry(in.conn, *entry, summary);
        record_run_event(in.conn, job_id, plan_id, root, summary);
        return jobs::JobOutcome::cancelled(p.serialize());
    }
    if (!pause_reason.empty()) {
        p.phase = "paused";
        p.paused_reason = pause_reason;
        set_plan_state(in.conn, plan_id, "UPDATE straighten_plans SET state='paused' WHERE id=?1");
        in.progress.report(p.files_done, p.files_total, p.serialize());
        return jobs::JobOutcome::paused(p.serialize());
    }
    p.phase = "done";
    {
        // The plan marked done and its undo entry closed land together: a done plan is never
        // run again, so a resumed job could not close an entry left open between the two, and
        // an open entry of a job that then failed is never on offer: the moves would have no
        // undo. Without the transaction the entry is closed first, so a cut leaves the plan
        // running, and its resumed job closes the entry it reopens.
        auto both = catalog::Savepoint::begin(in.conn);
        if (entry) journal::close_journal_entry(in.conn, *entry, summary);
        if (finishing_slot()) finishing_slot()();
        set_plan_state(in.conn, plan_id,
                       "UPDATE straighten_plans SET state='done', finished_at=datetime('now','localtime') WHERE id=?1");
        if (both) (void)both->release();
    }
    record_run_event(in.conn, job_id, plan_id, root, summary);
    in.progress.report(p.files_done, p.files_total, p.serialize());
    return jobs::done_outcome("files", p.moved + p.adopted, p.failed + p.lost, p.serialize());
}

// ---- the launch's settling of a run cut short

namespace {

// The plan's moves a run claimed and never wrote the outcome of, with what their claims recorded.
std::vector<Move> moves_under_way(catalog::Connection& conn, int64_t plan_id, const std::string& root) {
    std::vector<Move> out;
    auto st = conn.prepare(
        "SELECT m.id, sd.rel_dir, m.src_name, dd.rel_dir, m.dest_name, m.size, m.hash, m.attempts, "
        "COALESCE(o.source_identity,''), COALESCE(o.source_size,0), COALESCE(o.source_mtime_ns,0), "
        "COALESCE(o.copy_identity,''), COALESCE(o.copy_hash,'') FROM straighten_moves m JOIN straighten_dirs sd ON "
        "sd.id = m.src_dir_id JOIN straighten_dirs dd ON dd.id = m.dest_dir_id LEFT JOIN straighten_move_owns o ON "
        "o.move_id = m.id WHERE m.plan_id=?1 AND m.state='moving' ORDER BY m.id");
    if (!st) return out;
    st->bind(1, plan_id);
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        Move m;
        m.id = st->column_int(0);
        const std::string src_rel = st->column_text(1), dest_rel = st->column_text(3);
        m.source = (src_rel.empty() ? fs::path(root) : fs::path(root) / src_rel) / st->column_text(2);
        m.dest_folder = dest_rel.empty() ? fs::path(root) : fs::path(root) / dest_rel;
        m.dest_name = st->column_text(4);
        m.size = st->column_int(5);
        m.hash = st->column_opt_text(6);
        m.attempts = st->column_int(7);
        m.state = "moving";
        m.source_identity = own_file::Identity::parse(st->column_text(8));
        m.source_size = st->column_int(9);
        m.source_mtime_ns = st->column_int(10);
        m.copy_identity = own_file::Identity::parse(st->column_text(11));
        m.copy_hash = st->column_text(12);
        out.push_back(std::move(m));
    }
    return out;
}

// What the settling of one plan's record came to: its line for the log, whether the record
// ended, and, while some of its moves wait, the sentence for the page.
struct PlanSettled {
    std::string said;
    bool ended = false;
    std::string told;
};

// A run cut short with moves claimed (a kill, a crash, a lost power), settled by what stands on
// disk, with nothing moved or removed but the staging file of a copy it cut short: a move whose
// file never left (its source there, nothing at its destination) is handed back untried with its
// undo item; one whose source is gone and whose destination holds the very file its claim
// recorded (the source renamed, or the copy placed and proven) is done. Any other (both there, a
// copy placed beside its source, or neither) waits in the plan for its next run, which looks at
// it again by its claim's records and never overwrites; until that run writes its outcome the
// record stays, its moves still waiting counted in it, so that no vault moves away from under
// them. While the plan's folder is away nothing can be told: the record stays, for a later launch.
Result<PlanSettled> settle_plan_act(catalog::Connection& conn, const move_intent::Intent& i) {
    const int64_t plan_id = i.payload.value("plan", int64_t{0});
    std::optional<std::string> root;
    {
        auto st = conn.prepare("SELECT root FROM straighten_plans WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, plan_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) root = st->column_text(0);
    }
    if (!root) {
        if (auto ended = move_intent::complete(conn, i.id); !ended) return fail(ended.error());
        return PlanSettled{fmt::format("straighten plan {} is no longer on file; its record ended", plan_id), true, {}};
    }
    if (!root_present(*root))
        return fail(fmt::format("{} cannot be seen, so the straighten run cut short there is settled later", *root));
    std::vector<std::string> told;
    for (const auto& line : settle_interrupted_copies(conn, plan_id)) {
        if (line.starts_with("a copy a straighten run cut short could not be removed")) return fail(line);
        told.push_back(line);
    }
    const auto moves = moves_under_way(conn, plan_id, *root);
    std::vector<int64_t> untried;
    std::vector<MoveFinish> arrived;
    for (const auto& m : moves) {
        const auto source = lstat_move(m.source);
        const auto dest = lstat_move(m.destination());
        if (source && !dest) {
            untried.push_back(m.id);
            continue;
        }
        if (source || !dest) continue;
        const auto at = own_file::identity_of(m.destination());
        if (at && m.source_identity && *at == *m.source_identity && dest->st_size == m.source_size &&
            mtime_ns_of(*dest) == m.source_mtime_ns) {
            arrived.push_back({m.id, "done", m.hash, std::nullopt});
            continue;
        }
        if (at && m.copy_identity && *at == *m.copy_identity && !m.copy_hash.empty())
            if (auto h = library::hash_file(m.destination()); h && library::hash_hex(*h) == m.copy_hash)
                arrived.push_back({m.id, "done", m.copy_hash, std::nullopt});
    }
    const std::size_t waiting = moves.size() - untried.size() - arrived.size();
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    for (const int64_t id : untried) release_move(conn, id);
    for (const auto& f : arrived) {
        auto up = conn.prepare(
            "UPDATE straighten_moves SET state='done', hash=COALESCE(?2, hash), moved_at=datetime('now','localtime') "
            "WHERE id=?1 AND state='moving'");
        if (!up) return fail(up.error());
        up->bind(1, f.id).bind(2, f.hash);
        if (auto ran = up->run(); !ran) return fail(ran.error());
    }
    if (waiting == 0) {
        if (auto ended = move_intent::complete(conn, i.id); !ended) return fail(ended.error());
    } else {
        // Only the plan's next run can tell these (it proves each by its claim), so the record
        // stays, saying how many wait for it.
        core::Json payload = i.payload;
        payload[kWaitingForRun] = static_cast<int64_t>(waiting);
        if (auto kept = move_intent::record_progress(conn, i.id, payload); !kept) return fail(kept.error());
    }
    if (auto done = tx->commit(); !done) return fail(done.error());
    told.push_back(fmt::format("straighten plan {} cut short: {} file(s) had arrived, {} never left{}", plan_id,
                               arrived.size(), untried.size(),
                               waiting ? fmt::format(", {} wait for the plan's next run", waiting) : std::string()));
    PlanSettled out;
    for (const auto& line : told) out.said += (out.said.empty() ? "" : "; ") + line;
    out.ended = waiting == 0;
    if (waiting)
        out.told = fmt::format(
            "A straightening of {} was cut short, and {} of its files {} both where {} and in {} bucket, or in "
            "neither. Nothing was overwritten or deleted. Resume that straightening to finish {} (or give up its "
            "plan); until then this vault is not moved.",
            *root, waiting, waiting == 1 ? "stands" : "stand", waiting == 1 ? "it was" : "they were",
            waiting == 1 ? "its" : "their", waiting == 1 ? "it" : "them");
    return out;
}

// Every plan's record, each settled apart: one that still waits for its plan's next run stays
// recorded (handed here again at the next settling), said on the page.
void settle_plan_acts(catalog::Connection& conn, const file_guard::Roots&, const settings::Settings&,
                      const std::vector<move_intent::Intent>& intents, move_intent::Recovery& out) {
    for (const auto& i : intents) {
        auto settled = settle_plan_act(conn, i);
        if (!settled) {
            ++out.stuck;
            out.notes.push_back(fmt::format("{} {} left as it was: {}", i.kind, i.id, settled.error()));
            continue;
        }
        if (settled->ended) ++out.completed;
        out.notes.push_back(settled->said);
        if (!settled->told.empty()) out.told.push_back(std::move(settled->told));
    }
}

}  // namespace

void register_settler() { move_intent::register_launch_settler_together(kPlanActKind, &settle_plan_acts); }

}  // namespace straighten
