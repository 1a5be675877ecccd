// The intent before the move, the catalog after it: a photo's file moved with every rule kept,
// a catalog that refuses the move putting the file back, and the launch-time recovery that
// completes or reverses what a kill cut short, from what stands on disk.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/catalog.h"
#include "library/file_acts.h"
#include "library/move_intent.h"
#include "library/placing.h"
#include "platform/digest.h"
#include "support/file_fixtures.h"
#include "library/guarded_library.h"
#include "support/fresh_catalog.h"
#include "support/killed_at_record.h"
#include "support/library_consistency.h"
#include "support/rewritten_in_place.h"
#include "support/temp_dir.h"
#include "settings/settings.h"

namespace library_move_intent_test {

namespace fs = std::filesystem;
using file_fixtures::read;
using file_fixtures::write;

using guarded_library::digest_of;

struct Library : guarded_library::Library {
    int64_t intents() { return **conn.query_int("SELECT COUNT(*) FROM file_intents"); }
};

TEST(MoveIntent, APhotoMovesAndTheCatalogFollowsInOneStep) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "photo A");
    write(lib.root / "Memes/a.jpg", "the user's own a.jpg");
    bool caller_wrote = false;
    move_intent::MoveRequest req;
    req.kind = "test";
    req.photo_id = id;
    req.destination = [&](int attempt) {
        return attempt == 0 ? lib.root / "Memes/a.jpg" : lib.root / fmt::format("Memes/a_{:04}.jpg", attempt);
    };
    req.catalog = [&](catalog::Connection& c, const move_intent::Moved& m) -> Status {
        caller_wrote = true;
        // The intent is still there inside the step that completes it.
        EXPECT_EQ(**c.query_int("SELECT COUNT(*) FROM file_intents"), 1);
        EXPECT_EQ(m.to_rel, "Memes/a_0001.jpg");
        return {};
    };
    auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(caller_wrote);
    EXPECT_FALSE(moved->copied);
    EXPECT_EQ(read(lib.root / "Memes/a_0001.jpg"), "photo A");
    EXPECT_EQ(read(lib.root / "Memes/a.jpg"), "the user's own a.jpg");
    EXPECT_FALSE(fs::exists(lib.root / "2024/a.jpg"));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), "Memes/a_0001.jpg");
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={}", id)), "Memes/a_0001.jpg");
    EXPECT_EQ(lib.intents(), 0);
}

// A name another photo's row holds while that photo's file is away (renamed by hand) is never
// given to the photo that moves: it takes the next name free on disk and in the catalog, so no
// two rows come to name one file.
TEST(MoveIntent, APhotoNeverMovesToANameAnotherPhotosRowHolds) {
    Library lib;
    const int64_t a = lib.photo("2024/a.jpg", "photo A");
    const int64_t b = lib.photo("Memes/b.jpg", "photo B");
    fs::rename(lib.root / "Memes/b.jpg", lib.root / "Memes/b renamed by hand.jpg");
    move_intent::MoveRequest req;
    req.kind = "test";
    req.photo_id = a;
    req.destination = [&](int) { return lib.root / "Memes/b.jpg"; };
    auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", a)), "Memes/b_0001.jpg");
    EXPECT_EQ(read(lib.root / "Memes/b_0001.jpg"), "photo A");
    EXPECT_FALSE(fs::exists(lib.root / "Memes/b.jpg"));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", b)), "Memes/b.jpg");
    // Put back by hand, the second photo is where its row says, and the library is whole again.
    fs::rename(lib.root / "Memes/b renamed by hand.jpg", lib.root / "Memes/b.jpg");
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
}

TEST(MoveIntent, AMoveToAnotherFileSystemCopiesProvesAndOnlyThenRemovesTheSource) {
    Library lib;
    file_fixtures::OtherVolumeDir videos(lib.root);
    if (videos.path().empty()) GTEST_SKIP() << "no second file system here";
    lib.roots.others.push_back(videos.path());
    const int64_t id = lib.photo("2024/a.mp4", "a video");
    move_intent::MoveRequest req;
    req.kind = "test";
    req.photo_id = id;
    req.destination = [&](int) { return videos / "2024/a.mp4"; };
    auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(moved->copied);
    EXPECT_EQ(read(videos / "2024/a.mp4"), "a video");
    EXPECT_FALSE(fs::exists(lib.root / "2024/a.mp4"));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), (videos / "2024/a.mp4").string());
    EXPECT_EQ(lib.intents(), 0);
    // The stored whole path is proven again under the video folder.
    EXPECT_TRUE(file_guard::prove_photo(lib.conn, lib.roots, id, file_guard::Act::Move));
}

// Below a folder the settings set outside the library, each dated folder is reached from that
// folder without following a link: a link put at one's name (to a folder of the user's) is
// refused, nothing is written where it leads, and the photo stays where its row names it. The
// settings folder itself may be the user's own link, and is followed at its name.
TEST(MoveIntent, ALinkAtADatedFolderBelowAFolderSetOutsideTheLibraryIsNeverFollowed) {
    const struct {
        const char* what;
        std::optional<std::string> settings::Settings::*field;
    } kinds[] = {
        {"the video folder", &settings::Settings::video_folder_dir},
        {"the RAW vault", &settings::Settings::raw_vault_dir},
        {"the duplicates archive", &settings::Settings::archive_dir},
        {"a sorting folder", &settings::Settings::memes_dir},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        Library lib;
        const fs::path outside = lib.dir / "outside", elsewhere = lib.dir / "elsewhere", real = lib.dir / "real";
        for (const auto& f : {outside, elsewhere, real}) fs::create_directories(f);
        settings::Settings s;
        s.library_root = lib.root.string();
        s.*k.field = outside.string();
        lib.roots = file_guard::Roots::of(lib.root, s);
        testing_support::ConsistencyCheck check;
        const int64_t id = lib.photo("2024/a.jpg", "photo A");
        check.setup_done(lib.root, s);
        fs::create_directory_symlink(elsewhere, outside / "2024");
        move_intent::MoveRequest req;
        req.kind = "test";
        req.photo_id = id;
        req.destination = [&](int) { return outside / "2024/05/a.jpg"; };
        auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
        ASSERT_FALSE(moved) << "moved to " << moved->to;
        EXPECT_NE(moved.error().find((outside / "2024").string() + ": a link or a file stands where a folder belongs"),
                  std::string::npos)
            << moved.error();
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made or written where the link leads";
        EXPECT_EQ(read(lib.root / "2024/a.jpg"), "photo A");
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), "2024/a.jpg");
        EXPECT_EQ(lib.intents(), 0);
        check.finish(lib.root, s);

        // The user's own link at the folder's name is theirs to keep: what is filed goes where it leads.
        fs::remove(outside / "2024");
        fs::remove(outside);
        fs::create_directory_symlink(real, outside);
        req.destination = [&](int) { return outside / "2024/05/a.jpg"; };
        moved = move_intent::move_photo(lib.conn, lib.roots, req);
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(read(real / "2024/05/a.jpg"), "photo A");
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// Once its copy stands on the other drive, the photo's own file goes only as the very file
// proven: another program that moves it aside and puts a file of its own at its name in the
// instant before the removal keeps that file where it put it, and the move is taken back (the
// copy goes, the row still names the photo's old place).
TEST(MoveIntent, AFilePutAtTheSourcesNameAsItIsRemovedAfterItsCopyStays) {
    Library lib;
    file_fixtures::OtherVolumeDir videos(lib.root);
    if (videos.path().empty()) GTEST_SKIP() << "no second file system here";
    lib.roots.others.push_back(videos.path());
    const int64_t id = lib.photo("2024/a.mp4", "a video");
    const fs::path source = lib.root / "2024/a.mp4", aside = lib.dir / "moved-aside.mp4";
    move_intent::MoveRequest req;
    req.kind = "test";
    req.photo_id = id;
    req.destination = [&](int) { return videos / "2024/a.mp4"; };
    bool swapped = false;
    const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
        if (at != source || swapped) return;
        swapped = true;
        fs::rename(source, aside);
        write(source, "not a video");
    });
    auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(moved);
    EXPECT_EQ(read(source), "not a video");
    EXPECT_EQ(read(aside), "a video");
    EXPECT_FALSE(fs::exists(videos / "2024/a.mp4"));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), "2024/a.mp4");
    EXPECT_EQ(lib.intents(), 0);
    // The other program puts the photo back: every row holds what it records.
    fs::remove(source);
    fs::rename(aside, source);
    settings::Settings s;
    s.video_folder_dir = videos.path().string();
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, s));
}

// A side file that goes with a photo to another drive is copied there, and its source goes only
// while it is still the very file proven: one rewritten meanwhile at its length, its times put
// back, stays where it is with its new bytes, and its copy is taken back.
TEST(MoveIntent, ASideFileRewrittenWithItsTimesPutBackWhileItIsCopiedToAnotherDriveStays) {
    Library lib;
    file_fixtures::OtherVolumeDir videos(lib.root);
    if (videos.path().empty()) GTEST_SKIP() << "no second file system here";
    lib.roots.others.push_back(videos.path());
    const int64_t id = lib.photo("2024/a.mp4", "a video");
    const fs::path side = lib.root / "2024/a.mp4.xmp", carried = videos / "2024/a.mp4.xmp";
    const std::string imported = "the side as it came in", rewritten = "the side rewritten now";
    ASSERT_EQ(imported.size(), rewritten.size());
    write(side, imported);
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                         "VALUES ({}, 'xmp', 'a.mp4.xmp', '{}', 0, {}, '{}')",
                         id, side.string(), imported.size(), digest_of(imported)));
    move_intent::MoveRequest req;
    req.kind = "test";
    req.photo_id = id;
    req.destination = [&](int) { return videos / "2024/a.mp4"; };
    req.followers = [&](const fs::path&) {
        return std::vector<move_intent::Follower>{{.kind = "test_side", .from = side, .to = carried}};
    };
    // Another program rewrites the side file once its copy is proven on the other drive.
    library::observe_staged([&](const fs::path& staged) {
        if (staged.extension() == ".xmp") ASSERT_TRUE(testing_support::rewrite_keeping_times(side, rewritten));
    });
    auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
    library::observe_staged({});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read(videos / "2024/a.mp4"), "a video");
    EXPECT_TRUE(moved->followers.empty());
    ASSERT_TRUE(fs::exists(side)) << "the rewritten side file was removed as the file copied";
    EXPECT_EQ(read(side), rewritten);
    EXPECT_FALSE(fs::exists(carried));
    EXPECT_EQ(lib.intents(), 0);
    // The rewrite taken back, every row holds what it records.
    write(side, imported);
    settings::Settings s;
    s.video_folder_dir = videos.path().string();
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, s));
}

TEST(MoveIntent, TheFileGoesBackWhenTheCatalogRefusesTheMove) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "photo A");
    move_intent::MoveRequest req;
    req.kind = "test";
    req.photo_id = id;
    req.destination = [&](int) { return lib.root / "Memes/a.jpg"; };
    req.catalog = [](catalog::Connection&, const move_intent::Moved&) -> Status { return fail("the catalog is busy"); };
    auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().find("the file stayed where it was"), std::string::npos) << moved.error();
    EXPECT_EQ(read(lib.root / "2024/a.jpg"), "photo A");
    EXPECT_FALSE(fs::exists(lib.root / "Memes/a.jpg"));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), "2024/a.jpg");
    EXPECT_EQ(lib.intents(), 0);
}

// A photo taken back because the catalog refused its move goes back only as the file moved: a
// file another program put at its new name meanwhile is never taken to the photo's place. The
// move stays recorded, and the launch settles it by what then stands where.
TEST(MoveIntent, OnlyThePhotosOwnFileIsTakenBackWhenTheCatalogRefusesTheMove) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "photo A");
    const fs::path from = lib.root / "2024/a.jpg", to = lib.root / "Memes/a.jpg", aside = lib.dir / "aside.jpg";
    move_intent::MoveRequest req;
    req.kind = "test";
    req.photo_id = id;
    req.destination = [&](int) { return to; };
    req.catalog = [&](catalog::Connection&, const move_intent::Moved&) -> Status {
        // Another program takes the photo from its new name and puts a file of its own there.
        fs::rename(to, aside);
        write(to, "photo Z");
        return fail("the catalog is busy");
    };
    auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().find("could not be put back"), std::string::npos) << moved.error();
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read(to), "photo Z");
    EXPECT_EQ(lib.intents(), 1);
    // It puts the photo back where it took it from; the launch finishes the move.
    fs::remove(to);
    fs::rename(aside, to);
    const auto settled = move_intent::recover(lib.conn, lib.roots);
    EXPECT_EQ(settled.completed, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), "Memes/a.jpg");
    EXPECT_EQ(read(to), "photo A");
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
}

TEST(MoveIntent, AFileThatIsNotThePhotoIsNeverMoved) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "photo A");
    write(lib.root / "2024/a.jpg", "photo B");
    move_intent::MoveRequest req;
    req.kind = "test";
    req.photo_id = id;
    req.destination = [&](int) { return lib.root / "Memes/a.jpg"; };
    auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().find("is not this photo"), std::string::npos) << moved.error();
    EXPECT_EQ(read(lib.root / "2024/a.jpg"), "photo B");
    EXPECT_EQ(lib.intents(), 0);
}

// A file that goes with a photo is proven by what its record says it holds; another file put at
// its name after that proof (a turn's new side file landing, or another program's file of the
// very same bytes) is never carried under that record: it stays at its name, the photo moves
// alone, and nothing is left recorded.
TEST(MoveIntent, AFileThatTookAFollowersNameAfterItsProofStaysWhereItIs) {
    struct Case {
        const char* name;
        const char* put_there;
    };
    const Case cases[] = {{"new bytes", "a turn's new side file"}, {"the same bytes", "the proven side"}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Library lib;
        const std::string photo = fmt::format("2024/a{}.jpg", n++);
        const int64_t id = lib.photo(photo, "photo A");
        const fs::path side = lib.root / (photo + ".xmp"), carried = lib.root / "Memes" / side.filename();
        write(side, "the proven side");
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, 'xmp', "
                             "'{}', '{}', 0)",
                             id, side.filename().string(), side.string()));
        move_intent::MoveRequest req;
        req.kind = "test";
        req.photo_id = id;
        req.destination = [&](int) { return lib.root / "Memes" / fs::path(photo).filename(); };
        req.followers = [&](const fs::path&) {
            return std::vector<move_intent::Follower>{{.kind = "test_side", .from = side, .to = carried}};
        };
        move_intent::observe_steps([&](move_intent::Step step) {
            if (step != move_intent::Step::FollowerProven) return;
            const fs::path made = lib.dir / "made elsewhere";
            write(made, k.put_there);
            fs::rename(made, side);
        });
        auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
        move_intent::observe_steps(nullptr);
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_TRUE(moved->followers.empty());
        EXPECT_EQ(read(lib.root / "Memes" / fs::path(photo).filename()), "photo A");
        EXPECT_EQ(read(side), k.put_there);
        EXPECT_FALSE(fs::exists(carried));
        EXPECT_EQ(lib.intents(), 0);
        // Its row still names it where it stayed.
        EXPECT_EQ(lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)), side.string());
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

// A photo's file and a side file that goes with it take their new names only as the files
// proven: one another program replaces at its name between the last look and the rename goes
// back where it stood, and one it rewrites after the proof at its length, putting its times
// back, is not carried under the record of the bytes proven.
TEST(MoveIntent, OnlyTheFilesProvenTakeTheirNewNames) {
    enum class Meanwhile { SideReplacedAfterTheLastLook, SideRewrittenKeepingItsTimes, PhotoReplacedAfterTheLastLook };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
    };
    const Case cases[] = {
        {"another file put at the side file's name after the last look", Meanwhile::SideReplacedAfterTheLastLook},
        {"the side file rewritten after its proof, its times put back", Meanwhile::SideRewrittenKeepingItsTimes},
        {"another file put at the photo's name after the last look", Meanwhile::PhotoReplacedAfterTheLastLook},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Library lib;
        const std::string photo = fmt::format("2024/b{}.jpg", n++);
        const int64_t id = lib.photo(photo, "photo B");
        const fs::path side = lib.root / (photo + ".xmp"), carried = lib.root / "Memes" / side.filename();
        const fs::path to = lib.root / "Memes" / fs::path(photo).filename();
        write(side, "the proven side");
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, 'xmp', "
                             "'{}', '{}', 0)",
                             id, side.filename().string(), side.string()));
        move_intent::MoveRequest req;
        req.kind = "test";
        req.photo_id = id;
        req.destination = [&](int) { return to; };
        req.followers = [&](const fs::path&) {
            return std::vector<move_intent::Follower>{{.kind = "test_side", .from = side, .to = carried}};
        };
        const fs::path photo_file = lib.root / photo, aside = lib.dir / "aside";
        bool acted = false;
        const auto replace = [&](const fs::path& at, const std::string& bytes) {
            acted = true;
            fs::rename(at, aside);
            write(at, bytes);
        };
        move_intent::observe_steps([&](move_intent::Step step) {
            if (step == move_intent::Step::FollowerProven && k.meanwhile == Meanwhile::SideRewrittenKeepingItsTimes) {
                acted = true;
                ASSERT_TRUE(testing_support::rewrite_keeping_times(side, "the edited side"));
            }
        });
        // The photo moves first, then its side file.
        const file_acts::BeforeProvenRenameForTests between([&] {
            const bool photo_moved = fs::exists(to);
            if (!photo_moved && k.meanwhile == Meanwhile::PhotoReplacedAfterTheLastLook) replace(photo_file, "photo C");
            if (photo_moved && k.meanwhile == Meanwhile::SideReplacedAfterTheLastLook) replace(side, "a turn's new side");
        });
        auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
        move_intent::observe_steps(nullptr);
        EXPECT_TRUE(acted) << "the move gave no other program a moment to act";
        EXPECT_FALSE(fs::exists(carried));
        EXPECT_EQ(lib.intents(), 0);
        if (k.meanwhile == Meanwhile::PhotoReplacedAfterTheLastLook) {
            ASSERT_FALSE(moved);
            EXPECT_FALSE(fs::exists(to));
            EXPECT_EQ(read(photo_file), "photo C");
            EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), photo);
            // The other program puts the photo back, for the check.
            fs::remove(photo_file);
            fs::rename(aside, photo_file);
        } else {
            ASSERT_TRUE(moved) << moved.error();
            EXPECT_TRUE(moved->followers.empty());
            EXPECT_EQ(read(to), "photo B");
            EXPECT_EQ(read(side), k.meanwhile == Meanwhile::SideRewrittenKeepingItsTimes ? "the edited side"
                                                                                         : "a turn's new side");
        }
        EXPECT_EQ(lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)), side.string());
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

// A side file whose row records its bytes goes with its photo only while it holds them: one the
// user or another program changed since its row was written is not the file that row means, so
// it stays where it is with its row, and the photo moves alone. (Carried, it stood at its new
// place under a row naming bytes it did not hold.)
TEST(MoveIntent, ASideFileChangedSinceItsRowWasWrittenStaysWithItsRow) {
    struct Case {
        const char* name;
        bool changed;
    };
    const Case cases[] = {{"holding what its row records", false}, {"changed since its row was written", true}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Library lib;
        const std::string photo = fmt::format("2024/b{}.jpg", n++);
        const int64_t id = lib.photo(photo, "photo B");
        const fs::path side = lib.root / (photo + ".xmp"), carried = lib.root / "Memes" / side.filename();
        const std::string imported = "the side as it came in";
        write(side, imported);
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                             "VALUES ({}, 'xmp', '{}', '{}', 0, {}, '{}')",
                             id, side.filename().string(), side.string(), imported.size(), digest_of(imported)));
        const std::string edited = "the side as it came in, with a title the user gave it since";
        if (k.changed) write(side, edited);
        move_intent::MoveRequest req;
        req.kind = "test";
        req.photo_id = id;
        req.destination = [&](int) { return lib.root / "Memes" / fs::path(photo).filename(); };
        req.followers = [&](const fs::path&) {
            return std::vector<move_intent::Follower>{{.kind = "test_side", .from = side, .to = carried}};
        };
        // As a filing does: the row of a side file that went is pointed at its new place.
        req.catalog = [&](catalog::Connection& c, const move_intent::Moved& m) -> Status {
            for (const auto& f : m.followers)
                if (!c.exec(fmt::format("UPDATE photo_companions SET path='{}' WHERE photo_id={}",
                                        (lib.root / f.to_path).string(), id)))
                    return fail("the side file's row was not pointed at its new place");
            return {};
        };
        auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(read(lib.root / "Memes" / fs::path(photo).filename()), "photo B");
        EXPECT_EQ(lib.intents(), 0);
        const fs::path stands = k.changed ? side : carried;
        EXPECT_EQ(moved->followers.size(), k.changed ? 0u : 1u);
        EXPECT_EQ(fs::exists(k.changed ? carried : side), false);
        EXPECT_EQ(read(stands), k.changed ? edited : imported);
        EXPECT_EQ(lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)), stands.string());
        // The user's edit taken back, every row holds what it records.
        if (k.changed) write(side, imported);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

// A file that went with a photo goes back beside it only as the file its record proves: when the
// catalog refuses the photo's move (the run takes both back at once) or a kill cuts that taking
// back short (the next launch ends it), another file put at the follower's new name after its
// proof (another program's, even one of the very same bytes) stays where it is. Nothing is
// carried to the follower's old place under a record of bytes it may not hold, and the move of a
// follower no file proves is left undecided for the user, never guessed at.
TEST(MoveIntent, AFileThatTookAFollowersNameIsNeverTakenBackAsTheFollower) {
    struct Case {
        const char* name;
        bool killed;          // the run killed as it took the follower back; the launch ends it
        const char* put_there;
    };
    const Case cases[] = {{"taken back by the run, new bytes", false, "another program's file"},
                          {"taken back by the run, the same bytes", false, "the proven side"},
                          {"taken back at the launch, new bytes", true, "another program's file"},
                          {"taken back at the launch, the same bytes", true, "the proven side"}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Library lib;
        const std::string photo = fmt::format("2024/b{}.jpg", n++);
        const int64_t id = lib.photo(photo, "photo B");
        const fs::path side = lib.root / (photo + ".xmp"), carried = lib.root / "Memes" / side.filename();
        write(side, "the proven side");
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, 'xmp', "
                             "'{}', '{}', 0)",
                             id, side.filename().string(), side.string()));
        move_intent::MoveRequest req;
        req.kind = "test";
        req.photo_id = id;
        req.destination = [&](int) { return lib.root / "Memes" / fs::path(photo).filename(); };
        req.followers = [&](const fs::path&) {
            return std::vector<move_intent::Follower>{{.kind = "test_side", .from = side, .to = carried}};
        };
        req.catalog = [](catalog::Connection&, const move_intent::Moved&) -> Status {
            return fail(std::string("the catalog is full"));
        };
        // Another file takes the follower's new name right after its proof on the way back.
        const auto another_file_there = [&] {
            const fs::path made = lib.dir / "made elsewhere";
            write(made, k.put_there);
            fs::rename(made, carried);
        };
        if (k.killed) {
            const auto recovered = testing_support::killed_then_repaired(
                lib.root, {},
                [] {
                    int proofs = 0;
                    move_intent::observe_steps([proofs](move_intent::Step step) mutable {
                        if (step == move_intent::Step::FollowerProven && ++proofs == 2) ::_exit(9);
                    });
                },
                [&](catalog::Connection& conn) { (void)move_intent::move_photo(conn, lib.roots, req); },
                "the follower's way back", [&] {
                    move_intent::observe_steps([&](move_intent::Step step) {
                        if (step == move_intent::Step::FollowerProven) another_file_there();
                    });
                });
            move_intent::observe_steps(nullptr);
            EXPECT_EQ(recovered.stuck, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        } else {
            int proofs = 0;
            move_intent::observe_steps([&](move_intent::Step step) {
                if (step == move_intent::Step::FollowerProven && ++proofs == 2) another_file_there();
            });
            auto moved = move_intent::move_photo(lib.conn, lib.roots, req);
            move_intent::observe_steps(nullptr);
            ASSERT_FALSE(moved);
            // The next launch finds nothing it can prove to be the follower either.
            const auto recovered = move_intent::recover(lib.conn, lib.roots);
            EXPECT_EQ(recovered.stuck, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        }
        EXPECT_EQ(read(lib.root / photo), "photo B");
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), photo);
        EXPECT_EQ(read(carried), k.put_there);
        EXPECT_FALSE(fs::exists(side));
        // The library check names exactly what the other file's arrival left: the side file's row
        // with nothing at its place, and that one move left for the user.
        const auto said = testing_support::library_discrepancies(lib.root);
        EXPECT_EQ(said.size(), 2u) << fmt::format("{}", fmt::join(said, "\n"));
        const auto says = [&](const std::string& words) {
            return std::any_of(said.begin(), said.end(), [&](const std::string& line) {
                return line.find(words) != std::string::npos;
            });
        };
        EXPECT_TRUE(says(fmt::format("side file 1 of photo {} ({}): the file is no longer there", id, side.string())));
        EXPECT_TRUE(says(fmt::format("a test_side move of {}.xmp to Memes/{} was left unfinished (stuck", photo,
                                     side.filename().string())));
    }
}

TEST(MoveIntent, RecoveryCompletesOrReversesWhatAKillCutShort) {
    struct Case {
        const char* name;
        // Leaves the disk as a kill at some point of the move would; answers the intent.
        std::function<move_intent::Intent(Library&, int64_t)> arrange;
        int64_t completed, reversed, stuck;
        const char* rel_path_after;
        std::vector<std::pair<const char*, const char*>> files;  // path, bytes ("" : absent)
    };
    const auto intent = [](Library& lib, int64_t id) {
        move_intent::Intent i;
        i.kind = "recovery-test";
        i.photo_id = id;
        i.from_path = "2024/a.jpg";
        i.to_path = "Memes/a.jpg";
        i.content_hash = digest_of("photo A");
        i.size = 7;
        i.payload = core::Json{{"batch", 3}};
        EXPECT_TRUE(move_intent::begin(lib.conn, i));
        return i;
    };
    const std::vector<Case> cases = {
        {"killed before the file moved",
         [&](Library& lib, int64_t id) { return intent(lib, id); }, 0, 1, 0, "2024/a.jpg",
         {{"2024/a.jpg", "photo A"}, {"Memes/a.jpg", ""}}},
        {"killed after the rename, before the catalog",
         [&](Library& lib, int64_t id) {
             auto i = intent(lib, id);
             EXPECT_TRUE(move_intent::note_identity(lib.conn, i.id, *own_file::identity_of(lib.root / "2024/a.jpg")));
             fs::create_directories(lib.root / "Memes");
             fs::rename(lib.root / "2024/a.jpg", lib.root / "Memes/a.jpg");
             return i;
         },
         1, 0, 0, "Memes/a.jpg", {{"2024/a.jpg", ""}, {"Memes/a.jpg", "photo A"}}},
        {"killed halfway through a copy",
         [&](Library& lib, int64_t id) {
             auto i = intent(lib, id);
             write(own_file::staging_path(lib.root / "Memes/a.jpg", i.token), "pho");
             return i;
         },
         0, 1, 0, "2024/a.jpg", {{"2024/a.jpg", "photo A"}, {"Memes/a.jpg", ""}}},
        {"killed after a copy was placed, before the catalog",
         [&](Library& lib, int64_t id) {
             auto i = intent(lib, id);
             write(lib.root / "Memes/a.jpg", "photo A");
             EXPECT_TRUE(move_intent::note_identity(lib.conn, i.id, *own_file::identity_of(lib.root / "Memes/a.jpg")));
             return i;
         },
         0, 1, 0, "2024/a.jpg", {{"2024/a.jpg", "photo A"}, {"Memes/a.jpg", ""}}},
        {"killed after the catalog followed a copy, before the source went",
         [&](Library& lib, int64_t id) {
             auto i = intent(lib, id);
             write(lib.root / "Memes/a.jpg", "photo A");
             EXPECT_TRUE(move_intent::note_identity(lib.conn, i.id, *own_file::identity_of(lib.root / "Memes/a.jpg")));
             EXPECT_TRUE(lib.conn.exec(fmt::format("UPDATE photos SET rel_path='Memes/a.jpg' WHERE id={}", id)));
             return i;
         },
         1, 0, 0, "Memes/a.jpg", {{"2024/a.jpg", ""}, {"Memes/a.jpg", "photo A"}}},
        {"the user's own file at the destination, the photo not moved",
         [&](Library& lib, int64_t id) {
             auto i = intent(lib, id);
             write(lib.root / "Memes/a.jpg", "photo A");  // the very same bytes, but not the run's
             return i;
         },
         0, 1, 0, "2024/a.jpg", {{"2024/a.jpg", "photo A"}, {"Memes/a.jpg", "photo A"}}},
        {"the file is nowhere the intent names",
         [&](Library& lib, int64_t id) {
             auto i = intent(lib, id);
             fs::remove(lib.root / "2024/a.jpg");
             return i;
         },
         0, 0, 1, "2024/a.jpg", {{"2024/a.jpg", ""}, {"Memes/a.jpg", ""}}},
    };
    std::vector<int64_t> finished;
    move_intent::register_finisher("recovery-test", [&](catalog::Connection&, const move_intent::Intent& i) -> Status {
        EXPECT_EQ(i.payload.value("batch", 0), 3);
        finished.push_back(i.id);
        return {};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finished.clear();
        Library lib;
        const int64_t id = lib.photo("2024/a.jpg", "photo A");
        const auto i = c.arrange(lib, id);
        const auto report = move_intent::recover(lib.conn, lib.roots);
        EXPECT_EQ(report.completed, c.completed);
        EXPECT_EQ(report.reversed, c.reversed);
        EXPECT_EQ(report.stuck, c.stuck);
        EXPECT_EQ(finished.size(), static_cast<std::size_t>(c.completed));
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), c.rel_path_after);
        for (const auto& [rel, bytes] : c.files) {
            SCOPED_TRACE(rel);
            if (std::string_view(bytes).empty()) EXPECT_FALSE(fs::exists(lib.root / rel));
            else EXPECT_EQ(read(lib.root / rel), bytes);
        }
        EXPECT_FALSE(fs::exists(own_file::staging_path(lib.root / "Memes/a.jpg", i.token)));
        EXPECT_EQ(lib.intents(), c.stuck);
        if (c.stuck) EXPECT_EQ(lib.text("SELECT state FROM file_intents"), "stuck");
        // A second launch finds nothing more to do; one it could not decide it tries again, and
        // leaves as it was.
        const auto again = move_intent::recover(lib.conn, lib.roots);
        EXPECT_EQ(again.completed + again.reversed, 0);
        EXPECT_EQ(again.stuck, c.stuck);
        EXPECT_EQ(lib.intents(), c.stuck);
    }
}

// A move killed once its file stood at its new place, and a launch that then cannot reach that
// place (its folder away, as on a drive not connected): the launch leaves the move recorded,
// stuck, and says why. The next launch tries it again: while the folder is still away it leaves
// it as it was and says so again; once it is back, it completes the move.
TEST(MoveIntent, AMoveALaunchCouldNotSettleIsTriedAgainAtTheNextLaunch) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "photo A");
    settings::Settings s;
    s.library_root = lib.root.string();
    const fs::path away = lib.dir / "Memes, away";
    const auto first = testing_support::killed_then_repaired(
        lib.root, s,
        [] {
            move_intent::observe_steps([](move_intent::Step step) {
                if (step == move_intent::Step::Placed) ::_exit(9);
            });
        },
        [&](catalog::Connection& conn) {
            move_intent::MoveRequest req;
            req.kind = "test";
            req.photo_id = id;
            req.destination = [&](int) { return lib.root / "Memes/a.jpg"; };
            (void)move_intent::move_photo(conn, file_guard::Roots::library_only(lib.root), req);
        },
        "the file placed", [&] { fs::rename(lib.root / "Memes", away); });
    EXPECT_EQ(first.stuck, 1) << fmt::format("{}", fmt::join(first.notes, "\n"));
    EXPECT_EQ(lib.intents(), 1);

    const auto still_away = move_intent::recover(lib.conn, lib.roots);
    EXPECT_EQ(still_away.stuck, 1);
    EXPECT_EQ(still_away.completed + still_away.reversed, 0);
    ASSERT_EQ(still_away.notes.size(), 1u);
    EXPECT_NE(still_away.notes[0].find("left as it was"), std::string::npos) << still_away.notes[0];
    EXPECT_EQ(lib.intents(), 1);

    fs::rename(away, lib.root / "Memes");
    const auto back = move_intent::recover(lib.conn, lib.roots);
    EXPECT_EQ(back.completed, 1) << fmt::format("{}", fmt::join(back.notes, "\n"));
    EXPECT_EQ(lib.intents(), 0);
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), "Memes/a.jpg");
    EXPECT_EQ(read(lib.root / "Memes/a.jpg"), "photo A");
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
}

// What stands at a run's staging name after a kill is taken for the run's copy only as what the
// run recorded proves it: placed only as the bytes recorded, on no second name; removed only as
// those bytes or, a copy cut short, a prefix of the file it was copied from. Another program's
// file there (a deduplicator's link to the user's own copy, a note of its own) stays where it is
// for the search for files the catalog does not know, and the library gains nothing but the
// move left for the user when its file is nowhere else.
TEST(MoveIntent, AFileAtARunsStagingNameIsTakenForItsCopyOnlyAsTheRecordProvesIt) {
    enum class There { Copy, LinkedSameBytes, OtherBytes, LinkedPrefix };
    struct Case {
        const char* name;
        bool follower;        // a side file going with its photo, that photo already moved
        There staged;         // what stands at the staging name
        bool source_left;     // the file copied from still at its old place
        int64_t completed, reversed, stuck;
    };
    const Case cases[] = {
        {"the run's whole copy, its source gone", false, There::Copy, false, 1, 0, 0},
        {"another's file of the same bytes linked in, the source gone", false, There::LinkedSameBytes, false, 0, 0, 1},
        {"a side file: another's file of its bytes linked in", true, There::LinkedSameBytes, false, 0, 0, 1},
        {"another program's file cut in, the source in place", false, There::OtherBytes, true, 0, 1, 0},
        {"another's file holding the first bytes linked in, the source in place", false, There::LinkedPrefix, true, 0,
         1, 0},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Library lib;
        const std::string stem = fmt::format("p{}", n++);
        const std::string bytes = k.follower ? "the side file" : "photo A";
        std::string from = "2024/" + stem + ".jpg", to = "Memes/" + stem + ".jpg";
        move_intent::Intent i;
        i.kind = "staging-test";
        if (k.follower) {
            // The photo's own move is settled: its row names its new place, where its file is.
            const int64_t photo = lib.photo(to, "photo A");
            from += ".xmp";
            to += ".xmp";
            i.payload = core::Json{{"follows", {{"photo", photo}, {"to", "Memes/" + stem + ".jpg"}, {"intent", 0}}}};
            write(lib.root / from, bytes);
        } else {
            i.photo_id = lib.photo(from, bytes);
        }
        fs::create_directories(lib.root / "Memes");
        i.from_path = from;
        i.to_path = to;
        i.content_hash = digest_of(bytes);
        i.size = bytes.size();
        ASSERT_TRUE(move_intent::begin(lib.conn, i));
        const fs::path staging = own_file::staging_path(lib.root / to, i.token);
        const fs::path theirs = lib.dir / "theirs";
        switch (k.staged) {
            case There::Copy:
                write(staging, bytes);
                ASSERT_TRUE(move_intent::note_identity(lib.conn, i.id, *own_file::identity_of(staging)));
                break;
            case There::LinkedSameBytes:
                write(theirs, bytes);
                fs::create_hard_link(theirs, staging);
                break;
            case There::OtherBytes: write(staging, "their own notes"); break;
            case There::LinkedPrefix:
                write(theirs, bytes.substr(0, 3));
                fs::create_hard_link(theirs, staging);
                break;
        }
        if (!k.source_left) fs::remove(lib.root / from);
        const std::string staged_before = read(staging);
        const auto before = testing_support::library_discrepancies(lib.root);

        const auto report = move_intent::recover(lib.conn, lib.roots);
        const std::string said = fmt::format("{}", fmt::join(report.notes, "\n"));
        EXPECT_EQ(report.completed, k.completed) << said;
        EXPECT_EQ(report.reversed, k.reversed) << said;
        EXPECT_EQ(report.stuck, k.stuck) << said;
        if (k.staged == There::Copy) {
            EXPECT_EQ(read(lib.root / to), bytes);
            EXPECT_FALSE(fs::exists(staging));
        } else {
            // Never placed, never removed: it is where and what it was, and so is its other name.
            EXPECT_FALSE(fs::exists(lib.root / to));
            EXPECT_EQ(read(staging), staged_before);
            if (fs::exists(theirs)) EXPECT_EQ(read(theirs), staged_before);
            EXPECT_NE(said.find(staging.string()), std::string::npos) << said;
        }
        if (k.source_left) EXPECT_EQ(read(lib.root / from), bytes);
        if (!k.follower)
            EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", *i.photo_id)),
                      k.completed ? to : from);
        // The library check finds nothing new but the move left for the user.
        for (const auto& line : testing_support::library_discrepancies(lib.root)) {
            if (std::find(before.begin(), before.end(), line) != before.end()) continue;
            EXPECT_TRUE(k.stuck && line.find("was left unfinished (stuck") != std::string::npos) << line;
        }
    }
}

TEST(MoveIntent, AnIntentIsRecordedOnlyOutsideOtherWork) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "photo A");
    auto tx = catalog::Transaction::begin(lib.conn);
    ASSERT_TRUE(tx);
    move_intent::Intent i{.kind = "test", .photo_id = id, .from_path = "2024/a.jpg", .to_path = "Memes/a.jpg"};
    EXPECT_FALSE(move_intent::begin(lib.conn, i));
}


// A run reads its own acts by kind, never every other run's with them: each read answers exactly
// the intents still recorded of the kinds (and the photo, or the payload value) it asks for,
// stuck ones with them, oldest first; an ended one, another kind (one whose name the asked one
// begins, too), another photo, a value nested deeper or held as text are never among them.
TEST(MoveIntent, AReadByKindAnswersExactlyTheIntentsStillRecordedOfThatKind) {
    Library lib;
    const int64_t a = lib.photo("2024/a.jpg", "photo A");
    const int64_t b = lib.photo("2024/b.jpg", "photo B");
    std::map<int64_t, std::string> name_of;
    const auto record = [&](const std::string& name, move_intent::Intent i) {
        EXPECT_TRUE(move_intent::begin(lib.conn, i)) << name;
        name_of[i.id] = name;
        return i.id;
    };
    record("send a", {.kind = "removal_send", .photo_id = a, .payload = {{"journal", 7}}});
    record("restore 7", {.kind = "undo_restore", .payload = {{"journal", 7}}});
    record("restore 8", {.kind = "undo_restore", .payload = {{"journal", 8}}});
    const int64_t ended = record("restore 7 ended", {.kind = "undo_restore", .payload = {{"journal", 7}}});
    record("restore 7 after", {.kind = "undo_restore", .payload = {{"journal", 7}, {"after_item", 3}}});
    record("restore 7 nested", {.kind = "undo_restore", .payload = {{"entry", {{"journal", 7}}}}});
    record("restore 7 text", {.kind = "undo_restore", .payload = {{"journal", "7"}}});
    record("restore longer kind", {.kind = "undo_restore_more", .payload = {{"journal", 7}}});
    record("move-out a", {.kind = "video_moveout", .photo_id = a});
    const int64_t stuck = record("move-out a stuck", {.kind = "video_moveout", .photo_id = a});
    record("move-out b", {.kind = "video_moveout", .photo_id = b});
    record("entry", {.kind = "import_archive_entry", .payload = {{"path", "/s/DCIM/1.jpg"}, {"plan_id", 7}}});
    record("dotted key", {.kind = "straighten_run", .payload = {{"plan.id", 4}, {"plan", 5}}});
    const int64_t swap = record("swap", {.kind = "held_swap", .photo_id = a});
    record("filing of the held file", {.kind = "import_place", .from_path = "/hold/IMG_1.JPG", .to_path = "2024/c.jpg"});
    record("a name ending like it", {.kind = "import_place", .from_path = "/hold/XIMG_1.JPG", .to_path = "2024/d.jpg"});
    record("the bare name", {.kind = "filing", .from_path = "IMG_1.JPG", .to_path = "2024/e.jpg"});
    record("to that name", {.kind = "filing", .from_path = "2024/f.jpg", .to_path = "/hold/IMG_1.JPG"});
    ASSERT_TRUE(move_intent::complete(lib.conn, ended));
    ASSERT_TRUE(lib.conn.exec(fmt::format("UPDATE file_intents SET state='stuck', note='why' WHERE id={}", stuck)));

    using Read = std::function<Result<std::vector<move_intent::Intent>>(catalog::Connection&)>;
    const struct {
        const char* read;
        Read run;
        std::vector<std::string> want;
    } cases[] = {
        {"one kind", [](auto& c) { return move_intent::pending_of(c, {"video_moveout"}); },
         {"move-out a", "move-out a stuck", "move-out b"}},
        {"a few kinds",
         [](auto& c) { return move_intent::pending_of(c, {"import_archive_entry", "removal_send", "nobody's"}); },
         {"send a", "entry"}},
        {"a kind nothing recorded", [](auto& c) { return move_intent::pending_of(c, {"undo"}); }, {}},
        {"no kind at all", [](auto& c) { return move_intent::pending_of(c, {}); }, {}},
        {"a kind for a photo", [&](auto& c) { return move_intent::pending_of_photo(c, "video_moveout", a); },
         {"move-out a", "move-out a stuck"}},
        {"another kind for the photo", [&](auto& c) { return move_intent::pending_of_photo(c, "removal_send", b); },
         {}},
        {"a kind by a payload value", [](auto& c) { return move_intent::pending_with(c, "undo_restore", "journal", 7); },
         {"restore 7", "restore 7 after"}},
        {"another value", [](auto& c) { return move_intent::pending_with(c, "undo_restore", "journal", 9); }, {}},
        {"a key with a dot in it", [](auto& c) { return move_intent::pending_with(c, "straighten_run", "plan.id", 4); },
         {"dotted key"}},
        {"the key without it", [](auto& c) { return move_intent::pending_with(c, "straighten_run", "plan", 5); },
         {"dotted key"}},
        {"a file's next act by its name",
         [&](auto& c) { return move_intent::pending_after_from_named(c, swap, "IMG_1.JPG"); },
         {"filing of the held file", "the bare name"}},
        {"nothing after the last of them",
         [&](auto& c) { return move_intent::pending_after_from_named(c, swap + 4, "IMG_1.JPG"); }, {}},
        {"a name that is a path", [&](auto& c) { return move_intent::pending_after_from_named(c, 0, "hold/IMG_1.JPG"); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        auto got = c.run(lib.conn);
        ASSERT_TRUE(got) << got.error();
        std::vector<std::string> names;
        for (const auto& i : *got) {
            names.push_back(name_of[i.id]);
            // Read whole, as the launch's pass reads it.
            auto whole = move_intent::pending(lib.conn);
            ASSERT_TRUE(whole);
            const auto same = std::find_if(whole->begin(), whole->end(), [&](const auto& w) { return w.id == i.id; });
            ASSERT_NE(same, whole->end());
            EXPECT_EQ(std::tie(i.kind, i.photo_id, i.payload, i.state, i.note, i.token),
                      std::tie(same->kind, same->photo_id, same->payload, same->state, same->note, same->token));
        }
        EXPECT_EQ(names, c.want);
    }
    auto quoted = move_intent::pending_with(lib.conn, "undo_restore", "jour\"nal", 7);
    EXPECT_FALSE(quoted);
}

// The data home's own store of intents: the same record and end as a catalog's, settled at
// launch by the settler of each kind. One the settler could not settle stays and is handed over
// again at the next launch; a kind nothing settles is left as it was; a store nothing was ever
// recorded in is not made by the launch.
// An act made of other recorded acts (recorded before them, as a swap is before the removal and
// the filing it is made of) is settled after them in the one pass, the kinds settled together
// included, so it is told by what they came to and never left waiting for another launch; a
// pass without the settings, which leaves the kinds settled together, leaves it too.
TEST(MoveIntent, AnActMadeOfOtherRecordedActsIsSettledAfterThemInOnePass) {
    Library lib;
    std::vector<std::string> order;
    move_intent::register_launch_settler_saying(
        "test_step_alone", [&](catalog::Connection&, const file_guard::Roots&, const move_intent::Intent&) -> Result<std::string> {
            order.push_back("step");
            return std::string("the step was settled");
        });
    move_intent::register_launch_settler_together(
        "test_step_together", [&](catalog::Connection& conn, const file_guard::Roots&, const settings::Settings&,
                                  const std::vector<move_intent::Intent>& of_kind, move_intent::Recovery&) {
            order.push_back(fmt::format("together:{}", of_kind.size()));
            for (const auto& i : of_kind) EXPECT_TRUE(move_intent::complete(conn, i.id));
        });
    move_intent::register_launch_settler_last(
        "test_made_of_steps",
        [&](catalog::Connection& conn, const file_guard::Roots&, const move_intent::Intent& i) -> Result<std::string> {
            auto left = move_intent::pending(conn);
            EXPECT_TRUE(left) << left.error();
            std::vector<std::string> kinds;
            for (const auto& other : left.value_or(std::vector<move_intent::Intent>{}))
                if (other.id != i.id) kinds.push_back(other.kind);
            EXPECT_TRUE(kinds.empty()) << fmt::format("still recorded: {}", fmt::join(kinds, ", "));
            order.push_back("act");
            return std::string("the act was settled by what its steps came to");
        });
    const auto record = [&](const char* kind) {
        move_intent::Intent i{.kind = kind, .from_path = "2024/a.jpg", .to_path = "2024/b.jpg"};
        EXPECT_TRUE(move_intent::begin(lib.conn, i));
    };
    record("test_made_of_steps");
    record("test_step_alone");
    record("test_step_together");

    const auto bare = move_intent::recover(lib.conn, lib.roots);
    EXPECT_EQ(order, (std::vector<std::string>{"step"}));
    EXPECT_EQ(bare.stuck, 0);
    EXPECT_EQ(lib.text("SELECT group_concat(kind || ':' || state, ',') FROM (SELECT * FROM file_intents ORDER BY id)"),
              "test_made_of_steps:begun,test_step_together:begun");

    record("test_step_alone");
    order.clear();
    settings::Settings s;
    s.library_root = lib.root.string();
    const auto launch = move_intent::recover(lib.conn, lib.roots, &s);
    EXPECT_EQ(order, (std::vector<std::string>{"step", "together:1", "act"}));
    EXPECT_EQ(launch.stuck, 0);
    EXPECT_NE(std::find(launch.notes.begin(), launch.notes.end(), "the act was settled by what its steps came to"),
              launch.notes.end());
    EXPECT_EQ(lib.intents(), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, s));
    // The settlers above hold this test's locals: none is left behind them.
    move_intent::register_launch_settler_saying("test_step_alone", {});
    move_intent::register_launch_settler_together("test_step_together", {});
    move_intent::register_launch_settler_last("test_made_of_steps", {});
}

// The kinds settled together run in the order they were registered, whatever their names, and a
// kind that names others it must follow runs after them even when it registered first (as the
// undo's restores, registered with its commands, follow the removals' sends registered at the
// launch). Registering a kind again keeps its place; a loop of such wishes still runs each once.
TEST(MoveIntent, TheKindsSettledTogetherRunInRegistrationOrderEachAfterTheKindsItFollows) {
    struct Registration {
        const char* kind;
        std::vector<std::string> after;
    };
    const struct {
        const char* name;
        std::vector<Registration> registered;
        std::vector<std::string> want;
    } cases[] = {
        {"registered first runs first, not by name",
         {{"test_z_first", {}}, {"test_a_second", {}}, {"test_m_third", {}}},
         {"test_z_first", "test_a_second", "test_m_third"}},
        {"a kind waits for the one it follows",
         {{"test_restores", {"test_sends"}}, {"test_other", {}}, {"test_sends", {}}},
         {"test_other", "test_sends", "test_restores"}},
        {"a followed kind not registered is no wait",
         {{"test_restores", {"test_nobody"}}, {"test_sends", {}}},
         {"test_restores", "test_sends"}},
        {"registered again, it keeps its place",
         {{"test_b", {}}, {"test_a", {}}, {"test_b", {}}},
         {"test_b", "test_a"}},
        {"a loop of waits runs each once", {{"test_x", {"test_y"}}, {"test_y", {"test_x"}}}, {"test_x", "test_y"}},
    };
    Library lib;
    settings::Settings s;
    s.library_root = lib.root.string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;
        for (const auto& r : c.registered)
            move_intent::register_launch_settler_together(
                r.kind,
                [&ran, kind = std::string(r.kind)](catalog::Connection&, const file_guard::Roots&,
                                                   const settings::Settings&, const std::vector<move_intent::Intent>&,
                                                   move_intent::Recovery&) { ran.push_back(kind); },
                r.after);
        (void)move_intent::recover(lib.conn, lib.roots, &s);
        for (const auto& r : c.registered) move_intent::register_launch_settler_together(r.kind, {});
        std::vector<std::string> mine;
        for (const auto& kind : ran)
            if (kind.starts_with("test_")) mine.push_back(kind);
        EXPECT_EQ(mine, c.want);
    }
}

TEST(MoveIntentHomeStore, ItsIntentsAreSettledAtLaunchByTheirKindAndEndOnceSettled) {
    testing_support::TempDir home;
    EXPECT_TRUE(move_intent::recover_home(home.path()).notes.empty());
    EXPECT_FALSE(fs::exists(home.path() / "journals" / "file-intents.sqlite")) << "the launch made a store";

    int tries = 0;
    move_intent::register_launch_settler_saying(
        "test_home_act",
        [&](catalog::Connection&, const file_guard::Roots& roots, const move_intent::Intent& i) -> Result<std::string> {
            EXPECT_EQ(roots.library, home.path());
            EXPECT_EQ(i.payload.value("what", ""), "both halves");
            if (++tries == 1) return fail(std::string("the settings could not be written"));
            return std::string("the act was finished");
        });
    {
        auto store = move_intent::open_home_store(home.path());
        ASSERT_TRUE(store) << store.error();
        move_intent::Intent act{.kind = "test_home_act", .from_path = "/old", .to_path = "/new",
                                .payload = {{"what", "both halves"}}};
        ASSERT_TRUE(move_intent::begin(*store, act));
        move_intent::Intent unknown{.kind = "test_nobody_settles", .from_path = "/a", .to_path = "/b"};
        ASSERT_TRUE(move_intent::begin(*store, unknown));
        move_intent::Intent ended{.kind = "test_home_act", .from_path = "/x", .to_path = "/y"};
        ASSERT_TRUE(move_intent::begin(*store, ended));
        ASSERT_TRUE(move_intent::complete(*store, ended.id));
    }
    const auto kinds_left = [&] {
        std::vector<std::string> out;
        auto store = move_intent::open_home_store(home.path(), /*make=*/false);
        EXPECT_TRUE(store && store->handle());
        auto all = move_intent::pending(*store);
        EXPECT_TRUE(all) << all.error();
        for (const auto& i : all.value_or(std::vector<move_intent::Intent>{})) out.push_back(i.kind + ":" + i.state);
        return out;
    };

    auto first = move_intent::recover_home(home.path());
    EXPECT_EQ(first.stuck, 2);
    EXPECT_EQ(first.completed, 0);
    EXPECT_EQ(kinds_left(), (std::vector<std::string>{"test_home_act:stuck", "test_nobody_settles:stuck"}));

    auto second = move_intent::recover_home(home.path());
    EXPECT_EQ(second.completed, 1);
    ASSERT_FALSE(second.notes.empty());
    EXPECT_EQ(second.notes.front(), "the act was finished");
    EXPECT_EQ(kinds_left(), (std::vector<std::string>{"test_nobody_settles:stuck"}));
    EXPECT_EQ(tries, 2);
    // The settler above holds this test's locals: none is left behind them.
    move_intent::register_launch_settler("test_home_act", {});
}

// The store is the program's own file, reached without following a link: a link put at its
// name, or at its folder's, is refused and what it leads to stays as it was.
TEST(MoveIntentHomeStore, ALinkAtItsPlaceIsRefusedAndWhatItLeadsToIsUntouched) {
    for (const bool link_the_folder : {false, true}) {
        SCOPED_TRACE(link_the_folder ? "the folder a link" : "the file a link");
        testing_support::TempDir home;
        testing_support::TempDir elsewhere;
        write(elsewhere.path() / "file-intents.sqlite", "the user's own file");
        if (link_the_folder) {
            fs::create_directory_symlink(elsewhere.path(), home.path() / "journals");
        } else {
            fs::create_directories(home.path() / "journals");
            fs::create_symlink(elsewhere.path() / "file-intents.sqlite", home.path() / "journals" / "file-intents.sqlite");
        }
        EXPECT_FALSE(move_intent::open_home_store(home.path()));
        EXPECT_FALSE(move_intent::open_home_store(home.path(), /*make=*/false));
        EXPECT_EQ(read(elsewhere.path() / "file-intents.sqlite"), "the user's own file");
        EXPECT_EQ(move_intent::recover_home(home.path()).notes.size(), 1u);
    }
}

}  // namespace library_move_intent_test
