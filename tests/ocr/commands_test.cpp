// The text commands through the dispatcher, with arguments as the page sends them: the status
// and its counts, the text of one photo, and the start of the scan with and without a
// recogniser language.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "core/dates.h"
#include "ocr/ocr.h"
#include "settings/published.h"
#include "support/job_fixture.h"
#include "support/scoped_env.h"

namespace ocr_commands_test {

namespace fs = std::filesystem;

using core::Json;
using testing_support::JobCommands;
using testing_support::JobLibrary;

// Runs the commands by name against a job library made for the test. ok() and refusal() state
// which outcome is expected; on the other one they record a failure and return a null Json or an
// empty string, so the test goes on to its own checks.
struct TextCommands : JobLibrary {
    // The base library is constructed before this member, so the commands are bound to a finished
    // library.
    JobCommands commands{*this};
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = commands.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    std::string refusal(const std::string& name, Json args = Json::object()) {
        auto a = commands.call(name, std::move(args));
        EXPECT_FALSE(a) << name;
        return a ? std::string() : a.error();
    }
    // `n` photos named after `pattern` ({} is the number), with one more column set when given.
    void photos(int n, const std::string& pattern, const std::string& column = "", const std::string& value = "") {
        std::string rows;
        for (int i = 0; i < n; ++i) {
            // The name serves as hash, rel_path and original_name alike, so calls for the same
            // library use different patterns. fmt::runtime is needed because the pattern is not
            // known at compile time.
            const std::string name = fmt::format(fmt::runtime(pattern), i);
            // The extra value is pasted in as raw SQL and is the same for all the rows of the
            // call.
            rows += fmt::format("{}('{}', 1, '2021-07-04 12:00:00', 2021, 7, 'r/{}', '{}'{})", i ? "," : "", name, name,
                                name, value.empty() ? "" : ", " + value);
        }
        // With no photos the statement would end in an empty VALUES list, which is not valid SQL.
        if (n > 0)
            exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name{}) VALUES {}",
                             column.empty() ? "" : ", " + column, rows));
    }
};

TEST(OcrCommands, WithoutALibraryEveryTextCommandSaysSo) {
    TextCommands lib;
    auto s = lib.state.settings_copy();
    // The root is removed from a copy, and the whole settings object is then replaced.
    s.library_root.reset();
    lib.state.replace_settings(s);
    EXPECT_EQ(lib.refusal("ocr_status"), "Set a library folder in Settings first.");
    EXPECT_EQ(lib.refusal("photo_text", Json{{"photoId", 1}}), "Set a library folder in Settings first.");
}

TEST(OcrCommands, StatusCountsWhatCanBeReadAndWhatWasRead) {
    TextCommands lib;
    // These go in first, so in the new catalog they have the ids 1 to 85. The statements below
    // pick photos by id and rely on that. Of the 100 photos in all, the 10 videos, 3 RAW files and
    // 2 linked ones cannot be read, which leaves 85.
    lib.photos(85, "IMG_{}.jpg");
    lib.photos(10, "clip_{}.mp4", "is_video", "1");
    lib.photos(3, "RAW_{}.NEF");                  // by name, whatever the letter case
    lib.photos(2, "linked_{}.jpg", "raw_linked", "1");
    // 60 read, 20 of them with words; and a row whose photo is gone.
    lib.exec("INSERT INTO photo_text(photo_id, text, word_count) SELECT id, 'x', CASE WHEN id <= 20 THEN 3 ELSE 0 END "
             "FROM photos WHERE id <= 60");
    // This row has words, so it would raise both counts if the rows were counted without their
    // photos: 61 read and 21 with text.
    lib.exec("INSERT INTO photo_text(photo_id, text, word_count) VALUES (9999, 'gone', 4)");
    auto s = lib.state.settings_copy();
    s.ocr_on_import = true;
    s.perf_mode = settings::PerfMode::LowPower;
    lib.state.replace_settings(s);

    const Json status = lib.ok("ocr_status");
    EXPECT_EQ(status["eligible"], 85);
    EXPECT_EQ(status["scanned"], 60);
    EXPECT_EQ(status["with_text"], 20);
    EXPECT_EQ(status["remaining"], 25);
    EXPECT_EQ(status["on_import"], true);
    // The switch is on, but low-power mode overrides it; the page gets the setting and its effect
    // separately.
    EXPECT_EQ(status["on_import_effective"], false);
    EXPECT_EQ(status["perf_mode"], "lowpower");
    EXPECT_EQ(status["install_hint"], std::string(glimmer::ocr::kInstallHint));
    const Json& cap = status["capability"];
    EXPECT_EQ(cap["available"], true);
    EXPECT_EQ(cap["engine_language"], "eng");
    EXPECT_EQ(cap["max_image_dimension"], 4000);
    std::vector<std::string> keys;
    // The keys are collected in the order in which the object holds them, so the comparison fixes
    // their order as well as their names.
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"capability", "install_hint", "eligible", "scanned", "with_text",
                                              "remaining", "on_import", "on_import_effective", "perf_mode"}));

    // More rows than photos that may be read: nothing remains, never less than nothing.
    lib.exec("UPDATE photos SET raw_linked=1 WHERE id > 30 AND id <= 85");
    EXPECT_EQ(lib.ok("ocr_status")["remaining"], 0);
}

TEST(OcrCommands, TheTextOfOnePhoto) {
    TextCommands lib;
    lib.photos(2, "IMG_{}.jpg");
    lib.exec("INSERT INTO photo_text(photo_id, text, word_count, line_count, text_density, engine, lang, truncated, "
             "scanned_at) VALUES (1, 'GATE 12', 2, 1, 0, 'tesseract', 'eng', 1, '2026-01-02 03:04:05')");
    // The whole object is compared, so a member added to the answer fails here too. The stored 1
    // for truncated must come out as a boolean.
    EXPECT_EQ(lib.ok("photo_text", Json{{"photoId", 1}}),
              (Json{{"photo_id", 1}, {"text", "GATE 12"}, {"word_count", 2}, {"line_count", 1}, {"text_density", 0.0},
                    {"engine", "tesseract"}, {"lang", "eng"}, {"truncated", true}, {"scanned_at", "2026-01-02 03:04:05"}}));
    EXPECT_TRUE(lib.ok("photo_text", Json{{"photoId", 2}}).is_null());  // never read
    // A negative id is a valid integer that matches no photo, so the answer is null and not a
    // refusal.
    EXPECT_TRUE(lib.ok("photo_text", Json{{"photoId", -5}}).is_null());
    lib.exec("UPDATE photo_text SET truncated=0");
    EXPECT_EQ(lib.ok("photo_text", Json{{"photoId", 1}})["truncated"], false);

    // A text, a missing argument, a fraction and a null are all turned down as arguments. Just the
    // start of the message is compared.
    for (const Json& bad : {Json{{"photoId", "1"}}, Json::object(), Json{{"photoId", 1.5}}, Json{{"photoId", nullptr}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_EQ(lib.refusal("photo_text", bad).rfind("invalid args `photoId` for command `photo_text`", 0), 0u);
    }
    // A catalog without the table answers null, not an error.
    lib.exec("DROP TABLE photo_text");
    EXPECT_TRUE(lib.ok("photo_text", Json{{"photoId", 1}}).is_null());
}

TEST(OcrCommands, TheScanStartsOnlyWhenALanguageIsInstalled) {
    TextCommands lib;
    // Usage counting is switched on for this test and put back by the destructor, which also runs
    // when an ASSERT leaves the test early. The flag is global, so a changed value would carry
    // over into other tests.
    struct Counting {
        bool was = settings::ANALYTICS_ACTIVE.exchange(true);
        ~Counting() { settings::ANALYTICS_ACTIVE.store(was); }
    } counting;
    const fs::path counts = lib.dir / "library" / ".orrerium" / "outbox" / "analytics" / (core::today_ymd() + ".jsonl");
    // The real scan is set as the job's body, so the accepted start below runs it through to
    // "done".
    lib.bodies.set("ocr_scan", [](jobs::JobInputs& in) { return ocr::run_ocr_scan(in); });
    lib.install();
    {
        testing_support::TempDir empty;
        // An empty folder as the data path leaves the recogniser without a language. The variable
        // lasts until the end of this block, so the second start looks in the usual place again.
        testing_support::ScopedEnv data("TESSDATA_PREFIX", empty.path().string());
        const std::string refused = lib.refusal("ocr_scan_start");
        EXPECT_EQ(refused.rfind("This computer has no text-recognition engine available (no text-recognition language "
                                "is installed on this computer -- add one from the Debian package tesseract-ocr-",
                                0),
                  0u)
            << refused;
        // The refusal comes before a job is recorded.
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
        EXPECT_FALSE(fs::exists(counts));  // a refused start is no use of the feature
        // The status reports what the start found, without probing again.
        EXPECT_EQ(lib.ok("ocr_status")["capability"]["available"], false);
    }
    const Json started = lib.ok("ocr_scan_start");
    ASSERT_TRUE(started.is_number_integer());
    // The job runs in the background, so its state and the status are read after it has ended.
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(started.get<int64_t>()), "done");
    EXPECT_EQ(lib.ok("ocr_status")["capability"]["available"], true);
    // The start is counted as the text feature used, in the library's own usage counts.
    std::ifstream in(counts);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << counts;
    const Json event = Json::parse(line);
    EXPECT_EQ(event["event"], "feature_used");
    EXPECT_EQ(event["feature"], "ocr");
    // There is exactly one line: neither the refused start nor the status calls were counted.
    EXPECT_FALSE(std::getline(in, line));
}

}  // namespace ocr_commands_test
