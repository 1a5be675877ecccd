// The automatic rotation correction through the real job runner, started as the page starts
// it: seeded upright-position votes decide which photos turn, which are marked for a look and
// which are left alone; a hand turn is never overridden, a second run changes nothing, and a
// run in which every photo fails ends failed with the sentence that says nothing was lost.
#include <gtest/gtest.h>

#include <fstream>

#include "support/library_consistency.h"

#include "rotation/rotation.h"
#include "imaging/pictures.h"
#include "support/job_fixture.h"
#include "support/photo_fixtures.h"
#include "settings/settings.h"

namespace rotation_correct_rotation_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::JobCommands;
using testing_support::JobLibrary;

struct RotationLibrary : JobLibrary {
    fs::path root = dir / "library";
    RotationLibrary() {
        rotation::install_correct_rotation_body();
        bodies = jobs::program_kind_table();
        install();
    }
    void add(int64_t id, const std::string& name, int orientation = 1, bool video = false) {
        fs::create_directories(root / "2024");
        if (name.ends_with(".jpg")) photo_fixtures::card_jpeg(root / "2024" / name, 32, 24, {static_cast<uint16_t>(orientation), {}});
        else picture_files::write_file(root / "2024" / name, picture_files::jpeg_bytes(8, 8));
        exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video, orientation) "
            "VALUES ({0}, '{0:02x}{1}', 1, '2024-01-01 00:00:00', 2024, 1, '2024/{2}', '{2}', {3}, {4})",
            id, std::string(62, 'b'), name, video ? 1 : 0, orientation));
        // The row describes the file written for it: the guard proves it before a note goes in.
        auto c = catalog();
        std::ifstream in(root / "2024" / name, std::ios::binary);
        testing_support::describe_file(c, id, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    void vote(int64_t id, const std::string& turn, double confidence, const std::string& when = "2024-01-01 00:00:00") {
        exec(fmt::format("INSERT INTO photo_orientation(photo_id, suggested_rotation, confidence, voted_at) "
                         "VALUES ({}, '{}', {}, '{}')",
                         id, turn, confidence, when));
    }
    int64_t orientation(int64_t id) { return number(fmt::format("SELECT orientation FROM photos WHERE id={}", id)); }
    std::string file_text(int64_t id) {
        auto c = catalog();
        auto rel = c.query_text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id));
        std::ifstream in(root / (rel && *rel ? **rel : std::string()), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string row(int64_t id) {
        auto c = catalog();
        auto v = c.query_text(fmt::format(
            "SELECT quote(applied_orientation)||'|'||set_by||'|'||unconfirmed FROM photo_rotation WHERE photo_id={}", id));
        return v && *v ? **v : "(no row)";
    }
    int64_t run(JobCommands& page) {
        auto started = page.call("correct_rotation_start");
        EXPECT_TRUE(started) << (started ? "" : started.error());
        wait_gate_free();
        return started ? started->get<int64_t>() : -1;
    }
};

TEST(CorrectRotationJob, VotesTurnMarkOrLeaveEachPhotoAndHandTurnsAreNeverTouched) {
    RotationLibrary lib;
    JobCommands page(lib);
    lib.add(1, "sure.jpg");
    lib.vote(1, "cw90", 0.35);  // exactly the threshold: turned
    lib.add(2, "unsure.jpg");
    lib.vote(2, "cw90", 0.34);  // just below: marked for a look
    lib.add(3, "upside.jpg");
    lib.vote(3, "cw180", 0.9);
    lib.add(4, "fine.jpg");
    lib.vote(4, "none", 0.99);
    lib.add(5, "text.jpg");  // no vote, but text: marked
    lib.exec("INSERT INTO photo_text(photo_id, text, word_count) VALUES (5, 'EXIT', 1)");
    lib.add(6, "plain.jpg");  // neither: left alone
    lib.add(7, "mine.jpg");   // turned by hand: not even counted
    {
        auto c = lib.catalog();
        ASSERT_TRUE(rotation::turn_photo(c, lib.root, lib.state.settings_copy(), 7, rotation::Turn::Left, "you"));
    }
    lib.vote(7, "cw90", 0.99, "2999-01-01 00:00:00");
    lib.add(8, "clip.mov", 1, true);  // videos are never checked
    lib.vote(8, "cw90", 0.99);
    // Turned automatically earlier (1 → 6, vote older than the turn), then put back to 6 → …
    // by something else: the standing automatic turn brings it back with a left turn.
    lib.add(9, "moved.jpg", 6);
    lib.exec("INSERT INTO photo_rotation(photo_id, previous_orientation, applied_orientation, set_by, changed_at) "
             "VALUES (9, 6, 1, 'auto', '2024-06-01 00:00:00')");
    lib.vote(9, "cw270", 0.9, "2024-05-01 00:00:00");

    const int64_t job = lib.run(page);
    EXPECT_EQ(lib.job_state(job), "done");
    // The runner keeps a finished job's record with its keys sorted; the values are compared.
    EXPECT_EQ(nlohmann::json::parse(lib.job_result(job).dump()), nlohmann::json::parse(R"({"phase":"correct_rotation","done":7,"total":7,"corrected":3,"left_as_is":2,)"
                                      R"("unconfirmed":2,"failed":0,"errors":[]})"));
    EXPECT_EQ(lib.orientation(1), 6);
    EXPECT_EQ(lib.row(1), "6|auto|0");
    EXPECT_EQ(lib.orientation(2), 1);
    EXPECT_EQ(lib.row(2), "NULL||1");
    EXPECT_EQ(lib.orientation(3), 3);
    EXPECT_EQ(lib.row(4), "(no row)");
    EXPECT_EQ(lib.row(5), "NULL||1");
    EXPECT_EQ(lib.row(6), "(no row)");
    EXPECT_EQ(lib.orientation(7), 8);
    EXPECT_EQ(lib.row(7), "8|you|0");
    EXPECT_EQ(lib.orientation(9), 1);
    EXPECT_EQ(lib.row(9), "1|auto|0");
    EXPECT_EQ(lib.number(fmt::format("SELECT checkpoint FROM jobs WHERE id={}", job)), 9);
    auto events = lib.host.payloads("job_progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["detail"]["phase"], "preparing");

    // A second run over the unchanged library turns nothing more.
    const int64_t again = lib.run(page);
    EXPECT_EQ(lib.job_state(again), "done");
    const Json second = lib.job_result(again);
    EXPECT_EQ(second["corrected"], 0);
    EXPECT_EQ(second["left_as_is"], 5);
    EXPECT_EQ(second["unconfirmed"], 2);
    EXPECT_EQ(lib.orientation(1), 6);

    // apply_rotation as post-import work asks it: a hand turn is left as it is.
    auto c = lib.catalog();
    EXPECT_EQ(rotation::apply_rotation(c, lib.root, lib.state.settings_copy(), 7).outcome, rotation::Outcome::LeftAsIs);
}

TEST(CorrectRotationJob, ACameraPhotoWithItsOrientationTagIsDecidedByTheCameraUnlessAVoteIsSure) {
    RotationLibrary lib;
    JobCommands page(lib);
    // Camera JPEGs: the camera wrote its model and which way up it was held.
    for (int64_t id = 1; id <= 4; ++id) lib.add(id, fmt::format("IMG_{}.jpg", id), id == 4 ? 6 : 1);
    lib.exec("UPDATE photos SET camera_make='Canon', camera_model='Canon EOS R6'");
    lib.vote(1, "cw90", 0.2);  // a weak vote against the camera
    lib.add(5, "scan.jpg");    // a scan without a camera, the same weak vote: left for the user
    lib.vote(5, "cw90", 0.2);
    lib.exec("INSERT INTO photo_text(photo_id, text, word_count) VALUES (2, 'SALE', 1), (5, 'MENU', 1)");
    lib.vote(3, "cw180", 0.9);  // a sure vote still turns a camera photo
    // Photo 4: no vote, no text, a tag that says turned: left as the camera said.

    const int64_t job = lib.run(page);
    EXPECT_EQ(lib.job_state(job), "done");
    const Json result = lib.job_result(job);
    EXPECT_EQ(result["corrected"], 1);
    EXPECT_EQ(result["left_as_is"], 3);
    EXPECT_EQ(result["unconfirmed"], 1);
    for (int64_t id : {1, 2, 4}) EXPECT_EQ(lib.row(id), "(no row)") << id;
    EXPECT_EQ(lib.row(5), "NULL||1");
    EXPECT_EQ(lib.orientation(3), 3);
    EXPECT_EQ(lib.orientation(4), 6);
}

// The text reader votes on the pixels as the file stores them, before any orientation tag: a
// phone's portrait, stored on its side with the tag that shows it upright, reads best turned a
// quarter right, and is already upright as it is. Each photo ends at the orientation that turns
// its stored pixels by the vote, whatever its tag said before, and one already there is left.
TEST(CorrectRotationJob, AVoteTurnsTheStoredPixelsSoATagThatAlreadyShowsThemUprightStands) {
    struct Case {
        int tag;
        const char* vote;
        int64_t after;
        bool turned;
    };
    const Case cases[] = {
        {6, "cw90", 6, false},   // the phone's portrait: its tag already turns it right
        {3, "cw180", 3, false},  // held upside down, tagged so
        {8, "cw270", 8, false},
        {8, "cw90", 6, true},    // a tag that turns the wrong way is set to the one the vote reads
        {6, "cw270", 8, true},
        {3, "cw90", 6, true},
        {1, "cw180", 3, true},   // no tag: the vote's turn, as ever
    };
    RotationLibrary lib;
    JobCommands page(lib);
    int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        lib.add(id, fmt::format("phone_{}.jpg", id), c.tag);
        lib.vote(id, c.vote, 0.9);
    }
    lib.exec("UPDATE photos SET camera_make='Google', camera_model='Pixel 7'");
    std::vector<std::string> bytes_before;
    for (int64_t i = 1; i <= id; ++i) bytes_before.push_back(lib.file_text(i));

    const int64_t job = lib.run(page);
    EXPECT_EQ(lib.job_state(job), "done");
    id = 0;
    for (const auto& c : cases) {
        ++id;
        SCOPED_TRACE(fmt::format("tag {} with a vote of {}", c.tag, c.vote));
        EXPECT_EQ(lib.orientation(id), c.after);
        if (c.turned) {
            EXPECT_EQ(lib.row(id), fmt::format("{}|auto|0", c.after));
        } else {
            // Nothing was written: neither the file nor a turn that an undo would take back.
            EXPECT_EQ(lib.row(id), "(no row)");
            EXPECT_TRUE(lib.file_text(id) == bytes_before[static_cast<std::size_t>(id - 1)]) << "the file was rewritten";
        }
    }
}

TEST(CorrectRotationJob, ARunWhereEveryPhotoFailsEndsFailedWithItsReasons) {
    RotationLibrary lib;
    JobCommands page(lib);
    lib.add(1, "scan.bmp");
    lib.vote(1, "cw90", 0.9);
    const int64_t job = lib.run(page);
    EXPECT_EQ(lib.job_state(job), "failed");
    EXPECT_EQ(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job)),
              "Nothing could be done: all 1 photos failed. Nothing was lost \u2014 see the details below for why, fix "
              "it, and press Resume.");
    const Json progress = lib.job_result(job);
    EXPECT_EQ(progress["failed"], 1);
    EXPECT_EQ(progress["errors"], Json::array({"Orrerium cannot write an orientation note into a .bmp file, so it "
                                               "will not pretend to turn it."}));
    EXPECT_EQ(lib.row(1), "(no row)");
}

TEST(CorrectRotationJob, AnEmptyLibraryEndsDoneAndOnlyFiveReasonsAreKept) {
    RotationLibrary lib;
    JobCommands page(lib);
    int64_t job = lib.run(page);
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.job_result(job)["total"], 0);
    EXPECT_EQ(lib.job_result(job)["done"], 0);

    for (int64_t id = 1; id <= 7; ++id) {
        lib.add(id, fmt::format("s{}.bmp", id));
        lib.vote(id, "cw90", 0.9);
    }
    lib.add(8, "ok.jpg");
    job = lib.run(page);
    EXPECT_EQ(lib.job_state(job), "done");
    const Json progress = lib.job_result(job);
    EXPECT_EQ(progress["failed"], 7);
    EXPECT_EQ(progress["left_as_is"], 1);
    EXPECT_EQ(progress["errors"].size(), 5u);
    EXPECT_EQ(rotation::correct_rotation_progress(1, 2, 0, 0, 0, 6, {"a", "b", "c", "d", "e", "f"})["errors"].size(), 5u);
}

TEST(CorrectRotationJob, AResumedRunStartsAfterItsCheckpointAndFlagsEndItBetweenPhotos) {
    RotationLibrary lib;
    for (int64_t id = 1; id <= 4; ++id) {
        lib.add(id, fmt::format("p{}.jpg", id));
        lib.vote(id, "cw90", 0.9);
    }
    lib.add(5, "clip.mov", 1, true);
    lib.exec("INSERT INTO jobs(id, kind, state, params_json, checkpoint) VALUES (40, 'correct_rotation', 'paused', '{}', 2)");
    auto conn = lib.catalog();
    const auto settings = lib.state.settings_copy();
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("correct_rotation", 40, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    auto stop = core::make_flag(), pause = core::make_flag();
    const auto table = jobs::program_kind_table();
    auto run = [&](const Json& params) {
        lib.before_act();
        return jobs::execute_with(table, conn, "correct_rotation", lib.root, settings, params, stop, pause, progress);
    };

    // Resumed: done starts at the two photos up to id 2, and only 3 and 4 are turned.
    auto resumed = run(Json{{"job_id", 40}});
    ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
    EXPECT_EQ(resumed.progress["done"], 4);
    EXPECT_EQ(resumed.progress["total"], 4);
    EXPECT_EQ(resumed.progress["corrected"], 2);
    EXPECT_EQ(lib.orientation(2), 1);
    EXPECT_EQ(lib.orientation(3), 6);
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs WHERE id=40"), 4);

    // Without a job id the walk starts at the first photo and no checkpoint is written.
    lib.exec("UPDATE jobs SET checkpoint=0 WHERE id=40");
    auto whole = run(Json::object());
    ASSERT_EQ(whole.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(whole.progress["corrected"], 2);  // 1 and 2 now; 3 and 4 stand as they were turned
    EXPECT_EQ(whole.progress["left_as_is"], 2);
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs WHERE id=40"), 0);

    pause->store(true);
    auto paused = run(Json::object());
    EXPECT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(paused.progress["done"], 0);
    stop->store(true);
    EXPECT_EQ(run(Json::object()).kind, jobs::JobOutcome::Kind::Cancelled);
}

}  // namespace
