// What the scan saw of a picture serves Go only for the same bytes shown under the same name
// and camera note, and only so many pictures are kept.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "importer/seen_pictures.h"

namespace importer_seen_pictures_test {

using importer::SeenPicture;

SeenPicture seen(std::string name, bool camera, int64_t score) {
    SeenPicture s;
    s.fingerprint = phash::Fingerprint{0x1234, {}};
    s.width = 4000;
    s.height = 3000;
    s.name = std::move(name);
    s.has_camera_exif = camera;
    s.meme = {score, "no_exif", false};
    return s;
}

TEST(SeenPictures, ServeOnlyTheSameBytesUnderTheSameNameAndCameraNote) {
    importer::forget_seen_pictures();
    importer::remember_seen_picture("aa11", seen("IMG_0001.JPG", true, 35));
    importer::remember_seen_picture("", seen("IMG_0002.JPG", true, 35));  // no hash: nothing kept
    struct Case {
        const char *hash, *name;
        bool camera, served;
    } cases[] = {
        {"aa11", "IMG_0001.JPG", true, true},
        {"aa12", "IMG_0001.JPG", true, false},   // other bytes
        {"aa11", "IMG_0001.jpg", true, false},   // the detector was shown another name
        {"aa11", "IMG_0001.JPG", false, false},  // and another camera note
        {"", "IMG_0002.JPG", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.hash, c.name, c.camera));
        const auto got = importer::seen_picture(c.hash, c.name, c.camera);
        ASSERT_EQ(got.has_value(), c.served);
        if (got) EXPECT_EQ(got->meme.score, 35);
    }
    // Seen again, the newer look serves.
    importer::remember_seen_picture("aa11", seen("IMG_0001.JPG", true, 40));
    EXPECT_EQ(importer::seen_picture("aa11", "IMG_0001.JPG", true)->meme.score, 40);
    importer::forget_seen_pictures();
    EXPECT_FALSE(importer::seen_picture("aa11", "IMG_0001.JPG", true));
}

TEST(SeenPictures, TheOldestGoFirstBeyondTheLimit) {
    importer::forget_seen_pictures();
    const std::size_t n = importer::kSeenPicturesKept + 10;
    for (std::size_t i = 0; i < n; ++i) importer::remember_seen_picture(fmt::format("{:08x}", i), seen("a.jpg", false, 1));
    for (std::size_t i : {std::size_t{0}, std::size_t{9}})
        EXPECT_FALSE(importer::seen_picture(fmt::format("{:08x}", i), "a.jpg", false)) << i;
    for (std::size_t i : {std::size_t{10}, n - 1})
        EXPECT_TRUE(importer::seen_picture(fmt::format("{:08x}", i), "a.jpg", false)) << i;
    importer::forget_seen_pictures();
}

}  // namespace importer_seen_pictures_test
