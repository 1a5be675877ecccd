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

// Thumbnails are kept within their bound of bytes, the oldest let go first with nothing else
// of their pictures; a picture seen again is listed by its newer look, so its earlier listing
// never takes the newer thumbnail with it.
TEST(SeenPictures, ThumbnailsBeyondTheirBoundGoOldestFirstAndTheRestStays) {
    importer::forget_seen_pictures();
    constexpr std::size_t kEach = std::size_t{1} << 20;
    const std::size_t fit = importer::kSeenThumbnailBytes / kEach;
    const auto with_thumbnail = [&](int score) {
        auto s = seen("a.jpg", false, score);
        s.thumbnail = std::make_shared<const std::vector<uint8_t>>(kEach, uint8_t{7});
        s.thumbnail_orientation = 6;
        return s;
    };
    const auto hash = [](std::size_t i) { return fmt::format("{:08x}", i); };
    importer::remember_seen_picture(hash(0), with_thumbnail(1));
    importer::remember_seen_picture(hash(1), with_thumbnail(1));
    importer::remember_seen_picture(hash(0), with_thumbnail(2));  // seen again: now the newest
    for (std::size_t i = 2; i < fit + 1; ++i) importer::remember_seen_picture(hash(i), with_thumbnail(1));

    const auto one = importer::seen_picture(hash(1), "a.jpg", false);
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->thumbnail);
    EXPECT_FALSE(one->thumbnail_orientation);
    EXPECT_EQ(one->meme.score, 1);
    const auto zero = importer::seen_picture(hash(0), "a.jpg", false);
    ASSERT_TRUE(zero && zero->thumbnail);
    EXPECT_EQ(zero->meme.score, 2);
    EXPECT_EQ(zero->thumbnail_orientation, 6u);
    for (std::size_t i : {std::size_t{2}, fit}) EXPECT_TRUE(importer::seen_picture(hash(i), "a.jpg", false)->thumbnail) << i;
    importer::forget_seen_pictures();
}

// The words read and their verdict are bounded apart from the thumbnails: a picture whose
// thumbnail went still gives Go its words, until the words' own bound is passed.
TEST(SeenPictures, WordsOutliveTheThumbnailsAndGoBeyondTheirOwnBound) {
    importer::forget_seen_pictures();
    const auto hash = [](std::size_t i) { return fmt::format("{:08x}", i); };
    const auto with_words = [](std::size_t text_bytes) {
        auto s = seen("a.jpg", false, 1);
        first_look::RecognizedText words;
        words.text = std::string(text_bytes, 'w');
        words.word_count = 1;
        s.words = words;
        s.meme_with_words = first_look::MemeVerdict{60, "words", true};
        return s;
    };
    auto first = with_words(10);
    first.thumbnail = std::make_shared<const std::vector<uint8_t>>(std::size_t{1} << 20, uint8_t{7});
    importer::remember_seen_picture(hash(0), first);
    // Thumbnails enough to push the first one out.
    for (std::size_t i = 1; i <= importer::kSeenThumbnailBytes / (std::size_t{1} << 20); ++i) {
        auto s = seen("a.jpg", false, 1);
        s.thumbnail = std::make_shared<const std::vector<uint8_t>>(std::size_t{1} << 20, uint8_t{7});
        importer::remember_seen_picture(hash(i), s);
    }
    auto got = importer::seen_picture(hash(0), "a.jpg", false);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->thumbnail);
    ASSERT_TRUE(got->words && *got->words);
    EXPECT_EQ((*got->words)->text, std::string(10, 'w'));
    ASSERT_TRUE(got->meme_with_words);
    EXPECT_EQ(got->meme_with_words->score, 60);

    // Words enough to pass their own bound: the oldest go, the newest stay.
    constexpr std::size_t kText = std::size_t{1} << 20;
    const std::size_t n = importer::kSeenWordsBytes / kText + 1;
    for (std::size_t i = 0; i < n; ++i) importer::remember_seen_picture(hash(1000 + i), with_words(kText));
    got = importer::seen_picture(hash(0), "a.jpg", false);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->words);
    EXPECT_FALSE(got->meme_with_words);
    EXPECT_EQ(got->meme.score, 1) << "what else was seen of it stays";
    EXPECT_FALSE(importer::seen_picture(hash(1000), "a.jpg", false)->words);
    EXPECT_TRUE(importer::seen_picture(hash(1000 + n - 1), "a.jpg", false)->words);
    importer::forget_seen_pictures();
}

}  // namespace importer_seen_pictures_test
