#include "sourcemove/tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "library/transfer.h"
#include "platform/durable.h"

namespace sourcemove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTableScript =
    "CREATE TABLE IF NOT EXISTS source_move_offers(\n"
    "  batch_id INTEGER PRIMARY KEY,\n"
    "  state TEXT NOT NULL DEFAULT 'offered',\n"
    "  offered_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS source_move_runs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  batch_id INTEGER NOT NULL,\n"
    "  destination TEXT NOT NULL,\n"
    "  state TEXT NOT NULL DEFAULT 'open',\n"
    "  moved INTEGER NOT NULL DEFAULT 0,\n"
    "  bytes_moved INTEGER NOT NULL DEFAULT 0,\n"
    "  started_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  finished_at TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_source_move_runs_batch ON source_move_runs(batch_id);\n"
    "CREATE TABLE IF NOT EXISTS source_move_items(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  run_id INTEGER NOT NULL,\n"
    "  from_path TEXT NOT NULL,\n"
    "  from_norm TEXT NOT NULL DEFAULT '',\n"
    "  to_path TEXT NOT NULL DEFAULT '',\n"
    "  size INTEGER NOT NULL DEFAULT 0,\n"
    "  hash TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'planned',\n"
    "  note TEXT NOT NULL DEFAULT '',\n"
    "  at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_source_move_items_run ON source_move_items(run_id, state);\n"
    "CREATE INDEX IF NOT EXISTS idx_source_move_items_norm ON source_move_items(from_norm);";

// A regular file, not a folder and not a symbolic link, readable in its facts.
bool tables_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<int64_t> tables_file_size(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

bool holds_hash(const std::string& path, const std::string& hash) {
    if (hash.empty()) return false;
    auto digest = library::hash_file(path);
    return digest && library::hash_hex(*digest) == hash;
}

std::string read_error(std::string_view what, const std::string& error) {
    return fmt::format("Orrerium could not read {}: {}", what, error);
}

}  // namespace

Status ensure_tables(catalog::Connection& conn) { return conn.exec(kTableScript); }

Status set_offer_state(catalog::Connection& conn, int64_t batch_id, std::string_view state) {
    if (auto ok = ensure_tables(conn); !ok) return ok;
    auto st = conn.prepare(
        "INSERT INTO source_move_offers(batch_id, state) VALUES (?1, ?2) "
        "ON CONFLICT(batch_id) DO UPDATE SET state=excluded.state");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, batch_id).bind(2, state);
    return st->run();
}

void offer_after_import(catalog::Connection& conn, int64_t batch_id) {
    if (!ensure_tables(conn)) return;
    if (auto st = conn.prepare("INSERT OR IGNORE INTO source_move_offers(batch_id, state) VALUES (?1, 'offered')")) {
        st->bind(1, batch_id);
        (void)st->run();
    }
}

void update_item(catalog::Connection& conn, int64_t item_id, std::string_view state, std::string_view note) {
    if (auto st = conn.prepare(
            "UPDATE source_move_items SET state=?1, note=?2, at=datetime('now','localtime') WHERE id=?3")) {
        st->bind(1, state).bind(2, note).bind(3, item_id);
        (void)st->run();
    }
}

std::string_view end_word(RunEnd end) {
    switch (end) {
        case RunEnd::Done: return "done";
        case RunEnd::Paused: return "paused";
        case RunEnd::Cancelled: return "cancelled";
        case RunEnd::Failed: return "failed";
    }
    return "failed";
}

namespace {

// A resumed run's record counts only what happened since its latest start, so the row adds
// it to what earlier starts of the same run already moved.
void add_to_run(catalog::Connection& conn, const SourceMoveProgress& p, std::optional<std::string_view> state) {
    if (p.run_id <= 0) return;
    const char* sql = state ? "UPDATE source_move_runs SET state=?4, moved=moved+?1, bytes_moved=bytes_moved+?2, "
                              "finished_at=datetime('now','localtime') WHERE id=?3"
                            : "UPDATE source_move_runs SET moved=moved+?1, bytes_moved=bytes_moved+?2 WHERE id=?3";
    if (auto st = conn.prepare(sql)) {
        st->bind(1, static_cast<int64_t>(p.moved)).bind(2, static_cast<int64_t>(p.bytes_moved)).bind(3, p.run_id);
        if (state) st->bind(4, *state);
        (void)st->run();
    }
}

}  // namespace

void end_run(catalog::Connection& conn, SourceMoveProgress& progress, RunEnd end) {
    progress.phase = std::string(end_word(end));
    progress.current.clear();
    progress.stopped_early = end != RunEnd::Done;
    if (end == RunEnd::Paused) add_to_run(conn, progress, std::nullopt);
    else add_to_run(conn, progress, end_word(end));
}

void finish_run(catalog::Connection& conn, const SourceMoveProgress& progress) {
    add_to_run(conn, progress, std::string_view("done"));
}

std::optional<std::pair<std::string, std::string>> moved_to(catalog::Connection& conn, const std::string& norm) {
    auto st = conn.prepare(
        "SELECT to_path, at FROM source_move_items WHERE from_norm=?1 AND state='moved' ORDER BY id DESC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, norm);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return std::pair{st->column_text(0), st->column_text(1)};
}

Result<std::vector<RecordedSource>> batch_sources(catalog::Connection& conn, int64_t batch_id, const std::string& after) {
    auto st = conn.prepare(
        "SELECT src, MIN(hash), MAX(linked) FROM ("
        "SELECT COALESCE(source_path,'') AS src, COALESCE(hash,'') AS hash, COALESCE(raw_linked,0) AS linked "
        "FROM photos WHERE batch_id=?1 "
        "UNION ALL "
        "SELECT COALESCE(source_path,''), COALESCE(hash,''), COALESCE(raw_linked,0) FROM duplicates WHERE batch_id=?1"
        ") WHERE src <> '' AND src > ?2 GROUP BY src ORDER BY src LIMIT ?3");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, batch_id).bind(2, after).bind(3, kSourcePage);
    std::vector<RecordedSource> page;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(read_error("this import's recorded source files", row.error()));
        if (!*row) break;
        page.push_back(RecordedSource{st->column_text(0), st->column_text(1), st->column_int(2) != 0});
    }
    return page;
}

Result<std::vector<SourceMoveOffer>> list_offers(catalog::Connection& conn) {
    if (auto ok = ensure_tables(conn); !ok) return fail(std::move(ok.error()));
    auto st = conn.prepare("SELECT batch_id, state, offered_at FROM source_move_offers ORDER BY batch_id DESC LIMIT 200");
    if (!st) return fail(std::move(st.error()));
    std::vector<SourceMoveOffer> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(read_error("the post-import move offers", row.error()));
        if (!*row) break;
        out.push_back(SourceMoveOffer{st->column_int(0), st->column_text(1), st->column_text(2)});
    }
    return out;
}

Result<std::vector<SourceMoveRun>> list_runs(catalog::Connection& conn, int64_t batch_id) {
    if (auto ok = ensure_tables(conn); !ok) return fail(std::move(ok.error()));
    auto st = conn.prepare(
        "SELECT r.id, r.batch_id, r.destination, r.state, r.moved, r.bytes_moved, r.started_at, r.finished_at, "
        "(SELECT COUNT(*) FROM source_move_items i WHERE i.run_id = r.id AND i.state = 'moved') "
        "FROM source_move_runs r WHERE r.batch_id=?1 ORDER BY r.id DESC LIMIT 50");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, batch_id);
    std::vector<SourceMoveRun> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(read_error("this import's source moves", row.error()));
        if (!*row) break;
        SourceMoveRun r;
        r.id = st->column_int(0);
        r.batch_id = st->column_int(1);
        r.destination = st->column_text(2);
        r.state = st->column_text(3);
        r.moved = st->column_int(4);
        r.bytes_moved = st->column_int(5);
        r.started_at = st->column_text(6);
        r.finished_at = st->column_opt_text(7);
        r.restorable = st->column_int(8);
        out.push_back(std::move(r));
    }
    return out;
}

Result<SourceOrigin> photo_source_origin(catalog::Connection& conn, int64_t photo_id) {
    if (auto ok = ensure_tables(conn); !ok) return fail(std::move(ok.error()));
    auto st = conn.prepare("SELECT source_path FROM photos WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(fmt::format("photo {} is not in the catalog", photo_id));
    const std::optional<std::string> source = st->column_opt_text(0);

    SourceOrigin o;
    o.photo_id = photo_id;
    if (!source || core::trim_white_space(*source).empty()) {
        o.note = "Orrerium has no record of where this photograph came from.";
        return o;
    }
    const std::string& path = *source;
    o.recorded_source = path;
    o.recorded_source_exists = tables_regular_file(path);
    const auto moved = moved_to(conn, core::normalize_path(path));
    if (!moved) {
        o.note = o.recorded_source_exists
                     ? fmt::format("This photograph came from {}, and that file is still there.", path)
                     : fmt::format("This photograph came from {}. Nothing is at that path now \u2014 it was moved or "
                                   "deleted outside Orrerium. Orrerium's own copy in your library is unaffected.",
                                   path);
        return o;
    }
    const auto& [to, at] = *moved;
    o.moved_to = to;
    o.moved_at = at;
    o.moved_to_exists = tables_regular_file(to);
    o.note = o.moved_to_exists
                 ? fmt::format("This photograph came from {}. You moved that source file to {} on {} using Orrerium, so "
                               "the old path no longer holds it. Orrerium's own copy in your library is unaffected.",
                               path, to, at)
                 : fmt::format("This photograph came from {}. Orrerium moved that source file to {} on {}, and nothing "
                               "is at that path now either \u2014 it has been moved or deleted since. Orrerium's own "
                               "copy in your library is unaffected.",
                               path, to, at);
    return o;
}

Result<int64_t> run_id_batch(catalog::Connection& conn, int64_t run_id) {
    auto v = conn.query_int("SELECT batch_id FROM source_move_runs WHERE id=?1", run_id);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail(fmt::format("there is no source move {}", run_id));
    return **v;
}

Result<int64_t> count_moved(catalog::Connection& conn, int64_t run_id) {
    auto v = conn.query_int("SELECT COUNT(*) FROM source_move_items WHERE run_id=?1 AND state='moved'", run_id);
    if (!v) return fail(std::move(v.error()));
    return v->value_or(0);
}

void settle_planned(catalog::Connection& conn, std::optional<int64_t> run_id, std::optional<int64_t> batch_id) {
    struct Planned {
        int64_t id;
        std::string from, to, hash;
        int64_t size;
    };
    std::vector<Planned> planned;
    {
        auto st = conn.prepare(
            "SELECT i.id, i.from_path, i.to_path, i.hash, i.size FROM source_move_items i "
            "JOIN source_move_runs r ON r.id = i.run_id "
            "WHERE i.state='planned' AND (?1 IS NULL OR i.run_id=?1) AND (?2 IS NULL OR r.batch_id=?2) ORDER BY i.id");
        if (!st) return;
        st->bind(1, run_id).bind(2, batch_id);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            planned.push_back(Planned{st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                      st->column_int(4)});
        }
    }
    for (const auto& p : planned) {
        const auto source_size = tables_file_size(p.from);
        const auto target_size = p.to.empty() ? std::nullopt : tables_file_size(p.to);
        if (!source_size && target_size) {
            // The move went through and only its record was lost. The size is what the move
            // itself read just before it moved the file; the hash, when the move made one.
            if (holds_hash(p.to, p.hash) || *target_size == p.size) {
                update_item(conn, p.id, "moved", "");
                continue;
            }
            update_item(conn, p.id, "failed",
                        fmt::format("the move of {} was interrupted, and what is at {} is not that file", p.from, p.to));
            continue;
        }
        if (source_size && target_size) {
            // Killed after a verified copy was in place but before the source was removed:
            // both files hold the recorded bytes, so the move is finished as it would have been.
            if (holds_hash(p.to, p.hash) && holds_hash(p.from, p.hash)) {
                if (::unlink(p.from.c_str()) == 0) {
                    (void)platform::sync_folder(fs::path(p.from).parent_path());
                    update_item(conn, p.id, "moved", "");
                } else {
                    update_item(conn, p.id, "failed",
                                fmt::format("{} was copied to {} and verified byte for byte, but the source file could "
                                            "not be removed. Nothing was lost \u2014 the file is now in BOTH places.",
                                            p.from, p.to));
                }
                continue;
            }
            // A copy cut short: the source is whole and the shorter file at the target is the
            // part the move had written; it goes, and the source is moved again next time.
            if (holds_hash(p.from, p.hash) && *target_size < *source_size) core::remove_quietly(p.to);
            update_item(conn, p.id, "failed",
                        fmt::format("the move of {} was interrupted before it finished; the file is still there", p.from));
            continue;
        }
        if (source_size) {
            update_item(conn, p.id, "failed",
                        fmt::format("the move of {} was interrupted before it started; the file is still there", p.from));
            continue;
        }
        update_item(conn, p.id, "failed",
                    fmt::format("the move of {} was interrupted, and the file is now neither there nor at {}", p.from, p.to));
    }
}

}  // namespace sourcemove
