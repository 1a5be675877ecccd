// Catalogs made by older versions: each is built at its old schema version and then opened
// by the current program, which must upgrade it step by step without losing a row.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/catalog_support.h"
#include "catalog/schema_text.h"

namespace catalog_upgrade_test {

using namespace catalog_test;
namespace fs = std::filesystem;

// Creates the parent folders first, since a stream does not make them. Binary mode keeps the
// length equal to bytes.size() on each platform, which matters where a test compares recorded byte
// counts.
void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The ids 3 and 10 leave gaps, so a rebuild that numbered the rows afresh would be noticed. The
// second row has NULL times and the first a NULL error, so both filled and empty columns have to
// survive the copy.
constexpr const char* kOldJobs =
    "INSERT INTO jobs(id, kind, state, params_json, progress_json, checkpoint, error, added_at, started_at, "
    "finished_at) VALUES "
    "(3, 'backfill', 'done', '{\"a\":1}', '{\"d\":5}', 7, NULL, '2021-01-01 10:00:00', '2021-01-01 10:00:01', "
    "'2021-01-01 10:05:00'),"
    "(10, 'mass_recycle', 'paused', '{}', '{}', 42, 'stopped', '2021-02-01 09:00:00', NULL, NULL);";

// What job_rows must return for kOldJobs, ordered by id. A NULL shows as nothing between two bars:
// job 10 was never started or finished, so its line ends in "||".
const std::vector<std::string> kOldJobRows = {
    "3|backfill|done|{\"a\":1}|{\"d\":5}|7||2021-01-01 10:00:00|2021-01-01 10:00:01|2021-01-01 10:05:00",
    "10|mass_recycle|paused|{}|{}|42|stopped|2021-02-01 09:00:00||"};

// Joins each job into one string so that a whole table can be compared at once. The nullable
// columns need COALESCE, because in SQL joining a NULL with || makes the whole string NULL.
std::vector<std::string> job_rows(catalog::Connection& c) {
    return strings(c,
                   "SELECT id||'|'||kind||'|'||state||'|'||params_json||'|'||progress_json||'|'||checkpoint||'|'||"
                   "COALESCE(error,'')||'|'||added_at||'|'||COALESCE(started_at,'')||'|'||COALESCE(finished_at,'') "
                   "FROM jobs ORDER BY id");
}

TEST(CatalogUpgrade, VersionFiveJobsAreRebuiltKeepingEveryRowAndId) {
    testing_support::TempDir dir;
    {
        // The block closes this connection before the catalog is opened again below. The other
        // tests here use the same pattern: build the old state in a block, leave it, then reopen
        // to upgrade.
        auto c = open_at(dir.path(), 5);
        EXPECT_EQ(catalog::schema_version(c), 5);
        exec(c, kOldJobs);
        // Proves that the old table really refuses a newer kind, so that its acceptance after the
        // upgrade means something.
        EXPECT_FALSE(c.exec("INSERT INTO jobs(kind) VALUES ('apply_keep_review')"));
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(job_rows(c), kOldJobRows);
    // These kinds were added by different steps, so together they show that the later rebuilds of
    // the table kept what the earlier ones had allowed.
    for (auto kind : {"apply_keep_review", "steward_share", "correct_rotation", "export_convert"})
        EXPECT_TRUE(c.exec(std::string("INSERT INTO jobs(kind) VALUES ('") + kind + "')")) << kind;
    // Looks for a backup left by any of the rebuilds on the way, not just jobs_v5.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'jobs_v%'"), 0);
}

// The three ways a rebuild of step 6 can have been interrupted, each finished on the next open.
TEST(CatalogUpgrade, LeftoverBackupOfAnInterruptedJobsRebuildIsFinished) {
    struct Case {
        const char* name;
        bool new_table;       // the new `jobs` already exists
        bool new_table_rows;  // … and already holds rows
        std::vector<std::string> want;
    };
    // The first two cases must copy the rows back from the backup. In the third the new table
    // already holds a row, so the copy counts as done and the backup is dropped unread: the result
    // is the single rescan job, with neither job 3 nor job 10 added.
    const Case cases[] = {
        {"stopped after the rename", false, false, kOldJobRows},
        {"stopped after the create", true, false, kOldJobRows},
        {"stopped before the drop", true, true, {"1|rescan|done|{}|{}|0||2022-01-01 00:00:00||"}},
    };
    for (const auto& k : cases) {
        testing_support::TempDir dir;
        {
            auto c = open_at(dir.path(), 5);
            exec(c, kOldJobs);
            // From here on the steps of the rebuild are played by hand up to the chosen stopping
            // point, while the recorded version stays at 5. The next open therefore enters step 6
            // again and finds the leftovers.
            exec(c, "ALTER TABLE jobs RENAME TO jobs_v5");
            if (k.new_table) exec(c, catalog::schema_text::kJobs6);
            if (k.new_table_rows)
                exec(c, "INSERT INTO jobs(id, kind, state, added_at) VALUES (1, 'rescan', 'done', '2022-01-01 00:00:00')");
        }
        auto c = open_current(dir.path());
        EXPECT_EQ(job_rows(c), k.want) << k.name;
        EXPECT_FALSE(*catalog::table_exists(c, "jobs_v5")) << k.name;
    }
}

// A step has to take effect as a whole or not at all. The test makes step 6 fail, checks that
// version, rows and table definition are the old ones, then removes the obstacle and expects the
// upgrade to go through.
TEST(CatalogUpgrade, AFailingStepLeavesTheCatalogAtThePreviousVersion) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 5);
        exec(c, kOldJobs);
        // Something named like the backup that is not a table blocks the rename of step 6.
        exec(c, "CREATE VIEW jobs_v5 AS SELECT 1");
    }
    // Calls create_catalog directly because the failure itself is wanted here, with an error that
    // names the object in the way.
    auto failed = catalog::create_catalog(dir.path());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("jobs_v5"), std::string::npos) << failed.error();
    {
        // Opening at version 5 asks for no further step, so the state that the failed upgrade left
        // can be looked at unchanged.
        auto c = open_at(dir.path(), 5);
        EXPECT_EQ(catalog::schema_version(c), 5);
        EXPECT_EQ(job_rows(c), kOldJobRows);
        // The stored definition must not mention a kind that step 6 brings; otherwise the new
        // table would have stayed behind under the old version number.
        EXPECT_EQ(text(c, "SELECT sql FROM sqlite_master WHERE name='jobs'").find("apply_keep_review"),
                  std::string::npos);
        exec(c, "DROP VIEW jobs_v5");
    }
    auto c = open_current(dir.path());  // the next open tries the step again
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    EXPECT_EQ(job_rows(c), kOldJobRows);
}

// Step 2 derives folder rows from the directory part of source_path and artifact rows from the
// library files that exist. The four photos cover a shared folder, a source without a directory, a
// NULL source and an empty rel_path.
TEST(CatalogUpgrade, StepTwoBackfillsFoldersAndArtifacts) {
    testing_support::TempDir dir;
    const auto root = dir.path();
    const std::string hash_a = "ab12cd", hash_b = "ef34aa";
    write_file(root / "2020/01/a.jpg", "AAAA");
    // A file at a.jpg's thumbnail name, which nothing recorded the old version writing.
    write_file(root / ".orrerium/thumbs/ab/ab12cd.jpg", "tt");
    // b.jpg's library file exists; its thumbnail was never written. c.jpg has no file at all.
    write_file(root / "2020/01/b.jpg", "BBBBBB");
    {
        auto c = open_at(root, 1);
        EXPECT_EQ(catalog::schema_version(c), 1);
        // has_thumb is 1 for the first three photos, but no thumbnail row may come from that flag:
        // one of them has a file under the expected name and the other two have none.
        exec(c,
             "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, has_thumb) "
             "VALUES (1, 'ab12cd', 4, '2020-01-01 00:00:00', 2020, 1, '2020/01/a.jpg', 'a.jpg', '/cards/DCIM/a.jpg', 1),"
             "(2, 'ef34aa', 6, '2020-01-01 00:00:00', 2020, 1, '2020/01/b.jpg', 'b.jpg', '/cards/DCIM/b.jpg', 1),"
             "(3, 'cc', 1, '2020-01-01 00:00:00', 2020, 1, '2020/01/c.jpg', 'c.jpg', 'c.jpg', 1),"
             "(4, 'dd', 1, '2020-01-01 00:00:00', 2020, 1, '', 'd.jpg', NULL, 0)");
    }
    // Stops at version 2, so the checks see what step 2 wrote before later steps work on the same
    // tables.
    auto c = open_at(root, 2);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM folders"), 1);
    EXPECT_EQ(text(c, "SELECT path FROM folders"), "/cards/DCIM");
    // Photos 1 and 2 came from /cards/DCIM and share folder 1. "c.jpg" has no directory part and
    // photo 4 has no source, so both keep a NULL folder_id.
    EXPECT_EQ(strings(c, "SELECT id||':'||COALESCE(folder_id,'null') FROM photos ORDER BY id"),
              (std::vector<std::string>{"1:1", "2:1", "3:null", "4:null"}));
    // Each photo's own file is recorded; the file at a thumbnail's name is not taken for the
    // photo's thumbnail by its name, and stays as it is.
    EXPECT_EQ(strings(c, "SELECT photo_id||'|'||tier||'|'||rel_path||'|'||bytes FROM artifacts ORDER BY photo_id, tier"),
              (std::vector<std::string>{"1|original_copy|2020/01/a.jpg|4", "2|original_copy|2020/01/b.jpg|6"}));
    EXPECT_TRUE(fs::exists(root / ".orrerium/thumbs/ab/ab12cd.jpg"));
    (void)hash_a;
    (void)hash_b;
}

// A reused id would attach what still refers to a deleted photo to a new, unrelated one. The
// upgrade must therefore start the id counter at the highest id known anywhere, not at the highest
// photo left.
TEST(CatalogUpgrade, StepEightNeverHandsOutTheIdOfADeletedPhoto) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 7);
        for (int i = 1; i <= 5; ++i)
            exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (" +
                        std::to_string(i) + ", 'h', 1, 't', 2020, 1, 'r', 'n')");
        // Photo 5 was deleted, but its thumbnail row still names it.
        exec(c, "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (5, 'thumb', 'x', 1)");
        exec(c, "DELETE FROM photos WHERE id IN (4, 5)");
    }
    auto c = open_current(dir.path());
    // The highest remaining photo is 3, but the artifact row still names 5, so the counter has to
    // be 5. The next insert then gets 6, and after 6 is deleted the one after it gets 7.
    EXPECT_EQ(scalar(c, "SELECT seq FROM sqlite_sequence WHERE name='photos'"), 5);
    exec(c, "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('h',1,'t',2020,1,'r','n')");
    EXPECT_EQ(c.last_insert_rowid(), 6);
    // After the upgrade a deleted newest photo's id is never reused either.
    exec(c, "DELETE FROM photos WHERE id=6");
    exec(c, "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('h',1,'t',2020,1,'r','n')");
    EXPECT_EQ(c.last_insert_rowid(), 7);
    // Photos 1, 2 and 3 from before the upgrade, plus 7.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photos"), 4);
}

// Runs that ended get one statistics row each, whether they succeeded, failed or brought no files.
// Batch 4 is still running and gets none.
TEST(CatalogUpgrade, StepThirtySixFillsImportStatisticsFromFinishedRuns) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 35);
        // The sources column is JSON inside SQL inside a C++ literal, so each backslash is escaped
        // twice: four here are two in the JSON and one in the decoded path, as in C:\DCIM\100.
        exec(c,
             "INSERT INTO batches(id, sources, status, new_count, size_bytes, started_at, finished_at) VALUES "
             "(1, '[\"C:\\\\DCIM\\\\100\"]', 'done', 12, 3000, '2021-03-04 10:11:12', '2021-03-04 10:20:00'),"
             "(2, '[\"/home/me/Trip.ZIP\"]', 'failed', 3, 99, '2021-03-05 08:00:00', '2021-03-05 08:01:00'),"
             "(3, '[\"/media/card\"]', 'done', 0, 0, '2021-03-06 07:00:00', '2021-03-06 07:00:30'),"
             "(4, '[\"/media/other\"]', 'running', 1, 1, '2021-03-07 07:00:00', NULL)");
    }
    auto c = open_current(dir.path());
    // The kind follows the extension without regard to case, so Trip.ZIP is an archive. "at" is
    // the start time and "day" its date. secs stays NULL although both times are known: batch 1
    // took 8 minutes 48 seconds, yet no duration is filled in.
    EXPECT_EQ(strings(c, "SELECT batch_id||'|'||kind||'|'||source||'|'||files||'|'||bytes||'|'||COALESCE(secs,'null')||'|'||"
                         "outcome||'|'||at||'|'||day FROM stat_imports ORDER BY batch_id"),
              (std::vector<std::string>{
                  "1|folder|C:\\DCIM\\100|12|3000|null|done|2021-03-04 10:11:12|2021-03-04",
                  "2|archive|/home/me/Trip.ZIP|3|99|null|failed|2021-03-05 08:00:00|2021-03-05",
                  "3|folder|/media/card|0|0|null|done|2021-03-06 07:00:00|2021-03-06"}));
    // Run again (a racing first open, or a version text that was lost), it counts no run twice.
    exec(c, "UPDATE schema_meta SET value='35' WHERE key='schema_version'");
    ASSERT_TRUE(catalog::run_migrations(c, dir.path()));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM stat_imports"), 3);
}

// A rebuild looks at the table's present form before it acts. If the new form is already there,
// the step must leave the table and its rows alone.
TEST(CatalogUpgrade, RebuildsThatFindTheirMarkerChangeNothing) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 28);
        // This meme_moves already has the step-29 form (a build that shipped it early).
        exec(c, "DROP TABLE meme_moves");
        exec(c, catalog::schema_text::kMemeMoves29);
        exec(c, "CREATE INDEX idx_meme_moves_batch ON meme_moves(batch, id)");
        exec(c, "INSERT INTO meme_moves(id, batch, action, photo_id, from_rel, to_rel) VALUES (7, 1, 'to_memes', 1, 'a', 'b')");
    }
    {
        auto c = open_at(dir.path(), 29);
        // Comparing the whole stored definition shows that the table has exactly the form of step
        // 29, and the next line that no backup of a rebuild remains.
        EXPECT_EQ(text(c, "SELECT sql FROM sqlite_master WHERE name='meme_moves'"), catalog::schema_text::kMemeMoves29);
        EXPECT_FALSE(*catalog::table_exists(c, "meme_moves_v28"));
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(strings(c, "SELECT id||action FROM meme_moves"), std::vector<std::string>{"7to_memes"});
    // The action to_category has to be accepted in the end, so keeping the early table must not
    // have cost the catalog what later code stores in it.
    EXPECT_TRUE(c.exec("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel) VALUES (2,'to_category',1,'a','b')"));
}

TEST(CatalogUpgrade, UndoJournalRebuildsKeepRowsAndIndexAndPlanIdComesLast) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 34);
        exec(c, "INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (4, 'apply_keep', 's', 100, 'restorable')");
    }
    auto c = open_current(dir.path());
    // The row was written without a plan, so plan_id must come out NULL and not as 0 or some other
    // number.
    EXPECT_EQ(strings(c, "SELECT id||action||state||COALESCE(plan_id,'null') FROM undo_journal"),
              std::vector<std::string>{"4apply_keeprestorablenull"});
    EXPECT_EQ(columns(c, "undo_journal").back(), "plan_id");
    // In SQLite an index stays with its table through a rename and goes when that table is
    // dropped. A rebuild by way of a backup therefore has to create it again on the new table,
    // which this checks.
    EXPECT_EQ(text(c, "SELECT tbl_name FROM sqlite_master WHERE name='idx_undo_journal_state'"), "undo_journal");
    EXPECT_TRUE(c.exec("INSERT INTO undo_journal(action, summary, started_at) VALUES ('dup_plan', '', 1)"));
}

// Step 28 would normally rebuild an existing journal. Without one it must create the table and
// index instead of failing on the missing source.
TEST(CatalogUpgrade, AMissingUndoJournalIsCreatedInTheStepsFormWithItsIndex) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 27);
        exec(c, "DROP TABLE undo_journal");
    }
    // Opening at exactly 28 keeps later steps away, so the stored text can be compared with
    // kUndoJournal28 itself.
    auto c = open_at(dir.path(), 28);
    EXPECT_EQ(text(c, "SELECT sql FROM sqlite_master WHERE name='undo_journal'"), catalog::schema_text::kUndoJournal28);
    EXPECT_EQ(text(c, "SELECT tbl_name FROM sqlite_master WHERE name='idx_undo_journal_state'"), "undo_journal");
}

TEST(CatalogUpgrade, StewardShareJobKindArrivesWithStepFiftyNine) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 58);
        EXPECT_FALSE(c.exec("INSERT INTO jobs(kind) VALUES ('steward_share')"));
    }
    auto c = open_at(dir.path(), 59);
    EXPECT_TRUE(c.exec("INSERT INTO jobs(kind) VALUES ('steward_share')"));
    // export_convert must still be refused at version 59. A step has to build the table as it was
    // at its own version, not with the newest list of kinds, or the steps between would not be
    // tested against the form they expect.
    EXPECT_FALSE(c.exec("INSERT INTO jobs(kind) VALUES ('export_convert')"));
}

// Step 46 renames the old default of the everyday category and fills a folder that is
// empty, and leaves whatever the user named themselves.
TEST(CatalogUpgrade, StepFortySixRenamesOnlyTheOldDefaultOfOthers) {
    // The first two fields are written into the category before step 46, the last two are what
    // must be read after it.
    struct Case {
        const char* display;
        const char* folder;
        const char* want_display;
        const char* want_folder;
    };
    // Display and folder are decided separately. In the second row the old default display is
    // replaced while the folder "Others" stays, since it is not empty. A folder of blanks and tabs
    // counts as empty. In the last row the display is empty, which is not the old default, so it
    // stays empty.
    const Case cases[] = {
        {"Everything else", "", "Photographs", "Photographs"},
        {"Everything else", "Others", "Photographs", "Others"},
        {"Everything else", " \t ", "Photographs", "Photographs"},
        {"Others", "Others", "Others", "Others"},
        {"", "My pictures", "", "My pictures"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.display) + " / " + k.folder);
        testing_support::TempDir dir;
        {
            auto c = open_at(dir.path(), 45);
            // Removes the category so that step 46 has to add it itself, which the last check of
            // the loop relies on.
            exec(c, "DELETE FROM categories WHERE code='anime'");
            // The values are pasted into the SQL text, so a new case must not contain a single
            // quote.
            exec(c, std::string("UPDATE categories SET display='") + k.display + "', folder='" + k.folder +
                        "' WHERE code='others'");
        }
        auto c = open_at(dir.path(), 46);
        EXPECT_EQ(text(c, "SELECT display FROM categories WHERE code='others'"), k.want_display);
        EXPECT_EQ(text(c, "SELECT folder FROM categories WHERE code='others'"), k.want_folder);
        // The added category is built in but switched off, so an upgrade alone does not put it to
        // use.
        EXPECT_EQ(text(c, "SELECT display||'|'||folder||'|'||disposition||'|'||builtin||'|'||enabled FROM categories "
                          "WHERE code='anime'"),
                  "Anime & Animated|Anime & Animated|move|1|0");
    }
}

TEST(CatalogUpgrade, UndoJournalAtNinetyTwoGainsTheScopeActionKeepingEveryColumn) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 92);
        // Fills every column of the journal with its own value, so a copy that skipped or swapped
        // two of them would change the joined string below. None may be NULL, because that string
        // has no COALESCE.
        exec(c, "INSERT INTO undo_journal(id, action, source_job_id, summary, started_at, finished_at, state, "
                "restore_job_id, created_at, plan_id) VALUES (7, 'recycle_all_duplicates', 3, 'kept', 100, 200, "
                "'restorable', 9, '2024-01-01 10:00:00', 5)");
        // The message is checked as well, to make sure that the CHECK on the action is the reason
        // for the refusal and not, say, a missing column.
        auto refused = c.exec("INSERT INTO undo_journal(action, summary, started_at) VALUES ('scope_refile', '', 1)");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("CHECK constraint failed"), std::string::npos);
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(strings(c, "SELECT id||action||source_job_id||summary||started_at||finished_at||state||restore_job_id||"
                         "created_at||plan_id FROM undo_journal"),
              std::vector<std::string>{"7recycle_all_duplicates3kept100200restorable92024-01-01 10:00:005"});
    EXPECT_EQ(columns(c, "undo_journal").back(), "plan_id");
    EXPECT_EQ(text(c, "SELECT tbl_name FROM sqlite_master WHERE name='idx_undo_journal_state'"), "undo_journal");
    EXPECT_TRUE(c.exec("INSERT INTO undo_journal(action, summary, started_at) VALUES ('scope_refile', '', 1)"));
}

// The same two jobs as in the version 5 test go through the rebuild that comes after version 76,
// which again has to keep ids, NULLs and checkpoints.
TEST(CatalogUpgrade, JobsAtSeventySixGainTheExportConvertKind) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 76);
        exec(c, kOldJobs);
        auto refused = c.exec("INSERT INTO jobs(kind) VALUES ('export_convert')");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("CHECK constraint failed"), std::string::npos);
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    EXPECT_EQ(job_rows(c), kOldJobRows);
    EXPECT_TRUE(c.exec("INSERT INTO jobs(kind, state) VALUES ('export_convert', 'running')"));
}

// Derived copies recorded before their hash was kept stay as they were, with no hash: they
// are proven by their length until they are written again.
TEST(CatalogUpgrade, ArtifactsAtNinetySevenGainAnEmptyContentHashKeepingEveryRow) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 97);
        // The photo goes in first because both artifact rows refer to it by id 5.
        exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (5, 'h', 3, "
                "'2024-05-01 10:00:00', 2024, 5, 'a.jpg', 'a.jpg')");
        // One gen_quality is NULL and the other set, so the check can tell a kept value from a
        // default.
        exec(c, "INSERT INTO artifacts(photo_id, tier, rel_path, bytes, gen_quality) VALUES (5, 'thumb', 't/h.jpg', 7, "
                "NULL), (5, 'full', 'f/h.jpg', 9, 'q')");
        // At version 97 the column does not exist yet, so the statement fails whatever rows there
        // are.
        EXPECT_FALSE(c.exec("UPDATE artifacts SET content_hash = 'x'"));
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    EXPECT_EQ(strings(c, "SELECT tier||'|'||rel_path||'|'||bytes||'|'||COALESCE(gen_quality,'-')||'|'||"
                         "COALESCE(content_hash,'none') FROM artifacts ORDER BY tier"),
              (std::vector<std::string>{"full|f/h.jpg|9|q|none", "thumb|t/h.jpg|7|-|none"}));
    // The new column must stand last, where SQLite's ALTER TABLE ADD COLUMN puts it.
    EXPECT_EQ(columns(c, "artifacts").back(), "content_hash");
}

// Files declined before their bytes were recorded keep their rows with no length or hash
// (nothing proves what they held); the record of Go runs' staging folders starts empty.
TEST(CatalogUpgrade, DeclinedFilesAtNinetyEightGainAnEmptyLengthAndHashKeepingEveryRow) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 98);
        exec(c, "INSERT INTO import_declined(run_id, source_path, reason, matched_photo_id) VALUES (3, '/card/a.jpg', "
                "'Not imported.', 5)");
        EXPECT_FALSE(c.exec("UPDATE import_declined SET hash = 'x'"));
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    // The insert gave no disposition, so left_in_place is what the table supplies by itself. size
    // and hash must be NULL, shown here as "none", rather than 0 or ''.
    EXPECT_EQ(strings(c, "SELECT run_id||'|'||source_path||'|'||matched_photo_id||'|'||disposition||'|'||"
                         "COALESCE(size,'none')||'|'||COALESCE(hash,'none') FROM import_declined"),
              (std::vector<std::string>{"3|/card/a.jpg|5|left_in_place|none|none"}));
    EXPECT_EQ(strings(c, "SELECT COUNT(*) FROM file_intents WHERE kind='import_staging_folder'"),
              (std::vector<std::string>{"0"}));
}

// A catalog from before the backups were recorded gains an empty record of them: the backups
// an older version made stay unrecorded (Remove all data then leaves them where they are).
TEST(CatalogUpgrade, CatalogBackupsAtOneHundredOneStartUnrecorded) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 101);
        EXPECT_FALSE(c.exec("INSERT INTO catalog_backups(name, bytes, hash) VALUES ('a.db', 1, 'h')"));
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    EXPECT_EQ(strings(c, "SELECT COUNT(*) FROM catalog_backups"), (std::vector<std::string>{"0"}));
    exec(c, "INSERT INTO catalog_backups(name, bytes, hash) VALUES ('catalog-20240101-120000.db', 7, 'h')");
    // The name alone must be unique: a second record with another length and hash is refused, so
    // one file name can't have two conflicting records.
    EXPECT_FALSE(c.exec("INSERT INTO catalog_backups(name, bytes, hash) VALUES ('catalog-20240101-120000.db', 8, 'g')"));
}

}  // namespace

namespace catalog_upgrade_test {

// Several commands opening an old catalog at the same moment each run the missing steps; a
// step repeated after another connection committed it changes nothing.
TEST(CatalogUpgrade, SimultaneousFirstOpensEndInOneCurrentCatalog) {
    testing_support::TempDir dir;
    {
        // Version 30 lies before step 36, so the threads race through the step that fills
        // stat_imports. The finished batch below must be counted once, however many of them run
        // that step.
        auto c = catalog_test::open_at(dir.path(), 30);
        catalog_test::exec(c, "INSERT INTO batches(sources, finished_at) VALUES ('[\"/a\"]', '2024-01-01 00:00:00')");
    }
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    // Each thread opens a connection of its own, and the counter is atomic because they raise it
    // at the same time.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            // A busy error is allowed by design (the next open succeeds); anything else is not.
            auto c = catalog::create_catalog(dir.path());
            if (c) ++opened;
            else EXPECT_EQ(c.error(), "database is locked");
        });
    // Joining comes first for two reasons: the count is final only then, and the temporary folder
    // must outlive the threads that work in it.
    for (auto& t : threads) t.join();
    EXPECT_GE(opened.load(), 1);
    // One more open finishes whatever a thread turned away by the lock did not do. The numbers
    // below would be too high if a repeated step had added its categories or statistics a second
    // time.
    auto c = catalog_test::open_current(dir.path());
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    EXPECT_EQ(catalog_test::scalar(c, "SELECT COUNT(*) FROM categories"), 10);
    EXPECT_EQ(catalog_test::scalar(c, "SELECT COUNT(*) FROM stat_imports"), 1);
    EXPECT_EQ(catalog_test::scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'trg_dup_members_%'"), 3);
}

}  // namespace
