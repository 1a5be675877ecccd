// The file entry points of the perceptual hash: how (and whether) a file is decoded.
#include <gtest/gtest.h>

#include "support/picture_files.h"
#include "../support/temp_dir.h"
#include "imaging/phash.h"

namespace imaging_phash_test {

namespace fs = std::filesystem;

TEST(PerceptualHash, FilesAreReadByTheirExtension) {
    testing_support::TempDir dir;
    const auto jpeg = picture_files::jpeg_bytes(64, 48);
    picture_files::write_file(dir / "noext", jpeg);
    picture_files::write_file(dir / "clip.MP4", jpeg);
    // A RAW name whose only JPEG stream stops short: no preview decodes, so no hash.
    picture_files::write_file(dir / "shot.NEF", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 3));
    picture_files::write_file(dir / "photo.jpg", jpeg);

    const auto plain = phash::phash_of_path(dir / "photo.jpg");
    ASSERT_TRUE(plain);
    EXPECT_EQ(phash::phash_of_path(dir / "noext"), plain);
    EXPECT_FALSE(phash::phash_of_path(dir / "clip.MP4"));  // videos are never opened
    EXPECT_FALSE(phash::phash_of_path(dir / "shot.NEF"));
    EXPECT_FALSE(phash::phash_of_path(dir / "missing.mov"));
    EXPECT_FALSE(phash::phash_of_path(dir / "missing.jpg"));
    picture_files::write_file(dir / "broken.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20));
    EXPECT_FALSE(phash::phash_of_path(dir / "broken.jpg"));
}

}  // namespace
