// What the schema itself enforces: CHECK lists, UNIQUE keys, the triggers that keep
// duplicate-group counters and photo facts right, and the steps that move data.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "support/catalog_support.h"

namespace catalog_feature_tables_test {

using namespace catalog_test;

// One row of the table below. Just success or failure is compared, not SQLite's message, so a
// refused statement has to be valid in all but the rule it names; a misspelled column would be
// refused too and prove nothing.
struct Insert {
    const char* what;
    const char* setup;  // run first (may be empty)
    const char* sql;
    bool accepted;
};

// The cases share one catalog and nothing is undone between them, so an accepted row stays for
// those that follow. The first case leaves a 'thumb'-free photo 1 with an 'enhanced' artifact, and
// the duplicate-tier case therefore works on photo 2. A new case needs keys that no earlier one
// has used. No parent rows are set up: inserts naming photo, plan or journal 1 are accepted
// without them.
TEST(CatalogFeatureTables, ChecksAndUniqueKeys) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    const Insert cases[] = {
        {"artifact tier enhanced", "", "INSERT INTO artifacts(photo_id,tier,rel_path,bytes) VALUES (1,'enhanced','e',1)", true},
        {"artifact tier outside the seven", "", "INSERT INTO artifacts(photo_id,tier,rel_path,bytes) VALUES (1,'poster','p',1)", false},
        {"second artifact of a tier", "INSERT INTO artifacts(photo_id,tier,rel_path,bytes) VALUES (2,'thumb','a',1)",
         "INSERT INTO artifacts(photo_id,tier,rel_path,bytes) VALUES (2,'thumb','b',1)", false},
        {"job state outside the list", "", "INSERT INTO jobs(kind,state) VALUES ('export','waiting')", false},
        {"undo action dup_plan", "", "INSERT INTO undo_journal(action,summary,started_at) VALUES ('dup_plan','',1)", true},
        {"undo action unknown", "", "INSERT INTO undo_journal(action,summary,started_at) VALUES ('shred','',1)", false},
        {"undo item recycle mode NULL", "", "INSERT INTO undo_items(journal_id,seq,row_json) VALUES (1,1,'{}')", true},
        {"undo item recycle mode other", "", "INSERT INTO undo_items(journal_id,seq,row_json,recycle_mode) VALUES (1,2,'{}','shred')", false},
        {"photo event purged", "", "INSERT INTO photo_events(kind) VALUES ('purged')", true},
        {"photo event unknown", "", "INSERT INTO photo_events(kind) VALUES ('lost')", false},
        {"second fence of a folder", "INSERT INTO quarantine_fence(folder) VALUES ('/q/1')",
         "INSERT INTO quarantine_fence(folder) VALUES ('/q/1')", false},
        {"archive kind 7z", "", "INSERT INTO archive_queue(path,kind) VALUES ('/a.7z','7z')", false},
        {"import queue state scanning", "", "INSERT INTO import_queue(path,state) VALUES ('/c','scanning')", true},
        {"declined disposition other", "", "INSERT INTO import_declined(run_id,source_path,reason,disposition) VALUES (1,'/x','r','deleted')", false},
        {"plan phase stale", "", "INSERT INTO dup_plans(rule,phase) VALUES ('r','stale')", true},
        {"plan phase other", "", "INSERT INTO dup_plans(rule,phase) VALUES ('r','paused')", false},
        {"plan bin verdict other", "", "INSERT INTO dup_plans(rule,bin_verdict) VALUES ('r','fits')", false},
        {"plan transfer mode move", "", "INSERT INTO dup_plans(rule,transfer_mode) VALUES ('r','move')", true},
        {"plan transfer mode other", "", "INSERT INTO dup_plans(rule,transfer_mode) VALUES ('r','link')", false},
        {"plan kind other", "", "INSERT INTO dup_plans(rule,kind) VALUES ('r','export')", false},
        {"plan file action rotate", "", "INSERT INTO dup_plan_files(plan_id,role,dir_id,name,action) VALUES (1,'original',1,'n','rotate')", true},
        {"plan file role other", "", "INSERT INTO dup_plan_files(plan_id,role,dir_id,name) VALUES (1,'video',1,'n')", false},
        {"second plan dir", "INSERT INTO dup_plan_dirs(plan_id,rel_dir) VALUES (1,'a')", "INSERT INTO dup_plan_dirs(plan_id,rel_dir) VALUES (1,'a')", false},
        {"meta scan carries 2", "", "INSERT INTO dup_meta_scan(plan_id,member_id,steward_photo_id,carries) VALUES (1,1,1,2)", false},
        {"second meta scan of a member", "INSERT INTO dup_meta_scan(plan_id,member_id,steward_photo_id) VALUES (2,2,1)",
         "INSERT INTO dup_meta_scan(plan_id,member_id,steward_photo_id) VALUES (2,2,9)", false},
        {"second harvest of an image", "INSERT INTO lr_harvest(plan_id,catalog_id,lr_image_id) VALUES (1,1,1)",
         "INSERT INTO lr_harvest(plan_id,catalog_id,lr_image_id) VALUES (1,1,1)", false},
        {"second companion path", "INSERT INTO photo_companions(kind,path) VALUES ('raw','/p')",
         "INSERT INTO photo_companions(kind,path) VALUES ('jpeg','/p')", false},
        {"group kind other", "", "INSERT INTO dup_groups(kind) VALUES ('near')", false},
        {"second triage pattern", "INSERT INTO triage_patterns(kind,dims_relation,format_relation,bytes_bucket,time_relation,folder_relation) VALUES ('e','d','f','b','t','o')",
         "INSERT INTO triage_patterns(kind,dims_relation,format_relation,bytes_bucket,time_relation,folder_relation) VALUES ('e','d','f','b','t','o')", false},
        {"triage meta id 2", "", "INSERT INTO triage_scan_meta(id) VALUES (2)", false},
        {"triage meta state other", "", "INSERT INTO triage_scan_meta(id,state) VALUES (1,'stopped')", false},
        {"correction source auto-import", "", "INSERT INTO dup_corrections(resolution,source) VALUES ('swap','auto-import')", true},
        {"correction resolution other", "", "INSERT INTO dup_corrections(resolution,source) VALUES ('merge','single')", false},
        {"two albums of one name", "INSERT INTO albums(name) VALUES ('Trip')", "INSERT INTO albums(name) VALUES ('Trip')", true},
        {"straighten move category video", "", "INSERT INTO straighten_moves(plan_id,src_dir_id,src_name,dest_dir_id,dest_name,category,size,mtime_ns) VALUES (1,1,'a',2,'a','video',1,1)", false},
        {"straighten plan state other", "", "INSERT INTO straighten_plans(root,root_volume,state) VALUES ('/r','v','stopped')", false},
        {"second straighten dir", "INSERT INTO straighten_dirs(plan_id,rel_dir) VALUES (1,'a')", "INSERT INTO straighten_dirs(plan_id,rel_dir) VALUES (1,'a')", false},
        {"restructure item of any state", "", "INSERT INTO restructure_items(run_id,photo_id,state) VALUES (1,1,'whatever')", true},
        {"rotation set by other", "", "INSERT INTO photo_rotation(photo_id,set_by) VALUES (1,'them')", false},
        {"tag state other", "", "INSERT INTO photo_tag(photo_id,tag,score,state) VALUES (1,'cat',0.5,'maybe')", false},
        {"pass verdict other", "", "INSERT INTO photo_passes(photo_id,code,verdict) VALUES (1,'x','maybe')", false},
        {"second sidecar path", "INSERT INTO photo_sidecars(rel_path,spelling) VALUES ('a.xmp','stem')",
         "INSERT OR IGNORE INTO photo_sidecars(rel_path,spelling) VALUES ('a.xmp','full')", true},
        {"sidecar spelling other", "", "INSERT INTO photo_sidecars(rel_path,spelling) VALUES ('b.xmp','short')", false},
        {"meme move to_category", "", "INSERT INTO meme_moves(batch,action,photo_id,from_rel,to_rel) VALUES (1,'to_category',1,'a','b')", true},
        {"meme move other", "", "INSERT INTO meme_moves(batch,action,photo_id,from_rel,to_rel) VALUES (1,'to_trash',1,'a','b')", false},
        {"lesson source other", "", "INSERT INTO steward_lessons(chosen,day,source) VALUES ('memes','2024-01-01','import')", false},
        {"second outbox batch", "INSERT INTO steward_outbox(batch_id,sealed,bytes,lessons) VALUES ('b1',x'00',1,1)",
         "INSERT INTO steward_outbox(batch_id,sealed,bytes,lessons) VALUES ('b1',x'01',1,1)", false},
        {"back stack kind other", "", "INSERT INTO steward_back_stack(kind) VALUES ('move')", false},
        {"category disposition other", "", "INSERT INTO categories(code,display,disposition) VALUES ('x','X','delete')", false},
    };
    for (const auto& k : cases) {
        // An empty setup string is skipped by testing its first character. Setup goes through the
        // test helper, while the statement under test goes straight to the connection so that its
        // failure can be looked at.
        if (*k.setup) exec(c, k.setup);
        auto r = c.exec(k.sql);
        // The error text is read in the failed branch alone, since a successful result has none to
        // give.
        EXPECT_EQ(bool(r), k.accepted) << k.what << (r ? "" : ": " + r.error());
    }
    // INSERT OR IGNORE succeeds even when a unique key drops its row, so "accepted" above does not
    // show that the key exists. The count does: two inserts of a.xmp must leave one row.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photo_sidecars WHERE rel_path='a.xmp'"), 1);
}

// Reads a counter as stored in the group row, without recounting the members. A column name cannot
// be a bound parameter, so it is joined into the SQL; pass literal names.
int64_t group_value(catalog::Connection& c, int g, const char* col) {
    return scalar(c, std::string("SELECT ") + col + " FROM dup_groups WHERE id=" + std::to_string(g));
}

// The expected values follow one formula: the bytes of the members that are not raw-linked, less
// the largest member of the group (raw-linked or not), and never below zero. The test writes to
// dup_members and reads dup_groups, so a counter can change through the triggers alone.
TEST(CatalogFeatureTables, MemberTriggersKeepGroupCountersRight) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    exec(c, "INSERT INTO dup_groups(id, kind) VALUES (1,'exact'),(2,'exact')");
    // Ids are given so that later updates can pick a member by its size: 10 has 100 bytes, 11 has
    // 300, 12 has 200.
    exec(c, "INSERT INTO dup_members(id, group_id, bytes) VALUES (10,1,100),(11,1,300),(12,1,200)");
    EXPECT_EQ(group_value(c, 1, "member_count"), 3);
    // 100 + 300 + 200 = 600, less the largest, 300.
    EXPECT_EQ(group_value(c, 1, "wasted"), 300);
    // Neither the group nor the size changes here, so the update trigger must also react to the
    // raw-linked flag. The member leaves the sum but still counts as the largest.
    exec(c, "UPDATE dup_members SET is_raw_linked=1 WHERE id=11");
    EXPECT_EQ(group_value(c, 1, "wasted"), 0);  // (100 + 200) - 300
    // Moving a member to another group updates both groups.
    exec(c, "UPDATE dup_members SET group_id=2 WHERE id=12");
    EXPECT_EQ(group_value(c, 1, "member_count"), 2);
    // With 200 bytes gone, 100 - 300 would be negative; the counter stops at 0.
    EXPECT_EQ(group_value(c, 1, "wasted"), 0);
    EXPECT_EQ(group_value(c, 2, "member_count"), 1);
    // A single member is its own largest: 200 - 200.
    EXPECT_EQ(group_value(c, 2, "wasted"), 0);
    exec(c, "INSERT INTO dup_members(group_id, bytes) VALUES (2,50)");
    // 200 + 50, less the largest, 200.
    EXPECT_EQ(group_value(c, 2, "wasted"), 50);
    // SQLite's shortcut for a DELETE without WHERE is not used on a table with triggers, so the
    // delete trigger runs for each row here as well.
    exec(c, "DELETE FROM dup_members");
    for (int g : {1, 2}) {
        // An emptied group has to come back to 0, not to NULL, which an aggregate such as MAX
        // gives over no rows.
        EXPECT_EQ(group_value(c, g, "member_count"), 0);
        EXPECT_EQ(group_value(c, g, "wasted"), 0);
    }
}

// Members that were there before the triggers never fired them, so the step has to count existing
// rows itself. Version 34 is where that state can be built; the inner scope closes that connection
// before the catalog is opened again and brought up to date.
TEST(CatalogFeatureTables, StepThirtyFiveCountsExistingGroupsAndIsRepeatable) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 34);
        // The outer value says whether the lookup worked, the inner one whether the column is
        // there; the star reads the inner one.
        EXPECT_FALSE(*catalog::column_exists(c, "dup_groups", "wasted"));
        exec(c, "INSERT INTO dup_groups(id, kind) VALUES (1,'exact'),(2,'similar'),(3,'exact')");
        // Three situations at once: group 1 has plain members, group 2 has a raw-linked member
        // larger than the rest, and group 3 has no members.
        exec(c, "INSERT INTO dup_members(group_id, bytes, is_raw_linked) VALUES (1,100,0),(1,300,0),(1,200,0),(2,500,1),(2,100,0)");
    }
    auto c = open_current(dir.path());
    // Group 1 gives 600 - 300 = 300, and group 2 gives 100 - 500, held at 0. Group 3 must hold
    // zeros: joining a NULL with || would make its whole line NULL.
    EXPECT_EQ(strings(c, "SELECT id||':'||member_count||':'||wasted FROM dup_groups ORDER BY id"),
              (std::vector<std::string>{"1:3:300", "2:2:0", "3:0:0"}));
    // The trigger batch can run again and leaves exactly three member triggers.
    exec(c, "UPDATE schema_meta SET value='34' WHERE key='schema_version'");
    // The stored version decides where migration starts, so setting it back to 34 makes step 35
    // and those after it run over a catalog that already has their results.
    ASSERT_TRUE(catalog::run_migrations(c, dir.path()));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'trg_dup_members_%'"), 3);
    // The second count has to replace the totals. Adding to them would turn group 1 into 6 members
    // and 600 bytes.
    EXPECT_EQ(strings(c, "SELECT id||':'||member_count||':'||wasted FROM dup_groups ORDER BY id"),
              (std::vector<std::string>{"1:3:300", "2:2:0", "3:0:0"}));
}

// Photo 2 gets the same rows as photo 1 and acts as the control: a cleanup that forgot to filter
// by photo would empty its rows too.
TEST(CatalogFeatureTables, DeletingAPhotoCleansItsFactsButKeepsTagsAndText) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
            "(1,'h',1,'t',2020,1,'r','n'),(2,'h2',1,'t',2020,1,'r2','n2')");
    for (int id : {1, 2}) {
        const auto p = std::to_string(id);
        // No column list is given here, nor for photo_enhancement below, so the values must match
        // the table's columns in number and order. Adding a column to either table means changing
        // this test.
        exec(c, "INSERT INTO photo_metadata VALUES (" + p + ",'Camera','Make','X')");
        exec(c, "INSERT INTO photo_embedding(photo_id, model_id, model_version, dim, vec) VALUES (" + p + ",'m','1',1,x'0000803f')");
        exec(c, "INSERT INTO photo_enhancement VALUES (" + p + ",'m','1',2,'e.jpg',1,1,1,2,2,'s',datetime('now'))");
        exec(c, "INSERT INTO photo_passes(photo_id, code) VALUES (" + p + ",'unsure_pass')");
        exec(c, "INSERT INTO photo_tag(photo_id, tag, score) VALUES (" + p + ",'beach',0.9)");
        exec(c, "INSERT INTO photo_text(photo_id, text) VALUES (" + p + ",'hello')");
    }
    exec(c, "DELETE FROM photos WHERE id=1");
    for (auto t : {"photo_metadata", "photo_embedding", "photo_enhancement", "photo_passes"}) {
        EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + t + " WHERE photo_id=1"), 0) << t;
        EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + t + " WHERE photo_id=2"), 1) << t;
    }
    // Tags and text outlive their photo, so a photo_id in these two tables may have no row in
    // photos. Code that joins them has to allow for that.
    for (auto t : {"photo_tag", "photo_text"})
        EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + t + " WHERE photo_id=1"), 1) << t;
}

// Fixes the stored byte order of vectors. The blob is built by shifting, lowest byte first, so the
// result does not depend on the byte order of the machine running the test.
TEST(CatalogFeatureTables, EmbeddingVectorsAreLittleEndianFloats) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    const float values[] = {1.0f, -2.5f, 0.125f};
    std::vector<std::byte> blob;
    for (float f : values) {
        // 1.0f has the bits 3F800000, which the loop below appends as 00 00 80 3F. Copying the
        // float's memory would give that order on little-endian machines only.
        uint32_t bits = std::bit_cast<uint32_t>(f);
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
    }
    // The dimension is written out as 3 and must agree with the number of values: 3 floats of 4
    // bytes make a 12-byte blob. The dtype is left out so that the column default is what gets
    // checked.
    auto ins = c.prepare("INSERT INTO photo_embedding(photo_id, model_id, model_version, dim, vec) VALUES (1,'clip','2',3,?1)");
    ASSERT_TRUE(ins);
    ins->bind_blob(1, blob);
    ASSERT_TRUE(ins->run());
    EXPECT_EQ(text(c, "SELECT dtype FROM photo_embedding"), "f32le");
    // hex() writes uppercase, two digits a byte: 0000803F is 1.0, 000020C0 is -2.5 and 0000003E is
    // 0.125.
    EXPECT_EQ(text(c, "SELECT hex(vec) FROM photo_embedding"), "0000803F000020C00000003E");
}

// Plans and notices refer to queue entries by number, so an id must not be given out again while
// one of them may still mean the old entry. The step has to start both queues' numbering above the
// rows and the references found.
TEST(CatalogFeatureTables, StepSeventyFourKeepsQueueIdsAboveEveryReference) {
    struct Case {
        const char* name;
        const char* plans;  // source_json values of import plans
        bool lrc;           // an import_lrc notice for folder entry 12
        bool leftover;      // the rename of an earlier attempt already happened
        // The id the first insert after the migration must get: one above the highest of the five
        // rows, the folder entries in plans and the folder notices. Rows to 5, a plan naming 9 and
        // a notice naming 12 give 13.
        int64_t next_folder_id;
        // The last number counted as used for archive_queue, not the next one: 30 means that the
        // next archive gets 31.
        int64_t archive_seq;
    };
    // In the third case a text that is not JSON and an entry id of 9.5 must be passed over without
    // stopping the migration, so folders go on at 6, while the archive reference to 40 still
    // counts. The JSON in the last case names no entry at all.
    const Case cases[] = {
        {"plan and notice", "('{\"entry_kind\":\"folder\",\"entry_id\":9}')", true, false, 13, 30},
        {"plan only", "('{\"entry_kind\":\"folder\",\"entry_id\":9}')", false, false, 10, 0},
        {"bad plan texts", "('not json'),('{\"entry_kind\":\"folder\",\"entry_id\":9.5}'),('{\"entry_kind\":\"archive\",\"entry_id\":40}')", false, false, 6, 40},
        {"leftover backup", "('{}')", false, true, 6, 0},
    };
    for (const auto& k : cases) {
        testing_support::TempDir dir;
        {
            // The older state is built and its connection closed in this scope; the reopening
            // below then runs the steps after 73.
            auto c = open_at(dir.path(), 73);
            for (int i = 1; i <= 5; ++i)
                exec(c, "INSERT INTO import_queue(id, path, state, total_bytes) VALUES (" + std::to_string(i) +
                            ", '/src/" + std::to_string(i) + "', 'done', " + std::to_string(i * 10) + ")");
            exec(c, std::string("INSERT INTO dup_plans(rule, kind, source_json) VALUES ") +
                        [&] {
                            std::string v = k.plans, out;
                            // every value becomes ('r', 'import', <text>)
                            size_t pos = 0;
                            // Each value is cut out with its quotes. For ('{}') the match starts
                            // at 0 and ends at 4, so four characters from position 1 give '{}',
                            // and the search goes on from 6. A plan text must not contain a quote
                            // followed by a closing bracket, which would end it early.
                            while ((pos = v.find("('", pos)) != std::string::npos) {
                                auto end = v.find("')", pos);
                                if (!out.empty()) out += ",";
                                out += "('r','import'," + v.substr(pos + 1, end - pos) + ")";
                                pos = end + 2;
                            }
                            return out;
                        }());
            if (k.lrc) {
                // Version 73 does not bring this table, so it is made by hand, without the
                // bring_all column checked below. The cases that skip this prove that the step
                // also copes with the table being absent.
                exec(c, "CREATE TABLE import_lrc(kind TEXT NOT NULL, queue_id INTEGER NOT NULL, image_files_rel TEXT NOT NULL DEFAULT '', "
                        "signals_json TEXT NOT NULL DEFAULT '[]', choice TEXT NOT NULL DEFAULT 'pending', PRIMARY KEY(kind, queue_id))");
                // The two kinds share the table but count separately: 12 must raise the folder
                // numbering and 30 the archive numbering, each leaving the other alone.
                exec(c, "INSERT INTO import_lrc(kind, queue_id) VALUES ('folder', 12), ('archive', 30)");
            }
            // After this the five rows exist under the backup name alone. The step must pick them
            // up from there and not start with an empty queue.
            if (k.leftover) exec(c, "ALTER TABLE import_queue RENAME TO import_queue_v73");
        }
        auto c = open_current(dir.path());
        EXPECT_EQ(strings(c, "SELECT id||':'||path||':'||total_bytes FROM import_queue ORDER BY id"),
                  (std::vector<std::string>{"1:/src/1:10", "2:/src/2:20", "3:/src/3:30", "4:/src/4:40", "5:/src/5:50"}))
            << k.name;
        exec(c, "INSERT INTO import_queue(path) VALUES ('/new')");
        // The insert gives no id, so this is the number SQLite chose. It has to be read on the
        // connection that made the insert, before any other insert.
        EXPECT_EQ(c.last_insert_rowid(), k.next_folder_id) << k.name;
        EXPECT_EQ(scalar(c, "SELECT seq FROM sqlite_sequence WHERE name='archive_queue'"), k.archive_seq) << k.name;
        // The backup must be gone on both paths, whether this run made it or found it left over.
        EXPECT_FALSE(*catalog::table_exists(c, "import_queue_v73")) << k.name;
        if (k.lrc) EXPECT_TRUE(*catalog::column_exists(c, "import_lrc", "bring_all"));
        // Index names are unique within a database, so the name alone does not tell which table it
        // serves; tbl_name does.
        EXPECT_EQ(text(c, "SELECT tbl_name FROM sqlite_master WHERE name='idx_archive_queue_state'"), "archive_queue");
    }
}

// Goes through three versions: 33, where categories does not exist yet, 74, where the rows have
// been merged, and the current one, where boarding passes are switched on a single time.
TEST(CatalogFeatureTables, CategoryStepsKeepTheUsersRowsAndSwitchBoardingPassesOn) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 33);
        // A catalog that already had the table, the old default 'others' row and a user category.
        exec(c, "CREATE TABLE categories(code TEXT PRIMARY KEY, display TEXT NOT NULL, folder TEXT NOT NULL DEFAULT '', "
                "disposition TEXT NOT NULL CHECK(disposition IN ('keep','move','recycle')), builtin INTEGER NOT NULL DEFAULT 0, "
                "enabled INTEGER NOT NULL DEFAULT 1)");
        // Both codes are also built-in ones. 'others' still has its old default wording, while
        // 'memes' has a name, folder and disposition of the user's own, so the two must be treated
        // differently.
        exec(c, "INSERT INTO categories VALUES ('others','Everything else','','keep',1,1),('memes','My memes','Funny','recycle',1,1)");
    }
    {
        auto c = open_at(dir.path(), 74);
        EXPECT_EQ(text(c, "SELECT display||'|'||folder||'|'||disposition FROM categories WHERE code='memes'"),
                  "My memes|Funny|recycle");
        // The old default row is rewritten, and needs_full_copy, which the handmade table lacked,
        // is there and set.
        EXPECT_EQ(text(c, "SELECT display||'|'||folder||'|'||needs_full_copy FROM categories WHERE code='others'"),
                  "Photographs|Photographs|1");
        // Two rows were there and eight are added. A total of 10, the same as in a new catalog,
        // shows that neither existing code was doubled.
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM categories"), 10);
        exec(c, "UPDATE categories SET enabled=0 WHERE code='boarding_passes'");
    }
    auto c = open_current(dir.path());
    // Switched off at 74 and on after the upgrade, so a later step did it, overriding the stored
    // value.
    EXPECT_EQ(scalar(c, "SELECT enabled FROM categories WHERE code='boarding_passes'"), 1);
    exec(c, "UPDATE categories SET enabled=0 WHERE code='boarding_passes'");
    auto again = open_current(dir.path());
    // With the catalog already current, that step does not run again, and the user's choice to
    // switch the category off holds from then on.
    EXPECT_EQ(scalar(again, "SELECT enabled FROM categories WHERE code='boarding_passes'"), 0);
}

// Each row is written at a version before its table gains a column, then read after the upgrade,
// so the values seen are the ones the steps give to existing rows.
TEST(CatalogFeatureTables, OlderPlanFilesAndTextRowsGainTheirNewColumns) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 44);
        exec(c, "INSERT INTO photo_text(photo_id, text, word_count) VALUES (1, 'abc', 1)");
    }
    {
        auto c = open_at(dir.path(), 64);
        // Text stored before coverage was recorded reads as 0, not NULL.
        EXPECT_EQ(scalar(c, "SELECT coverage FROM photo_text WHERE photo_id=1"), 0);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photo_orientation"), 0);
        exec(c, "INSERT INTO dup_plan_files(id, plan_id, role, dir_id, name, action, state) VALUES (5, 1, 'duplicate', 1, 'a.jpg', 'recycle', 'gone')");
    }
    auto c = open_current(dir.path());
    // COALESCE is needed because a NULL category would make the whole joined text NULL. The result
    // reads as id 5, recycle, gone, 0 for the new flag and a dash for no category.
    EXPECT_EQ(text(c, "SELECT id||action||state||has_embedded_original||COALESCE(category,'-') FROM dup_plan_files"),
              "5recyclegone0-");
    // SQLite drops a table's indexes together with the table, so a step that rebuilds
    // dup_plan_files has to make them again. The count also takes in any index SQLite made itself
    // for a unique key.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='dup_plan_files'"), 4);
}

}  // namespace
