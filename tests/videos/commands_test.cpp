// The five video commands as the page calls them: each needs a library; a move-out start
// refuses in order before the work gate is taken and leaves nothing behind; a move-out runs
// as an untracked job with a negative id, `job_progress` of kind "video_moveout" and one final
// event, pauses and resumes into one undo entry, and the undo started from the page brings it
// all back; the folder move runs as a `video_folder_move` job, and the video folder does not
// change under the videos it holds outside the library.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "jobs/executor.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "settings/change.h"
#include "support/job_fixture.h"
#include "support/second_mount.h"
#include "support/trash_env.h"
#include "video_library.h"
#include "videos/video_moveout.h"

namespace videos_commands_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::Door;
using testing_support::JobCommands;
using testing_support::JobLibrary;

class VideoCommands : public ::testing::Test {
  protected:
    JobLibrary lib;
    JobCommands c{lib};
    fs::path root = lib.dir / "library";

    void SetUp() override {
        // The program's own job bodies (the folder move and the undo among them).
        lib.bodies = jobs::program_kind_table();
        lib.install();
        video_moveout::forget_run_journal(root);
    }
    void TearDown() override { video_moveout::forget_run_journal(root); }

    int64_t video(const std::string& rel, const std::string& bytes) {
        testing_support::TrashEnv::write(root / rel, bytes);
        lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, is_video) "
                             "VALUES ('{}', {}, '2021-07-04 10:00:00', 2021, 7, '{}', '{}', 1)",
                             videos_testing::hash_of(root / rel), bytes.size(), rel, fs::path(rel).filename().string()));
        return lib.number("SELECT MAX(id) FROM photos");
    }
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    void set(const std::function<void(settings::Settings&)>& change) {
        auto s = lib.state.settings_copy();
        change(s);
        lib.state.replace_settings(s);
    }
};

TEST_F(VideoCommands, EveryCommandNeedsALibrary) {
    set([](settings::Settings& s) { s.library_root.reset(); });
    EXPECT_EQ(refused("video_stats"), "no library configured");
    EXPECT_EQ(refused("video_moveout_analyze", {{"destination", "/tmp/x"}}), "no library configured");
    EXPECT_EQ(refused("video_moveout_start", {{"destination", "/tmp/x"}}), "no library configured");
    EXPECT_EQ(refused("video_folder_analyze"), "no library configured");
    EXPECT_EQ(refused("video_folder_move_start"), "Set a library folder first.");
}

TEST_F(VideoCommands, TheFiguresAndPreviewsAnswerWhileOtherWorkHoldsTheGate) {
    video("2021/07/a.mp4", "aaaa");
    auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{"import_plan", "Importing your photos", "Import"});
    ASSERT_TRUE(held);
    EXPECT_EQ(ok("video_stats"), Json::parse(R"({"count":1,"bytes":4,"by_year":[{"year":2021,"count":1,"bytes":4}]})"));
    const Json a = ok("video_moveout_analyze", {{"destination", (lib.dir / "Out").string()}});
    EXPECT_EQ(a["refusal"], "");
    EXPECT_EQ(a["count"], 1);
    const Json f = ok("video_folder_analyze");
    EXPECT_EQ(f["to_relocate"], 1);
    EXPECT_EQ(f["folder_path"], (root / "Videos").string());
    const std::string busy = refused("video_moveout_start", {{"destination", (lib.dir / "Out").string()}});
    EXPECT_NE(busy.find("Importing your photos"), std::string::npos) << busy;
    const std::string job = refused("video_folder_move_start");
    EXPECT_NE(job.find("Importing your photos"), std::string::npos) << job;
    EXPECT_TRUE(fs::exists(root / "2021/07/a.mp4"));
}

TEST_F(VideoCommands, ArgumentsOfTheWrongKindAreRefusedByName) {
    const std::string a = refused("video_moveout_analyze", {{"destination", Json::array({"/x"})}});
    EXPECT_TRUE(a.starts_with("invalid args `destination` for command `video_moveout_analyze`")) << a;
    const std::string s = refused("video_moveout_start", {{"destination", 12}});
    EXPECT_TRUE(s.starts_with("invalid args `destination` for command `video_moveout_start`")) << s;
    const std::string missing = refused("video_moveout_start");
    EXPECT_TRUE(missing.starts_with("invalid args `destination` for command `video_moveout_start`")) << missing;
}

TEST_F(VideoCommands, AMoveOutThatIsRefusedTakesNothingAndMovesNothing) {
    const fs::path a_file = lib.dir / "a-file";
    testing_support::TrashEnv::write(a_file, "not a folder");
    EXPECT_EQ(refused("video_moveout_start", {{"destination", (lib.dir / "Out").string()}}),
              "There are no videos to move.");
    video("2021/07/a.mp4", "aaaa");
    struct Case {
        const char* name;
        std::string destination;
        std::string refusal;
        bool floor = false;
    };
    const Case cases[] = {
        {"not a full path", "Out", "Out is not a full path. Choose an absolute folder, like /media/you/Videos Backup."},
        {"inside the library", root.string() + "/Out", root.string() + "/Out is inside a folder Orrerium already manages"},
        {"a destination that is a file", a_file.string(),
         a_file.string() + " could not be created or reached. Nothing was moved."},
        // The floor is asked of the nearest folder that exists, so a folder not made yet is held to it.
        {"the drive's floor", (lib.dir / "not/made/yet").string(),
         "Not enough free space on " + (lib.dir / "not/made/yet").string() + ". Only ", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        set([&](settings::Settings& s) {
            s.governor.disk_floor_enforced = k.floor;
            s.governor.disk_floor_gb = 4096;
        });
        const std::string why = refused("video_moveout_start", {{"destination", k.destination}});
        EXPECT_TRUE(why.starts_with(k.refusal)) << why;
        EXPECT_FALSE(lib.state.work_gate->load());
    }
    EXPECT_FALSE(fs::exists(lib.dir / "not"));
    EXPECT_TRUE(fs::exists(root / "2021/07/a.mp4"));
    EXPECT_TRUE(lib.host.payloads("job_progress").empty());
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal"), 0);
}

// The library reached under a second name (a bind mount in a child of the test where it may
// mount, else a linked parent): moving the library's videos "out" into it would move them back
// in. The start refuses it and moves nothing.
TEST_F(VideoCommands, AMoveOutIntoTheLibraryUnderASecondNameMovesNothing) {
    video("2021/07/a.mp4", "aaaa");
    const auto before = testing_support::files_below(root);
    const fs::path point = lib.dir / "x" / "lib";
    fs::create_directories(point);
    const auto answer = [&](const fs::path& library) {
        JobCommands own(lib);  // the child's own command threads
        const std::string dest = (library / "Out").string();
        auto a = own.call("video_moveout_start", {{"destination", dest}});
        return Json{{"dest", dest}, {"start", a ? Json("started") : Json(a.error())}}.dump();
    };
    std::string said = testing_support::in_second_mount(root, point, answer);
    if (testing_support::skipped(said)) {
        fs::remove_all(lib.dir / "x");
        fs::create_directory_symlink(lib.dir.path(), lib.dir / "x");
        said = answer(lib.dir / "x" / "library");
    }
    const Json a = Json::parse(said, nullptr, false);
    ASSERT_TRUE(a.is_object()) << said;
    const std::string refusal = a["dest"].get<std::string>() + " is inside a folder Orrerium already manages (";
    EXPECT_TRUE(a["start"].get<std::string>().starts_with(refusal)) << a.dump();
    EXPECT_EQ(testing_support::files_below(root), before);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), 1);
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

TEST_F(VideoCommands, AMoveOutThatDoesNotFitIsRefusedWithBothSizes) {
    videos_testing::SmallMount small(lib.dir / "small");
    if (!small.mounted()) GTEST_SKIP() << "a small tmpfs could not be mounted here";
    video("2021/07/big.mp4", std::string(3'000'000, 'b'));
    const std::string dest = (lib.dir / "small/Out").string();
    const std::string why = refused("video_moveout_start", {{"destination", dest}});
    EXPECT_TRUE(why.starts_with("This needs about 2.9 MB and " + dest + " has ")) << why;
    EXPECT_TRUE(why.ends_with(" free. Nothing was moved.")) << why;
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(VideoCommands, AMoveOutRunsAsAJobThePageCanFollowAndTheUndoBringsItBack) {
    video("2021/07/a.mp4", "alpha");
    video("2021/07/b.mp4", "bravo");
    const fs::path dest = lib.dir / "Old Videos";
    const Json id = ok("video_moveout_start", {{"destination", "  " + dest.string() + "  "}});
    ASSERT_TRUE(id.is_number_integer());
    lib.wait_gate_free();
    const int64_t run = id.get<int64_t>();
    EXPECT_LT(run, 0);
    auto finals = lib.finals(run);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["kind"], "video_moveout");
    EXPECT_EQ(finals[0]["state"], "done");
    EXPECT_EQ(finals[0]["done"], 0);
    EXPECT_EQ(finals[0]["detail"]["phase"], "done");
    EXPECT_EQ(finals[0]["detail"]["moved"], 2);
    EXPECT_EQ(finals[0]["detail"]["destination"], dest.string()) << "used without the spaces";
    std::vector<Json> running;
    for (auto& p : lib.host.payloads("job_progress"))
        if (p["job_id"] == run && p["state"] == "running") running.push_back(p);
    ASSERT_GE(running.size(), 2u);
    EXPECT_EQ(running.front()["kind"], "video_moveout");
    EXPECT_EQ(running.front()["total"], 2);
    const auto gates = lib.host.payloads("gate_status");
    ASSERT_GE(gates.size(), 2u);
    EXPECT_EQ(gates.back()["held"], false);
    EXPECT_EQ(videos_testing::read_file(dest / "a.mp4"), "alpha");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(lib.text("SELECT summary FROM undo_journal"),
              fmt::format("Moved 2 videos (10.0 B) out of Orrerium to {}", dest.string()));

    const Json undo = ok("undo_last_action_start");
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(undo.get<int64_t>()), "done");
    EXPECT_EQ(videos_testing::read_file(root / "2021/07/a.mp4"), "alpha");
    EXPECT_EQ(videos_testing::read_file(root / "2021/07/b.mp4"), "bravo");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), 2);
    EXPECT_TRUE(fs::is_empty(dest));

    // The next move-out since the start takes the next id.
    const Json again = ok("video_moveout_start", {{"destination", dest.string()}});
    lib.wait_gate_free();
    EXPECT_EQ(again.get<int64_t>(), run - 1);
}

TEST_F(VideoCommands, APausedMoveOutResumesItsEntryAndAnUndoOfItLetsTheEntryGo) {
    for (int i = 0; i < 3; ++i) video(fmt::format("2021/07/v{}.mp4", i), fmt::format("v{}", i));
    const fs::path dest = lib.dir / "Out";
    Door door;
    video_moveout::RunHooks hooks;
    hooks.after_move = [&](int64_t) { door.wait(); };
    auto id = video_moveout::start_moveout(lib.state, dest.string(), hooks);
    ASSERT_TRUE(id) << id.error();
    door.wait_for_arrival();
    ok("job_pause");
    door.open();
    lib.wait_gate_free();
    auto finals = lib.finals(*id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["state"], "paused");
    EXPECT_EQ(finals[0]["detail"]["phase"], "paused");
    EXPECT_EQ(finals[0]["detail"]["stopped_early"], true);
    EXPECT_EQ(finals[0]["detail"]["moved"], 1);
    EXPECT_FALSE(lib.state.work_gate->load());
    const int64_t entry = lib.number("SELECT id FROM undo_journal WHERE state='open'");
    EXPECT_EQ(video_moveout::remembered_run_journal(root), entry);

    // Undoing the paused move-out lets its entry go: the next move-out opens its own.
    const Json undo = ok("undo_last_action_start");
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(undo.get<int64_t>()), "done");
    EXPECT_FALSE(video_moveout::remembered_run_journal(root));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 3);
    EXPECT_EQ(videos_testing::read_file(root / "2021/07/v0.mp4"), "v0");

    const Json again = ok("video_moveout_start", {{"destination", dest.string()}});
    lib.wait_gate_free();
    finals = lib.finals(again.get<int64_t>());
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["state"], "done");
    EXPECT_EQ(finals[0]["detail"]["moved"], 3);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE state='restorable'"), 1);
    EXPECT_NE(lib.number("SELECT id FROM undo_journal WHERE state='restorable'"), entry);
}

TEST_F(VideoCommands, TheFolderMoveRunsAsAJob) {
    video("2021/07 JUL/clip.mp4", "clip");
    const Json id = ok("video_folder_move_start");
    ASSERT_TRUE(id.is_number_integer());
    EXPECT_GT(id.get<int64_t>(), 0);
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(id.get<int64_t>()), "done");
    EXPECT_EQ(lib.text("SELECT kind FROM jobs"), "video_folder_move");
    EXPECT_EQ(videos_testing::read_file(root / "Videos/2021/07 JUL/clip.mp4"), "clip");
    const auto finals = lib.finals(id.get<int64_t>());
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["kind"], "video_folder_move");
    EXPECT_EQ(finals[0]["detail"]["relocated"], 1);
    EXPECT_EQ(ok("video_folder_analyze")["already_filed"], 1);
}

// Videos filed into a video folder outside the library are reached through that folder alone:
// changing the setting while they stand there would leave every one of them where nothing
// reaches it, each later act on them refused. The change is refused with the reason, before
// any folder is made, and the next move still finds them all filed. A folder that holds the
// old one keeps them within reach and is accepted.
TEST_F(VideoCommands, TheVideoFolderDoesNotChangeUnderTheVideosItHolds) {
    video("2021/07 JUL/clip.mp4", "clip");
    video("2021/07 JUL/walk.mp4", "walk");
    const fs::path drive = lib.dir / "Drive", first = drive / "Film A", second = drive / "Film B";
    const auto with_folder = [&](Json folder) {
        Json s = ok("get_settings");
        s["video_folder_dir"] = std::move(folder);
        return s;
    };
    const auto move_all = [&] {
        const Json id = ok("video_folder_move_start");
        lib.wait_gate_free();
        const auto finals = lib.finals(id.get<int64_t>());
        EXPECT_EQ(finals.size(), 1u);
        return finals.empty() ? Json() : finals[0];
    };
    // Still inside the library, the videos are reached through the library folder.
    ok("set_settings", {{"newSettings", with_folder(first.string())}});
    const Json filed = move_all();
    EXPECT_EQ(filed["state"], "done");
    EXPECT_EQ(filed["detail"]["relocated"], 2);
    ASSERT_EQ(videos_testing::read_file(first / "2021/07 JUL/clip.mp4"), "clip");

    const std::string why = fmt::format(
        "2 videos Orrerium keeps still stand in the video folder at {}. Changing that folder now would leave them "
        "outside every folder of this library, where Orrerium could no longer check, move or remove them, so nothing "
        "was changed. Move them out of that folder first, or keep the folder as it is.",
        first.string());
    for (const Json& to : {Json(second.string()), Json(nullptr), Json((first / "2020").string())}) {
        SCOPED_TRACE(to.dump());
        EXPECT_EQ(refused("set_settings", {{"newSettings", with_folder(to)}}), why);
    }
    EXPECT_EQ(lib.state.settings_copy().video_folder_dir, first.string());
    EXPECT_FALSE(fs::exists(second)) << "refused before any folder is made";
    {
        // Work that may be filing videos into the folder right now holds the gate: no change
        // of it is judged until that work is done.
        auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{"video_folder_move", "Moving videos", "Videos"});
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("set_settings", {{"newSettings", with_folder(second.string())}}),
                  "Orrerium cannot change the video folder while other work runs: it may be putting files there right "
                  "now. Pause or finish it first, then change the folder.");
    }

    const Json again = move_all();
    EXPECT_EQ(again["state"], "done");
    EXPECT_EQ(again["detail"]["already_filed"], 2);
    EXPECT_EQ(again["detail"]["skipped"], 0);
    EXPECT_EQ(again["detail"]["errors"], Json::array());

    ok("set_settings", {{"newSettings", with_folder(drive.string())}});
    EXPECT_EQ(move_all()["detail"]["already_filed"], 2);
    EXPECT_EQ(videos_testing::read_file(first / "2021/07 JUL/walk.mp4"), "walk");
}

// A change of the video folder away from where videos may be filed is judged and put in force
// while it holds the work gate: a move that started filing videos into the old folder just
// after the judgement found nothing there would see them stranded once the change is in force.
// Work that would start between the two is refused; the gate is free again once the change is
// in force, and after a change refused for the videos standing in the folder.
TEST_F(VideoCommands, NoWorkStartsBetweenAFolderChangesJudgementAndTheChange) {
    video("2021/07 JUL/clip.mp4", "clip");
    const fs::path drive = lib.dir / "Drive", first = drive / "Film A", second = drive / "Film B";
    const auto with_folder = [&](const fs::path& folder) {
        Json s = ok("get_settings");
        s["video_folder_dir"] = folder.string();
        return s;
    };
    ok("set_settings", {{"newSettings", with_folder(first)}});
    ASSERT_EQ(lib.state.settings_copy().video_folder_dir, first.string());

    int judged = 0;
    bool started = false;
    settings::observe_folders_judged([&] {
        ++judged;
        started = jobs::try_take_work_gate(lib.state).has_value();
    });
    ok("set_settings", {{"newSettings", with_folder(second)}});
    EXPECT_EQ(judged, 1);
    EXPECT_FALSE(started) << "work took the gate between the judgement and the change";
    EXPECT_EQ(lib.state.settings_copy().video_folder_dir, second.string());
    EXPECT_FALSE(lib.state.work_gate->load());

    // Filed into the new folder, the video is stranded by a change of it: refused, nothing held.
    const Json id = ok("video_folder_move_start");
    lib.wait_gate_free();
    ASSERT_EQ(lib.finals(id.get<int64_t>()).size(), 1u);
    ASSERT_EQ(videos_testing::read_file(second / "2021/07 JUL/clip.mp4"), "clip");
    EXPECT_TRUE(refused("set_settings", {{"newSettings", with_folder(first)}}).starts_with("1 video Orrerium keeps"));
    settings::observe_folders_judged({});
    EXPECT_EQ(judged, 1);
    EXPECT_FALSE(lib.state.work_gate->load());
    EXPECT_EQ(lib.state.settings_copy().video_folder_dir, second.string());
}

}  // namespace videos_commands_test
