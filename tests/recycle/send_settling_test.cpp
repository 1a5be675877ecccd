// The files a removal recorded to go, settled at launch by the one pass every act of two steps is
// settled by: what an older version recorded in a table of its own, and a removal cut short in
// the same library as a photo's move.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/launch.h"
#include "catalog/catalog.h"
#include "library/move_intent.h"
#include "recycle/mass_run.h"
#include "settings/settings.h"
#include "undo/restore_job.h"
#include "support/cut_short_acts.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"
#include "support/trash_env.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRemovalChild = "CutShortRemovalChild.RunsOnlyAsAChild";

int64_t number(const fs::path& root, const std::string& sql) {
    auto conn = catalog::Connection::open_existing(catalog::catalog_path(root));
    if (!conn) {
        ADD_FAILURE() << conn.error();
        return -1;
    }
    auto v = conn->query_int(sql);
    if (!v || !*v) {
        ADD_FAILURE() << "could not read: " << sql;
        return -1;
    }
    return **v;
}

struct CutShortLibrary {
    testing_support::TrashEnv trash;
    testing_support::TempDir dir;
    fs::path root = dir / "Library";
    settings::Settings s;

    CutShortLibrary() {
        fs::create_directories(root);
        EXPECT_TRUE(testing_support::fresh_catalog(root));
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
    }

    // Photos `first` and `first + 1`, whose files the removal was to send, are gone from the
    // library and its catalog, and the Trash holds both files.
    void removal_went(int first) {
        for (int i = first; i <= first + 1; ++i) {
            EXPECT_FALSE(fs::exists(root / fmt::format("2024/05/IMG_{}.JPG", i))) << i;
            EXPECT_EQ(number(root, fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", i)), 0) << i;
        }
        EXPECT_EQ(testing_support::trash_entries_from(root).size(), 2u);
        EXPECT_EQ(number(root, "SELECT COUNT(*) FROM intent_files WHERE sent=0"), 0);
    }
};

// A catalog an older version left with the removal's files still to go in its own table (one row
// per file, numbered by item, at the schema step before): the schema step carries each item into
// the shared store, and the launch then sends its files and pauses its job, as that version's
// launch would have.
TEST(RemovalSendsAtLaunch, AnOlderCatalogsFilesToGoAreSettledAfterTheSchemaStep) {
    CutShortLibrary l;
    ASSERT_NO_FATAL_FAILURE(testing_support::removal_cut_short(l.root, kRemovalChild));
    {
        // The record as the older version kept it, item numbers of its own included.
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(l.root));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(
            "DROP TABLE IF EXISTS recycle_sends;"
            "CREATE TABLE recycle_sends(id INTEGER PRIMARY KEY, journal_id INTEGER, job_id INTEGER, item INTEGER NOT "
            "NULL, path TEXT NOT NULL, bytes INTEGER NOT NULL DEFAULT 0, identity TEXT NOT NULL DEFAULT '', undo_after "
            "INTEGER, undo_last INTEGER, permanent INTEGER NOT NULL DEFAULT 0, sent INTEGER NOT NULL DEFAULT 0, "
            "data_home TEXT, undo_item INTEGER, duplicate INTEGER NOT NULL DEFAULT 0);"
            "CREATE INDEX idx_recycle_sends_job ON recycle_sends(job_id, sent);"
            "CREATE INDEX idx_recycle_sends_item ON recycle_sends(item);"
            "INSERT INTO recycle_sends(journal_id, job_id, item, path, bytes, identity, undo_after, undo_last, "
            "permanent, sent, data_home, undo_item, duplicate) SELECT json_extract(i.payload, '$.journal_id'), "
            "json_extract(i.payload, '$.job_id'), i.id + 40, f.path, f.bytes, f.identity, json_extract(i.payload, "
            "'$.undo_after'), json_extract(i.payload, '$.undo_last'), json_extract(i.payload, '$.permanent'), f.sent, "
            "json_extract(i.payload, '$.data_home'), f.undo_item, json_extract(i.payload, '$.duplicate') FROM "
            "intent_files f JOIN file_intents i ON i.id=f.intent_id ORDER BY f.id;"
            "DELETE FROM file_intents; DROP TABLE intent_files;"
            "UPDATE schema_meta SET value='113' WHERE key='schema_version';"));
        ASSERT_EQ(conn->query_int("SELECT COUNT(*) FROM recycle_sends WHERE sent=0")->value_or(0), 2);
    }
    {
        auto conn = catalog::open_catalog(l.root);  // the schema step
        ASSERT_TRUE(conn) << conn.error();
    }
    EXPECT_EQ(number(l.root, "SELECT COUNT(*) FROM sqlite_master WHERE name='recycle_sends'"), 0);
    EXPECT_EQ(number(l.root, "SELECT COUNT(*) FROM file_intents WHERE kind='removal_send'"), 2);
    EXPECT_EQ(number(l.root, "SELECT COUNT(*) FROM intent_files f JOIN file_intents i ON i.id=f.intent_id WHERE "
                             "f.sent=0 AND json_extract(i.payload, '$.job_id')=7"),
              2);
    EXPECT_TRUE(testing_support::library_is_consistent(l.root, l.s)) << "its files still count as the catalog's";

    command::MigrationNotice told;
    app::settle_library(l.s, told, app::library_services(), /*launching=*/true);
    EXPECT_TRUE(testing_support::cut_short_removal_settled(l.root));
    l.removal_went(1);
    EXPECT_TRUE(testing_support::library_is_consistent(l.root, l.s));
}

// A photo's move and a removal cut short in one library, both left for the same launch: the one
// pass of the recorded acts completes the move and sends the removal's files, and nothing is left
// to settle but the removal's counts, kept for its job, which may resume.
TEST(RemovalSendsAtLaunch, TheOnePassSettlesAMoveAndARemovalCutShortTogether) {
    CutShortLibrary l;
    ASSERT_NO_FATAL_FAILURE(testing_support::photo_move_cut_short(l.root, l.s));
    ASSERT_NO_FATAL_FAILURE(testing_support::removal_cut_short(l.root, kRemovalChild, /*first_photo=*/11));
    ASSERT_EQ(number(l.root, "SELECT COUNT(*) FROM file_intents WHERE kind<>'removal_send'"), 1);
    ASSERT_EQ(number(l.root, "SELECT COUNT(*) FROM intent_files WHERE sent=0"), 2);
    {
        auto conn = catalog::open_catalog(l.root);
        ASSERT_TRUE(conn) << conn.error();
        recycle::register_send_settler();
        const auto recovered = move_intent::recover(*conn, move_intent::launch_roots(*conn, l.root, l.s), &l.s);
        EXPECT_EQ(recovered.completed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    }
    EXPECT_EQ(number(l.root, "SELECT COUNT(*) FROM file_intents WHERE kind<>'removal_send'"), 0);
    EXPECT_EQ(number(l.root, "SELECT COUNT(*) FROM photos WHERE id=1 AND rel_path='Moved/IMG_0_0.JPG'"), 1);
    EXPECT_TRUE(fs::exists(l.root / "Moved/IMG_0_0.JPG"));
    EXPECT_FALSE(fs::exists(l.root / "2024/05/IMG_0.JPG"));
    l.removal_went(11);
    EXPECT_EQ(number(l.root, "SELECT COUNT(*) FROM intent_files WHERE sent=1"), 2) << "kept for the job's counts";
    EXPECT_TRUE(testing_support::library_is_consistent(l.root, l.s));
}

// A removal cut short, and another connection holding the catalog's lock for a moment as the
// launch settles it: every write of the settling waits its turn, none begins on top of a read
// still open, and the removal is settled whole.
TEST(RemovalSendsAtLaunch, ARemovalCutShortIsSettledOnceAMomentsLockOnTheCatalogIsLetGo) {
    CutShortLibrary l;
    ASSERT_NO_FATAL_FAILURE(testing_support::removal_cut_short(l.root, kRemovalChild));
    testing_support::ConsistencyCheck check;
    check.checkpoint(l.root, l.s);
    recycle::register_send_settler();
    auto conn = catalog::open_catalog(l.root);
    ASSERT_TRUE(conn) << conn.error();
    auto other = catalog::open_catalog(l.root);
    ASSERT_TRUE(other) << other.error();
    auto held = catalog::Transaction::begin(*other);
    ASSERT_TRUE(held) << held.error();
    std::thread let_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(held->commit());
    });
    const auto settled = move_intent::recover(*conn, move_intent::launch_roots(*conn, l.root, l.s), &l.s);
    let_go.join();
    EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(settled.reads_left_open, std::vector<std::string>{});
    l.removal_went(1);
    check.finish(l.root, l.s);
}

// A removal cut short before its files went, and a take-back of that very removal (a held copy's
// swap giving the replaced photo back) cut short as it brought them home, both left for one
// launch: the removal's record is settled first, as the removal recorded it (its files sent, its
// job paused), and the take-back then looks at what that left at home, finds nothing and ends;
// the photos wait in the Trash for the undo of the removal. Settled the other way round, the
// take-back gave the rows back to files the removal still had to send, and the removal's record
// was settled against rows it never recorded. The undo's settler registers with its commands,
// before the launch registers the removals', as in the program: the order is the one the undo
// asks for, not the registration's.
TEST(RemovalSendsAtLaunch, AnUndoOfTheSamePhotosCutShortIsSettledAfterTheRemovalsSends) {
    CutShortLibrary l;
    ASSERT_NO_FATAL_FAILURE(testing_support::removal_cut_short(l.root, kRemovalChild));
    {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(l.root));
        ASSERT_TRUE(conn);
        auto entry = conn->query_int("SELECT MIN(journal_id) FROM undo_items");
        ASSERT_TRUE(entry && *entry) << "the removal wrote no undo items";
        move_intent::Intent back{.kind = "undo_restore", .payload = {{"journal", **entry}, {"after_item", 0}}};
        ASSERT_TRUE(move_intent::begin(*conn, back));
    }
    testing_support::ConsistencyCheck check;
    check.checkpoint(l.root, l.s);
    undo::register_restore_settler();
    command::MigrationNotice told;
    app::settle_library(l.s, told, app::library_services(), /*launching=*/true);
    EXPECT_TRUE(testing_support::cut_short_removal_settled(l.root));
    l.removal_went(1);
    EXPECT_EQ(number(l.root, "SELECT COUNT(*) FROM file_intents WHERE kind='undo_restore'"), 0);
    check.finish(l.root, l.s);
}

}  // namespace
