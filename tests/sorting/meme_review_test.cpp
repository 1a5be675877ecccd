// The review moves and the undo of a move batch through the dispatcher, as the Memes page
// calls them: back among the pictures, into the archive, their refusals and per-photo
// sentences, and a batch put back move by move, stopping at the first that cannot go back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "jobs/gate.h"
#include "sorting/meme.h"
#include "support/library_consistency.h"
#include "support/sorting_library.h"

namespace sorting_meme_review_test {

namespace fs = std::filesystem;
using core::Json;

class MemeReview : public testing_support::SortingChecks {
  protected:
    // A photo routed into Memes from `home` (its file where `rel` says, when `bytes` is given).
    int64_t routed(const std::string& rel, const std::optional<std::string>& home,
                   std::optional<std::string> bytes = std::string("pixels"), const std::string& extra = "") {
        auto conn = catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, meme_score, meme_reasons, "
            "meme_routable, routed_kind, meme_routed_at, meme_home_rel) VALUES (?1, 6, '2019-05-17 10:00:00', 2019, 5, "
            "?2, ?3, 99, 'no_exif,#meme', 1, 'memes', '2024-01-01 00:00:00', ?4)");
        st->bind(1, "h-" + rel).bind(2, rel).bind(3, fs::path(rel).filename().string()).bind(4, home);
        EXPECT_TRUE(st->run());
        const int64_t id = conn.last_insert_rowid();
        if (bytes) {
            write(lib / rel, *bytes);
            testing_support::describe_file(conn, id, *bytes);
        }
        if (!extra.empty()) exec(fmt::format("UPDATE photos SET {} WHERE id={}", extra, id));
        return id;
    }
    static Json ids(std::initializer_list<int64_t> list) { return Json{{"photoIds", Json(list)}}; }
};

TEST_F(MemeReview, ArchivingMovesIntoOneFlatFolderAndKeepsTheWayHome) {
    const int64_t a = routed("Memes/Originals/2019/05 MAY/x.png", "2019/05 MAY/x.png");
    const int64_t b = routed("Memes/Originals/2018/x.png", "Old/x.png", std::string("other"));
    const int64_t loose = routed("Loose/y.png", std::nullopt, std::string("y"), "routed_kind=NULL, meme_routed_at=NULL");
    const int64_t archived = routed("Memes Archive/z.png", "Home/z.png", std::string("z"),
                                    "meme_routed_at=NULL, routed_kind=NULL, meme_archived_at='2024-02-02'");
    const int64_t marked = routed("Memes/m.png", "m.png", std::string("m"), "not_a_meme=1");
    const int64_t gone = routed("Memes/gone.png", "gone.png", std::nullopt);
    const Json out = ok("memes_archive_selected", ids({a, b, loose, archived, marked, gone, 999}));
    EXPECT_EQ(out["moved"], 3);
    EXPECT_EQ(out["unchanged"], 1);
    EXPECT_EQ(out["batch"], 1);
    EXPECT_EQ(out["errors"], (Json{"m.png: you marked this as not a meme", "gone.png: not on disk \u2014 left alone",
                                   "photo 999: it is not in the catalog"}));
    EXPECT_EQ(filing(a), "Memes Archive/x.png|-|2019/05 MAY/x.png|01|0|-");
    EXPECT_EQ(filing(b), "Memes Archive/x_0001.png|-|Old/x.png|01|0|-");
    EXPECT_EQ(filing(loose), "Memes Archive/y.png|-|Loose/y.png|01|0|-");
    EXPECT_EQ(read(lib / "Memes Archive/x_0001.png"), "other");
    EXPECT_EQ(text("SELECT group_concat(action, ' ') FROM meme_moves"), "archive archive archive");
    // Nothing is taught and no verdict is set by archiving.
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), 0);

    // Taken back among the pictures: each goes to the folder it lived in.
    const Json back = ok("memes_to_pictures", ids({a, b, loose}));
    EXPECT_EQ(back["moved"], 3);
    EXPECT_EQ(back["batch"], 2);
    EXPECT_EQ(filing(a), "2019/05 MAY/x.png|-|-|00|1|photo");
    EXPECT_EQ(filing(b), "Old/x.png|-|-|00|1|photo");
    EXPECT_EQ(read(lib / "Old/x.png"), "other");
    EXPECT_EQ(text("SELECT group_concat(guessed_kind||'>'||chosen_kind||':'||source, ' ') FROM sort_corrections"),
              "meme>photo:meme_review meme>photo:meme_review meme>photo:meme_review");

    // The archive folder of the settings is used when one is set.
    auto s = c.state.settings_copy();
    s.memes_archive_dir = (home.base() / "Kept memes").string();
    fs::create_directories(*s.memes_archive_dir);  // as the settings make it when it is chosen
    c.state.replace_settings(s);
    const int64_t d = routed("Memes/d.png", "d.png");
    EXPECT_EQ(ok("memes_archive_selected", ids({d}))["moved"], 1);
    EXPECT_EQ(read(home.base() / "Kept memes/d.png"), "pixels");
}

TEST_F(MemeReview, BackAmongThePicturesMarksEvenWhatNeedsNoMove) {
    const int64_t never = routed("2019/n.png", std::nullopt, std::string("n"), "routed_kind=NULL, meme_routed_at=NULL");
    const Json out = ok("memes_to_pictures", ids({never}));
    EXPECT_EQ(out, (Json{{"moved", 0}, {"unchanged", 1}, {"errors", Json::array()}, {"batch", 0}}));
    EXPECT_EQ(filing(never), "2019/n.png|-|-|00|1|photo");
    EXPECT_EQ(number("SELECT meme_routable FROM photos"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 0);

    const int64_t homeless = routed("Memes/h.png", std::nullopt);
    const int64_t gone = routed("Memes/g.png", "g.png", std::nullopt);
    const Json second = ok("memes_to_pictures", ids({homeless, gone}));
    EXPECT_EQ(second["moved"], 1);
    EXPECT_EQ(second["batch"], 1);
    EXPECT_EQ(second["errors"], Json{"g.png: not on disk \u2014 the mark was still saved"});
    EXPECT_EQ(filing(homeless), "Photographs/Originals/2019/05 MAY/h.png|-|-|00|1|photo");
    EXPECT_EQ(filing(gone), "Memes/g.png|memes|g.png|10|1|photo");

    // A move the catalog refuses leaves the file and says the choice stands.
    exec("CREATE TRIGGER hold BEFORE UPDATE OF rel_path ON photos BEGIN SELECT RAISE(ABORT, 'held'); END");
    const int64_t held = routed("Memes/k.png", "k.png");
    EXPECT_EQ(ok("memes_to_pictures", ids({held}))["errors"],
              Json{"k.png: the catalog would not accept the move, so the file stayed where it was: held. Your choice "
                   "was still saved. The file stayed where it is."});
    EXPECT_EQ(read(lib / "Memes/k.png"), "pixels");
}

TEST_F(MemeReview, RefusalsBeforeTheFirstPhotoAndAtMostFiftySentences) {
    EXPECT_EQ(refused("memes_to_pictures", ids({})), "Nothing selected.");
    EXPECT_EQ(refused("memes_archive_selected", ids({})), "Nothing selected.");
    {
        auto gate = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(refused("memes_to_pictures", ids({1})),
                  "An import or background job is running \u2014 pause or finish it first.");
    }
    Json many = Json::array();
    for (int64_t i = 0; i < 60; ++i) many.push_back(1000 + i);
    const int64_t real = routed("Memes/r.png", "r.png");
    many.push_back(real);
    const Json out = ok("memes_archive_selected", Json{{"photoIds", many}});
    EXPECT_EQ(out["errors"].size(), 50u);
    EXPECT_EQ(out["moved"], 1);
    EXPECT_EQ(out["unchanged"], 0);
    EXPECT_TRUE(refused("memes_archive_selected", Json{{"photoIds", "1,2"}}).starts_with("invalid args `photoIds`"));

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("memes_to_pictures", ids({1})), "no library configured");
    EXPECT_EQ(refused("memes_undo_move", Json{{"batch", 1}}), "no library configured");
}

TEST_F(MemeReview, UndoPutsTheNewestBatchBackAndStopsAtAMoveThatCannotGoBack) {
    EXPECT_EQ(refused("memes_undo_move", Json{{"batch", nullptr}}), "There is nothing to undo.");
    EXPECT_EQ(refused("memes_undo_move", Json::object()), "There is nothing to undo.");
    EXPECT_EQ(refused("memes_undo_move", Json{{"batch", -3}}), "There is nothing to undo.");
    EXPECT_TRUE(refused("memes_undo_move", Json{{"batch", "1; DROP TABLE meme_moves"}})
                    .starts_with("invalid args `batch`"));
    const int64_t a = routed("Memes/a.png", "A/a.png");
    const int64_t b = routed("Memes/b.png", "B/b.png");
    const int64_t d = routed("Memes/d.png", "D/d.png");
    const int64_t e = routed("Memes/e.png", "E/e.png");
    ASSERT_EQ(ok("memes_to_pictures", ids({e}))["batch"], 1);
    ASSERT_EQ(ok("memes_to_pictures", ids({a, b, d}))["batch"], 2);
    EXPECT_EQ(refused("memes_undo_move", Json{{"batch", 7}}), "There is nothing to undo.");

    // Newest first: d goes back, b refuses (its file stays where the batch filed it), a waits.
    exec(fmt::format("CREATE TRIGGER hold BEFORE UPDATE OF sort_verdict ON photos WHEN OLD.id={} "
                     "BEGIN SELECT RAISE(ABORT, 'the catalog is busy'); END",
                     b));
    EXPECT_EQ(refused("memes_undo_move", Json::object()),
              "the catalog would not accept the move, so the file stayed where it was: the catalog would not accept "
              "the filing: the catalog is busy");
    EXPECT_EQ(filing(b), "B/b.png|-|-|00|1|photo");
    EXPECT_EQ(read(lib / "B/b.png"), "pixels");
    EXPECT_EQ(filing(d), "Memes/d.png|memes|D/d.png|10|0|-");
    EXPECT_EQ(read(lib / "Memes/d.png"), "pixels");
    EXPECT_EQ(filing(a), "A/a.png|-|-|00|1|photo");
    exec("DROP TRIGGER hold");

    // Once the cause is gone, the rest of the batch goes back; then the batch before it.
    EXPECT_EQ(ok("memes_undo_move", Json::object()),
              (Json{{"moved", 2}, {"unchanged", 0}, {"errors", Json::array()}, {"batch", 2}}));
    EXPECT_EQ(filing(a), "Memes/a.png|memes|A/a.png|10|0|-");
    EXPECT_EQ(filing(b), "Memes/b.png|memes|B/b.png|10|0|-");
    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", nullptr}})["batch"], 1);
    EXPECT_EQ(filing(e), "Memes/e.png|memes|E/e.png|10|0|-");
    EXPECT_EQ(refused("memes_undo_move", Json::object()), "There is nothing to undo.");
    // Undone rows still count for the next batch number.
    const int64_t f = routed("Memes/f.png", "F/f.png");
    EXPECT_EQ(ok("memes_to_pictures", ids({f}))["batch"], 3);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_events WHERE kind='restored'"), 4);
}

// A batch whose file of one move is no longer at its filed place (taken away by hand): that
// move's filing goes back alone and counts as unchanged, so the page's "Put N files back" counts
// only the file that did go back; the file taken away stays where the user put it.
TEST_F(MemeReview, AnUndoCountsOnlyTheFilesThatWentBack) {
    const int64_t kept = routed("Memes/k.png", "K/k.png", std::string("k"));
    const int64_t taken = routed("Memes/t.png", "T/t.png", std::string("t"));
    ASSERT_EQ(ok("memes_archive_selected", ids({kept, taken}))["batch"], 1);
    const fs::path away = home.base() / "taken-away.png";
    fs::rename(lib / "Memes Archive/t.png", away);
    setup_done();

    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", 1}}),
              (Json{{"moved", 1}, {"unchanged", 1}, {"errors", Json::array()}, {"batch", 1}}));
    EXPECT_EQ(filing(kept), "Memes/k.png|memes|K/k.png|10|0|-");
    EXPECT_EQ(read(lib / "Memes/k.png"), "k");
    EXPECT_EQ(read(away), "t");
    EXPECT_FALSE(fs::exists(lib / "Memes/t.png"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE reversed_at IS NULL"), 0);
}

TEST_F(MemeReview, AnUndoWaitsForNoOtherChange) {
    const int64_t a = routed("Memes/a.png", "A/a.png");
    ASSERT_EQ(ok("memes_to_pictures", ids({a}))["batch"], 1);
    auto gate = jobs::begin_exclusive_change(c.state);
    ASSERT_TRUE(gate);
    EXPECT_FALSE(refused("memes_undo_move", Json{{"batch", 1}}).empty());
    EXPECT_EQ(filing(a), "A/a.png|-|-|00|1|photo");
}

}  // namespace sorting_meme_review_test
