// The staged restructure as the "Reorganise with an undo" card drives it: mark, stage, a
// close that takes the holding area home, stage again, apply (the emptied folders to the
// Trash after a typed DELETE); mark, stage, undo; a Stop and then "Carry on moving" and
// "Undo it" at once; a stage cut off between a move and its item's state; the refusals; the
// undo estimate's worked example; and hostile arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "cleanup/move_aside.h"
#include "layout/layout_commands.h"
#include "layout/staged.h"
#include "library/move_intent.h"
#include "platform/digest.h"
#include "platform/trash.h"
#include "recycle/recycle.h"
#include "restructure/layout_library.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"

namespace layout_staged_test {

using layout_test::Json;
using layout_test::LayoutLibrary;
using layout_test::read_file;
using layout_test::write_file;
namespace fs = std::filesystem;

class Staged : public LayoutLibrary {
  protected:
    std::vector<int64_t> ids;
    void fill(int n = 4) {
        for (int i = 0; i < n; ++i)
            ids.push_back(photo(fmt::format("Photographs/Originals/2024/07 JUL/IMG_{}.JPG", i), "bytes " + std::to_string(i)));
        // The first photo's side file, which its row records: it goes wherever the photo goes.
        const fs::path side = root / "Photographs/Originals/2024/07 JUL/IMG_0.JPG.xmp";
        write_file(side, "<x:xmpmeta/>");
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                             "VALUES ({}, 'xside', 'IMG_0.JPG.xmp', '{}', 0, 12, '{}')",
                             ids[0], side.string(),
                             platform::blake3_hex(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>("<x:xmpmeta/>"), 12))));
    }
    Json mark(const std::string& target = "yyyy_mm") { return call_ok("restructure_mark", {{"target", target}}); }
    // Stage or undo as the card does: start it, follow it to its end, answer the run.
    Json step(const std::string& command, int64_t run, const std::string& want = "done") {
        const Json id = call_ok(command, {{"runId", run}});
        if (!id.is_number_integer()) return Json();
        EXPECT_LT(id.get<int64_t>(), 0);  // background work without a jobs row
        const Json end = final_of(id.get<int64_t>());
        EXPECT_EQ(end["state"], want) << end.dump();
        return end["detail"];
    }
    fs::path holding(int64_t run) { return root / ".orrerium/restructure-holding" / fmt::format("run-{}", run); }
    staged::PurgeOutcome close_program() {
        auto conn = lib.catalog();
        return staged::purge_holding_on_close(conn, root);
    }
};

TEST_F(Staged, MarkStageAClosedProgramStageAgainThenApply) {
    fill();
    const Json run = mark();
    EXPECT_EQ(run["state"], "marked");
    EXPECT_EQ(run["marked"], 4);
    EXPECT_EQ(run["bytes"], 4 * 7);
    EXPECT_EQ(run["from_label"], "2024/07 JUL");
    EXPECT_EQ(run["to_label"], "2024/07");
    EXPECT_EQ(run["holding"], holding(1).string());
    EXPECT_EQ(run["live"], true);
    EXPECT_EQ(run["decidable"], false);
    EXPECT_FALSE(fs::exists(holding(1)));  // marking makes no folder and moves nothing
    EXPECT_EQ(lib.text("SELECT origin_rel || ' -> ' || dest_rel FROM restructure_items WHERE id=1"),
              "Photographs/Originals/2024/07 JUL/IMG_0.JPG -> Photographs/Originals/2024/07");

    // The new folder cannot be made for now (a file stands in its way): every photo waits in
    // the holding area, the run stays staging.
    write_file(root / "Photographs/Originals/2024/07", "in the way");
    Json after = step("restructure_stage", 1);
    EXPECT_EQ(after["state"], "staging");
    EXPECT_EQ(after["held"], 4);
    EXPECT_EQ(after["placed"], 0);
    EXPECT_TRUE(after["note"].get<std::string>().starts_with("4 photographs could not be moved. The first problem was: IMG_0.JPG: could not create "))
        << after["note"];
    EXPECT_EQ(rel_of(ids[0]), ".orrerium/restructure-holding/run-1/IMG_0.JPG");
    EXPECT_EQ(read_file(holding(1) / "IMG_0.JPG.xmp"), "<x:xmpmeta/>");
    write_file(holding(1) / "stray.txt", "put there by hand");

    // The program closes: every held photo goes home and is marked again; the stray file is
    // counted, never touched, and keeps its folder.
    const auto out = close_program();
    EXPECT_EQ(out.restored, 4u);
    EXPECT_EQ(out.unaccounted, 1u);
    EXPECT_EQ(out.failed, 0u);
    EXPECT_EQ(staged::close_line(out), "restructure holding area purged on close: 4 home, 0 folder(s) removed, 1 unaccounted, 0 failed");
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07 JUL/IMG_0.JPG");
    EXPECT_EQ(read_file(root / "Photographs/Originals/2024/07 JUL/IMG_0.JPG.xmp"), "<x:xmpmeta/>");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM restructure_items WHERE state='marked'"), 4);
    EXPECT_EQ(lib.text("SELECT state || ' ' || restored FROM restructure_runs"), "staging 4");
    fs::remove(holding(1) / "stray.txt");

    // Stage again once the way is clear: every photo at its new place.
    fs::remove(root / "Photographs/Originals/2024/07");
    after = step("restructure_stage", 1);
    EXPECT_EQ(after["state"], "staged");
    EXPECT_EQ(after["held"], 8);
    EXPECT_EQ(after["placed"], 4);
    EXPECT_EQ(after["decidable"], true);
    EXPECT_EQ(after["note"], "Every photograph is at its new place. Nothing has been deleted \u2014 apply the updates, or undo it.");
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07/IMG_0.JPG");
    EXPECT_EQ(read_file(root / "Photographs/Originals/2024/07/IMG_0.JPG.xmp"), "<x:xmpmeta/>");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events WHERE kind='moved' AND photo_id=" + std::to_string(ids[1])), 4);
    EXPECT_EQ(refusal("restructure_stage", {{"runId", 1}}), "Run 1 is staged, so there is nothing left to stage.");

    // Apply: only DELETE, exactly.
    for (const char* typed : {"delete", " DELETE", "DELETE ", ""})
        EXPECT_EQ(refusal("restructure_apply", {{"runId", 1}, {"typed", typed}}),
                  "Type DELETE to apply the updates. Nothing has been changed.");
    EXPECT_EQ(refusal("restructure_apply", {{"runId", 99}, {"typed", "DELETE"}}), "There is no restructure run 99.");
    const Json applied = call_ok("restructure_apply", {{"runId", 1}, {"typed", "DELETE"}});
    EXPECT_EQ(applied["run_id"], 1);
    EXPECT_EQ(applied["folders_recycled"], 2);
    EXPECT_EQ(applied["note"], "Applied. 2 empty folder(s) went to the Trash; every photograph is at its new place. The undo for "
                               "this run is retired.");
    EXPECT_FALSE(fs::exists(root / "Photographs/Originals/2024/07 JUL"));
    EXPECT_FALSE(fs::exists(holding(1)));
    EXPECT_TRUE(fs::exists(root / "Photographs/Originals/2024"));  // only the immediate folders are tried
    EXPECT_TRUE(fs::exists(root / ".orrerium/recycle-journals/restructure-1.jsonl"));
    // Other tests running beside this one use the Trash of the second file system too: count
    // only what came from this library.
    auto trashed = platform::trash_list(platform::trash_places());
    ASSERT_TRUE(trashed);
    const auto from_here = std::ranges::count_if(
        *trashed, [&](const platform::TrashEntry& e) { return e.original.string().starts_with(root.string() + "/"); });
    EXPECT_EQ(from_here, 2);
    const Json run_after = call_ok("restructure_status")[0];
    EXPECT_EQ(run_after["state"], "applied");
    EXPECT_FALSE(run_after["finished_at"].is_null());
    EXPECT_EQ(refusal("restructure_apply", {{"runId", 1}, {"typed", "DELETE"}}),
              "Run 1 is applied \u2014 only a fully staged run can be applied.");
    EXPECT_EQ(refusal("restructure_undo", {{"runId", 1}}),
              "Run 1 has already been applied. Applying is the point of no return \u2014 the undo was retired when it ran.");
    // The layout the page saves afterwards passes the guard.
    Json s = call_ok("get_settings");
    s["library_layout"] = "yyyy_mm";
    call_ok("set_settings", {{"newSettings", s}});
}

// Apply sends the folders the photos left, each found empty. A folder renamed away after that
// test, with another folder put at its path holding someone's file, is not the folder found
// empty: it stays, with the file, and is not counted as sent.
TEST_F(Staged, AnEmptiedFolderSwappedBeforeItsSendStaysWithWhatTheOtherHolds) {
    ids.push_back(photo("Photographs/Originals/2024/07 JUL/IMG_0.JPG", "bytes 0"));
    ids.push_back(photo("Photographs/Originals/2024/08 AUG/IMG_1.JPG", "bytes 1", "2024-08-15 10:00:00"));
    mark();
    step("restructure_stage", 1);
    const fs::path july = root / "Photographs/Originals/2024/07 JUL";
    const fs::path august = root / "Photographs/Originals/2024/08 AUG";
    ASSERT_TRUE(fs::is_empty(july));
    ASSERT_TRUE(fs::is_empty(august));
    const fs::path bin = lib.dir / "bin";
    fs::create_directories(bin);
    std::vector<fs::path> handed;
    // The sender stands in for the Trash (a rename into a folder of the test's own); while the
    // first folder goes, another program swaps the second.
    const recycle::StampedSend send = [&](const std::vector<fs::path>& batch,
                                          const std::vector<std::optional<platform::FileStamp>>&) -> Status {
        for (const auto& p : batch) {
            if (handed.empty()) {
                fs::rename(august, lib.dir / "08 AUG renamed away");
                fs::create_directory(august);
                write_file(august / "notes.txt", "someone's notes");
            }
            handed.push_back(p);
            fs::rename(p, bin / fmt::format("{}", handed.size()));
        }
        return {};
    };
    auto conn = lib.catalog();
    auto applied = staged::apply(conn, root, 1, "DELETE", send);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(handed, (std::vector<fs::path>{july, holding(1)}));
    EXPECT_EQ(read_file(august / "notes.txt"), "someone's notes");
    EXPECT_EQ(applied->folders_recycled, 2u);
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07/IMG_0.JPG");
    EXPECT_EQ(rel_of(ids[1]), "Photographs/Originals/2024/08/IMG_1.JPG");
}

// The same swap once the Trash call has begun, after the folder's last look: another folder
// put at its path (someone's file in it), or a link to a folder of someone's, is not the
// folder found empty; the Trash leaves it where it is with what it holds, and it is not
// counted as sent.
TEST_F(Staged, AFolderSwappedAfterItsLastLookIsNotTheOneTheTrashTakes) {
    struct Case {
        const char* name;
        bool link;
        const char* folder;
        const char* taken;
    };
    for (const Case& k : {Case{"another folder", false, "2024/07 JUL", "2024-07-15 10:00:00"},
                          Case{"a link", true, "2024/08 AUG", "2024-08-15 10:00:00"}}) {
        SCOPED_TRACE(k.name);
        const int64_t run = k.link ? 2 : 1;
        ids.push_back(photo(fmt::format("Photographs/Originals/{}/IMG_{}.JPG", k.folder, run), "bytes " + std::to_string(run),
                            k.taken));
        mark();
        step("restructure_stage", run);
        const fs::path july = root / "Photographs/Originals" / k.folder;
        ASSERT_TRUE(fs::is_empty(july));
        const fs::path someones = lib.dir / fmt::format("someone's folder {}", run);
        write_file(someones / "notes.txt", "someone's notes");
        const fs::path away = lib.dir / fmt::format("renamed away {}", run);
        const recycle::StampedSend send = [&](const std::vector<fs::path>& batch,
                                              const std::vector<std::optional<platform::FileStamp>>& stamps) -> Status {
            if (batch == std::vector<fs::path>{july}) {
                fs::rename(july, away);
                if (k.link) fs::create_directory_symlink(someones, july);
                else fs::copy(someones, july);
            }
            return recycle::send_stamped_to_bin(batch, stamps);
        };
        auto conn = lib.catalog();
        auto applied = staged::apply(conn, root, run, "DELETE", send);
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(applied->folders_recycled, 1u);  // the holding area alone
        EXPECT_EQ(fs::is_symlink(july), k.link);
        EXPECT_EQ(read_file(july / "notes.txt"), "someone's notes");
        EXPECT_EQ(read_file(someones / "notes.txt"), "someone's notes");
        EXPECT_TRUE(fs::is_empty(away));
        // The test's own stand-ins go before the library is checked.
        if (k.link) fs::remove(july);
        else fs::remove_all(july);
        fs::remove_all(someones);
        fs::remove(away);
    }
}

TEST_F(Staged, MarkStageUndoPutsEveryPhotoBackAndTheFolderTheyLeftIsKept) {
    fill(3);
    write_file(root / "Photographs/Originals/2024/07 JUL/IMG_1.JPG.keep", "not ours");
    // An XMP file no row names at a photo's side-file name is not the photo's: it stays, and the
    // run's note says where.
    const fs::path stranger = root / "Photographs/Originals/2024/07 JUL/IMG_1.JPG.xmp";
    write_file(stranger, "another program's");
    mark();
    const Json staged_run = step("restructure_stage", 1);
    EXPECT_EQ(staged_run["note"],
              fmt::format("Every photograph is at its new place. Nothing has been deleted \u2014 apply the updates, or "
                          "undo it. IMG_1.JPG: 1 side file no row names was left at {}; Orrerium moves only the side "
                          "files its catalog records",
                          stranger.string()));
    EXPECT_EQ(read_file(stranger), "another program's");
    EXPECT_FALSE(fs::exists(root / "Photographs/Originals/2024/07/IMG_1.JPG.xmp"));
    // Someone put a different file where IMG_2 was: it comes back under a numbered name.
    write_file(root / "Photographs/Originals/2024/07 JUL/IMG_2.JPG", "someone else");
    lib.setup_done();
    const Json undone = step("restructure_undo", 1);
    EXPECT_EQ(undone["state"], "undone");
    EXPECT_EQ(undone["restored"], 3);
    EXPECT_EQ(undone["note"], "Every photograph is back where it started. Nothing was deleted.");
    EXPECT_FALSE(undone["finished_at"].is_null());
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07 JUL/IMG_0.JPG");
    EXPECT_EQ(read_file(root / "Photographs/Originals/2024/07 JUL/IMG_0.JPG.xmp"), "<x:xmpmeta/>");
    EXPECT_EQ(rel_of(ids[2]), "Photographs/Originals/2024/07 JUL/IMG_2_0001.JPG");
    EXPECT_EQ(read_file(root / "Photographs/Originals/2024/07 JUL/IMG_2.JPG"), "someone else");
    EXPECT_TRUE(fs::is_directory(root / "Photographs/Originals/2024/07"));  // undo deletes nothing
    EXPECT_EQ(read_file(root / "Photographs/Originals/2024/07 JUL/IMG_1.JPG.keep"), "not ours");
    EXPECT_EQ(read_file(stranger), "another program's");  // beside its photo again
    EXPECT_EQ(refusal("restructure_undo", {{"runId", 1}}), "Run 1 is undone; there is nothing to undo.");
    // The next launch removes the empty holding folder and says so.
    const auto out = close_program();
    EXPECT_EQ(out.folders_removed, 1u);
    EXPECT_EQ(staged::launch_line(out),
              "restructure holding area: 0 photograph(s) taken home, 1 folder(s) removed, 0 unaccounted, 0 failed");
    EXPECT_TRUE(fs::is_directory(root / ".orrerium/restructure-holding"));
    // Marking again is allowed now that no run is live.
    EXPECT_EQ(mark()["id"], 2);
    EXPECT_EQ(refusal("restructure_mark", {{"target", "yyyy"}}),
              "A restructure is already under way (run 2, marked). Finish it \u2014 Apply the updates, or undo it \u2014 "
              "before starting another.");
}

TEST_F(Staged, AfterAStopCarryOnMovingAndUndoWorkAtOnce) {
    fill(5);
    mark();
    // A Stop pressed earlier left the shared flag raised; the step starts afresh all the same.
    lib.state.stop_requested->store(true);
    Json after = step("restructure_stage", 1);
    EXPECT_EQ(after["state"], "staged");
    EXPECT_EQ(after["placed"], 5);
    lib.state.stop_requested->store(true);
    after = step("restructure_undo", 1);
    EXPECT_EQ(after["state"], "undone");
    EXPECT_EQ(after["restored"], 5);

    // A stop raised before the next photo ends the step there; the run stays live.
    mark();
    auto conn = lib.catalog();
    std::atomic<bool> stop{true}, pause{false};
    auto ended = staged::stage(conn, root, 2, stop, pause);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->stopped, "cancelled");
    EXPECT_EQ(ended->run.state, "staging");
    EXPECT_EQ(ended->run.placed, 0);
    EXPECT_EQ(ended->run.note, "Stopped. 5 photographs have not been moved yet.");
    stop = false;
    ASSERT_TRUE(staged::stage(conn, root, 2, stop, pause));
    pause = true;  // a normal exit asks running work to pause
    ended = staged::undo(conn, root, 2, stop, pause);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->stopped, "paused");
    EXPECT_EQ(ended->run.state, "staging");
    EXPECT_EQ(ended->run.note, "5 photographs are not back yet.");
    pause = false;
    ended = staged::undo(conn, root, 2, stop, pause);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->run.state, "undone");
    EXPECT_EQ(ended->run.restored, 5);
}

TEST_F(Staged, AStepCutOffBetweenAMoveAndItsItemStateLosesNothing) {
    fill(2);
    mark();
    // As if the program stopped right after moving IMG_1 into the holding area, before its
    // item was written: the item still says marked.
    fs::create_directories(holding(1));
    auto conn = lib.catalog();
    auto moved = cleanup::move_companions_with_photo(conn, root, std::nullopt, std::nullopt, ids[1], holding(1));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(lib.text("SELECT state FROM restructure_items WHERE photo_id=" + std::to_string(ids[1])), "marked");
    const auto out = close_program();
    EXPECT_EQ(out.restored, 1u);
    EXPECT_EQ(rel_of(ids[1]), "Photographs/Originals/2024/07 JUL/IMG_1.JPG");

    // A held item whose photo the user moved elsewhere meanwhile is left alone with a note.
    step("restructure_stage", 1);
    lib.exec(fmt::format("UPDATE restructure_items SET state='held', held_rel='.orrerium/restructure-holding/run-1/IMG_0.JPG' "
                         "WHERE photo_id={}",
                         ids[0]));
    const auto second = close_program();
    EXPECT_EQ(second.failed, 1u);
    EXPECT_EQ(lib.text("SELECT note FROM restructure_items WHERE photo_id=" + std::to_string(ids[0])),
              "left alone: parked at .orrerium/restructure-holding/run-1/IMG_0.JPG but the catalog now says "
              "Photographs/Originals/2024/07/IMG_0.JPG");
}

// A stage cut off right after parking a photo, and a take-home that cannot bring it back (a
// link now stands where its origin folder was): the undo cannot bring it back either, so it
// must leave the run live and say so, never close it as undone with the photo still parked.
// Once the folder is a real folder again, the undo takes the photo home and closes the run.
TEST_F(Staged, AnUndoThatCannotTakeAParkedPhotoHomeLeavesTheRunLive) {
    ids.push_back(photo("Photographs/Originals/2024/07 JUL/IMG_0.JPG", "bytes 0"));
    mark();
    fs::create_directories(holding(1));
    auto conn = lib.catalog();
    ASSERT_TRUE(cleanup::move_companions_with_photo(conn, root, std::nullopt, std::nullopt, ids[0], holding(1)));
    const fs::path origin = root / "Photographs/Originals/2024/07 JUL";
    const fs::path elsewhere = data_home / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(fs::is_empty(origin));
    fs::remove(origin);
    fs::create_directory_symlink(elsewhere, origin);
    EXPECT_EQ(close_program().failed, 1u);

    std::atomic<bool> stop{false}, pause{false};
    auto ended = staged::undo(conn, root, 1, stop, pause);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->run.state, "staging");
    EXPECT_TRUE(ended->run.live);
    EXPECT_FALSE(ended->run.finished_at.has_value());
    EXPECT_TRUE(ended->run.note.starts_with("1 photographs are not back yet. The first problem was: ")) << ended->run.note;
    EXPECT_EQ(rel_of(ids[0]), ".orrerium/restructure-holding/run-1/IMG_0.JPG");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    fs::remove(origin);
    fs::create_directory(origin);
    ended = staged::undo(conn, root, 1, stop, pause);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->run.state, "undone");
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07 JUL/IMG_0.JPG");
    EXPECT_EQ(read_file(origin / "IMG_0.JPG"), "bytes 0");
}

// The launch takes a parked photo home while another connection writes to the catalog (the
// check the launch starts after an unclean close runs beside it): the move home must still be
// recorded and ended, never left half-done with the photo in the holding area.
TEST_F(Staged, ATakeHomeWhileAnotherConnectionWritesFinishesItsMove) {
    fill(2);
    mark();
    fs::create_directories(holding(1));
    {
        auto conn = lib.catalog();
        ASSERT_TRUE(cleanup::move_companions_with_photo(conn, root, std::nullopt, std::nullopt, ids[0], holding(1)));
    }
    auto other = lib.catalog();
    move_intent::observe_steps([&](move_intent::Step step) {
        if (step == move_intent::Step::Recorded) (void)other.exec("UPDATE restructure_runs SET note='checked' WHERE id=1");
    });
    const auto out = close_program();
    move_intent::observe_steps(nullptr);
    EXPECT_EQ(out.restored, 1u);
    EXPECT_EQ(out.failed, 0u);
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07 JUL/IMG_0.JPG");
    EXPECT_EQ(read_file(root / "Photographs/Originals/2024/07 JUL/IMG_0.JPG"), "bytes 0");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
}

// A photo whose file was replaced after the run was marked (other bytes of its length) is not
// moved into the holding area: its item fails with the guard's sentence and the file stays
// where it is, while the others are staged; undo brings those home.
// Staging and its undo move photographs: every undo still on offer goes, one stopped partway
// among them (any other start leaves that one to be finished), since what is left of it would
// look for its photos where they no longer stand. One running is its own job's to end.
TEST_F(Staged, StagingAndItsUndoRetireEveryUndoOnOfferAStoppedOneToo) {
    fill(2);
    const std::vector<std::string> states = {"open", "restorable", "restoring", "partially_restored", "superseded"};
    const auto offer = [&] {
        lib.exec("DELETE FROM undo_journal");
        for (const auto& state : states)
            lib.exec(fmt::format("INSERT INTO undo_journal(action, summary, started_at, state) VALUES ('scope_refile', "
                                 "'', 0, '{}')",
                                 state));
    };
    const auto left = [&] {
        return lib.text("SELECT group_concat(state, ',') FROM (SELECT state FROM undo_journal ORDER BY id)");
    };
    offer();
    mark();
    step("restructure_stage", 1);
    EXPECT_EQ(left(), "superseded,superseded,restoring,superseded,superseded");
    offer();
    step("restructure_undo", 1);
    EXPECT_EQ(left(), "superseded,superseded,restoring,superseded,superseded");
    lib.exec("DELETE FROM undo_journal");
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

TEST_F(Staged, AFileThatIsNotThePhotosIsNotStaged) {
    fill(2);
    mark();
    const fs::path place = root / "Photographs/Originals/2024/07 JUL/IMG_1.JPG";
    const std::string bytes = read_file(place);
    lib.consistency.opt_out("the case stands another file at a photo's place; the library is checked whole once the "
                            "photo's bytes are back");
    const auto& sub = testing_support::file_substitutes().front();
    sub.apply(place, bytes, lib.dir / "aside.jpg");
    const std::string standing = read_file(place);
    const Json after = step("restructure_stage", 1);
    EXPECT_EQ(after["placed"], 1) << after.dump();
    EXPECT_EQ(after["failed"], 1) << after.dump();
    // Nothing is left to stage, but the note must not say that every photo is at its new place.
    EXPECT_EQ(after["state"], "staged");
    EXPECT_FALSE(after["decidable"].get<bool>());
    EXPECT_TRUE(after["note"].get<std::string>().starts_with(
        "1 photographs could not be moved and stay where they were; every other photograph is at its new place."))
        << after.dump();
    const std::string note = lib.text(fmt::format("SELECT note FROM restructure_items WHERE photo_id={}", ids[1]));
    EXPECT_TRUE(note.starts_with("IMG_1.JPG: Orrerium did not move ")) << note;
    EXPECT_NE(note.find(sub.what), std::string::npos) << note;
    EXPECT_EQ(read_file(place), standing);
    EXPECT_EQ(rel_of(ids[1]), "Photographs/Originals/2024/07 JUL/IMG_1.JPG");
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07/IMG_0.JPG");
    testing_support::restore_file(place, bytes);
    step("restructure_undo", 1);
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07 JUL/IMG_0.JPG");
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

// A staged run whose stage left a photograph in its old folder (its file was not the photo's
// then) can still be applied; its note says how many photographs are still in their old folders,
// never that every photograph is at its new place, and the folder that photograph still fills
// stays.
TEST_F(Staged, AnAppliedRunSaysWhichPhotographsNeverReachedTheirNewPlace) {
    fill(2);
    mark();
    const fs::path july = root / "Photographs/Originals/2024/07 JUL";
    const fs::path place = july / "IMG_1.JPG";
    const std::string bytes = read_file(place);
    lib.consistency.opt_out("the case stands another file at a photo's place while it stages; the library is checked "
                            "whole once the photo's bytes are back");
    testing_support::file_substitutes().front().apply(place, bytes, lib.dir / "aside.jpg");
    const Json after = step("restructure_stage", 1);
    ASSERT_EQ(after["state"], "staged") << after.dump();
    ASSERT_EQ(after["failed"], 1) << after.dump();
    testing_support::restore_file(place, bytes);

    const fs::path bin = lib.dir / "bin";
    fs::create_directories(bin);
    int sent = 0;
    const recycle::StampedSend send = [&](const std::vector<fs::path>& batch,
                                          const std::vector<std::optional<platform::FileStamp>>&) -> Status {
        for (const auto& p : batch) fs::rename(p, bin / std::to_string(++sent));
        return {};
    };
    auto conn = lib.catalog();
    auto applied = staged::apply(conn, root, 1, "DELETE", send);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->note,
              "Applied. 1 empty folder(s) went to the Trash; 1 photograph(s) are still in their old folders, every "
              "other photograph is at its new place. The undo for this run is retired.");
    EXPECT_EQ(lib.text("SELECT note FROM restructure_runs WHERE id=1"), applied->note);
    // The holding folder went; the old folder the photograph still lies in stays with it.
    EXPECT_FALSE(fs::exists(holding(1)));
    EXPECT_EQ(read_file(place), bytes);
    EXPECT_EQ(rel_of(ids[1]), "Photographs/Originals/2024/07 JUL/IMG_1.JPG");
    EXPECT_EQ(rel_of(ids[0]), "Photographs/Originals/2024/07/IMG_0.JPG");
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

TEST_F(Staged, RefusalsAndHostileArguments) {
    EXPECT_EQ(refusal("restructure_mark", {{"target", "yyyy_mm"}}), "No photograph needs to move to file the library as 2024/07.");
    EXPECT_EQ(refusal("restructure_mark", {{"target", "yyyy-mm"}}),
              "The library is already filed as 2024/07 JUL. There is nothing to restructure.");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM restructure_runs"), 0);
    for (const Json& id : {Json(99), Json(-1), Json(INT64_MAX), Json(INT64_MIN)}) {
        const std::string want = fmt::format("There is no restructure run {}.", id.get<int64_t>());
        EXPECT_EQ(refusal("restructure_stage", {{"runId", id}}), want);
        EXPECT_EQ(refusal("restructure_undo", {{"runId", id}}), want);
        EXPECT_EQ(refusal("restructure_undo_estimate", {{"runId", id}}), want);
    }
    for (const Json& bad : {Json(1.5), Json("1"), Json(nullptr), Json(18446744073709551615ull), Json::array()})
        EXPECT_TRUE(refusal("restructure_stage", {{"runId", bad}}).starts_with("invalid args `runId` for command `restructure_stage`"))
            << bad.dump();
    EXPECT_TRUE(refusal("restructure_apply", {{"runId", 1}}).starts_with("invalid args `typed`"));
    // A stored state the program does not know reads as failed: not live, refused by both.
    lib.exec("INSERT INTO restructure_runs(id, from_layout, to_layout, holding_rel, state, marked) VALUES (5, '../x', "
             "'yyyy', '', 'Staged', 3)");
    const Json listed = call_ok("restructure_status")[0];
    EXPECT_EQ(listed["live"], false);
    EXPECT_EQ(listed["from_label"], "2024/07 JUL");
    EXPECT_EQ(listed["holding"], root.string());
    EXPECT_EQ(refusal("restructure_stage", {{"runId", 5}}), "Run 5 is failed, so there is nothing left to stage.");
    EXPECT_EQ(refusal("restructure_undo", {{"runId", 5}}), "Run 5 is failed; there is nothing to undo.");
    EXPECT_EQ(refusal("restructure_apply", {{"runId", 5}, {"typed", "DELETE"}}),
              "Run 5 is Staged \u2014 only a fully staged run can be applied.");

    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    for (const char* name : {"restructure_status"}) EXPECT_EQ(refusal(name), "No library folder is set.");
    EXPECT_EQ(refusal("restructure_stage", {{"runId", 5}}), "No library folder is set.");
}

TEST(UndoEstimate, TheWorkedExampleAndTheDriveKinds) {
    auto e = staged::estimate_undo(7, 1000, 4'000'000'000, 1, true);
    EXPECT_DOUBLE_EQ(e.seconds, 12.0);
    EXPECT_TRUE(e.show_progress);
    EXPECT_EQ(e.device, "spinning disk");
    EXPECT_EQ(e.basis,
              "1000 photographs, two moves each, on a spinning disk drive. Both moves are renames within one drive, so no "
              "photograph is copied and no space is needed. The per-file figure is a conservative planning constant, not "
              "a measurement of this drive.");
    e = staged::estimate_undo(7, 1000, 4'000'000'000, 1, false);
    EXPECT_NEAR(e.seconds, 100.9, 0.05);
    EXPECT_TRUE(e.basis.find("the holding area is on a different drive") != std::string::npos);
    e = staged::estimate_undo(7, 0, 0, 0, true);
    EXPECT_EQ(e.seconds, 0.0);
    EXPECT_FALSE(e.show_progress);
    EXPECT_EQ(staged::estimate_undo(1, 10, 0, 3, true).device, "network");
    const auto unknown = staged::estimate_undo(1, 100, 0, 4, true);
    EXPECT_EQ(unknown.device, "unknown");
    EXPECT_DOUBLE_EQ(unknown.seconds, 0.5);
    EXPECT_EQ(staged::to_json(unknown)["show_progress"], false);
}

TEST_F(Staged, TheEstimateAndTheStatusOfARealRun) {
    fill(3);
    mark();
    step("restructure_stage", 1);
    const Json e = call_ok("restructure_undo_estimate", {{"runId", 1}});
    EXPECT_EQ(e["items"], 3);
    EXPECT_EQ(e["bytes"], 21);
    EXPECT_EQ(e["same_volume"], true);
    for (int i = 0; i < 11; ++i)
        lib.exec("INSERT INTO restructure_runs(from_layout, to_layout, state) VALUES ('yyyy_mm_mmm', 'yyyy', 'undone')");
    const Json runs = call_ok("restructure_status");
    ASSERT_EQ(runs.size(), 10u);
    EXPECT_EQ(runs[0]["id"], 12);
    EXPECT_EQ(runs[9]["id"], 3);
}

}  // namespace layout_staged_test
