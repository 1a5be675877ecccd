// The meme scan of a folder and the meme rescan of the library, through the real job runner:
// what the scan lists and passes over, what the rescan stores and routes in one undoable batch,
// and both paused and resumed without losing or repeating work.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "governor/governor.h"
#include "jobs/runner.h"
#include "library/transfer.h"
#include "sorting/meme.h"
#include "support/file_fixtures.h"
#include "support/job_fixture.h"
#include "support/meme_pictures.h"

namespace sorting_meme_jobs_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::JobLibrary;

struct MemeLibrary : JobLibrary {
    fs::path root = dir / "library";
    fs::path folder = dir / "phone";
    MemeLibrary() {
        bodies.set("meme_scan", &meme::run_meme_scan_job);
        bodies.set("meme_rescan:rescan", [](jobs::JobInputs& in) { return meme::run_meme_rescan_job(in); });
        install();
        fs::create_directories(folder);
    }
    // `looked`: the consistency check looks at the library first (a test that has just damaged
    // it on purpose, and mends it before the next look, starts without).
    int64_t start(const std::string& kind, Json params, bool looked = true) {
        if (looked) before_act();
        auto id = jobs::start_job(state, kind, std::move(params));
        EXPECT_TRUE(id) << (id ? "" : id.error());
        wait_gate_free();
        return id ? *id : -1;
    }
    void settings(const std::function<void(settings::Settings&)>& change) {
        auto s = state.settings_copy();
        change(s);
        state.replace_settings(s);
    }
};

// A plain grey PNG wider than 800: no_exif, flat_color, pure_runs, palette_poverty and
// png_large, 72 points.
void plain_png(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(meme_pictures::Canvas(900, 600, {128, 128, 128}).write_png(p));
}

TEST(MemeScanJob, ListsThePicturesAtTheThresholdAndPassesOverTheRest) {
    MemeLibrary lib;
    plain_png(lib.folder / "plain.PNG");  // extensions are compared lower-cased
    plain_png(lib.folder / "deep/er/again.png");
    fs::copy_file(lib.folder / "plain.PNG", lib.folder / "scan.tiff");  // not a scanned extension
    file_fixtures::write(lib.folder / "clip.mp4", "not looked at");
    file_fixtures::write(lib.folder / "broken.jpg", "\xff\xd8 not a picture");
    plain_png(lib.folder / ".orrerium/inside.png");  // a library's own folder
    plain_png(lib.dir / "elsewhere/linked.png");
    fs::create_directory_symlink(lib.dir / "elsewhere", lib.folder / "link");  // not followed
    fs::create_symlink(lib.dir / "elsewhere/linked.png", lib.folder / "file-link.png");
    plain_png(lib.folder / "caf\xe9.png");  // not UTF-8: named, never stored in a lossy form

    const int64_t job = lib.start("meme_scan", Json{{"path", lib.folder.string()}, {"threshold", 72}});
    ASSERT_EQ(lib.job_state(job), "done") << lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
    const Json out = lib.job_result(job);
    EXPECT_EQ(out["scanned"], 3);
    EXPECT_EQ(out["found"], 2);
    EXPECT_EQ(out["threshold"], 72);
    EXPECT_EQ(out["path"], fs::canonical(lib.folder).string());
    EXPECT_EQ(out["names_refused"], 1);
    ASSERT_EQ(out["refusals"].size(), 1u);
    EXPECT_NE(out["refusals"][0].get<std::string>().find("its name is not valid UTF-8"), std::string::npos);
    EXPECT_EQ(lib.text(fmt::format("SELECT group_concat(path||' '||score||' '||reasons, ' | ') FROM (SELECT * FROM "
                                   "meme_candidates WHERE job_id={} ORDER BY path)",
                                   job)),
              fmt::format("{0}/deep/er/again.png 72 no_exif,flat_color,pure_runs,palette_poverty,png_large | "
                          "{0}/plain.PNG 72 no_exif,flat_color,pure_runs,palette_poverty,png_large",
                          fs::canonical(lib.folder).string()));
    EXPECT_EQ(lib.number("SELECT MIN(bytes) FROM meme_candidates"),
              static_cast<int64_t>(fs::file_size(lib.folder / "plain.PNG")));
    // What recycling a candidate later proves its file by: the hash of the bytes the scan judged.
    EXPECT_EQ(lib.text(fmt::format("SELECT hash FROM meme_candidates WHERE job_id={} AND path LIKE '%/plain.PNG'", job)),
              library::hash_hex(*library::hash_file(lib.folder / "plain.PNG")));

    // One point above the score: nothing. Without a threshold: 70.
    const int64_t above = lib.start("meme_scan", Json{{"path", lib.folder.string()}, {"threshold", 73}});
    EXPECT_EQ(lib.job_result(above)["found"], 0);
    const int64_t plain = lib.start("meme_scan", Json{{"path", lib.folder.string()}});
    EXPECT_EQ(lib.job_result(plain)["threshold"], 70);
    EXPECT_EQ(lib.job_result(plain)["found"], 2);

    const int64_t none = lib.start("meme_scan", Json::object());
    EXPECT_EQ(lib.job_state(none), "failed");
    EXPECT_EQ(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", none)), "meme scan: no folder given");
}

// A scan kept from before the command refused such folders (or started any other way) does not
// walk them either: it fails with the command's sentence and lists nothing.
TEST(MemeScanJob, AScanOfTheSystemOrItsOwnFoldersFailsWithoutWalking) {
    MemeLibrary lib;
    fs::create_directory_symlink("/", lib.folder / "everything");
    for (const auto& [path, sentence] : std::initializer_list<std::pair<std::string, std::string>>{
             {"/", "/ is the top of the whole system. Pick the folder that holds your photographs."},
             {(lib.folder / "everything").string(),
              "/ is the top of the whole system. Pick the folder that holds your photographs."},
             {"/sys", "/sys is inside the system folder /sys. Orrerium imports photographs from your own folders, not "
                      "from system folders."},
         }) {
        SCOPED_TRACE(path);
        const int64_t job = lib.start("meme_scan", Json{{"path", path}, {"threshold", 0}});
        EXPECT_EQ(lib.job_state(job), "failed");
        EXPECT_EQ(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job)), sentence);
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meme_candidates"), 0);
}

// Pictures of every size scored on several workers, so that later ones are done first: the
// candidates are still listed in the order the walk found the files.
TEST(MemeScanJob, CandidatesAreListedInTheOrderTheWalkFoundThem) {
    MemeLibrary lib;
    lib.settings([](settings::Settings& s) { s.perf_mode = settings::PerfMode::Balanced; });
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(meme_pictures::Canvas(900 + 97 * ((i * 7) % 20), 600, {128, 128, 128})
                        .write_png(lib.folder / fmt::format("p{:02}.png", i)));
    std::vector<std::string> walked;
    for (const auto& e : fs::directory_iterator(fs::canonical(lib.folder))) walked.push_back(e.path().string());
    const int64_t job = lib.start("meme_scan", Json{{"path", lib.folder.string()}, {"threshold", 70}});
    ASSERT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.job_result(job)["found"], 20);
    std::vector<std::string> listed;
    auto conn = lib.catalog();
    auto st = conn.prepare("SELECT path FROM meme_candidates ORDER BY id");
    while (*st->step()) listed.push_back(st->column_text(0));
    EXPECT_EQ(listed, walked);
}

TEST(MemeScanJob, APausedScanResumedWalksAgainWithoutListingAFileTwice) {
    MemeLibrary lib;
    plain_png(lib.folder / "a.png");
    plain_png(lib.folder / "b.png");
    auto conn = lib.catalog();
    const Json params{{"path", lib.folder.string()}, {"threshold", 70}, {"job_id", 77}};
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("meme_scan", 77, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    const jobs::BodyChoice choice{"meme_scan", {}, {}, {}, {}};
    const std::string kind = "meme_scan";
    const auto s = lib.state.settings_copy();
    jobs::JobInputs in{conn, kind, lib.root, s, params, choice, core::make_flag(false), core::make_flag(true), progress};
    const auto paused = meme::run_meme_scan_job(in);
    EXPECT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(paused.progress, (Json{{"scanned", 0}, {"found", 0}}));

    in.pause = core::make_flag(false);
    ASSERT_EQ(meme::run_meme_scan_job(in).kind, jobs::JobOutcome::Kind::Done);
    ASSERT_EQ(meme::run_meme_scan_job(in).kind, jobs::JobOutcome::Kind::Done);  // a second run of the same job
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meme_candidates WHERE job_id=77"), 2);
    // Another scan's rows are left alone.
    lib.exec("INSERT INTO meme_candidates(job_id, path, bytes, score) VALUES (5, '/x.png', 1, 90)");
    ASSERT_EQ(meme::run_meme_scan_job(in).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meme_candidates"), 3);

    in.stop = core::make_flag(true);
    EXPECT_EQ(meme::run_meme_scan_job(in).kind, jobs::JobOutcome::Kind::Cancelled);
}

TEST(MemeRescanJob, ThresholdsAsTheJobReadsThem) {
    settings::Settings s;
    s.meme_move_threshold = 98;
    EXPECT_EQ(meme::rescan_threshold(Json::object(), s), 98);
    EXPECT_EQ(meme::rescan_threshold(Json{{"threshold", 30}}, s), 50);
    EXPECT_EQ(meme::rescan_threshold(Json{{"threshold", 120}}, s), 100);
    EXPECT_EQ(meme::rescan_threshold(Json{{"threshold", -4}}, s), 98);
    EXPECT_EQ(meme::rescan_threshold(Json{{"threshold", "70"}}, s), 98);
    s.meme_move_threshold = 10;
    EXPECT_EQ(meme::rescan_threshold(Json::object(), s), 50);
}

TEST(MemeRescanJob, ScoresTheLibraryRoutesWhatIsSureAndLeavesTheRest) {
    MemeLibrary lib;
    lib.settings([](settings::Settings& s) { s.unsure_band = 40; });  // counts as 25
    ASSERT_TRUE(meme_pictures::captioned_meme().write_png(lib.root / "2021/meme.png"));              // 92
    ASSERT_TRUE(meme_pictures::phone_screenshot().write_png(lib.root / "2021/Screenshot_1.png"));  // 100
    ASSERT_TRUE(meme_pictures::captioned_meme().write_png(lib.root / "2021/IMG_2.png"));           // 77: band
    ASSERT_TRUE(meme_pictures::smooth_photo().write_png(lib.root / "2021/holiday.png"));           // not routable
    fs::copy_file(lib.root / "2021/meme.png", lib.root / "2021/marked.png");
    fs::copy_file(lib.root / "2021/meme.png", lib.root / "2021/clip.png");
    file_fixtures::write(lib.root / "2021/broken.png", "not a picture");
    const int64_t meme = lib.photo_row("2021/meme.png");
    const int64_t shot = lib.photo_row("2021/Screenshot_1.png");
    const int64_t band = lib.photo_row("2021/IMG_2.png");
    const int64_t holiday = lib.photo_row("2021/holiday.png");
    const int64_t marked = lib.photo_row("2021/marked.png", "not_a_meme=1, meme_score=3");
    const int64_t video = lib.photo_row("2021/clip.png", "is_video=1, meme_score=4");
    const int64_t raw = lib.photo_row("2021/shot.CR2", "meme_score=5");
    const int64_t broken = lib.photo_row("2021/broken.png");
    const int64_t gone = lib.photo_row("2021/gone.png");

    const int64_t job = lib.start("meme_rescan", Json{{"threshold", 90}});
    ASSERT_EQ(lib.job_state(job), "done") << lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
    const Json out = lib.job_result(job);
    EXPECT_EQ(out["phase"], "meme_rescan");
    EXPECT_EQ(out["threshold"], 90);
    EXPECT_EQ(out["rescored"], 4);
    EXPECT_EQ(out["routed"], 3);
    EXPECT_EQ(out["undecodable"], 2);
    EXPECT_EQ(out["remaining"], 0);
    EXPECT_EQ(out["batch"], 1);
    // The photo whose file is gone is named; the broken one is only counted.
    EXPECT_EQ(out["errors"],
              Json::array({"gone.png: Orrerium did not read 2021/gone.png: the file is no longer there. Nothing was "
                           "changed."}));

    auto columns = [&](int64_t id) {
        return lib.text(fmt::format("SELECT COALESCE(meme_score,'-')||'|'||COALESCE(meme_routable,'-')||'|'||"
                                    "COALESCE(routed_kind,'-')||'|'||rel_path FROM photos WHERE id={}",
                                    id));
    };
    EXPECT_EQ(columns(meme), "92|1|memes|Memes/Originals/2021/07 JUL/meme.png");
    EXPECT_EQ(columns(shot), "100|1|screenshots|Screenshots/Originals/2021/07 JUL/Screenshot_1.png");
    EXPECT_EQ(columns(band), "77|1|unsure|Unsure/Originals/2021/07 JUL/IMG_2.png");
    EXPECT_EQ(columns(holiday), "50|0|-|2021/holiday.png");
    EXPECT_EQ(columns(marked), "3|-|-|2021/marked.png");
    EXPECT_EQ(columns(video), "4|-|-|2021/clip.png");
    EXPECT_EQ(columns(raw), "5|-|-|2021/shot.CR2");
    EXPECT_EQ(columns(broken), "-|-|-|2021/broken.png");
    EXPECT_EQ(columns(gone), "-|-|-|2021/gone.png");
    EXPECT_EQ(lib.text(fmt::format("SELECT meme_reasons FROM photos WHERE id={}", meme)),
              "no_exif,flat_color,name_hit,caption_band,axis_edges,screen_dims,#meme,~photo_interior,~axis_edges,"
              "~screen_dims,~caption_band,~name_meme");
    EXPECT_EQ(lib.number("SELECT COUNT(DISTINCT batch) FROM meme_moves"), 1);

    // The whole run is one batch: undoing it puts every file home.
    testing_support::JobCommands page(lib);
    auto undone = page.call("memes_undo_move", Json{{"batch", 1}});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(*undone, (Json{{"moved", 3}, {"unchanged", 0}, {"errors", Json::array()}, {"batch", 1}}));
    EXPECT_EQ(columns(meme), "92|1|-|2021/meme.png");
    EXPECT_TRUE(fs::exists(lib.root / "2021/Screenshot_1.png"));

    // Without an unsure band a photo under the threshold is scored and stays where it is.
    lib.settings([](settings::Settings& s) { s.unsure_band.reset(); });
    const int64_t again = lib.start("meme_rescan", Json{{"threshold", 90}});
    EXPECT_EQ(lib.job_result(again)["routed"], 2);
    EXPECT_EQ(lib.job_result(again)["batch"], 2);
    EXPECT_EQ(columns(band), "77|1|-|2021/IMG_2.png");

    // A library with nothing left to score ends done at once.
    lib.exec("UPDATE photos SET meme_archived_at='2024-01-01'");
    const int64_t empty = lib.start("meme_rescan", Json::object());
    EXPECT_EQ(lib.job_state(empty), "done");
    EXPECT_EQ(lib.job_result(empty)["rescored"], 0);
    EXPECT_EQ(lib.job_result(empty)["threshold"], 98);
}

// A photo whose file is not the one its row means when the rescan reads it (a screenshot
// copied over it, or a link to one at its place) is not judged: it keeps no score, no reasons
// and is not filed, and the job names it and says why. With its own file back it is judged as
// itself.
TEST(MemeRescanJob, AFileThatIsNotThePhotosOwnIsNotJudgedAsIt) {
    enum class Swap { OtherBytes, Link };
    for (const Swap swap : {Swap::OtherBytes, Swap::Link}) {
        SCOPED_TRACE(swap == Swap::OtherBytes ? "other bytes" : "a link");
        MemeLibrary lib;
        const fs::path own = lib.root / "2021/holiday.png";
        fs::create_directories(own.parent_path());
        ASSERT_TRUE(meme_pictures::smooth_photo().write_png(own));
        const fs::path shot = lib.folder / "Screenshot_1.png";
        ASSERT_TRUE(meme_pictures::phone_screenshot().write_png(shot));
        const int64_t id = lib.photo_row("2021/holiday.png");
        lib.before_act();
        const std::string bytes = file_fixtures::read(own);
        fs::remove(own);
        if (swap == Swap::OtherBytes) fs::copy_file(shot, own);
        else fs::create_symlink(shot, own);

        const int64_t job = lib.start("meme_rescan", Json{{"threshold", 90}}, false);
        ASSERT_EQ(lib.job_state(job), "done") << lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
        const Json out = lib.job_result(job);
        EXPECT_EQ(out["rescored"], 0);
        EXPECT_EQ(out["routed"], 0);
        EXPECT_EQ(out["undecodable"], 1);
        ASSERT_EQ(out["errors"].size(), 1u) << out.dump();
        const std::string said = out["errors"][0].get<std::string>();
        EXPECT_EQ(said.rfind("holiday.png: Orrerium did not read 2021/holiday.png: ", 0), 0u) << said;
        if (swap == Swap::Link) EXPECT_NE(said.find("link"), std::string::npos) << said;
        EXPECT_EQ(lib.text(fmt::format("SELECT COALESCE(meme_score,'-')||'|'||COALESCE(meme_reasons,'-')||'|'||"
                                       "COALESCE(routed_kind,'-')||'|'||rel_path FROM photos WHERE id={}",
                                       id)),
                  "-|-|-|2021/holiday.png");
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meme_moves"), 0);

        fs::remove(own);
        file_fixtures::write(own, bytes);
        const int64_t again = lib.start("meme_rescan", Json{{"threshold", 90}});
        EXPECT_EQ(lib.job_result(again)["rescored"], 1);
        EXPECT_EQ(lib.text(fmt::format("SELECT meme_score||'|'||COALESCE(routed_kind,'-') FROM photos WHERE id={}", id)),
                  "50|-");
    }
}

TEST(MemeRescanJob, APauseInTheThirdChunkResumesThereAndNothingIsLostOrMovedTwice) {
    MemeLibrary lib;
    const std::string root_text = lib.root.string();
    const uint64_t workers =
        std::max<uint64_t>(1, governor::budget_for_job(settings::PerfMode::LowPower,
                                                        std::span<const std::string>(&root_text, 1))
                                  .workers_now);
    const int64_t chunk = static_cast<int64_t>(8 * workers);
    const int64_t n = 3 * chunk + 2;
    for (int64_t i = 1; i <= n; ++i) {
        file_fixtures::write(lib.root / fmt::format("2021/p{}.png", i), "x");
        lib.photo_row(fmt::format("2021/p{}.png", i));
    }
    // Every third photo is a sure meme; the others score 10. The first photo of the third
    // chunk raises the pause while it is being scored. Until it has, the chunk's other photos
    // wait: on a busy machine the worker holding the first photo can be descheduled while the
    // others score the whole chunk, and a chunk scored whole is rightly kept.
    const int64_t first_of_third = 2 * chunk + 1;
    std::atomic<int> scored{0};
    std::atomic<bool> paused_once{false};
    core::SharedFlag pause = core::make_flag(false);
    auto scorer = [&](const meme::RescanItem& item) {
        ++scored;
        if (item.id == first_of_third && !paused_once.exchange(true)) pause->store(true);
        if (item.id > first_of_third && item.id <= 3 * chunk)
            for (int i = 0; i < 2000 && !paused_once.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        meme_detector::MemeEvidence e;
        if (item.id % 3 == 0) {
            e.codes = {"no_exif", "name_hit", "flat_color"};
            e.routable = true;
            e.kind = meme_detector::MemeKind::meme;
            e.score = 99;
        } else {
            e.codes = {"no_exif"};
            e.score = 10;
        }
        return meme::Rescored{item.id, item.original_name, e};
    };
    lib.bodies.set("meme_rescan:rescan",
                   [&](jobs::JobInputs& in) { return meme::run_meme_rescan_job(in, scorer); });
    lib.install();
    lib.state.pause_requested = pause;

    lib.before_act();
    auto id = jobs::start_job(lib.state, "meme_rescan", Json::object());
    ASSERT_TRUE(id) << id.error();
    lib.wait_gate_free();
    ASSERT_EQ(lib.job_state(*id), "paused");
    EXPECT_EQ(lib.number(fmt::format("SELECT checkpoint FROM jobs WHERE id={}", *id)), 2 * chunk);
    const Json paused = lib.job_result(*id);
    const int64_t routed_before = paused["routed"].get<int64_t>();
    EXPECT_GE(routed_before, 2 * chunk / 3);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meme_moves"), routed_before);

    pause->store(false);
    const int before_resume = scored.load();
    auto resumed = jobs::resume_job(lib.state, *id);
    ASSERT_TRUE(resumed) << resumed.error();
    lib.wait_gate_free();
    ASSERT_EQ(lib.job_state(*id), "done");
    const Json done = lib.job_result(*id);
    // The resumed run scores the third chunk again, less what it already routed, and the rest.
    const int64_t rescored_again = done["rescored"].get<int64_t>();
    EXPECT_EQ(scored.load() - before_resume, rescored_again);
    EXPECT_LE(rescored_again, n - 2 * chunk);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE meme_score IS NULL"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE routed_kind='memes'"), n / 3);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meme_moves"), n / 3);                  // none moved twice
    EXPECT_EQ(lib.number("SELECT COUNT(DISTINCT photo_id) FROM meme_moves"), n / 3);
    // One batch for the whole run, the part after the resume included, so its undo puts all back;
    // the answer counts what the run routed before the pause too.
    EXPECT_EQ(lib.number("SELECT COUNT(DISTINCT batch) FROM meme_moves"), 1);
    EXPECT_EQ(done["batch"], paused["batch"]);
    EXPECT_EQ(done["routed"].get<int64_t>(), n / 3);
    EXPECT_EQ(lib.number(fmt::format("SELECT checkpoint FROM jobs WHERE id={}", *id)), n);
}

}  // namespace sorting_meme_jobs_test
