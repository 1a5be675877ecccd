// The `library_restructure` job as the page drives it: a target run that moves every photo
// (its recorded side files along, an XMP file no row names left where it stands) and an undo that puts every byte back, the layout setting refused before
// and accepted after; the conform run; the start refusals; a stop after ten moves and a
// pause during the analysis; a run in which every file is missing; and the program killed
// between a rename and its catalog change, then resumed: nothing lost, the moved file
// adopted, and one undo still puts everything back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <span>

#include "catalog/catalog.h"
#include "catalog/session.h"
#include "jobs/gate.h"
#include "jobs/labels.h"
#include "jobs/store.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "restructure/job.h"
#include "restructure/layout_library.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"
#include "support/test_child.h"

namespace restructure_job_test {

using layout_test::Json;
using layout_test::LayoutLibrary;
using layout_test::read_file;
using layout_test::write_file;
namespace fs = std::filesystem;

// Every file of the library below the photo folders, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        if (rel.starts_with(".orrerium")) continue;
        if (e.is_regular_file()) out[rel] = read_file(e.path());
    }
    return out;
}

class RestructureJob : public LayoutLibrary {
  protected:
    // Eight photos of July 2024 and two memes of March 2023 in the default layout, one with an
    // XMP sidecar its row records, and one loose file that is in no dated folder.
    void fill() {
        std::vector<int64_t> ids;
        for (int i = 0; i < 8; ++i)
            ids.push_back(photo(fmt::format("Photographs/Originals/2024/07 JUL/IMG_{}.JPG", i), "july " + std::to_string(i),
                                fmt::format("2024-07-{:02} 10:00:00", i + 1)));
        const fs::path side = root / "Photographs/Originals/2024/07 JUL/IMG_0.JPG.xmp";
        write_file(side, "<x:xmpmeta/>");
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                             "VALUES ({}, 'xside', 'IMG_0.JPG.xmp', '{}', 0, 12, '{}')",
                             ids[0], side.string(), platform::blake3_hex(std::span<const uint8_t>(
                                                                reinterpret_cast<const uint8_t*>("<x:xmpmeta/>"), 12))));
        photo("Memes/Originals/2023/03 MAR/M_1.PNG", "meme one", "2023-03-05 09:00:00", "routed_kind='memes'");
        photo("Memes/Originals/2023/03 MAR/M_2.PNG", "meme two", "2023-03-06 09:00:00", "routed_kind='memes'");
        photo("Loose/L.JPG", "loose");
    }
    int64_t start(const Json& args) {
        const Json id = call_ok("library_restructure_start", args);
        return id.is_number_integer() ? id.get<int64_t>() : 0;
    }
    Json settings_with_layout(const std::string& layout) {
        Json s = call_ok("get_settings");
        s["library_layout"] = layout;
        return s;
    }
    int64_t undo_everything() {
        const Json id = call_ok("undo_last_action_start");
        const int64_t job = id.is_number_integer() ? id.get<int64_t>() : 0;
        EXPECT_EQ(final_of(job)["state"], "done");
        return job;
    }
};

TEST_F(RestructureJob, MovesEveryFileIntoTheTargetAndUndoPutsEveryByteBack) {
    fill();
    // No row names this one: not the photo's to move.
    const fs::path stranger = root / "Photographs/Originals/2024/07 JUL/IMG_1.JPG.xmp";
    write_file(stranger, "another program's");
    auto before = files_under(root);
    // Filed the old way: the setting refuses the new layout.
    const std::string refused = refusal("set_settings", {{"newSettings", settings_with_layout("yyyy_mm")}});
    EXPECT_TRUE(refused.starts_with("10 photos are still filed as 2024/07 JUL.")) << refused;

    const int64_t job = start({{"target", "yyyy_mm"}});
    const Json end = final_of(job);
    EXPECT_EQ(end["kind"], "library_restructure");
    EXPECT_EQ(end["state"], "done");
    const Json& d = end["detail"];
    EXPECT_EQ(d["phase"], "done");
    EXPECT_EQ(d["from_layout"], "yyyy_mm_mmm");
    EXPECT_EQ(d["to_layout"], "yyyy_mm");
    EXPECT_EQ(d["photos_total"], 10);
    EXPECT_EQ(d["photos_done"], 10);
    EXPECT_EQ(d["moved"], 10);
    EXPECT_EQ(d["not_dated"], 1);
    EXPECT_EQ(d["error_count"], 1);
    EXPECT_EQ(d["errors"], Json::array({fmt::format("IMG_1.JPG: 1 side file no row names was left at {}; Orrerium "
                                                    "moves only the side files its catalog records",
                                                    stranger.string())}));
    EXPECT_EQ(d["layout_now_settable"], true);
    EXPECT_EQ(d["current"], "");
    EXPECT_EQ(lib.job_state(job), "done");
    // The preflight reported its own phase on the way.
    bool preflight = false;
    for (const auto& p : lib.host.payloads("job_progress"))
        if (p["job_id"] == job && p["detail"].contains("to_prepare")) preflight = p["detail"]["phase"] == "preflight";
    EXPECT_TRUE(preflight);

    auto after = files_under(root);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after["Photographs/Originals/2024/07/IMG_0.JPG"], "july 0");
    EXPECT_EQ(after["Photographs/Originals/2024/07/IMG_0.JPG.xmp"], "<x:xmpmeta/>");
    EXPECT_EQ(after["Photographs/Originals/2024/07 JUL/IMG_1.JPG.xmp"], "another program's");
    EXPECT_FALSE(after.contains("Photographs/Originals/2024/07/IMG_1.JPG.xmp"));
    // The other program's file is cleared away by its owner: beside no photo now, the library
    // check names it.
    fs::remove(stranger);
    lib.setup_done();
    before.erase("Photographs/Originals/2024/07 JUL/IMG_1.JPG.xmp");
    EXPECT_EQ(after["Memes/Originals/2023/03/M_2.PNG"], "meme two");
    EXPECT_EQ(after["Loose/L.JPG"], "loose");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path LIKE '%07 JUL%' OR rel_path LIKE '%03 MAR%'"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos p JOIN artifacts a ON a.photo_id=p.id AND a.tier='original_copy' "
                         "WHERE a.rel_path <> p.rel_path"),
              0);
    EXPECT_EQ(lib.text("SELECT summary FROM undo_journal WHERE action='library_restructure'"),
              "Reorganised 10 photos into 2024/07");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events WHERE kind='moved' AND reason LIKE 'library restructure to %'"), 10);

    undo_everything();
    EXPECT_EQ(files_under(root), before);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path LIKE '%/07/%' OR rel_path LIKE '%/03/%'"), 0);
    EXPECT_TRUE(refusal("set_settings", {{"newSettings", settings_with_layout("yyyy_mm")}}).starts_with("10 photos are"));

    // Run again, and this time keep it: the setting now accepts the new layout.
    EXPECT_EQ(final_of(start({{"target", "yyyy_mm"}}))["detail"]["moved"], 10);
    call_ok("set_settings", {{"newSettings", settings_with_layout("yyyy_mm")}});
    EXPECT_EQ(lib.state.settings_copy().library_layout, "yyyy_mm");
    EXPECT_EQ(call_ok("library_layout_status")["current_label"], "2024/07");
}

TEST_F(RestructureJob, TheConformRunMovesPhotosIntoTheirCategoryFoldersAndNeverOutOfTheLibrary) {
    const int64_t meme = photo("Photographs/Originals/2024/07 JUL/MEME.PNG", "meme", "2024-07-15 10:00:00", "routed_kind='memes'");
    const int64_t old = photo("Photographs/Originals/2024/07/OLD.JPG", "old", "2024-07-02 10:00:00");
    const int64_t video = photo("Photographs/Originals/2024/07/CLIP.MP4", "clip", "2024-07-02 10:00:00", "is_video=1");
    const int64_t screenshot =
        photo("Photographs/Originals/2024/07 JUL/SHOT.PNG", "shot", "2024-07-15 10:00:00", "routed_kind='screenshots'");
    auto s = lib.state.settings_copy();
    s.screenshots_dir = (lib.dir / "Outside Screenshots").string();
    lib.state.replace_settings(s);

    const Json id = call_ok("library_conform_start", {{"confirm", "  move "}});
    const Json end = final_of(id.get<int64_t>());
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["detail"]["moved"], 2);
    EXPECT_EQ(end["detail"]["not_dated"], 2);
    EXPECT_EQ(end["detail"]["layout_now_settable"], true);
    EXPECT_EQ(rel_of(meme), "Memes/Originals/2024/07 JUL/MEME.PNG");
    EXPECT_EQ(rel_of(old), "Photographs/Originals/2024/07 JUL/OLD.JPG");
    EXPECT_EQ(rel_of(video), "Photographs/Originals/2024/07/CLIP.MP4");
    EXPECT_EQ(rel_of(screenshot), "Photographs/Originals/2024/07 JUL/SHOT.PNG");
    EXPECT_FALSE(fs::exists(lib.dir / "Outside Screenshots"));
    EXPECT_EQ(lib.text("SELECT summary FROM undo_journal WHERE action='library_restructure'"),
              "Moved 2 photos into the library's folders");
}

TEST_F(RestructureJob, StartsAreRefusedWithTheirOwnSentencesAndStartNothing) {
    fill();
    EXPECT_EQ(refusal("library_restructure_start", {{"target", "yyyy_mm_mmm"}}), "The library is already organised as 2024/07 JUL.");
    EXPECT_EQ(refusal("library_restructure_start", {{"target", "YYYY"}}), "The library is already organised as 2024/07 JUL.");
    for (const char* word : {"MOVE!", "", "MOVES", "M O V E"})
        EXPECT_EQ(refusal("library_conform_start", {{"confirm", word}}), "Type MOVE to confirm. Nothing has been touched.") << word;
    EXPECT_TRUE(refusal("library_restructure_start", {{"target", 7}}).starts_with("invalid args `target`"));
    EXPECT_TRUE(refusal("library_conform_start", Json::object()).starts_with("invalid args `confirm`"));

    // Other work holds the gate: the conform start says so in the gate's own words, before
    // it even looks at the word typed.
    {
        auto held = jobs::enter_work_gate(lib.state, jobs::new_gate_holder("export", "Exporting photos", "Photos"));
        ASSERT_TRUE(held);
        const std::string busy = refusal("library_conform_start", {{"confirm", "nonsense"}});
        EXPECT_EQ(busy, "Exporting photos is running \u2014 pause or finish it on the Photos page first.");
        EXPECT_EQ(refusal("library_restructure_start", {{"target", "yyyy"}}), busy);
    }
    // A staged run still open keeps both runs from starting.
    lib.exec("INSERT INTO restructure_runs(from_layout, to_layout, state) VALUES ('yyyy_mm_mmm', 'yyyy', 'staging')");
    const std::string under_way =
        "A restructure is already under way (run 1, staging). Finish it \u2014 Apply the updates, or undo it \u2014 before "
        "starting another.";
    EXPECT_EQ(refusal("library_restructure_start", {{"target", "yyyy"}}), under_way);
    EXPECT_EQ(refusal("library_conform_start", {{"confirm", "MOVE"}}), under_way);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);

    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    EXPECT_EQ(refusal("library_restructure_start", {{"target", "yyyy"}}), "Set a library folder first.");
    EXPECT_EQ(refusal("library_conform_start", {{"confirm", "MOVE"}}), "Set a library folder first.");
}

TEST_F(RestructureJob, AStopAfterTenMovesAndAPauseDuringTheAnalysisAreRecordedAndConsistent) {
    for (int i = 0; i < 30; ++i) photo(fmt::format("2024/07 JUL/IMG_{:02}.JPG", i), "bytes " + std::to_string(i));
    int renames = 0;
    bool pause_first = false;
    const auto body = [&](jobs::JobInputs& in) {
        if (pause_first) {
            pause_first = false;
            in.pause->store(true);
        }
        restructure::MoveHooks hooks;
        hooks.after_rename = [&] {
            if (++renames == 10) lib.state.stop_requested->store(true);
        };
        return restructure::run_library_restructure(in, hooks);
    };
    lib.bodies.set("library_restructure:target", body);
    lib.install();

    Json end = final_of(start({{"target", "yyyy"}}));
    EXPECT_EQ(end["state"], "cancelled");
    EXPECT_EQ(end["detail"]["moved"], 10);
    EXPECT_EQ(end["detail"]["stopped_early"], true);
    EXPECT_EQ(end["detail"]["phase"], "cancelled");
    EXPECT_EQ(lib.text("SELECT summary FROM undo_journal"), "Reorganised 10 photos before stopping");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path LIKE '2024/IMG_%'"), 10);

    // Paused before the first photo of its analysis: no entry is opened; the resume finishes.
    pause_first = true;
    const int64_t job = start({{"target", "yyyy"}});
    end = final_of(job);
    EXPECT_EQ(end["state"], "paused");
    EXPECT_EQ(end["detail"]["stopped_early"], true);
    EXPECT_EQ(end["detail"]["moved"], 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE state='open'"), 0);
    call_ok("job_resume", {{"id", job}});
    end = final_of(job);
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["detail"]["moved"], 20);
    EXPECT_EQ(end["detail"]["already_filed"], 10);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path LIKE '2024/IMG_%'"), 30);
}

TEST_F(RestructureJob, ARunInWhichEveryFileIsMissingFailsAndSaysNothingWasLost) {
    for (int i = 0; i < 60; ++i) {
        const int64_t id = photo(fmt::format("2024/07 JUL/GONE_{:02}.JPG", i), "gone " + std::to_string(i));
        fs::remove(root / rel_of(id));
    }
    const int64_t job = start({{"target", "yyyy_mm"}});
    const Json end = final_of(job);
    EXPECT_EQ(end["state"], "failed");
    EXPECT_EQ(end["detail"]["error"],
              "Nothing could be done: all 60 photos failed. Nothing was lost \u2014 see the details below for why, fix it, "
              "and press Resume.");
    EXPECT_EQ(end["detail"]["skipped"], 60);
    EXPECT_EQ(end["detail"]["error_count"], 60);
    EXPECT_EQ(end["detail"]["errors"].size(), 50u);
    EXPECT_EQ(end["detail"]["errors"][0],
              fmt::format("GONE_00.JPG: not on disk at {} \u2014 left alone", (root / "2024/07 JUL/GONE_00.JPG").string()));
    // The catalog still files them the old way, so the setting may not change yet.
    EXPECT_EQ(end["detail"]["layout_now_settable"], false);
}

// Undo brings a reorganised photo back only once the file at its new place is proven to be the
// photo: a file put there since (other bytes, another length, a link to its very bytes) is not
// carried back and its item says why; every other photo of the entry comes home. Undone again
// with the photo's own bytes back, the last one comes home too.
TEST_F(RestructureJob, UndoNeverCarriesBackAFileThatIsNotThePhotos) {
    int round = 0;
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        ++round;
        const int64_t a = photo(fmt::format("Photographs/Originals/2024/07 JUL/A_{}.JPG", round), "photo a");
        const int64_t b = photo(fmt::format("Photographs/Originals/2024/07 JUL/B_{}.JPG", round), "photo b");
        const std::string a_home = rel_of(a), b_home = rel_of(b);
        ASSERT_EQ(final_of(start({{"target", "yyyy_mm"}}))["detail"]["error_count"], 0);
        const fs::path moved = root / rel_of(b);
        const std::string bytes = read_file(moved);
        lib.consistency.opt_out("each case stands another file at a photo's place; the library is checked whole once "
                                "the photo's bytes are back");
        sub.apply(moved, bytes, lib.dir / "aside.jpg");
        const bool link = fs::is_symlink(moved);
        const std::string standing = link ? "" : read_file(moved);

        const Json id = call_ok("undo_last_action_start");
        const Json end = final_of(id.get<int64_t>());
        EXPECT_EQ(end["state"], "done") << end.dump();
        EXPECT_EQ(rel_of(a), a_home);
        EXPECT_EQ(read_file(root / a_home), "photo a");
        EXPECT_NE(rel_of(b), b_home);
        EXPECT_FALSE(fs::exists(root / b_home));
        EXPECT_EQ(link, fs::is_symlink(moved));
        if (!link) EXPECT_EQ(read_file(moved), standing);
        const std::string error = lib.text(
            "SELECT COALESCE(restore_error, '') FROM undo_items WHERE restored=0 AND journal_id=(SELECT MAX(id) FROM "
            "undo_journal)");
        EXPECT_TRUE(error.starts_with("Orrerium did not move ")) << error;
        EXPECT_NE(error.find(sub.what), std::string::npos) << error;
        EXPECT_EQ(lib.text("SELECT state FROM undo_journal ORDER BY id DESC LIMIT 1"), "partially_restored");

        testing_support::restore_file(moved, bytes);
        const Json again = call_ok("undo_last_action_start");
        EXPECT_EQ(final_of(again.get<int64_t>())["state"], "done");
        EXPECT_EQ(rel_of(b), b_home);
        EXPECT_EQ(read_file(root / b_home), "photo b");
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
}

// ---- killed between a rename and its catalog change

// The child's kill point after its last move: the run has returned (its undo entry closed)
// and its job row still says running, as a kill leaves it before the runner marks it done.
constexpr std::string_view kEndOfRun = "end";

// The child: the job's row, then its body, killing itself right after the Nth rename (or at
// the end of the run).

TEST(RestructureKillChild, RunsTheJobUntilItIsKilled) {
    const char* lib = std::getenv("ORR_LAYOUT_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const int at = std::atoi(std::getenv("ORR_LAYOUT_CHILD_AT"));
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    const Json params{{"target", "yyyy_mm"}};
    ASSERT_TRUE(jobs::insert_running_job(*conn, "library_restructure", params));
    settings::Settings s;
    s.library_root = lib;
    auto choice = jobs::choose_body("library_restructure", params);
    ASSERT_TRUE(choice);
    jobs::ProgressReporter progress("library_restructure", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                    jobs::system_clock().now(), jobs::system_clock());
    const std::string kind = "library_restructure";
    const fs::path root(lib);
    jobs::JobInputs in{*conn, kind, root, s, params, *choice, core::make_flag(), core::make_flag(), progress};
    // A size the child may not write past: killed by the system in the middle of a copy.
    if (const char* most = std::getenv("ORR_LAYOUT_CHILD_FSIZE")) {
        const rlimit limit{static_cast<rlim_t>(std::atoll(most)), static_cast<rlim_t>(std::atoll(most))};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    int renames = 0;
    restructure::MoveHooks hooks;
    hooks.after_rename = [&] {
        if (++renames == at) ::kill(::getpid(), SIGKILL);
    };
    (void)restructure::run_library_restructure(in, hooks);
    // "end": killed once the run has closed its undo entry, before its job row is marked done.
    if (std::string_view(std::getenv("ORR_LAYOUT_CHILD_AT")) == kEndOfRun) ::kill(::getpid(), SIGKILL);
    FAIL() << "the child was not killed";
}

TEST_F(RestructureJob, KilledBetweenARenameAndItsCatalogChangeTheNextLaunchFinishesTheMoveAndUndoStillWorks) {
    fill();
    const auto before = files_under(root);
    const int status = testing_support::run_test_child(
        "RestructureKillChild.RunsTheJobUntilItIsKilled",
        {"ORR_LAYOUT_CHILD_LIBRARY=" + root.string(), "ORR_LAYOUT_CHILD_AT=4"});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // What the kill left: the fourth file at its new place, its row still naming the old one.
    const int64_t fourth = lib.number("SELECT id FROM photos ORDER BY id LIMIT 1 OFFSET 3");
    const std::string old_rel = rel_of(fourth);
    EXPECT_TRUE(old_rel.find("07 JUL") != std::string::npos) << old_rel;
    EXPECT_FALSE(fs::exists(root / old_rel));
    auto moved = files_under(root);
    EXPECT_EQ(moved.size(), before.size());  // every file whole, each in exactly one place

    // The next launch finds the job running and pauses it, and completes the move the kill
    // cut short from its recorded intent (the catalog, its undo item and its event); Resume
    // finishes the rest.
    {
        auto conn = lib.catalog();
        catalog::recover_interrupted_work(conn, root);
        const auto recovered = move_intent::recover(conn, file_guard::Roots::of(root, lib.state.settings_copy()));
        EXPECT_EQ(recovered.completed, 1);
    }
    EXPECT_NE(rel_of(fourth), old_rel);
    const int64_t job = lib.number("SELECT id FROM jobs");
    EXPECT_EQ(lib.job_state(job), "paused");
    call_ok("job_resume", {{"id", job}});
    const Json end = final_of(job);
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["detail"]["recovered"], 0);
    EXPECT_EQ(end["detail"]["moved"], 6);
    EXPECT_EQ(end["detail"]["already_filed"], 4);
    EXPECT_EQ(end["detail"]["error_count"], 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path LIKE '%07 JUL%' OR rel_path LIKE '%03 MAR%'"), 0);
    for (const auto& file : files_under(root)) EXPECT_EQ(file.first.find(" JUL"), std::string::npos) << file.first;
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal"), 1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items"), 10);

    // One undo puts back everything the job moved, before and after the kill.
    undo_everything();
    EXPECT_EQ(files_under(root), before);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 10);
}

// Killed right after a photo's rename and before its catalog change (a photo of the July
// folder, the first meme, the last meme), the launch's recovery alone makes every row name the
// place its file stands at, with no move left unfinished; the resumed job then ends the run and
// one undo puts everything back.
TEST_F(RestructureJob, KilledAfterARenameTheLaunchLeavesEveryRowNamingItsFile) {
    struct Case {
        int step;
        const char* moved;  // the file the killed rename moved
    };
    for (const Case c : {Case{4, "Photographs/Originals/2024/07/IMG_3.JPG"}, Case{9, "Memes/Originals/2023/03/M_1.PNG"},
                         Case{10, "Memes/Originals/2023/03/M_2.PNG"}}) {
        SCOPED_TRACE(fmt::format("killed after rename {}", c.step));
        if (c.step == 4) fill();
        const auto before = files_under(root);
        const int status = testing_support::run_test_child(
            "RestructureKillChild.RunsTheJobUntilItIsKilled",
            {"ORR_LAYOUT_CHILD_LIBRARY=" + root.string(), "ORR_LAYOUT_CHILD_AT=" + std::to_string(c.step)});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(fs::exists(root / c.moved));

        {
            auto conn = lib.catalog();
            catalog::recover_interrupted_work(conn, root);
            (void)move_intent::recover(conn, file_guard::Roots::of(root, lib.state.settings_copy()));
        }
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", c.moved)), 1);
        auto conn = lib.catalog();
        auto st = conn.prepare("SELECT rel_path, hash FROM photos");
        for (auto row = st->step(); row && *row; row = st->step()) {
            const auto digest = library::hash_file(root / st->column_text(0));
            EXPECT_EQ(digest ? library::hash_hex(*digest) : "missing", st->column_text(1)) << st->column_text(0);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));

        const int64_t job = lib.number("SELECT MAX(id) FROM jobs");
        EXPECT_EQ(lib.job_state(job), "paused");
        call_ok("job_resume", {{"id", job}});
        const Json end = final_of(job);
        EXPECT_EQ(end["state"], "done");
        EXPECT_EQ(end["detail"]["error_count"], 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path LIKE '%07 JUL%' OR rel_path LIKE '%03 MAR%'"), 0);
        undo_everything();
        EXPECT_EQ(files_under(root), before);
    }
}

// Killed once the run had closed its undo entry and before its job row was marked done: the
// next launch pauses the job, and the reorganise can be undone at once or after Resume (the
// resumed run finds nothing left to move and adds to the same entry, leaving it on offer).
TEST_F(RestructureJob, KilledAfterTheRunClosedItsEntryTheReorganiseCanStillBeUndone) {
    for (const bool resume_first : {true, false}) {
        SCOPED_TRACE(resume_first ? "resumed, then undone" : "undone without resuming");
        if (resume_first) fill();
        const auto before = files_under(root);
        const int status = testing_support::run_test_child(
            "RestructureKillChild.RunsTheJobUntilItIsKilled",
            {"ORR_LAYOUT_CHILD_LIBRARY=" + root.string(), "ORR_LAYOUT_CHILD_AT=" + std::string(kEndOfRun)});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        {
            auto conn = lib.catalog();
            catalog::recover_interrupted_work(conn, root);
            (void)move_intent::recover(conn, file_guard::Roots::of(root, lib.state.settings_copy()));
        }
        const int64_t job = lib.number("SELECT MAX(id) FROM jobs WHERE kind='library_restructure'");
        EXPECT_EQ(lib.job_state(job), "paused");
        Json offered = call_ok("undo_status");
        EXPECT_EQ(offered.is_object() ? offered.value("state", "") : "", "restorable") << offered.dump();

        if (resume_first) {
            call_ok("job_resume", {{"id", job}});
            const Json end = final_of(job);
            EXPECT_EQ(end["state"], "done");
            EXPECT_EQ(end["detail"]["moved"], 0);
            EXPECT_EQ(end["detail"]["already_filed"], 10);
            offered = call_ok("undo_status");
            EXPECT_EQ(offered.is_object() ? offered.value("state", "") : "", "restorable") << offered.dump();
        }
        EXPECT_EQ(lib.text("SELECT summary FROM undo_journal WHERE state='restorable'"),
                  "Reorganised 10 photos into 2024/07");
        undo_everything();
        EXPECT_EQ(files_under(root), before);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items WHERE restored=1 AND journal_id=(SELECT MAX(id) FROM "
                             "undo_journal WHERE action='library_restructure')"),
                  10);
    }
}

// ---- across two file systems

// The target folder of the July photos on a file system of its own (a tmpfs mounted there),
// so that their moves are copies; every other move stays a rename.
class RestructureAcrossJob : public RestructureJob {
  protected:
    fs::path mounted = root / "Photographs/Originals/2024/07";
    bool ok = false;
    void SetUp() override {
        RestructureJob::SetUp();
        fs::create_directories(mounted);
        ok = ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64m") == 0;
    }
    void TearDown() override {
        // The fixture's own check, while the mounted folder is still there.
        lib.wait_gate_free();
        lib.consistency.finish(root, lib.state.settings_copy());
        lib.consistency.opt_out("checked above, before the test's mount went");
        if (ok) ::umount2(mounted.c_str(), MNT_DETACH);
    }
    // The kill point after fill()'s ten moves: the end of the run, its entry closed.
    static constexpr int kEndStep = 11;
    int kill_child(const testing_support::KillPoint& point, std::optional<int64_t> most_bytes = std::nullopt) {
        std::vector<std::string> env{
            "ORR_LAYOUT_CHILD_LIBRARY=" + root.string(),
            "ORR_LAYOUT_CHILD_AT=" + (point.step == kEndStep ? std::string(kEndOfRun) : std::to_string(point.step))};
        if (most_bytes) env.push_back("ORR_LAYOUT_CHILD_FSIZE=" + std::to_string(*most_bytes));
        return testing_support::run_test_child("RestructureKillChild.RunsTheJobUntilItIsKilled", env, point.after);
    }
    // What the next launch does, then Resume (or a new start when the kill came before the
    // job was recorded) to the end; then every photo's file holds the bytes its row records,
    // the catalog passes its quick check and the library its consistency check.
    void restart_and_finish() {
        // The launch settles the data home's intents first: a kill between a file's rename aside
        // and its removal leaves it under its aside name until then.
        if (const auto home = platform::data_home_dir()) (void)move_intent::recover_home(*home);
        {
            auto conn = lib.catalog();
            catalog::recover_interrupted_work(conn, root);
            (void)move_intent::recover(conn, file_guard::Roots::of(root, lib.state.settings_copy()));
        }
        // What the kill left is the state the resumed job repairs; the strict check follows it.
        lib.setup_done();
        const int64_t job = lib.number("SELECT COALESCE(MAX(id), 0) FROM jobs WHERE kind='library_restructure' AND state='paused'");
        const Json end = final_of(job > 0 ? (call_ok("job_resume", {{"id", job}}), job) : start({{"target", "yyyy_mm"}}));
        EXPECT_EQ(end["state"], "done") << end.dump();
        EXPECT_EQ(end["detail"]["error_count"], 0) << end.dump();
        whole_and_consistent();
    }
    void whole_and_consistent() {
        auto conn = lib.catalog();
        auto st = conn.prepare("SELECT rel_path, COALESCE(content_hash, hash) FROM photos");
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            const auto digest = library::hash_file(root / st->column_text(0));
            EXPECT_EQ(digest ? library::hash_hex(*digest) : "missing", st->column_text(1)) << st->column_text(0);
        }
        EXPECT_EQ(lib.text("PRAGMA quick_check"), "ok");
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
};

// Killed by the system in the middle of copying a photo onto the other file system: nothing
// under the photo's name but the whole photo, ever; the next launch takes away the run's own
// part-copy and the resumed job finishes the move.
TEST_F(RestructureAcrossJob, ACopyCutShortNeverLeavesAPartialFileUnderThePhotosName) {
    if (!ok) GTEST_SKIP() << "no second file system: mounting a tmpfs was not allowed here";
    std::string big(16 << 20, '\0');
    for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>((k * 7919) >> 5);
    photo("Photographs/Originals/2024/07 JUL/BIG.JPG", big, "2024-07-20 10:00:00");
    const int status = kill_child({}, int64_t{8} << 20);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_FALSE(fs::exists(mounted / "BIG.JPG")) << "a part of the photo under its name";
    restart_and_finish();
    EXPECT_EQ(read_file(mounted / "BIG.JPG"), big);
    EXPECT_EQ(std::distance(fs::directory_iterator(mounted), fs::directory_iterator()), 1);
}

// Killed at 20 random points (right after a photo's file arrived and before its catalog
// change, once the run had closed its entry, or from outside wherever the job was), each followed by the next launch and the
// job resumed to the end, and then the one undo: nothing lost, nothing untracked left.
TEST_F(RestructureAcrossJob, KilledAtRandomPointsEveryPhotoEndsWholeWhereItsRowSays) {
    if (!ok) GTEST_SKIP() << "no second file system: mounting a tmpfs was not allowed here";
    fill();
    testing_support::record_files_as_they_are(root, lib.state.settings_copy());
    const auto before = files_under(root);
    const uint32_t seed = testing_support::kill_seed();
    SCOPED_TRACE(fmt::format("ORRERIUM_KILL_SEED={}", seed));
    std::mt19937 rng(seed);
    std::chrono::milliseconds span(60);
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        const auto point = testing_support::random_kill_point(rng, kEndStep, span);
        SCOPED_TRACE(fmt::format("round {}: killed {}", round, point.text()));
        const auto started = std::chrono::steady_clock::now();
        (void)kill_child(point);
        if (point.step == 0) span = std::max(span, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - started));
        restart_and_finish();
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path LIKE '%07 JUL%' OR rel_path LIKE '%03 MAR%'"), 0);
        undo_everything();
        EXPECT_EQ(files_under(root), before);
        whole_and_consistent();
    }
}

}  // namespace restructure_job_test
