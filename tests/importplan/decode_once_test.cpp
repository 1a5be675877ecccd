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

#include <glimmer/ocr.h>

#include "go_fixtures.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/meme_detector.h"
#include "umbra/glance.h"
#include "imaging/phash.h"
#include "importer/seen_pictures.h"
#include "importer/text_at_import.h"
#include "library/folders.h"
#include "ocr/ocr.h"
#include "settings/published.h"
#include "support/file_substitutes.h"
#include "support/go_library_test.h"
#include "support/temp_dir.h"
#include "support/text_pictures.h"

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
// is left to it); with only the thumbnails gone (a large import, whose first thumbnails make
// room for its last), Go makes the thumbnails and still reads no words; with the look gone (a
// restart between the two), Go decodes and reads each picture itself. Each row, its text and
// its thumbnail are what a whole decode gives.
TEST_F(DecodeOnce, GoTakesTheScansDecodeOfEveryFormatWordsIncluded) {
    ASSERT_TRUE(importer::text_at_import_wanted());
    struct Case {
        const char* label;
        enum { Kept, ThumbnailsGone, Gone } look;
        int go_reads;
    };
    const Case cases[] = {{"the scan's look kept", Case::Kept, 0},
                          {"the scan's thumbnails let go", Case::ThumbnailsGone, 0},
                          {"the scan's look gone", Case::Gone, 3}};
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
        if (k.look == Case::Gone) {
            importer::forget_seen_pictures();
        } else if (k.look == Case::ThumbnailsGone) {
            // Later pictures' thumbnails fill the room the scan's took.
            constexpr std::size_t kEach = std::size_t{1} << 20;
            for (std::size_t i = 0; i <= importer::kSeenThumbnailBytes / kEach; ++i) {
                importer::SeenPicture later;
                later.name = fmt::format("later_{}.jpg", i);
                later.thumbnail = std::make_shared<const std::vector<uint8_t>>(kEach, uint8_t{1});
                importer::remember_seen_picture(fmt::format("later{:06}", i), std::move(later));
            }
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
    EXPECT_EQ(rows, 9);
}

// The scan decodes an opaque HEIC from its bytes as RGB, the file's own decode gives RGBA with
// an alpha of 255: every record made of the picture must be the same either way, or a photo
// would be recorded differently by the scan than by a Go that decodes it again (a restart
// between the two) and by every later job. A sign on a photo, so the finder and the words
// have something to disagree on.
TEST(DecodeOnceLayouts, AnOpaqueHeifReadFromItsBytesIsRecordedAsItsFileDecodeIs) {
    testing_support::TempDir dir;
    umbra::Picture photo = text_pictures::camera_like(480, 360, 5);
    const umbra::Picture sign = text_pictures::page("PLATFORM 9\nDEPARTURES", 150);
    ASSERT_GT(sign.width, 0u);
    text_pictures::lay(photo, sign, 40, 60);
    const fs::path heic = dir.path() / "IMG_0001.HEIC";
    {
        VipsImage* in = vips_image_new_from_memory(photo.data.data(), photo.data.size(), static_cast<int>(photo.width),
                                                   static_cast<int>(photo.height), 3, VIPS_FORMAT_UCHAR);
        ASSERT_TRUE(in);
        in->Type = VIPS_INTERPRETATION_sRGB;
        const int rc = vips_heifsave(in, heic.c_str(), "Q", 90, nullptr);
        g_object_unref(in);
        ASSERT_EQ(rc, 0) << "no HEVC encoder";
    }
    const std::string raw = testing_support::read_bytes(heic);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    auto from_bytes = decode::decode_heif_bytes(bytes, "heic");
    ASSERT_TRUE(from_bytes && *from_bytes);
    auto from_file = decode::decode_image(heic);
    ASSERT_TRUE(from_file);
    const umbra::Picture& rgb = **from_bytes;
    const umbra::Picture& rgba = *from_file;
    EXPECT_EQ(rgb.layout, umbra::PixelLayout::Rgb8);
    ASSERT_EQ(rgba.layout, umbra::PixelLayout::Rgba8);
    ASSERT_EQ(rgb.width, rgba.width);
    ASSERT_EQ(rgb.height, rgba.height);
    for (std::size_t i = 0, n = std::size_t{rgb.width} * rgb.height; i < n; ++i)
        ASSERT_TRUE(rgb.data[i * 3] == rgba.data[i * 4] && rgb.data[i * 3 + 1] == rgba.data[i * 4 + 1] &&
                    rgb.data[i * 3 + 2] == rgba.data[i * 4 + 2] && rgba.data[i * 4 + 3] == 255)
            << "pixel " << i;

    const auto fa = phash::lookalike_fingerprint(rgb), fb = phash::lookalike_fingerprint(rgba);
    ASSERT_TRUE(fa && fb);
    EXPECT_EQ(fa->hash, fb->hash);
    EXPECT_EQ(fa->orientations, fb->orientations);

    const auto ma = meme_detector::measure(rgb), mb = meme_detector::measure(rgba);
    EXPECT_EQ(ma.grey64, mb.grey64);
    EXPECT_EQ(ma.rgb32, mb.rgb32);
    EXPECT_EQ(ma.edge_pixels, mb.edge_pixels);
    EXPECT_EQ(ma.palette, mb.palette);
    EXPECT_EQ(ma.mean_saturation, mb.mean_saturation);
    EXPECT_EQ(ma.flat_share, mb.flat_share);
    EXPECT_EQ(ma.run_share, mb.run_share);

    const auto ta = glimmer::ocr::find_text(rgb), tb = glimmer::ocr::find_text(rgba);
    ASSERT_FALSE(tb.regions.empty()) << "the finder saw no sign";
    ASSERT_EQ(ta.regions.size(), tb.regions.size());
    for (std::size_t i = 0; i < ta.regions.size(); ++i) {
        EXPECT_EQ(ta.regions[i].x, tb.regions[i].x);
        EXPECT_EQ(ta.regions[i].y, tb.regions[i].y);
        EXPECT_EQ(ta.regions[i].width, tb.regions[i].width);
        EXPECT_EQ(ta.regions[i].height, tb.regions[i].height);
    }
    const auto recognizer = ocr::import_recognizer();
    if (recognizer.available()) {
        const auto wa = recognizer.recognize(rgb), wb = recognizer.recognize(rgba);
        ASSERT_TRUE(wa && wb);
        EXPECT_EQ(wa->text, wb->text);
        EXPECT_EQ(wa->word_count, wb->word_count);
    }

    const auto meta = metadata::read_metadata(heic, heic);
    umbra::Looks la, lb;
    const auto thumb_a = importer::whole_decode_thumbnail(std::move(**from_bytes), bytes, meta, &la);
    const auto thumb_b = importer::whole_decode_thumbnail(std::move(*from_file), bytes, meta, &lb);
    ASSERT_TRUE(thumb_a && thumb_b);
    EXPECT_TRUE(*thumb_a == *thumb_b) << "the thumbnails differ";
    EXPECT_EQ(la.shown.grey, lb.shown.grey);
}

// The scan's decode of a HEIC from its bytes gives the pixels libvips's decode of the file
// gives, whatever the picture: odd sides (the colour planes are half the picture's, rounded
// up), an alpha channel (left to libvips), and the ordinary case.
TEST(DecodeOnceLayouts, AHeifFromItsBytesHasTheFileDecodesPixels) {
    struct Case {
        const char* what;
        uint32_t width, height;
        bool alpha;
    };
    for (const Case& c : {Case{"even sides", 320, 240, false}, Case{"odd sides", 321, 239, false},
                          Case{"an alpha channel", 200, 151, true}}) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        umbra::Picture photo = text_pictures::camera_like(c.width, c.height, 7);
        const fs::path heic = dir.path() / "IMG_0002.HEIC";
        {
            std::vector<uint8_t> px;
            for (std::size_t i = 0, n = std::size_t{c.width} * c.height; i < n; ++i) {
                px.insert(px.end(), photo.data.begin() + i * 3, photo.data.begin() + i * 3 + 3);
                if (c.alpha) px.push_back(static_cast<uint8_t>(i % 251));
            }
            VipsImage* in = vips_image_new_from_memory(px.data(), px.size(), static_cast<int>(c.width),
                                                       static_cast<int>(c.height), c.alpha ? 4 : 3, VIPS_FORMAT_UCHAR);
            ASSERT_TRUE(in);
            in->Type = VIPS_INTERPRETATION_sRGB;
            const int rc = vips_heifsave(in, heic.c_str(), "Q", 70, nullptr);
            g_object_unref(in);
            ASSERT_EQ(rc, 0) << "no HEVC encoder";
        }
        const std::string raw = testing_support::read_bytes(heic);
        auto from_bytes = decode::decode_heif_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), "heic");
        ASSERT_TRUE(from_bytes && *from_bytes);
        auto from_file = decode::decode_image(heic);
        ASSERT_TRUE(from_file);
        const umbra::Picture& a = **from_bytes;
        const umbra::Picture& b = *from_file;
        ASSERT_EQ(a.width, c.width);
        ASSERT_EQ(a.height, c.height);
        ASSERT_EQ(b.width, c.width);
        ASSERT_EQ(b.height, c.height);
        EXPECT_EQ(a.layout, c.alpha ? umbra::PixelLayout::Rgba8 : umbra::PixelLayout::Rgb8);
        const unsigned ca = umbra::channels(a.layout), cb = umbra::channels(b.layout);
        for (std::size_t i = 0, n = std::size_t{c.width} * c.height; i < n; ++i)
            for (unsigned k = 0; k < ca; ++k)
                ASSERT_EQ(a.data[i * ca + k], b.data[i * cb + k]) << "pixel " << i << ", sample " << k;
    }
}

}  // namespace importplan_decode_once_test
