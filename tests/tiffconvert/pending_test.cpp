// The pending-conversion file, the TIFF name and header test, path matching and free names.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "tiffconvert/convert.h"
#include "tiffconvert/pending.h"

namespace tiffconvert_pending_test {

namespace fs = std::filesystem;
using tiffconvert::PendingTiffConversion;

// A list is all or nothing: one bad entry makes load_pending return an empty list, never the valid
// entries beside it. The second half saves a list into a folder that no longer exists and reads it
// back.
TEST(PendingFile, ReadsOnlyAWhollyValidListAndWritesThroughATemporaryFile) {
    testing_support::TempDir dir;
    const fs::path file = dir.path() / "pending" / "tiff-convert-pending.json";
    // One bare object, so that each case can put its own brackets or a second entry around it. It
    // has no "recycled" key, and the comparison in the loop expects false for that.
    const std::string good =
        R"({"source_tiff": "/p/a.tif", "jpeg_hash": "ab", "staged_jpeg": "/d/a.jpg", "converted_at": 17})";
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;
    };
    // 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but not a signed one,
    // so being a whole number is not enough to be accepted.
    const std::vector<Case> cases = {
        {"no recycled key", "[" + good + "]", 1},
        {"white space after", "[" + good + "]\n  ", 1},
        {"converted_at as text",
         R"([{"source_tiff": "/p/a.tif", "jpeg_hash": "ab", "staged_jpeg": "/d/a.jpg", "converted_at": "17"}])", 0},
        {"a malformed second entry", "[" + good + R"(, {"source_tiff": "/p/b.tif"}])", 0},
        {"converted_at past 64 bits",
         R"([{"source_tiff": "/p/a.tif", "jpeg_hash": "ab", "staged_jpeg": "/d/a.jpg", "converted_at": 18446744073709551615}])", 0},
        {"recycled not a bool",
         R"([{"source_tiff": "/p/a.tif", "jpeg_hash": "ab", "staged_jpeg": "/d/a.jpg", "converted_at": 1, "recycled": 1}])", 0},
        {"text after the array", "[" + good + "] x", 0},
        {"not an array", good, 0},
    };
    // An ofstream does not create missing folders, so the parent has to exist before the first
    // case is written.
    fs::create_directories(file.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before load_pending opens it.
        std::ofstream(file, std::ios::trunc) << c.text;
        const auto list = tiffconvert::load_pending(file);
        // Fatal on a mismatch, because the next line reads list[0].
        ASSERT_EQ(list.size(), c.entries);
        if (c.entries) EXPECT_EQ(list[0], (PendingTiffConversion{"/p/a.tif", "ab", "/d/a.jpg", 17, false}));
    }
    EXPECT_TRUE(tiffconvert::load_pending(dir.path() / "missing.json").empty());

    const std::vector<PendingTiffConversion> list = {{"/p/a.tif", "ab", "/d/a.jpg", 17, true},
                                                     {"/p/b.tif", "cd", "/d/b.jpg", 18, false}};
    // With the whole folder gone, the save has to make it again before it can write.
    fs::remove_all(file.parent_path());
    ASSERT_TRUE(tiffconvert::save_pending(file, list));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    // The first entry has recycled set, so this also shows that the flag survives the round trip.
    EXPECT_EQ(tiffconvert::load_pending(file), list);
}

TEST(TiffTest, NeedsATiffNameAndAClassicTiffHeader) {
    testing_support::TempDir dir;
    // The explicit length of 8 keeps the zero bytes; built from the pointer alone, the
    // little-endian string would end after "II*", 3 bytes long.
    const std::string little("II\x2A\x00\x08\x00\x00\x00", 8), big("MM\x00\x2A\x00\x00\x00\x08", 8);
    // The same header with version 43 where classic TIFF has 42.
    const std::string bigtiff("II\x2B\x00\x08\x00\x00\x00", 8);
    struct Case {
        const char* name;
        std::string bytes;
        bool tiff;
    };
    // ".tif" is refused despite a good header: a leading dot starts a hidden file's name, so
    // std::filesystem sees no extension in it. "short.tif" holds 3 bytes, less than a whole
    // header.
    const std::vector<Case> cases = {
        {"a.tif", little, true},      {"a.TIF", big, true},       {"a.TiFf", little, true},
        {".tif", little, false},      {"a.tif.bak", little, false}, {"a.tif", bigtiff, false},
        {"short.tif", "II\x2A", false}, {"a.jpg", little, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / c.name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(tiffconvert::is_tiff_file(p), c.tiff);
    }
}

// A doubled separator and backslashes make no difference, but letter case does, in a folder's name
// as much as in the file's.
TEST(SamePath, ComparesNameByNameWithEitherSeparatorAndCase) {
    EXPECT_TRUE(tiffconvert::same_path("/a/b/scan.tif", "/a//b/scan.tif"));
    EXPECT_TRUE(tiffconvert::same_path("/a/b/scan.tif", "\\a\\b\\scan.tif"));
    EXPECT_FALSE(tiffconvert::same_path("/a/b/scan.tif", "/a/B/scan.tif"));
    EXPECT_FALSE(tiffconvert::same_path("/a/b/scan.tif", "/a/b/scan.TIF"));
}

TEST(FreeName, TakesTheFirstNameNothingOccupies) {
    testing_support::TempDir dir;
    auto held = library::HeldFolder::open(dir.path());
    ASSERT_TRUE(held);
    EXPECT_EQ(tiffconvert::free_name(*held, "scan", "jpg"), "scan.jpg");
    fs::create_directory(dir.path() / "scan.jpg");  // a folder occupies a name as a file does
    EXPECT_EQ(tiffconvert::free_name(*held, "scan", "jpg"), "scan (2).jpg");
    std::ofstream(dir.path() / "scan (2).jpg") << "x";
    // fs::exists follows links and would report this name as free, so a check built on it would
    // hand out "scan (3).jpg".
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "scan (3).jpg");  // so does a dangling link
    EXPECT_EQ(tiffconvert::free_name(*held, "scan", "jpg"), "scan (4).jpg");
}

TEST(PlaceWithoutReplacing, ANameTakenMeanwhileMovesTheCopyToTheNextName) {
    testing_support::TempDir dir;
    auto held = library::HeldFolder::open(dir.path());
    ASSERT_TRUE(held);
    auto tmp = platform::TemporaryFile::create_in(held->fd(), dir.path(), "scan.qz_tiffconvert_tmp.", ".jpg");
    ASSERT_TRUE(tmp);
    // Noted before the file is placed, to check at the end that nothing is left under the
    // temporary name.
    const fs::path made = tmp->path();
    ASSERT_TRUE(tmp->write("new copy"));
    std::ofstream(dir.path() / "scan.jpg") << "someone else's";
    // The first name offered was free when chosen and is taken now.
    int asked = 0;
    // The callback is asked again after a name turns out to be taken: the first answer is
    // "scan.jpg", which now exists, and the second comes from free_name, which gives "scan
    // (2).jpg".
    auto placed = tiffconvert::place_without_replacing(*tmp, [&] {
        return ++asked == 1 ? std::string("scan.jpg") : tiffconvert::free_name(*held, "scan", "jpg");
    });
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, "scan (2).jpg");
    std::ifstream taken(dir.path() / "scan.jpg"), moved(dir.path() / *placed);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "someone else's");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "new copy");
    EXPECT_FALSE(fs::exists(made));
}

}  // namespace tiffconvert_pending_test
