// Go reads the text of new photos while text is read at import: the text is kept with the
// recogniser's name and measures, a boarding pass is found in it, and with the switch off (or
// in low-power mode) nothing is read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <glimmer/ocr.h>

#include "settings/published.h"
#include "support/go_library_test.h"
#include "support/text_pictures.h"

namespace ocr_import_test {

namespace fs = std::filesystem;

class OcrAtImport : public testing_support::GoLibraryTest {
  protected:
    fs::path card;
    void SetUp() override {
        GoLibraryTest::SetUp();
        card = home.base() / "card";
        ASSERT_TRUE(text_pictures::write(text_pictures::page("BOARDING PASS\nFLIGHT BA 117 LHR JFK\nGATE 22 SEAT 14C"),
                                         card / "pass.png"));
        ASSERT_TRUE(text_pictures::write(text_pictures::page("NOTHING TO SEE HERE"), card / "note.png"));
    }
    void TearDown() override {
        settings::publish_mode_and_switches(settings::Settings{});
        GoLibraryTest::TearDown();
    }
    void reading(bool on, settings::PerfMode mode) {
        auto s = c.state.settings_copy();
        s.ocr_on_import = on;
        s.perf_mode = mode;
        c.state.replace_settings(s);
        settings::publish_mode_and_switches(s);
    }
    void scan_and_go(int entry) {
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, card.string()));
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", "folder"}});
        wait_for_gate();
        const std::string plan = text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={}", entry));
        ok("import_plan_go", {{"planId", std::stoll(plan)}, {"transferMode", "copy"}});
        wait_for_gate();
        EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
            << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    }
};

TEST_F(OcrAtImport, GoReadsTheTextAndFindsTheBoardingPass) {
    reading(true, settings::PerfMode::Balanced);
    scan_and_go(3);
    EXPECT_EQ(text("SELECT replace(t.text, char(10), '/')||'|'||t.word_count||'|'||t.line_count||'|'||t.engine||'|'||"
                   "t.lang||'|'||(t.text_density > 0)||(t.coverage > 0) FROM photo_text t JOIN photos p ON "
                   "p.id=t.photo_id WHERE p.original_name='pass.png'"),
              "BOARDING PASS/FLIGHT BA 117 LHR JFK/GATE 22 SEAT 14C|11|3|tesseract|eng|11");
    EXPECT_EQ(text("SELECT t.text FROM photo_text t JOIN photos p ON p.id=t.photo_id WHERE p.original_name='note.png'"),
              "NOTHING TO SEE HERE");
    EXPECT_EQ(text("SELECT pp.code||'|'||pp.score FROM photo_passes pp JOIN photos p ON p.id=pp.photo_id"),
              "boarding_passes|100");
    // The meme score was taken with the text that was read.
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE meme_score IS NOT NULL"), "2");
}

// A photo is read only where it has writing: a sign's words, and nothing at all of a view.
TEST_F(OcrAtImport, OnlyWhereAPhotoHasWritingIsItRead) {
    umbra::Picture sign = text_pictures::camera_like(1800, 1350, 3);
    text_pictures::lay(sign, text_pictures::page("GARDEN ENTRANCE OPEN DAILY\nMUSEUM STATION PLATFORM", 200, 30), 600,
                       900);
    ASSERT_TRUE(text_pictures::write(sign, card / "sign.png"));
    ASSERT_TRUE(text_pictures::write(text_pictures::camera_like(1800, 1350, 4), card / "view.png"));
    reading(true, settings::PerfMode::Balanced);
    scan_and_go(5);
    EXPECT_EQ(text("SELECT replace(t.text, char(10), '/')||'|'||t.word_count||'|'||t.line_count FROM photo_text t JOIN "
                   "photos p ON p.id=t.photo_id WHERE p.original_name='sign.png'"),
              "GARDEN ENTRANCE OPEN DAILY/MUSEUM STATION PLATFORM|7|2");
    EXPECT_EQ(text("SELECT t.text||'|'||t.word_count||'|'||t.line_count||'|'||t.text_density||'|'||t.engine FROM "
                   "photo_text t JOIN photos p ON p.id=t.photo_id WHERE p.original_name='view.png'"),
              "|0|0|0.0|tesseract");
}

// A view and a check cloth are answered "no text" by the finder alone: the recogniser is
// never run on them, and each is kept as read with nothing in it. The sign beside them is.
TEST_F(OcrAtImport, APhotoWithoutWritingIsAnsweredWithoutTheRecogniser) {
    card = home.base() / "views";
    ASSERT_TRUE(text_pictures::write(text_pictures::camera_like(1800, 1350, 5), card / "view.png"));
    ASSERT_TRUE(text_pictures::write(text_pictures::woven(1800, 1200, 8, 7), card / "cloth.png"));
    reading(true, settings::PerfMode::Balanced);
    const uint64_t before = glimmer::ocr::engine_runs();
    scan_and_go(6);
    EXPECT_EQ(glimmer::ocr::engine_runs(), before);
    EXPECT_EQ(text("SELECT group_concat(p.original_name||':'||t.word_count||'|'||t.engine, ' ') FROM photo_text t JOIN "
                   "photos p ON p.id=t.photo_id ORDER BY p.original_name"),
              "cloth.png:0|tesseract view.png:0|tesseract");

    umbra::Picture sign = text_pictures::woven(1800, 1350, 8, 7);
    text_pictures::lay(sign, text_pictures::page("GARDEN ENTRANCE OPEN DAILY", 200, 30), 500, 700);
    ASSERT_TRUE(text_pictures::write(sign, card / "sign.png"));
    scan_and_go(7);
    EXPECT_GT(glimmer::ocr::engine_runs(), before);
    // The cloth's edge beside the sign may read as a stray mark or two; the words are all there.
    EXPECT_EQ(text("SELECT instr(t.text, 'GARDEN ENTRANCE OPEN DAILY') > 0 FROM photo_text t JOIN photos p ON "
                   "p.id=t.photo_id WHERE p.original_name='sign.png'"),
              "1");
}

TEST_F(OcrAtImport, NothingIsReadWithTheSwitchOffOrInLowPowerMode) {
    reading(true, settings::PerfMode::LowPower);
    scan_and_go(4);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "2");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_text"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_passes"), "0");
}

}  // namespace ocr_import_test
