// Auto-trust through the dispatcher: the dry run's counts and reasons over the whole library
// or one category, the typed word, and the job that files what the dry run promised in one
// batch Undo puts back, resumes after its checkpoint, and fails only when nothing could move.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jobs/executor.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "steward/steward_adapter.h"
#include "support/sorting_library.h"

namespace sorting_autotrust_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::SortPhoto;

// Used as a key into reasons_of(), so it has to match the answer's text exactly. A mismatch would
// read as a count of 0, since the map's operator[] adds missing keys.
constexpr const char* kDifferent = "would be filed into a different folder than the one you selected";

// The settings used here put the floor at 98 - 10 = 88. A score of 99 goes to the folder its tag
// names, 90 and 88 go to Unsure, and 87 stays where it is. The tests send commands through the
// dispatcher and then read the answer, the catalog and the disk.
class Autotrust : public testing_support::SortingLibrary {
  protected:
    void SetUp() override {
        SortingLibrary::SetUp();
        set([](settings::Settings& s) {
            s.meme_move_threshold = 98;
            s.unsure_band = 10;
        });
    }
    // Some tests install a body that pauses the run at once. The registration is not part of the
    // fixture and outlives it, so without this the next test's run would pause too.
    void TearDown() override { jobs::install_program_body("meme_rescan:autotrust", &meme::run_autotrust_job); }

    // Ids of the four photos a run over the whole library files. The other nine are left alone, so
    // the tests need no ids for them.
    struct Library {
        int64_t meme, shot, unsure, at_floor;
    };
    // One photo for each way a photo can end.
    Library every_case() {
        // Thirteen photos: four to file and nine left, each for a different reason. The order of
        // adding matters, because the resume test uses a photo's id as the checkpoint and expects
        // the photos added earlier to lie at or before it.
        Library l;
        l.meme = add({.rel = "2019/a.png", .score = 99, .reasons = "no_exif,#meme"});
        l.shot = add({.rel = "2019/b.png", .score = 99, .reasons = "no_exif,#screenshot"});
        l.unsure = add({.rel = "2019/c.png", .score = 90});
        l.at_floor = add({.rel = "2019/d.png", .score = 88});
        // One point under the floor of 88, paired with d.png exactly on it, so the two together
        // pin the floor as inclusive.
        add({.rel = "2019/e.png", .score = 87});
        // The score of 99 would clear the threshold, so what keeps this one out has to be that it
        // is a video.
        add({.rel = "2019/f.mp4", .score = 99, .video = true});
        add({.rel = "Memes/g.png", .kind = "memes", .routed = true});
        add({.rel = "2019/h.png", .score = std::nullopt});
        add({.rel = "2019/i.png", .routable = 0});
        add({.rel = "2019/j.png", .verdict = "photo"});
        add({.rel = "2019/k.png", .not_a_meme = 1});
        add({.rel = "2019/l.NEF"});
        add({.rel = "2019/m.png", .reasons = "#boarding_pass"});
        return l;
    }
    Json preflight(const Json& scope) { return ok("meme_autotrust_preflight", Json{{"scope", scope}}); }
    // Turns the list of reasons into a map so that order does not matter in comparisons. A reason
    // listed twice would keep just its last count, which is why the dry run test adds up the raw
    // list instead.
    static std::map<std::string, uint64_t> reasons_of(const Json& p) {
        std::map<std::string, uint64_t> out;
        for (const auto& r : p["left_reasons"]) out[r["reason"]] = r["count"];
        return out;
    }
    static const Json library() { return Json{{"kind", "library"}}; }
    static Json category(const std::string& code) { return Json{{"kind", "category"}, {"code", code}}; }
};

TEST_F(Autotrust, TheDryRunCountsEveryPhotoOnceWithItsReason) {
    every_case();
    const Json p = preflight(library());
    // The expected keys are not in alphabetical order, so this checks the order in which the
    // answer is written as well as the set of fields.
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"library_total", "into", "eligible", "left_alone", "left_reasons", "floor",
                                              "threshold", "band", "confirm_word", "requires_typed_confirm",
                                              "nothing_because"}));
    EXPECT_EQ(p["library_total"], 13);
    EXPECT_EQ(p["into"], (Json{{"memes", 1}, {"screenshots", 1}, {"unsure", 2}}));
    EXPECT_EQ(p["eligible"], 4);
    EXPECT_EQ(p["left_alone"], 9);
    EXPECT_EQ(reasons_of(p), (std::map<std::string, uint64_t>{
                                 {"already filed by an earlier move", 1},
                                 {"videos are never scored for memes", 1},
                                 {"a RAW file is never a meme", 1},
                                 {"you marked this as not a meme", 1},
                                 {"not scanned for memes or screenshots yet", 1},
                                 {"the classifier flagged a false-positive risk here \u2014 it may not be auto-filed", 1},
                                 {"below the confidence floor", 1},
                                 {"you marked this a picture", 1},
                                 {"not one of the folders autotrust files into", 1},
                             }));
    // Each photo must land in exactly one place: 4 eligible plus nine reasons of 1 each make the
    // 13 in the library. A photo counted twice or dropped would break the sum.
    uint64_t accounted = p["eligible"];
    for (const auto& r : p["left_reasons"]) {
        accounted += r["count"].get<uint64_t>();
        // The example is the bare file name, without the 2019 folder.
        if (r["reason"] == "below the confidence floor") EXPECT_EQ(r["example"], "e.png");
    }
    EXPECT_EQ(accounted, p["library_total"]);
    EXPECT_EQ((std::vector<int64_t>{p["floor"], p["threshold"], p["band"]}), (std::vector<int64_t>{88, 98, 10}));
    EXPECT_EQ(p["confirm_word"], "MOVE");
    EXPECT_EQ(p["requires_typed_confirm"], true);
    EXPECT_EQ(p["nothing_because"], "");

    // With one category as the scope, the other three photos that would have been filed (one meme,
    // two unsure) move to the "different folder" reason. The typed word is asked for the whole
    // library but not for a category.
    const Json shots = preflight(category("screenshots"));
    EXPECT_EQ(shots["into"], (Json{{"memes", 0}, {"screenshots", 1}, {"unsure", 0}}));
    EXPECT_EQ(reasons_of(shots)[kDifferent], 3);
    EXPECT_EQ(shots["confirm_word"], "");
    EXPECT_EQ(shots["requires_typed_confirm"], false);

    // An unknown category is not refused. The dry run answers as usual, and the four photos that
    // would otherwise be filed are left with a reason of their own.
    const Json anime = preflight(category("anime"));
    EXPECT_EQ(anime["eligible"], 0);
    EXPECT_EQ(reasons_of(anime)["the requested category was not recognized"], 4);
    EXPECT_EQ(anime["nothing_because"],
              "Nothing in anime clears the confidence floor right now \u2014 Orrerium would leave everything exactly "
              "where it is.");

    // A destination that does not take moves leaves its photos alone.
    exec("UPDATE categories SET disposition='keep' WHERE code='screenshots'");
    // Just b.png is bound for Screenshots, so the count is 1.
    EXPECT_EQ(reasons_of(preflight(library()))["that category is not set to file photos automatically"], 1);
}

TEST_F(Autotrust, AnEmptyLibraryAndTheBoundsOfTheThresholds) {
    Json p = preflight(library());
    EXPECT_EQ(p["library_total"], 0);
    // With nothing left alone the answer must hold an empty array, not null or a missing field.
    EXPECT_EQ(p["left_reasons"], Json::array());
    EXPECT_EQ(p["nothing_because"], "Your library is empty \u2014 there is nothing to file.");
    // A score of 10 is far under the floor of 88, so the library has a photo but nothing to file.
    // That gives a different sentence from the empty library, and it shows the category's label,
    // Memes, not its code.
    add({.rel = "2019/low.png", .score = 10});
    p = preflight(category("memes"));
    EXPECT_EQ(p["nothing_because"],
              "Nothing in Memes clears the confidence floor right now \u2014 Orrerium would leave everything exactly "
              "where it is.");
    EXPECT_EQ(p["left_alone"], p["library_total"]);
    set([](settings::Settings& s) {
        // Both settings are out of range and are pulled in before the floor is worked out: 40
        // rises to 50, 60 drops to 25, and the floor is 50 - 25 = 25. Subtracting the raw values
        // would give a negative floor.
        s.meme_move_threshold = 40;
        s.unsure_band = 60;
    });
    p = preflight(library());
    EXPECT_EQ((std::vector<int64_t>{p["floor"], p["threshold"], p["band"]}), (std::vector<int64_t>{25, 50, 25}));
    set([](settings::Settings& s) {
        // 250 drops to 100 and an unset band counts as 0, so floor and threshold meet at 100 and
        // no range is left for Unsure.
        s.meme_move_threshold = 250;
        s.unsure_band.reset();
    });
    p = preflight(library());
    EXPECT_EQ((std::vector<int64_t>{p["floor"], p["threshold"], p["band"]}), (std::vector<int64_t>{100, 100, 0}));

    // Scopes that cannot be read: a kind in the wrong case, no kind, a category without its code,
    // a bare string, and a code that is not text. The refusal has to name the argument each time.
    for (const Json& bad : {Json{{"kind", "Library"}}, Json{{"code", "memes"}}, Json{{"kind", "category"}}, Json("library"),
                            Json{{"kind", "category"}, {"code", 3}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_TRUE(refused("meme_autotrust_preflight", Json{{"scope", bad}}).starts_with("invalid args `scope`"));
    }
    EXPECT_EQ(refused("meme_autotrust_preflight", Json{{"scope", Json{{"kind", "Library"}}}}),
              "invalid args `scope` for command `meme_autotrust_preflight`: unknown variant `Library`, expected "
              "`library` or `category`");
    set([](settings::Settings& s) { s.library_root.reset(); });
    // The scope is valid here, so the refusal can come just from the missing library folder.
    EXPECT_EQ(refused("meme_autotrust_preflight", Json{{"scope", library()}}), "Set a library folder in Settings first.");
}

TEST_F(Autotrust, TheRunFilesWhatTheDryRunPromisedInOneBatchThatUndoPutsBack) {
    const Library l = every_case();
    // Near misses that must be refused: extra letters, nothing, spaces inside the word, another
    // word. The accepted " move\n" further down shows that case and outer white space are ignored.
    for (const char* word : {"MOVED", "", "M O V E", "DELETE"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(refused("meme_autotrust_start", Json{{"scope", library()}, {"confirm", word}}),
                  "Type MOVE to confirm. Nothing has been touched.");
    }
    // Leaving the word out is an argument error, not the same answer as typing the wrong word.
    EXPECT_TRUE(refused("meme_autotrust_start", Json{{"scope", library()}}).starts_with("invalid args `confirm`"));
    {
        // Holds the exclusive gate as a running import would. The inner block matters: the gate is
        // given up at its end, and the real start below could not get through otherwise.
        auto gate = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(refused("meme_autotrust_start", Json{{"scope", library()}, {"confirm", "MOVE"}}),
                  "An import or background job is running \u2014 pause or finish it first.");
    }
    // The refusals above must not leave a job row behind, or there would be something to resume
    // that was never confirmed.
    EXPECT_EQ(number("SELECT COUNT(*) FROM jobs"), 0);

    std::string state;
    const int64_t job = finished(c.call("meme_autotrust_start", Json{{"scope", library()}, {"confirm", " move\n"}}), &state);
    EXPECT_EQ(state, "done");
    const Json params = Json::parse(text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(params["mode"], "autotrust");
    // The scope is saved with the job because a resumed run reads it from there; the damaged scope
    // test below depends on that.
    EXPECT_EQ(params["scope"], library());
    const Json detail = job_result(job);
    EXPECT_EQ(detail["phase"], "meme_autotrust");
    // The run's left_alone is 0 although the dry run of this library gives 9, so the two numbers
    // are not to be compared.
    EXPECT_EQ((std::vector<int64_t>{detail["memes"], detail["screenshots"], detail["unsure"], detail["left_alone"],
                                    detail["remaining"], detail["batch"]}),
              (std::vector<int64_t>{1, 1, 2, 0, 0, 1}));
    // filing() starts with where the photo is now, its category and where it came from. A photo
    // that was not moved, or was put back, shows its 2019 path and a dash for the other two.
    EXPECT_EQ(filing(l.meme), "Memes/Originals/2019/05 MAY/a.png|memes|2019/a.png|10|0|-");
    EXPECT_EQ(filing(l.shot), "Screenshots/Originals/2019/05 MAY/b.png|screenshots|2019/b.png|10|0|-");
    EXPECT_EQ(filing(l.at_floor), "Unsure/Originals/2019/05 MAY/d.png|unsure|2019/d.png|10|0|-");
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE batch=1"), 4);
    // Moves made by the run must not be recorded as corrections.
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), 0);
    const auto scope = c.host.scope();
    for (const char* folder : {"Memes", "Screenshots", "Unsure"})
        EXPECT_NE(std::find(scope.begin(), scope.end(), lib / folder), scope.end()) << folder;

    // No batch is named, and the undo takes back all four moves of the run just finished.
    EXPECT_EQ(ok("memes_undo_move", Json::object())["moved"], 4);
    EXPECT_EQ(filing(l.meme), "2019/a.png|-|-|00|0|-");
    EXPECT_EQ(read(lib / "2019/c.png"), "pixels");

    // A category scope needs no typed word; one no run files into starts and files nothing.
    fs::remove_all(lib / "Screenshots");
    const int64_t anime = finished(c.call("meme_autotrust_start", Json{{"scope", category("anime")}, {"confirm", ""}}));
    EXPECT_EQ(job_result(anime)["memes"], 0);
    // The folder was removed before this run, so finding it here would mean that a run with
    // nothing to file still makes its destinations.
    EXPECT_FALSE(fs::exists(lib / "Screenshots"));
    // The word is "no" and the run starts anyway, since a category scope does not check it.
    const int64_t shots = finished(c.call("meme_autotrust_start", Json{{"scope", category("screenshots")}, {"confirm", "no"}}));
    EXPECT_EQ(job_result(shots)["screenshots"], 1);
    // Every run keeps a number of its own from its start, the one that filed nothing too.
    EXPECT_EQ(job_result(shots)["batch"], 3);
    EXPECT_EQ(filing(l.meme), "2019/a.png|-|-|00|0|-");
}

// The memes folder set on a drive that is unplugged now (the folder gone, the drive's mount point
// left empty): neither the start nor the run makes it again on the system disk, and the meme stays
// where it is, while the other kinds are filed as ever.
TEST_F(Autotrust, AMemesFolderWhoseDriveIsAwayIsNotMadeAgain) {
    // An existing, empty folder plays the mount point, and the Memes folder set below it does not
    // exist. Creating the missing path would succeed here, so the test can tell whether anything
    // tried.
    const fs::path drive = home.base() / "media/usb";
    fs::create_directories(drive);
    set([&](settings::Settings& s) { s.memes_dir = (drive / "Memes").string(); });
    const Library l = every_case();
    std::string state;
    const int64_t job = finished(c.call("meme_autotrust_start", Json{{"scope", library()}, {"confirm", "MOVE"}}), &state);
    // One photo that cannot be filed does not fail the run as long as others could be.
    EXPECT_EQ(state, "done");
    EXPECT_TRUE(fs::is_empty(drive));
    EXPECT_EQ(job_result(job)["memes"], 0);
    EXPECT_EQ(filing(l.meme), "2019/a.png|-|-|00|0|-");
    EXPECT_EQ(filing(l.shot), "Screenshots/Originals/2019/05 MAY/b.png|screenshots|2019/b.png|10|0|-");
}

TEST_F(Autotrust, AResumedRunStartsAfterItsCheckpointWithABatchOfItsOwn) {
    const Library l = every_case();
    // The first run is paused before its first chunk.
    jobs::install_program_body("meme_rescan:autotrust", [](jobs::JobInputs& in) {
        // The flag is set before the real body starts, so the run stops at its first look at it,
        // with its job row written and no photo moved.
        in.pause = core::make_flag(true);
        return meme::run_autotrust_job(in);
    });
    std::string state;
    const int64_t job = finished(c.call("meme_autotrust_start", Json{{"scope", library()}, {"confirm", "MOVE"}}), &state);
    ASSERT_EQ(state, "paused");
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 0);

    // As if the run had filed its chunks up to the third photo.
    exec(fmt::format("UPDATE jobs SET checkpoint={} WHERE id={}", l.unsure, job));
    // The real body has to be back before the resume, or the resumed run would be paused again.
    jobs::install_program_body("meme_rescan:autotrust", &meme::run_autotrust_job);
    ASSERT_TRUE(jobs::resume_job(c.state, job));
    // The resumed run works in the background and holds the gate until it ends, so the job row is
    // read after the gate is free.
    testing_support::wait_gate_free(c.state);
    EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "done");
    const Json detail = job_result(job);
    // The checkpoint is the id of c.png, and the run goes on strictly after it. The meme, the
    // screenshot and c.png itself are skipped, which leaves d.png as the single unsure photo.
    EXPECT_EQ((std::vector<int64_t>{detail["memes"], detail["screenshots"], detail["unsure"]}),
              (std::vector<int64_t>{0, 0, 1}));
    EXPECT_EQ(filing(l.meme), "2019/a.png|-|-|00|0|-");
    EXPECT_EQ(filing(l.at_floor), "Unsure/Originals/2019/05 MAY/d.png|unsure|2019/d.png|10|0|-");
    // The checkpoint ends on the last photo that was filed, not on the last one in the library,
    // m.png.
    EXPECT_EQ(number(fmt::format("SELECT checkpoint FROM jobs WHERE id={}", job)), l.at_floor);
}

// A run cut off (a kill) after it filed its first two photos and before its first checkpoint,
// then resumed: the resumed run files the rest under the batch the run kept, so the run's answer
// counts all it filed and the undo of that batch puts every photo back, not only the ones filed
// after the resume.
TEST_F(Autotrust, ARunCutOffAndResumedFilesUnderOneBatchThatUndoPutsWhollyBack) {
    const Library l = every_case();
    // A move already on record under batch 7 makes the next free number 8, so the value checked
    // below cannot be a default or a fixed 1.
    exec("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel) VALUES (7, 'route', 999, 'x', 'y')");
    jobs::install_program_body("meme_rescan:autotrust", [](jobs::JobInputs& in) {
        in.pause = core::make_flag(true);
        return meme::run_autotrust_job(in);
    });
    std::string state;
    const int64_t job = finished(c.call("meme_autotrust_start", Json{{"scope", library()}, {"confirm", "MOVE"}}), &state);
    ASSERT_EQ(state, "paused");
    // The batch number is in the job's saved parameters before any photo moves. That is what lets
    // a resumed run carry on under the same number.
    const int64_t kept = Json::parse(text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job))).value("batch", 0);
    EXPECT_EQ(kept, 8);
    // What the run filed before the kill, under its batch, with no checkpoint written yet.
    before_act();
    {
        // The connection lives in this block so that it is closed before the run is resumed.
        auto conn = catalog();
        const auto s = c.state.settings_copy();
        const auto learning = steward_adapter::learning_state(conn);
        for (const int64_t id : {l.meme, l.shot}) {
            // Files the two photos the way the run would, with its batch and the threshold of 98,
            // but leaves the job's checkpoint alone. The result has three outcomes: an error,
            // false for a photo left alone, and true for one that moved.
            auto moved = organize::route_photo(conn, lib, s, kept, id, 98, *learning);
            ASSERT_TRUE(moved && *moved) << (moved ? "left alone" : moved.error());
        }
    }
    // The row for batch 7 has done its work. Left in place, it would count as a move outside the
    // kept batch and as one not reversed in the checks below.
    exec("DELETE FROM meme_moves WHERE photo_id=999");

    jobs::install_program_body("meme_rescan:autotrust", &meme::run_autotrust_job);
    ASSERT_TRUE(jobs::resume_job(c.state, job));
    testing_support::wait_gate_free(c.state);
    EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "done");
    const Json detail = job_result(job);
    // The meme and the screenshot were filed before the resume and still count, so the totals
    // cover the whole batch and not just what the resumed run moved itself.
    EXPECT_EQ((std::vector<int64_t>{detail["memes"], detail["screenshots"], detail["unsure"], detail["batch"]}),
              (std::vector<int64_t>{1, 1, 2, kept}));
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM meme_moves WHERE batch={}", kept)), 4);
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM meme_moves WHERE batch<>{}", kept)), 0);

    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", kept}})["moved"], 4);
    EXPECT_EQ(filing(l.meme), "2019/a.png|-|-|00|0|-");
    EXPECT_EQ(filing(l.shot), "2019/b.png|-|-|00|0|-");
    EXPECT_EQ(filing(l.unsure), "2019/c.png|-|-|00|0|-");
    EXPECT_EQ(filing(l.at_floor), "2019/d.png|-|-|00|0|-");
    // An undo keeps the move rows and marks them with reversed_at, so a row without it is a move
    // still in force.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves WHERE reversed_at IS NULL"), 0);
}

TEST_F(Autotrust, ARunWhoseSavedScopeIsMissingOrUnreadableFilesNothing) {
    const Library l = every_case();
    // Each pair holds an SQL expression that damages the saved parameters and the reason the error
    // must then give: scope gone, unknown kind, not an object at all.
    const std::pair<const char*, const char*> cases[] = {
        {"json_remove(params_json, '$.scope')", "its saved scope is missing"},
        {"json_set(params_json, '$.scope', json('{\"kind\":\"folder\"}'))",
         "its saved scope cannot be read: unknown variant `folder`, expected `library` or `category`"},
        {"json_set(params_json, '$.scope', 7)",
         "its saved scope cannot be read: invalid type: integer `7`, expected internally tagged enum AutotrustScope"},
    };
    // The cases share one library. That works because a failed run moves nothing, so the count of
    // moves has to be 0 after each.
    for (const auto& [change, why] : cases) {
        SCOPED_TRACE(change);
        // A run started for one category is paused at once, its saved scope damaged, then resumed.
        jobs::install_program_body("meme_rescan:autotrust", [](jobs::JobInputs& in) {
            in.pause = core::make_flag(true);
            return meme::run_autotrust_job(in);
        });
        std::string state;
        const int64_t job =
            finished(c.call("meme_autotrust_start", Json{{"scope", category("unsure")}, {"confirm", ""}}), &state);
        ASSERT_EQ(state, "paused");
        exec(fmt::format("UPDATE jobs SET params_json = {} WHERE id={}", change, job));
        jobs::install_program_body("meme_rescan:autotrust", &meme::run_autotrust_job);
        ASSERT_TRUE(jobs::resume_job(c.state, job));
        testing_support::wait_gate_free(c.state);
        EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "failed");
        EXPECT_EQ(text(fmt::format("SELECT error FROM jobs WHERE id={}", job)),
                  std::string("Orrerium could not tell which photos this run was started for (") + why +
                      "), so it filed nothing. Start it again from the Sorting page.");
        EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 0);
        // The run was started for unsure photos only. If a damaged scope were read as the whole
        // library, the meme would be filed, and this line would show it.
        EXPECT_EQ(filing(l.meme), "2019/a.png|-|-|00|0|-");
    }
}

TEST_F(Autotrust, ARunInWhichEveryPhotoFailsSaysNothingCouldBeDone) {
    // Rows in the catalog with no file on disk: both photos are eligible, and both fail when the
    // run comes to move them.
    add({.rel = "2019/gone1.png", .bytes = std::nullopt});
    add({.rel = "2019/gone2.png", .bytes = std::nullopt});
    // Under the floor, so the run does not try it. The error therefore speaks of 2 photos and not
    // 3.
    add({.rel = "2019/low.png", .score = 10});
    std::string state;
    const int64_t job = finished(c.call("meme_autotrust_start", Json{{"scope", library()}, {"confirm", "MOVE"}}), &state);
    EXPECT_EQ(state, "failed");
    EXPECT_EQ(text(fmt::format("SELECT error FROM jobs WHERE id={}", job)),
              "Nothing could be done: all 2 photos failed. Nothing was lost \u2014 see the details below for why, fix "
              "it, and press Resume.");
    EXPECT_EQ(job_result(job)["errors"],
              (Json{"gone1.png: not on disk \u2014 left alone", "gone2.png: not on disk \u2014 left alone"}));
}

}  // namespace sorting_autotrust_test
