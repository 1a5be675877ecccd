// A card with a meme, a screenshot and a camera photo, scanned and imported as the page does
// it: Review counts each under the category the import will file it in, Go files the meme and
// the screenshot into their folders at once (when the user lets imports do so), and the move
// is one Undo away.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <expected>
#include <set>

#include "go_fixtures.h"
#include "imaging/decode.h"
#include "imaging/meme_detector.h"
#include "imaging/phash.h"
#include "importer/seen_pictures.h"
#include "importer/text_at_import.h"
#include "settings/published.h"
#include "library/folders.h"
#include "ocr/ocr.h"
#include "support/go_library_test.h"
#include "support/file_substitutes.h"
#include "support/meme_pictures.h"
#include "support/photo_fixtures.h"

namespace importplan_meme_import_test {

namespace fs = std::filesystem;
using core::Json;

class MemeImport : public testing_support::GoLibraryTest {
  protected:
    fs::path card;
    void SetUp() override {
        GoLibraryTest::SetUp();
        card = home.base() / "card";
        ASSERT_TRUE(meme_pictures::captioned_meme().write_png(card / "funny_meme.png"));
        ASSERT_TRUE(meme_pictures::phone_screenshot().write_png(card / "Screenshot_2024.png"));
        go_fixtures::camera_jpeg(card / "IMG_0001.JPG", 640, "2024:03:07 10:00:00");
        auto s = c.state.settings_copy();
        s.meme_move_threshold = 90;
        c.state.replace_settings(s);
    }
    Json scan(int entry) {
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, card.string()));
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", "folder"}});
        wait_for_gate();
        return ok("import_plan_open", {{"entryId", entry}, {"entryKind", "folder"}});
    }
    void go(const Json& plan) {
        ok("import_plan_go", {{"planId", plan["plan_id"]}, {"transferMode", "copy"}});
        wait_for_gate();
        EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
            << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    }
    // The photo's routed kind and the folder its file is filed under (the dated folders of
    // the PNGs follow the day the test runs).
    std::string where(const std::string& name) {
        return text(fmt::format("SELECT COALESCE(routed_kind,'-')||'|'||substr(rel_path, 1, instr(rel_path, "
                                "'/Originals/')+10)||'|'||(rel_path LIKE '%/{0}') FROM photos WHERE original_name='{0}'",
                                name));
    }
};

TEST_F(MemeImport, ReviewCountsTheMemeWhereGoFilesIt) {
    const Json plan = scan(3);
    std::map<std::string, int64_t> counts;
    for (const auto& c : plan["categories"]) counts[c["code"]] = c["count"];
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"library", 1}, {"memes", 1}, {"screenshots", 1}}));

    go(plan);
    EXPECT_EQ(where("funny_meme.png"), "memes|Memes/Originals/|1");
    EXPECT_EQ(where("Screenshot_2024.png"), "screenshots|Screenshots/Originals/|1");
    EXPECT_EQ(where("IMG_0001.JPG"), "-|Photographs/Originals/|1");
    EXPECT_TRUE(fs::is_regular_file(lib / text("SELECT rel_path FROM photos WHERE original_name='funny_meme.png'")));
    EXPECT_EQ(text("SELECT meme_score||' '||meme_routable FROM photos WHERE original_name='funny_meme.png'"), "92 1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_events WHERE kind='routed'"), "2");

    // Each photo was routed in a batch of its own; the newest goes back first.
    const Json undone = ok("memes_undo_move", Json::object());
    EXPECT_EQ(undone["moved"], 1);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE routed_kind IS NOT NULL"), "1");
}

TEST_F(MemeImport, WithoutAutoRouteTheMemeIsImportedLikeAnyPhoto) {
    auto s = c.state.settings_copy();
    s.meme_auto_route = false;
    c.state.replace_settings(s);
    go(scan(4));
    EXPECT_EQ(where("funny_meme.png"), "-|Photographs/Originals/|1");
    EXPECT_EQ(text("SELECT meme_score||' '||meme_routable FROM photos WHERE original_name='funny_meme.png'"), "92 1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM meme_moves"), "0");
}

// Go takes a picture's fingerprint, size and meme verdict from what the scan of the session
// saw of the same bytes under the same name, or decodes it when the scan's look is gone (a
// restart between the two), or when the words are read during the import (the verdict then
// weighs them); each way every photo's row holds what a whole decode of its placed file
// gives, and its thumbnail is the very one made from that decode (the scan's, when it made
// it, not one from a reduced decode).
TEST_F(MemeImport, EachRowHoldsWhatADecodeOfItsFileGivesWhetherOrNotTheScanWasSeen) {
    importer::RecognizedText words;
    words.text = "one two three four five six seven eight nine ten eleven twelve";
    words.word_count = 12;
    words.line_count = 2;
    words.text_density = 0.05f;
    std::set<std::string> read_for_words;
    // The recogniser and the switch are the program's: the next test meets them as they were.
    struct Restore {
        ~Restore() {
            importer::install_text_recognizer(ocr::import_recognizer());
            settings::OCR_ON_IMPORT_ACTIVE.store(false);
        }
    } restore;
    enum class Round { seen, forgotten, words_read };
    for (const Round round : {Round::seen, Round::forgotten, Round::words_read}) {
        SCOPED_TRACE(static_cast<int>(round));
        if (round == Round::seen) {
            // Large and fine enough for a reduced decode to give another thumbnail; and one in
            // Adobe RGB that stands on its side, whose thumbnail is converted and turned.
            go_fixtures::camera_jpeg(card / "IMG_0100.JPG", 77, "2024:03:09 10:00:00", 1600, 1200, 3);
            go_fixtures::camera_jpeg(card / "IMG_0101.JPG", 78, "2024:03:09 11:00:00", 800, 600, 4,
                                     photo_fixtures::adobe_rgb_icc(), 6);
        }
        if (round != Round::seen) {
            // Other bytes, the same kinds: the earlier rounds' photos are in the library already.
            const int k = static_cast<int>(round);
            fs::remove_all(card);
            auto meme = meme_pictures::captioned_meme();
            meme.noise(1 + k);
            const std::string meme_name = fmt::format("IMG-20240101-WA000{}.png", k);
            ASSERT_TRUE(meme.write_png(card / meme_name));
            auto shot = meme_pictures::phone_screenshot();
            shot.cells(8, 48 + k, 30, 50 + k, meme_pictures::kBlack);
            const std::string shot_name = fmt::format("Screenshot_202{}.png", k);
            ASSERT_TRUE(shot.write_png(card / shot_name));
            const std::string camera_name = fmt::format("IMG_000{}.JPG", 1 + k);
            go_fixtures::camera_jpeg(card / camera_name, 900 + k, "2024:03:08 10:00:00");
            if (round == Round::words_read) {
                read_for_words = {meme_name, shot_name, camera_name};
                importer::install_text_recognizer(
                    {[] { return true; },
                     [words](const umbra::Picture&) -> std::expected<importer::RecognizedText, std::string> {
                         return words;
                     }});
                auto s = c.state.settings_copy();
                s.ocr_on_import = true;
                s.perf_mode = settings::PerfMode::Balanced;
                c.state.replace_settings(s);
                settings::publish_mode_and_switches(s);
                ASSERT_TRUE(importer::text_at_import_wanted());
            }
        }
        const Json plan = scan(5 + static_cast<int>(round));
        if (round == Round::forgotten) importer::forget_seen_pictures();
        go(plan);
    }
    auto conn = catalog();
    auto st = conn.prepare(
        "SELECT original_name, rel_path, phash, phash_orientations, width, height, meme_score, meme_reasons, "
        "meme_routable, hash FROM photos ORDER BY id");
    int rows = 0;
    while (*st->step()) {
        ++rows;
        const std::string name = st->column_text(0);
        SCOPED_TRACE(name);
        const fs::path file = lib / st->column_text(1);
        auto picture = decode::decode_image(file);
        ASSERT_TRUE(picture) << file;
        const auto fingerprint = phash::lookalike_fingerprint(*picture);
        ASSERT_TRUE(fingerprint);
        EXPECT_EQ(st->column_int(2), static_cast<int64_t>(fingerprint->hash));
        const auto blob = st->column_blob(3);
        EXPECT_EQ(std::vector<std::byte>(blob.begin(), blob.end()), phash::orientations_blob(fingerprint->orientations));
        EXPECT_EQ(st->column_int(4), picture->width);
        EXPECT_EQ(st->column_int(5), picture->height);
        std::optional<meme_detector::TextFacts> text;
        if (read_for_words.contains(name))
            text = meme_detector::TextFacts{words.text_density, words.word_count, words.line_count};
        const auto e = meme_detector::judge_picture(*picture, file, name, meme_detector::extension_of(name), text);
        EXPECT_EQ(st->column_int(6), int64_t{e.score});
        EXPECT_EQ(st->column_text(7), meme_detector::reasons_text(e));
        EXPECT_EQ(st->column_int(8), e.routable ? 1 : 0);
        const auto s = c.state.settings_copy();
        const fs::path thumb =
            library::bucketed_path(library::picture_filing_root(lib, s, file.filename().string()).thumbs,
                                   st->column_text(9));
        const auto made = importer::whole_decode_thumbnail(*decode::decode_image(file), file,
                                                           metadata::read_metadata(file, file));
        ASSERT_TRUE(made);
        EXPECT_TRUE(testing_support::read_bytes(thumb) == std::string(made->begin(), made->end()))
            << thumb << " is not the thumbnail of a whole decode";
    }
    EXPECT_EQ(rows, 11);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_text"), "3");
}

}  // namespace importplan_meme_import_test
