// The source-move tables and their reads: offers keep their state and time, the recorded
// sources of a batch are paged once per path in byte order, the newest moved item answers
// where a source went, a photo's origin is told in its sentences, and the byte counts and
// the managed-places phrase read as the user sees them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "source_library.h"
#include "sourcemove/analysis.h"
#include "sourcemove/records.h"
#include "sourcemove/tables.h"

namespace sourcemove_tables_test {

using namespace sourcemove_testing;

// Checks the source-move tables and their read functions on a real catalog, then two functions
// that only build text. The fixture holds one SourceLibrary, and gtest makes a new fixture for
// each test, so batch, run and photo ids start over every time. Tests put rows in through record,
// record_duplicate, source or plain SQL, and read them back through the sourcemove functions or
// l.text. The move and undo helpers are not used here: finished moves are written by hand as run
// and item rows, with files placed on disk to match. Tests that write those rows call
// ensure_tables first, because the inserts need the tables.
class SourceMoveTables : public ::testing::Test {
  protected:
    SourceLibrary l;
};

// The second ensure_tables call meets tables and indexes that already exist and must still
// succeed. The name list covers indexes as well as tables, because sqlite_master holds both. An
// index that SQLite makes by itself for a UNIQUE constraint would also match the pattern, so
// adding such a constraint changes the expected text.
TEST_F(SourceMoveTables, TheScriptRunsOnAnyCatalogAgainAndAgain) {
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    EXPECT_EQ(l.text("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE name LIKE "
                     "'%source_move%' ORDER BY name)"),
              "idx_source_move_items_norm idx_source_move_items_run idx_source_move_runs_batch source_move_items "
              "source_move_offers source_move_runs");
}

TEST_F(SourceMoveTables, AnOfferKeepsItsStateAgainstALaterImportAndItsTimeAgainstEveryChange) {
    // Dismissing a batch that was never offered makes its row, dismissed.
    ASSERT_TRUE(sourcemove::set_offer_state(l.conn, 3, "dismissed"));
    EXPECT_EQ(l.text("SELECT state FROM source_move_offers WHERE batch_id=3"), "dismissed");
    // text() answers "<null>" when it gets no value, so being different from that shows a time was
    // written even though the row was born dismissed.
    EXPECT_NE(l.text("SELECT offered_at FROM source_move_offers WHERE batch_id=3"), "<null>");

    // Batch 3 already has a row, so the offer must leave it dismissed, while batch 4 has none and
    // gets a new one.
    sourcemove::offer_after_import(l.conn, 3);  // the import's statistics step runs again
    sourcemove::offer_after_import(l.conn, 4);
    EXPECT_EQ(l.text("SELECT group_concat(batch_id||':'||state) FROM source_move_offers"), "3:dismissed,4:offered");

    // A fixed old time makes a rewrite visible; with the real time, a change within the same
    // second could look like no change. Batch 4 then goes to moved and back to offered, since a
    // return to offered is where a fresh time might slip in.
    l.exec("UPDATE source_move_offers SET offered_at='2001-02-03 04:05:06'");
    ASSERT_TRUE(sourcemove::set_offer_state(l.conn, 4, "moved"));
    ASSERT_TRUE(sourcemove::set_offer_state(l.conn, 4, "offered"));
    EXPECT_EQ(l.text("SELECT offered_at FROM source_move_offers WHERE batch_id=4"), "2001-02-03 04:05:06");
}

TEST_F(SourceMoveTables, TheOfferListShowsEveryStateNewestFirstAndStopsAt200) {
    // One offer more than the limit of 200, so exactly one must drop out. The rows are made in
    // quick succession and their times may be equal, yet the expected order is strictly by falling
    // batch number: 201 first, 2 last, 1 left out.
    for (int b = 1; b <= 201; ++b) sourcemove::offer_after_import(l.conn, b);
    ASSERT_TRUE(sourcemove::set_offer_state(l.conn, 201, "dismissed"));
    ASSERT_TRUE(sourcemove::set_offer_state(l.conn, 200, "moved"));
    auto offers = sourcemove::list_offers(l.conn);
    ASSERT_TRUE(offers) << offers.error();
    ASSERT_EQ(offers->size(), 200u);
    EXPECT_EQ(offers->front().batch_id, 201);
    EXPECT_EQ(offers->front().state, "dismissed");
    EXPECT_EQ((*offers)[1].state, "moved");
    EXPECT_EQ(offers->back().batch_id, 2) << "the lowest batch is not listed";
    // The first 36 characters end at the comma after the state, so the order and form of the first
    // two keys are fixed and the rest of the object is left open.
    EXPECT_EQ(core::Json(offers->front()).dump().substr(0, 36), R"({"batch_id":201,"state":"dismissed",)");
}

TEST_F(SourceMoveTables, ABatchsSourcesAreListedOncePerPathInByteOrderAndPaged) {
    l.record(1, "/card/b.jpg", "h2");
    // Both rows name one path, so they become one source: the smaller hash, h1, wins over h2, and
    // the linked flag is set although only the duplicates row carries it.
    l.record_duplicate(1, "/card/b.jpg", "h1", true);  // linked when either row is
    l.record(1, "/card/c.jpg", "");
    l.record_duplicate(1, "/card/c.jpg", "h9");  // '' sorts before every hash
    l.record(1, "/card/B.jpg", "h3");            // letter case makes another path
    l.record(1, "", "h4");                       // no path: not a source
    l.record(2, "/card/other.jpg", "h5");        // another batch
    // An empty cursor starts at the beginning. Seven rows shrink to three paths: two pairs merge,
    // and the row without a path and the one from batch 2 fall away.
    auto page = sourcemove::batch_sources(l.conn, 1, "");
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), 3u);
    // Capital B is a smaller byte than small b, so B.jpg leads; a comparison that ignores case
    // would merge the two or leave their order open.
    EXPECT_EQ((*page)[0].src, "/card/B.jpg");
    EXPECT_EQ((*page)[1].src, "/card/b.jpg");
    EXPECT_EQ((*page)[1].hash, "h1");
    EXPECT_TRUE((*page)[1].linked);
    EXPECT_EQ((*page)[2].hash, "");
    EXPECT_FALSE((*page)[2].linked);
    // The cursor is exclusive: the page begins after the given path, so b.jpg is not repeated.
    auto next = sourcemove::batch_sources(l.conn, 1, "/card/b.jpg");
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ(next->front().src, "/card/c.jpg");

    // The zero-padded numbers make byte order equal to number order. With 300 paths the first page
    // takes 0000 to 0255, and passing its last path as the cursor gives the remaining 44, from
    // 0256 on.
    for (int i = 0; i < 300; ++i) l.record(9, fmt::format("/card/{:04}.jpg", i), "h");
    auto first = sourcemove::batch_sources(l.conn, 9, "");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 256u);
    auto rest = sourcemove::batch_sources(l.conn, 9, first->back().src);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 44u);
    EXPECT_EQ(rest->front().src, "/card/0256.jpg");
}

TEST_F(SourceMoveTables, WhereASourceWentIsItsNewestMoveNotPutBack) {
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    // Two runs move the same path. The first was undone, so only the item of run 2 can answer;
    // once that is undone as well, there is no answer at all.
    l.exec("INSERT INTO source_move_runs(id, batch_id, destination) VALUES (1, 1, '/a'), (2, 1, '/b')");
    l.exec("INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, state) VALUES "
           "(1, '/card/x.jpg', '/card/x.jpg', '/a/x.jpg', 'undone'),"
           "(2, '/card/x.jpg', '/card/x.jpg', '/b/x.jpg', 'moved')");
    auto where = sourcemove::moved_to(l.conn, "/card/x.jpg");
    ASSERT_TRUE(where);
    EXPECT_EQ(where->first, "/b/x.jpg");
    l.exec("UPDATE source_move_items SET state='undone' WHERE run_id=2");
    EXPECT_FALSE(sourcemove::moved_to(l.conn, "/card/x.jpg"));
}

TEST_F(SourceMoveTables, APhotosOriginIsToldInWords) {
    const fs::path here = l.source(1, l.card / "here.jpg", "here");
    // Another picture at the source's name since the import, of the very same length: the
    // file there is not this photograph's source.
    const fs::path replaced = l.source(1, l.card / "replaced.jpg", "replaced-1");
    testing_support::TrashEnv::write(replaced, "replaced-2");
    // The library's copy rewritten since (a date embedded): its row's hash is new, and the
    // import's event keeps what was read at the source, which is still there.
    const fs::path rewritten = l.source(1, l.card / "rewritten.jpg", "rewritten");
    // Read before the update below, which overwrites the hash in the photos row.
    const std::string read_there = l.text("SELECT hash FROM photos WHERE source_path='" + rewritten.string() + "'");
    // After the update the row's hash no longer fits the file at the source, just as in the
    // replaced case. The event with the earlier hash is what lets this photo still be told as
    // having its source in place.
    l.exec(fmt::format("UPDATE photos SET hash='{0}' WHERE source_path='{1}'; INSERT INTO photo_events(photo_id, "
                       "hash, kind, from_path, batch_id) SELECT id, '{2}', 'imported', source_path, 1 FROM photos "
                       "WHERE source_path='{1}'",
                       std::string(64, 'e'), rewritten.string(), read_there));
    const fs::path gone = l.card / "gone.jpg";
    l.record(1, gone.string(), "g");
    // The move is imitated by hand: the same bytes are written at the new place and the source is
    // removed, so the item row inserted later agrees with the disk.
    const fs::path moved = l.source(1, l.card / "moved.jpg", "moved");
    const fs::path elsewhere = l.env.first() / "sorted" / "moved.jpg";
    testing_support::TrashEnv::write(elsewhere, "moved");
    fs::remove(moved);
    const fs::path lost = l.card / "lost.jpg";
    l.record(1, lost.string(), "l");
    // Moved, and another file of the same length put where the move put it since.
    const fs::path swapped = l.source(1, l.card / "swapped.jpg", "swapped-1");
    const std::string swapped_hash = l.text("SELECT hash FROM photos WHERE source_path='" + swapped.string() + "'");
    const fs::path swapped_to = l.env.first() / "sorted" / "swapped.jpg";
    testing_support::TrashEnv::write(swapped_to, "swapped-2");
    fs::remove(swapped);
    // A path of blanks only counts as no record of an origin.
    l.record(1, "   ", "s");
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    l.exec("INSERT INTO source_move_runs(id, batch_id, destination) VALUES (1, 1, '/x')");
    l.exec(fmt::format("INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, state, at) VALUES "
                       "(1, '{0}', '{0}', '{1}', 'moved', '2024-06-01 09:00:00'), "
                       "(1, '{2}', '{2}', '/nowhere/lost.jpg', 'moved', '2024-06-02 09:00:00')",
                       moved.string(), elsewhere.string(), lost.string()));
    // This item carries the hash of the moved bytes, which the two items above leave out. The file
    // now at the destination has the same length but other contents, so a comparison of sizes
    // would take it for the moved one.
    l.exec(fmt::format("INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, hash, state, at) VALUES "
                       "(1, '{0}', '{0}', '{1}', '{2}', 'moved', '2024-06-03 09:00:00')",
                       swapped.string(), swapped_to.string(), swapped_hash));

    // Each path used here belongs to one photos row. A path without a row would make text() return
    // "<null>", on which stoll throws.
    auto id_of = [&](const std::string& path) {
        return std::stoll(l.text("SELECT id FROM photos WHERE source_path='" + path + "'"));
    };
    struct Case {
        std::string path;
        std::string note;
        // The flags tell whether some file is at the path, not whether it is the right one:
        // replaced has exists true and swapped has moved_exists true, though both notes speak of
        // another file.
        bool exists, moved_exists;
    };
    const Case cases[] = {
        {here.string(), fmt::format("This photograph came from {}, and that file is still there.", here.string()), true,
         false},
        {rewritten.string(),
         fmt::format("This photograph came from {}, and that file is still there.", rewritten.string()), true, false},
        {replaced.string(),
         fmt::format("This photograph came from {}. Another file is at that path now \u2014 the one Orrerium imported "
                     "from there was changed or replaced since. Orrerium's own copy in your library is unaffected.",
                     replaced.string()),
         true, false},
        {gone.string(),
         fmt::format("This photograph came from {}. Nothing is at that path now \u2014 it was moved or deleted outside "
                     "Orrerium. Orrerium's own copy in your library is unaffected.",
                     gone.string()),
         false, false},
        {moved.string(),
         fmt::format("This photograph came from {}. You moved that source file to {} on 2024-06-01 09:00:00 using "
                     "Orrerium, so the old path no longer holds it. Orrerium's own copy in your library is unaffected.",
                     moved.string(), elsewhere.string()),
         false, true},
        {lost.string(),
         fmt::format("This photograph came from {}. Orrerium moved that source file to /nowhere/lost.jpg on 2024-06-02 "
                     "09:00:00, and nothing is at that path now either \u2014 it has been moved or deleted since. "
                     "Orrerium's own copy in your library is unaffected.",
                     lost.string()),
         false, false},
        {swapped.string(),
         fmt::format("This photograph came from {}. Orrerium moved that source file to {} on 2024-06-03 09:00:00, and "
                     "another file is at that path now \u2014 it has been changed or replaced since. Orrerium's own "
                     "copy in your library is unaffected.",
                     swapped.string(), swapped_to.string()),
         false, true},
        {"   ", "Orrerium has no record of where this photograph came from.", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto o = sourcemove::photo_source_origin(l.conn, id_of(c.path));
        ASSERT_TRUE(o) << o.error();
        EXPECT_EQ(o->note, c.note);
        EXPECT_EQ(o->recorded_source_exists, c.exists);
        EXPECT_EQ(o->moved_to_exists, c.moved_exists);
    }
    auto none = sourcemove::photo_source_origin(l.conn, 999);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "photo 999 is not in the catalog");
}

TEST(SourceMoveWords, SizesAreWrittenInStepsOf1024WithOneDecimal) {
    // The unit is chosen before rounding: 1048575 bytes are just under 1024 KB, so they stay in KB
    // and round up to "1024.0 KB". TB is the last unit, so 2^60 bytes read as 1048576.0 TB. The
    // int64_t shifts keep the large values from overflowing an int.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0.0 B"},          {512, "512.0 B"},       {1023, "1023.0 B"},
        {1024, "1.0 KB"},      {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
        {int64_t{4} << 30, "4.0 GB"}, {int64_t{1} << 40, "1.0 TB"}, {int64_t{1} << 60, "1048576.0 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(sourcemove::size_text(bytes), text) << bytes;
}

TEST(SourceMoveWords, TheManagedPlacesPhraseNamesWhatTheLibraryDoesNotCover) {
    testing_support::TempDir dir;
    const std::string lib = (dir / "Photos").string();
    struct Case {
        const char* name;
        std::optional<std::string> video, raw, originals;
        const char* phrase;
    };
    // A place is named only when it is set and lies outside the library; the library folder itself
    // counts as covered. "Photos Vault" shares the leading text of "Photos" but is a sibling
    // folder, so a plain prefix test on the strings would wrongly leave it out.
    const Case cases[] = {
        {"defaults lie inside the library", std::nullopt, std::nullopt, std::nullopt, "library"},
        {"video folder on another drive", (dir / "Videos").string(), std::nullopt, std::nullopt,
         "library and video folder"},
        {"RAW vault set to the library itself", std::nullopt, lib, std::nullopt, "library"},
        {"a vault whose path only starts with the library's", std::nullopt, lib + " Vault", std::nullopt,
         "library and RAW vault"},
        {"all four", (dir / "V").string(), (dir / "R").string(), (dir / "P").string(),
         "library, video folder, RAW vault and protected copy"},
        {"three", (dir / "V").string(), (dir / "R").string(), std::nullopt, "library, video folder and RAW vault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings::Settings s;
        s.library_root = lib;
        s.video_folder_dir = c.video;
        s.raw_vault_dir = c.raw;
        s.originals_vault_dir = c.originals;
        EXPECT_EQ(sourcemove::describe_place(s), c.phrase);
    }
}

}  // namespace sourcemove_tables_test
