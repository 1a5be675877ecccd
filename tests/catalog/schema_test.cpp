// A new catalog must have exactly the documented shape. The expected tables, columns,
// indexes and triggers are written out here by hand, independently of the schema steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "support/catalog_creation.h"
#include "support/catalog_support.h"

namespace catalog_schema_test {

using namespace catalog_test;

// Splits at any run of whitespace: "key value" gives {"key", "value"}, and an empty string gives
// an empty list. Long lists in this file are written as adjacent string literals, which the
// language joins with nothing between them, so each piece but the last must end in a space or two
// names would run together.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream ss(list);
    std::string w;
    while (ss >> w) out.push_back(w);
    return out;
}

// Maps a table's name to its columns in their stored order. A schema step that adds, drops or
// reorders a column has to be matched here by hand. The map silently keeps only one of two entries
// with the same name, which the fixed table count in the first test would bring to light.
const std::map<std::string, std::string>& expected_tables() {
    // Built on the first call and kept for the whole run, so the reference returned stays valid
    // and later calls cost nothing.
    static const std::map<std::string, std::string> t = {
        {"schema_meta", "key value"},
        {"working_copy_decisions", "photo_id plan rule rule_number measured_ms disk_pressure why decided_at"},
        {"photos",
         "id hash size taken_at year month rel_path original_name source_path is_video has_thumb batch_id "
         "imported_at phash folder_id raw_linked original_abs_path width height meme_score meme_reasons gps_lat "
         "gps_lon camera_make camera_model lens_model focal_len focal_len_35 f_number exposure_time exposure_label "
         "iso flash_fired orientation gps_alt tz_offset_min subsec_ms software artist copyright color_space "
         "bit_depth meta_json rating keywords label title description not_a_meme meme_routed_at meme_home_rel "
         "meme_archived_at meme_routable routed_kind sort_verdict quality_auto_tier quality_user_tier "
         "quality_user_tier_at fullcopy_state has_embedded_original content_hash phash_orientations camera_read_hash"},
        {"duplicates",
         "id hash size original_name source_path archive_path matched_photo_id batch_id archived_at raw_linked"},
        {"batches",
         "id sources status total new_count dup_count error_count errors_json started_at finished_at size_bytes "
         "archived error_summary_json declined_count transfer_mode lightroom_json"},
        {"folders", "id path norm_path first_import_at last_import_at"},
        {"artifacts", "id photo_id tier rel_path bytes created_at last_used_at gen_quality xmp_fp gen_long_edge content_hash"},
        {"review_queue",
         "id held_rel_path hash phash size original_name source_path folder_id match_photo_id likeness taken_at "
         "year month queued_at raw_linked width height gps_lat gps_lon camera_make camera_model lens_model "
         "focal_len focal_len_35 f_number exposure_time exposure_label iso flash_fired orientation gps_alt "
         "tz_offset_min subsec_ms software artist copyright color_space bit_depth meta_json keywords label title "
         "description"},
        {"counters", "key value"},
        {"video_meta", "photo_id duration_ms width height codec poster_state detail scanned_at"},
        {"stat_imports", "id batch_id kind source files bytes secs outcome at day"},
        {"stat_library", "bucket files bytes measured_at"},
        {"originals_files", "photo_id hash bytes vault_path verified_at content_hash sidecar_path sidecar_bytes sidecar_hash sidecar_token sidecar_identity proven_identity"},
        {"jobs", "id kind state params_json progress_json checkpoint error added_at started_at finished_at"},
        {"undo_journal",
         "id action source_job_id summary started_at finished_at state restore_job_id created_at plan_id"},
        {"undo_items",
         "id journal_id seq row_json file_real_path file_bytes recycle_mode quarantine_dir quarantine_name "
         "restored restore_error restored_new_id file_hash trash_dir trash_name sent_back_at"},
        {"photo_events", "id photo_id hash kind from_path to_path reason job_id batch_id ref_table ref_id at"},
        {"quarantine_fence", "id plan_id folder status items bytes opened_at closed_at"},
        {"import_queue",
         "id path folder_id state total processed new_count exact_dup_count review_count error_count checkpoint "
         "errors_json added_at started_at finished_at error_summary_json total_bytes raw_count raw_bytes "
         "nonraw_count nonraw_bytes likely_screenshot_count likely_screenshot_bytes video_count video_bytes "
         "other_count other_bytes transfer_mode norm_path"},
        {"archive_queue",
         "id path kind state total total_bytes processed new_count exact_dup_count review_count error_count "
         "checkpoint batch_id errors_json error_summary_json added_at started_at finished_at raw_count raw_bytes "
         "nonraw_count nonraw_bytes likely_screenshot_count likely_screenshot_bytes video_count video_bytes "
         "other_count other_bytes transfer_mode norm_path"},
        {"import_declined",
         "id run_id source_path reason matched_photo_id disposition harvested declined_at size hash"},
        {"dup_plans",
         "id job_id rule permanent phase generation observed_generation library_fp preflight_json bin_verdict "
         "bin_json created_at finished_at kind transfer_mode eta_json source_json companions_carried "
         "companions_staged companion_refusals originals_moved originals_kept"},
        {"dup_plan_dirs", "id plan_id rel_dir"},
        {"dup_plan_files",
         "id plan_id group_id member_id photo_id dup_id steward_photo_id role dir_id name bytes hash action "
         "refusal state attempts error acted_at category category_band fingerprint meta_plan_json "
         "has_embedded_original os_errno source_waiting"},
        {"dup_meta_scan", "id plan_id member_id steward_photo_id carries fields field_count scanned_at merged_at"},
        {"lr_catalogs", "id plan_id catalog_path catalog_version images_seen images_matched note"},
        {"lr_harvest",
         "id plan_id catalog_id lr_image_id path_key tail_key name_key facts_json xmp plan_file_id photo_id "
         "merged_at"},
        {"photo_lightroom", "photo_id catalog_path facts_json develop_json xmp import_plan_id brought_at"},
        {"photo_grid_tally", "facet k1 k2 day year month n"},
        {"photo_list_tally", "facet k1 k2 n"},
        {"photo_companions", "id photo_id kind source_key source_name path staged bytes hash seen_at"},
        {"dup_groups",
         "id kind key_hash threshold created_job_id resolved_at created_at note member_count wasted"},
        {"dup_members",
         "id group_id photo_id duplicate_id bytes width height format taken_at source_path likeness "
         "is_raw_linked kept"},
        {"triage_patterns",
         "id kind dims_relation format_relation bytes_bucket time_relation folder_relation group_count "
         "member_count reclaimable_bytes sample_group_ids scanned_at"},
        {"triage_scan_meta",
         "id state groups_total groups_scanned skipped_pairs skipped_edited skipped_incomplete started_at "
         "finished_at"},
        {"dup_corrections",
         "id decided_at resolution source held_hash held_name match_photo_id match_name pixel_gap aspect_delta "
         "held_raw match_raw held_format match_format filenames_related likeness"},
        {"low_info_hash_log", "phash occurrences first_logged_at last_logged_at"},
        {"meta_provenance", "id photo_id field value_text from_kind from_id from_name from_path merged_at"},
        {"albums", "id name created_at"},
        {"album_photos", "album_id photo_id added_at"},
        {"straighten_plans",
         "id root root_volume state layout depth files_seen files_planned bytes_planned pruned_dirs "
         "untouched_json scan_done scan_cursor created_at approved_at finished_at note"},
        {"straighten_dirs", "id plan_id rel_dir"},
        {"straighten_moves",
         "id plan_id src_dir_id src_name dest_dir_id dest_name category why size mtime_ns hash state attempts "
         "error companion_of moved_at"},
        {"restructure_runs",
         "id from_layout to_layout holding_rel state marked held placed restored failed bytes note started_at "
         "finished_at"},
        {"restructure_items", "id run_id photo_id name hash size origin_rel held_rel dest_rel state note"},
        {"photo_text",
         "photo_id text word_count line_count text_density engine lang truncated scanned_at coverage"},
        {"photo_orientation", "photo_id suggested_rotation confidence reviewed voted_at"},
        {"photo_rotation",
         "photo_id previous_orientation applied_orientation set_by unconfirmed changed_at"},
        {"photo_metadata", "photo_id grp key value"},
        {"photo_tag_scan", "photo_id model_id vocab_id found seen_fraction scanned_at"},
        {"photo_tag", "photo_id tag score state model_id suggested_at"},
        {"photo_content_unproven", "photo_id recorded_bytes"},
        {"intent_files", "id intent_id path bytes identity undo_item sent"},
        {"catalog_backups", "id name bytes hash made_at"},
        {"recycle_journals", "id journal file identity bytes hash made_at"},
        {"file_intents",
         "id kind photo_id from_path to_path token identity content_hash size state payload note created_at"},
        {"photo_passes", "photo_id code score reasons detected_at verdict decided_at filed_at"},
        {"pass_corrections",
         "id photo_id hash original_name guessed_kind chosen_kind score reasons move_threshold source decided_at"},
        {"photo_embedding", "photo_id model_id model_version dim dtype vec embedded_at"},
        {"photo_enhancement",
         "photo_id model_id model_version scale rel_path bytes src_width src_height out_width out_height "
         "source_sha created_at"},
        {"photo_sidecars", "id photo_id dup_id rel_path spelling bytes mtime_ns shared seen_at"},
        {"original_meta_writes",
         "id at run_id photo_id field value_text written_to reason target_path sidecar_path from_kind from_name "
         "from_path"},
        {"original_meta_backups",
         "id at run_id photo_id kind file_path backup_path before_hash before_bytes after_hash"},
        {"batch_write_backs", "batch_id run_id"},
        {"import_merged_fields", "batch_id photo_id field before_json after_json"},
        {"meme_candidates", "id job_id path bytes score reasons scanned_at hash"},
        {"meme_moves", "id batch action photo_id from_rel to_rel prev_state moved_at reversed_at"},
        {"sort_corrections",
         "id photo_id hash original_name guessed_kind chosen_kind score reasons move_threshold source decided_at "
         "forgotten"},
        {"learning_state", "key value"},
        {"training_events",
         "id domain content_hash chosen_category model_guess model_confidence ts region_features"},
        {"steward_lessons",
         "id chosen guess confidence score threshold signals evidence source day created_at text_density_band "
         "was_in_a_category_folder already_in_chosen was_in_unknown surface"},
        {"steward_outbox",
         "id batch_id sealed bytes lessons attempts last_error sealed_at last_try_at header"},
        {"steward_marks", "photo_id marked_day surface created_at"},
        {"steward_back_stack", "id kind photo_id batch name into_code into_display count created_at"},
        {"steward_stamps",
         "id stack_id photo_id prev_sort_verdict prev_not_a_meme prev_meme_routable correction_id lesson_id"},
        {"steward_meta", "key value"},
        {"categories",
         "code display folder disposition builtin enabled needs_full_copy auto_recycle auto_recycled "
         "auto_recycle_skipped auto_recycled_since_armed auto_recycle_skipped_since_armed"},
        {"category_ops",
         "id op code display to_code planned moved corrected failed batch state note planned_at finished_at"},
    };
    return t;
}

// Only indexes with a name of their own belong here. Those SQLite makes itself for PRIMARY KEY and
// UNIQUE are left out by the query that reads the catalog. Being a set, it ignores order, so a new
// index can be written anywhere in the list.
const std::set<std::string> kIndexes = {
    "idx_photos_hash", "idx_photos_taken", "idx_photos_ym", "idx_photos_folder", "idx_photos_camera",
    "idx_photos_iso", "idx_photos_rating", "idx_photos_meme_routed", "idx_photos_routed_kind",
    "idx_photos_taken_photo", "idx_photos_taken_video", "idx_photos_ym_photo", "idx_photos_quality_auto_pending",
    "idx_photos_camera_taken", "idx_photos_lens", "idx_photos_lens_taken", "idx_photos_grid_tiles",
    "idx_photos_camera_tiles", "idx_photos_lens_tiles", "idx_photos_make_taken", "idx_photo_list_tally_key",
    "idx_photos_source_lower", "idx_dup_hash", "idx_dup_matched", "idx_dup_source_lower", "idx_artifacts_photo",
    "idx_artifacts_tier", "idx_artifacts_tier_lru", "idx_artifacts_tile", "idx_review_folder", "idx_review_hash",
    "idx_review_source_lower", "idx_review_phash", "idx_video_meta_poster", "idx_stat_imports_day",
    "idx_originals_files_hash", "idx_undo_journal_state", "idx_undo_items_journal", "idx_photo_events_photo",
    "idx_photo_events_hash", "idx_photo_events_batch", "idx_archive_queue_state", "idx_import_declined_run",
    "idx_import_declined_source_lower", "idx_dup_plans_open", "idx_dup_plan_files_live", "idx_dup_plan_files_group",
    "idx_dup_plan_files_steward", "idx_dup_plan_files_role", "idx_dup_meta_scan_todo", "idx_lr_harvest_name",
    "idx_lr_harvest_planfile", "idx_lr_harvest_catalog", "idx_photo_companions_photo",
    "idx_photo_companions_source", "idx_groups_open", "idx_groups_wasted", "idx_groups_sweep", "idx_members_group",
    "idx_members_photo", "idx_dup_corrections_resolution", "idx_meta_prov_photo", "idx_album_photos_photo",
    "idx_straighten_pending", "idx_straighten_plan_state", "idx_straighten_companion", "idx_restructure_items_run",
    "idx_photo_text_has_words", "idx_photo_text_density", "idx_photo_orientation_pending",
    "idx_photo_rotation_unconfirmed", "idx_photo_rotation_changed", "idx_photo_metadata_key", "idx_photo_tag_tag",
    "idx_photo_tag_pending", "idx_photo_passes_pending", "idx_pass_corrections_subject",
    "idx_photo_embedding_model", "idx_photo_enhancement_model", "idx_photo_sidecars_photo",
    "idx_original_meta_writes_photo", "idx_original_meta_backups_run", "idx_meme_moves_batch",
    "idx_sort_corrections_hash", "idx_sort_corrections_chosen", "idx_sort_corrections_subject",
    "idx_training_events_domain", "idx_training_events_hash", "idx_steward_outbox_error",
    "idx_steward_stamps_stack", "idx_wc_decisions_rule", "idx_photos_source", "idx_review_source",
    "idx_dup_source", "idx_import_declined_source", "idx_import_queue_norm_path", "idx_archive_queue_norm_path",
    "idx_file_intents_photo", "idx_file_intents_archive_entry", "idx_file_intents_kind", "idx_intent_files_intent", "idx_intent_files_sent",
};

// Names only; what a trigger does is not checked against this list. SQLite drops a table's
// triggers along with the table, so a step that rebuilds a table and forgets to make them again
// shows up as a name missing here.
const std::set<std::string> kTriggers = {
    "trg_dup_members_ai", "trg_dup_members_ad", "trg_dup_members_au", "trg_photo_metadata_gc",
    "trg_photo_embedding_gc", "trg_photo_enhancement_gc", "trg_photo_passes_gc",
    "photos_grid_tally_ai", "photos_grid_tally_ad", "photos_grid_tally_au",
    "photos_list_tally_ai", "photos_list_tally_ad", "photos_list_tally_au",
};

TEST(CatalogSchema, FreshCatalogHasExactlyTheDocumentedTablesAndColumns) {
    // It works for as long as it lives, so it has to be declared before the first catalog is
    // opened and stay in scope until the last one is.
    const testing_support::SchemaStepsFromEmpty from_empty;  // what the schema steps make, run here
    testing_support::TempDir dir;
    auto root = dir / "Library";  // not there yet: the open makes it
    auto c = open_current(root);
    EXPECT_TRUE(std::filesystem::exists(root / ".orrerium" / "catalog.db"));
    // The version is stored as text, hence the comparison with a string. It rises with the schema
    // steps, so adding one means changing this number together with the lists above.
    EXPECT_EQ(text(c, "SELECT value FROM schema_meta WHERE key='schema_version'"), "123");

    // SQLite makes sqlite_sequence itself once a table uses AUTOINCREMENT, so it is no part of the
    // documented shape.
    auto tables = strings(c, "SELECT name FROM sqlite_master WHERE type='table' AND name <> 'sqlite_sequence'");
    std::set<std::string> got(tables.begin(), tables.end());
    std::set<std::string> want;
    for (const auto& [name, cols] : expected_tables()) want.insert(name);
    // Comparing whole sets catches both a table that is missing and one that nobody wrote down.
    // The column check further down only goes through the expected names and would not notice an
    // extra table.
    EXPECT_EQ(got, want);
    // Checks the handwritten list itself: an entry lost or added there fails here even when the
    // catalog happens to agree with it.
    EXPECT_EQ(want.size(), 78u);
    // Both sides are ordered lists, so a column in the wrong place fails as much as a missing one.
    // The table's name is printed because one loop covers them all.
    for (const auto& [name, cols] : expected_tables()) EXPECT_EQ(columns(c, name), split(cols)) << name;

    // The indexes SQLite makes for PRIMARY KEY and UNIQUE are named sqlite_autoindex and so on;
    // they follow from the table definitions and are left out.
    auto idx = strings(c, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_autoindex%'");
    EXPECT_EQ(std::set<std::string>(idx.begin(), idx.end()), kIndexes);
    auto trg = strings(c, "SELECT name FROM sqlite_master WHERE type='trigger'");
    EXPECT_EQ(std::set<std::string>(trg.begin(), trg.end()), kTriggers);
}

TEST(CatalogSchema, DeclaredTypesDefaultsAndKeysOfKeyColumns) {
    const testing_support::SchemaStepsFromEmpty from_empty;  // what the schema steps make, run here
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    struct Case {
        const char* table;
        const char* column;
        const char* type;
        // The constraint as declared, not whether NULL can really be stored: photos.id is 0 here,
        // although an INTEGER PRIMARY KEY never holds NULL.
        int notnull;
        // A text default keeps its SQL quotes, so an empty JSON list is '[]' with the quotes
        // included. A column declared DEFAULT NULL reports the word NULL, as batches.transfer_mode
        // does, while one with no default at all, such as stat_imports.secs, gives "".
        const char* dflt;  // as PRAGMA table_info reports it; "" = none
        // The column's place within the primary key, counted from 1, or 0 outside it. It is not
        // the place in the table: photo_metadata.key is the third column but the second part of
        // the key, so it is 2.
        int pk;
    };
    const Case cases[] = {
        {"photos", "id", "INTEGER", 0, "", 1},
        {"photos", "imported_at", "TEXT", 1, "datetime('now','localtime')", 0},
        {"photos", "rating", "INTEGER", 1, "0", 0},
        {"photos", "has_embedded_original", "INTEGER", 1, "0", 0},
        {"batches", "errors_json", "TEXT", 1, "'[]'", 0},
        {"batches", "transfer_mode", "TEXT", 0, "NULL", 0},
        {"jobs", "state", "TEXT", 1, "'queued'", 0},
        {"jobs", "params_json", "TEXT", 1, "'{}'", 0},
        {"undo_journal", "started_at", "INTEGER", 1, "", 0},
        {"undo_journal", "summary", "TEXT", 1, "", 0},
        {"dup_members", "likeness", "INTEGER", 1, "100", 0},
        {"dup_meta_scan", "carries", "INTEGER", 1, "-1", 0},
        {"stat_imports", "day", "TEXT", 1, "date('now','localtime')", 0},
        {"stat_imports", "secs", "REAL", 0, "", 0},
        {"photo_embedding", "dtype", "TEXT", 1, "'f32le'", 0},
        {"photo_embedding", "vec", "BLOB", 1, "", 0},
        {"photo_text", "coverage", "REAL", 1, "0", 0},
        {"steward_marks", "surface", "TEXT", 1, "'sort_the_others'", 0},
        {"sort_corrections", "source", "TEXT", 1, "'unsure_editor'", 0},
        {"categories", "code", "TEXT", 0, "", 1},
        {"album_photos", "photo_id", "INTEGER", 1, "", 2},
        {"photo_metadata", "key", "TEXT", 1, "", 2},
        {"import_queue", "transfer_mode", "TEXT", 0, "NULL", 0},
    };
    for (const auto& k : cases) {
        auto s = c.prepare("SELECT type, \"notnull\", COALESCE(dflt_value,''), pk FROM pragma_table_info(?1) WHERE name=?2");
        ASSERT_TRUE(s);
        s->bind(1, k.table).bind(2, k.column);
        auto r = s->step();
        // No row means the table or the column does not exist. The test stops there, since the
        // reads below need a current row. Note that columns are read from 0, while parameters are
        // bound from 1.
        ASSERT_TRUE(r && *r) << k.table << "." << k.column;
        EXPECT_EQ(s->column_text(0), k.type) << k.table << "." << k.column;
        EXPECT_EQ(s->column_int(1), k.notnull) << k.table << "." << k.column;
        EXPECT_EQ(s->column_text(2), k.dflt) << k.table << "." << k.column;
        EXPECT_EQ(s->column_int(3), k.pk) << k.table << "." << k.column;
    }
    // Keys that never hand an id out twice.
    for (auto t : {"photos", "photo_events", "import_queue", "archive_queue", "dup_plans", "albums", "review_queue",
                   "duplicates", "meme_candidates"})
        EXPECT_NE(text(c, std::string("SELECT sql FROM sqlite_master WHERE name='") + t + "'").find("AUTOINCREMENT"),
                  std::string::npos)
            << t;
    // The jobs table is pinned as the opposite case. Without AUTOINCREMENT SQLite picks the
    // highest id present plus one, so after jobs 1, 2 and 3, deleting 3 lets the next job be 3
    // again. Nothing may take a job id as unique for all time.
    EXPECT_EQ(text(c, "SELECT sql FROM sqlite_master WHERE name='jobs'").find("AUTOINCREMENT"), std::string::npos);
}

// Every catalog carries an id of its own, made once: kept when the catalog is opened again or
// upgraded, and different from any other catalog's, so a folder is known for the vault it is
// by its catalog, whatever path leads to it.
TEST(CatalogSchema, EachCatalogKeepsAVaultIdOfItsOwn) {
    const testing_support::SchemaStepsFromEmpty from_empty;  // what the schema steps make, run here
    testing_support::TempDir dir;
    // Declared outside the block below so that the id outlives the connection it was read from;
    // the second opening then has to find it in the file.
    std::string first;
    {
        auto c = open_current(dir / "One");
        first = text(c, "SELECT value FROM schema_meta WHERE key='vault_id'");
    }
    EXPECT_EQ(first.size(), 32u) << first;
    // find_first_not_of gives npos when no character falls outside the set, so this holds only for
    // lowercase hexadecimal digits; a capital A or a dash would fail it.
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    auto again = open_current(dir / "One");
    EXPECT_EQ(text(again, "SELECT value FROM schema_meta WHERE key='vault_id'"), first);
    auto other = open_current(dir / "Two");
    EXPECT_NE(text(other, "SELECT value FROM schema_meta WHERE key='vault_id'"), first);
    // A catalog of an older version gets its id as it is brought up to date.
    auto old = open_at(dir / "Three", 104);
    // Proves that a catalog stopped at version 104 really has no id yet. Without this, the last
    // check would pass even if the upgrade added nothing.
    EXPECT_EQ(scalar(old, "SELECT COUNT(*) FROM schema_meta WHERE key='vault_id'"), 0);
    // Assigning an empty connection closes the old one, so the upgrade below does not have to
    // share the catalog with it.
    old = catalog::Connection();
    auto upgraded = open_current(dir / "Three");
    EXPECT_EQ(text(upgraded, "SELECT value FROM schema_meta WHERE key='vault_id'").size(), 32u);
}

// The quoted values of the CHECK list that follows `column IN (` in a stored CREATE text.
std::vector<std::string> check_list(const std::string& sql, const std::string& column) {
    // Given "kind IN ('a','b')" and the column "kind", the result is {"a", "b"}, in the order
    // written.
    std::vector<std::string> out;
    // This is a plain text search for the first match, with IN in capitals and single spaces. It
    // would also stop at a longer column name that ends the same way, such as chosen_kind for
    // kind, if that came earlier in the statement.
    auto at = sql.find(column + " IN (");
    // A list that is not found comes back empty, so a caller that expects values fails instead of
    // passing unnoticed.
    if (at == std::string::npos) return out;
    // The first closing parenthesis ends the list, so this works only while no value contains one.
    auto end = sql.find(')', at);
    // q stands on an opening quote at the start of each round. The bound at end keeps quoted
    // defaults and lists of later columns out of the result.
    for (auto q = sql.find('\'', at); q != std::string::npos && q < end; q = sql.find('\'', q + 1)) {
        auto close = sql.find('\'', q + 1);
        out.push_back(sql.substr(q + 1, close - q - 1));
        // Moves on to the closing quote so that the next search, from q + 1, finds the next
        // opening one. Without it the closing quote of 'a' would be taken for an opening one, and
        // the comma between two values would be returned as a value.
        q = close;
    }
    return out;
}

TEST(CatalogSchema, JobKindsAndUndoActionsInTheirOrder) {
    const testing_support::SchemaStepsFromEmpty from_empty;  // what the schema steps make, run here
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    // The lists are compared in order, so moving a value fails just as leaving one out does. A
    // CHECK makes SQLite refuse a row whose value is not listed, so code that stores a new kind of
    // job needs the schema to accept it first.
    EXPECT_EQ(check_list(text(c, "SELECT sql FROM sqlite_master WHERE name='jobs'"), "kind"),
              split("backfill rescan meme_scan mass_recycle apply_keep_review undo_restore export raw_vault_move "
                    "resolve_pairs merge_dup_meta thumb_regen triage_scan meme_rescan ocr_scan video_folder_move "
                    "catalog_export relocate library_restructure duplicate_move archive_straighten semantic_index "
                    "enhance pass_scan auto_tag steward_share dup_plan import_plan postprocess correct_rotation "
                    "export_convert"));
    // What can be undone has a list apart from the job kinds. Some names stand in both, such as
    // merge_dup_meta and dup_plan, but others in only one: delete_photo is an undo action and no
    // job kind, so a new name may have to go into both.
    EXPECT_EQ(check_list(text(c, "SELECT sql FROM sqlite_master WHERE name='undo_journal'"), "action"),
              split("delete_photo delete_folder delete_import empty_archive apply_keep apply_keep_review "
                    "resolve_group recycle_memes recycle_meme_files resolve_pairs merge_dup_meta triage_apply "
                    "library_restructure keep_only_best recycle_all_duplicates duplicate_move archive_straighten "
                    "auto_recycle_import sweep_duplicates dup_plan scope_refile"));
    // One column carries the decisions on duplicates, the outcomes of an import and the work done
    // after it, so a value added for one of these widens what the table accepts for all.
    EXPECT_EQ(check_list(text(c, "SELECT sql FROM sqlite_master WHERE name='dup_plan_files'"), "action"),
              split("undecided recycle permanent keep skip import_new import_replace decline_harvest decline_skip "
                    "hold_review ocr tags working_copy gps lightroom rotate"));
    EXPECT_EQ(check_list(text(c, "SELECT sql FROM sqlite_master WHERE name='artifacts'"), "tier"),
              split("original_copy hq daily thumb screen full enhanced"));
    EXPECT_EQ(check_list(text(c, "SELECT sql FROM sqlite_master WHERE name='meme_moves'"), "action"),
              split("route to_pictures archive route_screenshot route_unsure to_memes to_screenshots "
                    "to_boarding_passes to_tickets to_category"));
    // Values are separated by spaces in the expected text, which works because none of them
    // contains one.
    EXPECT_EQ(check_list(text(c, "SELECT sql FROM sqlite_master WHERE name='photo_events'"), "kind"),
              split("imported held duplicate routed refiled moved recycled restored copied purged"));
}

// Every table, index and trigger of a catalog, its settings and every row, less the vault id
// (each catalog makes its own).
std::vector<std::string> whole_catalog(catalog::Connection& c) {
    // SQLite stores no SQL text for the indexes it makes itself. Joining a NULL with || makes the
    // whole line NULL, so COALESCE is what keeps the type and name of such an index in the
    // comparison.
    std::vector<std::string> out =
        strings(c, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
    // These belong to the database file and stand in no table, so comparing rows alone would miss
    // a copy made with, say, another page size or text encoding.
    for (const char* setting : {"user_version", "application_id", "page_size", "auto_vacuum", "encoding"})
        out.push_back(std::string(setting) + "=" + text(c, std::string("PRAGMA ") + setting));
    // Unlike the shape test, this does not leave out sqlite_sequence, so the highest ids handed
    // out so far are compared too. A copy that lost them could hand out other ids than a stepped
    // catalog.
    for (const auto& table : strings(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
        auto s = c.prepare("SELECT * FROM \"" + table + "\"" + (table == "schema_meta" ? " WHERE key <> 'vault_id'" : ""));
        EXPECT_TRUE(s) << table;
        // The ASSERT macros of GoogleTest return without a value and cannot be used in a function
        // that returns one. The failure is recorded above, and the table is skipped so that the
        // null statement is not used.
        if (!s) continue;
        std::vector<std::string> rows;
        for (;;) {
            auto r = s->step();
            EXPECT_TRUE(r) << table;
            // Ends the loop both after the last row and on an error; the line above has already
            // recorded the error as a failure.
            if (!r || !*r) break;
            std::string row = table + ":";
            // A counter at zero becomes "counters:|photos_ever_added|0". The table's name in front
            // keeps equal rows of two tables apart, and NULL is written out as a word so that it
            // differs from an empty string.
            for (int i = 0; i < s->column_count(); ++i) row += "|" + s->column_opt_text(i).value_or("NULL");
            rows.push_back(std::move(row));
        }
        // A SELECT without ORDER BY promises no order, so the rows are sorted here. Two catalogs
        // with the same rows stored in another order count as equal, while repeated rows still
        // count each time.
        std::sort(rows.begin(), rows.end());
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

// A new library in the tests starts from a copy of the catalog made once per build
// (support/catalog_creation.h), not from every schema step run on an empty file: the copy is
// that file to the row, and each copy has a vault id of its own.
TEST(CatalogSchema, ANewLibraryInTheTestsHasTheCatalogTheStepsMake) {
    testing_support::TempDir dir;
    // Kept outside the block because the stepped catalog's connection and the switch to running
    // the steps both end with it; only this text is carried over.
    std::vector<std::string> made;
    {
        // Limited to this block on purpose: once it is gone, the openings below start from the
        // prepared copy. If it lived to the end of the test, two stepped catalogs would be
        // compared and the copy never looked at.
        const testing_support::SchemaStepsFromEmpty from_empty;
        auto c = open_current(dir / "Stepped");
        made = whole_catalog(c);
    }
    auto copied = open_current(dir / "Copied");
    // Comparing lists line by line means the first difference printed names the table, index,
    // setting or row that went wrong.
    EXPECT_EQ(whole_catalog(copied), made);
    auto other = open_current(dir / "Other");
    // whole_catalog leaves the vault id out, so it is checked here separately. A plain file copy
    // would give every library the same id; two copies with different ids show that each was given
    // a new one.
    const std::string id = text(copied, "SELECT value FROM schema_meta WHERE key='vault_id'");
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_NE(text(other, "SELECT value FROM schema_meta WHERE key='vault_id'"), id);
}

TEST(CatalogSchema, SeedsCountersAndBuiltInCategories) {
    const testing_support::SchemaStepsFromEmpty from_empty;  // what the schema steps make, run here
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    // Every counter has to be there from the start with the value 0. ORDER BY key makes the result
    // alphabetical, whatever order the rows were inserted in.
    EXPECT_EQ(strings(c, "SELECT key || '=' || value FROM counters ORDER BY key"),
              (std::vector<std::string>{"bytes_ever_reclaimed=0", "duplicates_ever_removed=0", "files_ever_recycled=0",
                                        "imports_ever_run=0", "photos_ever_added=0", "undos_ever_run=0"}));
    // Ordering by rowid gives the order in which the rows were inserted, so that order is fixed
    // here as well. A NULL in one column would turn the whole line into NULL, so the test also
    // shows that each of these columns is filled; the empty folder of raw and non_raw appears as
    // two bars in a row. The last three digits are builtin, enabled and needs_full_copy: anime
    // ends in 1|0|0, so it is built in but switched off, and only others ends in 1|1|1.
    EXPECT_EQ(strings(c, "SELECT code||'|'||display||'|'||folder||'|'||disposition||'|'||builtin||'|'||enabled||'|'||"
                         "needs_full_copy FROM categories ORDER BY rowid"),
              (std::vector<std::string>{
                  "memes|Memes|Memes|move|1|1|0", "screenshots|Screenshots|Screenshots|move|1|1|0",
                  "unsure|Unsure|Unsure|move|1|1|0", "unknown|Unknown|Unknown|move|1|1|0",
                  "anime|Anime & Animated|Anime & Animated|move|1|0|0", "others|Photographs|Photographs|keep|1|1|1",
                  "raw|RAW files||keep|1|1|0", "non_raw|Non-RAW files||keep|1|1|0",
                  "boarding_passes|Boarding passes|Boarding Passes|move|1|1|0", "tickets|Tickets|Tickets|move|1|0|0"}));
}

}  // namespace
