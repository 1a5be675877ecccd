// The source-move commands as the page calls them: every refusal before the work gate is
// taken leaves nothing behind; a move and its undo run as untracked jobs with negative ids,
// `job_progress` of their kinds and one final event; a silent run is noticed and, after six
// hours, stopped; a paused run resumes in its row; a crash ends it failed with the gate free.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "jobs/gate.h"
#include "jobs/runner.h"
#include "source_library.h"
#include "sourcemove/commands.h"
#include "support/job_fixture.h"
#include "support/second_mount.h"

namespace sourcemove_commands_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::Door;
using testing_support::JobCommands;
using testing_support::JobLibrary;

// A clock whose waits pass in an instant once it is let go, each still a millisecond of real
// time so that a waiting watchdog does not spin: hours of silence go by in a second or two.
// Until then its time stands still.
class QuickClock final : public jobs::Clock {
  public:
    // Locked because the watchdog's thread reads and advances the time while the test's thread may
    // be calling `go`.
    jobs::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Once going, a wait adds its whole length to the clock but takes about a millisecond: 360
    // waits of one minute make six hours in well under a minute. The lock is released before the
    // real sleep, so `now` and `go` are not held up by it.
    void sleep_for(std::chrono::milliseconds d) override {
        {
            std::lock_guard lock(mutex_);
            if (going_) now_ += d;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // There is no way back: after this the time runs on for as long as anyone waits on the clock.
    void go() {
        std::lock_guard lock(mutex_);
        going_ = true;
    }

  private:
    mutable std::mutex mutex_;
    jobs::Instant now_{std::chrono::hours(1000)};
    bool going_ = false;
};

// Tests act through `c`, which calls commands by name as the page does, and look at the results in
// `lib`: its database, its state and the events its host collected. `lib` is declared first
// because `c` and `card` are initialised from it.
class SourceMoveCommands : public ::testing::Test {
  protected:
    JobLibrary lib;
    JobCommands c{lib};
    testing_support::TrashEnv env;
    fs::path card = lib.dir / "card";

    void SetUp() override { fs::create_directories(card); }

    // Makes a source file and the photo row imported from it. The file is written first, as its
    // hash goes into the row. The row's size is 1 whatever the bytes are, so a test that depends
    // on size is relying on the file on disk.
    fs::path source(int64_t batch, const std::string& name, const std::string& bytes) {
        const fs::path p = card / name;
        testing_support::TrashEnv::write(p, bytes);
        lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, "
                             "batch_id) VALUES ('{0}', 1, '2024-05-01 10:00:00', 2024, 5, '2024/05/{1}', '{1}', '{2}', {3})",
                             sourcemove_testing::hash_of(p), name, p.string(), batch));
        return p;
    }
    // Expects the command to succeed. On an error the test is marked failed and a null Json
    // returned; an ASSERT cannot be used in a function that returns a value.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // The opposite of `ok`: returns the error's text, or an empty string if the command went
    // through, which then fails the caller's comparison as well.
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    // Waits (generously: a loaded machine under the sanitizers is slow) for an event.
    template <class Pred>
    bool wait_for(Pred&& pred) {
        // 24,000 tries of 5 ms give at least 120 seconds. The last call after the loop catches a
        // condition that came true during the final sleep.
        for (int i = 0; i < 24000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    // The `job_progress` events of one job, in the order the host lists them, so that `front()` is
    // the first one sent.
    std::vector<Json> beats(int64_t id) {
        std::vector<Json> out;
        for (auto& p : lib.host.payloads("job_progress"))
            if (p["job_id"] == id) out.push_back(p);
        return out;
    }
};

TEST_F(SourceMoveCommands, EveryCommandNeedsALibrary) {
    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    // The arguments have the right names and types, so a refusal can only be about the missing
    // library.
    const std::pair<const char*, Json> calls[] = {
        {"source_move_offers", Json::object()},
        {"source_move_dismiss", {{"batchId", 1}}},
        {"source_move_analyze", {{"batchId", 1}, {"destination", "/tmp/x"}}},
        {"source_move_start", {{"batchId", 1}, {"destination", "/tmp/x"}}},
        {"source_move_undo_start", {{"runId", 1}}},
        {"source_move_runs", {{"batchId", 1}}},
        {"source_move_origin", {{"photoId", 1}}},
    };
    for (const auto& [name, args] : calls) EXPECT_EQ(refused(name, args), "no library configured") << name;
}

TEST_F(SourceMoveCommands, TheListsThePreviewAndDismissingAnswerWithoutTheGate) {
    // `held` lives to the end of the test, so every command below is answered while an import has
    // the gate.
    auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{"import_plan", "Importing", "Import"});
    ASSERT_TRUE(held);
    EXPECT_EQ(ok("source_move_offers"), Json::array());
    // Batch 12 has no photos. Dismissing it still leaves a row, which is why the list goes from
    // empty to one offer.
    EXPECT_EQ(ok("source_move_dismiss", {{"batchId", 12}}), Json(nullptr));
    const Json offers = ok("source_move_offers");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0]["batch_id"], 12);
    EXPECT_EQ(offers[0]["state"], "dismissed");
    EXPECT_EQ(ok("source_move_runs", {{"batchId", 12}}), Json::array());
    // An empty destination is no error here: the command succeeds and carries its refusal in the
    // answer, where `source_move_start` would fail with it.
    const Json a = ok("source_move_analyze", {{"batchId", 12}, {"destination", ""}});
    EXPECT_EQ(a["refusal"], "Choose a folder to move your source files to.");
    EXPECT_EQ(a["recorded_count"], 0);
}

TEST_F(SourceMoveCommands, ArgumentsOfTheWrongKindAreRefusedByName) {
    // Text is not turned into a number, even text that begins with one. Only the start of the
    // message is compared, up to the names of the argument and the command.
    const std::string batch = refused("source_move_analyze", {{"batchId", "12; DROP TABLE photos"}, {"destination", "/x"}});
    EXPECT_TRUE(batch.starts_with("invalid args `batchId` for command `source_move_analyze`")) << batch;
    const std::string dest = refused("source_move_start", {{"batchId", 1}, {"destination", Json::array({"/x"})}});
    EXPECT_TRUE(dest.starts_with("invalid args `destination` for command `source_move_start`")) << dest;
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 0);
}

TEST_F(SourceMoveCommands, AStartThatIsRefusedTakesNothingAndMovesNothing) {
    const fs::path kept = source(1, "a.jpg", "a");
    // The only photo of batch 2, with a source path that does not exist, so nothing of that import
    // is left to move.
    lib.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id) "
             "VALUES ('g', 1, '2024-05-01', 2024, 5, 'x', 'x', '/gone/x.jpg', 2)");
    const fs::path a_file = lib.dir / "a-file";
    testing_support::TrashEnv::write(a_file, "not a folder");

    // `refusal` is the beginning of the expected sentence, as the free space named in the last
    // case differs between machines. `floor` switches the drive's floor on for that case alone.
    struct Case {
        const char* name;
        int64_t batch;
        std::string destination;
        std::string refusal;
        bool floor = false;
    };
    const Case cases[] = {
        {"every source is gone", 2, (lib.dir / "Sorted").string(),
         "None of this import's source files are still where Orrerium found them. There is nothing to move."},
        {"a refused destination", 1, "Sorted",
         "Sorted is not a full path. Choose an absolute folder, like /media/you/Camera Dumps Done."},
        {"a destination that is a file", 1, a_file.string(),
         a_file.string() + " could not be created or reached. Nothing was moved."},
        // The floor is asked of the nearest folder that exists, so a folder not made yet is held to it.
        {"the drive's floor", 1, (lib.dir / "not/made/yet").string(),
         "Not enough free space on " + (lib.dir / "not/made/yet").string() + ". Only ", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto s = lib.state.settings_copy();
        s.governor.disk_floor_enforced = k.floor;
        // Set for every case but enforced only where `floor` is true. That case counts on the test
        // drive having less than 4096 GB free.
        s.governor.disk_floor_gb = 4096;
        lib.state.replace_settings(s);
        const std::string why = refused("source_move_start", {{"batchId", k.batch}, {"destination", k.destination}});
        EXPECT_TRUE(why.starts_with(k.refusal)) << why;
        // Checked after each refusal: a gate left held would have the next case refused for the
        // wrong reason.
        EXPECT_FALSE(lib.state.work_gate->load());
    }
    // `not` is the topmost missing folder of that destination. Its absence shows the floor is
    // checked before any folder is made.
    EXPECT_FALSE(fs::exists(lib.dir / "not"));
    {
        auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{"import_plan", "Importing your photos", "Import"});
        ASSERT_TRUE(held);
        auto s = lib.state.settings_copy();
        // The last case left the floor enforced. It is switched off so that the held gate is the
        // only thing left to refuse the start.
        s.governor.disk_floor_enforced = false;
        lib.state.replace_settings(s);
        const std::string why = refused("source_move_start", {{"batchId", 1}, {"destination", (lib.dir / "S").string()}});
        // The refusal names the work in progress by the label its holder gave.
        EXPECT_NE(why.find("Importing your photos"), std::string::npos) << why;
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM source_move_runs"), 0);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(lib.host.payloads("job_progress").empty());
}

// The library reached under a second name (a bind mount in a child of the test where it may
// mount, else a linked parent): a destination in it is one of the folders Orrerium manages. The
// start refuses it, moves nothing and records nothing.
TEST_F(SourceMoveCommands, AStartIntoTheLibraryUnderASecondNameMovesNothing) {
    const fs::path kept = source(1, "a.jpg", "a");
    const fs::path root = lib.dir / "library";
    testing_support::TrashEnv::write(root / "2024/05/a.jpg", "a");
    // The list of files before the attempt, compared again at the end to show that nothing was
    // added to or taken from the library.
    const auto before = testing_support::files_below(root);
    const fs::path point = lib.dir / "x" / "lib";
    fs::create_directories(point);
    // May run in a child process, where a failed expectation would not reach this test. So it
    // checks nothing itself and returns the destination and both answers as one string of JSON. A
    // start that goes through is reported as `started`, which fails the comparison below.
    const auto answer = [&](const fs::path& library) {
        JobCommands own(lib);  // the child's own command threads
        const std::string dest = (library / "back").string();
        auto analysis = own.call("source_move_analyze", {{"batchId", 1}, {"destination", dest}});
        auto a = own.call("source_move_start", {{"batchId", 1}, {"destination", dest}});
        return Json{{"dest", dest},
                    {"analysis", analysis ? (*analysis)["refusal"] : Json(analysis.error())},
                    {"start", a ? Json("started") : Json(a.error())}}
            .dump();
    };
    std::string said = testing_support::in_second_mount(root, point, answer);
    // Without the mount, `x` is made a link to the test's folder, so that `x/library` is the
    // library under a linked parent. The real folder `x` has to go first, as a link cannot be
    // created over it. The same questions are then asked in this process.
    if (testing_support::skipped(said)) {
        fs::remove_all(lib.dir / "x");
        fs::create_directory_symlink(lib.dir.path(), lib.dir / "x");
        said = answer(lib.dir / "x" / "library");
    }
    // Parsing without exceptions gives a discarded value for text that is not JSON. The assertion
    // then fails and prints what was said instead of ending in a throw.
    const Json a = Json::parse(said, nullptr, false);
    ASSERT_TRUE(a.is_object()) << said;
    const std::string refusal = a["dest"].get<std::string>() + " is inside a folder Orrerium manages.";
    EXPECT_TRUE(a["analysis"].get<std::string>().starts_with(refusal)) << a.dump();
    EXPECT_TRUE(a["start"].get<std::string>().starts_with(refusal)) << a.dump();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(testing_support::files_below(root), before);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM source_move_runs"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

TEST_F(SourceMoveCommands, AMoveThatDoesNotFitIsRefusedWithBothSizes) {
    testing_support::TempDir point;
    if (::mount("tmpfs", point.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a small tmpfs could not be mounted here";
    // Declared after `point`, so it is destroyed first: the mount is detached before the temporary
    // folder under it is removed, also when an assertion ends the test early.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{point.path()};
    // Three million bytes for a file system of 1 MB. The photo row says 1 byte, so the refusal
    // shows that the file itself is measured.
    source(1, "big.jpg", std::string(3'000'000, 'b'));
    const std::string dest = (point.path() / "Sorted").string();
    const std::string why = refused("source_move_start", {{"batchId", 1}, {"destination", dest}});
    // With two percent added, 3,060,000 bytes divided by 1,048,576 is 2.92, shown as 2.9 MB. The
    // free space in the middle of the sentence is not fixed, so only its beginning and end are
    // compared.
    EXPECT_TRUE(why.starts_with("This needs about 2.9 MB and " + dest + " has ")) << why;
    EXPECT_TRUE(why.ends_with(" free. Nothing was moved.")) << why;
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(SourceMoveCommands, AMoveAndItsUndoRunAsJobsThePageCanFollow) {
    const fs::path a = source(1, "a.jpg", "alpha"), b = source(1, "b.jpg", "bravo");
    const fs::path dest = lib.dir / "Sorted";
    const Json id = ok("source_move_start", {{"batchId", 1}, {"destination", "  " + dest.string() + "  "}});
    ASSERT_TRUE(id.is_number_integer());
    // The start answers with the job's id while the files are still being moved. The results can
    // be read only once the gate is free.
    lib.wait_gate_free();
    const int64_t move_id = id.get<int64_t>();
    EXPECT_LT(move_id, 0);
    auto finals = lib.finals(move_id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["kind"], "source_move");
    EXPECT_EQ(finals[0]["state"], "done");
    EXPECT_EQ(finals[0]["detail"]["phase"], "done");
    EXPECT_EQ(finals[0]["detail"]["moved"], 2);
    EXPECT_EQ(finals[0]["detail"]["destination"], dest.string()) << "used without the spaces";
    // The final event's own `done` stays 0; the number of files moved is in its `detail`.
    EXPECT_EQ(finals[0]["done"], 0);
    const auto running = beats(move_id);
    ASSERT_GE(running.size(), 2u);
    EXPECT_EQ(running.front()["state"], "running");
    EXPECT_EQ(running.front()["total"], 2);
    EXPECT_EQ(sourcemove_testing::read_file(dest / "a.jpg"), "alpha");
    const auto gates = lib.host.payloads("gate_status");
    ASSERT_GE(gates.size(), 2u);
    // The last gate event has to say it is free, or the page would go on showing work in progress.
    EXPECT_EQ(gates.back()["held"], false);

    const Json runs = ok("source_move_runs", {{"batchId", 1}});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["state"], "done");
    // Both files can still be put back, and the run's id from this list is what the undo below is
    // started with.
    EXPECT_EQ(runs[0]["restorable"], 2);
    EXPECT_EQ(ok("source_move_offers")[0]["state"], "moved");
    const int64_t photo = lib.number("SELECT id FROM photos WHERE original_name='a.jpg'");
    const Json origin = ok("source_move_origin", {{"photoId", photo}});
    EXPECT_EQ(origin["moved_to"], (dest / "a.jpg").string());
    EXPECT_EQ(origin["moved_to_exists"], true);

    const Json undo = ok("source_move_undo_start", {{"runId", runs[0]["id"]}});
    lib.wait_gate_free();
    // Ids count downwards, so the job after -5 is -6.
    EXPECT_EQ(undo.get<int64_t>(), move_id - 1) << "the move and its undo share one count";
    finals = lib.finals(undo.get<int64_t>());
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["kind"], "source_move_undo");
    EXPECT_EQ(finals[0]["state"], "done");
    EXPECT_EQ(finals[0]["detail"]["restored"], 2);
    EXPECT_EQ(sourcemove_testing::read_file(a), "alpha");
    EXPECT_EQ(sourcemove_testing::read_file(b), "bravo");
    // With its files back, the batch is offered for a move again.
    EXPECT_EQ(ok("source_move_offers")[0]["state"], "offered");
    // Undoing the same run twice and undoing a run that does not exist get the same sentence.
    EXPECT_EQ(refused("source_move_undo_start", {{"runId", runs[0]["id"]}}),
              "There is nothing from that move left to put back.");
    EXPECT_EQ(refused("source_move_undo_start", {{"runId", 999}}), "There is nothing from that move left to put back.");
}

TEST_F(SourceMoveCommands, ASilentRunIsNoticedOnceAndStoppedAfterSixHours) {
    // Outlives the run's watchdog, which may wake once more after the test is over.
    static QuickClock clock;
    // The watchdog wakes every simulated minute: a notice at the second wake, the give-up
    // after 360 of them.
    jobs::install_job_environment(jobs::JobEnvironment{std::make_shared<const jobs::KindTable>(lib.bodies), &clock,
                                                       jobs::WatchdogLimits{std::chrono::minutes(1)}});
    source(1, "a.jpg", "a");
    source(1, "b.jpg", "b");
    Door door;
    sourcemove::RunHooks hooks;
    // Holds the run inside its first file, where it sends no progress. `b.jpg` would pass straight
    // through, so finding it unmoved at the end means it was not started.
    hooks.move = [&](const fs::path& from, const fs::path& to, bool rename, std::string_view hash) {
        if (from.filename() == "a.jpg") door.wait();
        return library::move_file(from, to, rename, hash);
    };
    lib.before_act();
    auto id = sourcemove::start_source_move(lib.state, 1, (lib.dir / "Sorted").string(), hooks);
    ASSERT_TRUE(id) << id.error();
    // The clock may start only when the run is inside the move; started earlier, the simulated
    // hours could pass before the first file is reached.
    door.wait_for_arrival();
    // However the test ends, the run is let go and has ended before the door goes.
    struct OpenOnExit {
        Door& d;
        JobLibrary& lib;
        ~OpenOnExit() {
            d.open();
            lib.wait_gate_free();
        }
    } open_on_exit{door, lib};
    clock.go();  // silent from here: the run waits in the middle of its first file
    const auto stalls = [&] {
        std::vector<Json> out;
        for (auto& b : beats(*id))
            if (b["detail"].value("stalled", false)) out.push_back(b);
        return out;
    };
    // The stop is only a request. The run is still held at the door, so the notices can be counted
    // before it ends.
    ASSERT_TRUE(wait_for([&] { return lib.state.stop_requested->load(); })) << "six silent hours stop the run";
    const auto noticed = stalls();
    ASSERT_EQ(noticed.size(), 1u) << "one notice for one silence";
    EXPECT_EQ(noticed[0]["state"], "running");
    EXPECT_EQ(noticed[0]["total"], 0);
    EXPECT_EQ(noticed[0]["detail"]["phase"], "stalled?");
    EXPECT_EQ(noticed[0]["detail"]["note"], sourcemove::kStillWorking);
    // Woken each simulated minute, the watchdog sees about 60 seconds of silence the first time
    // and 120 the second. Only the second reaches 90.
    EXPECT_GE(noticed[0]["detail"]["silent_for_s"].get<int64_t>(), 90);
    // The run can act on the stop only after the move it is in returns.
    door.open();
    lib.wait_gate_free();
    const auto finals = lib.finals(*id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["state"], "cancelled");
    EXPECT_EQ(finals[0]["detail"]["moved"], 1) << "the file under way finishes; the next one is not started";
    EXPECT_TRUE(fs::exists(card / "b.jpg"));
}

TEST_F(SourceMoveCommands, APausedMoveEndsPausedAndTheNextStartResumesItsRun) {
    source(1, "a.jpg", "a");
    source(1, "b.jpg", "b");
    Door door;
    sourcemove::RunHooks hooks;
    hooks.move = [&](const fs::path& from, const fs::path& to, bool rename, std::string_view hash) {
        // The pause has to arrive in the middle of `a.jpg`: the door keeps that move waiting until
        // `job_pause` has been answered.
        if (from.filename() == "a.jpg") door.wait();
        return library::move_file(from, to, rename, hash);
    };
    const std::string dest = (lib.dir / "Sorted").string();
    lib.before_act();
    auto id = sourcemove::start_source_move(lib.state, 1, dest, hooks);
    ASSERT_TRUE(id) << id.error();
    door.wait_for_arrival();
    ok("job_pause");
    door.open();
    lib.wait_gate_free();
    auto finals = lib.finals(*id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["state"], "paused");
    EXPECT_EQ(finals[0]["detail"]["stopped_early"], true);
    // `a.jpg` was finished and counted, and the run stays open for the next start to find.
    EXPECT_EQ(lib.text("SELECT state||'|'||moved FROM source_move_runs"), "open|1");

    // Same batch and same destination, this time through the command and without hooks, so nothing
    // holds the moves.
    const Json again = ok("source_move_start", {{"batchId", 1}, {"destination", dest}});
    lib.wait_gate_free();
    finals = lib.finals(again.get<int64_t>());
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["state"], "done");
    // Still one row, and its count went on from 1 to 2. A fresh run would have made a second row
    // and counted only `b.jpg`.
    EXPECT_EQ(lib.text("SELECT COUNT(*)||'|'||MAX(state)||'|'||MAX(moved) FROM source_move_runs"), "1|done|2");
}

TEST_F(SourceMoveCommands, ACrashInTheRunEndsItFailedAndGivesTheGateBack) {
    source(1, "a.jpg", "a");
    sourcemove::RunHooks hooks;
    // The return type is spelled out because the body only throws: it would otherwise be deduced
    // as void, which does not fit a hook that returns a `MoveOutcome`.
    hooks.move = [](const fs::path&, const fs::path&, bool, std::string_view) -> library::MoveOutcome {
        throw std::runtime_error("the disk driver fell over");
    };
    lib.before_act();
    auto id = sourcemove::start_source_move(lib.state, 1, (lib.dir / "Sorted").string(), hooks);
    ASSERT_TRUE(id) << id.error();
    // The exception is thrown inside the job after the start has answered, so it shows in the
    // final event and not in `id`. This wait returns only if the gate is given back despite the
    // crash.
    lib.wait_gate_free();
    const auto finals = lib.finals(*id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["state"], "failed");
    EXPECT_EQ(finals[0]["detail"]["error"], "the run crashed: the disk driver fell over");
    EXPECT_EQ(lib.host.payloads("gate_status").back()["held"], false);
    // The hook threw instead of moving anything, so the source is where it was.
    EXPECT_TRUE(fs::exists(card / "a.jpg"));
}

}  // namespace sourcemove_commands_test
