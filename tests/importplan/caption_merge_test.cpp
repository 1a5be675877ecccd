// A caption that only a smaller copy of a photo carries, in its EXIF ImageDescription or in the
// XMP written inside it, reaches the photo the library holds when the copy's details are added
// at Go: the photo's caption is set, the Photos search finds it by its words, and no second
// photo comes in.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "go_fixtures.h"
#include "support/burst_pictures.h"
#include "support/go_library_test.h"

namespace importplan_caption_merge_test {

namespace fs = std::filesystem;

// The picture at `from` made `width` wide at JPEG quality 80: the same photograph, smaller.
void smaller_copy(const fs::path& from, const fs::path& to, int width) {
    VipsImage* out = nullptr;
    ASSERT_EQ(vips_thumbnail(from.c_str(), &out, width, nullptr), 0) << vips_error_buffer();
    fs::create_directories(to.parent_path());
    const int rc = vips_jpegsave(out, to.c_str(), "Q", 80, "strip", TRUE, nullptr);
    g_object_unref(out);
    ASSERT_EQ(rc, 0) << vips_error_buffer();
}

class CaptionFromACopy : public testing_support::GoLibraryTest {
  protected:
    void scan_and_go(int entry, const fs::path& folder) {
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, folder.string()));
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", "folder"}});
        wait_for_gate();
        const std::string plan = text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={}", entry));
        ok("import_plan_go", {{"planId", std::stoll(plan)}, {"transferMode", "copy"}});
        wait_for_gate();
        EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
            << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    }
    int64_t found_by(const std::string& words) {
        return ok("count_matching", {{"filter", {{"text", words}}}}).get<int64_t>();
    }
};

TEST_F(CaptionFromACopy, TheCopysCaptionBecomesThePhotosAndSearchFindsIt) {
    struct Case {
        const char* what;
        const char* exif_caption;
        const char* xmp_caption;
        const char* want;
    };
    const Case cases[] = {
        {"in EXIF ImageDescription", "Harbour at dusk", nullptr, "Harbour at dusk"},
        {"in the XMP inside the copy", nullptr, "Lighthouse in fog", "Lighthouse in fog"},
    };
    int entry = 1;
    unsigned seed = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path card = home.base() / fmt::format("card{}", entry);
        const fs::path later = home.base() / fmt::format("later{}", entry);
        const std::string name = fmt::format("P{}.jpg", seed);
        // A camera's picture with a camera's grain: only a picture that holds detail finer than
        // the smaller copy's size shows the copy to be a reduction of it (a picture of flat
        // blocks is, pixel for pixel, what an enlargement of its smaller copy would be).
        burst_pictures::Camera camera;
        camera.taken = "2022:06:01 10:00:00";
        burst_pictures::camera_frame(card / name, burst_pictures::Scene{1200, 900, seed}, -1, 0, camera);
        scan_and_go(entry++, card);
        const std::string row = fmt::format("SELECT {{}} FROM photos WHERE original_name='{}'", name);
        ASSERT_EQ(text(fmt::format(fmt::runtime(row), "COUNT(*)")), "1");
        EXPECT_EQ(text(fmt::format(fmt::runtime(row), "COALESCE(description, '<none>')")), "<none>");
        const int64_t photos = std::stoll(text("SELECT COUNT(*) FROM photos"));

        const fs::path copy = later / "small copy.jpg";
        smaller_copy(card / name, copy, 600);
        {
            Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(copy.string()));
            auto image = Exiv2::ImageFactory::open(io);
            image->readMetadata();
            if (c.exif_caption) image->exifData()["Exif.Image.ImageDescription"] = c.exif_caption;
            if (c.xmp_caption) image->xmpData()["Xmp.dc.description"] = fmt::format("lang=\"x-default\" {}", c.xmp_caption);
            image->writeMetadata();
        }
        EXPECT_EQ(found_by(c.want), 0);
        scan_and_go(entry++, later);

        EXPECT_EQ(text(fmt::format(fmt::runtime(row), "COALESCE(description, '<none>')")), c.want);
        EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), std::to_string(photos)) << "no second photo came in";
        EXPECT_EQ(found_by(c.want), 1);
        ++seed;
    }
}

}  // namespace importplan_caption_merge_test
