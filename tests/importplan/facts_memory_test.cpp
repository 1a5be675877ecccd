// What the scan's readers hold for a picture while its facts are read: the bytes read whole
// and the decoded pixels throughout, and beside them the largest of what the reading's stages
// hold one after another (a HEIF decoder's planes, the detector's grey copy, the words'
// reading), never their sum: a phone's HEIC read with its words counted as both would let
// fewer of them be read at once than the memory allows.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <expected>
#include <filesystem>
#include <string>

#include "go_fixtures.h"
#include "importer/text_at_import.h"
#include "importplan/scan_decide.h"
#include "ocr/ocr.h"
#include "settings/published.h"
#include "support/temp_dir.h"

namespace importplan_facts_memory_test {

namespace fs = std::filesystem;

TEST(FactsMemoryNeed, APictureNeedsItsPixelsAndTheLargestStageBesideThem) {
    testing_support::TempDir dir;
    constexpr int kWidth = 320, kHeight = 240;
    const fs::path jpeg = dir / "IMG_0001.JPG", heic = dir / "IMG_0002.HEIC";
    go_fixtures::camera_jpeg(jpeg, 11, "2024:05:01 09:00:00", kWidth, kHeight, 16);
    {
        VipsImage* in = vips_image_new_from_file(jpeg.c_str(), nullptr);
        ASSERT_TRUE(in);
        const int rc = vips_heifsave(in, heic.c_str(), "Q", 80, nullptr);
        g_object_unref(in);
        ASSERT_EQ(rc, 0) << "libheif's HEVC encoder";
    }
    struct Restore {
        ~Restore() {
            importer::install_text_recognizer(ocr::import_recognizer());
            settings::OCR_ON_IMPORT_ACTIVE.store(false);
        }
    } restore;
    importer::install_text_recognizer(
        {[] { return true; },
         [](const umbra::Picture&) -> std::expected<importer::RecognizedText, std::string> { return {}; }});

    const auto need = [](const fs::path& p) {
        importplan::ScanEntry entry;
        entry.name = p.filename().string();
        entry.path = entry.origin = p;
        entry.bytes = static_cast<int64_t>(fs::file_size(p));
        return importplan::facts_memory_need(entry);
    };
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    struct Case {
        const char* what;
        fs::path file;
        bool words;
        std::size_t per_pixel;  // beside the bytes read whole
    };
    const Case cases[] = {
        // RGB and the detector's grey copy.
        {"a JPEG, the words read later", jpeg, false, 3 + 1},
        // RGB and the recogniser's copies; the grey copy is gone by then.
        {"a JPEG read with its words", jpeg, true, 3 + 4},
        // RGB and the decoder's planes and picture, let go before the detector looks.
        {"a HEIC, the words read later", heic, false, 3 + 6},
        // The decode is still the larger stage: the words add nothing to what is held at most.
        {"a HEIC read with its words", heic, true, 3 + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings::OCR_ON_IMPORT_ACTIVE.store(c.words);
        ASSERT_EQ(importer::text_at_import_wanted(), c.words);
        EXPECT_EQ(need(c.file), static_cast<std::size_t>(fs::file_size(c.file)) + pixels * c.per_pixel);
    }
}

}  // namespace importplan_facts_memory_test
