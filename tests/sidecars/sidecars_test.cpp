// Sidecar lookup and naming on a real folder, the folder/name split for catalog rows, and
// the fingerprint of a JPEG's picture data.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/meta_fixtures.h"
#include "fullcopy/jpeg_xmp.h"
#include "platform/digest.h"
#include "sidecars/sidecars.h"
#include "support/temp_dir.h"

namespace sidecars_sidecars_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void touch(const fs::path& p) { meta_fixtures::write_file(p, "x"); }

TEST(SidecarLookup, CandidatesFullNameFirst) {
    const fs::path photo = "/lib/2024/IMG_0042.CR2";
    // The list order is also the lookup order: names that add to the full file name come before
    // names that replace the extension, and within each pair .xmp comes before .XMP. The next test
    // relies on this ranking.
    EXPECT_EQ(sidecars::sidecar_path_variants(photo),
              (std::vector<fs::path>{"/lib/2024/IMG_0042.CR2.xmp", "/lib/2024/IMG_0042.CR2.XMP",
                                     "/lib/2024/IMG_0042.xmp", "/lib/2024/IMG_0042.XMP"}));
    // With no extension to replace, adding and replacing give the same name. The list still has
    // four entries, with the pair repeated, so callers can count on the positions.
    EXPECT_EQ(sidecars::sidecar_path_variants("/lib/scan"),
              (std::vector<fs::path>{"/lib/scan.xmp", "/lib/scan.XMP", "/lib/scan.xmp", "/lib/scan.XMP"}));
    // A leading dot does not start an extension, so the stem is the whole ".hidden". Index 2 is
    // the first replaced-extension form, which would be "/lib/.xmp" if the dot were taken as one.
    EXPECT_EQ(sidecars::sidecar_path_variants("/lib/.hidden")[2], fs::path("/lib/.hidden.xmp"));
}

TEST(SidecarLookup, FindsTheFirstPlainFile) {
    testing_support::TempDir dir;
    const fs::path photo = dir.path() / "IMG_0042.CR2";
    touch(photo);
    EXPECT_FALSE(sidecars::find_sidecar_file(photo));

    fs::create_directory(dir.path() / "IMG_0042.CR2.xmp");  // a folder is not a sidecar
    // The link is made before its target exists, and the next line gives it a plain file to point
    // at, so a check that followed links would accept it. This name and the folder's differ only
    // in case, so the test needs a case-sensitive file system.
    fs::create_symlink(dir.path() / "elsewhere.xmp", dir.path() / "IMG_0042.CR2.XMP");
    touch(dir.path() / "elsewhere.xmp");  // nor is a link, even to a file
    // This is the last of the four candidates, so finding it shows that the folder and the link
    // were passed over and did not end the search.
    touch(dir.path() / "IMG_0042.XMP");
    EXPECT_EQ(sidecars::find_sidecar_file(photo), dir.path() / "IMG_0042.XMP");
    touch(dir.path() / "IMG_0042.xmp");
    EXPECT_EQ(sidecars::find_sidecar_file(photo), dir.path() / "IMG_0042.xmp");
    // The folder has to go before a plain file can take its name. That file is the first candidate
    // and now outranks both stem names, which are still there.
    fs::remove(dir.path() / "IMG_0042.CR2.xmp");
    touch(dir.path() / "IMG_0042.CR2.xmp");
    EXPECT_EQ(sidecars::find_sidecar_file(photo), dir.path() / "IMG_0042.CR2.xmp");
}

TEST(SidecarLookup, NamesANewSidecarByWhetherTheStemIsShared) {
    testing_support::TempDir dir;
    const fs::path jpg = dir.path() / "IMG_0042.JPG";
    touch(jpg);
    touch(dir.path() / "IMG_0042.xmp");
    // IMG_0042.xmp has the same stem as the photo, yet the answer is false: a sidecar does not
    // count as a second owner of the stem.
    EXPECT_FALSE(sidecars::stem_shared_in_folder(jpg));
    EXPECT_EQ(sidecars::new_sidecar_path(jpg), dir.path() / "IMG_0042.xmp");

    // The stems match once A-Z is folded, so IMG_0042.xmp could belong to either photo. The new
    // name then carries the extension as well, in the photo's own spelling.
    touch(dir.path() / "img_0042.cr2");
    EXPECT_TRUE(sidecars::stem_shared_in_folder(jpg));
    EXPECT_EQ(sidecars::new_sidecar_path(jpg), dir.path() / "IMG_0042.JPG.xmp");

    testing_support::TempDir other;
    const fs::path a = other.path() / "IMG_1.jpg";
    touch(a);
    fs::create_directory(other.path() / "IMG_1");  // a folder shares the stem too
    EXPECT_TRUE(sidecars::stem_shared_in_folder(a));

    // Only A-Z fold: Ä and ä are different letters here.
    touch(other.path() / "\xC3\x84pfel.jpg");
    touch(other.path() / "\xC3\xA4pfel.cr2");
    EXPECT_FALSE(sidecars::stem_shared_in_folder(other.path() / "\xC3\x84pfel.jpg"));

    // A folder that cannot be listed gives the stem name.
    EXPECT_EQ(sidecars::new_sidecar_path(dir.path() / "gone" / "IMG_9.JPG"), dir.path() / "gone" / "IMG_9.xmp");
}

TEST(SidecarLookup, SplitsFolderAndName) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(sidecars::split_folder_and_name("/Lib", "/Lib/2024/05/IMG_1.JPG"), (P{"2024/05", "IMG_1.JPG"}));
    // A slash at the end of the root changes nothing, and a photo directly in the root has an
    // empty folder.
    EXPECT_EQ(sidecars::split_folder_and_name("/Lib/", "/Lib/IMG_1.JPG"), (P{"", "IMG_1.JPG"}));
    EXPECT_EQ(sidecars::split_folder_and_name("/Lib", "/Elsewhere/IMG_1.JPG"), (P{"/Elsewhere", "IMG_1.JPG"}));
    // The root matches by whole path parts. A plain text prefix test would take "/Lib2" as inside
    // "/Lib"; here it counts as outside and keeps its full folder.
    EXPECT_EQ(sidecars::split_folder_and_name("/Lib", "/Lib2/IMG_1.JPG"), (P{"/Lib2", "IMG_1.JPG"}));
    // The byte 0xFF cannot occur in UTF-8, so it becomes U+FFFD (EF BF BD). The result is valid
    // text but no longer spells the name on disk.
    EXPECT_EQ(sidecars::split_folder_and_name("/Lib", "/Lib/a\xFF.jpg"), (P{"", "a\xEF\xBF\xBD.jpg"}));
    // A relative path and a path that ends in a slash, so with no file name, both give no value.
    EXPECT_FALSE(sidecars::split_folder_and_name("/Lib", "IMG_1.JPG"));
    EXPECT_FALSE(sidecars::split_folder_and_name("/Lib", "/Lib/2024/"));
}

Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(JpegFingerprint, WalksToTheFirstScan) {
    const Bytes tail = bytes({0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9});
    // The expected value covers everything from the given offset to the end of the buffer, the
    // closing FF D9 included.
    auto hash_of = [](const Bytes& b, std::size_t from) {
        return platform::blake3_hex(std::span<const uint8_t>(b).subspan(from));
    };
    // Fill bytes before the scan marker: the hash starts at the last 0xFF before the code.
    const Bytes filled = bytes({0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0xD9});
    EXPECT_EQ(sidecars::jpeg_scan_fingerprint(filled), hash_of(filled, 4));
    // FF D0 is a marker without a length field. The walk must step over just its two bytes, which
    // puts the scan at 2 + 2 = 4; reading a length here would swallow the FF DA that follows.
    Bytes restart = bytes({0xFF, 0xD8, 0xFF, 0xD0});
    restart.insert(restart.end(), tail.begin(), tail.end());
    EXPECT_EQ(sidecars::jpeg_scan_fingerprint(restart), hash_of(restart, 4));

    // A segment length counts its own two bytes, so 0 and 1 are impossible. In the length 4 case
    // the segment starts at offset 4 and ends at 8, the buffer's size, leaving no next marker. In
    // the length 2 case it ends at 6, where a 0x00 stands, and the walk must not search on to the
    // FF DA at 7.
    const Bytes none[] = {
        bytes({0xFF, 0xD8, 0xFF, 0xD9}),                          // no scan
        bytes({0xFF, 0xD8, 0xFF}),                                // too short
        bytes({0x89, 0x50, 0x4E, 0x47, 0x0D}),                    // not a JPEG
        bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xDA}),  // length 1
        bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xDA}),  // length 0
        bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00}),  // segment ends at the last byte
        bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x00, 0xFF, 0xDA, 0x00}),  // no marker where one must be
        bytes({0xFF, 0xD8, 0xFF, 0xFF, 0xFF}),                    // fill to the end
    };
    for (const auto& b : none) EXPECT_FALSE(sidecars::jpeg_scan_fingerprint(b)) << b.size();
}

TEST(JpegFingerprint, UnchangedByAnApp1EditChangedByTheScan) {
    const Bytes jpeg(meta_fixtures::kJpeg, meta_fixtures::kJpeg + sizeof meta_fixtures::kJpeg);
    const auto before = sidecars::jpeg_scan_fingerprint(jpeg);
    ASSERT_TRUE(before);
    const auto with_xmp = fullcopy_xmp::splice_xmp_jpeg(jpeg, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    ASSERT_TRUE(with_xmp);
    EXPECT_EQ(sidecars::jpeg_scan_fingerprint(*with_xmp), before);
    // The 3000-byte packet moves the scan to another offset. The fingerprint holds because it
    // hashes from the scan marker on and takes in neither the offset nor the segments before it.
    const auto other_xmp = fullcopy_xmp::splice_xmp_jpeg(*with_xmp, std::string(3000, ' '));
    EXPECT_EQ(sidecars::jpeg_scan_fingerprint(*other_xmp), before);

    Bytes changed = jpeg;
    changed[changed.size() - 3] ^= 0x01;  // a byte of the entropy-coded data
    EXPECT_NE(sidecars::jpeg_scan_fingerprint(changed), before);
}

}  // namespace
