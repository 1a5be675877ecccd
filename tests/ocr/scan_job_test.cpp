// The text scan through the job runner, on pictures rendered with known text: what it keeps
// for each photo (text, boxes' measures, a vote for a turned page, a pass detection, a new
// meme score), what it passes over and counts as unreadable, and a pause that resumes without
// reading a photo twice. The bookkeeping cases use a reader of the test's own, which is quick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "governor/compute.h"
#include "jobs/runner.h"
#include "ocr/ocr.h"
#include "platform/digest.h"
#include "rotation/rotation.h"
#include "support/file_fixtures.h"
#include "support/job_fixture.h"
#include "support/library_consistency.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/text_pictures.h"

namespace ocr_scan_job_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::JobLibrary;

struct TextLibrary : JobLibrary {
    fs::path root = dir / "library";
    TextLibrary() {
        // Reading text writes rows only, never a library file; the rows stand for files the
        // tests write only where the text is read.
        bodies.set("ocr_scan", [](jobs::JobInputs& in) { return ocr::run_ocr_scan(in); });
        install();
    }
    // `looked`: the consistency check looks at the library first (a test that has just damaged
    // it on purpose, and mends it before the next look, starts without).
    int64_t start(bool looked = true) {
        if (looked) before_act();
        auto id = jobs::start_job(state, "ocr_scan", Json::object());
        EXPECT_TRUE(id) << (id ? "" : id.error());
        wait_gate_free();
        return id ? *id : -1;
    }
    std::string text_row(int64_t id) {
        return text(fmt::format("SELECT replace(text, char(10), '/')||'|'||word_count||'|'||line_count||'|'||engine||'|'||"
                                "lang||'|'||truncated FROM photo_text WHERE photo_id={}",
                                id));
    }
};

TEST(OcrScanJob, ReadsRenderedTextVotesOnATurnedPageAndScoresAPass) {
    TextLibrary lib;
    const auto pass = text_pictures::page("BOARDING PASS\nFLIGHT BA 117 LHR JFK\nGATE 22 SEAT 14C");
    ASSERT_TRUE(text_pictures::write(pass, lib.root / "2021/pass.png"));
    // A page stored a quarter turn counter-clockwise: turned clockwise it reads.
    const auto page = text_pictures::page("THE QUICK BROWN FOX\nJUMPS OVER THE LAZY DOG");
    ASSERT_TRUE(text_pictures::write(umbra::apply_exif_orientation(page, 8), lib.root / "2021/turned.png"));
    ASSERT_TRUE(text_pictures::write(text_pictures::blank(300, 200), lib.root / "2021/blank.png"));
    file_fixtures::write(lib.root / "2021/broken.png", "not a picture");
    const int64_t p = lib.photo_row("2021/pass.png");
    const int64_t turned = lib.photo_row("2021/turned.png");
    const int64_t blank = lib.photo_row("2021/blank.png", "not_a_meme=1");
    const int64_t broken = lib.photo_row("2021/broken.png");
    lib.photo_row("2021/clip.mp4", "is_video=1");
    lib.photo_row("2021/IMG_9.NEF");
    lib.photo_row("2021/linked.jpg", "raw_linked=1");

    const int64_t job = lib.start();
    ASSERT_EQ(lib.job_state(job), "done") << lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
    const Json out = lib.job_result(job);
    EXPECT_EQ(out["phase"], "ocr_scan");
    EXPECT_EQ(out["engine"], "tesseract");
    EXPECT_EQ(out["language"], "eng");
    EXPECT_EQ(out["read"], 3);
    EXPECT_EQ(out["with_text"], 2);
    EXPECT_EQ(out["unreadable"], 1);
    EXPECT_EQ(out["remaining"], 0);
    EXPECT_EQ(out["current"], "");
    ASSERT_EQ(out["errors"].size(), 1u);
    EXPECT_EQ(out["errors"][0].get<std::string>().rfind("broken.png: ", 0), 0u) << out["errors"][0];

    EXPECT_EQ(lib.text_row(p), "BOARDING PASS/FLIGHT BA 117 LHR JFK/GATE 22 SEAT 14C|11|3|tesseract|eng|0");
    EXPECT_EQ(lib.text_row(blank), "|0|0|tesseract|eng|0");
    EXPECT_EQ(lib.text_row(broken), "<null>");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_text"), 3);  // no video, no RAW
    EXPECT_EQ(lib.text(fmt::format("SELECT (text_density > 0.05)||(coverage > 0.05) FROM photo_text WHERE photo_id={}", p)),
              "11");
    // The page on its side, which the recogniser by itself reads upside down as nonsense, is
    // read again turned the way its vote says.
    EXPECT_EQ(lib.text_row(turned), "THE QUICK BROWN FOX/JUMPS OVER THE LAZY DOG|9|2|tesseract|eng|0");
    EXPECT_EQ(lib.text(fmt::format("SELECT suggested_rotation||'|'||(confidence >= 0.25)||'|'||reviewed FROM "
                                   "photo_orientation WHERE photo_id={}",
                                   turned)),
              "cw90|1|0");
    EXPECT_EQ(lib.text(fmt::format("SELECT suggested_rotation FROM photo_orientation WHERE photo_id={}", p)), "none");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photo_orientation WHERE photo_id={}", blank)), 0);
    // The pass, scored from its text.
    EXPECT_EQ(lib.text(fmt::format("SELECT code||'|'||score FROM photo_passes WHERE photo_id={}", p)),
              "boarding_passes|100");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_passes"), 1);
    // Scored again as memes with the text found; one the user said is no meme stays unroutable.
    EXPECT_EQ(lib.number(fmt::format("SELECT meme_score IS NOT NULL FROM photos WHERE id={}", p)), 1);
    EXPECT_EQ(lib.text(fmt::format("SELECT (meme_score IS NOT NULL)||'|'||meme_routable FROM photos WHERE id={}",
                                   blank)),
              "1|0");
    EXPECT_EQ(lib.text(fmt::format("SELECT COALESCE(meme_score,'-') FROM photos WHERE id={}", broken)), "-");

    // The rotation correction takes the vote and turns the photo: the row now describes the
    // file the test wrote for it, as the guard before every change of a file asks.
    auto conn = lib.catalog();
    testing_support::describe_file(conn, turned, file_fixtures::read(lib.root / "2021/turned.png"));
    const auto applied = rotation::apply_rotation(conn, lib.root, lib.state.settings_copy(), turned);
    EXPECT_EQ(applied.outcome, rotation::Outcome::Corrected) << applied.sentence;

    // A second run reads only what has no row yet: the broken file, again.
    const int64_t again = lib.start();
    const Json second = lib.job_result(again);
    EXPECT_EQ(second["read"], 0);
    EXPECT_EQ(second["unreadable"], 1);
}

// A photo whose file is not the one its row means by the time the scan reads it (another
// picture copied over it, or a link to one at its place) is not read: no text, pass, vote or
// meme score is recorded for it, and the job names it and says why. With its own file back,
// the next scan reads it as itself.
TEST(OcrScanJob, AFileThatIsNotThePhotosOwnGivesItNothing) {
    enum class Swap { OtherBytes, Link };
    for (const Swap swap : {Swap::OtherBytes, Swap::Link}) {
        SCOPED_TRACE(swap == Swap::OtherBytes ? "other bytes" : "a link");
        TextLibrary lib;
        const fs::path own = lib.root / "2021/dark.png";
        ASSERT_TRUE(text_pictures::write(text_pictures::blank(300, 200), own));
        const fs::path pass = lib.dir / "elsewhere/pass.png";
        ASSERT_TRUE(text_pictures::write(text_pictures::page("BOARDING PASS\nFLIGHT BA 117 LHR JFK\nGATE 22 SEAT 14C"),
                                         pass));
        const int64_t id = lib.photo_row("2021/dark.png");
        const std::string bytes = file_fixtures::read(own);
        {
            auto conn = lib.catalog();
            testing_support::describe_file(conn, id, bytes);
        }
        lib.before_act();
        fs::remove(own);
        if (swap == Swap::OtherBytes) fs::copy_file(pass, own);
        else fs::create_symlink(pass, own);

        const int64_t job = lib.start(false);
        ASSERT_EQ(lib.job_state(job), "done") << lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
        const Json out = lib.job_result(job);
        EXPECT_EQ(out["read"], 0);
        EXPECT_EQ(out["unreadable"], 1);
        ASSERT_EQ(out["errors"].size(), 1u);
        const std::string said = out["errors"][0].get<std::string>();
        EXPECT_EQ(said.rfind("dark.png: Orrerium did not read 2021/dark.png: ", 0), 0u) << said;
        if (swap == Swap::Link) EXPECT_THAT(said, testing::HasSubstr("link")) << said;
        for (const char* table : {"photo_text", "photo_passes", "photo_orientation"})
            EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM {} WHERE photo_id={}", table, id)), 0) << table;
        EXPECT_EQ(lib.text(fmt::format("SELECT COALESCE(meme_score,'-') FROM photos WHERE id={}", id)), "-");

        // Its own file back: read as the blank picture it is.
        fs::remove(own);
        file_fixtures::write(own, bytes);
        const int64_t again = lib.start();
        EXPECT_EQ(lib.job_result(again)["read"], 1);
        EXPECT_EQ(lib.text_row(id), "|0|0|tesseract|eng|0");
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photo_passes WHERE photo_id={}", id)), 0);
    }
}

// A large photo is read only around its sign, the way its vote turns it; a view without
// writing is read as holding no text, with no vote.
TEST(OcrScanJob, APhotoIsReadWhereItsWritingIsAndTheWayItsVoteTurnsIt) {
    testing_support::TempDir dir;
    umbra::Picture photo = text_pictures::camera_like(1800, 1350, 9);
    text_pictures::lay(photo, text_pictures::page("GARDEN ENTRANCE OPEN DAILY\nMUSEUM STATION PLATFORM", 200, 30), 300,
                       400);
    // Stored a quarter turn clockwise, as a camera held on its side writes it.
    ASSERT_TRUE(text_pictures::write(umbra::apply_exif_orientation(photo, 6), dir / "sign.png"));
    ASSERT_TRUE(text_pictures::write(text_pictures::camera_like(1800, 1350, 10), dir / "view.png"));

    // Each file as a photo row records it, in a library of its own.
    const auto source_of = [&](const std::string& name) {
        file_guard::PhotoRow row;
        row.rel_path = name;
        row.hash = *platform::blake3_file(dir / name);
        row.size = static_cast<int64_t>(fs::file_size(dir / name));
        return proven_read::Source{file_guard::Roots::library_only(dir.path()), row, std::nullopt};
    };
    const auto sign = ocr::read_one_photo({"sign.png", "png", source_of("sign.png"), 1});
    ASSERT_TRUE(sign.reading) << sign.failure.value_or("");
    ASSERT_TRUE(sign.vote);
    EXPECT_EQ(sign.vote->label(), "cw270");
    EXPECT_THAT(sign.reading->text, testing::HasSubstr("GARDEN ENTRANCE OPEN DAILY"));
    EXPECT_THAT(sign.reading->text, testing::HasSubstr("\nMUSEUM STATION PLATFORM"));
    EXPECT_TRUE(sign.meme);

    const auto view = ocr::read_one_photo({"view.png", "png", source_of("view.png"), 2});
    ASSERT_TRUE(view.reading) << view.failure.value_or("");
    EXPECT_EQ(view.reading->text, "");
    EXPECT_EQ(view.reading->word_count, 0u);
    EXPECT_EQ(view.reading->engine, "tesseract");
    EXPECT_FALSE(view.vote);
    EXPECT_TRUE(view.meme);
}

// A reader of the test's own: each photo "reads" as its name, in the order asked.
struct ListReader {
    std::mutex lock;
    std::vector<int64_t> order;
    std::function<void(int64_t)> after;
    bool fail = false;
    ocr::OcrPhotoResult operator()(const ocr::OcrWorkItem& item) {
        {
            std::lock_guard guard(lock);
            order.push_back(item.photo_id);
        }
        ocr::OcrPhotoResult r;
        r.original_name = item.original_name;
        r.photo_id = item.photo_id;
        if (fail) r.failure = item.original_name + ": the file could not be read";
        else {
            glimmer::ocr::TextRecord t;
            t.text = item.original_name;
            t.word_count = 1;
            t.line_count = 1;
            t.lang = "eng";
            r.reading = std::move(t);
            r.meme = meme_detector::MemeEvidence{};
        }
        if (after) after(item.photo_id);
        return r;
    }
};

struct DirectRun {
    TextLibrary& lib;
    catalog::Connection conn;
    Json params;
    std::shared_ptr<std::atomic<uint64_t>> heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress;
    jobs::BodyChoice choice{"ocr_scan", {}, {}, {}, {}};
    std::string kind = "ocr_scan";
    settings::Settings settings;
    core::SharedFlag stop = core::make_flag(false), pause = core::make_flag(false);
    explicit DirectRun(TextLibrary& l, int64_t job_id)
        : lib(l),
          conn(l.catalog()),
          params(Json{{"job_id", job_id}}),
          progress("ocr_scan", job_id, heartbeat, jobs::system_clock().now(), jobs::system_clock()),
          settings(l.state.settings_copy()) {
        EXPECT_TRUE(conn.exec(fmt::format("INSERT INTO jobs(id, kind, state) VALUES ({}, 'ocr_scan', 'running')", job_id)));
    }
    jobs::JobOutcome run(ListReader& reader) {
        jobs::JobInputs in{conn, kind, lib.root, settings, params, choice, stop, pause, progress};
        return ocr::run_ocr_scan(in, [&](const ocr::OcrWorkItem& item) { return reader(item); });
    }
};

TEST(OcrScanJob, APauseInTheMiddleOfAChunkResumesWithoutReadingAPhotoTwice) {
    TextLibrary lib;
    lib.consistency.opt_out("a reader of the test's own reads no file: the rows stand for none");
    // The job sizes its chunks from the governor when it starts, and the governor's answer
    // moves with the machine's load: the test learns the chunk from the checkpoint the job
    // writes after its first one, and makes enough photos for two chunks and a bit of any size
    // the governor can give here (four photos per worker; the most workers of any mode).
    const uint64_t n = compute::logical_cores();
    const std::size_t most_chunk =
        4 * std::max({std::clamp<uint64_t>(n / 4, 1, 4), std::min<uint64_t>(std::max<uint64_t>(n - 1, 2), 16),
                      std::max<uint64_t>(n >= 2 ? n - 2 : 0, 2)});
    std::string rows;
    for (std::size_t i = 0; i < 2 * most_chunk + 2; ++i)
        rows += fmt::format("{}('h{}', 1, '2021-07-04 12:00:00', 2021, 7, '2021/p{}.jpg', 'p{}.jpg')", i ? "," : "", i, i, i);
    lib.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES " + rows);
    std::vector<int64_t> ids;
    for (int64_t id = 1; id <= lib.number("SELECT MAX(id) FROM photos"); ++id) ids.push_back(id);
    DirectRun run(lib, 41);
    catalog::Connection watch = lib.catalog();
    std::mutex watch_lock;
    std::atomic<int64_t> first_chunk_end{0};
    ListReader reader;
    reader.after = [&](int64_t) {
        // The first photo read once the first chunk is recorded belongs to the second chunk:
        // the pause comes in its middle.
        std::lock_guard guard(watch_lock);
        if (first_chunk_end.load() != 0) return;
        auto at = watch.query_int("SELECT COALESCE(checkpoint, 0) FROM jobs WHERE id=41");
        ASSERT_TRUE(at && *at) << (at ? "no job row" : at.error());
        if (**at == 0) return;
        first_chunk_end.store(**at);
        run.pause->store(true);
    };
    const auto paused = run.run(reader);
    ASSERT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    const auto chunk = static_cast<std::size_t>(first_chunk_end.load());
    ASSERT_GE(chunk, 4u) << "the first chunk was never recorded";
    EXPECT_EQ(chunk % 4, 0u);
    ASSERT_LE(chunk, most_chunk);
    const auto workers = paused.progress["workers"].get<std::size_t>();  // those reading the second chunk
    ASSERT_GE(workers, 1u);
    const auto read_before = static_cast<std::size_t>(lib.number("SELECT COUNT(*) FROM photo_text"));
    EXPECT_GT(read_before, chunk);
    EXPECT_LE(read_before, chunk + workers);  // each worker finishes the photo it holds, no more
    EXPECT_EQ(paused.progress["read"], read_before);
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs WHERE id=41"), ids[chunk - 1]);  // the last whole chunk
    // The workers take the photos in order: what was read is the first photos, each once.
    std::vector<int64_t> first = reader.order;
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, std::vector<int64_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(read_before)));
    if (chunk == 4 && workers == 1) EXPECT_EQ(reader.order, std::vector<int64_t>(ids.begin(), ids.begin() + chunk + 1));

    run.pause->store(false);
    ListReader rest;
    const auto done = run.run(rest);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(rest.order.size(), ids.size() - read_before);
    std::vector<int64_t> all = reader.order;
    all.insert(all.end(), rest.order.begin(), rest.order.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, ids);  // every photo read once
    EXPECT_EQ(done.progress["read"], ids.size() - read_before);
    EXPECT_EQ(done.progress["remaining"], 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_text"), static_cast<int64_t>(ids.size()));
    EXPECT_EQ(lib.text(fmt::format("SELECT text FROM photo_text WHERE photo_id={}", ids.back())),
              fmt::format("p{}.jpg", ids.size() - 1));

    // Stop and pause both asked for: cancelled. Nothing left: done at once with nothing read.
    lib.photo_row("2021/late.jpg");
    run.stop->store(true);
    run.pause->store(true);
    EXPECT_EQ(run.run(rest).kind, jobs::JobOutcome::Kind::Cancelled);
    run.stop->store(false);
    run.pause->store(false);
    ASSERT_EQ(run.run(rest).kind, jobs::JobOutcome::Kind::Done);
    const auto nothing = run.run(rest);
    EXPECT_EQ(nothing.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(nothing.progress["read"], 0);
    EXPECT_EQ(nothing.progress["remaining"], 0);
}

TEST(OcrScanJob, FailuresAreCountedAndTheFirstFiftyNamed) {
    TextLibrary lib;
    lib.consistency.opt_out("a reader of the test's own reads no file: the rows stand for none");
    std::string rows;
    for (int i = 0; i < 51; ++i)
        rows += fmt::format("{}('h{}', 1, '2021-07-04 12:00:00', 2021, 7, '2021/f{:02}.jpg', 'f{:02}.jpg')", i ? "," : "", i,
                            i, i);
    lib.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES " + rows);
    DirectRun run(lib, 42);
    ListReader reader;
    reader.fail = true;
    const auto out = run.run(reader);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(out.progress["unreadable"], 51);
    ASSERT_EQ(out.progress["errors"].size(), 50u);
    EXPECT_EQ(out.progress["errors"][0], "f00.jpg: the file could not be read");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_text"), 0);
}

TEST(OcrScanJob, WithoutALanguageTheScanFailsSayingWhatToInstall) {
    TextLibrary lib;
    testing_support::TempDir empty;
    testing_support::ScopedEnv data("TESSDATA_PREFIX", empty.path().string());
    const int64_t job = lib.start();
    EXPECT_EQ(lib.job_state(job), "failed");
    const std::string error = lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
    EXPECT_EQ(error.rfind("This computer has no text-recognition engine available (", 0), 0u) << error;
    EXPECT_NE(error.find("tesseract-ocr-eng"), std::string::npos) << error;
    glimmer::ocr::forget_availability();
}

}  // namespace ocr_scan_job_test
