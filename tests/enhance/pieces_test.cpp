// The pieces an enhanced copy is made of, each on its own: the tile grid, the feathering
// weights and the rounding, the memory a copy needs, the ids a job may use, where a copy goes
// and the guard on writing it, and its two catalog rows.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "enhance/copies.h"
#include "enhance/enhancer.h"
#include "enhance/job.h"
#include "support/fresh_catalog.h"
#include "support/temp_dir.h"

namespace enhance_pieces_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Checks the building blocks of an enhanced copy by calling them directly, without running a model
// or a job. The tests on tiles and memory are plain arithmetic, and so are those on ids and path
// building. The destination guard needs a real folder tree, because it looks at existing files and
// links. The last two tests write catalog rows through CatalogFixture, whose photo 7 is the one
// finished_copy() refers to, so those two must change together.
TEST(EnhanceTiles, StartsCoverTheAxisAndEndFlushWithIt) {
    struct Case {
        uint32_t tile, stride, length;
        std::vector<uint32_t> starts;
    };
    const Case cases[] = {
        {256, 224, 1000, {0, 224, 448, 672, 744}},  // the two last tiles share 184 pixels
        {256, 224, 600, {0, 224, 344}},
        {256, 224, 256, {0}},  // a tile as long as the axis
        {256, 224, 100, {0}},  // shorter than a tile
        {256, 224, 480, {0, 224}},  // 224 + 256 reaches the end exactly: no repeat
        {4, 1, 7, {0, 1, 2, 3}},  // an overlap as large as the tile steps by one
        {192, 160, 500, {0, 160, 308}},
    };
    // The starts follow the stride while a whole tile still fits, and the last one is pulled back
    // to length - tile. For 256/224/1000 the next regular start would be 896, whose tile would end
    // at 1152, so 1000 - 256 = 744 stands in its place.
    for (const auto& c : cases)
        EXPECT_EQ(enhance::tile_starts(c.tile, c.stride, c.length), c.starts) << c.tile << "/" << c.stride << "/" << c.length;
}

TEST(EnhanceTiles, FeatheringIsALinearCrossFadeWhoseWeightsSumToOne) {
    // Two 512-pixel tiles of the ×2 model overlapping by 64 output pixels: across the overlap
    // the left tile's weight falls from 63.5/64 to 0.5/64 while the right one's rises.
    const uint32_t extent = 512, ov = 64;
    // Weights are taken at pixel centres: pixel 448 has 512 - 448 - 0.5 = 63.5 pixels to the edge,
    // and pixel 511 has 0.5.
    EXPECT_FLOAT_EQ(enhance::feather_weight(extent - ov, extent, ov), 63.5f / 64);
    EXPECT_FLOAT_EQ(enhance::feather_weight(extent - 1, extent, ov), 0.5f / 64);
    EXPECT_FLOAT_EQ(enhance::feather_weight(0, extent, ov), 0.5f / 64);
    EXPECT_FLOAT_EQ(enhance::feather_weight(200, extent, ov), 1.0f);
    // Pixel i of the overlap is pixel 448 + i of the left tile and pixel i of the right one. For i
    // = 10 the pair is 53.5/64 + 10.5/64 = 1; any other sum would show as a lighter or darker
    // seam.
    for (uint32_t i = 0; i < ov; ++i)
        EXPECT_FLOAT_EQ(enhance::feather_weight(extent - ov + i, extent, ov) + enhance::feather_weight(i, extent, ov), 1.0f)
            << i;
    // No feathering along an axis no longer than twice the overlap, nor without an overlap.
    for (uint32_t i : {0u, 63u, 127u}) EXPECT_EQ(enhance::feather_weight(i, 128, 64), 1.0f);
    EXPECT_EQ(enhance::feather_weight(0, 512, 0), 1.0f);
}

TEST(EnhanceTiles, LevelsRoundHalvesAwayFromZeroAndHoldToTheRange) {
    EXPECT_EQ(enhance::to_level(0.5f), 1);
    EXPECT_EQ(enhance::to_level(1.4999f), 1);
    EXPECT_EQ(enhance::to_level(2.5f), 3);  // not to the even neighbour
    EXPECT_EQ(enhance::to_level(254.5f), 255);
    EXPECT_EQ(enhance::to_level(-3.0f), 0);
    EXPECT_EQ(enhance::to_level(300.0f), 255);
    // NaN fails every comparison, so a clamp made of comparisons can let it through, and
    // converting it to an integer is undefined in C++. It is pinned to 0.
    EXPECT_EQ(enhance::to_level(std::nanf("")), 0);
}

TEST(EnhanceMemory, TheCheckCountsTheCopyNotOnlyTheModel) {
    constexpr uint64_t kMb = 1024 * 1024;
    // A ×4 copy of a 60-megapixel photo: 960 million output pixels at 19 bytes each.
    EXPECT_EQ(enhance::copy_memory_need(10000, 6000, 4), 960'000'000ull * 19);
    EXPECT_EQ(enhance::copy_memory_need(1000, 600, 2), 2'400'000ull * 19);
    // The true product is far beyond 64 bits. It must saturate, since a wrapped small number would
    // seem to fit.
    EXPECT_EQ(enhance::copy_memory_need(UINT32_MAX, UINT32_MAX, 4), std::numeric_limits<uint64_t>::max());

    settings::Governor on;
    on.enabled = true;
    on.ram_available_pct = 50;
    // A disabled governor still refuses what exceeds the free memory; it only lifts the share. The
    // 32768 MB row tells the two apart: 17491 MB is more than half of it and less than the whole.
    settings::Governor off = on;
    off.enabled = false;
    struct Case {
        const settings::Governor* g;
        uint64_t free;
        uint32_t w, h, scale;
        bool fits;
    };
    // Added to the copy's own need: 960,000,000 × 19 bytes are about 17395 MB, and these 96 MB
    // make the 17491 MB of the message below.
    const uint64_t model = 2 * 48 * kMb;
    const Case cases[] = {
        {&on, 8192 * kMb, 1000, 600, 2, true},      // about 140 MB of 4 GB
        {&on, 8192 * kMb, 10000, 6000, 4, false},   // about 17 GB of 4 GB
        {&off, 8192 * kMb, 10000, 6000, 4, false},  // not even all of what is free
        {&off, 32768 * kMb, 10000, 6000, 4, true},
        {&on, 0, 10000, 6000, 4, true},  // free memory unknown: nothing to compare
    };
    for (const auto& c : cases) {
        auto r = enhance::copy_fits(*c.g, governor::Intent::Manual, c.free, model, c.w, c.h, c.scale);
        EXPECT_EQ(static_cast<bool>(r), c.fits) << c.w << "x" << c.h << " free " << c.free;
    }
    auto refused = enhance::copy_fits(on, governor::Intent::Manual, 8192 * kMb, model, 10000, 6000, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The 40000 × 24000 copy of this 10000 × 6000 photo would not fit in memory. Not enough free memory to run "
              "this right now. It needs about 17491 MB and Orrerium may use 4096 MB of the 8192 MB currently free (50% "
              "of what is free). Close some programs and try again, or raise the memory share in Settings \u2192 How "
              "much of this computer. Nothing has been written.");
}

TEST(EnhanceJob, OnlyWholeNumbersInRangeAreUsableIds) {
    // Dropped are the string, the fraction and 18446744073709551615, which does not fit int64_t.
    // The negative number and the duplicate stay, in their order: the filter judges the type and
    // range of a value, not whether a photo has that id.
    const auto ids = enhance::usable_ids(core::Json::parse(R"(["7", 2.5, -1, 12, 18446744073709551615, 3, 3])"));
    EXPECT_EQ(ids, (std::vector<int64_t>{-1, 12, 3, 3}));
    EXPECT_TRUE(enhance::usable_ids(core::Json::parse(R"({"0": 1})")).empty());
    EXPECT_TRUE(enhance::usable_ids(core::Json()).empty());
}

TEST(EnhancedCopies, KeysAndPlaces) {
    // An empty first argument makes the key from the id: 42 is 2a in hexadecimal, padded to 16
    // digits. The first two characters of a key name its subfolder.
    EXPECT_EQ(enhance::photo_key("", 42), "000000000000002a");
    EXPECT_EQ(enhance::copy_rel_path(enhance::photo_key("", 42), "swin2sr-realworld-x4"),
              ".orrerium/derived/enhanced/00/000000000000002a.swin2sr-realworld-x4.png");
    EXPECT_EQ(enhance::copy_rel_path("ab12", "m"), ".orrerium/derived/enhanced/ab/ab12.m.png");
    EXPECT_EQ(enhance::copy_rel_path("a", "m"), ".orrerium/derived/enhanced/00/00.m.png");
    EXPECT_EQ(enhance::path_key("C:\\Lib\\.orrerium\\derived\\enhanced\\ab\\x.png"),
              enhance::path_key("c:/lib/.orrerium/derived/enhanced/ab/x.png/"));
}

TEST(EnhancedCopies, TheGuardComparesWholeComponentsAfterResolvingDotDot) {
    TempDir dir;
    const fs::path root = dir / "library";
    const fs::path folder = root / ".orrerium/derived/enhanced";
    fs::create_directories(folder / "ab");
    std::ofstream(folder / "ab/taken.png") << "x";
    // This sibling shares the text prefix of the enhanced folder, so a guard comparing strings
    // instead of components would accept it.
    fs::create_directories(root / ".orrerium/derived/enhanced-other");
    const fs::path source = root / "2024/photo.jpg";
    struct Case {
        fs::path destination;
        std::string refusal;  // empty: may be written
    };
    const auto outside = [&](const fs::path& d) {
        return fmt::format("refusing to write an enhanced copy to {} — it is outside {}", d.string(), folder.string());
    };
    const Case cases[] = {
        {folder / "ab/new.png", ""},
        {root / "2024/new.png", outside(root / "2024/new.png")},
        {root / ".orrerium/derived/enhanced-other/new.png", outside(root / ".orrerium/derived/enhanced-other/new.png")},
        {folder / "ab/../../enhanced-other/new.png", outside(folder / "ab/../../enhanced-other/new.png")},
        {folder / "../../../2024/photo.jpg", outside(folder / "../../../2024/photo.jpg")},
        {folder, outside(folder)},
        {folder / "ab/taken.png",
         fmt::format("an enhanced copy is already at {} — remove it first if you want a different one",
                     (folder / "ab/taken.png").string())},
        {folder / "ab/SELF.png", fmt::format("refusing to enhance {} onto itself", (folder / "ab/self.png").string())},
    };
    for (const auto& c : cases) {
        // Source and destination differ only in case here and must still count as one file.
        // Neither exists on disk, so the answer has to come from the paths.
        const fs::path src = c.destination.filename() == "SELF.png" ? folder / "ab/self.png" : source;
        auto r = enhance::check_destination(root, c.destination, src);
        EXPECT_EQ(r ? std::string() : r.error(), c.refusal) << c.destination;
    }
    // A link inside the folder that leads out of it counts as outside.
    fs::create_directories(root / "2024");
    // The path as written lies inside the folder and new.png does not exist yet, so the guard has
    // to resolve the part that does exist.
    fs::create_symlink(root / "2024", folder / "ab/out");
    EXPECT_FALSE(enhance::inside_enhanced_folder(root, folder / "ab/out/new.png"));
}

// Members are initialised in declaration order: root needs dir, and conn creates its catalog below
// root. Destruction runs the other way, so the connection goes before the folder.
struct CatalogFixture {
    TempDir dir;
    fs::path root = dir / "library";
    catalog::Connection conn = [this] {
        auto c = testing_support::fresh_catalog(root);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return std::move(*c);
    }();
    CatalogFixture() {
        EXPECT_TRUE(conn.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                              "VALUES (7, 'ab12', 1, '2024-05-01', 2024, 5, '2024/p.png', 'p.png')"));
    }
    // A failed query or a missing value gives -1, so neither can pass for an expected count of 0.
    int64_t count(const std::string& sql) {
        auto n = conn.query_int(sql);
        return n && *n ? **n : -1;
    }
};

// The figures agree with each other and with the fixture: 100 × 80 at scale 2 is 200 × 160. Only a
// record is built, and rel_path names no file until a test writes one.
enhance::EnhancedCopy finished_copy() {
    enhance::EnhancedCopy c;
    c.name = "p.png";
    c.source_sha = std::string(64, 'f');
    c.rel_path = ".orrerium/derived/enhanced/ab/ab12.swin2sr-classical-x2-int8.png";
    c.photo_id = 7;
    c.bytes = 1234;
    c.content_hash = std::string(64, 'c');
    c.src_width = 100;
    c.src_height = 80;
    c.out_width = 200;
    c.out_height = 160;
    return c;
}

TEST(EnhancedCopies, BothRowsAreWrittenAndReadBack) {
    CatalogFixture f;
    const auto& model = *aicatalog::find_model("swin2sr-classical-x2-int8");
    ASSERT_TRUE(enhance::record_enhancement(f.conn, model, finished_copy()));
    ASSERT_TRUE(enhance::record_enhancement(f.conn, model, finished_copy()));  // replaced, not doubled
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM artifacts WHERE photo_id=7 AND tier='enhanced' AND bytes=1234"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM photo_enhancement WHERE photo_id=7 AND scale=2 AND out_width=200 AND "
                      "src_height=80 AND model_version='93dfc9089abda257351d3a58d5771e2c1ff69442'"),
              1);
    auto r = enhance::read_enhancement(f.conn, f.root, 7);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model_name, "Everyday enhance");
    EXPECT_EQ(r->abs_path, (f.root / ".orrerium/derived/enhanced/ab/ab12.swin2sr-classical-x2-int8.png").string());
    EXPECT_TRUE(r->file_missing);  // no file was written
    fs::create_directories(fs::path(r->abs_path));  // a folder there is missing too
    EXPECT_TRUE(enhance::read_enhancement(f.conn, f.root, 7)->file_missing);
    // The parents made by create_directories stay behind, and the stream below could not create
    // the file without them.
    fs::remove(fs::path(r->abs_path));
    std::ofstream(r->abs_path) << "png";
    EXPECT_FALSE(enhance::read_enhancement(f.conn, f.root, 7)->file_missing);

    // An id the model list does not know is shown as it stands in place of a name, and a negative
    // size becomes 0 instead of a huge unsigned number.
    ASSERT_TRUE(f.conn.exec("UPDATE photo_enhancement SET model_id='someone-elses', bytes=-5 WHERE photo_id=7"));
    r = enhance::read_enhancement(f.conn, f.root, 7);
    EXPECT_EQ(r->model_name, "someone-elses");
    EXPECT_EQ(r->bytes, 0u);
    EXPECT_FALSE(enhance::read_enhancement(f.conn, f.root, 8));
}

TEST(EnhancedCopies, ASecondRowThatCannotBeWrittenTakesTheFirstWithIt) {
    CatalogFixture f;
    // Makes the second insert fail after the first had its chance. The count of 0 below shows that
    // the first row was undone with it.
    ASSERT_TRUE(f.conn.exec("DROP TABLE photo_enhancement"));
    auto r = enhance::record_enhancement(f.conn, *aicatalog::find_model("swin2sr-classical-x2-int8"), finished_copy());
    EXPECT_FALSE(r);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM artifacts WHERE tier='enhanced'"), 0);
    EXPECT_FALSE(enhance::read_enhancement(f.conn, f.root, 7));  // no table: nothing, not an error
}

}  // namespace enhance_pieces_test
