// A picture is decoded once per import, whatever its format: the scan decodes a HEIC from the
// bytes it hashed as it decodes a JPEG or a PNG, and when the words are to be read during the
// import it reads them from that decode, so that Go takes what the scan kept instead of
// decoding the picture again. Whichever way, each row holds what a whole decode of its placed
// file gives.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <fmt/format.h>

#include <atomic>
#include <expected>
#include <vector>

#include "go_fixtures.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/phash.h"
#include "importer/seen_pictures.h"
#include "importer/text_at_import.h"
#include "library/folders.h"
#include "ocr/ocr.h"
#include "settings/published.h"
#include "support/file_substitutes.h"
#include "support/go_library_test.h"

namespace importplan_decode_once_test {

namespace fs = std::filesystem;
using core::Json;

// A phone's HEIC of coloured squares from `seed`.
bool write_heic(const fs::path& p, unsigned seed) {
    const fs::path jpeg = p.string() + ".src.jpg";
    go_fixtures::camera_jpeg(jpeg, seed, "2024:05:01 09:00:00", 128, 96, 16);
    VipsImage* in = vips_image_new_from_file(jpeg.c_str(), nullptr);
    if (!in) return false;
    const int rc = vips_heifsave(in, p.c_str(), "Q", 80, nullptr);
    g_object_unref(in);
    fs::remove(jpeg);
    return rc == 0;
}

class DecodeOnce : public testing_support::GoLibraryTest {
  protected:
    fs::path card;
    // How often the recogniser was asked to read a picture.
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    void SetUp() override {
        GoLibraryTest::SetUp();
        card = home.base() / "card";
        importer::RecognizedText words;
        words.text = "platform nine departures";
        words.word_count = 3;
        words.line_count = 1;
        words.text_density = 0.02f;
        importer::install_text_recognizer(
            {[] { return true; },
             [words, reads = reads](const umbra::Picture&) -> std::expected<importer::RecognizedText, std::string> {
                 ++*reads;
                 return words;
             }});
        auto s = c.state.settings_copy();
        s.ocr_on_import = true;
        s.perf_mode = settings::PerfMode::Balanced;
        c.state.replace_settings(s);
        settings::publish_mode_and_switches(s);
    }
    void TearDown() override {
        // The program's own recogniser again, for the tests that follow.
        importer::install_text_recognizer(ocr::import_recognizer());
        settings::OCR_ON_IMPORT_ACTIVE.store(false);
        decode::forget_codec_extensions();
        GoLibraryTest::TearDown();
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
};

// With the scan's look kept, Go reads no picture for words and decodes no HEIC (no HEIC codec
// is left to it); with the look gone (a restart between the two), Go decodes and reads each
// picture itself. Each row, its text and its thumbnail are what a whole decode gives.
TEST_F(DecodeOnce, GoTakesTheScansDecodeOfEveryFormatWordsIncluded) {
    ASSERT_TRUE(importer::text_at_import_wanted());
    struct Case {
        const char* label;
        bool forget;
        int go_reads;
    };
    const Case cases[] = {{"the scan's look kept", false, 0}, {"the scan's look gone", true, 3}};
    int entry = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        fs::remove_all(card);
        const unsigned seed = static_cast<unsigned>(entry) * 7;
        ASSERT_TRUE(write_heic(card / fmt::format("IMG_{}.HEIC", entry), seed));
        go_fixtures::camera_jpeg(card / fmt::format("IMG_{}.JPG", entry), seed + 1, "2024:05:01 10:00:00", 320, 240);
        go_fixtures::camera_jpeg(card / fmt::format("shot_{}.jpg.src", entry), seed + 2, "2024:05:01 11:00:00", 200, 150);
        {
            VipsImage* in = vips_image_new_from_file((card / fmt::format("shot_{}.jpg.src", entry)).c_str(), nullptr);
            ASSERT_TRUE(in);
            ASSERT_EQ(vips_pngsave(in, (card / fmt::format("shot_{}.png", entry)).c_str(), nullptr), 0);
            g_object_unref(in);
            fs::remove(card / fmt::format("shot_{}.jpg.src", entry));
        }
        *reads = 0;
        const Json plan = scan(entry++);
        EXPECT_EQ(reads->load(), 3) << "the scan reads the words of each picture it decodes";
        *reads = 0;
        if (k.forget) {
            importer::forget_seen_pictures();
        } else {
            // Go could not decode a HEIC now: what it records of one comes from the scan.
            decode::set_codec_extensions({});
        }
        go(plan);
        decode::forget_codec_extensions();
        EXPECT_EQ(reads->load(), k.go_reads);
    }
    auto conn = catalog();
    auto st = conn.prepare(
        "SELECT p.original_name, p.rel_path, p.phash, p.width, p.height, p.hash, COALESCE(t.text,'') FROM photos p "
        "LEFT JOIN photo_text t ON t.photo_id = p.id ORDER BY p.id");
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
        EXPECT_EQ(st->column_int(3), picture->width);
        EXPECT_EQ(st->column_int(4), picture->height);
        EXPECT_EQ(st->column_text(6), "platform nine departures");
        const auto s = c.state.settings_copy();
        const fs::path thumb = library::bucketed_path(
            library::picture_filing_root(lib, s, file.filename().string()).thumbs, st->column_text(5));
        const auto made = importer::whole_decode_thumbnail(std::move(*picture), file, metadata::read_metadata(file, file));
        ASSERT_TRUE(made);
        EXPECT_TRUE(testing_support::read_bytes(thumb) == std::string(made->begin(), made->end()))
            << thumb << " is not the thumbnail of a whole decode";
    }
    EXPECT_EQ(rows, 6);
}

}  // namespace importplan_decode_once_test
