#include "catalog/migrations.h"

#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "catalog/grid_tally.h"
#include "catalog/list_tally.h"
#include "catalog/schema_text.h"
#include "core/text.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

#define TRY(expr)                                                  \
    do {                                                           \
        if (auto r_ = (expr); !r_) return fail(std::move(r_.error())); \
    } while (0)

// ALTER TABLE … ADD COLUMN when the column is missing.
Status add_column(Connection& c, std::string_view table, std::string_view column, std::string_view decl) {
    auto has = column_exists(c, table, column);
    if (!has) return fail(std::move(has.error()));
    if (*has) return {};
    return c.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl));
}

// Adds the column only when the table exists.
Status add_column_if_table(Connection& c, std::string_view table, std::string_view column, std::string_view decl) {
    auto t = table_exists(c, table);
    if (!t) return fail(std::move(t.error()));
    if (!*t) return {};
    return add_column(c, table, column, decl);
}

// Runs `sql` only when every named table exists.
Status exec_if_tables(Connection& c, std::initializer_list<std::string_view> tables, std::string_view sql) {
    for (auto t : tables) {
        auto e = table_exists(c, t);
        if (!e) return fail(std::move(e.error()));
        if (!*e) return {};
    }
    return c.exec(sql);
}

// The stored CREATE text of a table; absent on any error, a missing row or NULL.
std::optional<std::string> stored_sql(Connection& c, std::string_view table) {
    auto s = c.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1");
    if (!s) return std::nullopt;
    s->bind(1, table);
    auto row = s->step();
    if (!row || !*row || s->is_null(0)) return std::nullopt;
    return s->column_text(0);
}

// The inline rebuild: absent → create (and `after`); marker present → nothing; otherwise
// rename, create, copy, drop, `after`, in one batch. It does not look for a leftover backup.
Status inline_rebuild(Connection& c, std::string_view table, std::string_view backup, std::string_view marker,
                      std::string_view create_sql, std::string_view copy_sql, std::string_view after_sql) {
    auto sql = stored_sql(c, table);
    if (!sql) return c.exec(fmt::format("{};\n{}", create_sql, after_sql));
    if (sql->find(marker) != std::string::npos) return {};
    return c.exec(fmt::format("ALTER TABLE {0} RENAME TO {1};\n{2};\n{3}\nDROP TABLE {1};\n{4}", table, backup,
                              create_sql, copy_sql, after_sql));
}

std::string copy_all(std::string_view table, std::string_view backup) {
    return fmt::format("INSERT INTO {} SELECT * FROM {};", table, backup);
}

Status jobs_routine(Connection& c, int from, std::string_view marker, const char* create) {
    std::string backup = fmt::format("jobs_v{}", from);
    return rebuild_table(c, "jobs", backup, marker, create, copy_all("jobs", backup), "");
}
Status jobs_inline(Connection& c, int from, std::string_view marker, const char* create) {
    std::string backup = fmt::format("jobs_v{}", from);
    return inline_rebuild(c, "jobs", backup, marker, create, copy_all("jobs", backup), "");
}

constexpr const char* kUndoStateIndex =
    "CREATE INDEX IF NOT EXISTS idx_undo_journal_state ON undo_journal(state, id DESC);";
constexpr const char* kMemeMovesIndex = "CREATE INDEX IF NOT EXISTS idx_meme_moves_batch ON meme_moves(batch, id);";

Status undo_routine(Connection& c, int from, std::string_view marker, const char* create) {
    std::string backup = fmt::format("undo_journal_v{}", from);
    return rebuild_table(c, "undo_journal", backup, marker, create, copy_all("undo_journal", backup), kUndoStateIndex);
}
Status undo_inline(Connection& c, int from, std::string_view marker, const char* create) {
    std::string backup = fmt::format("undo_journal_v{}", from);
    return inline_rebuild(c, "undo_journal", backup, marker, create, copy_all("undo_journal", backup),
                          kUndoStateIndex);
}
Status meme_moves_inline(Connection& c, int from, std::string_view marker, const char* create) {
    std::string backup = fmt::format("meme_moves_v{}", from);
    return inline_rebuild(c, "meme_moves", backup, marker, create, copy_all("meme_moves", backup), kMemeMovesIndex);
}

constexpr const char* kArtifactsIndexes =
    "CREATE INDEX IF NOT EXISTS idx_artifacts_photo ON artifacts(photo_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_artifacts_tier ON artifacts(tier);\n"
    "CREATE INDEX IF NOT EXISTS idx_artifacts_tier_lru ON artifacts(tier, last_used_at);";

constexpr const char* kDupPlanFilesIndexes3 =
    "CREATE INDEX IF NOT EXISTS idx_dup_plan_files_live ON dup_plan_files(plan_id, id) "
    "WHERE state IN ('planned','condemned','staged');\n"
    "CREATE INDEX IF NOT EXISTS idx_dup_plan_files_group ON dup_plan_files(plan_id, group_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_dup_plan_files_steward ON dup_plan_files(plan_id, steward_photo_id);";
constexpr const char* kDupPlanFilesRoleIndex =
    "CREATE INDEX IF NOT EXISTS idx_dup_plan_files_role ON dup_plan_files(plan_id, id);";

constexpr const char* kDupPlanFilesCols18 =
    "id, plan_id, group_id, member_id, photo_id, dup_id, steward_photo_id, role, dir_id, name, bytes, hash, "
    "action, refusal, state, attempts, error, acted_at";

Status dup_plan_files_inline(Connection& c, int from, std::string_view marker, const char* create,
                             std::string_view columns, bool role_index) {
    std::string backup = fmt::format("dup_plan_files_v{}", from);
    std::string copy = fmt::format("INSERT INTO dup_plan_files({0}) SELECT {0} FROM {1};", columns, backup);
    std::string indexes = kDupPlanFilesIndexes3;
    if (role_index) indexes += std::string("\n") + kDupPlanFilesRoleIndex;
    return inline_rebuild(c, "dup_plan_files", backup, marker, create, copy, indexes);
}

// ---- steps

Status step2_folder_backfill(Connection& c) {
    std::vector<std::pair<int64_t, std::string>> rows;
    {
        auto s = c.prepare(
            "SELECT id, source_path FROM photos WHERE source_path IS NOT NULL AND source_path <> '' "
            "AND folder_id IS NULL");
        if (!s) return fail(std::move(s.error()));
        for (;;) {
            auto r = s->step();
            if (!r) return fail(std::move(r.error()));
            if (!*r) break;
            rows.emplace_back(s->column_int(0), s->column_text(1));
        }
    }
    std::map<fs::path, int64_t> known;
    auto upd = c.prepare("UPDATE photos SET folder_id=?1 WHERE id=?2");
    if (!upd) return fail(std::move(upd.error()));
    for (const auto& [id, source] : rows) {
        fs::path parent = fs::path(source).parent_path();
        if (parent.empty()) continue;
        int64_t folder = 0;
        if (auto it = known.find(parent); it != known.end()) {
            folder = it->second;
        } else {
            auto f = folder_id_for_path(c, parent.string());
            if (!f) return fail(std::move(f.error()));
            folder = *f;
            known.emplace(parent, folder);
        }
        upd->reset();
        upd->bind(1, folder).bind(2, id);
        TRY(upd->run());
    }
    return {};
}

Status step2(Connection& c, const fs::path& root) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS folders(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  path TEXT NOT NULL,\n"
        "  norm_path TEXT NOT NULL UNIQUE,\n"
        "  first_import_at TEXT,\n"
        "  last_import_at TEXT\n"
        ");"));
    if (!stored_sql(c, "artifacts")) TRY(c.exec(schema_text::kArtifacts2));
    TRY(c.exec(
        "CREATE INDEX IF NOT EXISTS idx_artifacts_photo ON artifacts(photo_id);\n"
        "CREATE INDEX IF NOT EXISTS idx_artifacts_tier ON artifacts(tier);\n"
        "CREATE TABLE IF NOT EXISTS import_queue(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  path TEXT NOT NULL,\n"
        "  folder_id INTEGER,\n"
        "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN "
        "('queued','scanning','running','paused','done','failed','cancelled')),\n"
        "  total INTEGER NOT NULL DEFAULT 0,\n"
        "  processed INTEGER NOT NULL DEFAULT 0,\n"
        "  new_count INTEGER NOT NULL DEFAULT 0,\n"
        "  exact_dup_count INTEGER NOT NULL DEFAULT 0,\n"
        "  review_count INTEGER NOT NULL DEFAULT 0,\n"
        "  error_count INTEGER NOT NULL DEFAULT 0,\n"
        "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
        "  errors_json TEXT NOT NULL DEFAULT '[]',\n"
        "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  started_at TEXT,\n"
        "  finished_at TEXT\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS review_queue(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  held_rel_path TEXT NOT NULL,\n"
        "  hash TEXT NOT NULL,\n"
        "  phash INTEGER NOT NULL,\n"
        "  size INTEGER NOT NULL,\n"
        "  original_name TEXT NOT NULL,\n"
        "  source_path TEXT NOT NULL,\n"
        "  folder_id INTEGER,\n"
        "  match_photo_id INTEGER NOT NULL,\n"
        "  likeness INTEGER NOT NULL,\n"
        "  taken_at TEXT NOT NULL,\n"
        "  year INTEGER NOT NULL,\n"
        "  month INTEGER NOT NULL,\n"
        "  queued_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  raw_linked INTEGER NOT NULL DEFAULT 0,\n"
        "  width INTEGER,\n"
        "  height INTEGER\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_review_folder ON review_queue(folder_id);"));
    TRY(add_column(c, "photos", "phash", "INTEGER"));
    TRY(add_column(c, "photos", "folder_id", "INTEGER"));
    TRY(add_column(c, "photos", "raw_linked", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column(c, "photos", "original_abs_path", "TEXT"));
    TRY(c.exec("CREATE INDEX IF NOT EXISTS idx_photos_folder ON photos(folder_id);"));
    TRY(add_column(c, "duplicates", "raw_linked", "INTEGER NOT NULL DEFAULT 0"));
    TRY(step2_folder_backfill(c));
    return backfill_artifacts(c, root);
}

Status step3(Connection& c) {
    if (!stored_sql(c, "jobs")) TRY(c.exec(schema_text::kJobs3));
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS dup_groups(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  kind TEXT NOT NULL CHECK(kind IN ('exact','similar')),\n"
        "  key_hash TEXT NOT NULL DEFAULT '',\n"
        "  threshold INTEGER NOT NULL DEFAULT 0,\n"
        "  created_job_id INTEGER,\n"
        "  resolved_at TEXT,\n"
        "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_groups_open ON dup_groups(kind, resolved_at);\n"
        "CREATE TABLE IF NOT EXISTS dup_members(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  group_id INTEGER NOT NULL,\n"
        "  photo_id INTEGER,\n"
        "  duplicate_id INTEGER,\n"
        "  bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  width INTEGER,\n"
        "  height INTEGER,\n"
        "  format TEXT NOT NULL DEFAULT '',\n"
        "  taken_at TEXT NOT NULL DEFAULT '',\n"
        "  source_path TEXT NOT NULL DEFAULT '',\n"
        "  likeness INTEGER NOT NULL DEFAULT 100,\n"
        "  is_raw_linked INTEGER NOT NULL DEFAULT 0,\n"
        "  kept INTEGER NOT NULL DEFAULT 0\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_members_group ON dup_members(group_id);\n"
        "CREATE TABLE IF NOT EXISTS meme_candidates(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  job_id INTEGER NOT NULL,\n"
        "  path TEXT NOT NULL,\n"
        "  bytes INTEGER NOT NULL,\n"
        "  score INTEGER NOT NULL,\n"
        "  reasons TEXT NOT NULL DEFAULT '',\n"
        "  scanned_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");"));
    TRY(add_column(c, "photos", "width", "INTEGER"));
    TRY(add_column(c, "photos", "height", "INTEGER"));
    TRY(add_column(c, "photos", "meme_score", "INTEGER"));
    TRY(add_column(c, "photos", "meme_reasons", "TEXT"));
    TRY(add_column(c, "batches", "size_bytes", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column(c, "batches", "archived", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column(c, "batches", "error_summary_json", "TEXT NOT NULL DEFAULT '{}'"));
    return add_column(c, "import_queue", "error_summary_json", "TEXT NOT NULL DEFAULT '{}'");
}

Status step4(Connection& c) {
    TRY(add_column(c, "review_queue", "width", "INTEGER"));
    return add_column(c, "review_queue", "height", "INTEGER");
}

Status step5(Connection& c) {
    for (auto t : {"photos", "review_queue"}) {
        TRY(add_column(c, t, "gps_lat", "REAL"));
        TRY(add_column(c, t, "gps_lon", "REAL"));
    }
    return {};
}

Status step7(Connection& c) {
    TRY(jobs_routine(c, 6, "undo_restore", schema_text::kJobs7));
    if (!stored_sql(c, "undo_journal")) TRY(c.exec(schema_text::kUndoJournal7));
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_undo_journal_state ON undo_journal(state, id DESC);\n"
        "CREATE TABLE IF NOT EXISTS undo_items(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  journal_id INTEGER NOT NULL,\n"
        "  seq INTEGER NOT NULL,\n"
        "  row_json TEXT NOT NULL,\n"
        "  file_real_path TEXT,\n"
        "  file_bytes INTEGER,\n"
        "  recycle_mode TEXT CHECK(recycle_mode IN ('direct','quarantine') OR recycle_mode IS NULL),\n"
        "  quarantine_dir TEXT,\n"
        "  quarantine_name TEXT,\n"
        "  restored INTEGER NOT NULL DEFAULT 0,\n"
        "  restore_error TEXT\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_undo_items_journal ON undo_items(journal_id, seq);");
}

constexpr const char* kPhotosCols23 =
    "id, hash, size, taken_at, year, month, rel_path, original_name, source_path, is_video, has_thumb, batch_id, "
    "imported_at, phash, folder_id, raw_linked, original_abs_path, width, height, meme_score, meme_reasons, "
    "gps_lat, gps_lon";

Status step8(Connection& c) {
    const char* create =
        "CREATE TABLE photos(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  hash TEXT NOT NULL,\n"
        "  size INTEGER NOT NULL,\n"
        "  taken_at TEXT NOT NULL,\n"
        "  year INTEGER NOT NULL,\n"
        "  month INTEGER NOT NULL,\n"
        "  rel_path TEXT NOT NULL,\n"
        "  original_name TEXT NOT NULL,\n"
        "  source_path TEXT,\n"
        "  is_video INTEGER NOT NULL DEFAULT 0,\n"
        "  has_thumb INTEGER NOT NULL DEFAULT 0,\n"
        "  batch_id INTEGER,\n"
        "  imported_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  phash INTEGER,\n"
        "  folder_id INTEGER,\n"
        "  raw_linked INTEGER NOT NULL DEFAULT 0,\n"
        "  original_abs_path TEXT,\n"
        "  width INTEGER,\n"
        "  height INTEGER,\n"
        "  meme_score INTEGER,\n"
        "  meme_reasons TEXT,\n"
        "  gps_lat REAL,\n"
        "  gps_lon REAL\n"
        ")";
    std::string copy = fmt::format("INSERT INTO photos({0}) SELECT {0} FROM photos_v7;", kPhotosCols23);
    TRY(rebuild_table(c, "photos", "photos_v7", "AUTOINCREMENT", create, copy,
                      "CREATE INDEX IF NOT EXISTS idx_photos_hash ON photos(hash);\n"
                      "CREATE INDEX IF NOT EXISTS idx_photos_taken ON photos(taken_at DESC, id DESC);\n"
                      "CREATE INDEX IF NOT EXISTS idx_photos_ym ON photos(year DESC, month DESC);\n"
                      "CREATE INDEX IF NOT EXISTS idx_photos_folder ON photos(folder_id);"));
    // The sequence starts above every photo id still named anywhere: a photo deleted before
    // this step may live on in rows that point at it, and a new photo must never inherit them.
    // (Each term is made non-NULL: SQLite's MAX of several values is NULL when any is.)
    std::string highest = "COALESCE((SELECT MAX(id) FROM photos), 0), 0";
    const std::pair<const char*, const char*> refs[] = {{"artifacts", "photo_id"},
                                                        {"duplicates", "matched_photo_id"},
                                                        {"review_queue", "match_photo_id"},
                                                        {"dup_members", "photo_id"}};
    for (auto [table, column] : refs) {
        auto has = table_exists(c, table);
        if (!has) return fail(std::move(has.error()));
        if (*has) highest += fmt::format(", COALESCE((SELECT MAX({}) FROM {}), 0)", column, table);
    }
    // The copy into the AUTOINCREMENT table has already made a sequence row from the ids it
    // copied, so the row is raised (never lowered) rather than only inserted when missing.
    return c.exec(fmt::format(
        "INSERT INTO sqlite_sequence(name, seq) SELECT 'photos', MAX({0}) "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name='photos');\n"
        "UPDATE sqlite_sequence SET seq = MAX(seq, {0}) WHERE name='photos';",
        highest));
}

constexpr std::pair<const char*, const char*> kMetadataColumns[] = {
    {"camera_make", "TEXT"},   {"camera_model", "TEXT"},   {"lens_model", "TEXT"},    {"focal_len", "REAL"},
    {"focal_len_35", "INTEGER"}, {"f_number", "REAL"},     {"exposure_time", "REAL"}, {"exposure_label", "TEXT"},
    {"iso", "INTEGER"},        {"flash_fired", "INTEGER"}, {"orientation", "INTEGER"}, {"gps_alt", "REAL"},
    {"tz_offset_min", "INTEGER"}, {"subsec_ms", "INTEGER"}, {"software", "TEXT"},      {"artist", "TEXT"},
    {"copyright", "TEXT"},     {"color_space", "TEXT"},    {"bit_depth", "INTEGER"},  {"meta_json", "TEXT"},
};

Status step10(Connection& c) {
    for (auto t : {"photos", "review_queue"})
        for (auto [name, type] : kMetadataColumns) TRY(add_column(c, t, name, type));
    TRY(add_column(c, "photos", "rating", "INTEGER NOT NULL DEFAULT 0"));
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_photos_camera ON photos(camera_make, camera_model);\n"
        "CREATE INDEX IF NOT EXISTS idx_photos_iso ON photos(iso);\n"
        "CREATE INDEX IF NOT EXISTS idx_photos_rating ON photos(rating) WHERE rating > 0;");
}

Status step11(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS archive_queue(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  path TEXT NOT NULL,\n"
        "  kind TEXT NOT NULL CHECK(kind IN ('zip','rar')),\n"
        "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN "
        "('queued','scanning','running','paused','done','failed','cancelled')),\n"
        "  total INTEGER NOT NULL DEFAULT 0,\n"
        "  total_bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  processed INTEGER NOT NULL DEFAULT 0,\n"
        "  new_count INTEGER NOT NULL DEFAULT 0,\n"
        "  exact_dup_count INTEGER NOT NULL DEFAULT 0,\n"
        "  review_count INTEGER NOT NULL DEFAULT 0,\n"
        "  error_count INTEGER NOT NULL DEFAULT 0,\n"
        "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
        "  batch_id INTEGER,\n"
        "  errors_json TEXT NOT NULL DEFAULT '[]',\n"
        "  error_summary_json TEXT NOT NULL DEFAULT '{}',\n"
        "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  started_at TEXT,\n"
        "  finished_at TEXT\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_archive_queue_state ON archive_queue(state);");
}

Status step15(Connection& c) {
    TRY(jobs_routine(c, 14, "'resolve_pairs'", schema_text::kJobs15));
    TRY(undo_routine(c, 14, "'resolve_pairs'", schema_text::kUndoJournal15));
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS meta_provenance(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  field TEXT NOT NULL,\n"
        "  value_text TEXT,\n"
        "  from_kind TEXT NOT NULL,\n"
        "  from_id INTEGER,\n"
        "  from_name TEXT NOT NULL DEFAULT '',\n"
        "  from_path TEXT NOT NULL DEFAULT '',\n"
        "  merged_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_meta_prov_photo ON meta_provenance(photo_id);"));
    return add_column(c, "dup_groups", "note", "TEXT NOT NULL DEFAULT ''");
}

Status step16(Connection& c) {
    for (auto t : {"photos", "review_queue"})
        for (auto name : {"keywords", "label", "title", "description"}) TRY(add_column(c, t, name, "TEXT"));
    return {};
}

Status step20(Connection& c) {
    TRY(jobs_routine(c, 19, "'triage_scan'", schema_text::kJobs20));
    return c.exec(
        "CREATE TABLE IF NOT EXISTS triage_patterns(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  kind TEXT NOT NULL,\n"
        "  dims_relation TEXT NOT NULL,\n"
        "  format_relation TEXT NOT NULL,\n"
        "  bytes_bucket TEXT NOT NULL,\n"
        "  time_relation TEXT NOT NULL,\n"
        "  folder_relation TEXT NOT NULL,\n"
        "  group_count INTEGER NOT NULL DEFAULT 0,\n"
        "  member_count INTEGER NOT NULL DEFAULT 0,\n"
        "  reclaimable_bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  sample_group_ids TEXT NOT NULL DEFAULT '[]',\n"
        "  scanned_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  UNIQUE(kind, dims_relation, format_relation, bytes_bucket, time_relation, folder_relation)\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS triage_scan_meta(\n"
        "  id INTEGER PRIMARY KEY CHECK(id=1),\n"
        "  state TEXT NOT NULL DEFAULT 'running' CHECK(state IN ('running','complete','partial')),\n"
        "  groups_total INTEGER NOT NULL DEFAULT 0,\n"
        "  groups_scanned INTEGER NOT NULL DEFAULT 0,\n"
        "  skipped_pairs INTEGER NOT NULL DEFAULT 0,\n"
        "  skipped_edited INTEGER NOT NULL DEFAULT 0,\n"
        "  skipped_incomplete INTEGER NOT NULL DEFAULT 0,\n"
        "  started_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  finished_at TEXT\n"
        ");");
}

Status step22(Connection& c) {
    TRY(add_column(c, "photos", "not_a_meme", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column(c, "photos", "meme_routed_at", "TEXT"));
    TRY(add_column(c, "photos", "meme_home_rel", "TEXT"));
    TRY(add_column(c, "photos", "meme_archived_at", "TEXT"));
    TRY(add_column(c, "photos", "meme_routable", "INTEGER"));
    TRY(jobs_routine(c, 21, "'meme_rescan'", schema_text::kJobs22));
    if (!stored_sql(c, "meme_moves")) TRY(c.exec(schema_text::kMemeMoves22));
    return c.exec(std::string(kMemeMovesIndex) +
                  "\nCREATE INDEX IF NOT EXISTS idx_photos_meme_routed ON photos(meme_routed_at) "
                  "WHERE meme_routed_at IS NOT NULL;");
}

Status step23(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS photo_text(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  text TEXT NOT NULL DEFAULT '',\n"
        "  word_count INTEGER NOT NULL DEFAULT 0,\n"
        "  line_count INTEGER NOT NULL DEFAULT 0,\n"
        "  text_density REAL NOT NULL DEFAULT 0,\n"
        "  engine TEXT NOT NULL DEFAULT '',\n"
        "  lang TEXT NOT NULL DEFAULT '',\n"
        "  truncated INTEGER NOT NULL DEFAULT 0,\n"
        "  scanned_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_text_has_words ON photo_text(photo_id) WHERE word_count > 0;\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_text_density ON photo_text(text_density);"));
    return jobs_routine(c, 22, "'ocr_scan'", schema_text::kJobs23);
}

Status step24(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS video_meta(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  duration_ms INTEGER,\n"
        "  width INTEGER,\n"
        "  height INTEGER,\n"
        "  codec TEXT NOT NULL DEFAULT '',\n"
        "  poster_state TEXT NOT NULL DEFAULT '',\n"
        "  detail TEXT NOT NULL DEFAULT '',\n"
        "  scanned_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_video_meta_poster ON video_meta(poster_state);"));
    return jobs_routine(c, 23, "'video_folder_move'", schema_text::kJobs24);
}

Status step26(Connection& c) {
    TRY(c.exec("CREATE TABLE IF NOT EXISTS counters(key TEXT PRIMARY KEY, value INTEGER NOT NULL DEFAULT 0);"));
    auto ins = c.prepare("INSERT OR IGNORE INTO counters(key, value) VALUES (?1, 0)");
    if (!ins) return fail(std::move(ins.error()));
    for (auto key : {"photos_ever_added", "duplicates_ever_removed", "bytes_ever_reclaimed", "files_ever_recycled",
                     "imports_ever_run", "undos_ever_run"}) {
        ins->reset();
        ins->bind(1, key);
        TRY(ins->run());
    }
    return {};
}

Status step27(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS albums(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  name TEXT NOT NULL,\n"
        "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS album_photos(\n"
        "  album_id INTEGER NOT NULL,\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  PRIMARY KEY(album_id, photo_id)\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_album_photos_photo ON album_photos(photo_id);"));
    return jobs_inline(c, 26, "'catalog_export'", schema_text::kJobs27);
}

Status step28(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS originals_files(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  hash TEXT NOT NULL,\n"
        "  bytes INTEGER NOT NULL,\n"
        "  vault_path TEXT NOT NULL,\n"
        "  verified_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_originals_files_hash ON originals_files(hash);"));
    TRY(jobs_inline(c, 27, "'library_restructure'", schema_text::kJobs28));
    return undo_inline(c, 27, "'library_restructure'", schema_text::kUndoJournal28);
}

Status step29(Connection& c) {
    TRY(add_column(c, "photos", "routed_kind", "TEXT"));
    TRY(add_column(c, "photos", "sort_verdict", "TEXT"));
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS sort_corrections(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  photo_id INTEGER,\n"
        "  hash TEXT NOT NULL,\n"
        "  original_name TEXT NOT NULL DEFAULT '',\n"
        "  guessed_kind TEXT NOT NULL,\n"
        "  chosen_kind TEXT NOT NULL,\n"
        "  score INTEGER NOT NULL DEFAULT 0,\n"
        "  reasons TEXT NOT NULL DEFAULT '',\n"
        "  move_threshold INTEGER NOT NULL DEFAULT 0,\n"
        "  source TEXT NOT NULL DEFAULT 'unsure_editor',\n"
        "  decided_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_sort_corrections_hash ON sort_corrections(hash);\n"
        "CREATE INDEX IF NOT EXISTS idx_sort_corrections_chosen ON sort_corrections(chosen_kind, id DESC);\n"
        "CREATE INDEX IF NOT EXISTS idx_photos_routed_kind ON photos(routed_kind) WHERE routed_kind IS NOT NULL;"));
    return meme_moves_inline(c, 28, "'route_screenshot'", schema_text::kMemeMoves29);
}

Status step31(Connection& c) {
    TRY(exec_if_tables(c, {"dup_members"}, "CREATE INDEX IF NOT EXISTS idx_members_photo ON dup_members(photo_id);"));
    TRY(exec_if_tables(c, {"duplicates"},
                       "CREATE INDEX IF NOT EXISTS idx_dup_matched ON duplicates(matched_photo_id);"));
    TRY(exec_if_tables(c, {"review_queue"}, "CREATE INDEX IF NOT EXISTS idx_review_hash ON review_queue(hash);"));
    return exec_if_tables(
        c, {"photos"},
        "CREATE INDEX IF NOT EXISTS idx_photos_taken_photo ON photos(taken_at DESC, id DESC) WHERE is_video = 0;\n"
        "CREATE INDEX IF NOT EXISTS idx_photos_taken_video ON photos(taken_at DESC, id DESC) WHERE is_video = 1;\n"
        "CREATE INDEX IF NOT EXISTS idx_photos_ym_photo ON photos(year DESC, month DESC) WHERE is_video = 0;");
}

constexpr const char* kPhotoEventsIndexes =
    "CREATE INDEX IF NOT EXISTS idx_photo_events_photo ON photo_events(photo_id, id) WHERE photo_id IS NOT NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_photo_events_hash ON photo_events(hash) WHERE hash IS NOT NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_photo_events_batch ON photo_events(batch_id, id) WHERE batch_id IS NOT NULL;";

Status step32(Connection& c) {
    if (!stored_sql(c, "photo_events")) TRY(c.exec(schema_text::kPhotoEvents32));
    return c.exec(kPhotoEventsIndexes);
}

constexpr const char* kTallies[] = {"raw_count",   "raw_bytes",   "nonraw_count", "nonraw_bytes",
                                    "likely_screenshot_count", "likely_screenshot_bytes", "video_count",
                                    "video_bytes", "other_count", "other_bytes"};

Status step33(Connection& c) {
    auto iq = table_exists(c, "import_queue");
    if (!iq) return fail(std::move(iq.error()));
    auto aq = table_exists(c, "archive_queue");
    if (!aq) return fail(std::move(aq.error()));
    if (*iq) {
        TRY(add_column(c, "import_queue", "total_bytes", "INTEGER NOT NULL DEFAULT 0"));
        for (auto col : kTallies) TRY(add_column(c, "import_queue", col, "INTEGER NOT NULL DEFAULT 0"));
    }
    if (*aq)
        for (auto col : kTallies) TRY(add_column(c, "archive_queue", col, "INTEGER NOT NULL DEFAULT 0"));
    return {};
}

Status step34(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS categories(\n"
        "  code TEXT PRIMARY KEY,\n"
        "  display TEXT NOT NULL,\n"
        "  folder TEXT NOT NULL DEFAULT '',\n"
        "  disposition TEXT NOT NULL CHECK(disposition IN ('keep','move','recycle')),\n"
        "  builtin INTEGER NOT NULL DEFAULT 0,\n"
        "  enabled INTEGER NOT NULL DEFAULT 1\n"
        ");"));
    auto ins = c.prepare(
        "INSERT OR IGNORE INTO categories(code, display, folder, disposition, builtin, enabled) "
        "VALUES (?1, ?2, ?3, ?4, 1, ?5)");
    if (!ins) return fail(std::move(ins.error()));
    for (const auto& cat : kBuiltinCategories) {
        ins->reset();
        ins->bind(1, cat.code).bind(2, cat.display).bind(3, cat.folder).bind(4, cat.disposition);
        ins->bind(5, cat.enabled ? 1 : 0);
        TRY(ins->run());
    }
    return {};
}

Status install_dup_triggers(Connection& c) {
    auto update = [](std::string_view g) {
        return fmt::format(
            "UPDATE dup_groups SET member_count = (SELECT COUNT(*) FROM dup_members WHERE group_id={0}), "
            "wasted = (SELECT COALESCE({1}, 0) FROM dup_members WHERE group_id={0}) WHERE id={0};",
            g, kWastedBytesExpr);
    };
    std::string batch = fmt::format(
        "DROP TRIGGER IF EXISTS trg_dup_members_ai;\n"
        "DROP TRIGGER IF EXISTS trg_dup_members_ad;\n"
        "DROP TRIGGER IF EXISTS trg_dup_members_au;\n"
        "CREATE TRIGGER trg_dup_members_ai AFTER INSERT ON dup_members BEGIN {0} END;\n"
        "CREATE TRIGGER trg_dup_members_ad AFTER DELETE ON dup_members BEGIN {1} END;\n"
        "CREATE TRIGGER trg_dup_members_au AFTER UPDATE ON dup_members BEGIN {1} {0} END;\n"
        "CREATE INDEX IF NOT EXISTS idx_groups_wasted ON dup_groups(wasted DESC, id ASC) WHERE resolved_at IS NULL;",
        update("NEW.group_id"), update("OLD.group_id"));
    return c.exec(batch);
}

Status step35(Connection& c) {
    auto g = table_exists(c, "dup_groups");
    if (!g) return fail(std::move(g.error()));
    auto m = table_exists(c, "dup_members");
    if (!m) return fail(std::move(m.error()));
    if (*g && *m) {
        TRY(add_column(c, "dup_groups", "member_count", "INTEGER NOT NULL DEFAULT 0"));
        TRY(add_column(c, "dup_groups", "wasted", "INTEGER NOT NULL DEFAULT 0"));
        TRY(install_dup_triggers(c));
        TRY(recount_dup_groups(c));
    }
    TRY(jobs_inline(c, 34, "'duplicate_move'", schema_text::kJobs35));
    return undo_inline(c, 34, "'recycle_all_duplicates'", schema_text::kUndoJournal35);
}

// The fill skips runs already counted, so that the step stays repeatable like every other:
// a second connection racing through the same first open, or a catalog whose version text
// was lost, must not count an import twice.
Status step36(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS stat_imports(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  batch_id INTEGER,\n"
        "  kind TEXT NOT NULL,\n"
        "  source TEXT NOT NULL DEFAULT '',\n"
        "  files INTEGER NOT NULL DEFAULT 0,\n"
        "  bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  secs REAL,\n"
        "  outcome TEXT NOT NULL DEFAULT 'done',\n"
        "  at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  day TEXT NOT NULL DEFAULT (date('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_stat_imports_day ON stat_imports(day);\n"
        "CREATE TABLE IF NOT EXISTS stat_library(\n"
        "  bucket TEXT PRIMARY KEY,\n"
        "  files INTEGER NOT NULL DEFAULT 0,\n"
        "  bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  measured_at TEXT NOT NULL\n"
        ");"));
    auto has_size = column_exists(c, "batches", "size_bytes");
    if (!has_size) return fail(std::move(has_size.error()));
    return c.exec(fmt::format(
        "INSERT INTO stat_imports(batch_id, kind, source, files, bytes, secs, outcome, at, day) "
        "SELECT b.id, "
        "CASE WHEN lower(b.sources) LIKE '%.zip%' OR lower(b.sources) LIKE '%.rar%' OR lower(b.sources) LIKE "
        "'%.7z%' THEN 'archive' ELSE 'folder' END, "
        "replace(trim(b.sources, '[]\"'), '\\\\', '\\'), "
        "COALESCE(b.new_count, 0), {}, NULL, COALESCE(b.status, 'done'), b.started_at, substr(b.started_at, 1, 10) "
        "FROM batches b WHERE b.finished_at IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM stat_imports s WHERE s.batch_id = b.id);",
        *has_size ? "COALESCE(b.size_bytes, 0)" : "0"));
}

Status step37(Connection& c) {
    TRY(jobs_inline(c, 36, "'archive_straighten'", schema_text::kJobs37));
    TRY(undo_inline(c, 36, "'archive_straighten'", schema_text::kUndoJournal37));
    return c.exec(
        "CREATE TABLE IF NOT EXISTS straighten_plans(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  root TEXT NOT NULL,\n"
        "  root_volume TEXT NOT NULL,\n"
        "  state TEXT NOT NULL DEFAULT 'planning' CHECK(state IN "
        "('planning','planned','running','paused','done','cancelled','abandoned')),\n"
        "  layout TEXT NOT NULL DEFAULT 'flat',\n"
        "  depth TEXT NOT NULL DEFAULT 'fast',\n"
        "  files_seen INTEGER NOT NULL DEFAULT 0,\n"
        "  files_planned INTEGER NOT NULL DEFAULT 0,\n"
        "  bytes_planned INTEGER NOT NULL DEFAULT 0,\n"
        "  pruned_dirs INTEGER NOT NULL DEFAULT 0,\n"
        "  untouched_json TEXT NOT NULL DEFAULT '{}',\n"
        "  scan_done INTEGER NOT NULL DEFAULT 0,\n"
        "  scan_cursor TEXT,\n"
        "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  approved_at TEXT,\n"
        "  finished_at TEXT,\n"
        "  note TEXT NOT NULL DEFAULT ''\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS straighten_dirs(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  plan_id INTEGER NOT NULL,\n"
        "  rel_dir TEXT NOT NULL,\n"
        "  UNIQUE(plan_id, rel_dir)\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS straighten_moves(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  plan_id INTEGER NOT NULL,\n"
        "  src_dir_id INTEGER NOT NULL,\n"
        "  src_name TEXT NOT NULL,\n"
        "  dest_dir_id INTEGER NOT NULL,\n"
        "  dest_name TEXT NOT NULL,\n"
        "  category TEXT NOT NULL CHECK(category IN ('raw','non_raw','screenshots','memes','others')),\n"
        "  why TEXT NOT NULL DEFAULT '',\n"
        "  size INTEGER NOT NULL,\n"
        "  mtime_ns INTEGER NOT NULL,\n"
        "  hash TEXT,\n"
        "  state TEXT NOT NULL DEFAULT 'pending' CHECK(state IN "
        "('pending','moving','verified','done','failed','skipped','lost')),\n"
        "  attempts INTEGER NOT NULL DEFAULT 0,\n"
        "  error TEXT,\n"
        "  companion_of INTEGER,\n"
        "  moved_at TEXT\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_straighten_pending ON straighten_moves(plan_id, id) "
        "WHERE state IN ('pending','moving','verified');\n"
        "CREATE INDEX IF NOT EXISTS idx_straighten_plan_state ON straighten_moves(plan_id, state);\n"
        "CREATE INDEX IF NOT EXISTS idx_straighten_companion ON straighten_moves(companion_of) "
        "WHERE companion_of IS NOT NULL;");
}

Status step38(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS photo_metadata(\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  grp TEXT NOT NULL,\n"
        "  key TEXT NOT NULL,\n"
        "  value TEXT NOT NULL,\n"
        "  PRIMARY KEY(photo_id, key)\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_metadata_key ON photo_metadata(key, value);\n"
        "CREATE TRIGGER IF NOT EXISTS trg_photo_metadata_gc AFTER DELETE ON photos BEGIN "
        "DELETE FROM photo_metadata WHERE photo_id = OLD.id; END;");
}

Status step39(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS photo_embedding(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  model_id TEXT NOT NULL,\n"
        "  model_version TEXT NOT NULL,\n"
        "  dim INTEGER NOT NULL,\n"
        "  dtype TEXT NOT NULL DEFAULT 'f32le',\n"
        "  vec BLOB NOT NULL,\n"
        "  embedded_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_embedding_model ON photo_embedding(model_id, model_version);\n"
        "CREATE TRIGGER IF NOT EXISTS trg_photo_embedding_gc AFTER DELETE ON photos BEGIN "
        "DELETE FROM photo_embedding WHERE photo_id = OLD.id; END;"));
    return jobs_inline(c, 38, "'semantic_index'", schema_text::kJobs39);
}

Status step40(Connection& c) {
    constexpr const char* cols =
        "id, photo_id, tier, rel_path, bytes, created_at, last_used_at, gen_quality, xmp_fp, gen_long_edge";
    TRY(rebuild_table(c, "artifacts", "artifacts_v39", "'enhanced'", schema_text::kArtifacts40,
                      fmt::format("INSERT INTO artifacts({0}) SELECT {0} FROM artifacts_v39;", cols),
                      kArtifactsIndexes));
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS photo_enhancement(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  model_id TEXT NOT NULL,\n"
        "  model_version TEXT NOT NULL,\n"
        "  scale INTEGER NOT NULL,\n"
        "  rel_path TEXT NOT NULL,\n"
        "  bytes INTEGER NOT NULL,\n"
        "  src_width INTEGER NOT NULL,\n"
        "  src_height INTEGER NOT NULL,\n"
        "  out_width INTEGER NOT NULL,\n"
        "  out_height INTEGER NOT NULL,\n"
        "  source_sha TEXT NOT NULL,\n"
        "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_enhancement_model ON photo_enhancement(model_id, model_version);\n"
        "CREATE TRIGGER IF NOT EXISTS trg_photo_enhancement_gc AFTER DELETE ON photos BEGIN "
        "DELETE FROM photo_enhancement WHERE photo_id = OLD.id; END;"));
    return jobs_inline(c, 39, "'enhance'", schema_text::kJobs40);
}

Status step41(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS photo_passes(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  code TEXT NOT NULL,\n"
        "  score INTEGER NOT NULL DEFAULT 0,\n"
        "  reasons TEXT NOT NULL DEFAULT '',\n"
        "  detected_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  verdict TEXT CHECK(verdict IS NULL OR verdict IN ('boarding_passes','tickets','none')),\n"
        "  decided_at TEXT,\n"
        "  filed_at TEXT\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_passes_pending ON photo_passes(code) WHERE verdict IS NULL;\n"
        "CREATE TRIGGER IF NOT EXISTS trg_photo_passes_gc AFTER DELETE ON photos BEGIN "
        "DELETE FROM photo_passes WHERE photo_id = OLD.id; END;\n"
        "CREATE TABLE IF NOT EXISTS pass_corrections(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  photo_id INTEGER,\n"
        "  hash TEXT NOT NULL DEFAULT '',\n"
        "  original_name TEXT NOT NULL DEFAULT '',\n"
        "  guessed_kind TEXT NOT NULL,\n"
        "  chosen_kind TEXT NOT NULL,\n"
        "  score INTEGER NOT NULL DEFAULT 0,\n"
        "  reasons TEXT NOT NULL DEFAULT '',\n"
        "  move_threshold INTEGER NOT NULL DEFAULT 0,\n"
        "  source TEXT NOT NULL DEFAULT '',\n"
        "  decided_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");"));
    TRY(meme_moves_inline(c, 40, "'to_boarding_passes'", schema_text::kMemeMoves41));
    return jobs_inline(c, 40, "'pass_scan'", schema_text::kJobs41);
}

Status step42(Connection& c) {
    TRY(exec_if_tables(c, {"sort_corrections"},
                       "CREATE INDEX IF NOT EXISTS idx_sort_corrections_subject ON sort_corrections(hash, id DESC);"));
    return exec_if_tables(c, {"pass_corrections"},
                          "CREATE INDEX IF NOT EXISTS idx_pass_corrections_subject ON pass_corrections(hash, id DESC);");
}

Status step43(Connection& c) {
    TRY(add_column(c, "photos", "quality_auto_tier", "TEXT"));
    TRY(add_column(c, "photos", "quality_user_tier", "TEXT"));
    TRY(add_column(c, "photos", "quality_user_tier_at", "TEXT"));
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_photos_quality_auto_pending ON photos(id) WHERE quality_auto_tier IS NULL;");
}

Status step44(Connection& c) {
    auto t = table_exists(c, "categories");
    if (!t) return fail(std::move(t.error()));
    if (*t) {
        TRY(add_column(c, "categories", "needs_full_copy", "INTEGER NOT NULL DEFAULT 0"));
        auto up = c.prepare("UPDATE categories SET needs_full_copy=1 WHERE code=?1");
        if (!up) return fail(std::move(up.error()));
        up->bind(1, "others");
        TRY(up->run());
    }
    return add_column(c, "photos", "fullcopy_state", "TEXT");
}

Status step45(Connection& c) {
    TRY(add_column_if_table(c, "photo_text", "coverage", "REAL NOT NULL DEFAULT 0"));
    return c.exec(
        "CREATE TABLE IF NOT EXISTS photo_orientation(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  suggested_rotation TEXT NOT NULL,\n"
        "  confidence REAL NOT NULL,\n"
        "  reviewed INTEGER NOT NULL DEFAULT 0,\n"
        "  voted_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_orientation_pending ON photo_orientation(photo_id) WHERE reviewed = 0;");
}

// Catalogs seeded before the rename still call the 'others' category by its old default
// name "Everything else" and may have no folder for it; the built-in table now names it
// "Photographs". A name or folder the user chose is theirs and stays.
Status step46(Connection& c) {
    return exec_if_tables(
        c, {"categories"},
        "UPDATE categories SET folder='Photographs' WHERE code='others' "
        "AND trim(folder, ' '||char(9)||char(10)||char(11)||char(12)||char(13))='';\n"
        "UPDATE categories SET display='Photographs' WHERE code='others' AND display='Everything else';\n"
        "INSERT OR IGNORE INTO categories(code, display, folder, disposition, builtin, enabled) "
        "VALUES ('anime', 'Anime & Animated', 'Anime & Animated', 'move', 1, 0);");
}

Status step47(Connection& c) {
    TRY(rebuild_table(c, "meme_moves", "meme_moves_v46", "'to_category'", schema_text::kMemeMoves47,
                      copy_all("meme_moves", "meme_moves_v46"), kMemeMovesIndex));
    return c.exec(
        "CREATE TABLE IF NOT EXISTS category_ops(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  op TEXT NOT NULL,\n"
        "  code TEXT NOT NULL,\n"
        "  display TEXT NOT NULL DEFAULT '',\n"
        "  to_code TEXT NOT NULL DEFAULT '',\n"
        "  planned INTEGER NOT NULL DEFAULT 0,\n"
        "  moved INTEGER NOT NULL DEFAULT 0,\n"
        "  corrected INTEGER NOT NULL DEFAULT 0,\n"
        "  failed INTEGER NOT NULL DEFAULT 0,\n"
        "  batch INTEGER NOT NULL DEFAULT 0,\n"
        "  state TEXT NOT NULL DEFAULT 'planned',\n"
        "  note TEXT NOT NULL DEFAULT '',\n"
        "  planned_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  finished_at TEXT\n"
        ");");
}

Status step48(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS restructure_runs(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  from_layout TEXT NOT NULL DEFAULT '',\n"
        "  to_layout TEXT NOT NULL DEFAULT '',\n"
        "  holding_rel TEXT NOT NULL DEFAULT '',\n"
        "  state TEXT NOT NULL DEFAULT 'marked',\n"
        "  marked INTEGER NOT NULL DEFAULT 0,\n"
        "  held INTEGER NOT NULL DEFAULT 0,\n"
        "  placed INTEGER NOT NULL DEFAULT 0,\n"
        "  restored INTEGER NOT NULL DEFAULT 0,\n"
        "  failed INTEGER NOT NULL DEFAULT 0,\n"
        "  bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  note TEXT NOT NULL DEFAULT '',\n"
        "  started_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  finished_at TEXT\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS restructure_items(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  run_id INTEGER NOT NULL,\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  name TEXT NOT NULL DEFAULT '',\n"
        "  hash TEXT NOT NULL DEFAULT '',\n"
        "  size INTEGER NOT NULL DEFAULT 0,\n"
        "  origin_rel TEXT NOT NULL DEFAULT '',\n"
        "  held_rel TEXT NOT NULL DEFAULT '',\n"
        "  dest_rel TEXT NOT NULL DEFAULT '',\n"
        "  state TEXT NOT NULL DEFAULT 'marked',\n"
        "  note TEXT NOT NULL DEFAULT ''\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_restructure_items_run ON restructure_items(run_id, state);");
}

Status step49(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS dup_corrections(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  decided_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  resolution TEXT NOT NULL CHECK(resolution IN ('keep','refuse','swap')),\n"
        "  source TEXT NOT NULL CHECK(source IN ('single','bulk','auto-import')),\n"
        "  held_hash TEXT NOT NULL DEFAULT '',\n"
        "  held_name TEXT NOT NULL DEFAULT '',\n"
        "  match_photo_id INTEGER,\n"
        "  match_name TEXT NOT NULL DEFAULT '',\n"
        "  pixel_gap INTEGER,\n"
        "  aspect_delta REAL,\n"
        "  held_raw INTEGER NOT NULL DEFAULT 0,\n"
        "  match_raw INTEGER NOT NULL DEFAULT 0,\n"
        "  held_format TEXT NOT NULL DEFAULT '',\n"
        "  match_format TEXT NOT NULL DEFAULT '',\n"
        "  filenames_related INTEGER NOT NULL DEFAULT 0,\n"
        "  likeness INTEGER\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_dup_corrections_resolution ON dup_corrections(resolution);\n"
        "CREATE TABLE IF NOT EXISTS low_info_hash_log(\n"
        "  phash TEXT PRIMARY KEY,\n"
        "  occurrences INTEGER NOT NULL DEFAULT 0,\n"
        "  first_logged_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  last_logged_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");");
}

Status step50(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS original_meta_writes(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  run_id INTEGER NOT NULL DEFAULT 0,\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  field TEXT NOT NULL,\n"
        "  value_text TEXT,\n"
        "  written_to TEXT NOT NULL DEFAULT 'refused',\n"
        "  reason TEXT NOT NULL DEFAULT '',\n"
        "  target_path TEXT NOT NULL DEFAULT '',\n"
        "  sidecar_path TEXT NOT NULL DEFAULT '',\n"
        "  from_kind TEXT NOT NULL DEFAULT '',\n"
        "  from_name TEXT NOT NULL DEFAULT '',\n"
        "  from_path TEXT NOT NULL DEFAULT ''\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_original_meta_writes_photo ON original_meta_writes(photo_id, field);\n"
        "CREATE TABLE IF NOT EXISTS original_meta_backups(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  run_id INTEGER NOT NULL DEFAULT 0,\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  kind TEXT NOT NULL DEFAULT 'original',\n"
        "  file_path TEXT NOT NULL DEFAULT '',\n"
        "  backup_path TEXT NOT NULL DEFAULT '',\n"
        "  before_hash TEXT NOT NULL DEFAULT '',\n"
        "  before_bytes INTEGER NOT NULL DEFAULT 0\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_original_meta_backups_run ON original_meta_backups(run_id);");
}

Status step52(Connection& c) {
    TRY(undo_routine(c, 51, "'auto_recycle_import'", schema_text::kUndoJournal52));
    for (auto col : {"auto_recycle", "auto_recycled", "auto_recycle_skipped"})
        TRY(add_column_if_table(c, "categories", col, "INTEGER NOT NULL DEFAULT 0"));
    return {};
}

Status step53(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS training_events(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  domain TEXT NOT NULL,\n"
        "  content_hash TEXT NOT NULL,\n"
        "  chosen_category TEXT NOT NULL,\n"
        "  model_guess TEXT,\n"
        "  model_confidence REAL,\n"
        "  ts TEXT NOT NULL,\n"
        "  region_features TEXT\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_training_events_domain ON training_events(domain, id);\n"
        "CREATE INDEX IF NOT EXISTS idx_training_events_hash ON training_events(content_hash) "
        "WHERE content_hash <> '';");
}

Status step54(Connection& c) {
    TRY(exec_if_tables(c, {"photos"},
                       "CREATE INDEX IF NOT EXISTS idx_photos_source_lower ON photos(lower(source_path));"));
    TRY(exec_if_tables(c, {"review_queue"},
                       "CREATE INDEX IF NOT EXISTS idx_review_source_lower ON review_queue(lower(source_path));"));
    return exec_if_tables(c, {"duplicates"},
                          "CREATE INDEX IF NOT EXISTS idx_dup_source_lower ON duplicates(lower(source_path));");
}

Status step57(Connection& c) {
    TRY(exec_if_tables(
        c, {"photos"},
        "CREATE TABLE IF NOT EXISTS photo_tag_scan(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  model_id TEXT NOT NULL DEFAULT '',\n"
        "  vocab_id TEXT NOT NULL DEFAULT '',\n"
        "  found INTEGER NOT NULL DEFAULT 0,\n"
        "  seen_fraction REAL NOT NULL DEFAULT 0,\n"
        "  scanned_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS photo_tag(\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  tag TEXT NOT NULL,\n"
        "  score REAL NOT NULL,\n"
        "  state TEXT NOT NULL DEFAULT 'suggested' CHECK(state IN ('suggested','confirmed','rejected')),\n"
        "  model_id TEXT NOT NULL DEFAULT '',\n"
        "  suggested_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  PRIMARY KEY(photo_id, tag)\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_tag_tag ON photo_tag(tag);\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_tag_pending ON photo_tag(photo_id) WHERE state = 'suggested';"));
    return jobs_inline(c, 56, "'auto_tag'", schema_text::kJobs57);
}

Status step59(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS steward_lessons(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  chosen TEXT NOT NULL,\n"
        "  guess TEXT,\n"
        "  confidence REAL,\n"
        "  score INTEGER,\n"
        "  threshold INTEGER,\n"
        "  signals TEXT NOT NULL DEFAULT '',\n"
        "  evidence TEXT NOT NULL DEFAULT '',\n"
        "  source TEXT NOT NULL DEFAULT 'trainer' CHECK(source IN ('trainer','sorting')),\n"
        "  day TEXT NOT NULL,\n"
        "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS steward_outbox(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  batch_id TEXT NOT NULL UNIQUE,\n"
        "  sealed BLOB NOT NULL,\n"
        "  bytes INTEGER NOT NULL,\n"
        "  lessons INTEGER NOT NULL,\n"
        "  attempts INTEGER NOT NULL DEFAULT 0,\n"
        "  last_error TEXT,\n"
        "  sealed_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  last_try_at TEXT\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_steward_outbox_error ON steward_outbox(id DESC) WHERE last_error IS NOT NULL;"));
    return jobs_inline(c, 58, "'steward_share'", schema_text::kJobs59);
}

Status step61(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS import_declined(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  run_id INTEGER NOT NULL,\n"
        "  source_path TEXT NOT NULL,\n"
        "  reason TEXT NOT NULL,\n"
        "  matched_photo_id INTEGER,\n"
        "  disposition TEXT NOT NULL DEFAULT 'left_in_place' CHECK(disposition IN "
        "('left_in_place','recycled','recycle_failed')),\n"
        "  harvested INTEGER NOT NULL DEFAULT 0,\n"
        "  declined_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_import_declined_run ON import_declined(run_id, id);\n"
        "CREATE INDEX IF NOT EXISTS idx_import_declined_source_lower ON import_declined(lower(source_path));"));
    return add_column_if_table(c, "batches", "declined_count", "INTEGER NOT NULL DEFAULT 0");
}

Status step62(Connection& c) {
    for (auto t : {"import_queue", "archive_queue", "batches"})
        TRY(add_column_if_table(c, t, "transfer_mode", "TEXT DEFAULT NULL"));
    return {};
}

Status step63(Connection& c) {
    TRY(jobs_inline(c, 62, "'dup_plan'", schema_text::kJobs63));
    TRY(undo_inline(c, 62, "'dup_plan'", schema_text::kUndoJournal63));
    if (!stored_sql(c, "dup_plan_files")) TRY(c.exec(schema_text::kDupPlanFiles63));
    return c.exec(std::string(
        "CREATE TABLE IF NOT EXISTS dup_plans(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  job_id INTEGER,\n"
        "  rule TEXT NOT NULL,\n"
        "  permanent INTEGER NOT NULL DEFAULT 0,\n"
        "  phase TEXT NOT NULL DEFAULT 'survey' CHECK(phase IN ('survey','scoring','merging','planning','ready',"
        "'executing','sweeping','verifying','done','abandoned','stale')),\n"
        "  generation INTEGER NOT NULL DEFAULT 1,\n"
        "  observed_generation INTEGER NOT NULL DEFAULT 0,\n"
        "  library_fp TEXT NOT NULL DEFAULT '',\n"
        "  preflight_json TEXT NOT NULL DEFAULT '{}',\n"
        "  bin_verdict TEXT NOT NULL DEFAULT '' CHECK(bin_verdict IN ('','FITS','WILL_NOT_FIT','NO_BIN_ON_VOLUME')),\n"
        "  bin_json TEXT NOT NULL DEFAULT '{}',\n"
        "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  finished_at TEXT\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_dup_plans_open ON dup_plans(id DESC) WHERE phase NOT IN ('done','abandoned');\n"
        "CREATE TABLE IF NOT EXISTS dup_plan_dirs(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  plan_id INTEGER NOT NULL,\n"
        "  rel_dir TEXT NOT NULL,\n"
        "  UNIQUE(plan_id, rel_dir)\n"
        ");\n") + kDupPlanFilesIndexes3 + "\n"
        "CREATE TABLE IF NOT EXISTS dup_meta_scan(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  plan_id INTEGER NOT NULL,\n"
        "  member_id INTEGER NOT NULL,\n"
        "  steward_photo_id INTEGER NOT NULL,\n"
        "  carries INTEGER NOT NULL DEFAULT -1 CHECK(carries IN (-1, 0, 1)),\n"
        "  fields TEXT NOT NULL DEFAULT '',\n"
        "  field_count INTEGER NOT NULL DEFAULT 0,\n"
        "  scanned_at TEXT,\n"
        "  merged_at TEXT,\n"
        "  UNIQUE(plan_id, member_id)\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_dup_meta_scan_todo ON dup_meta_scan(plan_id, id) WHERE carries = -1;\n"
        "CREATE TABLE IF NOT EXISTS photo_sidecars(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  photo_id INTEGER,\n"
        "  dup_id INTEGER,\n"
        "  rel_path TEXT NOT NULL,\n"
        "  spelling TEXT NOT NULL CHECK(spelling IN ('stem','full')),\n"
        "  bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  mtime_ns INTEGER NOT NULL DEFAULT 0,\n"
        "  shared INTEGER NOT NULL DEFAULT 0,\n"
        "  seen_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  UNIQUE(rel_path)\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_sidecars_photo ON photo_sidecars(photo_id);\n"
        "CREATE TABLE IF NOT EXISTS quarantine_fence(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  plan_id INTEGER,\n"
        "  folder TEXT NOT NULL UNIQUE,\n"
        "  status TEXT NOT NULL DEFAULT 'tried' CHECK(status IN ('tried','committed','rolled_back','suspended')),\n"
        "  items INTEGER NOT NULL DEFAULT 0,\n"
        "  bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  opened_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  closed_at TEXT\n"
        ");");
}

Status step64(Connection& c) {
    TRY(add_column_if_table(c, "steward_lessons", "text_density_band", "TEXT DEFAULT NULL"));
    for (auto col : {"was_in_a_category_folder", "already_in_chosen", "was_in_unknown"})
        TRY(add_column_if_table(c, "steward_lessons", col, "INTEGER DEFAULT NULL"));
    return {};
}

Status step65(Connection& c) {
    TRY(add_column_if_table(c, "dup_plans", "kind",
                            "TEXT NOT NULL DEFAULT 'cleanup' CHECK(kind IN ('cleanup','import','postprocess'))"));
    TRY(add_column_if_table(c, "dup_plans", "transfer_mode",
                            "TEXT CHECK(transfer_mode IN ('copy','move') OR transfer_mode IS NULL)"));
    TRY(add_column_if_table(c, "dup_plans", "eta_json", "TEXT"));
    TRY(add_column_if_table(c, "dup_plans", "source_json", "TEXT"));
    TRY(dup_plan_files_inline(c, 64, "'import_new'", schema_text::kDupPlanFiles65, kDupPlanFilesCols18, false));
    return jobs_inline(c, 64, "'import_plan'", schema_text::kJobs65);
}

Status step68(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS lr_catalogs(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  plan_id INTEGER NOT NULL,\n"
        "  catalog_path TEXT NOT NULL,\n"
        "  catalog_version TEXT NOT NULL DEFAULT '',\n"
        "  images_seen INTEGER NOT NULL DEFAULT 0,\n"
        "  images_matched INTEGER NOT NULL DEFAULT 0,\n"
        "  note TEXT NOT NULL DEFAULT '',\n"
        "  UNIQUE(plan_id, catalog_path)\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS lr_harvest(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  plan_id INTEGER NOT NULL,\n"
        "  catalog_id INTEGER NOT NULL,\n"
        "  lr_image_id INTEGER NOT NULL,\n"
        "  path_key TEXT NOT NULL DEFAULT '',\n"
        "  tail_key TEXT NOT NULL DEFAULT '',\n"
        "  name_key TEXT NOT NULL DEFAULT '',\n"
        "  facts_json TEXT NOT NULL DEFAULT '{}',\n"
        "  xmp TEXT,\n"
        "  plan_file_id INTEGER,\n"
        "  photo_id INTEGER,\n"
        "  merged_at TEXT,\n"
        "  UNIQUE(plan_id, catalog_id, lr_image_id)\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_lr_harvest_name ON lr_harvest(plan_id, name_key);\n"
        "CREATE INDEX IF NOT EXISTS idx_lr_harvest_planfile ON lr_harvest(plan_id, plan_file_id);\n"
        "CREATE INDEX IF NOT EXISTS idx_lr_harvest_catalog ON lr_harvest(catalog_id);"));
    return dup_plan_files_inline(c, 67, "'lightroom'", schema_text::kDupPlanFiles68,
                                 std::string(kDupPlanFilesCols18) +
                                     ", category, category_band, fingerprint, meta_plan_json",
                                 true);
}

Status step69(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS photo_companions(\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  photo_id INTEGER,\n"
        "  kind TEXT NOT NULL,\n"
        "  source_key TEXT NOT NULL DEFAULT '',\n"
        "  source_name TEXT NOT NULL DEFAULT '',\n"
        "  path TEXT NOT NULL,\n"
        "  staged INTEGER NOT NULL DEFAULT 0,\n"
        "  bytes INTEGER NOT NULL DEFAULT 0,\n"
        "  hash TEXT NOT NULL DEFAULT '',\n"
        "  seen_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
        "  UNIQUE(path)\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_companions_photo ON photo_companions(photo_id);\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_companions_source ON photo_companions(source_key, staged);");
}

Status step70(Connection& c) {
    TRY(add_column_if_table(c, "dup_plan_files", "has_embedded_original", "INTEGER NOT NULL DEFAULT 0"));
    return add_column_if_table(c, "photos", "has_embedded_original", "INTEGER NOT NULL DEFAULT 0");
}

Status step71(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS photo_rotation(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  previous_orientation INTEGER,\n"
        "  applied_orientation INTEGER,\n"
        "  set_by TEXT NOT NULL DEFAULT '' CHECK(set_by IN ('','you','auto')),\n"
        "  unconfirmed INTEGER NOT NULL DEFAULT 0,\n"
        "  changed_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_rotation_unconfirmed ON photo_rotation(photo_id) WHERE unconfirmed = 1;\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_rotation_changed ON photo_rotation(photo_id) "
        "WHERE applied_orientation IS NOT NULL;"));
    TRY(jobs_inline(c, 70, "'correct_rotation'", schema_text::kJobs71));
    return dup_plan_files_inline(c, 70, "'rotate'", schema_text::kDupPlanFiles71,
                                 std::string(kDupPlanFilesCols18) +
                                     ", category, category_band, fingerprint, meta_plan_json, has_embedded_original",
                                 true);
}

Status step72(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS steward_marks(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  marked_day TEXT NOT NULL,\n"
        "  surface TEXT NOT NULL DEFAULT 'sort_the_others',\n"
        "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS steward_back_stack(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  kind TEXT NOT NULL CHECK(kind IN ('filing','mark','pass','accept_all')),\n"
        "  photo_id INTEGER,\n"
        "  batch INTEGER,\n"
        "  name TEXT NOT NULL DEFAULT '',\n"
        "  into_code TEXT NOT NULL DEFAULT '',\n"
        "  into_display TEXT NOT NULL DEFAULT '',\n"
        "  count INTEGER NOT NULL DEFAULT 1,\n"
        "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE TABLE IF NOT EXISTS steward_stamps(\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  stack_id INTEGER NOT NULL,\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  prev_sort_verdict TEXT,\n"
        "  prev_not_a_meme INTEGER,\n"
        "  prev_meme_routable INTEGER,\n"
        "  correction_id INTEGER,\n"
        "  lesson_id INTEGER\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_steward_stamps_stack ON steward_stamps(stack_id);\n"
        "CREATE TABLE IF NOT EXISTS steward_meta(\n"
        "  key TEXT PRIMARY KEY,\n"
        "  value TEXT NOT NULL\n"
        ");"));
    TRY(add_column_if_table(c, "steward_outbox", "header", "TEXT"));
    return add_column_if_table(c, "steward_lessons", "surface", "TEXT");
}

Status step73(Connection& c) {
    for (auto col : {"companions_carried", "companions_staged", "companion_refusals"})
        TRY(add_column_if_table(c, "dup_plans", col, "INTEGER NOT NULL DEFAULT 0"));
    return {};
}

constexpr const char* kImportQueue74 =
    "CREATE TABLE import_queue(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  path TEXT NOT NULL,\n"
    "  folder_id INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN "
    "('queued','scanning','running','paused','done','failed','cancelled')),\n"
    "  total INTEGER NOT NULL DEFAULT 0,\n"
    "  processed INTEGER NOT NULL DEFAULT 0,\n"
    "  new_count INTEGER NOT NULL DEFAULT 0,\n"
    "  exact_dup_count INTEGER NOT NULL DEFAULT 0,\n"
    "  review_count INTEGER NOT NULL DEFAULT 0,\n"
    "  error_count INTEGER NOT NULL DEFAULT 0,\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  errors_json TEXT NOT NULL DEFAULT '[]',\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT,\n"
    "  error_summary_json TEXT NOT NULL DEFAULT '{}',\n"
    "  total_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  raw_count INTEGER NOT NULL DEFAULT 0,\n"
    "  raw_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  nonraw_count INTEGER NOT NULL DEFAULT 0,\n"
    "  nonraw_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  likely_screenshot_count INTEGER NOT NULL DEFAULT 0,\n"
    "  likely_screenshot_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  video_count INTEGER NOT NULL DEFAULT 0,\n"
    "  video_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  other_count INTEGER NOT NULL DEFAULT 0,\n"
    "  other_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  transfer_mode TEXT DEFAULT NULL\n"
    ")";

constexpr const char* kArchiveQueue74 =
    "CREATE TABLE archive_queue(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  path TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('zip','rar')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN "
    "('queued','scanning','running','paused','done','failed','cancelled')),\n"
    "  total INTEGER NOT NULL DEFAULT 0,\n"
    "  total_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  processed INTEGER NOT NULL DEFAULT 0,\n"
    "  new_count INTEGER NOT NULL DEFAULT 0,\n"
    "  exact_dup_count INTEGER NOT NULL DEFAULT 0,\n"
    "  review_count INTEGER NOT NULL DEFAULT 0,\n"
    "  error_count INTEGER NOT NULL DEFAULT 0,\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  batch_id INTEGER,\n"
    "  errors_json TEXT NOT NULL DEFAULT '[]',\n"
    "  error_summary_json TEXT NOT NULL DEFAULT '{}',\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT,\n"
    "  raw_count INTEGER NOT NULL DEFAULT 0,\n"
    "  raw_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  nonraw_count INTEGER NOT NULL DEFAULT 0,\n"
    "  nonraw_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  likely_screenshot_count INTEGER NOT NULL DEFAULT 0,\n"
    "  likely_screenshot_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  video_count INTEGER NOT NULL DEFAULT 0,\n"
    "  video_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  other_count INTEGER NOT NULL DEFAULT 0,\n"
    "  other_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  transfer_mode TEXT DEFAULT NULL\n"
    ")";

Status rebuild_queue(Connection& c, std::string_view table, std::string_view kind_word, const char* create,
                     std::string_view after) {
    const std::string backup = fmt::format("{}_v73", table);
    auto backup_exists = table_exists(c, backup);
    if (!backup_exists) return fail(std::move(backup_exists.error()));
    std::string source = *backup_exists ? backup : std::string(table);
    std::string list;
    {
        auto src_exists = table_exists(c, source);
        if (!src_exists) return fail(std::move(src_exists.error()));
        if (*src_exists) {
            auto s = c.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(source)));
            if (!s) return fail(std::move(s.error()));
            for (;;) {
                auto r = s->step();
                if (!r) return fail(std::move(r.error()));
                if (!*r) break;
                if (!list.empty()) list += ", ";
                list += quote_identifier(s->column_text(1));
            }
        }
    }
    std::string copy = fmt::format("INSERT INTO {0}({1}) SELECT {1} FROM {2};", table, list, backup);
    TRY(rebuild_table(c, table, backup, "AUTOINCREMENT", create, copy, after));

    // The highest id any row, import plan or Lightroom notice still names.
    auto top = c.query_int(fmt::format("SELECT COALESCE(MAX(id), 0) FROM {}", table));
    if (!top) return fail(std::move(top.error()));
    int64_t highest = top->value_or(0);
    auto plans = table_exists(c, "dup_plans");
    if (!plans) return fail(std::move(plans.error()));
    if (*plans) {
        auto k = column_exists(c, "dup_plans", "kind");
        if (!k) return fail(std::move(k.error()));
        auto sj = column_exists(c, "dup_plans", "source_json");
        if (!sj) return fail(std::move(sj.error()));
        if (*k && *sj) {
            auto s = c.prepare(
                "SELECT source_json FROM dup_plans WHERE kind='import' AND source_json IS NOT NULL "
                "AND source_json <> ''");
            if (!s) return fail(std::move(s.error()));
            for (;;) {
                auto r = s->step();
                if (!r) return fail(std::move(r.error()));
                if (!*r) break;
                auto j = nlohmann::json::parse(s->column_text(0), nullptr, false);
                if (j.is_discarded() || !j.is_object()) continue;
                auto ek = j.find("entry_kind");
                auto ei = j.find("entry_id");
                if (ek == j.end() || ei == j.end() || !ek->is_string() || *ek != kind_word) continue;
                if (!ei->is_number_integer()) continue;
                int64_t id = ei->get<int64_t>();
                if (id > highest) highest = id;
            }
        }
    }
    auto lrc = table_exists(c, "import_lrc");
    if (!lrc) return fail(std::move(lrc.error()));
    if (*lrc) {
        auto s = c.prepare("SELECT COALESCE(MAX(queue_id), 0) FROM import_lrc WHERE kind=?1");
        if (!s) return fail(std::move(s.error()));
        s->bind(1, kind_word);
        auto r = s->step();
        if (!r) return fail(std::move(r.error()));
        if (*r && s->column_int(0) > highest) highest = s->column_int(0);
    }
    auto up = c.prepare("UPDATE sqlite_sequence SET seq = MAX(seq, ?2) WHERE name=?1");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, table).bind(2, highest);
    TRY(up->run());
    if (c.changes() == 0) {
        auto ins = c.prepare("INSERT INTO sqlite_sequence(name, seq) VALUES (?1, ?2)");
        if (!ins) return fail(std::move(ins.error()));
        ins->bind(1, table).bind(2, highest);
        TRY(ins->run());
    }
    return {};
}

Status step74(Connection& c) {
    TRY(rebuild_queue(c, "import_queue", "folder", kImportQueue74, ""));
    return rebuild_queue(c, "archive_queue", "archive", kArchiveQueue74,
                         "CREATE INDEX IF NOT EXISTS idx_archive_queue_state ON archive_queue(state);");
}

Status step76(Connection& c) {
    TRY(add_column_if_table(c, "batches", "lightroom_json", "TEXT DEFAULT NULL"));
    TRY(add_column_if_table(c, "import_lrc", "bring_all", "INTEGER NOT NULL DEFAULT 0"));
    return c.exec(
        "CREATE TABLE IF NOT EXISTS photo_lightroom(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  catalog_path TEXT NOT NULL,\n"
        "  facts_json TEXT NOT NULL,\n"
        "  develop_json TEXT,\n"
        "  xmp TEXT,\n"
        "  import_plan_id INTEGER,\n"
        "  brought_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");");
}

// The recorded full-copy decision of each photo, and indexes on the exact source paths: on
// Linux a source path is compared byte for byte, so its range reads walk these rather than
// the lower-cased ones.
Status step79(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS working_copy_decisions(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  plan TEXT NOT NULL,\n"
        "  rule TEXT NOT NULL,\n"
        "  rule_number INTEGER NOT NULL DEFAULT 0,\n"
        "  measured_ms INTEGER,\n"
        "  disk_pressure INTEGER NOT NULL DEFAULT 0,\n"
        "  why TEXT NOT NULL DEFAULT '',\n"
        "  decided_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_wc_decisions_rule ON working_copy_decisions(rule);\n"
        "CREATE INDEX IF NOT EXISTS idx_photos_source ON photos(source_path);"));
    TRY(exec_if_tables(c, {"review_queue"}, "CREATE INDEX IF NOT EXISTS idx_review_source ON review_queue(source_path);"));
    TRY(exec_if_tables(c, {"duplicates"}, "CREATE INDEX IF NOT EXISTS idx_dup_source ON duplicates(source_path);"));
    return exec_if_tables(c, {"import_declined"},
                          "CREATE INDEX IF NOT EXISTS idx_import_declined_source ON import_declined(source_path);");
}

// A held file that matched no library photo names no photo: the match becomes optional, and
// the 0 older holds stored for "no match" becomes NULL, so no reader can take it for a photo.
Status step80(Connection& c) {
    auto sql = stored_sql(c, "review_queue");
    if (!sql) return {};
    constexpr std::string_view kRequired = "match_photo_id INTEGER NOT NULL";
    const auto at = sql->find(kRequired);
    if (at == std::string::npos) return {};
    std::string create = *sql;
    create.replace(at, kRequired.size(), "match_photo_id INTEGER");
    std::vector<std::string> indexes;
    {
        auto st = c.prepare("SELECT sql FROM sqlite_master WHERE type='index' AND tbl_name='review_queue' AND sql IS NOT NULL");
        if (!st) return fail(std::move(st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            indexes.push_back(st->column_text(0));
        }
    }
    TRY(c.exec("DROP TABLE IF EXISTS review_queue_v79;\nALTER TABLE review_queue RENAME TO review_queue_v79;"));
    TRY(c.exec(create));
    TRY(c.exec("INSERT INTO review_queue SELECT * FROM review_queue_v79;\n"
               "UPDATE review_queue SET match_photo_id=NULL WHERE match_photo_id=0;\n"
               "DROP TABLE review_queue_v79;"));
    for (const auto& index : indexes) TRY(c.exec(index));
    return {};
}

// Each queued source keeps the comparable form of its path beside the path as given, so that
// one folder or archive cannot wait twice under another spelling ("/a/b/", a link to it).
// Rows of older catalogs get the form their path resolves to now.
Status step81(Connection& c) {
    for (const char* table : {"import_queue", "archive_queue"}) {
        auto present = table_exists(c, table);
        if (!present) return fail(std::move(present.error()));
        if (!*present) continue;
        TRY(add_column(c, table, "norm_path", "TEXT"));
        std::vector<std::pair<int64_t, std::string>> rows;
        {
            auto s = c.prepare(fmt::format("SELECT id, path FROM {} WHERE norm_path IS NULL", table));
            if (!s) return fail(std::move(s.error()));
            for (;;) {
                auto r = s->step();
                if (!r) return fail(std::move(r.error()));
                if (!*r) break;
                rows.emplace_back(s->column_int(0), s->column_text(1));
            }
        }
        auto up = c.prepare(fmt::format("UPDATE {} SET norm_path=?2 WHERE id=?1", table));
        if (!up) return fail(std::move(up.error()));
        for (const auto& [id, path] : rows) {
            up->reset();
            up->bind(1, id).bind(2, norm_path(path));
            TRY(up->run());
        }
        TRY(c.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_norm_path ON {0}(norm_path);", table)));
    }
    return {};
}

// A table's key made one that never hands an id out twice (AUTOINCREMENT), its rows and indexes
// kept; the copy goes by position, the new table being the stored one with the keyword added.
// A table already so, or not there, is left as it is.
Status never_reuse_ids(Connection& c, std::string_view table, std::string_view backup) {
    auto sql = stored_sql(c, table);
    if (!sql) return {};
    constexpr std::string_view kKey = "id INTEGER PRIMARY KEY";
    const auto at = sql->find(kKey);
    if (at == std::string::npos || sql->find("AUTOINCREMENT") != std::string::npos) return {};
    std::string create = *sql;
    create.insert(at + kKey.size(), " AUTOINCREMENT");
    std::vector<std::string> indexes;
    {
        auto st = c.prepare("SELECT sql FROM sqlite_master WHERE type='index' AND tbl_name=?1 AND sql IS NOT NULL");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, table);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            indexes.push_back(st->column_text(0));
        }
    }
    TRY(c.exec(fmt::format("DROP TABLE IF EXISTS {1};\nALTER TABLE {0} RENAME TO {1};", table, backup)));
    TRY(c.exec(create));
    TRY(c.exec(fmt::format("INSERT INTO {0} SELECT * FROM {1};\nDROP TABLE {1};", table, backup)));
    for (const auto& index : indexes) TRY(c.exec(index));
    return {};
}

// The sequence of an AUTOINCREMENT table raised to at least the largest of `highest` (an SQL
// list of values); it never goes down.
Status raise_sequence(Connection& c, std::string_view table, const std::string& highest) {
    return c.exec(fmt::format("INSERT INTO sqlite_sequence(name, seq) SELECT '{0}', MAX({1}) "
                              "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name='{0}');\n"
                              "UPDATE sqlite_sequence SET seq = MAX(seq, {1}) WHERE name='{0}';",
                              table, highest));
}

// Group and member ids are handed out once: a rebuild drops the open groups and makes new
// ones, and a request that names a group from before the rebuild (a page left open) must find
// nothing rather than another group. The two tables move to AUTOINCREMENT keys, whose sequence
// starts above every id still named anywhere.
Status step83(Connection& c) {
    auto groups = table_exists(c, "dup_groups");
    if (!groups) return fail(std::move(groups.error()));
    auto members = table_exists(c, "dup_members");
    if (!members) return fail(std::move(members.error()));
    // The member triggers name dup_groups; they go first so that no rename meets a trigger
    // pointing at a table that is being replaced, and come back at the end.
    TRY(c.exec("DROP TRIGGER IF EXISTS trg_dup_members_ai;\n"
               "DROP TRIGGER IF EXISTS trg_dup_members_ad;\n"
               "DROP TRIGGER IF EXISTS trg_dup_members_au;"));
    auto plan_files = table_exists(c, "dup_plan_files");
    if (!plan_files) return fail(std::move(plan_files.error()));
    for (const auto& [table, present, referenced] :
         {std::tuple{"dup_groups", *groups, "group_id"}, std::tuple{"dup_members", *members, "member_id"}}) {
        if (!present) continue;
        TRY(never_reuse_ids(c, table, fmt::format("{}_v81", table)));
        std::string highest = fmt::format("COALESCE((SELECT MAX(id) FROM {}), 0), 0", table);
        if (*plan_files) highest += fmt::format(", COALESCE((SELECT MAX({}) FROM dup_plan_files), 0)", referenced);
        if (std::string_view(table) == "dup_groups" && *members)
            highest += ", COALESCE((SELECT MAX(group_id) FROM dup_members), 0)";
        TRY(raise_sequence(c, table, highest));
    }
    if (*groups && *members) TRY(install_dup_triggers(c));
    return {};
}

// The folders photos were imported from, held files, archived duplicates and the files a meme
// scan found are named by their ids on the page (delete a folder's photos, keep or refuse a held
// file, restore or delete an archived copy, recycle a scan's files), and by other rows as well (a
// folder by its photos, held files and queue entries; an archived duplicate by its group's
// members, a cleanup plan's files, the side files seen beside it, the details it gave a photo).
// An id handed out again once the newest row has gone makes a request from a page left open act
// on another folder or file, one the user never saw: another folder's photos sent to the Trash, a
// held file refused, a file outside the library recycled. The four tables move to AUTOINCREMENT
// keys, whose sequences start above every id still named.
Status step113(Connection& c) {
    struct Named {
        const char* table;
        const char* column;
        const char* where;
    };
    const std::vector<std::pair<const char*, std::vector<Named>>> tables = {
        {"folders",
         {{"photos", "folder_id", "1"}, {"review_queue", "folder_id", "1"}, {"import_queue", "folder_id", "1"}}},
        {"review_queue", {{"meta_provenance", "from_id", "from_kind='review'"}}},
        {"duplicates",
         {{"dup_members", "duplicate_id", "1"},
          {"dup_plan_files", "dup_id", "1"},
          {"photo_sidecars", "dup_id", "1"},
          {"meta_provenance", "from_id", "from_kind='duplicate'"}}},
        {"meme_candidates", {}},
    };
    for (const auto& [table, named_by] : tables) {
        auto present = table_exists(c, table);
        if (!present) return fail(std::move(present.error()));
        if (!*present) continue;
        TRY(never_reuse_ids(c, table, fmt::format("{}_v111", table)));
        std::string highest = fmt::format("COALESCE((SELECT MAX(id) FROM {}), 0), 0", table);
        for (const auto& n : named_by) {
            auto there = table_exists(c, n.table);
            if (!there) return fail(std::move(there.error()));
            if (*there)
                highest += fmt::format(", COALESCE((SELECT MAX({}) FROM {} WHERE {}), 0)", n.column, n.table, n.where);
        }
        TRY(raise_sequence(c, table, highest));
    }
    return {};
}

// The bytes a photo's library file holds now. `photos.hash` stays the hash of the bytes as
// imported (re-imports are recognised by it); when the program rewrites the library copy in
// place (an embedded date or place, a metadata write-back, an orientation note) the file's
// own hash is kept in `content_hash` beside `size`, NULL meaning the file still holds the
// imported bytes. Older versions recorded neither: the photos one of their in-place writers
// may have changed are listed in `photo_content_unproven`, with the length the writer
// recorded for the file, until a check of the file settles them (library/file_guard.h).
Status step87(Connection& c) {
    TRY(add_column(c, "photos", "content_hash", "TEXT"));
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS photo_content_unproven(\n"
        "  photo_id INTEGER PRIMARY KEY,\n"
        "  recorded_bytes INTEGER\n"
        ");\n"
        "INSERT OR IGNORE INTO photo_content_unproven(photo_id, recorded_bytes) SELECT p.id, a.bytes FROM photos p "
        "JOIN artifacts a ON a.photo_id = p.id AND a.tier = 'original_copy' WHERE a.bytes <> p.size "
        "AND p.content_hash IS NULL;"));
    TRY(exec_if_tables(c, {"original_meta_backups"},
                       "INSERT OR IGNORE INTO photo_content_unproven(photo_id, recorded_bytes) SELECT DISTINCT "
                       "b.photo_id, NULL FROM original_meta_backups b JOIN photos p ON p.id = b.photo_id "
                       "WHERE b.kind = 'original' AND p.content_hash IS NULL;"));
    TRY(exec_if_tables(c, {"sidecar_embed"},
                       "INSERT OR IGNORE INTO photo_content_unproven(photo_id, recorded_bytes) SELECT e.photo_id, "
                       "e.after_bytes FROM sidecar_embed e JOIN photos p ON p.id = e.photo_id "
                       "WHERE e.state = 'embedded' AND p.content_hash IS NULL;"));
    return exec_if_tables(c, {"photo_rotation"},
                          "INSERT OR IGNORE INTO photo_content_unproven(photo_id, recorded_bytes) SELECT r.photo_id, "
                          "NULL FROM photo_rotation r JOIN photos p ON p.id = r.photo_id "
                          "WHERE r.applied_orientation IS NOT NULL AND p.content_hash IS NULL;");
}

// The intent of a file move or placement, written before the file moves and removed in the
// step that makes the catalog follow it; what a kill leaves here the next launch completes or
// reverses (library/move_intent.h).
Status step88(Connection& c) {
    return c.exec(
        std::string(schema_text::kFileIntents88) + ";\n"
        "CREATE INDEX IF NOT EXISTS idx_file_intents_photo ON file_intents(photo_id);");
}

// The files of a removal's item, recorded by an older version in a table of their own, become
// one intent of the shared store per item with its files below it. The item's own facts (its
// undo entry and span, its job, whether it is for good, the program that began it, whether it
// counted among the duplicates removed) were written alike on each of its files: the first
// file's are the item's.
Status step114(Connection& c) {
    TRY(c.exec(schema_text::kIntentFiles114));
    return exec_if_tables(
        c, {"recycle_sends"},
        "INSERT INTO file_intents(kind, from_path, to_path, token, payload) SELECT 'removal_send', '', '', "
        "lower(hex(randomblob(16))), json_object('older_item', item, 'journal_id', journal_id, 'job_id', job_id, "
        "'undo_after', undo_after, 'undo_last', undo_last, 'permanent', permanent, 'data_home', data_home, "
        "'duplicate', duplicate) FROM recycle_sends WHERE id IN (SELECT MIN(id) FROM recycle_sends GROUP BY item) "
        "ORDER BY item;\n"
        "INSERT INTO intent_files(intent_id, path, bytes, identity, undo_item, sent) SELECT i.id, r.path, r.bytes, "
        "r.identity, r.undo_item, r.sent FROM recycle_sends r JOIN file_intents i ON i.kind='removal_send' AND "
        "json_extract(i.payload, '$.older_item')=r.item ORDER BY r.id;\n"
        "UPDATE file_intents SET payload=json_remove(payload, '$.older_item') WHERE kind='removal_send';\n"
        "DROP TABLE recycle_sends;");
}

// A DNG unpacking or its undo that an older version left cut short, known then only by its
// journal's columns (a RAW file being unpacked or placed, a camera JPG, an xside or a DNG's move
// under way, a DNG owed to the Trash), by its re-points' file work, by the run it left open or by
// its undo's mark: each such run, and such an undo, becomes a record of the shared store, which the
// unpacking's settler takes up at the next launch. Rows that named no run share one record.
Status step115(Connection& c) {
    for (const auto& [column, decl] : std::initializer_list<std::pair<const char*, const char*>>{
             {"run_id", "INTEGER NOT NULL DEFAULT 0"},
             {"part_path", "TEXT NOT NULL DEFAULT ''"},
             {"place_path", "TEXT NOT NULL DEFAULT ''"},
             {"jpg_place", "TEXT NOT NULL DEFAULT ''"},
             {"xside_place", "TEXT NOT NULL DEFAULT ''"},
             {"dng_move_token", "TEXT NOT NULL DEFAULT ''"},
             {"dng_return_token", "TEXT NOT NULL DEFAULT ''"},
             {"dng_owed", "INTEGER NOT NULL DEFAULT 0"}})
        TRY(add_column_if_table(c, "undng_scan", column, decl));
    constexpr const char* kRecord =
        "INSERT INTO file_intents(kind, from_path, to_path, token, payload) SELECT 'undng_unpacking', '', '', "
        "lower(hex(randomblob(16))), json_object('step', '{}', 'run_id', run) FROM ({}) WHERE run NOT IN (SELECT "
        "json_extract(payload, '$.run_id') FROM file_intents WHERE kind='undng_unpacking' AND "
        "json_extract(payload, '$.step')='{}') ORDER BY run;";
    TRY(exec_if_tables(c, {"undng_scan"},
                       fmt::format(kRecord, "run",
                                   "SELECT DISTINCT run_id AS run FROM undng_scan WHERE dng_owed=1 OR part_path<>'' OR "
                                   "place_path<>'' OR jpg_place<>'' OR xside_place<>'' OR dng_move_token<>'' OR "
                                   "dng_return_token<>''",
                                   "run")));
    TRY(exec_if_tables(c, {"undng_file_work"},
                       fmt::format(kRecord, "run", "SELECT 0 AS run FROM undng_file_work LIMIT 1", "run")));
    return exec_if_tables(
        c, {"undng_prefs"},
        fmt::format(kRecord, "run",
                    "SELECT CAST(substr(value, 1, instr(value, ':') - 1) AS INTEGER) AS run FROM undng_prefs WHERE "
                    "key='open_recover_run' AND instr(value, ':') > 1",
                    "run") +
            fmt::format(kRecord, "undo",
                        "SELECT CAST(value AS INTEGER) AS run FROM undng_prefs WHERE key='undo_under_way' AND "
                        "value<>''",
                        "undo") +
            "DELETE FROM undng_prefs WHERE key='undo_under_way';");
}

// An undo cut short between files coming back and their rows was known, by an older version,
// only by its entry's state: each entry left being put back, or put back in part (an older stop
// could leave files at home before their rows), becomes one intent of the shared store, so the
// next launch's one pass settles it as that version's launch would have.
Status step116(Connection& c) {
    return exec_if_tables(
        c, {"undo_journal", "file_intents"},
        "INSERT INTO file_intents(kind, from_path, to_path, token, payload) SELECT 'undo_restore', '', '', "
        "lower(hex(randomblob(16))), json_object('journal', id) FROM undo_journal WHERE state IN "
        "('restoring','partially_restored') ORDER BY id;");
}

// A Go run's own staging folder, recorded by an older version in a table of its own, becomes
// an intent of the shared store: its place and its writer (process id and start time) in the
// payload, the folder's identity as the intent's. The launch then settles it with the others.
Status step117(Connection& c) {
    return exec_if_tables(
        c, {"staging_runs"},
        "INSERT INTO file_intents(kind, from_path, to_path, token, identity, payload) SELECT "
        "'import_staging_folder', '', '', lower(hex(randomblob(16))), identity, json_object('folder', folder, 'pid', "
        "pid, 'started', started) FROM staging_runs ORDER BY id;\n"
        "DROP TABLE staging_runs;");
}

// The files an import took out of an archive, recorded by an older version in a table of its own
// (made by the first staging, so at any step), become intents of the shared store, one per file:
// its place, plan and plan row in the payload, its token, identity and hash as the intent's. The
// index finds a place's record as the table's key did.
Status step118(Connection& c) {
    TRY(exec_if_tables(
        c, {"archive_stage_own"},
        "INSERT INTO file_intents(kind, from_path, to_path, token, identity, content_hash, payload) SELECT "
        "'import_archive_entry', '', '', token, NULLIF(identity, ''), hash, json_object('path', path, 'plan_id', "
        "plan_id, 'row_id', row_id) FROM archive_stage_own ORDER BY rowid;\n"
        "DROP TABLE archive_stage_own;"));
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_file_intents_archive_entry ON file_intents(json_extract(payload, '$.path')) "
        "WHERE kind='import_archive_entry';");
}

// A black-out's swap of a best copy, recorded by an older version in a table of its own, becomes
// one intent of the shared store with the swap in its payload. A table made before the swap
// named its own files lacks their columns: they are added first, empty, as that version read them.
Status step119(Connection& c) {
    for (const auto& [column, decl] : {std::pair{"part_path", "TEXT NOT NULL DEFAULT ''"},
                                       std::pair{"bin_item", "TEXT NOT NULL DEFAULT ''"},
                                       std::pair{"old_thumb", "TEXT NOT NULL DEFAULT ''"},
                                       std::pair{"derived_work", "TEXT NOT NULL DEFAULT ''"},
                                       std::pair{"old_thumb_bytes", "INTEGER NOT NULL DEFAULT 0"},
                                       std::pair{"old_thumb_hash", "TEXT NOT NULL DEFAULT ''"}})
        TRY(add_column_if_table(c, "redact_swaps", column, decl));
    return exec_if_tables(
        c, {"redact_swaps"},
        "INSERT INTO file_intents(kind, photo_id, from_path, to_path, token, payload) SELECT 'redact_swap', photo_id, "
        "'', '', lower(hex(randomblob(16))), json_object('op_id', op_id, 'swap', kind, 'photo', photo_path, "
        "'original_name', original_name, 'pre_hash', pre_hash, 'pre_size', pre_size, 'post_hash', post_hash, "
        "'post_size', post_size, 'part', part_path, 'bin_item', bin_item, 'old_thumb', old_thumb, 'old_thumb_bytes', "
        "old_thumb_bytes, 'old_thumb_hash', old_thumb_hash, 'derived_work', CASE WHEN json_valid(derived_work) THEN "
        "json(derived_work) END) FROM redact_swaps ORDER BY op_id;\n"
        "DROP TABLE redact_swaps;");
}

// A video's move-out under way was told, by an older version, only by its undo item still to be
// put back while the video's row was still there; each such video becomes one intent of the
// shared store, naming its items (the places it may have gone to), so that the next launch
// settles it as it settles one this version recorded.
Status step120(Connection& c) {
    return exec_if_tables(
        c, {"undo_items", "photos", "file_intents"},
        "INSERT INTO file_intents(kind, photo_id, from_path, to_path, token, content_hash, size, payload) "
        "SELECT 'video_moveout', g.id, g.rel_path, COALESCE((SELECT json_extract(l.row_json, '$.moved_to') FROM "
        "undo_items l WHERE l.id = g.last), ''), lower(hex(randomblob(16))), g.hash, g.size, json_object('items', "
        "json(g.items)) FROM (SELECT p.id AS id, COALESCE(p.rel_path, '') AS rel_path, COALESCE(p.hash, '') AS hash, "
        "COALESCE(p.size, 0) AS size, MAX(u.id) AS last, json_group_array(u.id) AS items FROM undo_items u JOIN "
        "photos p ON p.id = json_extract(u.row_json, '$.photo_id') AND p.is_video = 1 WHERE u.restored = 0 AND "
        "instr(u.row_json, '\"kind\":\"video_moved_out\"') > 0 AND NOT EXISTS (SELECT 1 FROM file_intents f "
        "WHERE f.kind = 'video_moveout' AND f.photo_id = p.id) GROUP BY p.id) g ORDER BY g.id;");
}

// A straighten run cut short was told, by an older version, only by its moves still marked as
// being moved; each plan holding such moves gets the one record of its moves under way in the
// shared store, so that the next launch settles them as it settles a run this version recorded.
Status step121(Connection& c) {
    return exec_if_tables(
        c, {"straighten_moves", "file_intents"},
        "INSERT INTO file_intents(kind, from_path, to_path, token, payload) SELECT 'straighten_run', '', '', "
        "lower(hex(randomblob(16))), json_object('plan', m.plan_id) FROM straighten_moves m WHERE m.state = 'moving' "
        "AND NOT EXISTS (SELECT 1 FROM file_intents f WHERE f.kind = 'straighten_run' AND "
        "json_extract(f.payload, '$.plan') = m.plan_id) GROUP BY m.plan_id ORDER BY m.plan_id;");
}

// The store of acts of two steps is read by kind (a run reads its own few while a removal's
// thousands of items stand beside them): an index on the kind finds them.
Status step122(Connection& c) { return c.exec(schema_text::kFileIntentsKindIndex122); }
// A cut out of a photo that an older version was writing, recorded in a table of its own by its
// name and the token of the name it was written under, becomes one intent of the shared store:
// the next launch then removes what a kill left at that name, as the very file that version made
// (a file it had begun to write, of which it recorded nothing more, stays).
Status step123(Connection& c) {
    return exec_if_tables(
        c, {"redact_cut_parts", "file_intents"},
        "INSERT INTO file_intents(kind, from_path, to_path, token, payload) SELECT 'redact_cut', '', '', token, "
        "json_object('cut', cut_path) FROM redact_cut_parts ORDER BY rowid;\n"
        "DROP TABLE redact_cut_parts;");
}

// A correction another library had forgotten when it was imported here stays forgotten on
// its own row: the library-wide reset mark belongs to this library's own corrections.
Status step89(Connection& c) {
    return add_column_if_table(c, "sort_corrections", "forgotten", "INTEGER NOT NULL DEFAULT 0");
}

// Which write-back runs an import started, so that undoing the import puts their files back.
Status step90(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS batch_write_backs(\n"
        "  batch_id INTEGER NOT NULL,\n"
        "  run_id INTEGER NOT NULL,\n"
        "  PRIMARY KEY(batch_id, run_id)\n"
        ");");
}

// What an import's Go merged into photos already in the library, field by field, with the
// value before and the value written, so that undoing the import puts the catalog back too.
Status step92(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS import_merged_fields(\n"
        "  batch_id INTEGER NOT NULL,\n"
        "  photo_id INTEGER NOT NULL,\n"
        "  field TEXT NOT NULL,\n"
        "  before_json TEXT NOT NULL,\n"
        "  after_json TEXT NOT NULL,\n"
        "  PRIMARY KEY(batch_id, photo_id, field)\n"
        ");");
}

using StepFn = std::function<Status(Connection&, const fs::path&)>;

template <class F>
StepFn plain(F f) {
    return [f](Connection& c, const fs::path&) { return f(c); };
}

const std::map<int64_t, StepFn>& steps() {
    static const std::map<int64_t, StepFn> table = {
        {2, step2},
        {3, plain(step3)},
        {4, plain(step4)},
        {5, plain(step5)},
        {6, plain([](Connection& c) { return jobs_routine(c, 5, "apply_keep_review", schema_text::kJobs6); })},
        {7, plain(step7)},
        {8, plain(step8)},
        {9, plain([](Connection& c) { return add_column(c, "undo_items", "restored_new_id", "INTEGER"); })},
        {10, plain(step10)},
        {11, plain(step11)},
        {12, plain([](Connection& c) {
             return rebuild_table(c, "artifacts", "artifacts_v11", "'screen'", schema_text::kArtifacts12,
                                  "INSERT INTO artifacts(id, photo_id, tier, rel_path, bytes, created_at) "
                                  "SELECT id, photo_id, tier, rel_path, bytes, created_at FROM artifacts_v11;",
                                  kArtifactsIndexes);
         })},
        {13, plain([](Connection& c) { return jobs_routine(c, 12, "'export'", schema_text::kJobs13); })},
        {14, plain([](Connection& c) { return jobs_routine(c, 13, "'raw_vault_move'", schema_text::kJobs14); })},
        {15, plain(step15)},
        {16, plain(step16)},
        {17, plain([](Connection& c) {
             return rebuild_table(c, "artifacts", "artifacts_v16", "'full'", schema_text::kArtifacts17,
                                  copy_all("artifacts", "artifacts_v16"), kArtifactsIndexes);
         })},
        {18, plain([](Connection& c) { return add_column(c, "artifacts", "gen_long_edge", "INTEGER"); })},
        {19, plain([](Connection& c) { return jobs_routine(c, 18, "'thumb_regen'", schema_text::kJobs19); })},
        {20, plain(step20)},
        {21, plain([](Connection& c) { return undo_routine(c, 20, "'triage_apply'", schema_text::kUndoJournal21); })},
        {22, plain(step22)},
        {23, plain(step23)},
        {24, plain(step24)},
        {25, plain([](Connection& c) -> Status {
             TRY(add_column(c, "artifacts", "gen_quality", "TEXT"));
             return add_column(c, "artifacts", "xmp_fp", "TEXT");
         })},
        {26, plain(step26)},
        {27, plain(step27)},
        {28, plain(step28)},
        {29, plain(step29)},
        {30, plain([](Connection& c) {
             return c.exec("CREATE TABLE IF NOT EXISTS learning_state(key TEXT PRIMARY KEY, value TEXT NOT NULL);");
         })},
        {31, plain(step31)},
        {32, plain(step32)},
        {33, plain(step33)},
        {34, plain(step34)},
        {35, plain(step35)},
        {36, plain(step36)},
        {37, plain(step37)},
        {38, plain(step38)},
        {39, plain(step39)},
        {40, plain(step40)},
        {41, plain(step41)},
        {42, plain(step42)},
        {43, plain(step43)},
        {44, plain(step44)},
        {45, plain(step45)},
        {46, plain(step46)},
        {47, plain(step47)},
        {48, plain(step48)},
        {49, plain(step49)},
        {50, plain(step50)},
        {51, plain([](Connection& c) {
             return rebuild_table(c, "photo_events", "photo_events_v50", "'purged'", schema_text::kPhotoEvents51,
                                  copy_all("photo_events", "photo_events_v50"), kPhotoEventsIndexes);
         })},
        {52, plain(step52)},
        {53, plain(step53)},
        {54, plain(step54)},
        {55, plain([](Connection& c) {
             return exec_if_tables(c, {"review_queue"},
                                   "CREATE INDEX IF NOT EXISTS idx_review_phash ON review_queue(phash);");
         })},
        {56, plain([](Connection& c) {
             return exec_if_tables(c, {"raw_holding"}, "DROP TABLE IF EXISTS raw_holding;");
         })},
        {57, plain(step57)},
        {58, plain([](Connection& c) -> Status {
             TRY(undo_inline(c, 57, "'sweep_duplicates'", schema_text::kUndoJournal58));
             return exec_if_tables(c, {"dup_groups"},
                                   "CREATE INDEX IF NOT EXISTS idx_groups_sweep ON dup_groups(id) "
                                   "WHERE resolved_at IS NULL AND note='';");
         })},
        {59, plain(step59)},
        {60, plain([](Connection& c) -> Status {
             TRY(add_column_if_table(c, "categories", "auto_recycled_since_armed", "INTEGER NOT NULL DEFAULT 0"));
             return add_column_if_table(c, "categories", "auto_recycle_skipped_since_armed",
                                        "INTEGER NOT NULL DEFAULT 0");
         })},
        {61, plain(step61)},
        {62, plain(step62)},
        {63, plain(step63)},
        {64, plain(step64)},
        {65, plain(step65)},
        {66, plain([](Connection& c) { return exec_if_tables(c, {"dup_plan_files"}, kDupPlanFilesRoleIndex); })},
        {67, plain([](Connection& c) { return add_column_if_table(c, "undo_journal", "plan_id", "INTEGER"); })},
        {68, plain(step68)},
        {69, plain(step69)},
        {70, plain(step70)},
        {71, plain(step71)},
        {72, plain(step72)},
        {73, plain(step73)},
        {74, plain(step74)},
        {75, plain([](Connection& c) {
             return exec_if_tables(c, {"categories"},
                                   "UPDATE categories SET enabled=1 WHERE code='boarding_passes';");
         })},
        {76, plain(step76)},
        // The job runner records format exports under their own kind; catalogs that predate
        // it refused those rows, so the kind list is widened here.
        {77, plain([](Connection& c) {
             return rebuild_table(c, "jobs", "jobs_v76", "'export_convert'", schema_text::kJobs77,
                                  copy_all("jobs", "jobs_v76"), "");
         })},
        // The Photos page narrowed by dates, or by a camera and dates. The filter states its
        // date bounds on (year, month) as well as on taken_at, so the grid's two indexes are
        // widened to carry both: photos passed over before a page, and the counts and months
        // of a date range, are then read from the index without visiting each photo's row.
        // A camera and its dates get an index of their own in grid order, and the lens list
        // and the lens filter one on the lens.
        {78, plain([](Connection& c) {
             return exec_if_tables(
                 c, {"photos"},
                 "DROP INDEX IF EXISTS idx_photos_taken_photo;\n"
                 "CREATE INDEX idx_photos_taken_photo ON photos(taken_at DESC, id DESC, year, month) "
                 "WHERE is_video = 0;\n"
                 "DROP INDEX IF EXISTS idx_photos_ym_photo;\n"
                 "CREATE INDEX idx_photos_ym_photo ON photos(year DESC, month DESC, taken_at) WHERE is_video = 0;\n"
                 "CREATE INDEX IF NOT EXISTS idx_photos_camera_taken ON photos(camera_make, camera_model, "
                 "taken_at DESC, id DESC, year, month) WHERE is_video = 0;\n"
                 "CREATE INDEX IF NOT EXISTS idx_photos_lens ON photos(lens_model);");
         })},
        {79, plain(step79)},
        {80, plain(step80)},
        {81, plain(step81)},
        // A plan row that failed keeps the system's error number beside its text, so why it
        // failed is read from the number rather than guessed from the words.
        {82, plain([](Connection& c) { return add_column_if_table(c, "dup_plan_files", "os_errno", "INTEGER"); })},
        {83, plain(step83)},
        // The Photos page at any depth: a tally of the still photos of every capture day, for
        // the whole library, each camera and each lens, lets a page start at its day rather than
        // step over every photo before it; the lens gets an index in grid order like the camera.
        {84, plain([](Connection& c) -> Status {
             TRY(c.exec("CREATE INDEX IF NOT EXISTS idx_photos_lens_taken ON photos(lens_model, taken_at DESC, "
                        "id DESC, year, month) WHERE is_video = 0;"));
             return build_grid_tally(c);
         })},
        // A grid tile reads four of its photo's derived copies; an index holding their paths
        // answers each from the index alone, not from a row read at random across the table.
        {85, plain([](Connection& c) -> Status {
             return c.exec("CREATE INDEX IF NOT EXISTS idx_artifacts_tile ON artifacts(photo_id, tier, rel_path);");
         })},
        // A page of the Photos grid reads a few hundred photos that lie one after another in
        // grid order but anywhere in the photos table: each was a row read at random, often
        // from the disk. The grid of the whole library, of a camera and of a lens each get an
        // index in grid order that also holds every column a tile shows, so a page is read
        // from a few neighbouring pages of its index. They hold only photos with a text
        // capture time, the ones the grid tally orders (a page is read through them only when
        // every photo has one), which no other query names: the planner keeps the narrower
        // indexes for the counts and months, which read less through them.
        {86, plain([](Connection& c) {
             return exec_if_tables(
                 c, {"photos"},
                 "CREATE INDEX IF NOT EXISTS idx_photos_grid_tiles ON photos(taken_at DESC, id DESC, year, month, "
                 "is_video, original_name, has_thumb, hash, rel_path, size, raw_linked, original_abs_path) "
                 "WHERE is_video = 0 AND typeof(taken_at) = 'text';\n"
                 "CREATE INDEX IF NOT EXISTS idx_photos_camera_tiles ON photos(camera_make, camera_model, taken_at DESC, "
                 "id DESC, year, month, is_video, original_name, has_thumb, hash, rel_path, size, raw_linked, "
                 "original_abs_path) WHERE is_video = 0 AND typeof(taken_at) = 'text';\n"
                 "CREATE INDEX IF NOT EXISTS idx_photos_lens_tiles ON photos(lens_model, taken_at DESC, id DESC, year, "
                 "month, is_video, original_name, has_thumb, hash, rel_path, size, raw_linked, original_abs_path) "
                 "WHERE is_video = 0 AND typeof(taken_at) = 'text';");
         })},
        {87, plain(step87)},
        {88, plain(step88)},
        {89, plain(step89)},
        {90, plain(step90)},
        // The Filters panel's cameras and lenses come from a tally of their photos (videos
        // among them) rather than from counting every photo; a camera listed without a model
        // pages from its make's days in the grid tally, through an index of the make's photos
        // in grid order.
        {91, plain([](Connection& c) -> Status {
             TRY(exec_if_tables(c, {"photos"},
                                "CREATE INDEX IF NOT EXISTS idx_photos_make_taken ON photos(camera_make, taken_at DESC, "
                                "id DESC) WHERE is_video = 0 AND typeof(taken_at) = 'text';"));
             TRY(build_grid_tally(c));
             return build_list_tally(c);
         })},
        {92, plain(step92)},
        // A scope action's filing run journals its moves, so that the sidebar's Undo puts the
        // run back; the entry's action needs a place in the list the table accepts. The
        // copy keeps plan_id last, where the earlier column addition put it.
        {93, plain([](Connection& c) { return undo_routine(c, 92, "'scope_refile'", schema_text::kUndoJournal93); })},
        // An undo backup keeps the hash of the bytes its run wrote into the file: the backup goes
        // back only while the file still holds them, so a later writer's change is never undone
        // by an older undo. Empty for backups made before (nothing proves what their run wrote).
        {94, plain([](Connection& c) -> Status {
             TRY(add_column_if_table(c, "sidecar_embed", "after_hash", "TEXT NOT NULL DEFAULT ''"));
             return add_column_if_table(c, "original_meta_backups", "after_hash", "TEXT NOT NULL DEFAULT ''");
         })},
        // The bytes a protected-copy file holds once the program wrote details into it: `hash`
        // stays the photo's identity, so the file's own hash needs a column of its own. NULL:
        // the file holds what the copy run proved it against.
        {95, plain([](Connection& c) { return add_column_if_table(c, "originals_files", "content_hash", "TEXT"); })},
        // The XMP sidecar a write-back placed beside a protected-copy file, by its place, length
        // and whole-file hash, so that the next rewrite proves it still holds what was written
        // and keeps one the user edited since. NULL: no sidecar of the program's is known there.
        {96, plain([](Connection& c) -> Status {
             TRY(add_column_if_table(c, "originals_files", "sidecar_path", "TEXT"));
             TRY(add_column_if_table(c, "originals_files", "sidecar_bytes", "INTEGER"));
             return add_column_if_table(c, "originals_files", "sidecar_hash", "TEXT");
         })},
        // A sidecar recorded before it is placed beside a protected-copy file: the token of its
        // staging name and the identity of the file about to take the name, both cleared once
        // it stands there. Set after a kill: the next look tells the placed file by them.
        {97, plain([](Connection& c) -> Status {
             TRY(add_column_if_table(c, "originals_files", "sidecar_token", "TEXT"));
             return add_column_if_table(c, "originals_files", "sidecar_identity", "TEXT");
         })},
        // A derived copy (thumbnail, screen copy, Quick-View Copy) keeps the hash of the bytes
        // its writer put there, so that a file of the same length put in its place is told
        // before it is overwritten or removed. NULL: written before this, proven by its length
        // until it is written again.
        {98, plain([](Connection& c) { return add_column_if_table(c, "artifacts", "content_hash", "TEXT"); })},
        // A declined file is sent to the Trash, or imported after all, only while it still holds
        // the bytes it was declined for: its length and content hash are kept with its row. NULL
        // for files declined before (nothing proves what they held).
        // A Go run's staging copies are made inside a folder of its own, recorded here before it
        // is made, so that the launch or the next Go removes what a kill left there and nothing
        // else.
        {99, plain([](Connection& c) -> Status {
             TRY(add_column_if_table(c, "import_declined", "size", "INTEGER"));
             TRY(add_column_if_table(c, "import_declined", "hash", "TEXT"));
             return c.exec(
                 "CREATE TABLE IF NOT EXISTS staging_runs(\n"
                 "  id INTEGER PRIMARY KEY,\n"
                 "  folder TEXT NOT NULL UNIQUE,\n"
                 "  pid INTEGER NOT NULL,\n"
                 "  started INTEGER,\n"
                 "  identity TEXT,\n"
                 "  recorded_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
                 ");");
         })},
        // Beside a photo's look-alike hash, the hashes of its eight orientations that hash is the
        // smallest of (8 × 8 bytes), kept as the photo is imported or analysed again: a resized
        // copy may have another orientation as its smallest, and the look-alike sets compare by
        // them whichever won. NULL for photos hashed before; their hash is compared as it is.
        {100, plain([](Connection& c) { return add_column_if_table(c, "photos", "phash_orientations", "BLOB"); })},
        // The files a removal sends away once its rows and undo items are committed, recorded in
        // that very transaction: each with the file it proved (device, inode, length, time) and
        // the undo items of the item it leaves with. A launch finds a kill's unsent files here and
        // sends them after all, or gives their item its rows back; a resumed job counts what
        // its earlier runs sent.
        {101, plain([](Connection& c) {
             return c.exec(
                 "CREATE TABLE IF NOT EXISTS recycle_sends(\n"
                 "  id INTEGER PRIMARY KEY,\n"
                 "  journal_id INTEGER,\n"
                 "  job_id INTEGER,\n"
                 "  item INTEGER NOT NULL,\n"
                 "  path TEXT NOT NULL,\n"
                 "  bytes INTEGER NOT NULL DEFAULT 0,\n"
                 "  identity TEXT NOT NULL DEFAULT '',\n"
                 "  undo_after INTEGER,\n"
                 "  undo_last INTEGER,\n"
                 "  permanent INTEGER NOT NULL DEFAULT 0,\n"
                 "  sent INTEGER NOT NULL DEFAULT 0\n"
                 ");\n"
                 "CREATE INDEX IF NOT EXISTS idx_recycle_sends_job ON recycle_sends(job_id, sent);\n"
                 "CREATE INDEX IF NOT EXISTS idx_recycle_sends_item ON recycle_sends(item);");
         })},
        // Each catalog backup the program made, by its name in the backups folder, its length and
        // the hash of the bytes written, recorded as it takes its name: Remove all data takes from
        // that folder only a backup recorded here that still holds those bytes, and never a file
        // another program put at a backup's name. Backups made before this have no row and stay.
        {102, plain([](Connection& c) {
             return c.exec(
                 "CREATE TABLE IF NOT EXISTS catalog_backups(\n"
                 "  id INTEGER PRIMARY KEY,\n"
                 "  name TEXT NOT NULL UNIQUE,\n"
                 "  bytes INTEGER NOT NULL,\n"
                 "  hash TEXT NOT NULL,\n"
                 "  made_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
                 ");");
         })},
        // Each recycle journal the program made: the journal a run asked for (its path), the name
        // of the file written for it in that folder, recorded before the file is made, and the
        // file's device and inode with the length and hash of what it holds, recorded as it is
        // made and after every line. A run reads and appends only to a file proven by this row,
        // never to a file another program put at a journal's name.
        {103, plain([](Connection& c) {
             return c.exec(
                 "CREATE TABLE IF NOT EXISTS recycle_journals(\n"
                 "  id INTEGER PRIMARY KEY,\n"
                 "  journal TEXT NOT NULL UNIQUE,\n"
                 "  file TEXT NOT NULL,\n"
                 "  identity TEXT,\n"
                 "  bytes INTEGER,\n"
                 "  hash TEXT,\n"
                 "  made_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
                 ");");
         })},
        // Where an undo item's file went, whichever program sent it: the hash of the bytes sent
        // (their length is file_bytes), the Trash folder and the name the Trash stored it under,
        // recorded as it goes; an undo proves those bytes there before it puts them back, and
        // the same bytes at the place before it takes what stands there for the item's own.
        // NULL for files sent before (found by their place and time, as then). A recorded send
        // keeps the data home of the program that began the removal, which alone finishes it
        // (its files go to that program's Trash), and the undo item that names the file.
        {104, plain([](Connection& c) -> Status {
             TRY(add_column(c, "undo_items", "file_hash", "TEXT"));
             TRY(add_column(c, "undo_items", "trash_dir", "TEXT"));
             TRY(add_column(c, "undo_items", "trash_name", "TEXT"));
             TRY(add_column_if_table(c, "recycle_sends", "data_home", "TEXT"));
             return add_column_if_table(c, "recycle_sends", "undo_item", "INTEGER");
         })},
        // The vault's own identity: a random id the catalog keeps for good, so that a folder
        // standing where a vault was recorded is known to be that vault (or a copy of it) by
        // what its catalog says, not by its path. Kept when it is already there.
        {105, plain([](Connection& c) {
             return c.exec(
                 "INSERT OR IGNORE INTO schema_meta(key, value) VALUES ('vault_id', lower(hex(randomblob(16))));");
         })},
        // The content hash of the bytes a meme scan read of a candidate outside the library:
        // recycling the candidate later proves the file by it, so another file of the same length
        // put at its name is never taken for it. NULL for candidates found before: scanned again,
        // they get one.
        {106, plain([](Connection& c) { return add_column_if_table(c, "meme_candidates", "hash", "TEXT"); })},
        // What a Move import's Go decided about its source files, kept with its plan in the step
        // that writes each decision's event (and by the launch that ends a send a kill cut short):
        // the figures a resumed Go shows count every earlier run's decisions and the launch's.
        {107, plain([](Connection& c) -> Status {
             TRY(add_column_if_table(c, "dup_plans", "originals_moved", "INTEGER NOT NULL DEFAULT 0"));
             return add_column_if_table(c, "dup_plans", "originals_kept", "INTEGER NOT NULL DEFAULT 0");
         })},
        // A Move import's source whose photo is placed and whose send to the Trash is still to
        // come, marked on its plan row in the step that places the photo and cleared in the step
        // that writes what became of it: a run that ends before that step (cut short by a kill,
        // its library gone from under it, cancelled) leaves the mark, and the source, never sent,
        // is counted kept once no run holds the plan.
        {108, plain([](Connection& c) {
             return add_column_if_table(c, "dup_plan_files", "source_waiting", "INTEGER NOT NULL DEFAULT 0");
         })},
        // The content hash of the bytes the reprocessing job's camera pass read of a video and
        // found no camera facts in: proven by that hash, which costs a read of the whole video,
        // it is read again only once its bytes are others. NULL until then.
        {109, plain([](Connection& c) { return add_column_if_table(c, "photos", "camera_read_hash", "TEXT"); })},
        // When an undo sent an item's file back to the Trash because its rows were refused (Unix
        // seconds), written before it goes: a kill before its Trash place is recorded leaves it
        // found by its place and that time, however long after the removal. NULL for the rest,
        // found by the removal's time.
        {110, plain([](Connection& c) { return add_column(c, "undo_items", "sent_back_at", "INTEGER"); })},
        // Whether a removal's item counted among the duplicates removed (Home's lifetime count),
        // recorded with its files in the step that counted it: a launch that gives the item its
        // rows back after a kill takes it out of that count again. 0 for sends recorded before.
        {111, plain([](Connection& c) {
             return add_column_if_table(c, "recycle_sends", "duplicate", "INTEGER NOT NULL DEFAULT 0");
         })},
        // The identity of a protected-copy file as it stood when it was last found holding the
        // bytes its row records, so that a copy no one has written since is not read whole
        // again by every look at what is protected. NULL: not proven since it was recorded.
        {112, plain([](Connection& c) { return add_column_if_table(c, "originals_files", "proven_identity", "TEXT"); })},
        // Source folders, held files, archived duplicates and a meme scan's files keep their ids
        // for good: a request from a page left open finds nothing rather than another one.
        {113, plain(step113)},
        // A removal's files about to go are recorded in the store every act of two steps is: one
        // intent per item (kind "removal_send", what its item is in the payload), its files in
        // the rows that intent owns. What an older version left recorded is carried over, sent
        // marks and all, so the next launch settles it as it would have.
        {114, plain(step114)},
        // A DNG unpacking and its undo are recorded in the same store (kind "undng_unpacking"):
        // what an older version left cut short, known by its journal's columns, is carried over.
        {115, plain(step115)},
        // An undo's batches are recorded in the same store, one intent each (kind
        // "undo_restore", its entry in the payload) before its files come back; the entries an
        // older version left being put back are carried over so the next launch settles them.
        {116, plain(step116)},
        // A Go run's staging folder is recorded in the store every act of two steps is (kind
        // "import_staging_folder", its place and writer in the payload); an older version's
        // records are carried over, so the next launch removes what their kill left.
        {117, plain(step117)},
        // An entry an import takes out of an archive is recorded in the same store (kind
        // "import_archive_entry"), found by its place through an index of its own; an older
        // version's records are carried over, so a kill's leftovers are still known as its own.
        {118, plain(step118)},
        // A black-out's swap is recorded in that same store: what an older version left recorded in
        // a table of its own is carried over, so the next launch settles it as it would have.
        {119, plain(step119)},
        // A video's move-out under way is recorded in that same store (kind "video_moveout", its
        // undo items in the payload); what an older version told only by its items is carried over.
        {120, plain(step120)},
        // A straighten plan's moves under way are recorded in that same store (kind
        // "straighten_run", the plan in the payload); what an older version told only by its moves
        // marked as being moved is carried over.
        {121, plain(step121)},
        // The store of acts of two steps is read by kind through an index of its own.
        {122, plain(step122)},
        // A cut out of a photo being written is recorded in that same store (kind "redact_cut",
        // its place in the payload); what an older version recorded in a table of its own is
        // carried over, so the next launch removes what a kill left of it.
        {123, plain(step123)},
    };
    return table;
}

Status run_step(Connection& c, const fs::path& root, int64_t n, const StepFn& fn) {
    auto tx = Transaction::begin(c);
    if (!tx) return fail(std::move(tx.error()));
    TRY(fn(c, root));
    TRY(c.exec(fmt::format("INSERT OR REPLACE INTO schema_meta(key, value) VALUES ('schema_version','{}')", n)));
    return tx->commit();
}

}  // namespace

int64_t schema_version(Connection& c) {
    auto v = c.query_text("SELECT value FROM schema_meta WHERE key='schema_version'");
    if (!v || !*v) return 1;
    std::string_view text = **v;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 1;
    int64_t out = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || p != text.data() + text.size()) return 1;
    // "+-5" would slip through the sign handling above; refuse it.
    if ((**v).size() > 1 && (**v)[0] == '+' && (**v)[1] == '-') return 1;
    return out;
}

Result<bool> column_exists(Connection& c, std::string_view table, std::string_view column) {
    auto s = c.prepare(fmt::format("PRAGMA table_info({})", table));
    if (!s) return fail(std::move(s.error()));
    const std::string want = core::ascii_lower(column);
    for (;;) {
        auto r = s->step();
        if (!r) return fail(std::move(r.error()));
        if (!*r) return false;
        if (core::ascii_lower(s->column_text(1)) == want) return true;
    }
}

Result<bool> table_exists(Connection& c, std::string_view table) {
    auto s = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
    if (!s) return fail(std::move(s.error()));
    s->bind(1, table);
    auto r = s->step();
    if (!r) return fail(std::move(r.error()));
    return *r && s->column_int(0) > 0;
}

Status rebuild_table(Connection& c, std::string_view table, std::string_view backup, std::string_view marker,
                     std::string_view create_sql, std::string_view copy_sql, std::string_view after_sql) {
    auto sql = stored_sql(c, table);
    bool backup_present = false;
    if (auto s = c.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1")) {
        s->bind(1, backup);
        auto r = s->step();
        backup_present = r && *r;
    }
    if (sql) {
        if (sql->find(marker) != std::string::npos) {
            if (backup_present) {
                // An earlier attempt created the new table but stopped before the copy or drop.
                auto n = c.query_int(fmt::format("SELECT COUNT(*) FROM {}", table));
                if (!n) return fail(std::move(n.error()));
                if (n->value_or(0) == 0) TRY(c.exec(copy_sql));
                TRY(c.exec(fmt::format("DROP TABLE {};", backup)));
            }
        } else {
            TRY(c.exec(fmt::format("ALTER TABLE {} RENAME TO {};", table, backup)));
            TRY(c.exec(create_sql));
            TRY(c.exec(copy_sql));
            TRY(c.exec(fmt::format("DROP TABLE {};", backup)));
        }
    } else {
        TRY(c.exec(create_sql));
        if (backup_present) {
            TRY(c.exec(copy_sql));
            TRY(c.exec(fmt::format("DROP TABLE {};", backup)));
        }
    }
    if (!after_sql.empty()) TRY(c.exec(after_sql));
    return {};
}

Status backfill_artifacts(Connection& c, const fs::path& root) {
    struct Row {
        int64_t id;
        std::string rel_path, hash;
        int64_t has_thumb;
    };
    std::vector<Row> rows;
    {
        auto s = c.prepare(
            "SELECT id, rel_path, hash, has_thumb FROM photos WHERE id NOT IN (SELECT photo_id FROM artifacts)");
        if (!s) return fail(std::move(s.error()));
        for (;;) {
            auto r = s->step();
            if (!r) return fail(std::move(r.error()));
            if (!*r) break;
            rows.push_back({s->column_int(0), s->column_text(1), s->column_text(2), s->column_int(3)});
        }
    }
    auto orig = c.prepare("INSERT OR IGNORE INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1,'original_copy',?2,?3)");
    if (!orig) return fail(std::move(orig.error()));
    // No thumbnail is recorded: a file at the content's thumbnail name is not the photo's
    // thumbnail because of its name (another program's file, or a link, may stand there), and
    // nothing recorded what the old version wrote there. Such a photo counts among those whose
    // thumbnail is missing, and the rebuild makes it one of its own, recorded with its content.
    for (const auto& row : rows) {
        std::error_code ec;
        if (!row.rel_path.empty()) {
            auto size = fs::file_size(root / row.rel_path, ec);
            if (!ec) {
                orig->reset();
                orig->bind(1, row.id).bind(2, row.rel_path).bind(3, static_cast<int64_t>(size));
                TRY(orig->run());
            }
        }
    }
    return {};
}

Status recount_dup_groups(Connection& c) {
    return c.exec(fmt::format(
        "UPDATE dup_groups SET member_count = a.c, wasted = a.w FROM (SELECT group_id, COUNT(*) AS c, {} AS w "
        "FROM dup_members GROUP BY group_id) AS a WHERE a.group_id = dup_groups.id;\n"
        "UPDATE dup_groups SET member_count = 0, wasted = 0 WHERE id NOT IN (SELECT DISTINCT group_id FROM dup_members);",
        kWastedBytesExpr));
}

Status run_migrations_until(Connection& c, const fs::path& root, int64_t last) {
    TRY(c.exec("CREATE TABLE IF NOT EXISTS schema_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
    if (schema_version(c) >= last) return {};
    for (const auto& [n, fn] : steps()) {
        if (n > last) break;
        if (schema_version(c) >= n) continue;
        TRY(run_step(c, root, n, fn));
    }
    return {};
}

Status run_migrations(Connection& c, const fs::path& root) { return run_migrations_until(c, root, kSchemaVersion); }

}  // namespace catalog
