// The straighten commands as the page calls them: every one needs a library, arguments of the
// wrong kind are refused by name, system folders and paths that lead out of what they name are
// refused, a start while a job runs gets the gate's own sentence, the typed word is read
// leniently but exactly, a whole plan-review-run-undo (fast, and thorough over real pictures)
// goes through the program's own jobs and leaves no folder of its own behind, and a plan is
// not forgotten while its job runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "jobs/gate.h"
#include "straighten_fixture.h"
#include "support/meme_pictures.h"
#include "support/second_mount.h"
#include "support/vault_env.h"
#include "vaults/places.h"
#include "support/job_fixture.h"

namespace straighten_commands_test {

namespace fs = std::filesystem;
using core::Json;
using straighten_testing::read;
using straighten_testing::write;
using testing_support::Door;
using testing_support::JobCommands;
using testing_support::JobLibrary;

class StraightenCommands : public ::testing::Test {
  protected:
    JobLibrary lib;
    JobCommands c{lib};
    fs::path root = lib.dir / "archive";

    void SetUp() override {
        lib.bodies = jobs::program_kind_table();
        lib.install();
        fs::create_directories(root);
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
    std::string finish(int64_t job) {
        lib.wait_gate_free();
        return lib.job_state(job);
    }
};

TEST_F(StraightenCommands, EveryCommandNeedsALibrary) {
    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    const std::pair<const char*, Json> calls[] = {
        {"straighten_preflight", {{"root", root.string()}}},
        {"straighten_plan_start", {{"root", root.string()}, {"depth", nullptr}}},
        {"straighten_plan", {{"planId", nullptr}}},
        {"straighten_run_start", {{"planId", 1}, {"confirm", "MOVE"}}},
        {"straighten_abandon", {{"planId", 1}}},
    };
    for (const auto& [name, args] : calls) EXPECT_EQ(refused(name, args), "no library configured") << name;
}

TEST_F(StraightenCommands, HostileArgumentsAreRefusedOrReadAsPlainText) {
    EXPECT_TRUE(refused("straighten_plan", {{"planId", "1 OR 1=1"}}).starts_with("invalid args `planId`"));
    EXPECT_TRUE(refused("straighten_abandon", {{"planId", 1.5}}).starts_with("invalid args `planId`"));
    EXPECT_TRUE(refused("straighten_preflight", {{"root", Json::array({"/"})}}).starts_with("invalid args `root`"));
    EXPECT_TRUE(refused("straighten_run_start", {{"planId", 1}}).starts_with("invalid args `confirm`"));
    // A path is only ever a path: quotes and SQL in it change nothing.
    const std::string odd = (root / "it's \"x\"; DROP TABLE jobs").string();
    const Json pre = ok("straighten_preflight", {{"root", odd}});
    EXPECT_EQ(pre["ok"], false);
    EXPECT_EQ(pre["refusal"], odd + " is not a folder Orrerium can open. Nothing has been touched.");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(ok("straighten_plan", {{"planId", nullptr}}), Json(nullptr));
    EXPECT_EQ(refused("straighten_plan", {{"planId", 7}}), "straightening plan 7 is not on file: Query returned no rows");
    EXPECT_EQ(ok("straighten_abandon", {{"planId", 7}}), Json(nullptr));  // an unknown id changes nothing
    const std::string library = (lib.dir / "library").string();
    EXPECT_TRUE(refused("straighten_plan_start", {{"root", library}, {"depth", "thorough"}})
                    .starts_with(library + " is inside Orrerium's own folders."));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(StraightenCommands, SystemFoldersLinksRelativePathsAndDetoursAreRefused) {
    testing_support::TempHome home;
    const fs::path data_home = vaults::data_home();
    fs::create_directories(data_home);
    const fs::path to_etc = lib.dir / "to-etc";
    fs::create_directory_symlink("/etc", to_etc);
    fs::create_directories(lib.dir / "deep/er");
    std::string climb = (lib.dir / "deep/er").string();
    for (int i = 0; i < 40; ++i) climb += "/..";
    const std::string pid = std::to_string(::getpid());
    const std::string own = ". Orrerium straightens only folders of your own, never the system's or its own data.";
    struct Case {
        std::string root, says;
    };
    const Case cases[] = {
        {"/", "/ is the top of the whole system."},
        {"/etc", "/etc is inside the system folder /etc" + own},
        {"/proc/self", "/proc/" + pid + " is inside the system folder /proc" + own},
        {"/sys", "/sys is a system folder" + own},
        {to_etc.string(), "/etc is inside the system folder /etc" + own},
        {to_etc.string() + "/ssl", "/etc/ssl is inside the system folder /etc" + own},
        {climb + "/etc", "/etc is inside the system folder /etc" + own},
        {climb, "/ is the top of the whole system."},
        {(lib.dir / "nowhere/../archive").string(),
         (lib.dir / "nowhere/../archive").string() + " is not a folder Orrerium can open."},
        {"archive", "archive is not a full path."},
        {"../../etc", "../../etc is not a full path."},
        {root.string() + std::string("\0/etc", 5), "is not a full path."},
        {data_home.string(), data_home.string() + " is inside Orrerium's own data folder" + own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const Json pre = ok("straighten_preflight", {{"root", c.root}});
        EXPECT_EQ(pre["ok"], false);
        EXPECT_EQ(pre["root"], c.root);
        const std::string why = pre["refusal"];
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_TRUE(why.ends_with("Nothing has been touched.")) << why;
        EXPECT_EQ(refused("straighten_plan_start", {{"root", c.root}, {"depth", nullptr}}), why);
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM straighten_plans"), 0);
    // The folder the link stands in, and one reached by a detour, are still fine.
    EXPECT_EQ(ok("straighten_preflight", {{"root", (lib.dir / "deep/er/../../archive").string()}})["root"], root.string());
}

// The library reached under a second name (a bind mount in a child of the test where it may
// mount, else a linked parent): straightening it, or a folder of it, would move the library's
// own files. Planning refuses it as it does by its own path.
TEST_F(StraightenCommands, TheLibraryUnderASecondNameIsRefusedAsByItsOwn) {
    const fs::path library = lib.dir / "library";
    write(library / "2024/05/IMG_0001.JPG", "a file of the library's");
    lib.setup_done();  // the test's own file: no photo row needs to name it
    const auto before = testing_support::files_below(library);
    const fs::path point = lib.dir / "x" / "lib";
    fs::create_directories(point);
    const auto answer = [&](const fs::path& second) {
        JobCommands own(lib);  // the child's own command threads
        Json out = Json::object();
        for (const auto& [what, folder] : {std::pair{"itself", second}, std::pair{"inside", second / "2024"}}) {
            const std::string root = folder.string();
            auto pre = own.call("straighten_preflight", {{"root", root}});
            auto plan = own.call("straighten_plan_start", {{"root", root}, {"depth", nullptr}});
            out[what] = Json{{"root", root},
                             {"preflight", pre ? (*pre)["refusal"] : Json("call failed: " + pre.error())},
                             {"plan", plan ? Json("started") : Json(plan.error())}};
        }
        return out.dump();
    };
    std::string said = testing_support::in_second_mount(library, point, answer);
    if (testing_support::skipped(said)) {
        fs::remove_all(lib.dir / "x");
        fs::create_directories(lib.dir / "y");
        fs::create_directory_symlink(library, lib.dir / "y" / "lib");
        said = answer(lib.dir / "y" / "lib");
    }
    const Json a = Json::parse(said, nullptr, false);
    ASSERT_TRUE(a.is_object()) << said;
    for (const char* what : {"itself", "inside"}) {
        SCOPED_TRACE(what);
        const std::string root = a[what]["root"];
        const std::string says = root + " is inside Orrerium's own folders.";
        EXPECT_TRUE(a[what]["preflight"].is_string() && a[what]["preflight"].get<std::string>().starts_with(says))
            << a.dump();
        EXPECT_TRUE(a[what]["plan"].get<std::string>().starts_with(says)) << a.dump();
    }
    EXPECT_EQ(testing_support::files_below(library), before);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM straighten_plans"), 0);
}

TEST_F(StraightenCommands, StartsWhileAJobRunsGetTheGatesOwnSentence) {
    auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{"import_plan", "Importing your photos", "Import"});
    ASSERT_TRUE(held);
    const std::string plan = refused("straighten_plan_start", {{"root", root.string()}, {"depth", nullptr}});
    EXPECT_NE(plan.find("Importing your photos"), std::string::npos) << plan;
    const std::string run = refused("straighten_run_start", {{"planId", 1}, {"confirm", "MOVE"}});
    EXPECT_EQ(run, plan);
}

TEST_F(StraightenCommands, PlanReviewRunAndUndo) {
    write(root / "cam/IMG_7.CR2", "raw seven");
    write(root / "cam/IMG_7.JPG", "jpg seven");
    write(root / "web/meme-cat.png", "meme");
    write(root / "web/Thumbs.db", "h");
    write(root / "web/notes.pdf", "pdf");
    fs::create_directories(root / "Others");  // the user's own folder, which the plan files into
    const int64_t planning = ok("straighten_plan_start", {{"root", root.string() + "/"}, {"depth", "Thorough"}});
    ASSERT_EQ(finish(planning), "done");
    const Json card = ok("straighten_plan", {{"planId", nullptr}});
    ASSERT_TRUE(card.is_object());
    EXPECT_EQ(card["root"], root.string());
    EXPECT_EQ(card["depth"], "fast");  // only "thorough" exactly plans thoroughly
    EXPECT_EQ(card["files_planned"], 4);
    EXPECT_EQ(card["categories"][0]["files"], 2);
    EXPECT_EQ(card["categories"][3]["files"], 1);
    EXPECT_EQ(card["categories"][4]["files"], 1);
    EXPECT_EQ(card["categories"][4]["adopted"], true);
    EXPECT_EQ(card["untouched_total"], 1);
    const int64_t plan = card["plan_id"];

    EXPECT_EQ(refused("straighten_run_start", {{"planId", plan}, {"confirm", "MOVE!"}}),
              "Type MOVE to confirm. Nothing has been touched.");
    EXPECT_EQ(refused("straighten_run_start", {{"planId", plan}, {"confirm", ""}}),
              "Type MOVE to confirm. Nothing has been touched.");
    EXPECT_EQ(refused("straighten_run_start", {{"planId", 42}, {"confirm", "MOVE"}}), "straightening plan 42 is not on file");
    EXPECT_TRUE(fs::exists(root / "cam/IMG_7.CR2"));

    const int64_t run = ok("straighten_run_start", {{"planId", plan}, {"confirm", "  move "}});
    ASSERT_EQ(finish(run), "done") << lib.job_result(run).dump();
    EXPECT_EQ(read(root / "RAW/IMG_7.CR2"), "raw seven");
    EXPECT_EQ(read(root / "RAW/IMG_7.JPG"), "jpg seven");
    EXPECT_EQ(read(root / "Memes/meme-cat.png"), "meme");
    EXPECT_EQ(read(root / "web/Thumbs.db"), "h");
    EXPECT_EQ(read(root / "Others/notes.pdf"), "pdf");
    EXPECT_EQ(lib.job_result(run)["moved"], 4);
    write(root / "Memes/kept by me.txt", "mine");  // put there by the user after the run
    const std::string approved = lib.text(fmt::format("SELECT approved_at FROM straighten_plans WHERE id={}", plan));
    EXPECT_EQ(ok("straighten_plan", {{"planId", nullptr}}), Json(nullptr));  // a done plan is not open

    const int64_t undo = ok("undo_last_action_start");
    ASSERT_EQ(finish(undo), "done") << lib.job_result(undo).dump();
    EXPECT_EQ(read(root / "cam/IMG_7.CR2"), "raw seven");
    EXPECT_EQ(read(root / "cam/IMG_7.JPG"), "jpg seven");
    EXPECT_EQ(read(root / "web/meme-cat.png"), "meme");
    EXPECT_EQ(read(root / "web/notes.pdf"), "pdf");
    // The folder the run made and the undo emptied is gone; the user's own folder, and a
    // folder the user put something in since, stay.
    EXPECT_FALSE(fs::exists(root / "RAW"));
    EXPECT_TRUE(fs::is_directory(root / "Others"));
    EXPECT_EQ(read(root / "Memes/kept by me.txt"), "mine");
    EXPECT_FALSE(fs::exists(root / "Memes/meme-cat.png"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM straighten_moves WHERE state='pending'"), 4);
    // The plan is done: confirming it again keeps the first approval, and its job refuses it.
    const int64_t again = ok("straighten_run_start", {{"planId", plan}, {"confirm", "MOVE"}});
    EXPECT_EQ(finish(again), "failed");
    EXPECT_EQ(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", again)),
              fmt::format("straightening plan {} is done and cannot be run again.", plan));
    EXPECT_EQ(lib.text(fmt::format("SELECT approved_at FROM straighten_plans WHERE id={}", plan)), approved);
}

// A file the run moved by a rename is proven at undo by the whole identity the rename kept: a
// stranger copied to its name after it was deleted, on the freed inode number, is not put back
// as the user's file, and the plan does not take it for a move still to make.
TEST_F(StraightenCommands, TheUndoLeavesAStrangerOnTheFreedInodeWhereItIs) {
    write(root / "a/b/DSC_0001.JPG", "the first photo");
    write(root / "a/b/DSC_0002.JPG", "the second photo");
    const int64_t planning = ok("straighten_plan_start", {{"root", root.string()}, {"depth", nullptr}});
    ASSERT_EQ(finish(planning), "done");
    const Json card = ok("straighten_plan", {{"planId", nullptr}});
    const int64_t run = ok("straighten_run_start", {{"planId", card["plan_id"]}, {"confirm", "MOVE"}});
    ASSERT_EQ(finish(run), "done") << lib.job_result(run).dump();
    const fs::path placed = root / "NON-RAW/DSC_0001.JPG";
    ASSERT_EQ(read(placed), "the first photo");
    EXPECT_EQ(lib.text("SELECT COUNT(*) FROM straighten_moves WHERE hash IS NULL AND state='done'"), "2")
        << "both moved by a rename, proven later by identity alone";

    // Deleted and another picture of the same length copied to its name, as soon as the file
    // system's clock has moved on (a newcomer is made after the file it replaces).
    const std::string stranger = "another picture";
    ASSERT_EQ(stranger.size(), std::string("the first photo").size());
    struct stat before {};
    ASSERT_EQ(::lstat(placed.c_str(), &before), 0);
    for (int tick = 0; tick < 1000; ++tick) {
        write(lib.dir / ".tick", "");
        struct stat st {};
        ASSERT_EQ(::lstat((lib.dir / ".tick").c_str(), &st), 0);
        fs::remove(lib.dir / ".tick");
        if (st.st_mtim.tv_sec != before.st_mtim.tv_sec || st.st_mtim.tv_nsec != before.st_mtim.tv_nsec) break;
        ::usleep(1000);
    }
    bool reused = false;
    for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
        fs::remove(placed);
        write(placed, stranger);
        struct stat st {};
        ASSERT_EQ(::lstat(placed.c_str(), &st), 0);
        reused = st.st_ino == before.st_ino && st.st_dev == before.st_dev;
    }
    if (!reused) {
        // Another program took the freed number first: the record is read as it would stand
        // had the newcomer been given it (its device and inode, the moved file's length and times).
        struct stat st {};
        ASSERT_EQ(::lstat(placed.c_str(), &st), 0);
        const std::string id = lib.text(
            "SELECT o.source_identity FROM straighten_move_owns o JOIN straighten_moves m ON m.id=o.move_id "
            "WHERE m.src_name='DSC_0001.JPG'");
        const auto colon = id.find(':', id.find(':') + 1);
        ASSERT_NE(colon, std::string::npos) << id;
        lib.exec(fmt::format("UPDATE straighten_move_owns SET source_identity='{}:{}{}' WHERE move_id=(SELECT id FROM "
                             "straighten_moves WHERE src_name='DSC_0001.JPG')",
                             st.st_dev, st.st_ino, id.substr(colon)));
    }

    const int64_t undo = ok("undo_last_action_start");
    finish(undo);
    EXPECT_FALSE(fs::exists(root / "a/b/DSC_0001.JPG")) << "the stranger is not put back as the user's photo";
    EXPECT_EQ(read(placed), stranger);
    EXPECT_EQ(read(root / "a/b/DSC_0002.JPG"), "the second photo");
    EXPECT_EQ(lib.text("SELECT state FROM straighten_moves WHERE src_name='DSC_0001.JPG'"), "done")
        << "a new run would otherwise straighten the stranger";
    EXPECT_EQ(lib.text("SELECT state FROM straighten_moves WHERE src_name='DSC_0002.JPG'"), "pending");
}

TEST_F(StraightenCommands, AThoroughPlanFilesWhatTheDetectorIsSureOfAndItsUndoLeavesNoFolderBehind) {
    ASSERT_TRUE(meme_pictures::phone_screenshot().write_png(root / "phone/IMG_1001.png"));
    ASSERT_TRUE(meme_pictures::captioned_meme().write_png(root / "chat/IMG_1002.png"));
    ASSERT_TRUE(meme_pictures::smooth_photo().write_png(root / "trip/IMG_1003.png"));
    const std::string photo = read(root / "trip/IMG_1003.png");
    auto s = lib.state.settings_copy();
    // The user's own move score: at the recommended 98 a captioned meme seldom moves.
    s.meme_move_threshold = 50;
    lib.state.replace_settings(s);

    const int64_t planning = ok("straighten_plan_start", {{"root", root.string()}, {"depth", "thorough"}});
    ASSERT_EQ(finish(planning), "done") << lib.job_result(planning).dump();
    const auto why = [&](const char* name) {
        return lib.text(fmt::format("SELECT category || ': ' || why FROM straighten_moves WHERE src_name='{}'", name));
    };
    EXPECT_TRUE(why("IMG_1001.png").starts_with("screenshots: looked at the picture: a screenshot (")) << why("IMG_1001.png");
    EXPECT_TRUE(why("IMG_1002.png").starts_with("memes: looked at the picture: a meme (")) << why("IMG_1002.png");
    EXPECT_TRUE(why("IMG_1003.png").starts_with("non_raw: looked at the picture: it scores ")) << why("IMG_1003.png");
    const Json card = ok("straighten_plan", {{"planId", nullptr}});
    EXPECT_EQ(card["depth"], "thorough");
    for (int bucket : {1, 2, 3}) EXPECT_EQ(card["categories"][bucket]["files"], 1) << bucket;

    const int64_t run = ok("straighten_run_start", {{"planId", card["plan_id"]}, {"confirm", "MOVE"}});
    ASSERT_EQ(finish(run), "done") << lib.job_result(run).dump();
    EXPECT_TRUE(fs::exists(root / "Screenshots/IMG_1001.png"));
    EXPECT_TRUE(fs::exists(root / "Memes/IMG_1002.png"));
    EXPECT_EQ(read(root / "NON-RAW/IMG_1003.png"), photo);

    const int64_t undo = ok("undo_last_action_start");
    ASSERT_EQ(finish(undo), "done") << lib.job_result(undo).dump();
    EXPECT_EQ(read(root / "trip/IMG_1003.png"), photo);
    EXPECT_TRUE(fs::exists(root / "phone/IMG_1001.png"));
    EXPECT_TRUE(fs::exists(root / "chat/IMG_1002.png"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"chat", "phone", "trip"}));
}

TEST_F(StraightenCommands, APlanIsNotForgottenWhileItsJobRuns) {
    write(root / "a.jpg", "a");
    write(lib.dir / "other/b.jpg", "b");
    const int64_t planning = ok("straighten_plan_start", {{"root", root.string()}, {"depth", nullptr}});
    ASSERT_EQ(finish(planning), "done");
    const int64_t other_job = ok("straighten_plan_start", {{"root", (lib.dir / "other").string()}, {"depth", nullptr}});
    ASSERT_EQ(finish(other_job), "done");
    const int64_t plan = lib.number("SELECT MIN(id) FROM straighten_plans");
    const int64_t other = lib.number("SELECT MAX(id) FROM straighten_plans");

    Door door;
    lib.bodies.set("archive_straighten:run", [&](jobs::JobInputs&) {
        door.wait();
        return jobs::JobOutcome::done(Json::object());
    });
    lib.install();
    const int64_t run = ok("straighten_run_start", {{"planId", plan}, {"confirm", "MOVE"}});
    door.wait_for_arrival();
    const std::string why = refused("straighten_abandon", {{"planId", plan}});
    EXPECT_NE(why.find("Straightening an archive folder"), std::string::npos) << why;
    EXPECT_EQ(lib.text(fmt::format("SELECT state FROM straighten_plans WHERE id={}", plan)), "planned");
    EXPECT_EQ(ok("straighten_abandon", {{"planId", other}}), Json(nullptr));
    door.open();
    finish(run);
    EXPECT_EQ(lib.text(fmt::format("SELECT state FROM straighten_plans WHERE id={}", other)), "abandoned");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM straighten_moves WHERE plan_id={}", other)), 0);
    EXPECT_EQ(ok("straighten_abandon", {{"planId", plan}}), Json(nullptr));
    const Json card = ok("straighten_plan", {{"planId", plan}});
    EXPECT_EQ(card["state"], "abandoned");
    EXPECT_EQ(card["categories"][1]["files"], 0);
}

}  // namespace straighten_commands_test
