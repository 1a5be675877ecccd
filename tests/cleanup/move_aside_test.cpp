// Moving duplicates into a folder: one photo with the files that travel with it (their new
// names, numbered variants, the refusals that leave everything in place), and the job that
// moves one side of every unresolved group, with its guards, a second run and its undo.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "support/dup_library.h"
#include "cleanup/move_aside.h"
#include "jobs/runner.h"
#include "library/move_intent.h"
#include "library/transfer.h"
#include "recycle/row_proof.h"
#include "settings/settings.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"

namespace cleanup_move_aside_test {

using dup_test::Json;
using dup_test::Library;
using testing_support::TrashEnv;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DupMove : public ::testing::Test {
  protected:
    Library lib;
    fs::path dest() const { return lib.root / "Duplicates Archive"; }
    void companion(int64_t photo, const std::string& found_as) {
        const fs::path p = lib.root / "2024" / found_as;
        TrashEnv::write(p, "side " + found_as);
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path) VALUES ({}, 'xside', '{}', "
                             "'{}')",
                             photo, found_as, p.string()));
    }
    Result<int64_t> move(int64_t photo, std::optional<int64_t> entry = std::nullopt) {
        lib.before_act();
        return cleanup::move_companions_with_photo(lib.conn, lib.root, entry, std::nullopt, photo, dest());
    }
    // As the page starts it.
    int64_t start(Json args) {
        auto id = lib.call("duplicate_move_start", std::move(args));
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id ? id->get<int64_t>() : 0;
    }
    // A job row the command would never make, as a resumed or older row may hold.
    int64_t start_row(Json params) {
        lib.before_act();
        auto id = jobs::start_job(lib.c->state, "duplicate_move", std::move(params));
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id ? *id : 0;
    }
};

TEST_F(DupMove, APhotoMovesWithItsCompanionsRenamedAfterIt) {
    const int64_t p = lib.photo("IMG_9.CR2");
    for (const char* found : {"IMG_1.xmp", "IMG_1.CR2.xmp", "IMG_1.jpg.xmp"}) companion(p, found);
    auto moved = move(p);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, 3);
    EXPECT_TRUE(fs::is_regular_file(dest() / "IMG_9.CR2"));
    EXPECT_FALSE(fs::exists(lib.root / "2024/IMG_9.CR2"));
    for (const char* now : {"IMG_9.xmp", "IMG_9.CR2.xmp", "IMG_9.CR2.jpg.xmp"})
        EXPECT_TRUE(fs::is_regular_file(dest() / now)) << now;
    EXPECT_EQ(read(dest() / "IMG_9.CR2.jpg.xmp"), "side IMG_1.jpg.xmp");
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", p)), "Duplicates Archive/IMG_9.CR2");
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='original_copy'", p)),
              "Duplicates Archive/IMG_9.CR2");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE path LIKE '{}/%'", dest().string())),
              3);
    // Already in the folder: nothing moves, nothing is written.
    const int64_t events = lib.number("SELECT COUNT(*) FROM photo_events");
    auto again = move(p);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events"), events);
}

// A side file edited after the program last wrote it does not follow the photo: it stays, its
// row still names it, and the move tells the user once why it stayed.
TEST_F(DupMove, AnEditedSideFileStaysAndTheMoveSaysSoOnce) {
    const int64_t p = lib.photo("IMG_9.CR2");
    const fs::path side = lib.root / "2024/IMG_9.xmp";
    const std::string written = "<x:xmpmeta>written</x:xmpmeta>";
    TrashEnv::write(side, written);
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                         "({}, 'xside', 'IMG_9.xmp', '{}', 0, {}, '{}')",
                         p, side.string(), written.size(), library::hash_hex(*library::hash_file(side))));
    TrashEnv::write(side, "<x:xmpmeta>the user's own</x:xmpmeta>");
    std::vector<std::string> notes;
    lib.before_act();
    auto moved = cleanup::move_companions_with_photo(lib.conn, lib.root, std::nullopt, std::nullopt, p, dest(), &notes);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(fs::is_regular_file(dest() / "IMG_9.CR2"));
    EXPECT_EQ(read(side), "<x:xmpmeta>the user's own</x:xmpmeta>");
    EXPECT_FALSE(fs::exists(dest() / "IMG_9.xmp"));
    EXPECT_EQ(lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", p)), side.string());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], fmt::format("IMG_9.CR2: Orrerium did not move {}: the sidecar was changed after Orrerium last "
                                    "placed or wrote it, so it was kept as it is. Nothing was changed.",
                                    side.string()));
}

TEST_F(DupMove, ATakenNameGetsTheFirstFreeNumberAndRefusalsTouchNothing) {
    TrashEnv::write(dest() / "IMG_1.JPG", "someone else");
    const int64_t first = lib.photo("IMG_1.JPG");
    ASSERT_TRUE(move(first));
    EXPECT_TRUE(fs::is_regular_file(dest() / "IMG_1_0001.JPG"));
    // The photo copied back by hand into the library, and its rows pointed there: the copy it
    // left in the archive keeps its name, and no row names it any more.
    lib.exec("UPDATE photos SET rel_path='2025/IMG_1.JPG' WHERE id=" + std::to_string(first));
    lib.exec("UPDATE artifacts SET rel_path='2025/IMG_1.JPG' WHERE tier='original_copy' AND photo_id=" +
             std::to_string(first));
    TrashEnv::write(lib.root / "2025/IMG_1.JPG", "moved back by hand");
    lib.setup_done();
    ASSERT_TRUE(move(first));
    EXPECT_EQ(read(dest() / "IMG_1_0002.JPG"), "moved back by hand");
    EXPECT_EQ(read(dest() / "IMG_1.JPG"), "someone else");

    // Refusals: no row, no path, a folder, a link, nothing on disk.
    EXPECT_EQ(move(9999).error(), "photo 9999 is no longer in the catalog");
    const int64_t blank = lib.photo("blank.jpg", 9, "rel_path=''");
    EXPECT_EQ(move(blank).error(), "blank.jpg: has no library path \u2014 left alone");
    const int64_t folder = lib.photo("folder.jpg", 9, "rel_path='2024/afolder'");
    fs::create_directories(lib.root / "2024/afolder");
    const int64_t link = lib.photo("link.jpg", 9, "rel_path='2024/alink.jpg'");
    fs::create_symlink(lib.root / "2024/link.jpg", lib.root / "2024/alink.jpg");
    const int64_t none = lib.photo("none.jpg", 9, "rel_path='2024/none/none.jpg'");
    for (const int64_t id : {folder, link, none}) {
        auto r = move(id);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(": not on disk at "), std::string::npos) << r.error();
    }
    EXPECT_FALSE(fs::exists(dest() / "folder.jpg"));
    EXPECT_FALSE(fs::exists(dest() / "link.jpg"));
}

TEST_F(DupMove, TheJobMovesEveryCopyThatIsNotTheBestLeavesGuardedOnesAndUndoesAsOne) {
    // Group 1: the same picture in a hundred times the bytes is the best by the keep ranking
    // and plainly stands for the other copy, which moves.
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9, "width=100, height=80");
    companion(small, "small.xmp");
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    // Group 2: a copy waiting in Unsure, and one already archived.
    const int64_t best2 = lib.photo("keep2.jpg", 900, "width=4000, height=3000");
    const int64_t unsure = lib.photo("unsure.jpg", 9, "routed_kind='unsure'");
    lib.group(2);
    lib.member(3, 2, best2, 900, "width=4000, height=3000");
    lib.member(4, 2, unsure, 9, "width=4000, height=3000");
    lib.member(5, 2, 0, 9, "width=4000, height=3000");
    // A resolved group is not touched.
    const int64_t r1 = lib.photo("r1.jpg", 900), r2 = lib.photo("r2.jpg", 9);
    lib.group(3, "exact", "resolved_at='2024-01-01'");
    lib.member(6, 3, r1, 900);
    lib.member(7, 3, r2, 9);

    const int64_t job = start(Json{{"target", "BEST"}, {"dest", "   "}});
    EXPECT_EQ(lib.wait(job), "done") << lib.job_error(job);
    const Json summary = Json::parse(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(summary["target"], "non_best");
    EXPECT_EQ(summary["dest"], dest().string());
    EXPECT_EQ(summary["moved"], 1);
    EXPECT_EQ(summary["files"], 1);
    EXPECT_EQ(summary["groups"], 1);
    EXPECT_EQ(summary["groups_done"], 2);
    EXPECT_EQ(summary["left_by_law"], 2);
    ASSERT_EQ(summary["exclusions"].size(), 2u) << summary.dump();
    EXPECT_TRUE(fs::is_regular_file(dest() / "small.jpg"));
    EXPECT_TRUE(fs::is_regular_file(dest() / "small.xmp"));
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/big.jpg"));
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/unsure.jpg"));
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/r2.jpg"));
    EXPECT_EQ(lib.text("SELECT action || '|' || state || '|' || summary FROM undo_journal"),
              "duplicate_move|restorable|Moved 1 duplicate (every copy that is not the best one) into " +
                  dest().string());
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM dup_members WHERE photo_id={}", small)), 1)
        << "a moved copy stays a library photo and a member of its group";

    // The banner offers the run, and its undo puts the photo and its side file back.
    auto status = lib.call("undo_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["action"], "duplicate_move") << status->dump();
    auto undo = lib.call("undo_last_action_start");
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_EQ(lib.wait(undo->get<int64_t>()), "done") << lib.job_error(undo->get<int64_t>());
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));
    EXPECT_EQ(read(lib.root / "2024/small.xmp"), "side small.xmp");
    EXPECT_FALSE(fs::exists(dest() / "small.jpg"));
    EXPECT_FALSE(fs::exists(dest() / "small.xmp"));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", small)), "2024/small.jpg");
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='original_copy'", small)),
              "2024/small.jpg");
    EXPECT_EQ(lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", small)),
              (lib.root / "2024/small.xmp").string());
    EXPECT_EQ(lib.text("SELECT state FROM undo_journal WHERE action='duplicate_move'"), "restored");

    // Moved again, a further run finds it there already.
    EXPECT_EQ(lib.wait(start(Json{{"target", "non_best"}})), "done");
    const int64_t third = start(Json::object());
    EXPECT_EQ(lib.wait(third), "done");
    const Json again = Json::parse(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", third)));
    EXPECT_EQ(again["moved"], 0);
    EXPECT_EQ(again["already_there"], 1);
}

// A copy moved into a folder outside the library is proven there when the undo brings it back.
TEST_F(DupMove, ACopyMovedOutsideTheLibraryComesBackWithTheUndo) {
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9, "width=100, height=80");
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    // The library's check knows the video folder, the RAW vault and the sorting folders set
    // outside the library, not the duplicates archive: a copy filed there is a place it calls
    // outside the library until the undo brings it back.
    lib.consistency.opt_out("the check's roots do not hold a duplicates archive outside the library");
    const fs::path outside = lib.root.parent_path() / "Set Aside";
    auto s = lib.c->state.settings_copy();
    s.archive_dir = outside.string();
    lib.c->state.replace_settings(s);
    fs::create_directories(outside);  // as the settings make a folder chosen
    const int64_t job = start(Json{{"target", "non_best"}, {"dest", outside.string()}});
    EXPECT_EQ(lib.wait(job), "done") << lib.job_error(job);
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", small)), (outside / "small.jpg").string());
    auto undo = lib.call("undo_last_action_start");
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_EQ(lib.wait(undo->get<int64_t>()), "done") << lib.job_error(undo->get<int64_t>());
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", small)), "2024/small.jpg");
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));
    EXPECT_FALSE(fs::exists(outside / "small.jpg"));
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.c->state.settings_copy()));
}

// The duplicates archive set on a drive that is unplugged now (the folder gone, the drive's mount
// point left empty): the move says so and is not made again on the system disk; nothing moves.
TEST_F(DupMove, AnArchiveWhoseDriveIsAwayIsNotMadeAgain) {
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9, "width=100, height=80");
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    const fs::path drive = lib.root.parent_path() / "media/usb";
    fs::create_directories(drive);
    auto s = lib.c->state.settings_copy();
    s.archive_dir = (drive / "Duplicates").string();
    lib.c->state.replace_settings(s);
    const int64_t job = start(Json{{"target", "non_best"}});
    EXPECT_EQ(lib.wait(job), "failed");
    EXPECT_EQ(lib.job_error(job),
              fmt::format("Your library's duplicates archive {} is not there (its drive may not be connected, or the "
                          "folder was moved or deleted), so nothing was put in it and it was not made again. Connect "
                          "its drive, or choose another folder for it in Settings. Nothing was moved.",
                          (drive / "Duplicates").string()));
    EXPECT_TRUE(fs::is_empty(drive));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", small)), "2024/small.jpg");
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.c->state.settings_copy()));
}

// The duplicates archive set outside the library, its folder swapped for a link that leads into
// the library (its dated folder, or its own folder): that is not the archive, so the copies are
// never moved among the library's photos under a path no row names; nothing moves and the run
// says why.
TEST_F(DupMove, AnArchiveSwappedForALinkIntoTheLibraryIsNeverMovedInto) {
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9, "width=100, height=80");
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    const fs::path archive = lib.root.parent_path() / "usb/Archive";
    fs::create_directories(archive);  // made when the user chose it
    auto s = lib.c->state.settings_copy();
    s.archive_dir = archive.string();
    lib.c->state.replace_settings(s);
    for (const fs::path& leads_to : {lib.root / "old", lib.root / "2024"}) {
        SCOPED_TRACE(leads_to);
        fs::create_directories(leads_to);
        fs::remove(archive);
        fs::create_directory_symlink(leads_to, archive);
        const auto names = [&] {
            std::set<std::string> out;
            for (const auto& e : fs::directory_iterator(leads_to)) out.insert(e.path().filename().string());
            return out;
        };
        const auto before = names();
        const int64_t job = start(Json{{"target", "non_best"}});
        EXPECT_EQ(lib.wait(job), "failed");
        EXPECT_EQ(lib.job_error(job),
                  "Your library's duplicates archive " + archive.string() +
                      " now leads into your Orrerium library (a link may stand at its place), so nothing was put in "
                      "it. Choose the folder again in Settings. Nothing was moved.");
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", small)), "2024/small.jpg");
        EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));
        EXPECT_EQ(names(), before);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.c->state.settings_copy()));
    }
}

// The archive renamed away and a link into the library put at its path after the run held it,
// just as a copy's move is recorded: the copy goes into the folder held, and once its path no
// longer leads there the move is taken back, so no copy lands among the library's photos under
// the archive's path.
TEST_F(DupMove, ALinkPutAtTheArchiveAfterTheRunHeldItLeadsNoCopyIntoTheLibrary) {
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9, "width=100, height=80");
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    const fs::path archive = lib.root.parent_path() / "usb/Archive", aside = lib.root.parent_path() / "usb/Archive 2";
    const fs::path old = lib.root / "old";
    fs::create_directories(archive);  // made when the user chose it
    fs::create_directories(old);
    auto s = lib.c->state.settings_copy();
    s.archive_dir = archive.string();
    lib.c->state.replace_settings(s);
    std::atomic<bool> swapped{false};
    move_intent::observe_steps([&](move_intent::Step step) {
        if (step != move_intent::Step::Recorded || swapped.exchange(true)) return;
        fs::rename(archive, aside);
        fs::create_directory_symlink(old, archive);
    });
    const int64_t job = start(Json{{"target", "non_best"}});
    const std::string outcome = lib.wait(job);
    move_intent::observe_steps({});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(outcome, "failed");
    const Json told = Json::parse(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
    ASSERT_EQ(told["errors"].size(), 1u) << told.dump();
    EXPECT_NE(told["errors"][0].get<std::string>().find("was moved or replaced while small.jpg was being moved into "
                                                         "it, so Orrerium took the file back"),
              std::string::npos)
        << told.dump();
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", small)), "2024/small.jpg");
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));
    EXPECT_TRUE(fs::is_empty(old));
    EXPECT_TRUE(fs::is_empty(aside));
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.c->state.settings_copy()));
}

// A copy whose file was replaced since the catalog recorded it (other bytes, another length,
// a link to its very bytes) is not the copy the group means: it decides nothing of the group,
// whose copies all stay where they are, and the run says why.
TEST_F(DupMove, AFileThatIsNotTheCopysOwnStaysWhereItIs) {
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9, "width=100, height=80");
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    const fs::path place = lib.root / "2024/small.jpg";
    const std::string bytes = read(place);
    lib.consistency.opt_out("each case stands another file at a copy's place; the library is checked whole once the "
                            "copy's bytes are back");
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        sub.apply(place, bytes, lib.root.parent_path() / "aside.jpg");
        const bool link = fs::is_symlink(place);
        const int64_t job = start_row(Json{{"target", "non_best"}});
        lib.wait(job);
        const Json summary = Json::parse(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
        EXPECT_EQ(summary["moved"], 0) << summary.dump();
        ASSERT_EQ(summary["errors"].size(), 1u) << summary.dump();
        const std::string error = summary["errors"][0].get<std::string>();
        EXPECT_TRUE(error.starts_with("A duplicate set stays where it is: Orrerium did not read 2024/small.jpg")) << error;
        EXPECT_NE(error.find(sub.what), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(dest() / "small.jpg"));
        EXPECT_EQ(link, fs::is_symlink(place));
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", small)), "2024/small.jpg");
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items"), 0);
        testing_support::restore_file(place, bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.c->state.settings_copy()));
    }
}

// Two captures of one screen look 98 % alike but are two photographs: the kept one never
// stands in for the other, whatever likeness floor the plan was opened with. A copy of the
// kept photo's very bytes is proven by them.
TEST(SurvivalProof, ALookAlikeIsNotProvenByTheCopyKeptOnlyTheSameBytesAre) {
    Library lib;
    const int64_t kept = lib.photo("Screenshot_20230404-120303.png"), other = lib.photo("Screenshot_20231010-180909.png");
    lib.exec(fmt::format("UPDATE photos SET phash=81985529216486895 WHERE id={}", kept));
    lib.exec(fmt::format("UPDATE photos SET phash=81985529216486894 WHERE id={}", other));
    planexec::PlanFileRow row;
    row.photo_id = other;
    row.steward_photo_id = kept;
    row.role = "duplicate";
    row.name = "Screenshot_20231010-180909.png";
    row.hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", other));
    const fs::path file = lib.root / "2024" / row.name;
    for (const std::optional<int64_t> floor : {std::optional<int64_t>(95), std::optional<int64_t>(), std::optional<int64_t>(98)}) {
        const auto kept_back = cleanup::check_member_survives(lib.conn, recycle::removal_roots(lib.root, nullptr), row, file, floor);
        ASSERT_TRUE(kept_back) << floor.value_or(-1);
        EXPECT_NE(kept_back->find("is not the same file"), std::string::npos) << *kept_back;
    }
    // The same bytes filed twice: the other file proves this one.
    const int64_t twin = lib.photo("twin.png");
    fs::copy_file(file, lib.root / "2024/twin.png", fs::copy_options::overwrite_existing);
    lib.exec(fmt::format("UPDATE artifacts SET bytes={} WHERE photo_id={}", fs::file_size(file), twin));
    testing_support::describe_file(lib.conn, twin, read(file));
    lib.exec(fmt::format("UPDATE photos SET hash='{}' WHERE id={}", *row.hash, twin));
    EXPECT_EQ(cleanup::check_member_survives(lib.conn, recycle::removal_roots(lib.root, nullptr), row, file, 98), std::nullopt);
}

TEST_F(DupMove, ARelativeDestinationIsRefusedBeforeAnythingIsTouched) {
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9);
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    // The command refuses before any job row exists.
    const struct {
        Json args;
        std::string refusal;
    } refused[] = {
        {Json{{"dest", "dups"}}, "Orrerium has nowhere to move these to yet"},
        {Json{{"dest", "  ../../etc "}}, "Orrerium has nowhere to move these to yet"},
        {Json{{"dest", 7}}, "invalid args `dest` for command `duplicate_move_start`"},
        {Json{{"target", true}}, "invalid args `target` for command `duplicate_move_start`"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args.dump());
        auto answer = lib.call("duplicate_move_start", c.args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().rfind(c.refusal, 0), 0u) << answer.error();
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    // A row that names one all the same fails in the job, touching nothing.
    for (const Json& dest : {Json("dups"), Json("../../etc")}) {
        const int64_t job = start_row(Json{{"dest", dest}});
        EXPECT_EQ(lib.wait(job), "failed");
        EXPECT_NE(lib.job_error(job).find("Orrerium has nowhere to move these to yet"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal"), 0);
}

// A copy moved stays a library photo that every later act proves under the library's roots: a
// folder outside the library and its duplicates archive is refused by the command and by a job
// row that names it, nothing moved, nothing journalled.
TEST_F(DupMove, AFolderOutsideTheLibraryAndItsArchiveIsRefusedBeforeAnythingIsTouched) {
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9);
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    const fs::path elsewhere = lib.root.parent_path() / "Somewhere Else";
    fs::create_directories(elsewhere);
    auto answer = lib.call("duplicate_move_start", Json{{"target", "non_best"}, {"dest", elsewhere.string()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind("Orrerium moves these copies only into the library or its duplicates archive", 0), 0u)
        << answer.error();
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    const int64_t job = start_row(Json{{"target", "non_best"}, {"dest", elsewhere.string()}});
    EXPECT_EQ(lib.wait(job), "failed");
    EXPECT_NE(lib.job_error(job).find("is neither"), std::string::npos) << lib.job_error(job);
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", small)), "2024/small.jpg");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal"), 0);
    // A folder inside the library is one the library's own proofs reach.
    const int64_t inside = start(Json{{"target", "non_best"}, {"dest", (lib.root / "Set Aside").string()}});
    EXPECT_EQ(lib.wait(inside), "done") << lib.job_error(inside);
    EXPECT_TRUE(fs::is_regular_file(lib.root / "Set Aside" / "small.jpg"));
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.c->state.settings_copy()));
}

}  // namespace

namespace cleanup_move_aside_test {

// The body run directly, with the job's flags in the test's hands.
class DupMoveFlags : public DupMove {
  protected:
    std::shared_ptr<std::atomic<uint64_t>> heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress{"duplicate_move", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock()};
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    jobs::JobOutcome run() {
        jobs::KindTable table;
        table.set("duplicate_move", &cleanup::run_duplicate_move_job);
        return jobs::execute_with(table, lib.conn, "duplicate_move", lib.root, lib.c->state.settings_copy(),
                                  Json::object(), stop, pause, progress);
    }
};

TEST_F(DupMoveFlags, APauseKeepsTheEntryOpenAndAStopClosesIt) {
    const int64_t big = lib.photo("big.jpg", 900, "width=4000, height=3000");
    const int64_t small = lib.photo("small.jpg", 9);
    lib.group(1);
    lib.member(1, 1, big, 900, "width=4000, height=3000");
    lib.member(2, 1, small, 9, "width=4000, height=3000");
    pause->store(true);
    auto paused = run();
    EXPECT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(paused.progress["phase"], "paused");
    EXPECT_EQ(paused.progress["stopped_early"], true);
    EXPECT_TRUE(paused.progress["exclusions"].empty());
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE action='duplicate_move' AND state='open'"), 1);
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));

    pause->store(false);
    stop->store(true);
    auto stopped = run();
    EXPECT_EQ(stopped.kind, jobs::JobOutcome::Kind::Cancelled);
    EXPECT_EQ(stopped.progress["phase"], "cancelled");
    // The stopped run's entry is closed (and, holding nothing, gone): none stays open.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE state='open'"), 0);
    EXPECT_TRUE(fs::is_regular_file(lib.root / "2024/small.jpg"));
}

}  // namespace
