// Routing by stored meme evidence, sort verdicts and the undo of one move, on a fixture library
// with real files and sidecars: where each file goes, what the catalog and the move log say,
// and that whatever happened can be put back byte for byte.
#include <gtest/gtest.h>

#include <fstream>

#include "sorting/organize.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"
#include "support/sorting_library.h"

namespace sorting_routing_test {

namespace fs = std::filesystem;
using categories::RoutedKind;
using organize::MoveUndoOutcome;

// Compared as text with the stored prev_state, so key order and spacing count. It describes a
// photo that had not been filed, judged or marked before its move.
constexpr const char* kAllNull =
    "{\"routed_at\":null,\"home_rel\":null,\"archived_at\":null,\"not_a_meme\":false,\"routed_kind\":null,"
    "\"sort_verdict\":null}";

// A default LearningStatus applies no learned correction, so scores and guesses count as they are
// stored.
steward_adapter::LearningStatus shipped() { return {}; }

// Each helper opens its own catalog connection and reads the settings afresh, so a change made
// between two calls takes effect on the next. Route and verdict log under different default
// batches, 7 and 5, which lets undo pick out the moves of one of them.
class Routing : public testing_support::SortingChecks {
  protected:
    // A photo with its file at `rel` (unless `bytes` is none), scored `score` with `reasons`.
    int64_t photo(const std::string& rel, int score, const std::string& reasons,
                  std::optional<std::string> bytes = std::string("pixels"), const std::string& extra = "") {
        auto conn = catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, meme_score, meme_reasons, "
            "meme_routable) VALUES (?1, 6, '2019-05-17 10:00:00', 2019, 5, ?2, ?3, ?4, ?5, 1)");
        EXPECT_TRUE(st);
        st->bind(1, "h-" + rel).bind(2, rel).bind(3, fs::path(rel).filename().string()).bind(4, int64_t{score});
        st->bind(5, reasons);
        EXPECT_TRUE(st->run());
        const int64_t id = conn.last_insert_rowid();
        if (bytes) {
            write(lib / rel, *bytes);
            testing_support::describe_file(conn, id, *bytes);
        }
        if (!extra.empty()) exec("UPDATE photos SET " + extra + " WHERE id=" + std::to_string(id));
        return id;
    }
    // Three results have to be told apart: true means the file moved, false means the rules left
    // it alone, and an error means the photo cannot be routed or the move failed.
    Result<bool> route(int64_t id, uint8_t threshold = 98, const steward_adapter::LearningStatus& l = shipped(),
                       int64_t batch = 7) {
        before_act();
        auto conn = catalog();
        return organize::route_photo(conn, lib, c.state.settings_copy(), batch, id, threshold, l);
    }
    Result<bool> verdict(int64_t id, int v, int64_t batch = 5) {
        before_act();
        auto conn = catalog();
        return organize::set_sort_verdict(conn, lib, c.state.settings_copy(), batch, id, v, "reclassify");
    }
    // All open rows of the batch are collected before the first move is undone, because undoing
    // marks rows as reversed. Newest first matters when one photo moved more than once: each step
    // then finds the file where the later move left it. Reversed rows are filtered out, so a
    // second undo of the same batch returns an empty list.
    std::vector<MoveUndoOutcome> undo(int64_t batch) {
        before_act();
        auto conn = catalog();
        std::vector<organize::MemeMoveRow> rows;
        auto st = conn.prepare(
            "SELECT id, photo_id, from_rel, to_rel, prev_state FROM meme_moves WHERE batch=?1 AND reversed_at IS NULL "
            "ORDER BY id DESC");
        st->bind(1, batch);
        while (st->step().value_or(false))
            rows.push_back({st->column_int(0), st->column_int(1), st->column_text(2), st->column_text(3),
                            st->column_text(4)});
        std::vector<MoveUndoOutcome> out;
        for (const auto& r : rows) out.push_back(organize::undo_move_batch(conn, lib, c.state.settings_copy(), batch, r));
        return out;
    }
};

TEST(RouteDecision, EveryRuleInItsOrder) {
    // The defaults describe a photo that was never routed, archived or judged, so each case states
    // only what sets it apart.
    auto row = [](int score, std::string reasons, std::optional<std::string> verdict = {}) {
        organize::RouteRow r;
        r.meme_score = static_cast<uint8_t>(score);
        r.meme_reasons = std::move(reasons);
        r.sort_verdict = std::move(verdict);
        return r;
    };
    // Learned kind weights that call every "~axis_edges" a screenshot and "~caption_band" a meme.
    steward_adapter::LearningStatus learned;
    // The weights of the "~" codes in a row are added up and compared with the margin of 2. One
    // code gives 3 or -3 and decides; both together give 0, which lies inside the margin and ends
    // as unsure.
    learned.kind_applied = true;
    learned.explanation.kind_margin = 2.0f;
    learned.explanation.kind_table = {{"axis_edges", 3.0f}, {"caption_band", -3.0f}};
    steward_adapter::LearningStatus restrained;
    // The weight of 5 lies below the cap of 25, so it counts in full: 99 becomes 94. That is under
    // the threshold of 98 but still inside a band of 10.
    restrained.restraint_applied = true;
    restrained.explanation.parameters.max_penalty = 25.0f;
    restrained.explanation.restraint_table = {{"no_exif", 5.0f}};
    const auto none = shipped();
    struct Case {
        const char* what;
        organize::RouteRow row;
        uint8_t band;
        // Held by reference, so the statuses have to be locals that outlive the table.
        const steward_adapter::LearningStatus& learning;
        std::optional<RoutedKind> kind;
        const char* why;
    };
    auto archived = row(100, "no_exif,#meme");
    archived.meme_archived_at = "2024-01-01 00:00:00";
    auto routed = row(100, "no_exif,#meme");
    routed.meme_routed_at = "2024-01-01 00:00:00";
    // The first rule that applies wins, which is why the filed and the "photo" rows score 100 and
    // are still left alone. The score comes next: with threshold 98 and band 10, 90 is unsure and
    // 87 is held back, since the band starts at 88. Only a score at the threshold gets as far as
    // the kind, where a verdict beats the guess. In the band even a screenshot verdict ends as
    // unsure.
    const Case cases[] = {
        {"archived, even at 100", archived, 0, none, {}, "already filed by an earlier move"},
        {"routed before", routed, 0, none, {}, "already filed by an earlier move"},
        {"your verdict photo", row(100, "no_exif,#meme", "photo"), 0, none, {}, "you marked this a picture"},
        {"your verdict screenshot beats the guess", row(98, "no_exif,#meme", "screenshot"), 0, none,
         RoutedKind::screenshots, ""},
        {"your verdict, score in the band", row(90, "no_exif,#meme", "screenshot"), 10, none, RoutedKind::unsure, ""},
        {"no guess at all goes to memes", row(98, "no_exif"), 0, learned, RoutedKind::memes, ""},
        {"the guess", row(99, "no_exif,#screenshot,~pure_runs"), 0, none, RoutedKind::screenshots, ""},
        {"the guess unsure", row(99, "no_exif,#unsure"), 0, none, RoutedKind::unsure, ""},
        {"in the band", row(90, "no_exif,#meme"), 10, none, RoutedKind::unsure, ""},
        {"below the band", row(87, "no_exif,#meme"), 10, none, {}, "Orrerium's learned corrections held this one back"},
        {"no band", row(97, "no_exif,#meme"), 0, none, {}, "Orrerium's learned corrections held this one back"},
        {"learned lean to screenshots", row(99, "no_exif,#meme,~axis_edges"), 0, learned, RoutedKind::screenshots, ""},
        {"learned lean to memes", row(99, "no_exif,#screenshot,~caption_band"), 0, learned, RoutedKind::memes, ""},
        {"learned lean undecided", row(99, "no_exif,#meme,~axis_edges,~caption_band"), 0, learned, RoutedKind::unsure,
         ""},
        {"learned lowering into the band", row(99, "no_exif,#meme"), 10, restrained, RoutedKind::unsure, ""},
        {"learned lowering below the threshold", row(99, "no_exif,#meme"), 0, restrained, {},
         "Orrerium's learned corrections held this one back"},
        {"a verdict that is no kind", row(99, "no_exif", "ticket"), 0, none, RoutedKind::tickets, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto d = organize::route_decision(c.row, 98, c.band, c.learning);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.why, c.why);
    }
    // Codes that start with "!", "#" or "~" are not signals and drop out, as do empty entries;
    // blanks round a code are trimmed.
    EXPECT_EQ(organize::signal_codes(" no_exif ,!camera_exif,#meme,~axis_edges,,flat_color"),
              (std::vector<std::string>{"no_exif", "flat_color"}));
    EXPECT_EQ(organize::guessed_kind("no_exif,#screenshot,#meme"), RoutedKind::screenshots);
    // The guess alone says "others", yet route_decision files the same reasons under memes, as the
    // table above expects.
    EXPECT_EQ(organize::guessed_kind("no_exif"), RoutedKind::others);
}

TEST_F(Routing, ARoutedFileMovesWithItsSidecarIsLoggedAndComesBackByteForByte) {
    const int64_t id = photo("2019/05 MAY/funny.png", 99, "no_exif,name_hit,#meme,~name_meme");
    // The sidecar's name is the full file name plus ".xmp", so it has to follow the photo under
    // its new name in both directions.
    write(lib / "2019/05 MAY/funny.png.xmp", "<xmp/>");
    auto moved = route(id);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(*moved);
    // Read the line as place, kind, home, a pair of filing marks, the not-a-meme mark and the
    // verdict, with "-" for null. A route turns the first of the pair to 1, and undo turns it
    // back.
    EXPECT_EQ(filing(id), "Memes/Originals/2019/05 MAY/funny.png|memes|2019/05 MAY/funny.png|10|0|-");
    EXPECT_EQ(read(lib / "Memes/Originals/2019/05 MAY/funny.png"), "pixels");
    EXPECT_EQ(read(lib / "Memes/Originals/2019/05 MAY/funny.png.xmp"), "<xmp/>");
    EXPECT_FALSE(fs::exists(lib / "2019/05 MAY/funny.png"));
    EXPECT_FALSE(fs::exists(lib / "2019/05 MAY/funny.png.xmp"));
    // The artifact row has to name the same place as the photo row, or the catalog would point at
    // two places for one file.
    EXPECT_EQ(text("SELECT rel_path FROM artifacts WHERE tier='original_copy'"), "Memes/Originals/2019/05 MAY/funny.png");
    // prev_state is taken before the filing columns change, so it holds nulls although the photo
    // is already filed when the row is read. Undo restores from this text.
    EXPECT_EQ(text("SELECT batch||' '||action||' '||from_rel||' > '||to_rel||' '||prev_state FROM meme_moves"),
              std::string("7 route 2019/05 MAY/funny.png > Memes/Originals/2019/05 MAY/funny.png ") + kAllNull);
    EXPECT_EQ(text("SELECT kind||'|'||hash||'|'||from_path||'|'||to_path||'|'||reason||'|'||ref_table FROM "
                   "photo_events"),
              "routed|h-2019/05 MAY/funny.png|2019/05 MAY/funny.png|Memes/Originals/2019/05 MAY/funny.png|"
              "sorting action 'route', batch 7|meme_moves");
    // Already filed: the next route leaves it alone.
    EXPECT_FALSE(route(id).value());

    const auto undone = undo(7);
    // The size is asserted before the first element is touched, so an undo that returned nothing
    // ends the test instead of reading past the vector.
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0].kind, MoveUndoOutcome::Kind::MovedBack) << undone[0].sentence;
    EXPECT_EQ(undone[0].path, lib / "2019/05 MAY/funny.png");
    EXPECT_EQ(read(lib / "2019/05 MAY/funny.png"), "pixels");
    EXPECT_EQ(read(lib / "2019/05 MAY/funny.png.xmp"), "<xmp/>");
    EXPECT_FALSE(fs::exists(lib / "Memes/Originals/2019/05 MAY/funny.png"));
    EXPECT_EQ(filing(id), "2019/05 MAY/funny.png|-|-|00|0|-");
    EXPECT_EQ(text("SELECT rel_path FROM artifacts WHERE tier='original_copy'"), "2019/05 MAY/funny.png");
    // Undo keeps the move row and stamps it, so the log still tells the whole story.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE reversed_at IS NOT NULL"), 1);
    // The event's ref_id is the id of the move row, here 1 because this is the first move in the
    // catalog.
    EXPECT_EQ(text("SELECT kind||'|'||from_path||'|'||to_path||'|'||reason||'|'||ref_id FROM photo_events WHERE "
                   "kind='restored'"),
              "restored|Memes/Originals/2019/05 MAY/funny.png|2019/05 MAY/funny.png|undid sorting batch 7|1");
    EXPECT_TRUE(undo(7).empty());  // nothing left open
}

TEST_F(Routing, WhereEachKindGoesAndWhatIsLeftAlone) {
    set([](settings::Settings& s) { s.unsure_band = 10; });
    const int64_t shot = photo("a/shot.png", 99, "no_exif,#screenshot,~pure_runs");
    const int64_t band = photo("a/band.png", 90, "no_exif,#meme");
    const int64_t first = photo("a/IMG_0001.jpg", 99, "no_exif,#meme");
    // Another folder but the same name and date as the photo before, so both head for one
    // destination. The different bytes show later which file ended up where.
    const int64_t second = photo("b/IMG_0001.jpg", 99, "no_exif,#meme", std::string("other pixels"));
    const int64_t video = photo("a/clip.mp4", 99, "no_exif,#meme", std::string("v"), "is_video=1");
    const int64_t raw = photo("a/shot.NEF", 99, "no_exif,#meme");
    const int64_t marked = photo("a/mine.jpg", 99, "no_exif,#meme", std::string("m"), "not_a_meme=1");
    const int64_t gone = photo("a/gone.jpg", 99, "no_exif,#meme", std::nullopt);
    const int64_t verdict_photo = photo("a/kept.jpg", 99, "no_exif,#meme", std::string("k"), "sort_verdict='photo'");

    EXPECT_TRUE(route(shot).value());
    EXPECT_TRUE(route(band).value());
    EXPECT_TRUE(route(first).value());
    EXPECT_TRUE(route(second).value());
    EXPECT_EQ(filing(shot), "Screenshots/Originals/2019/05 MAY/shot.png|screenshots|a/shot.png|10|0|-");
    EXPECT_EQ(filing(band), "Unsure/Originals/2019/05 MAY/band.png|unsure|a/band.png|10|0|-");
    // The home keeps the old name "b/IMG_0001.jpg", so undo can give it back although the filed
    // name carries a number.
    EXPECT_EQ(filing(second), "Memes/Originals/2019/05 MAY/IMG_0001_0001.jpg|memes|b/IMG_0001.jpg|10|0|-");
    EXPECT_EQ(read(lib / "Memes/Originals/2019/05 MAY/IMG_0001.jpg"), "pixels");
    EXPECT_EQ(read(lib / "Memes/Originals/2019/05 MAY/IMG_0001_0001.jpg"), "other pixels");
    // The action names the kind of move: plain "route" stands for memes, the other kinds add their
    // own name. Ordering by id gives the order of the calls above.
    EXPECT_EQ(text("SELECT group_concat(action, ' ') FROM (SELECT action FROM meme_moves ORDER BY id)"),
              "route_screenshot route_unsure route route");

    // These photos all score 99, so the score is not what stops them. Each refusal is an error
    // with a sentence for the user, while a verdict of photo is an ordinary decision and gives
    // false.
    EXPECT_EQ(route(video).error(), "clip.mp4: videos are never scored for memes");
    EXPECT_EQ(route(raw).error(), "shot.NEF: a RAW file is never a meme");
    EXPECT_EQ(route(marked).error(), "mine.jpg: you marked this as not a meme");
    EXPECT_EQ(route(gone).error(), "gone.jpg: not on disk \u2014 left alone");
    EXPECT_FALSE(route(verdict_photo).value());
    EXPECT_EQ(filing(verdict_photo), "a/kept.jpg|-|-|00|0|photo");

    // A category switched off, or one that keeps its photos where they are, takes no move.
    exec("UPDATE categories SET enabled=0 WHERE code='unsure'");
    // The score of 90 leads to the unsure category, which was just switched off; the photo is not
    // sent on to another category instead.
    const int64_t band2 = photo("a/band2.png", 90, "no_exif,#meme");
    EXPECT_FALSE(route(band2).value());
    exec("UPDATE categories SET disposition='keep' WHERE code='memes'");
    const int64_t kept = photo("a/kept2.jpg", 99, "no_exif,#meme");
    EXPECT_FALSE(route(kept).value());
    EXPECT_EQ(filing(kept), "a/kept2.jpg|-|-|00|0|-");
    // Only the four moves at the top are logged; refused and skipped photos leave no row.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 4);
}

TEST_F(Routing, ACatalogThatRefusesAnyPartOfTheFilingGetsTheFileBack) {
    const int64_t id = photo("a/held.png", 99, "no_exif,#meme");
    write(lib / "a/held.png.xmp", "<x/>");
    // The new place, then the filing columns: either refused, the file and its sidecar go back
    // and nothing is logged, so there is no move that undo would have to find.
    const char* const triggers[] = {
        "BEFORE UPDATE OF rel_path ON photos BEGIN SELECT RAISE(ABORT, 'held'); END",
        "BEFORE UPDATE OF meme_routed_at ON photos WHEN NEW.meme_routed_at IS NOT NULL BEGIN SELECT RAISE(ABORT, "
        "'held'); END",
    };
    // The second sentence wraps the first one's wording round an inner message, which tells the
    // two points of failure apart.
    const std::string sentences[] = {
        "the catalog would not accept the move, so the file stayed where it was: held",
        "the catalog would not accept the move, so the file stayed where it was: the catalog would not accept the "
        "filing: held",
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(triggers[i]);
        exec(std::string("CREATE TRIGGER hold ") + triggers[i]);
        EXPECT_EQ(route(id).error(), sentences[i]);
        // Dropped in each round, because the next one creates a trigger of the same name.
        exec("DROP TRIGGER hold");
        EXPECT_EQ(read(lib / "a/held.png"), "pixels");
        EXPECT_EQ(read(lib / "a/held.png.xmp"), "<x/>");
        EXPECT_FALSE(fs::exists(lib / "Memes/Originals/2019/05 MAY/held.png"));
        EXPECT_EQ(filing(id), "a/held.png|-|-|00|0|-");
        EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 0);
        // A row left here would be an intent still open for a move that was already taken back.
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
    }
    // Once the catalog takes it, the filing lands whole and undo puts it back.
    ASSERT_TRUE(route(id).value());
    EXPECT_EQ(filing(id), "Memes/Originals/2019/05 MAY/held.png|memes|a/held.png|10|0|-");
    const auto undone = undo(7);
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0].kind, MoveUndoOutcome::Kind::MovedBack);
    EXPECT_EQ(filing(id), "a/held.png|-|-|00|0|-");
    EXPECT_EQ(read(lib / "a/held.png.xmp"), "<x/>");
}

TEST_F(Routing, AMemesFolderOnAnotherFileSystemGetsAProvedCopy) {
    // A rename cannot cross file systems, so this move has to copy, check the copy and only then
    // remove the source.
    file_fixtures::OtherVolumeDir other(lib);
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    set([&](settings::Settings& s) { s.memes_dir = (other.path() / "Memes").string(); });
    fs::create_directories(other.path() / "Memes");  // as the settings make a folder chosen
    const int64_t id = photo("a/away.png", 99, "no_exif,#meme");
    // The library's copy was rewritten in place since it was imported (a note, a date), as the
    // catalog records: the move proves the copy against the file as it is, not against the hash
    // of the import.
    write(lib / "a/away.png", "pixels, rewritten");
    {
        // The inner scope closes this connection before route opens its own.
        auto conn = catalog();
        testing_support::describe_file(conn, id, "pixels, rewritten");
    }
    ASSERT_TRUE(route(id).value());
    const fs::path there = other.path() / "Memes/Originals/2019/05 MAY/away.png";
    EXPECT_EQ(read(there), "pixels, rewritten");
    EXPECT_FALSE(fs::exists(lib / "a/away.png"));
    // A place outside the library cannot be given relative to it, so rel_path holds the absolute
    // path here. After the undo it is relative again.
    EXPECT_EQ(text("SELECT rel_path FROM photos"), there.string());
    const auto undone = undo(7);
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0].kind, MoveUndoOutcome::Kind::MovedBack) << undone[0].sentence;
    EXPECT_EQ(read(lib / "a/away.png"), "pixels, rewritten");
    EXPECT_FALSE(fs::exists(there));
    EXPECT_EQ(text("SELECT rel_path FROM photos"), "a/away.png");
}

TEST_F(Routing, UndoingAMoveWhoseFileIsGoneOrWhosePlaceIsTaken) {
    const int64_t a = photo("a/one.png", 99, "no_exif,#meme");
    const int64_t b = photo("a/two.png", 99, "no_exif,#meme");
    const int64_t d = photo("a/three.png", 99, "no_exif,#meme");
    ASSERT_TRUE(route(a).value());
    ASSERT_TRUE(route(b).value());
    ASSERT_TRUE(route(d).value());
    // one: deleted behind the program's back; two: its old name taken meanwhile; three: a
    // folder now stands where the file was filed.
    fs::remove(lib / "Memes/Originals/2019/05 MAY/one.png");
    write(lib / "a/two.png", "a newcomer");
    fs::remove(lib / "Memes/Originals/2019/05 MAY/three.png");
    fs::create_directories(lib / "Memes/Originals/2019/05 MAY/three.png");
    setup_done();
    const auto undone = undo(7);
    ASSERT_EQ(undone.size(), 3u);
    // A folder under the filed name does not count as the photo's file, so nothing is moved and
    // only the catalog is put right.
    EXPECT_EQ(undone[0].kind, MoveUndoOutcome::Kind::CatalogOnly);  // three, newest first
    EXPECT_EQ(undone[1].kind, MoveUndoOutcome::Kind::MovedBack);
    // The newcomer is not overwritten: the returning file takes the next free name, and the
    // outcome's path reports where it went.
    EXPECT_EQ(undone[1].path, lib / "a/two_0001.png");
    EXPECT_EQ(undone[2].kind, MoveUndoOutcome::Kind::CatalogOnly);
    EXPECT_EQ(read(lib / "a/two.png"), "a newcomer");
    EXPECT_EQ(read(lib / "a/two_0001.png"), "pixels");
    // The photo keeps its last known place, as there is no file to bring back, but the filing
    // columns are cleared.
    EXPECT_EQ(filing(a), "Memes/Originals/2019/05 MAY/one.png|-|-|00|0|-");
    EXPECT_EQ(filing(b), "a/two_0001.png|-|-|00|0|-");
    EXPECT_TRUE(fs::is_directory(lib / "Memes/Originals/2019/05 MAY/three.png"));
    // Catalog-only undos close their rows too; otherwise the same moves would be found again by
    // the next undo.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE reversed_at IS NULL"), 0);
}

TEST_F(Routing, TheStoredPrevStateIsReadStrictlyAndABrokenOneRestoresTheDefault) {
    struct Case {
        const char* json;
        bool read;
    };
    // The text must be an object with not_a_meme as a real boolean, so 1 will not do. Other known
    // keys may be absent but not of the wrong type, a repeated key is refused, and unknown keys
    // are ignored.
    const Case cases[] = {
        {kAllNull, true},
        {"{\"not_a_meme\":true}", true},
        {"{\"not_a_meme\":false,\"routed_kind\":\"memes\",\"extra\":[1,2]}", true},
        {"{}", false},
        {"{\"not_a_meme\":1}", false},
        {"{\"not_a_meme\":false,\"home_rel\":7}", false},
        {"{\"not_a_meme\":false,\"not_a_meme\":true}", false},
        {"[]", false},
        {"not json", false},
    };
    for (const Case& c : cases) EXPECT_EQ(organize::PrevState::read(c.json).has_value(), c.read) << c.json;
    EXPECT_EQ(organize::PrevState::read("{\"not_a_meme\":true,\"home_rel\":\"x/y.jpg\"}")->home_rel, "x/y.jpg");

    // A routed photo whose move row carries the column's default comes back with every filing
    // column cleared and the not-a-meme mark off.
    const int64_t id = photo("a/p.png", 99, "no_exif,#meme");
    ASSERT_TRUE(route(id).value());
    // No WHERE is needed, since this photo is the only one in the catalog. Both columns are set so
    // that the check after the undo can see them being cleared.
    exec("UPDATE photos SET not_a_meme=1, sort_verdict='meme'");
    exec("UPDATE meme_moves SET prev_state='{}'");
    ASSERT_EQ(undo(7).at(0).kind, MoveUndoOutcome::Kind::MovedBack);
    EXPECT_EQ(filing(id), "a/p.png|-|-|00|0|-");

    // A restore the catalog refuses leaves the row open, the file where the move put it, and
    // writes no event.
    ASSERT_TRUE(route(id, 98, shipped(), 8).value());
    // Created after the route, so only the undo meets it. SQLite fires such a trigger whenever the
    // column is in the SET list, even if the value stays null.
    exec("CREATE TRIGGER hold BEFORE UPDATE OF sort_verdict ON photos BEGIN SELECT RAISE(ABORT, 'no'); END");
    const auto failed = undo(8);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].kind, MoveUndoOutcome::Kind::Failed);
    EXPECT_EQ(failed[0].sentence,
              "the catalog would not accept the move, so the file stayed where it was: the catalog would not accept "
              "the filing: no");
    // Seen from the filed state, the refused undo changed nothing: place, kind, home and marks are
    // those the route left.
    EXPECT_EQ(filing(id), "Memes/Originals/2019/05 MAY/p.png|memes|a/p.png|10|0|-");
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE batch=8 AND reversed_at IS NULL"), 1);
    // The one event belongs to the earlier undo of batch 7.
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_events WHERE kind='restored'"), 1);
}

TEST_F(Routing, AVerdictIsSavedTaughtAndFiled) {
    // Photo on a photo never routed: stored, taught, nothing moves.
    const int64_t never = photo("a/n.jpg", 80, "no_exif,#meme");
    // The number passed is the choice: 0 photo, 1 meme, 2 screenshot, 5 ticket. False means only
    // that no file moved; the verdict, the not-a-meme mark and the correction are written all the
    // same.
    EXPECT_FALSE(verdict(never, 0).value());
    EXPECT_EQ(filing(never), "a/n.jpg|-|-|00|1|photo");
    EXPECT_EQ(number("SELECT meme_routable FROM photos WHERE id=" + std::to_string(never)), 0);
    // The correction pairs the guess from the stored reasons with the choice, together with the
    // score and the threshold of that moment.
    EXPECT_EQ(text("SELECT guessed_kind||'>'||chosen_kind||' '||score||' '||move_threshold||' '||source FROM "
                   "sort_corrections"),
              "meme>photo 80 98 reclassify");

    // Meme, then screenshot: the home of the first move is kept; then photo goes home.
    const int64_t p = photo("Home/x.png", 99, "no_exif,#unsure");
    ASSERT_TRUE(verdict(p, 1).value());
    EXPECT_EQ(filing(p), "Memes/Originals/2019/05 MAY/x.png|memes|Home/x.png|10|0|meme");
    EXPECT_FALSE(verdict(p, 1).value());  // already there
    ASSERT_TRUE(verdict(p, 2, 6).value());
    // The home is still the first place, not the Memes folder the file just came from, so a later
    // "photo" leads back to where the user had it.
    EXPECT_EQ(filing(p), "Screenshots/Originals/2019/05 MAY/x.png|screenshots|Home/x.png|10|0|screenshot");
    ASSERT_TRUE(verdict(p, 0, 7).value());
    EXPECT_EQ(filing(p), "Home/x.png|-|-|00|1|photo");
    EXPECT_EQ(read(lib / "Home/x.png"), "pixels");
    EXPECT_EQ(text("SELECT group_concat(action, ' ') FROM (SELECT action FROM meme_moves ORDER BY id)"),
              "to_memes to_screenshots to_pictures");
    // One from the first photo and four from this one: repeating "meme" moved nothing but was
    // still taught.
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), 5);
    // Undoing the last two batches puts it back into Memes with its verdict "meme".
    ASSERT_EQ(undo(7).at(0).kind, MoveUndoOutcome::Kind::MovedBack);
    ASSERT_EQ(undo(6).at(0).kind, MoveUndoOutcome::Kind::MovedBack);
    EXPECT_EQ(filing(p), "Memes/Originals/2019/05 MAY/x.png|memes|Home/x.png|10|0|meme");

    // Photo on a routed photo without a home: the photographs' dated folder.
    const int64_t homeless = photo("Memes/y.png", 99, "no_exif,#meme", std::string("y"),
                                   "routed_kind='memes', meme_routed_at='2024-01-01'");
    ASSERT_TRUE(verdict(homeless, 0).value());
    EXPECT_EQ(filing(homeless), "Photographs/Originals/2019/05 MAY/y.png|-|-|00|1|photo");
    // A home that would lead out of the library is not followed.
    const int64_t escaping = photo("Memes/z.png", 99, "no_exif,#meme", std::string("z"),
                                   "routed_kind='memes', meme_routed_at='2024-01-01', meme_home_rel='../../z.png'");
    // "../../z.png" climbs above the library, so it is treated like a missing home and the dated
    // folder is used.
    ASSERT_TRUE(verdict(escaping, 0).value());
    EXPECT_EQ(filing(escaping), "Photographs/Originals/2019/05 MAY/z.png|-|-|00|1|photo");

    // Boarding passes and tickets are filed but not taught.
    exec("UPDATE categories SET enabled=1 WHERE code='tickets'");
    const int64_t ticket = photo("a/t.jpg", 10, "no_exif");
    const int64_t before = number("SELECT COUNT(*) FROM sort_corrections");
    // The score of 10 is far below the threshold; a verdict is a direct order and files the photo
    // anyway.
    ASSERT_TRUE(verdict(ticket, 5).value());
    EXPECT_EQ(filing(ticket), "Tickets/Originals/2019/05 MAY/t.jpg|tickets|a/t.jpg|10|0|ticket");
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), before);
}

TEST_F(Routing, AVerdictThatCannotMoveSaysTheChoiceWasSaved) {
    const int64_t video = photo("a/v.mp4", 99, "", std::string("v"), "is_video=1");
    // A video is turned down before anything is stored: the verdict stays null and no correction
    // is written. The cases further down fail later, after the choice is saved.
    EXPECT_EQ(verdict(video, 1).error(), "v.mp4: videos are never scored for memes");
    EXPECT_EQ(filing(video), "a/v.mp4|-|-|00|0|-");
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), 0);
    // Marked not a meme earlier: a verdict is still taken.
    const int64_t marked = photo("a/m.jpg", 99, "no_exif,#meme", std::string("m"), "not_a_meme=1");
    // route refuses the same mark with an error, because there only a guess speaks for the move;
    // here the user has chosen anew.
    EXPECT_TRUE(verdict(marked, 1).value());

    const int64_t gone = photo("a/gone.jpg", 99, "no_exif,#meme", std::nullopt);
    EXPECT_EQ(verdict(gone, 1).error(), "gone.jpg: not on disk \u2014 your choice was still saved");
    EXPECT_EQ(filing(gone), "a/gone.jpg|-|-|00|0|meme");

    exec("UPDATE categories SET folder='' WHERE code='screenshots'");
    const int64_t nowhere = photo("a/s.png", 99, "no_exif,#meme");
    EXPECT_EQ(verdict(nowhere, 2).error(),
              "s.png: no library configured. Your choice was still saved. The file stayed where it is.");
    EXPECT_EQ(filing(nowhere), "a/s.png|-|-|00|0|screenshot");

    exec("CREATE TRIGGER hold BEFORE UPDATE OF rel_path ON photos BEGIN SELECT RAISE(ABORT, 'held.'); END");
    const int64_t refused = photo("a/r.png", 99, "no_exif,#meme");
    // The trigger's message already ends in a full stop, and the expected sentence has just one
    // before "Your choice".
    EXPECT_EQ(verdict(refused, 1).error(),
              "r.png: the catalog would not accept the move, so the file stayed where it was: held. Your choice was "
              "still saved. The file stayed where it is.");
    EXPECT_EQ(read(lib / "a/r.png"), "pixels");
    exec("DROP TRIGGER hold");

    // The filing columns refused after the file moved: the file goes back too, nothing is logged.
    exec("CREATE TRIGGER hold BEFORE UPDATE OF routed_kind ON photos WHEN NEW.routed_kind IS NOT NULL "
         "BEGIN SELECT RAISE(ABORT, 'busy.'); END");
    const int64_t half = photo("a/h.png", 99, "no_exif,#meme");
    EXPECT_EQ(verdict(half, 1).error(),
              "h.png: the catalog would not accept the move, so the file stayed where it was: the catalog would not "
              "accept the filing: busy. Your choice was still saved. The file stayed where it is.");
    // The verdict is stored apart from the move: taking the move back clears place and kind but
    // keeps the choice.
    EXPECT_EQ(filing(half), "a/h.png|-|-|00|0|meme");
    EXPECT_EQ(read(lib / "a/h.png"), "pixels");
    // Counted for this photo alone, since the marked photo above was moved and logged in the same
    // catalog.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE photo_id=" + std::to_string(half)), 0);
}

}  // namespace sorting_routing_test
