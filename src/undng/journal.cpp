#include "undng/journal.h"

#include <sys/stat.h>

#include <cerrno>

#include "catalog/catalog.h"
#include "library/act_owner.h"
#include "settings/folders.h"

namespace undng {

namespace {

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS undng_scan (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  has_original INTEGER NOT NULL DEFAULT 0,
  original_name TEXT NOT NULL DEFAULT '',
  digest TEXT NOT NULL DEFAULT '',
  uncompressed_len INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'found',
  output_path TEXT NOT NULL DEFAULT '',
  blake3 TEXT NOT NULL DEFAULT '',
  verified INTEGER NOT NULL DEFAULT 0,
  run_id INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  jpg_path TEXT NOT NULL DEFAULT '',
  dng_recycled INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_undng_state ON undng_scan(state);
CREATE INDEX IF NOT EXISTS idx_undng_digest ON undng_scan(digest) WHERE digest <> '';
CREATE INDEX IF NOT EXISTS idx_undng_run ON undng_scan(run_id) WHERE run_id > 0;
CREATE TABLE IF NOT EXISTS undng_prefs (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS undng_followup (
  folder TEXT PRIMARY KEY,
  files INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'pending',
  reason TEXT NOT NULL DEFAULT '',
  run_id INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_undng_followup_state ON undng_followup(state);
CREATE TABLE IF NOT EXISTS undng_file_work (
  id INTEGER PRIMARY KEY,
  photo_id INTEGER NOT NULL,
  old_name TEXT NOT NULL DEFAULT '',
  old_hash TEXT NOT NULL DEFAULT '',
  derived_work TEXT NOT NULL DEFAULT '',
  thumb_work TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS undng_runs (
  run_id INTEGER PRIMARY KEY,
  data_home TEXT NOT NULL
);
)sql";

}  // namespace

Result<UndngContext> open_context(const command::State& state) {
    settings::Settings s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(std::string(kChooseLibrary));
    const std::filesystem::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    if (auto made = ensure_tables(*conn); !made) return fail(std::move(made.error()));
    return UndngContext{root, std::move(*conn), std::move(s)};
}

Status ensure_tables(catalog::Connection& conn) {
    if (auto made = conn.exec(kTables); !made) return made;
    add_column_if_missing(conn, "jpg_path", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "dng_recycled", "INTEGER NOT NULL DEFAULT 0");
    add_column_if_missing(conn, "dng_moved_to", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "capture_date", "TEXT NOT NULL DEFAULT ''");
    // What a run recorded before it created a temporary file or placed a RAW file: the
    // temporary file's name, and the place, token and identity of the file about to be
    // placed. Crash repair acts only on what these name.
    add_column_if_missing(conn, "part_path", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "place_path", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "place_token", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "place_identity", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "place_hash", "TEXT NOT NULL DEFAULT ''");
    // The content hash a library photo's DNG was proven to hold when its RAW file took its
    // place: what the disposal and the undo prove the DNG by, once no photo row names it.
    add_column_if_missing(conn, "dng_hash", "TEXT NOT NULL DEFAULT ''");
    // Such a DNG the disposal could not find then (it, or its RAW file, not there): still to be
    // sent to the Trash by the next start.
    add_column_if_missing(conn, "dng_owed", "INTEGER NOT NULL DEFAULT 0");
    // The camera JPG a run writes beside a RAW file: the name it is about to be created under
    // and the run's token (until it is recorded as `jpg_path`), and what was written (its
    // identity, length and hash, which the undo proves it by).
    add_column_if_missing(conn, "jpg_place", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "jpg_token", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "jpg_identity", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "jpg_hash", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "jpg_size", "INTEGER NOT NULL DEFAULT 0");
    // The xside a run writes beside a RAW file: the name it is about to be created under, the
    // run's token and the identity of the bytes staged, until it has its name and its row.
    add_column_if_missing(conn, "xside_place", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "xside_token", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "xside_identity", "TEXT NOT NULL DEFAULT ''");
    // A DNG's move aside (`dng_moved_to`) and the undo's move back, each with the token and the
    // identity of the file that is to stand at its destination, recorded before the move and
    // cleared once it is done: a copy a kill leaves is the run's by these.
    add_column_if_missing(conn, "dng_move_token", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "dng_move_identity", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "dng_return_token", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "dng_return_identity", "TEXT NOT NULL DEFAULT ''");
    // The hash of the bytes a DNG held when the run sent it to the Trash or moved it aside (a
    // library photo's DNG as `dng_hash` too): what the undo proves a DNG it brings back by.
    // Empty for a DNG sent before it was kept: its RAW file then stays after the undo.
    add_column_if_missing(conn, "dng_left_hash", "TEXT NOT NULL DEFAULT ''");
    // Where in the Trash a DNG the run sent went: the Trash folder and the item's id there. The
    // undo finds the DNG by these once the vault has moved (its row then names the new place,
    // while the Trash item still says it came from the old one). Empty for a DNG sent before
    // they were kept, which the undo looks for by the place it came from.
    add_column_if_missing(conn, "dng_trash", "TEXT NOT NULL DEFAULT ''");
    add_column_if_missing(conn, "dng_trash_id", "TEXT NOT NULL DEFAULT ''");
    // The thumbnail row a re-point dropped (its place, length and hash), whose file goes once
    // the re-point commits: what its removal proves the file by.
    if (auto st = conn.prepare("SELECT 1 FROM pragma_table_info('undng_file_work') WHERE name='thumb_work'")) {
        if (auto row = st->step(); row && !*row)
            (void)conn.exec("ALTER TABLE undng_file_work ADD COLUMN thumb_work TEXT NOT NULL DEFAULT '';");
    }
    return {};
}

void add_column_if_missing(catalog::Connection& conn, std::string_view name, std::string_view declaration) {
    if (auto st = conn.prepare("SELECT 1 FROM pragma_table_info('undng_scan') WHERE name=?1")) {
        st->bind(1, name);
        if (auto row = st->step(); row && *row) return;
    }
    // The names and declarations are the program's own constants, never outside text.
    (void)conn.exec("ALTER TABLE undng_scan ADD COLUMN " + std::string(name) + " " + std::string(declaration) + ";");
}

void note_trash_slot(catalog::Connection& conn, const std::string& path, const platform::TrashSlot& slot) {
    if (slot.trash.empty() || slot.id.empty()) return;
    if (auto st = conn.prepare("UPDATE undng_scan SET dng_trash=?2, dng_trash_id=?3 WHERE path=?1")) {
        st->bind(1, path).bind(2, slot.trash.string()).bind(3, slot.id);
        (void)st->run();
    }
}

std::string read_pref(catalog::Connection& conn, std::string_view key) {
    auto st = conn.prepare("SELECT value FROM undng_prefs WHERE key=?1");
    if (!st) return {};
    st->bind(1, key);
    auto row = st->step();
    if (!row || !*row) return {};
    return st->column_text(0);
}

void write_pref(catalog::Connection& conn, std::string_view key, std::string_view value) {
    auto st = conn.prepare(
        "INSERT INTO undng_prefs(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!st) return;
    st->bind(1, key).bind(2, value);
    (void)st->run();
}

int64_t count_in_state(catalog::Connection& conn, std::string_view state) {
    auto st = conn.prepare("SELECT COUNT(*) FROM undng_scan WHERE state=?1");
    if (!st) return 0;
    st->bind(1, state);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

int64_t count_for_run(catalog::Connection& conn, std::string_view sql, int64_t run_id) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    st->bind(1, run_id);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

void set_state(catalog::Connection& conn, std::string_view path, std::string_view state, std::string_view error) {
    auto st = conn.prepare("UPDATE undng_scan SET state=?2, error=?3, at=datetime('now','localtime') WHERE path=?1");
    if (!st) return;
    st->bind(1, path).bind(2, state).bind(3, error);
    (void)st->run();
}

void note_followup(catalog::Connection& conn, std::string_view folder, int64_t run_id) {
    auto st = conn.prepare(
        "INSERT INTO undng_followup(folder, files, state, reason, run_id) VALUES (?1, 1, 'pending', '', ?2) "
        "ON CONFLICT(folder) DO UPDATE SET files=files+1, state='pending', reason='', run_id=excluded.run_id, "
        "at=datetime('now','localtime')");
    if (!st) return;
    st->bind(1, folder).bind(2, run_id);
    (void)st->run();
}

int64_t count_followups(catalog::Connection& conn, int64_t run_id) {
    return count_for_run(conn, "SELECT COUNT(*) FROM undng_followup WHERE run_id=?1", run_id);
}

void record_run_home(catalog::Connection& conn, int64_t run_id) {
    auto st = conn.prepare("INSERT OR IGNORE INTO undng_runs(run_id, data_home) VALUES (?1, ?2)");
    if (!st) return;
    st->bind(1, run_id).bind(2, act_owner::own_data_home());
    (void)st->run();
}

std::optional<std::string> run_home(catalog::Connection& conn, int64_t run_id) {
    auto st = conn.prepare("SELECT data_home FROM undng_runs WHERE run_id=?1");
    if (!st) return std::nullopt;
    st->bind(1, run_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

bool run_is_own(catalog::Connection& conn, int64_t run_id) {
    return act_owner::is_own(run_home(conn, run_id), act_owner::own_data_home());
}

int64_t unix_mtime(const std::filesystem::path& path, std::error_code& ec) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return 0;
    }
    ec.clear();
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace undng
