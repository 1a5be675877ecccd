// Category membership, the filing move and category removal on a fixture library with real
// files and sidecars; the commands through the dispatcher as the page would call them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "catmove/catmove.h"
#include "core/threads.h"
#include "sorting/meme.h"
#include "support/library_consistency.h"
#include "support/library_test.h"

namespace catmove_catmove_test {

namespace fs = std::filesystem;
using core::Json;

// This follows the bare file name, not the path, in the error for a photo whose file is missing or
// is a link.
constexpr const char* kLeftAlone = ": not on disk \u2014 left alone";

class CatMove : public testing_support::LibraryTest {
  protected:
    // The base fixture goes first, since the insert needs its catalog. The new row is not built
    // in, which makes it a category that a removal accepts; the built-in ones tested below are
    // refused.
    void SetUp() override {
        LibraryTest::SetUp();
        exec("INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
             "VALUES ('pets','Pets','Pets','move',0,1)");
    }
    static void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A missing file reads as an empty text, so comparing with the expected bytes also proves that
    // the file is there.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A photo row whose file (when `bytes` is given) lies at `rel` under the library.
    int64_t photo(const std::string& rel, std::optional<std::string> kind, std::optional<std::string> home = {},
                  std::optional<std::string> bytes = std::string("pixels")) {
        auto conn = catalog();
        // Every photo is dated May 2019, whatever its path says. That is why filed photos land in
        // "2019/05 MAY" even when they started in "Elsewhere" or "Pets".
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, routed_kind, "
            "meme_home_rel, meme_routed_at) VALUES (?1, 6, '2019-05-17 10:00:00', 2019, 5, ?2, ?3, ?4, ?5, ?6)");
        EXPECT_TRUE(st);
        // The hash is made from the path, so photos with equal bytes still count as different
        // photos.
        st->bind(1, "h-" + rel).bind(2, rel).bind(3, fs::path(rel).filename().string()).bind(4, kind).bind(5, home);
        // The routing time is set only together with a kind. It becomes the 1 or 0 in the text
        // that filing() returns.
        st->bind(6, kind ? std::optional<std::string>("2024-01-01 00:00:00") : std::nullopt);
        EXPECT_TRUE(st->run());
        const int64_t id = conn.last_insert_rowid();
        // Passing no bytes gives a row without a file on disk, which is how the tests make a
        // missing photo.
        if (bytes) {
            write(lib / rel, *bytes);
            testing_support::describe_file(conn, id, *bytes);
        }
        return id;
    }
    // A failed query fails the test and still returns "<null>", the same text as a query without a
    // value, so the test can run on and report the rest.
    std::string text(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : std::string("<null>");
    }
    // The counterpart for whole numbers gives -1 when there is no value, which no count can be.
    int64_t number(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    // The filing columns and the path of one photo, as one text.
    std::string filing(int64_t id) {
        // The parts are path, kind, remembered home, whether a routing time is set, and archive
        // time. "2019/05 MAY/cat.jpg|-|-|0|-" is a photo among the photographs with nothing
        // remembered. The time is reduced to 0 or 1 so that the result does not depend on the
        // clock, and the COALESCE calls are needed because joining a NULL in SQL makes the whole
        // text NULL.
        return text("SELECT COALESCE(rel_path,'-')||'|'||COALESCE(routed_kind,'-')||'|'||COALESCE(meme_home_rel,'-')||'|'"
                    "||(meme_routed_at IS NOT NULL)||'|'||COALESCE(meme_archived_at,'-') FROM photos WHERE id=" +
                    std::to_string(id));
    }
    // This calls the filing function directly, without the dispatcher. True means that a file
    // moved, false that nothing had to move though columns may have changed, and an error that the
    // photo was left alone.
    Result<bool> file(int64_t id, const std::string& target, int64_t batch = 9) {
        before_act();
        auto conn = catalog();
        return catmove::file_into_category(conn, lib, c.state.settings_copy(), batch, id, target);
    }
};

TEST_F(CatMove, FilingBackAmongThePhotographsReturnsTheFileAndItsSidecarHome) {
    // The third argument is the remembered home. Filing back to "others" uses that path, so the
    // photo does not go to a dated folder under "Photographs".
    const int64_t id = photo("Memes/Originals/2019/05 MAY/cat.jpg", "memes", "2019/05 MAY/cat.jpg");
    write(lib / "Memes/Originals/2019/05 MAY/cat.jpg.xmp", "<xmp/>");
    auto moved = file(id, "others", 12);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(read(lib / "2019/05 MAY/cat.jpg"), "pixels");
    EXPECT_EQ(read(lib / "2019/05 MAY/cat.jpg.xmp"), "<xmp/>");
    EXPECT_FALSE(fs::exists(lib / "Memes/Originals/2019/05 MAY/cat.jpg.xmp"));
    // Once home, the photo has no kind, no remembered home and no routing time, just like one that
    // was never filed away.
    EXPECT_EQ(filing(id), "2019/05 MAY/cat.jpg|-|-|0|-");
    // The copy row has to follow the photo row, or the catalog would hold two different places for
    // one file.
    EXPECT_EQ(text("SELECT rel_path FROM artifacts WHERE tier='original_copy' AND photo_id=" + std::to_string(id)),
              "2019/05 MAY/cat.jpg");
    // The logged state is the one from before the move, including the old kind, home and routing
    // time. It is recorded while those columns are being cleared on the photo itself.
    EXPECT_EQ(text("SELECT batch||' '||action||' '||from_rel||' > '||to_rel||' '||prev_state FROM meme_moves"),
              "12 to_category Memes/Originals/2019/05 MAY/cat.jpg > 2019/05 MAY/cat.jpg "
              "{\"routed_at\":\"2024-01-01 00:00:00\",\"home_rel\":\"2019/05 MAY/cat.jpg\",\"archived_at\":null,"
              "\"not_a_meme\":false,\"routed_kind\":\"memes\",\"sort_verdict\":null}");
    // The event names the table and batch of the move, so the photo's history can be traced to its
    // log entry.
    EXPECT_EQ(text("SELECT kind||' '||reason||' '||ref_table FROM photo_events WHERE photo_id=" + std::to_string(id)),
              "refiled sorting action 'to_category', batch 12 meme_moves");
}

TEST_F(CatMove, FilingAwayRemembersTheFirstHomeAndNamesNeverCollide) {
    exec("UPDATE categories SET enabled=1 WHERE code='tickets'");
    // Both photos are called IMG_1.jpg and share a date, so both aim for the same path in Memes.
    // The first one filed gets the plain name and the second becomes IMG_1_0001.jpg.
    const int64_t first = photo("2019/05 MAY/IMG_1.jpg", std::nullopt);
    const int64_t second = photo("Elsewhere/IMG_1.jpg", std::nullopt, {}, std::string("other pixels"));
    // This sidecar is named after the stem, IMG_1.xmp, where the test above uses the full file
    // name, cat.jpg.xmp. Both forms have to travel with the photo.
    write(lib / "2019/05 MAY/IMG_1.xmp", "<stem sidecar/>");
    ASSERT_TRUE(file(first, "memes").value());
    ASSERT_TRUE(file(second, "memes").value());
    EXPECT_EQ(filing(first), "Memes/Originals/2019/05 MAY/IMG_1.jpg|memes|2019/05 MAY/IMG_1.jpg|1|-");
    // The remembered home keeps the original name and folder, without the number added at the
    // destination.
    EXPECT_EQ(filing(second), "Memes/Originals/2019/05 MAY/IMG_1_0001.jpg|memes|Elsewhere/IMG_1.jpg|1|-");
    EXPECT_EQ(read(lib / "Memes/Originals/2019/05 MAY/IMG_1.jpg"), "pixels");
    EXPECT_EQ(read(lib / "Memes/Originals/2019/05 MAY/IMG_1_0001.jpg"), "other pixels");
    EXPECT_EQ(read(lib / "Memes/Originals/2019/05 MAY/IMG_1.xmp"), "<stem sidecar/>");

    // On into another category, the first home stays the one it came from.
    ASSERT_TRUE(file(first, "tickets").value());
    // Had the home been set again on this second filing, it would now be a path inside Memes, and
    // filing back would return the photo there.
    EXPECT_EQ(filing(first), "Tickets/Originals/2019/05 MAY/IMG_1.jpg|tickets|2019/05 MAY/IMG_1.jpg|1|-");
    EXPECT_EQ(read(lib / "Tickets/Originals/2019/05 MAY/IMG_1.xmp"), "<stem sidecar/>");
    // Two moves into Memes and one on into Tickets, all in the default batch 9.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE batch=9"), 3);
}

TEST_F(CatMove, NothingMovesForAPhotoAlreadyFiledOrMissingAndAFileInPlaceOnlyGetsItsColumns) {
    const int64_t already = photo("2019/05 MAY/a.jpg", std::nullopt);
    // A photo without a kind already counts as "others", so there is nothing to do and the answer
    // is false, not an error.
    EXPECT_FALSE(file(already, "others").value());
    EXPECT_EQ(filing(already), "2019/05 MAY/a.jpg|-|-|0|-");

    const int64_t missing = photo("Memes/gone.jpg", "memes", {}, std::nullopt);
    // The row must stay as it was. Were the kind cleared, the catalog would say the photo had been
    // filed although no file was found.
    EXPECT_EQ(file(missing, "others").error(), std::string("gone.jpg") + kLeftAlone);
    EXPECT_EQ(filing(missing), "Memes/gone.jpg|memes|-|1|-");

    // A link is not the photo's file: left alone too.
    const int64_t linked = photo("Memes/link.jpg", "memes", {}, std::nullopt);
    fs::create_directories(lib / "Memes");
    // The link points to a file that exists, so a check that follows links would accept it. The
    // refusal shows that the entry itself is examined.
    fs::create_symlink(lib / "2019/05 MAY/a.jpg", lib / "Memes/link.jpg");
    EXPECT_EQ(file(linked, "others").error(), std::string("link.jpg") + kLeftAlone);

    // Half done earlier: the file already lies in the destination folder.
    const int64_t placed = photo("2019/05 MAY/b.jpg", "memes", "2019/05 MAY/b.jpg");
    // False, because no file moved, yet the kind, home and routing time are cleared. This lets an
    // interrupted filing be finished by simply running it again.
    EXPECT_FALSE(file(placed, "others").value());
    EXPECT_EQ(filing(placed), "2019/05 MAY/b.jpg|-|-|0|-");

    // Codes compare exactly: "Memes" is not "memes", so this photo is not already filed.
    const int64_t odd = photo("Loose/c.jpg", "Memes");
    // Ignoring case would answer false here and leave the photo in "Loose".
    EXPECT_TRUE(file(odd, "memes").value());
    EXPECT_EQ(filing(odd), "Memes/Originals/2019/05 MAY/c.jpg|memes|Loose/c.jpg|1|-");
    // One move is logged, that of the last photo. Correcting the columns of a file already in
    // place writes no entry, since there is no move to undo.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 1);
}

TEST_F(CatMove, ACatalogThatRefusesTheNewPlacePutsTheFileAndSidecarBack) {
    const int64_t id = photo("Memes/d.jpg", "memes", "Home/d.jpg");
    write(lib / "Memes/d.jpg.xmp", "<xmp/>");
    // The trigger aborts any change of a photo's path, so the catalog refuses while the disk has
    // no objection. The text "held" then returns at the end of the error.
    exec("CREATE TRIGGER hold BEFORE UPDATE OF rel_path ON photos BEGIN SELECT RAISE(ABORT, 'held'); END");
    EXPECT_EQ(file(id, "others").error(),
              "the catalog would not accept the move, so the file stayed where it was: held");
    EXPECT_EQ(read(lib / "Memes/d.jpg"), "pixels");
    EXPECT_EQ(read(lib / "Memes/d.jpg.xmp"), "<xmp/>");
    // Nothing may be left at the destination, or the library would hold a second file that the
    // catalog does not know.
    EXPECT_FALSE(fs::exists(lib / "Home/d.jpg"));
    EXPECT_EQ(filing(id), "Memes/d.jpg|memes|Home/d.jpg|1|-");
    // The log entry has to go with the refused update; an entry for a move that did not last would
    // mislead a later undo.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 0);
}

TEST_F(CatMove, TheFullCopyFollowsTheCategoryOnEveryPathThatFilesIt) {
    // Memes keeps no full copies; the photographs do. The file already at home still gets its
    // state brought in line, though nothing moves.
    const int64_t id = photo("2019/05 MAY/e.jpg", std::nullopt);
    ASSERT_TRUE(file(id, "memes").value());
    const std::string state = "SELECT COALESCE(fullcopy_state,'-') FROM photos WHERE id=" + std::to_string(id);
    EXPECT_EQ(text(state), "policy_excluded");
    // The row now has the home path but still the kind "memes", and the rename below brings the
    // file to match. That is the state of a filing that moved its file and did not finish its
    // columns.
    exec("UPDATE photos SET rel_path='2019/05 MAY/e.jpg', meme_home_rel='2019/05 MAY/e.jpg' WHERE id=" +
         std::to_string(id));
    fs::rename(lib / "Memes/Originals/2019/05 MAY/e.jpg", lib / "2019/05 MAY/e.jpg");
    setup_done();  // the photo was put back by hand, its move log and copy row left as they were
    // False says that no file moved. The checks below show that the full-copy state was brought in
    // line all the same.
    EXPECT_FALSE(file(id, "others").value());
    // The exact new state is left open. It must be set, and it must no longer say that the
    // category excludes full copies.
    EXPECT_NE(text(state), "policy_excluded");
    EXPECT_NE(text(state), "-");
    EXPECT_EQ(filing(id), "2019/05 MAY/e.jpg|-|-|0|-");
}

TEST_F(CatMove, MembershipCountsThePhotographsWithoutAKindAsOthers) {
    photo("a.jpg", std::nullopt);
    photo("b.jpg", "others");
    photo("c.jpg", "pets");
    photo("d.jpg", "Pets");
    auto conn = catalog();
    // The photo without a kind and the one marked "others" make two. "Pets" with a capital is a
    // different code, so "pets" has one.
    EXPECT_EQ(catmove::count_in_category(conn, "others").value(), 2);
    EXPECT_EQ(catmove::count_in_category(conn, "pets").value(), 1);
    EXPECT_EQ(catmove::photo_paths_in_category(conn, "others").value(),
              (std::vector<std::pair<int64_t, std::string>>{{1, "a.jpg"}, {2, "b.jpg"}}));
    // The fixture's consistency check cannot hold for a catalog without its photos table, so this
    // test declares the exception before dropping it.
    consistency.opt_out("the test drops the photos table to see a catalog error");
    ASSERT_TRUE(conn.exec("DROP TABLE photos"));
    EXPECT_FALSE(catmove::count_in_category(conn, "pets"));  // an error, never 0
    // The catalog's own message is passed on unchanged, while mark_error below puts a sentence in
    // front of it.
    EXPECT_EQ(catmove::photo_paths_in_category(conn, "pets").error(), "no such table: photos");
    EXPECT_EQ(catmove::mark_error("database is locked"), "the catalog would not accept the mark: database is locked");
}

// ---- removal

TEST_F(CatMove, ThePreflightSaysWhatARemovalWouldDoOrWhyItIsRefused) {
    photo("Pets/1.jpg", "pets");
    photo("Pets/2.jpg", "pets", {}, std::string("1234567"));
    photo("Pets/3.jpg", "pets", {}, std::nullopt);
    photo("x.jpg", std::nullopt);
    Json pets = ok("category_removal_preflight", Json{{"code", "pets"}});
    // Three photos are counted but two files are present. The size is 6 + 7 = 13 bytes, so the
    // missing photo adds nothing although its row has a size.
    EXPECT_EQ(pets, (Json{{"code", "pets"}, {"display", "Pets"}, {"folder", (lib / "Pets").string()},
                          {"to_code", "others"}, {"to_display", "Photographs"}, {"photos", 3}, {"files_present", 2},
                          {"bytes", 13}, {"refusal", ""}}));

    struct Case {
        std::string code, refusal;
        int64_t photos;
    };
    // The photo count is filled in even for a refused category: "others" has the one photo without
    // a kind. Its file exists, yet files_present is expected to be 0, so a refused category gets
    // no count of files on disk.
    const std::vector<Case> cases = {
        {"others",
         "\u201cPhotographs\u201d is where every ordinary photograph lives, and Orrerium will not remove it. It is the "
         "folder a picture goes to when nothing else claims it, and the one every other category hands its photographs "
         "back to. You can rename its folder, and you can switch other categories off \u2014 this one stays.",
         1},
        {"raw",
         "\u201cRAW files\u201d describes what a file IS, not where it goes. It has no folder and no photographs of its "
         "own, so there is nothing to remove.",
         0},
        {"memes",
         "\u201cMemes\u201d is one of the categories Orrerium is built around, so it cannot be removed. Switch it off "
         "instead \u2014 its photographs stay exactly where they are and nothing new is filed into it.",
         0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        Json p = ok("category_removal_preflight", Json{{"code", k.code}});
        EXPECT_EQ(p["refusal"], k.refusal);
        EXPECT_EQ(p["photos"], k.photos);
        EXPECT_EQ(p["files_present"], 0);
        // Starting must give the very sentence the preflight gave; the rule holds even if the page
        // skips the preflight.
        EXPECT_EQ(refused("category_remove_start", Json{{"code", k.code}}), k.refusal);
    }
    // "Pets" is the display name and the code is "pets". Codes are matched exactly, so this one is
    // unknown to both commands.
    EXPECT_EQ(refused("category_removal_preflight", Json{{"code", "Pets"}}),
              "Orrerium has no category called \u201cPets\u201d.");
    EXPECT_EQ(refused("category_remove_start", Json{{"code", "Pets"}}),
              "Orrerium has no category called \u201cPets\u201d.");
}

TEST_F(CatMove, ARemovalWithAMissingFileIsLeftInPlaceAndASecondRunFinishesIt) {
    // The three photos cover the three outcomes: this one moves home, the second has no file and
    // fails, and the third already lies at its home and only has its columns corrected.
    const int64_t a = photo("Pets/Originals/2019/05 MAY/a.jpg", "pets", "2019/05 MAY/a.jpg");
    const int64_t b = photo("Pets/Originals/2019/05 MAY/b.jpg", "pets", {}, std::nullopt);
    const int64_t in_place = photo("2019/05 MAY/c.jpg", "pets", "2019/05 MAY/c.jpg");

    Json first = ok("category_remove_start", Json{{"code", "pets"}});
    EXPECT_EQ(first["state"], "incomplete");
    // The plan adds up: 3 = 1 moved + 1 corrected + 1 failed. One failure does not stop the run,
    // but it leaves the op incomplete and the category in place.
    EXPECT_EQ(first["planned"], 3);
    EXPECT_EQ(first["moved"], 1);
    EXPECT_EQ(first["corrected"], 1);
    EXPECT_EQ(first["failed"], 1);
    EXPECT_EQ(first["note"], "1 photographs are still in \u201cPets\u201d, so it was left in place. The first problem "
                             "was: b.jpg: not on disk \u2014 left alone");
    EXPECT_NE(first["finished_at"], "");
    EXPECT_EQ(number("SELECT COUNT(*) FROM categories WHERE code='pets'"), 1);
    EXPECT_EQ(filing(a), "2019/05 MAY/a.jpg|-|-|0|-");
    EXPECT_EQ(filing(in_place), "2019/05 MAY/c.jpg|-|-|0|-");
    // The corrected photo has no entry in the move log, so the batch holds the one real move.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE batch=" + first["batch"].dump()), 1);

    // With the file back on disk, the second run can deal with the photo that failed.
    write(lib / "Pets/Originals/2019/05 MAY/b.jpg", "found again");
    setup_done();
    Json second = ok("category_remove_start", Json{{"code", "pets"}});
    EXPECT_NE(second["id"], first["id"]);  // an ended op is never continued
    EXPECT_NE(second["batch"], first["batch"]);
    // The plan covers what is still in the category, here the one photo left over, and not the
    // three of the first run.
    EXPECT_EQ(second["planned"], 1);
    EXPECT_EQ(second["state"], "done");
    EXPECT_EQ(second["note"], "\u201cPets\u201d is gone. Its photographs are in \u201cPhotographs\u201d, and its folder "
                              "is empty \u2014 Orrerium does not delete folders.");
    // This photo has no remembered home, so it goes to the dated folder of the Photographs
    // category, unlike the first photo, which returned to its old path.
    EXPECT_EQ(filing(b), "Photographs/Originals/2019/05 MAY/b.jpg|-|-|0|-");
    EXPECT_EQ(number("SELECT COUNT(*) FROM categories WHERE code='pets'"), 0);
    EXPECT_TRUE(fs::is_directory(lib / "Pets"));

    Json recent = ok("category_ops_recent");
    // The incomplete op stays on record beside the finished one, and the newest comes first.
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0]["id"], second["id"]);
    std::vector<std::string> keys;
    // The keys are collected in the order they are iterated, so the comparison fixes the order of
    // the members as well as their names.
    for (auto it = recent[0].begin(); it != recent[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "op", "code", "display", "to_code", "planned", "moved",
                                              "corrected", "failed", "batch", "state", "note", "planned_at",
                                              "finished_at"}));
}

TEST_F(CatMove, AnOpLeftRunningByACrashIsContinuedWithItsIdAndBatch) {
    const int64_t a = photo("Pets/a.jpg", "pets", "Old/a.jpg");
    // The row stands for a run that planned five photos and moved four before it ended. Its state
    // is still "running", which is what makes the next start take it up; the one photo above is
    // the fifth.
    exec("INSERT INTO category_ops(op, code, display, to_code, planned, moved, batch, state) "
         "VALUES ('remove','pets','Pets','others',5,4,77,'running')");
    Json op = ok("category_remove_start", Json{{"code", "pets"}});
    EXPECT_EQ(op["id"], 1);
    EXPECT_EQ(op["batch"], 77);
    // The plan stays at 5 although one photo was left, and the moved count goes on from 4 to 5.
    // The op therefore describes the whole removal and not its last part.
    EXPECT_EQ(op["planned"], 5);
    EXPECT_EQ(op["moved"], 5);
    EXPECT_EQ(op["state"], "done");
    EXPECT_EQ(filing(a), "Old/a.jpg|-|-|0|-");
    // The move has to carry the old batch, so that one batch number covers what was moved before
    // and after the interruption.
    EXPECT_EQ(number("SELECT batch FROM meme_moves"), 77);
}

TEST_F(CatMove, AStopEndsTheRemovalCancelledBeforeTheNextPhoto) {
    for (int i = 0; i < 4; ++i) photo("Pets/" + std::to_string(i) + ".jpg", "pets");
    auto conn = catalog();
    before_act();
    // The flag is raised before the call, so the removal finds it at its first look. Calling the
    // function directly lets the test hand in a flag of its own.
    auto op = catmove::remove_category(conn, lib, c.state.settings_copy(), "pets", core::make_flag(true));
    ASSERT_TRUE(op) << op.error();
    EXPECT_EQ(op->state, "cancelled");
    // The four still there are all four photos: nothing was moved, and the category stays.
    EXPECT_EQ(op->note, "Stopped. 4 photographs are still in \u201cPets\u201d.");
    EXPECT_NE(op->finished_at, "");
    EXPECT_EQ(number("SELECT COUNT(*) FROM categories WHERE code='pets'"), 1);
}

// Raises the removal's stop flag from inside the catalog, the moment its first photo counts.
void raise_stop(sqlite3_context* ctx, int, sqlite3_value**) {
    // The user data is the atomic flag handed over at registration. The removal reads the same
    // flag, so raising it here works like a stop that comes from outside.
    static_cast<std::atomic<bool>*>(sqlite3_user_data(ctx))->store(true);
    sqlite3_result_null(ctx);
}

TEST_F(CatMove, AStopMidwayEndsCancelledAndTheNextStartFilesTheRest) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(photo("Pets/" + std::to_string(i) + ".jpg", "pets"));
    // The SQL function and the TEMP trigger exist on this connection alone, so the removal has to
    // run on it too.
    auto conn = catalog();
    auto stop = core::make_flag(false);
    ASSERT_EQ(sqlite3_create_function(conn.handle(), "raise_stop", 0, SQLITE_UTF8, stop.get(), raise_stop, nullptr,
                                      nullptr),
              SQLITE_OK);
    // The trigger fires when the op's moved count is updated, which is after the first photo is
    // filed. The stop therefore falls between two photos and not in the middle of one.
    ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER stop_after_first AFTER UPDATE OF moved ON category_ops "
                          "BEGIN SELECT raise_stop(); END"));
    before_act();
    auto op = catmove::remove_category(conn, lib, c.state.settings_copy(), "pets", stop);
    ASSERT_TRUE(op) << op.error();
    EXPECT_EQ(op->state, "cancelled");
    // The photo being filed when the stop came is finished and counted; 5 - 1 = 4 are left, as the
    // note says.
    EXPECT_EQ(op->moved, 1);
    EXPECT_EQ(op->note, "Stopped. 4 photographs are still in \u201cPets\u201d.");
    EXPECT_EQ(filing(ids[0]), "Photographs/Originals/2019/05 MAY/0.jpg|-|-|0|-");
    // The second photo is untouched in its path and in its columns.
    EXPECT_EQ(filing(ids[1]), "Pets/1.jpg|pets|-|1|-");
    EXPECT_EQ(number("SELECT COUNT(*) FROM categories WHERE code='pets'"), 1);

    // A cancelled op is final: the next start plans the four left under a batch of its own.
    Json rest = ok("category_remove_start", Json{{"code", "pets"}});
    EXPECT_NE(rest["id"], op->id);
    EXPECT_NE(rest["batch"], op->batch);
    // The new op plans the remaining four and does not take over the 5 of the cancelled one.
    EXPECT_EQ(rest["planned"], 4);
    EXPECT_EQ(rest["moved"], 4);
    EXPECT_EQ(rest["state"], "done");
    EXPECT_EQ(number("SELECT COUNT(*) FROM categories WHERE code='pets'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE batch=" + rest["batch"].dump()), 4);
    // This covers the first photo as well, which the cancelled run had already moved.
    for (int64_t id : ids)
        EXPECT_EQ(text("SELECT COALESCE(routed_kind,'-') FROM photos WHERE id=" + std::to_string(id)), "-");
}

// Denies every read of `photos` once the removal has filed its last photo, so that only the
// recount after the loop fails.
int deny_photos_after_loop(void* done, int action, const char* table, const char*, const char*, const char*) {
    // SQLite can pass a null table name, so the pointer is tested before it is compared.
    const bool read = action == SQLITE_READ || action == SQLITE_SELECT;
    // The authorizer is asked while a statement is compiled. Denying makes that statement fail
    // with an error, so a query prepared after the flag is set cannot come back with a wrong
    // count.
    if (*static_cast<bool*>(done) && read && table && std::string_view(table) == "photos") return SQLITE_DENY;
    return SQLITE_OK;
}
void mark_done(sqlite3_context* ctx, int, sqlite3_value**) {
    *static_cast<bool*>(sqlite3_user_data(ctx)) = true;
    sqlite3_result_null(ctx);
}

TEST_F(CatMove, AFailedRecountNeverDeletesTheCategory) {
    // With a single photo, the first update of the moved count is also the last, so the flag is
    // set exactly when the loop has no more to do.
    photo("Pets/a.jpg", "pets", "a.jpg");
    auto conn = catalog();
    bool done = false;
    ASSERT_EQ(sqlite3_create_function(conn.handle(), "loop_done", 0, SQLITE_UTF8, &done, mark_done, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER after_last AFTER UPDATE OF moved ON category_ops "
                          "BEGIN SELECT loop_done(); END"));
    // The function and the authorizer share one flag: the trigger sets it through loop_done, and
    // the authorizer reads it from then on.
    sqlite3_set_authorizer(conn.handle(), deny_photos_after_loop, &done);
    before_act();
    auto op = catmove::remove_category(conn, lib, c.state.settings_copy(), "pets", core::make_flag(false));
    // The authorizer comes off as soon as the removal returns, so that later statements on this
    // connection are not denied.
    sqlite3_set_authorizer(conn.handle(), nullptr, nullptr);
    ASSERT_FALSE(op);
    // Only the start is compared, because the catalog's own error text follows it.
    EXPECT_TRUE(op.error().starts_with("Orrerium could not count the photographs still in \u201cPets\u201d, so the "
                                       "category was left in place: "))
        << op.error();
    // An error must not be taken for a count of zero, since zero is what permits the category to
    // be deleted.
    EXPECT_EQ(number("SELECT COUNT(*) FROM categories WHERE code='pets'"), 1);
    EXPECT_EQ(text("SELECT state FROM category_ops"), "running");  // the next start continues it
}

// Fails every read of `photos` once the removal has recorded its op, so that it is cut short
// after planning and before its first move, as a kill there leaves it.
void cut_after_planning(sqlite3_context* ctx, int, sqlite3_value**) {
    *static_cast<bool*>(sqlite3_user_data(ctx)) = true;
    sqlite3_result_null(ctx);
}

TEST_F(CatMove, ARemovalCutShortBeforeItsFirstMoveKeepsItsBatchFromOtherRuns) {
    const int64_t pet = photo("Pets/Originals/2019/05 MAY/a.jpg", "pets", "2019/05 MAY/a.jpg");
    const int64_t other = photo("2019/05 MAY/b.jpg", std::nullopt);
    setup_done();
    {
        // The connection lives in this block and takes the TEMP trigger with it when it closes.
        // The later start of the removal is therefore not cut short again.
        auto conn = catalog();
        bool planned = false;
        ASSERT_EQ(sqlite3_create_function(conn.handle(), "planned", 0, SQLITE_UTF8, &planned, cut_after_planning,
                                          nullptr, nullptr),
                  SQLITE_OK);
        // The trigger fires on the insert of the op, so the row with its batch is already there
        // when reading photos begins to fail.
        ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER cut AFTER INSERT ON category_ops BEGIN SELECT planned(); END"));
        // The same authorizer serves here with another flag: it denies from the planning on
        // instead of after the loop.
        sqlite3_set_authorizer(conn.handle(), deny_photos_after_loop, &planned);
        before_act();
        auto op = catmove::remove_category(conn, lib, c.state.settings_copy(), "pets", core::make_flag(false));
        sqlite3_set_authorizer(conn.handle(), nullptr, nullptr);
        ASSERT_FALSE(op);
    }
    ASSERT_EQ(text("SELECT state FROM category_ops"), "running");
    // The batch stands in the op row alone at this point. No photo has moved, so the move log does
    // not know the number yet.
    const int64_t kept = number("SELECT batch FROM category_ops");

    // Meanwhile the user files another photo, under a batch of its own.
    auto conn = catalog();
    auto batch = meme::next_move_batch(conn);
    ASSERT_TRUE(batch) << batch.error();
    // A next batch worked out from the move log alone could give out this number again, because
    // the log has no entry for it. The numbers held by ops have to count as taken too.
    EXPECT_NE(*batch, kept);
    ASSERT_TRUE(file(other, "memes", *batch));

    // The removal goes on under its batch; undoing the user's filing puts back that filing alone.
    Json op = ok("category_remove_start", Json{{"code", "pets"}});
    EXPECT_EQ(op["state"], "done");
    EXPECT_EQ(op["batch"], kept);
    before_act();
    Json undone = ok("memes_undo_move", Json{{"batch", *batch}});
    // Had both runs shared a batch, the undo would also have taken the pet photo out of its home,
    // back into a category that no longer exists.
    EXPECT_EQ(undone["moved"], 1);
    EXPECT_EQ(filing(other), "2019/05 MAY/b.jpg|-|-|0|-");
    EXPECT_EQ(filing(pet), "2019/05 MAY/a.jpg|-|-|0|-");
    EXPECT_EQ(read(lib / "2019/05 MAY/a.jpg"), "pixels");
    EXPECT_EQ(number("SELECT COUNT(*) FROM categories WHERE code='pets'"), 0);
}

TEST_F(CatMove, ARemovalWaitsForNoWorkAndNothingChangesWhileTheGateIsHeld) {
    photo("Pets/a.jpg", "pets");
    // A held gate stands for an import or other job at work. The removal refuses at once and does
    // not wait for it.
    c.state.work_gate->store(true);
    EXPECT_EQ(refused("category_remove_start", Json{{"code", "pets"}}),
              "An import or background job is running \u2014 pause or finish it first.");
    c.state.work_gate->store(false);
    // The refusal comes before the op is recorded, so there is no op left "running" for a later
    // start to continue.
    EXPECT_EQ(number("SELECT COUNT(*) FROM category_ops"), 0);
    EXPECT_TRUE(fs::exists(lib / "Pets/a.jpg"));
    // A stop asked of earlier work is not this removal's; the gate is free again afterwards.
    c.state.stop_requested->store(true);
    // The stop flag was raised beforehand and has to be cleared at the start, or this run would
    // end cancelled like the one with a raised flag above.
    EXPECT_EQ(ok("category_remove_start", Json{{"code", "pets"}})["state"], "done");
    EXPECT_FALSE(c.state.work_gate->load());
}

TEST_F(CatMove, RecentOpsClampTheirLimit) {
    // There are 210 rows, more than the largest answer of 200, so that the upper limit shows. One
    // transaction around the inserts spares a commit for each.
    std::string ops = "BEGIN;";
    for (int i = 0; i < 210; ++i) ops += "INSERT INTO category_ops(op, code, state) VALUES ('remove','x','done');";
    exec(ops + "COMMIT;");
    struct Case {
        Json args;
        std::size_t rows;
    };
    // A missing limit and a null one both mean 20. Zero and negative values are raised to 1, and
    // 500 is lowered to 200.
    for (const auto& k : std::vector<Case>{{Json::object(), 20},
                                           {Json{{"limit", 0}}, 1},
                                           {Json{{"limit", -5}}, 1},
                                           {Json{{"limit", 2}}, 2},
                                           {Json{{"limit", 500}}, 200},
                                           {Json{{"limit", nullptr}}, 20}}) {
        SCOPED_TRACE(k.args.dump());
        EXPECT_EQ(ok("category_ops_recent", k.args).size(), k.rows);
    }
}

TEST_F(CatMove, TheRecyclePreflightAnswersEveryIdInOrder) {
    const int64_t plain = photo("a.jpg", std::nullopt);
    const int64_t unsure = photo("Unsure/b.jpg", "unsure");
    // The list holds a repeated id and an unknown one. The repeated id is answered twice, so
    // answers match the request by position, and the unknown one gets a refusal of its own without
    // failing the command.
    Json answer = ok("categories_recycle_preflight", Json{{"photoIds", {plain, plain, unsure, 999}}});
    EXPECT_EQ(answer, (Json::array({
                          Json{{"photo_id", plain}, {"allowed", true}, {"refusal", ""}},
                          Json{{"photo_id", plain}, {"allowed", true}, {"refusal", ""}},
                          Json{{"photo_id", unsure},
                               {"allowed", false},
                               {"refusal",
                                "This is in the Unsure folder, which is never a delete queue. Say what it is first "
                                "\u2014 then recycle it from that folder."}},
                          Json{{"photo_id", 999}, {"allowed", false}, {"refusal", "There is no photo 999 in the catalog."}},
                      })));
    // No ids is a valid request with an empty answer, whereas a text in place of the list, as
    // below, is refused as an argument error.
    EXPECT_EQ(ok("categories_recycle_preflight", Json{{"photoIds", Json::array()}}), Json::array());
    EXPECT_TRUE(refused("categories_recycle_preflight", Json{{"photoIds", "5"}}).starts_with("invalid args"));
}

}  // namespace catmove_catmove_test
