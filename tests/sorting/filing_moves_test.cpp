// Filing moves keep the library's file rules: the file, its new place, its filing and its row in
// the log land together or not at all (and the answer says which); a copy to another drive whose
// source cannot be removed is withdrawn; a move a kill cut short is finished by the next launch
// from what it recorded; and a log row naming a place outside the library is never followed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/catalog.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "sorting/organize.h"
#include "support/file_fixtures.h"
#include "support/killed_at_record.h"
#include "support/sorting_library.h"

namespace sorting_filing_moves_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::SortPhoto;

class FilingMoves : public testing_support::SortingLibrary {
  protected:
    Json reclassify(int64_t photo, const std::string& category) {
        return ok("reclassify_photo", Json{{"photoId", photo}, {"categoryCode", category}});
    }
    std::string refused_reclassify(int64_t photo, const std::string& category) {
        return refused("reclassify_photo", Json{{"photoId", photo}, {"categoryCode", category}});
    }
    std::string where(int64_t photo) { return text(fmt::format("SELECT rel_path FROM photos WHERE id={}", photo)); }
    int64_t logged() { return number("SELECT COUNT(*) FROM meme_moves"); }
    int64_t intents() { return number("SELECT COUNT(*) FROM file_intents"); }
    // Every ordinary file under `folder`, by its path below it.
    static std::vector<std::string> files_under(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(folder, ec)) return out;
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FilingMoves, ANameTakenInTheFolderIsNeverReplacedAndThePhotosOwnSidecarFollows) {
    const int64_t two = add({.rel = "from/IMG_2.JPG", .bytes = std::string("two")});
    write(lib / "from/IMG_2.JPG.xmp", "side");
    // A stem-named sidecar shared with a RAW beside the photo stays with the RAW.
    const int64_t three = add({.rel = "from/IMG_3.jpg", .bytes = std::string("three")});
    const int64_t raw = add({.rel = "from/IMG_3.CR2", .bytes = std::string("raw")});
    write(lib / "from/IMG_3.xmp", "raw's side");
    const int64_t there = add({.rel = "to/deep/IMG_2.JPG", .bytes = std::string("already there")});
    write(lib / "to/deep/IMG_2.JPG.xmp", "its side");
    before_act();

    auto conn = catalog();
    const auto s = c.state.settings_copy();
    organize::FilingStep step;
    fs::path now;
    auto moved = organize::file_photo(conn, lib, s, two, "IMG_2.JPG", lib / "to/deep", "IMG_2.JPG", step, &now);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, "to/deep/IMG_2_0001.JPG");
    EXPECT_EQ(now, lib / "to/deep/IMG_2_0001.JPG");
    EXPECT_EQ(read(lib / "to/deep/IMG_2_0001.JPG"), "two");
    EXPECT_EQ(read(lib / "to/deep/IMG_2_0001.JPG.xmp"), "side");
    EXPECT_EQ(read(lib / "to/deep/IMG_2.JPG"), "already there");
    EXPECT_EQ(read(lib / "to/deep/IMG_2.JPG.xmp"), "its side");
    EXPECT_FALSE(fs::exists(lib / "from/IMG_2.JPG"));

    before_act();
    auto alone = organize::file_photo(conn, lib, s, three, "IMG_3.jpg", lib / "to/deep", "IMG_3.jpg", step);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(read(lib / "from/IMG_3.xmp"), "raw's side");
    EXPECT_FALSE(fs::exists(lib / "to/deep/IMG_3.xmp"));
    EXPECT_EQ(where(raw), "from/IMG_3.CR2");
    EXPECT_EQ(where(there), "to/deep/IMG_2.JPG");
    EXPECT_EQ(intents(), 0);
}

// A side file carried beside its photo under a free name (its own name was taken there) pairs
// with the photo by its companion row, not by the name: filing the photo takes it along, under
// the photo's name again, and whatever holds the photo's side-file name (another program's file,
// another photo's side file) stays where it is.
TEST_F(FilingMoves, ASideFileUnderAFreeNameGoesWithItsPhotoAndTheFileAtItsNameStays) {
    struct Case {
        const char* name;
        bool recorded;  // a row records the file at the name as the other photo's side file
    };
    const Case cases[] = {{"a side file no row records at the name", false}, {"another photo's side file there", true}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string stem = fmt::format("free/IMG_{}", n++);
        const int64_t photo = add({.rel = stem + ".JPG", .bytes = std::string("the photo")});
        const fs::path own = lib / (stem + ".JPG_0001.xmp"), at_name = lib / (stem + ".JPG.xmp");
        write(own, "its own side file");
        write(at_name, "the file at its name");
        exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, 'xside', "
                         "'{}', '{}', 0)",
                         photo, fs::path(stem).filename().string() + ".JPG.xmp", own.string()));
        // Another photo whose name that file also goes by.
        const int64_t other = add({.rel = stem + ".JPG.png", .bytes = std::string("another photo")});
        if (k.recorded)
            exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, "
                             "'xside', 'x.xmp', '{}', 0)",
                             other, at_name.string()));
        before_act();
        auto conn = catalog();
        organize::FilingStep step;
        const std::string name = fs::path(stem).filename().string() + ".JPG";
        auto moved = organize::file_photo(conn, lib, c.state.settings_copy(), photo, name, lib / "filed", name, step);
        ASSERT_TRUE(moved) << moved.error();
        const fs::path carried = lib / "filed" / (name + ".xmp");
        EXPECT_EQ(read(carried), "its own side file");
        EXPECT_FALSE(fs::exists(own));
        EXPECT_EQ(read(at_name), "the file at its name");
        EXPECT_EQ(text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", photo)), carried.string());
        EXPECT_EQ(intents(), 0);
    }
}

// The catalog refuses part of a filing's writes after the file has moved: the whole step is
// taken back, the file first, and the answer says the file stayed where it was.
TEST_F(FilingMoves, AFilingWriteTheCatalogRefusesPutsTheFileBackAndSaysSo) {
    struct Case {
        const char* target;   // reclassify_photo's category
        const char* trigger;  // what the catalog refuses
    };
    const Case cases[] = {
        {"unknown", "BEFORE INSERT ON meme_moves BEGIN SELECT RAISE(ABORT, 'the log is full'); END"},
        {"unknown", "BEFORE UPDATE OF routed_kind ON photos BEGIN SELECT RAISE(ABORT, 'the log is full'); END"},
        {"memes", "BEFORE INSERT ON meme_moves BEGIN SELECT RAISE(ABORT, 'the log is full'); END"},
        {"memes", "BEFORE UPDATE OF meme_routed_at ON photos BEGIN SELECT RAISE(ABORT, 'the log is full'); END"},
    };
    int n = 0;
    for (const auto& [target, trigger] : cases) {
        SCOPED_TRACE(fmt::format("{}: {}", target, trigger));
        const std::string rel = fmt::format("2019/05 MAY/p{}.jpg", ++n);
        const int64_t id = add({.rel = rel, .reasons = "no_exif", .bytes = fmt::format("photo {}", n)});
        exec(fmt::format("CREATE TRIGGER refuse {}", trigger));
        const std::string refusal = refused_reclassify(id, target);
        EXPECT_NE(refusal.find("the catalog would not accept the move, so the file stayed where it was: "), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("the log is full"), std::string::npos) << refusal;
        exec("DROP TRIGGER refuse");
        EXPECT_EQ(where(id), rel);
        EXPECT_EQ(read(lib / rel), fmt::format("photo {}", n));
        EXPECT_EQ(files_under(lib / "Unknown"), std::vector<std::string>{});
        EXPECT_EQ(files_under(lib / "Memes"), std::vector<std::string>{});
        EXPECT_EQ(text(fmt::format("SELECT COALESCE(routed_kind,'-') FROM photos WHERE id={}", id)), "-");
        EXPECT_EQ(logged(), 0);
        EXPECT_EQ(intents(), 0);
        // And once the catalog takes it, the same filing lands whole and undo brings it back.
        const Json out = reclassify(id, target);
        EXPECT_EQ(out.value("moved", -1), 1) << out.dump();
        EXPECT_EQ(logged(), 1);
        EXPECT_EQ(ok("memes_undo_move", Json{{"batch", out.value("batch", int64_t{-1})}}).value("moved", -1), 1);
        EXPECT_EQ(where(id), rel);
        exec("DELETE FROM meme_moves");
    }
}

TEST_F(FilingMoves, ACopyToAnotherDriveWhoseSourceCannotBeRemovedIsWithdrawn) {
    file_fixtures::OtherVolumeDir other(lib);
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    set([&](settings::Settings& s) { s.memes_dir = (other.path() / "Memes").string(); });
    fs::create_directories(other.path() / "Memes");  // as the settings make a folder chosen
    const int64_t id = add({.rel = "2019/05 MAY/a.jpg", .bytes = std::string("photo A")});
    file_fixtures::UndeletableFile stuck(lib / "2019/05 MAY/a.jpg");
    if (!stuck.held()) GTEST_SKIP() << "no way to make a file undeletable here";

    const std::string refusal = refused_reclassify(id, "memes");
    const std::string folder = (lib / "2019/05 MAY").string();
    EXPECT_NE(refusal.find(fmt::format("a.jpg could not be removed from {} (", folder)), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(fmt::format("so Orrerium took away the copy it had made at {}. The file stayed where it is.",
                                       (other.path() / "Memes/Originals/2019/05 MAY").string())),
              std::string::npos)
        << refusal;
    // Tried once, withdrawn once: no copies under other names, nothing recorded.
    EXPECT_EQ(files_under(other.path()), std::vector<std::string>{});
    EXPECT_EQ(where(id), "2019/05 MAY/a.jpg");
    EXPECT_EQ(read(lib / "2019/05 MAY/a.jpg"), "photo A");
    EXPECT_EQ(text(fmt::format("SELECT COALESCE(routed_kind,'-') FROM photos WHERE id={}", id)), "-");
    EXPECT_EQ(logged(), 0);
    EXPECT_EQ(intents(), 0);
}

// The catalog refuses to record a filing after its file has moved, and the file cannot go back:
// on the same drive another file took the photo's old name in the meantime, and on another drive
// the copy's source was already removed when the commit failed. The answer says the file moved
// and the choice was saved, never that the file stayed where it is; the next launch records the
// move where the file is, and the file at the old name stays as it was put.
TEST_F(FilingMoves, AFilingTheCatalogCannotRecordOnceTheFileLeftSaysTheFileMoved) {
    file_fixtures::OtherVolumeDir other(lib);
    struct Case {
        bool other_drive;
        const char* refusal;  // the statements that make the catalog refuse the filing's writes
    };
    const Case cases[] = {
        {false, "CREATE TRIGGER refuse BEFORE INSERT ON meme_moves BEGIN SELECT RAISE(ABORT, 'the log is full'); END"},
        // A commit that fails: a deferred reference checked only then.
        {true, "CREATE TABLE refuse_later(photo INTEGER REFERENCES photos(id) DEFERRABLE INITIALLY DEFERRED); "
               "CREATE TRIGGER refuse AFTER INSERT ON meme_moves BEGIN INSERT INTO refuse_later VALUES(-1); END"},
    };
    organize::register_filing_recovery();
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.other_drive ? "another drive" : "the same drive");
        if (k.other_drive && other.path().empty()) continue;  // /dev/shm is not a second file system here
        const fs::path memes = k.other_drive ? other.path() / "Memes" : lib / "Memes";
        set([&](settings::Settings& s) { s.memes_dir = memes.string(); });
        fs::create_directories(memes);  // as the settings make a folder chosen
        const std::string rel = fmt::format("2019/05 MAY/m{}.jpg", ++n);
        const std::string bytes = fmt::format("photo m{}", n);
        const int64_t id = add({.rel = rel, .reasons = "no_exif", .bytes = bytes});
        exec(k.refusal);
        if (!k.other_drive)
            move_intent::observe_steps([&](move_intent::Step step) {
                if (step == move_intent::Step::Placed) write(lib / rel, "another program's file");
            });
        const std::string said = refused_reclassify(id, "memes");
        move_intent::observe_steps(nullptr);
        EXPECT_NE(said.find(fmt::format("m{}.jpg: the file moved, but the catalog did not finish recording the move (", n)),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("Your choice was still saved."), std::string::npos) << said;
        EXPECT_EQ(said.find("stayed where it is"), std::string::npos) << said;
        const fs::path filed = memes / "Originals/2019/05 MAY" / fmt::format("m{}.jpg", n);
        EXPECT_EQ(read(filed), bytes);
        EXPECT_EQ(intents(), 1);

        // The catalog takes writes again; the next launch records the move where the file is.
        exec("DROP TRIGGER refuse");
        exec("DROP TABLE IF EXISTS refuse_later");
        auto conn = catalog();
        const auto recovery = move_intent::recover(conn, file_guard::Roots::of(lib, c.state.settings_copy()));
        EXPECT_EQ(recovery.completed, 1);
        EXPECT_EQ(recovery.stuck, 0);
        EXPECT_EQ(filing(id), fmt::format("{}|memes|{}|10|0|meme", library::rel_path_under(lib, filed), rel));
        EXPECT_EQ(logged(), 1);
        EXPECT_EQ(intents(), 0);
        if (!k.other_drive) {
            EXPECT_EQ(read(lib / rel), "another program's file");
            fs::remove(lib / rel);  // the test's own stranger, once seen untouched
        } else {
            EXPECT_FALSE(fs::exists(lib / rel));
        }
        exec("DELETE FROM meme_moves");
    }
    // The check runs here while the other drive's folder is still there; it goes with the test body.
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    consistency.opt_out("the other drive's folder is removed at the end of the test body, after its own check");
}

// What a kill leaves between the move of the file and the transaction that records it: the
// intent and the file at its new place. The next launch writes the place, the filing and the
// log row from the intent alone, so that undo finds the move; an intent whose file never moved
// is dropped and changes nothing.
TEST_F(FilingMoves, TheNextLaunchFinishesAFilingMoveAKillCutShort) {
    const int64_t moved = add({.rel = "2019/05 MAY/gone.jpg", .bytes = std::string("moved before the kill")});
    const int64_t stayed = add({.rel = "2019/05 MAY/stayed.jpg", .bytes = std::string("never moved")});
    before_act();
    const auto s = c.state.settings_copy();
    const auto roots = file_guard::Roots::of(lib, s);
    organize::register_filing_recovery();
    auto conn = catalog();
    const auto intent_for = [&](int64_t photo, const std::string& from, const std::string& to, int64_t batch) {
        auto proven = file_guard::prove_photo(conn, roots, photo, file_guard::Act::Move);
        EXPECT_TRUE(proven) << (proven ? "" : proven.error().sentence);
        organize::FilingStep step;
        step.after.routed_at = "2024-06-01 10:00:00";
        step.after.home_rel = from;
        step.after.routed_kind = "memes";
        step.batch = batch;
        step.action = "to_memes";
        move_intent::Intent i{.kind = "filing", .photo_id = photo, .from_path = from, .to_path = to,
                              .content_hash = proven->hash(), .size = proven->size(), .payload = step.payload()};
        auto begun = move_intent::begin(conn, i);
        EXPECT_TRUE(begun) << (begun ? "" : begun.error());
        auto noted = move_intent::note_identity(conn, i.id, {proven->device(), proven->inode()});
        EXPECT_TRUE(noted) << (noted ? "" : noted.error());
    };
    intent_for(moved, "2019/05 MAY/gone.jpg", "Memes/Originals/2019/05 MAY/gone.jpg", 41);
    intent_for(stayed, "2019/05 MAY/stayed.jpg", "Memes/Originals/2019/05 MAY/stayed.jpg", 42);
    fs::create_directories(lib / "Memes/Originals/2019/05 MAY");
    fs::rename(lib / "2019/05 MAY/gone.jpg", lib / "Memes/Originals/2019/05 MAY/gone.jpg");  // then the kill

    const auto recovery = move_intent::recover(conn, roots);
    EXPECT_EQ(recovery.completed, 1);
    EXPECT_EQ(recovery.reversed, 1);
    EXPECT_EQ(recovery.stuck, 0);
    EXPECT_EQ(filing(moved), "Memes/Originals/2019/05 MAY/gone.jpg|memes|2019/05 MAY/gone.jpg|10|0|-");
    EXPECT_EQ(filing(stayed), "2019/05 MAY/stayed.jpg|-|-|00|0|-");
    EXPECT_EQ(text("SELECT batch||' '||action||' '||photo_id||' '||from_rel||' > '||to_rel FROM meme_moves"),
              fmt::format("41 to_memes {} 2019/05 MAY/gone.jpg > Memes/Originals/2019/05 MAY/gone.jpg", moved));
    EXPECT_EQ(intents(), 0);

    before_act();
    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", 41}}).value("moved", -1), 1);
    EXPECT_EQ(filing(moved), "2019/05 MAY/gone.jpg|-|-|00|0|-");
    EXPECT_EQ(read(lib / "2019/05 MAY/gone.jpg"), "moved before the kill");
}

// A recorded sidecar's place changes in the transaction that records the photo's move: a kill
// right after the commit leaves photo and sidecar both named at their new places, and a kill
// before it, after the sidecar went, is finished by the next launch, sidecar row and all.
TEST_F(FilingMoves, ARecordedSidecarsPlaceChangesInTheStepThatMovesThePhoto) {
    const int64_t one = add({.rel = "2019/05 MAY/one.jpg", .bytes = std::string("photo one")});
    const int64_t two = add({.rel = "2019/05 MAY/two.jpg", .bytes = std::string("photo two")});
    for (const int64_t id : {one, two}) {
        const std::string name = id == one ? "one.jpg.xmp" : "two.jpg.xmp";
        write(lib / "2019/05 MAY" / name, "side of " + name);
        exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, 'xmp', "
                         "'{}', '{}', 0)",
                         id, name, (lib / "2019/05 MAY" / name).string()));
    }
    before_act();
    const auto s = c.state.settings_copy();
    const auto roots = file_guard::Roots::of(lib, s);
    organize::register_filing_recovery();
    auto conn = catalog();
    const fs::path filed = lib / "Memes/Originals/2019/05 MAY";
    const auto companion = [&](int64_t id) {
        return text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id));
    };

    // Killed the moment the move is recorded.
    struct Killed {};
    move_intent::observe_steps([](move_intent::Step step) {
        if (step == move_intent::Step::Committed) throw Killed{};
    });
    organize::FilingStep step;
    EXPECT_THROW((void)organize::file_photo(conn, lib, s, one, "one.jpg", filed, "one.jpg", step), Killed);
    move_intent::observe_steps(nullptr);
    EXPECT_EQ(where(one), "Memes/Originals/2019/05 MAY/one.jpg");
    EXPECT_EQ(companion(one), (filed / "one.jpg.xmp").string());
    EXPECT_EQ(read(filed / "one.jpg.xmp"), "side of one.jpg.xmp");

    // Killed inside the step, after the photo and its sidecar went: what the intent recorded
    // (the sidecar's place and identity) lets the next launch finish both.
    std::optional<own_file::Identity> side;
    move_intent::observe_steps([&](move_intent::Step step) {
        if (step == move_intent::Step::Placed) side = own_file::identity_of(lib / "2019/05 MAY/two.jpg.xmp");
    });
    exec("CREATE TRIGGER cut_short BEFORE UPDATE OF rel_path ON photos BEGIN SELECT RAISE(ABORT, 'killed'); END");
    auto cut = organize::file_photo(conn, lib, s, two, "two.jpg", filed, "two.jpg", step);
    move_intent::observe_steps(nullptr);
    exec("DROP TRIGGER cut_short");
    ASSERT_FALSE(cut);
    // The refused step put both back; now stand them where the kill would have left them.
    EXPECT_EQ(read(lib / "2019/05 MAY/two.jpg.xmp"), "side of two.jpg.xmp");
    EXPECT_EQ(companion(two), (lib / "2019/05 MAY/two.jpg.xmp").string());
    ASSERT_TRUE(side);
    auto proven = file_guard::prove_photo(conn, roots, two, file_guard::Act::Move);
    ASSERT_TRUE(proven);
    move_intent::Intent i{.kind = "filing", .photo_id = two, .from_path = "2019/05 MAY/two.jpg",
                          .to_path = "Memes/Originals/2019/05 MAY/two.jpg", .content_hash = proven->hash(),
                          .size = proven->size(), .payload = step.payload()};
    i.payload["sidecar"] = Json{{"from", (lib / "2019/05 MAY/two.jpg.xmp").string()},
                                {"folder", filed.string()},
                                {"identity", side->text()}};
    ASSERT_TRUE(move_intent::begin(conn, i));
    ASSERT_TRUE(move_intent::note_identity(conn, i.id, {proven->device(), proven->inode()}));
    fs::rename(lib / "2019/05 MAY/two.jpg", filed / "two.jpg");
    fs::rename(lib / "2019/05 MAY/two.jpg.xmp", filed / "two.jpg.xmp");  // then the kill
    EXPECT_EQ(move_intent::recover(conn, roots).completed, 1);
    EXPECT_EQ(where(two), "Memes/Originals/2019/05 MAY/two.jpg");
    EXPECT_EQ(companion(two), (filed / "two.jpg.xmp").string());
    EXPECT_EQ(intents(), 0);
}

// A photo and its sidecar filed onto another drive, the program killed (SIGKILL) midway: once
// the photo's copy is placed, while the sidecar's copy is staged, and once the photo's source
// is removed before the commit. The next launch settles the two as one: the photo's bytes
// where its row says, its sidecar beside it and nowhere else (never left in the new folder
// while the row names the old place), the sidecar's recorded place where it stands, no move
// left undecided, and the library consistent.
TEST_F(FilingMoves, APhotoAndItsSidecarFiledToAnotherDriveAndKilledMidwayStayTogether) {
    file_fixtures::OtherVolumeDir other(lib);
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    set([&](settings::Settings& s) { s.memes_dir = (other.path() / "Memes").string(); });
    fs::create_directories(other.path() / "Memes");  // as the settings make a folder chosen
    organize::register_filing_recovery();
    enum class At { PhotoPlaced, SidecarStaged, SourceRemoved };
    int n = 0;
    for (const At at : {At::PhotoPlaced, At::SidecarStaged, At::SourceRemoved}) {
        SCOPED_TRACE(static_cast<int>(at));
        const std::string name = fmt::format("k{}.jpg", n++);
        const int64_t id = add({.rel = "2019/05 MAY/" + name, .bytes = "photo " + name});
        const fs::path side = lib / "2019/05 MAY" / (name + ".xmp");
        write(side, "side of " + name);
        exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, 'xmp', "
                         "'{}', '{}', 0)",
                         id, name + ".xmp", side.string()));
        before_act();
        const auto s = c.state.settings_copy();
        const fs::path filed = other.path() / "Memes/Originals/2019/05 MAY";
        const pid_t child = ::fork();
        if (child == 0) {
            if (at == At::SidecarStaged) {
                library::observe_staged([](const fs::path&) { ::_exit(9); });
            } else {
                const auto wanted = at == At::PhotoPlaced ? move_intent::Step::Placed : move_intent::Step::SourceRemoved;
                move_intent::observe_steps([wanted](move_intent::Step step) {
                    if (step == wanted) ::_exit(9);
                });
            }
            auto conn = catalog::open_catalog(lib);
            if (!conn) ::_exit(2);
            organize::FilingStep step;
            (void)organize::file_photo(*conn, lib, s, id, name, filed, name, step);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the point: " << status;

        auto conn = catalog();
        const auto recovered = move_intent::recover(conn, file_guard::Roots::of(lib, s));
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(intents(), 0);
        const fs::path at_row = where(id);
        const fs::path photo = at_row.is_absolute() ? at_row : lib / at_row;
        EXPECT_EQ(read(photo), "photo " + name);
        const fs::path beside = photo.parent_path() / (name + ".xmp");
        EXPECT_EQ(read(beside), "side of " + name);
        EXPECT_EQ(text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)), beside.string());
        int copies = 0;
        for (const fs::path& folder : {lib, other.path()}) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().find(name + ".xmp") != std::string::npos) ++copies;
        }
        EXPECT_EQ(copies, 1);
    }
    // The check runs here while the other drive's folder is still there; it goes with the test body.
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    consistency.opt_out("the other drive's folder is removed at the end of the test body, after its own check");
}

// The folder a photo is filed into, renamed away and a link to a folder of the user's put at its
// name, before the file moves or right after it landed: the photo never goes through the link
// (out of the library) and is never left in the folder renamed away while its row names the
// path; the move is refused and undone, and the photo stays where it was under its row.
TEST_F(FilingMoves, AFolderSwappedForALinkDuringTheMoveIsNeverWrittenThroughNorRecorded) {
    const fs::path folder = lib / "Memes/Originals/2019/05 MAY";
    const fs::path away = lib / "Memes/Originals/2019/away";
    const fs::path users = home.base() / "users-own-folder";
    fs::create_directories(users);
    struct Case {
        move_intent::Step at;
        const char* said;
    };
    int n = 0;
    for (const Case& k : {Case{move_intent::Step::Recorded, "a link or a file stands where a folder belongs"},
                          Case{move_intent::Step::Placed, "was moved or replaced while"}}) {
        SCOPED_TRACE(static_cast<int>(k.at));
        const std::string name = fmt::format("swap{}.jpg", n++);
        const int64_t id = add({.rel = "2019/05 MAY/" + name, .bytes = "photo " + name});
        move_intent::observe_steps([&](move_intent::Step step) {
            if (step != k.at) return;
            fs::rename(folder, away);
            fs::create_directory_symlink(users, folder);
        });
        const std::string said = refused_reclassify(id, "memes");
        move_intent::observe_steps(nullptr);
        EXPECT_NE(said.find(k.said), std::string::npos) << said;
        EXPECT_TRUE(files_under(users).empty());
        EXPECT_TRUE(files_under(away).empty());
        // The user's answer is kept, as with every move that fails; the file and its place are not.
        EXPECT_EQ(filing(id), "2019/05 MAY/" + name + "|-|-|00|0|meme");
        EXPECT_EQ(read(lib / "2019/05 MAY" / name), "photo " + name);
        EXPECT_EQ(intents(), 0);
        EXPECT_EQ(logged(), 0);
        // The user's link goes and the folder comes back, for the next case and the check.
        fs::remove(folder);
        fs::remove_all(away);
    }
}

// Killed (SIGKILL at the crash point "move.followers_placed") once the photo and its sidecar
// both went into the new folder and before the catalog followed: the next launch finishes the
// two as one, the photo's row and the sidecar's recorded place where the files are, nothing left
// undecided.
TEST_F(FilingMoves, AFilingKilledOnceItsSidecarFollowedIsFinishedByTheNextLaunch) {
    const int64_t id = add({.rel = "2019/05 MAY/k.jpg", .bytes = std::string("photo k")});
    const fs::path side = lib / "2019/05 MAY/k.jpg.xmp";
    write(side, "side of k");
    exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, 'xmp', "
                     "'k.jpg.xmp', '{}', 0)",
                     id, side.string()));
    setup_done();
    organize::register_filing_recovery();
    const auto s = c.state.settings_copy();
    const fs::path filed = lib / "Memes/Originals/2019/05 MAY";
    const auto recovered = testing_support::killed_then_repaired(
        lib, s,
        [] {
            move_intent::observe_steps([](move_intent::Step step) {
                if (step == move_intent::Step::FollowersPlaced) ::_exit(9);
            });
        },
        [&](catalog::Connection& conn) {
            organize::FilingStep step;
            (void)organize::file_photo(conn, lib, s, id, "k.jpg", filed, "k.jpg", step);
        },
        "the sidecar placed");
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(intents(), 0);
    EXPECT_EQ(where(id), "Memes/Originals/2019/05 MAY/k.jpg");
    EXPECT_EQ(read(filed / "k.jpg"), "photo k");
    EXPECT_EQ(read(filed / "k.jpg.xmp"), "side of k");
    EXPECT_EQ(text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)), (filed / "k.jpg.xmp").string());
    EXPECT_FALSE(fs::exists(side));
}

// A log row whose places climb out of the library is refused as a whole: nothing moves, the
// catalog is not touched.
TEST_F(FilingMoves, AMoveRecordNamingAPlaceOutsideTheLibraryIsNeverFollowed) {
    struct Case {
        std::string column;
        std::string value;
    };
    // A whole path outside the library, in the test's own folder.
    const std::string away = (lib.parent_path() / "elsewhere" / "c.jpg").string();
    const Case cases[] = {
        {"from_rel", "../escaped/c.jpg"},
        {"from_rel", "Memes/../../escaped/c.jpg"},
        {"from_rel", away},
        {"to_rel", "../escaped/c.jpg"},
    };
    int n = 0;
    for (const auto& [column, value] : cases) {
        SCOPED_TRACE(fmt::format("{} = {}", column, value));
        const std::string rel = fmt::format("2019/05 MAY/c{}.jpg", ++n);
        const int64_t id = add({.rel = rel, .reasons = "no_exif", .bytes = fmt::format("photo {}", n)});
        const Json out = reclassify(id, "memes");
        const int64_t batch = out.value("batch", int64_t{-1});
        const std::string filed = where(id);
        ASSERT_NE(filed, rel);
        exec(fmt::format("UPDATE meme_moves SET {}='{}' WHERE batch={}", column, value, batch));
        setup_done();
        const std::string refusal = refused("memes_undo_move", Json{{"batch", batch}});
        EXPECT_EQ(refusal, fmt::format("Orrerium will not move \u201cc{}.jpg\u201d back, because its move record names a "
                                       "place outside your library. Move the file yourself if you want it elsewhere.",
                                       n));
        EXPECT_EQ(read(lib / filed), fmt::format("photo {}", n));
        EXPECT_EQ(where(id), filed);
        EXPECT_FALSE(fs::exists(lib.parent_path() / "escaped"));
        EXPECT_FALSE(fs::exists(lib.parent_path() / "elsewhere"));
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM meme_moves WHERE batch={} AND reversed_at IS NULL", batch)), 1);
        // Back to a record the check can follow, for the next case.
        exec(fmt::format("UPDATE meme_moves SET {}=(SELECT CASE WHEN '{}'='from_rel' THEN '{}' ELSE '{}' END) WHERE "
                         "batch={}",
                         column, column, rel, filed, batch));
        setup_done();
    }
}

}  // namespace sorting_filing_moves_test
