// Recycling on arrival: only a photo of an enabled category armed for it goes, behind the
// recycle guards, into the test's own Trash, with one undo entry for the whole import that
// counts what it holds, and out of the run's look-alike index.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "../support/library_consistency.h"
#include "../support/trash_env.h"
#include "catalog/catalog.h"
#include "importer/auto_recycle.h"
#include "importer/go_run.h"

namespace importer_auto_recycle_test {

namespace fs = std::filesystem;
using testing_support::TrashEnv;

// Each test starts from a fresh catalog, with the run's library root and the test's Trash under
// one environment. The helpers set up state through plain SQL. A test then passes photos one at a
// time to auto_recycle_on_arrival and reads the outcome back from the tables, the files and the
// look-alike index.
class AutoRecycle : public ::testing::Test {
  protected:
    // Declared first, so it is destroyed last and outlives the run and the connection, whose paths
    // lie beneath it.
    TrashEnv trash;
    importer::GoRun run;
    catalog::Connection c;
    void SetUp() override {
        run.library_root = trash.first() / "lib";
        auto conn = testing_support::fresh_catalog(run.library_root);
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
    }
    // ASSERT_TRUE returns from this helper only: after a failed statement the test is marked
    // failed but keeps running.
    void exec(const std::string& sql) {
        auto ok = c.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    void arm(const std::string& code, bool enabled, bool armed) {
        // to_string turns each bool into 0 or 1, so (true, false) gives enabled=1, auto_recycle=0.
        // Both columns are set on every call, so an earlier setting of the same code does not
        // linger. A code with no row updates nothing and still succeeds.
        exec("UPDATE categories SET enabled=" + std::to_string(enabled) + ", auto_recycle=" + std::to_string(armed) +
             " WHERE code='" + code + "'");
    }
    // A photo with its library file, routed into `kind` (none for SQL NULL), in the run's index.
    int64_t photo(const std::string& name, const char* kind, bool raw_linked = false) {
        const std::string rel = "Photographs/" + name;
        TrashEnv::write(run.library_root / rel, "bytes of " + name);
        exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, raw_linked, "
             "routed_kind) VALUES (hex(randomblob(32)), 5, '2024-01-01 00:00:00', 2024, 1, '" + rel + "', '" + name +
             "', '/card/" + name + "', " + (raw_linked ? "1" : "0") + ", " +
             (kind ? "'" + std::string(kind) + "'" : "NULL") + ")");
        // Read before the next insert, which can replace the connection's last row id with its
        // own.
        const int64_t id = c.last_insert_rowid();
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + std::to_string(id) +
             ", 'original_copy', '" + rel + "', 0)");
        // The row describes its file: the guard proves it before it goes.
        testing_support::describe_file(c, id, "bytes of " + name);
        // Adding the id gives each photo its own value: photo 1 gets 0x1235, photo 2 gets 0x1236.
        run.lookalikes->index.insert(id, 0x1234u + static_cast<uint64_t>(id));
        return id;
    }
    // A failed query records a failure without stopping the test, and yields "<null>" just as an
    // absent value does.
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v && *v ? **v : "<null>";
    }
    // Looks at the catalog row alone; the tests check files on disk separately.
    bool in_library(int64_t id) { return q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(id)) == "1"; }
};

TEST_F(AutoRecycle, ArmedCategoryPhotosGoToTheTrashUnderOneUndoEntry) {
    arm("screenshots", true, true);
    const int64_t a = photo("a.png", "screenshots");
    const int64_t b = photo("b.png", "screenshots");

    importer::auto_recycle_on_arrival(run, c, a);
    EXPECT_FALSE(in_library(a));
    EXPECT_EQ(q("SELECT summary FROM undo_journal WHERE action='auto_recycle_import'"),
              "Auto-recycled 1 photo to the Trash during this import");

    // The same run is passed again, so this photo must join the first one's undo entry and raise
    // its summary from 1 to 2.
    importer::auto_recycle_on_arrival(run, c, b);
    EXPECT_FALSE(in_library(b));
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal"), "1");
    EXPECT_EQ(q("SELECT summary || '|' || state FROM undo_journal"),
              "Auto-recycled 2 photos to the Trash during this import|restorable");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_items"), "2");
    EXPECT_TRUE(fs::exists(trash.home_trash() / "files/a.png"));
    EXPECT_TRUE(fs::exists(trash.home_trash() / "files/b.png"));
    EXPECT_EQ(q("SELECT auto_recycled || ',' || auto_recycle_skipped || ',' || auto_recycled_since_armed FROM "
                "categories WHERE code='screenshots'"),
              "2,0,2");
    EXPECT_EQ(run.lookalikes->index.size(), 0u);
}

TEST_F(AutoRecycle, PhotosOutsideAnArmedEnabledCategoryStay) {
    // With a null kind, arm is not called and the two flags have no effect.
    struct Case {
        const char* what;
        const char* kind;
        bool enabled, armed;
    };
    // The two "memes" cases each lack one switch, showing that both are needed. The cases after
    // them set both, so the kind itself must keep the photo.
    const Case cases[] = {
        {"no category", nullptr, true, true},
        {"switch off", "memes", true, false},
        {"category disabled", "memes", false, true},
        {"never a delete queue", "unsure", true, true},
        {"a kind, not a folder", "non_raw", true, true},
        {"unknown code", "no_such_category", true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.kind) arm(k.kind, k.enabled, k.armed);
        const int64_t id = photo(std::string(k.what) + ".jpg", k.kind);
        importer::auto_recycle_on_arrival(run, c, id);
        EXPECT_TRUE(in_library(id));
        EXPECT_TRUE(fs::exists(run.library_root / "Photographs" / (std::string(k.what) + ".jpg")));
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal"), "0");
    // Summed over all categories: a photo that was never eligible is not counted as skipped,
    // unlike one held back by a guard.
    EXPECT_EQ(q("SELECT SUM(auto_recycled + auto_recycle_skipped) FROM categories"), "0");
}

TEST_F(AutoRecycle, AGuardedPhotoStaysAndCountsAsSkipped) {
    arm("memes", true, true);
    // Both photos are in an armed, enabled category, so only the raw link here and the kept mark
    // in a duplicate group below can hold them back.
    const int64_t linked = photo("linked.jpg", "memes", /*raw_linked=*/true);
    const int64_t kept_best = photo("best.jpg", "memes");
    exec("INSERT INTO dup_groups(id, kind) VALUES (1, 'exact')");
    exec("INSERT INTO dup_members(group_id, photo_id, kept) VALUES (1, " + std::to_string(kept_best) + ", 1)");

    importer::auto_recycle_on_arrival(run, c, linked);
    importer::auto_recycle_on_arrival(run, c, kept_best);
    EXPECT_TRUE(in_library(linked));
    EXPECT_TRUE(in_library(kept_best));
    EXPECT_EQ(q("SELECT auto_recycled || ',' || auto_recycle_skipped || ',' || auto_recycle_skipped_since_armed FROM "
                "categories WHERE code='memes'"),
              "0,2,2");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal"), "0");
    // Photos that stay must also remain in the index, so later arrivals can still be compared with
    // them.
    EXPECT_EQ(run.lookalikes->index.size(), 2u);
}

}  // namespace
