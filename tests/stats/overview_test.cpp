// The library overview commands and the lifetime counters through the dispatcher, on a
// fixture catalog in a temporary library.
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "settings/settings.h"
#include "support/library_test.h"
#include "support/vault_env.h"

namespace stats_overview_test {

namespace fs = std::filesystem;
using core::Json;

// Sends the overview commands by name through the ok and refused helpers and compares the JSON
// answer or the refusal text. Most tests first write rows straight into the catalog, so what they
// check is how the commands count, sort and report, not the import that would record such rows.
// The expected numbers are picked so that a wrong join, filter or sort gives another result.
// Several tests compare whole JSON values or key lists, so renaming or adding a field breaks them.
class Overview : public testing_support::LibraryTest {};

TEST_F(Overview, EmptyLibraryAnswersZerosAndEmptyLists) {
    // SQLite's SUM over no rows is NULL, so the zero for the bytes has to be ensured by the
    // command.
    EXPECT_EQ(ok("conflicts_summary"),
              Json::parse(R"({"to_review":0,"open_groups":0,"reclaimable_bytes":0,"archived":0})"));
    EXPECT_EQ(ok("list_folders"), Json::array());
    EXPECT_EQ(ok("list_batches"), Json::array());
}

TEST_F(Overview, WithoutLibraryEachCommandRefuses) {
    // Only the library folder is cleared; the other settings stay as they were. list_batches has
    // its own wording for the refusal, so the texts can't be checked as one.
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("conflicts_summary"), "no library configured");
    EXPECT_EQ(refused("list_folders"), "no library configured");
    EXPECT_EQ(refused("lifetime_counters"), "no library configured");
    EXPECT_EQ(refused("list_batches"), "Set a library folder in Settings first.");
}

TEST_F(Overview, ConflictsCountOpenGroupsAndNeverReportNegativeBytes) {
    // Groups 1 and 2 have no resolved_at and are open; group 3 is resolved, so its 9000 bytes must
    // not be counted. The two duplicates rows share a hash and still count as two archived.
    exec("INSERT INTO dup_groups(id, kind, wasted) VALUES (1,'exact',100),(2,'exact',-500);"
         "INSERT INTO dup_groups(id, kind, wasted, resolved_at) VALUES (3,'exact',9000,'2024-01-01');"
         "INSERT INTO duplicates(hash,size,original_name,source_path,archive_path) VALUES ('h',1,'a','s','p'),"
         "('h',1,'b','s','q');");
    Json s = ok("conflicts_summary");
    EXPECT_EQ(s["open_groups"], 2);
    // The floor at zero applies to the total, not to each group: dropping only the negative group
    // would give 100. With group 2 at 700 the total is 800.
    EXPECT_EQ(s["reclaimable_bytes"], 0);  // 100 - 500 is below zero
    EXPECT_EQ(s["archived"], 2);
    exec("UPDATE dup_groups SET wasted=700 WHERE id=2");
    EXPECT_EQ(ok("conflicts_summary")["reclaimable_bytes"], 800);
}

TEST_F(Overview, FoldersNewestFirstWithTheirBytes) {
    // The ids don't follow the dates, so sorting by id would fail: folder 4 has the latest import,
    // then 1, then 2 with only a first import, and 3 with no date comes last.
    exec("INSERT INTO folders(id, path, norm_path, first_import_at, last_import_at) VALUES"
         " (1,'/a','/a','2024-01-01','2024-03-01'),"
         " (2,'/b','/b','2024-02-01',NULL),"
         " (3,'/never','/never',NULL,NULL),"
         " (4,'/c','/c','2023-01-01','2024-05-01');"
         "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, folder_id) VALUES"
         " (10,'h1',1,'t',2020,1,'r1','n',1),(11,'h2',1,'t',2020,1,'r2','n',1),(12,'h3',1,'t',2020,1,'r3','n',2);"
         "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES"
         " (10,'original_copy','o1',1000),(11,'original_copy','o2',500),(10,'thumb','t1',7),(11,'hq','q',3);");
    Json rows = ok("list_folders");
    ASSERT_EQ(rows.size(), 4u);
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r["id"].get<int64_t>());
    EXPECT_EQ(ids, (std::vector<int64_t>{4, 1, 2, 3}));
    // Originals are 1000 + 500, and the thumb and hq tiers make 7 + 3 derived bytes. Folder 1 has
    // two photos but four artifacts rows, so counting joined rows would give too many photos.
    EXPECT_EQ(rows[1].dump(),
              R"({"id":1,"path":"/a","photos":2,"original_bytes":1500,"derived_bytes":10,)"
              R"("first_import_at":"2024-01-01","last_import_at":"2024-03-01"})");
    EXPECT_EQ(rows[2]["photos"], 1);  // a photo without artifacts rows
    EXPECT_EQ(rows[2]["original_bytes"], 0);
    EXPECT_EQ(rows[2]["derived_bytes"], 0);
    EXPECT_TRUE(rows[3]["last_import_at"].is_null());
}

TEST_F(Overview, BatchesNewestTwoHundredWithDefaults) {
    {
        // The inner block closes this connection before the command reads the catalog. One
        // transaction covers all 250 inserts, and its COMMIT stands at the end of the last exec.
        auto conn = catalog();
        ASSERT_TRUE(conn.exec("BEGIN"));
        auto ins = conn.prepare("INSERT INTO batches(id, sources) VALUES (?1, 'src')");
        ASSERT_TRUE(ins);
        for (int i = 1; i <= 250; ++i) {
            // A statement that has run must be reset before it can be bound and run again.
            ins->reset();
            ins->bind(1, i);
            ASSERT_TRUE(ins->run());
        }
        ASSERT_TRUE(conn.exec("UPDATE batches SET archived=1, lightroom_json='{\"x\":1}' "
                              "WHERE id=250; COMMIT"));
    }
    Json rows = ok("list_batches");
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows.front()["id"], 250);
    // Ids 250 down to 51 make 200 rows.
    EXPECT_EQ(rows.back()["id"], 51);
    EXPECT_EQ(rows[0]["error_summary_json"], "{}");  // as stored
    EXPECT_EQ(rows[0]["archived"], true);
    EXPECT_EQ(rows[0]["lightroom_json"], "{\"x\":1}");  // passed through, not parsed
    EXPECT_EQ(rows[1]["archived"], false);
    EXPECT_TRUE(rows[1]["finished_at"].is_null());
    std::vector<std::string> keys;
    for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
    // The keys are not in alphabetical order, so this holds only while the JSON type keeps the
    // order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sources", "status", "total", "new_count", "dup_count",
                                              "declined_count", "error_count", "errors_json", "error_summary_json", "size_bytes",
                                              "archived", "started_at", "finished_at", "transfer_mode",
                                              "lightroom_json", "photos_now", "photo_bytes"}));
}

// An import of one folder and that folder read alike: the photos of the import in the library
// now and the bytes of their library copies are the folder's photos and bytes, whatever the
// import recorded when it ran (11 of its photos went since, and a copy grew with its details).
TEST_F(Overview, AnImportsPhotosNowAreCountedAsItsFoldersAre) {
    // Three photos remain, although the batch recorded 112. Their library copies hold 1000 + 1290
    // = 2290 bytes: photo 12 has no copy recorded and adds nothing, and the thumb is not counted.
    // The recorded 2270 and the photos' own sizes, 2205 together, both differ from that, so
    // reading the wrong column shows.
    exec("INSERT INTO folders(id, path, norm_path) VALUES (1,'/card','/card');"
         "INSERT INTO batches(id, sources, total, new_count, size_bytes) VALUES (7,'/card',120,112,2270);"
         "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, folder_id, batch_id) VALUES"
         " (10,'h1',1000,'t',2020,1,'r1','n',1,7),(11,'h2',1200,'t',2020,1,'r2','n',1,7),(12,'h3',5,'t',2020,1,'r3','n',1,7);"
         "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES"
         " (10,'original_copy','o1',1000),(11,'original_copy','o2',1290),(10,'thumb','t1',7);");
    const Json batch = ok("list_batches")[0];
    const Json folder = ok("list_folders")[0];
    EXPECT_EQ(batch["new_count"], 112);  // what the import did, kept as history
    EXPECT_EQ(batch["photos_now"], folder["photos"]);
    EXPECT_EQ(batch["photo_bytes"], folder["original_bytes"]);
    EXPECT_EQ(batch["photos_now"], 3);
    EXPECT_EQ(batch["photo_bytes"], 2290);
}

TEST_F(Overview, AnUnreadableRowFailsTheWholeList) {
    // SQLite keeps a blob as a blob even in a text column, so these values can't be read as text.
    // Batch 1 is readable, yet the answer is a refusal and not a shorter list.
    exec("INSERT INTO batches(id, sources) VALUES (1,'fine'),(2,X'00ff');"
         "INSERT INTO folders(id, path, norm_path) VALUES (1,X'01',X'01')");
    EXPECT_TRUE(refused("list_batches").starts_with("Orrerium could not read your import history: "));
    EXPECT_TRUE(refused("list_folders").starts_with("Orrerium could not read your import folders: "));
}

TEST_F(Overview, CountersArePairsInFixedOrderAndUnreadableOnesReadZero) {
    // The text value stands before undos_ever_run in the answer, so the 7 after it shows that one
    // unreadable counter doesn't stop the rest.
    exec("UPDATE counters SET value=42 WHERE key='photos_ever_added';"
         "UPDATE counters SET value=7 WHERE key='undos_ever_run';"
         "UPDATE counters SET value='lots' WHERE key='imports_ever_run'");
    EXPECT_EQ(ok("lifetime_counters"), Json::parse(R"([["photos_ever_added",42],["duplicates_ever_removed",0],)"
                                                   R"(["bytes_ever_reclaimed",0],["files_ever_recycled",0],)"
                                                   R"(["imports_ever_run",0],["undos_ever_run",7]])"));
    // With the table empty the six pairs still come back, so the names can't be taken from its
    // rows.
    exec("DELETE FROM counters");
    Json empty = ok("lifetime_counters");
    ASSERT_EQ(empty.size(), 6u);
    EXPECT_EQ(empty[0], Json::array({"photos_ever_added", 0}));
    for (const auto& pair : empty) EXPECT_EQ(pair[1], 0);
}

}  // namespace
