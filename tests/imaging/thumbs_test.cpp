// Making one photo's thumbnail: its size and turn, its colours, the RAW road through the
// camera's preview, the rescue that reads a file by its content, the ghost test, and
// rebuilding a thumbnail without ever losing the old one.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "support/file_substitutes.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "catalog/catalog.h"
#include "imaging/decode.h"
#include "imaging/resample.h"
#include "imaging/thumbs.h"
#include "library/folders.h"
#include "library/row_write.h"
#include "library/transfer.h"
#include "imaging/pictures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiff_builder.h"
#include "umbra/colormanage.h"

namespace imaging_thumbs_test {

namespace fs = std::filesystem;
using photo_fixtures::Notes;
using photo_fixtures::read_back;

const std::string kKey = "ab" + std::string(62, '1');

fs::path thumb_in(const fs::path& folder) { return library::bucketed_path(folder, kKey); }

// Within `tol` on each of red and green (blue is constant on the card).
::testing::AssertionResult near_rg(std::array<int, 3> got, int r, int g, int tol = 48) {
    if (std::abs(got[0] - r) <= tol && std::abs(got[1] - g) <= tol) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got[0] << "," << got[1] << ") want (" << r << "," << g << ")";
}

TEST(ThumbnailMaker, FitsTheBoxUprightByItsOrientation) {
    testing_support::TempDir dir;
    struct Case {
        int w, h;
        Notes notes;
        int tw, th;
        // expected red/green of the top-left and top-right corners
        std::array<int, 4> corners;
    };
    const Case cases[] = {
        {4000, 3000, {1, {}}, 360, 270, {0, 0, 255, 0}},
        {4000, 3000, {6, {}}, 270, 360, {0, 255, 0, 0}},
        {4000, 3000, {5, {}}, 270, 360, {0, 0, 0, 255}},  // turned, then mirrored
        {4001, 3000, {}, 360, 270, {0, 0, 255, 0}},       // decoded at an eighth, sized from the whole
        {200, 100, {}, 360, 180, {0, 0, 255, 0}},         // enlarged
        {1, 5000, {}, 1, 360, {0, 0, 0, 0}},
        {400, 200, {9, {}}, 360, 180, {0, 0, 255, 0}},    // no such orientation
        {400, 200, {0, {}}, 360, 180, {0, 0, 255, 0}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " o" + std::to_string(c.notes.orientation.value_or(1)));
        const fs::path src = dir / ("p" + std::to_string(i) + ".jpg");
        photo_fixtures::card_jpeg(src, c.w, c.h, c.notes);
        const fs::path folder = dir / ("thumbs" + std::to_string(i));
        ASSERT_TRUE(decode::decode_with_exif(src, folder, kKey));
        const auto t = read_back(thumb_in(folder));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->width, c.tw);
        EXPECT_EQ(t->height, c.th);
        EXPECT_EQ(t->bands, 3);
        if (c.w > 1) {
            EXPECT_TRUE(near_rg(t->at(0, 0), c.corners[0], c.corners[1]));
            EXPECT_TRUE(near_rg(t->at(t->width - 1, 0), c.corners[2], c.corners[3]));
        }
    }
}

TEST(ThumbnailMaker, ColoursComeToSrgbFromTheProfileOrTheExifNote) {
    testing_support::TempDir dir;
    const std::array<uint8_t, 3> colour = {200, 100, 50};
    const auto adobe = photo_fixtures::adobe_rgb_icc();
    umbra::Picture one{1, 1, umbra::PixelLayout::Rgb8, {colour[0], colour[1], colour[2]}};
    const auto converted = umbra::colormanage::convert_to_srgb(one, std::span<const uint8_t>(adobe), std::nullopt);
    const std::array<int, 3> as_adobe = {converted.data[0], converted.data[1], converted.data[2]};
    const std::array<int, 3> as_is = {colour[0], colour[1], colour[2]};
    ASSERT_GT(std::abs(as_adobe[0] - as_is[0]) + std::abs(as_adobe[1] - as_is[1]), 20) << "a colour that shows the change";
    const auto p3 = photo_fixtures::display_p3_icc();
    const auto from_p3 = umbra::colormanage::convert_to_srgb(one, std::span<const uint8_t>(p3), std::nullopt);
    const std::array<int, 3> as_p3 = {from_p3.data[0], from_p3.data[1], from_p3.data[2]};
    ASSERT_GT(std::abs(as_p3[0] - as_is[0]) + std::abs(as_p3[0] - as_adobe[0]), 20) << "P3 unlike both";

    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> icc;
        Notes notes;
        std::array<int, 3> want;
    };
    const Case cases[] = {
        {"wide-gamut profile", adobe, {}, as_adobe},
        {"sRGB profile", photo_fixtures::srgb_icc(), {}, as_is},
        {"no profile, ColorSpace uncalibrated", std::nullopt, {std::nullopt, 65535}, as_adobe},
        {"no profile, ColorSpace Adobe", std::nullopt, {std::nullopt, 2}, as_adobe},
        {"no profile, ColorSpace sRGB", std::nullopt, {std::nullopt, 1}, as_is},
        {"the profile wins over the note", photo_fixtures::srgb_icc(), {std::nullopt, 2}, as_is},
        {"a phone's Display P3 profile with ColorSpace uncalibrated", p3, {std::nullopt, 65535}, as_p3},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path src = dir / ("c" + std::to_string(i) + ".jpg");
        photo_fixtures::solid_jpeg(src, 64, 48, colour, cases[i].icc, cases[i].notes);
        const fs::path folder = dir / ("t" + std::to_string(i));
        ASSERT_TRUE(decode::decode_with_exif(src, folder, kKey));
        const auto t = read_back(thumb_in(folder));
        ASSERT_TRUE(t);
        const auto px = t->at(t->width / 2, t->height / 2);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], cases[i].want[k], 4) << "channel " << k;
    }
}

// A phone's picture in another format than JPEG (here PNG, lossless WebP and TIFF) with a
// Display P3 profile and ColorSpace 65535: the profile is read from the file whatever its
// format, so it is converted from P3, not taken for Adobe RGB by its EXIF note.
TEST(ThumbnailMaker, TheProfileOfAnyFormatComesBeforeTheExifNote) {
    testing_support::TempDir dir;
    const std::array<uint8_t, 3> colour = {200, 100, 50};
    const umbra::Picture one{1, 1, umbra::PixelLayout::Rgb8, {colour[0], colour[1], colour[2]}};
    const auto p3 = photo_fixtures::display_p3_icc();
    const auto from_p3 = umbra::colormanage::convert_to_srgb(one, std::span<const uint8_t>(p3), std::nullopt);
    const auto as_adobe = umbra::colormanage::convert_to_srgb(one, std::nullopt, std::string_view("65535"));
    int apart = 0;
    for (int k = 0; k < 3; ++k) apart += std::abs(from_p3.data[k] - as_adobe.data[k]);
    ASSERT_GT(apart, 12) << "a colour that P3 and Adobe RGB give apart";
    struct Case {
        const char* name;
        const char* options;
    };
    const Case cases[] = {{"p.png", ""}, {"p.webp", "[lossless]"}, {"p.tif", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir / c.name;
        photo_fixtures::solid_picture(src, c.options, 64, 48, colour, p3, {std::nullopt, 65535});
        ASSERT_EQ(imaging::exif_picture_notes(src).colour_space, std::optional<std::string>("65535"));
        ASSERT_TRUE(imaging::embedded_icc(src).has_value());
        // The file's bytes in memory say the same.
        const std::string bytes = testing_support::read_bytes(src);
        const std::span<const uint8_t> held(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(imaging::exif_picture_notes(held).colour_space, std::optional<std::string>("65535"));
        EXPECT_EQ(imaging::embedded_icc(held), imaging::embedded_icc(src));
        const fs::path folder = dir / (std::string(c.name) + ".thumbs");
        ASSERT_TRUE(imaging::make_thumbnail(src, folder, kKey));
        const auto t = read_back(thumb_in(folder));
        ASSERT_TRUE(t);
        const auto px = t->at(t->width / 2, t->height / 2);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], from_p3.data[k], 4) << "channel " << k;
    }
    // A name that ends in "]" is a name, not a name followed by load options.
    fs::copy_file(dir / "p.png", dir / "q.png[shrink=2]");  // there is no q.png
    EXPECT_EQ(imaging::embedded_icc(dir / "q.png[shrink=2]"), imaging::embedded_icc(dir / "p.png"));
    // A file that is no picture has no profile, and asking is no error.
    std::ofstream(dir / "junk.png") << "not a picture at all";
    EXPECT_FALSE(imaging::embedded_icc(dir / "junk.png").has_value());
    const std::string junk = "not a picture at all";
    const std::span<const uint8_t> junk_bytes(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
    EXPECT_FALSE(imaging::embedded_icc(junk_bytes).has_value());
    EXPECT_FALSE(imaging::exif_picture_notes(junk_bytes).colour_space.has_value());
    EXPECT_FALSE(imaging::embedded_icc(dir / "missing.tif").has_value());
}

TEST(ThumbnailMaker, AlphaIsDroppedAndAFileAtTheNameIsNeverTakenForTheThumbnail) {
    testing_support::TempDir dir;
    ASSERT_TRUE(picture_files::write_card16(dir / "deep.png", 300, 150));
    ASSERT_TRUE(decode::decode_with_exif(dir / "deep.png", dir / "t", kKey));
    const auto t = read_back(thumb_in(dir / "t"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bands, 3);
    EXPECT_EQ(t->width, 360);
    EXPECT_EQ(t->height, 180);

    // Something already at the name (that thumbnail, another writer's file, a link) is not a
    // thumbnail any maker made now: each answers false and leaves it as it is.
    const auto before = picture_files::read_file(thumb_in(dir / "t"));
    EXPECT_FALSE(decode::decode_with_exif(dir / "deep.png", dir / "t", kKey));
    EXPECT_FALSE(imaging::make_thumbnail(dir / "deep.png", dir / "t", kKey));
    EXPECT_FALSE(thumbs::rescue_thumbnail(dir / "deep.png", dir / "t", kKey));
    EXPECT_EQ(picture_files::read_file(thumb_in(dir / "t")), before);
    const fs::path users = dir / "users.jpg";
    picture_files::write_file(users, before);
    fs::remove(thumb_in(dir / "t"));
    fs::create_symlink(users, thumb_in(dir / "t"));
    EXPECT_FALSE(imaging::make_thumbnail(dir / "deep.png", dir / "t", kKey));
    EXPECT_TRUE(fs::is_symlink(thumb_in(dir / "t")));
    EXPECT_EQ(picture_files::read_file(users), before);
    fs::remove(dir / "deep.png");
    // And with nothing there and no source, nothing is made.
    EXPECT_FALSE(decode::decode_with_exif(dir / "deep.png", dir / "u", kKey));
    EXPECT_FALSE(fs::exists(dir / "u"));
}

// A camera file: the RAW's EXIF orientation in its first directory, a JPEG preview in a SubIFD.
std::vector<uint8_t> camera_file(uint16_t orientation, const std::vector<uint8_t>& preview, uint32_t w, uint32_t h) {
    tiff_test::TiffBuilder b;
    auto first = tiff_test::rgb_dir(b, picture_files::card_pixels(16, 12, 3), 16, 12);
    first.push_back(b.shorts(274, {orientation}));
    first.push_back(b.sub_ifds({1}));
    b.add_ifd(first);
    b.add_ifd(tiff_test::jpeg_dir(b, preview, w, h));
    return b.build();
}

TEST(ThumbnailMaker, RawFilesUseTheCamerasPreviewVideosNothing) {
    testing_support::TempDir dir;
    picture_files::write_file(dir / "turned.nef", camera_file(6, picture_files::jpeg_bytes(600, 400), 600, 400));
    ASSERT_TRUE(imaging::make_thumbnail(dir / "turned.nef", dir / "a", kKey));
    auto t = read_back(thumb_in(dir / "a"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 240);
    EXPECT_EQ(t->height, 360);
    EXPECT_TRUE(near_rg(t->at(0, 0), 0, 255));  // a quarter turn to the right

    picture_files::write_file(dir / "small.cr2", camera_file(1, picture_files::jpeg_bytes(100, 50), 100, 50));
    ASSERT_TRUE(imaging::make_thumbnail(dir / "small.cr2", dir / "b", kKey));
    t = read_back(thumb_in(dir / "b"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 360);
    EXPECT_EQ(t->height, 180);

    // No preview at all, or one whose bytes stop before its picture: no thumbnail.
    tiff_test::TiffBuilder bare;
    bare.add_ifd(tiff_test::rgb_dir(bare, picture_files::card_pixels(16, 12, 3), 16, 12));
    picture_files::write_file(dir / "bare.arw", bare.build());
    EXPECT_FALSE(imaging::make_thumbnail(dir / "bare.arw", dir / "c", kKey));
    auto broken = picture_files::jpeg_bytes(600, 400);
    broken.resize(broken.size() / 3);
    picture_files::write_file(dir / "broken.orf", camera_file(1, broken, 600, 400));
    EXPECT_FALSE(imaging::make_thumbnail(dir / "broken.orf", dir / "c", kKey));
    EXPECT_FALSE(fs::exists(thumb_in(dir / "c")));

    // A picture under a video's name gets no thumbnail, not even from the rescue.
    picture_files::write_file(dir / "clip.mov", picture_files::jpeg_bytes(64, 48));
    EXPECT_FALSE(imaging::make_thumbnail(dir / "clip.mov", dir / "v", kKey));
    EXPECT_FALSE(thumbs::make_or_rescue_thumbnail(dir / "clip.mov", dir / "v", kKey));
    EXPECT_FALSE(fs::exists(thumb_in(dir / "v")));
}

TEST(ThumbnailRescue, ReadsWhatTheOrdinaryMakerCannot) {
    testing_support::TempDir dir;
    // A TIFF whose main picture uses a compression no decoder here reads, with a JPEG preview
    // directory beside it and orientation 6.
    tiff_test::TiffBuilder b;
    const std::vector<uint8_t> junk(4096, 0x5A);
    const uint32_t at = b.add_data(junk);
    b.add_ifd({b.longs(256, {800}), b.longs(257, {600}), b.shorts(258, {8, 8, 8}), b.shorts(259, {34713}),
               b.shorts(262, {2}), b.longs(273, {at}), b.shorts(274, {6}), b.shorts(277, {3}), b.longs(278, {600}),
               b.longs(279, {static_cast<uint32_t>(junk.size())})},
              1);
    b.add_ifd(tiff_test::jpeg_dir(b, picture_files::jpeg_bytes(160, 120), 160, 120));
    picture_files::write_file(dir / "scan.tif", b.build());
    ASSERT_FALSE(decode::decode_with_exif(dir / "scan.tif", dir / "t", kKey));
    ASSERT_TRUE(thumbs::make_or_rescue_thumbnail(dir / "scan.tif", dir / "t", kKey));
    auto t = read_back(thumb_in(dir / "t"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 270);
    EXPECT_EQ(t->height, 360);
    EXPECT_TRUE(near_rg(t->at(0, 0), 0, 255));
    EXPECT_TRUE(fs::is_empty(dir / "t" / ".rebuild" / "rescued"));

    // A DNG holding nothing but uncompressed sensor data.
    tiff_test::TiffBuilder s;
    s.add_ifd(tiff_test::cfa_dir(s, tiff_test::Cfa{}));
    picture_files::write_file(dir / "sensor.dng", s.build());
    ASSERT_FALSE(imaging::make_thumbnail(dir / "sensor.dng", dir / "s", kKey));
    ASSERT_TRUE(thumbs::make_or_rescue_thumbnail(dir / "sensor.dng", dir / "s", kKey));
    t = read_back(thumb_in(dir / "s"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 360);
    EXPECT_TRUE(fs::is_empty(dir / "s" / ".rebuild" / "rescued"));

    // A file where the rescue folder must go: the rescue gives up and writes nothing.
    fs::create_directories(dir / "blocked");
    picture_files::write_file(dir / "blocked" / ".rebuild", std::vector<uint8_t>{1, 2, 3});
    EXPECT_FALSE(thumbs::rescue_thumbnail(dir / "sensor.dng", dir / "blocked", kKey));
    EXPECT_FALSE(fs::exists(thumb_in(dir / "blocked")));
    EXPECT_TRUE(fs::is_regular_file(dir / "blocked" / ".rebuild"));
}

// Two rescues of one picture may run at once (two photos of one content): each writes its
// scratch under a name of its own and removes only that file, never the other's.
TEST(ThumbnailRescue, RemovesOnlyTheScratchItWroteItself) {
    testing_support::TempDir dir;
    tiff_test::TiffBuilder s;
    s.add_ifd(tiff_test::cfa_dir(s, tiff_test::Cfa{}));
    picture_files::write_file(dir / "sensor.dng", s.build());
    const fs::path rescued = dir / "s" / ".rebuild" / "rescued";
    fs::create_directories(rescued);
    fs::path other = library::bucketed_path(rescued, kKey).filename();
    other.replace_extension(".png");
    other = rescued / other;
    const std::vector<uint8_t> others{1, 2, 3};
    picture_files::write_file(other, others);
    ASSERT_TRUE(thumbs::make_or_rescue_thumbnail(dir / "sensor.dng", dir / "s", kKey));
    EXPECT_TRUE(fs::exists(thumb_in(dir / "s")));
    ASSERT_TRUE(fs::exists(other));
    EXPECT_EQ(picture_files::read_file(other), others);
    EXPECT_EQ(std::distance(fs::directory_iterator(rescued), fs::directory_iterator{}), 1);
}

// A PNG (no compression noise) with each pixel given by `at(x, y)`.
void png_of(const fs::path& p, int w, int h, const std::function<std::array<uint8_t, 3>(int, int)>& at) {
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto c = at(x, y);
            px.insert(px.end(), c.begin(), c.end());
        }
    auto pic = umbra::Picture::from_buffer(w, h, umbra::PixelLayout::Rgb8, px);
    ASSERT_TRUE(imaging::write_png(*pic, p));
}

TEST(GhostTest, GreyBlackAndWhiteAreGhostsColourIsNot) {
    testing_support::TempDir dir;
    const auto flat = [](uint8_t r, uint8_t g, uint8_t b) {
        return [=](int, int) { return std::array<uint8_t, 3>{r, g, b}; };
    };
    struct Case {
        const char* name;
        std::function<std::array<uint8_t, 3>(int, int)> at;
        std::optional<double> spread;
    };
    const Case cases[] = {
        {"grey", flat(128, 128, 128), 0.0},
        {"black", flat(0, 0, 0), 0.0},
        {"white", flat(255, 255, 255), 0.0},
        {"a spread of 2", flat(100, 102, 101), 2.0},
        {"a spread of 3", flat(100, 103, 100), 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        png_of(dir / "g.png", 360, 240, c.at);
        const auto got = thumbs::measure_ghost(dir / "g.png");
        ASSERT_TRUE(got);
        EXPECT_DOUBLE_EQ(*got, *c.spread);
        EXPECT_EQ(thumbs::is_ghost(got), *c.spread <= 2.0);
    }
    // 10 × 10 is sampled at every pixel: two pixels of spread 150 among 100 give 3.0.
    png_of(dir / "small.png", 10, 10, [](int x, int y) {
        return (x == 9 && y == 9) || (x == 5 && y == 7) ? std::array<uint8_t, 3>{200, 50, 50}
                                                        : std::array<uint8_t, 3>{90, 90, 90};
    });
    EXPECT_DOUBLE_EQ(thumbs::measure_ghost(dir / "small.png").value_or(-1), 3.0);
    // Something that cannot be opened is no ghost.
    picture_files::write_file(dir / "junk.jpg", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0x00});
    EXPECT_FALSE(thumbs::measure_ghost(dir / "junk.jpg"));
    EXPECT_FALSE(thumbs::is_ghost(thumbs::measure_ghost(dir / "missing.jpg")));
}

TEST(RebuildThumbnail, EachModeReplacesOnlyTheRecordedThumbnailWithACompleteBetterFile) {
    testing_support::TempDir dir;
    const fs::path root = dir / "library";
    const fs::path folder = root / ".orrerium" / "thumbs";
    fs::create_directories(root);
    photo_fixtures::card_jpeg(root / "colour.jpg", 800, 600);
    photo_fixtures::solid_jpeg(root / "grey.jpg", 800, 600, {120, 120, 120});
    picture_files::write_file(root / "junk.jpg", std::vector<uint8_t>{1, 2, 3, 4});
    picture_files::write_file(root / "clip.mov", picture_files::jpeg_bytes(64, 48));
    auto conn = testing_support::fresh_catalog(root);
    ASSERT_TRUE(conn) << conn.error();
    const auto q = [&](const std::string& sql) {
        auto v = conn->query_text(sql);
        return v && *v ? **v : std::string("<null>");
    };
    ASSERT_TRUE(conn->exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                           "(7, '" + kKey + "', 1, '2024-01-01 00:00:00', 2024, 1, 'colour.jpg', 'colour.jpg'), "
                           "(8, '" + kKey + "', 1, '2024-01-01 00:00:00', 2024, 1, 'colour.jpg', 'colour.jpg')"));

    // What stands at the thumbnail's name before, and which row records it (Stranger: a fine
    // one, while the photo's row records other bytes than its file holds).
    enum class Before { None, Colour, Grey, OthersRow, Unrecorded, OtherBytes, Link, Stranger };
    struct Case {
        const char* name;
        thumbs::RegenMode mode;
        Before before;
        const char* source;
        thumbs::ThumbOutcome outcome;
        bool thumb_after;   // a thumbnail file is there afterwards
        bool changed;       // and it differs from the one before
        const char* note;   // NotReplaced: part of the sentence
    };
    using M = thumbs::RegenMode;
    using O = thumbs::ThumbOutcome;
    const Case cases[] = {
        {"all: missing is made", M::All, Before::None, "colour.jpg", O::Made, true, true, ""},
        {"all: a fine one is remade", M::All, Before::Colour, "colour.jpg", O::Made, true, true, ""},
        {"all: one a photo of the same content records is remade", M::All, Before::OthersRow, "colour.jpg", O::Made,
         true, true, ""},
        {"all: source gone, the old one stays", M::All, Before::Colour, "gone.jpg", O::RebuildFailed, true, false, ""},
        {"all: undecodable and none before", M::All, Before::None, "junk.jpg", O::NotMade, false, false, ""},
        {"all: a video is never rescued", M::All, Before::None, "clip.mov", O::NotMade, false, false, ""},
        {"missing: an existing one is remade", M::Missing, Before::Grey, "colour.jpg", O::Made, true, true, ""},
        {"ghosts: a missing one is not made", M::Ghosts, Before::None, "colour.jpg", O::Kept, false, false, ""},
        {"ghosts: colour is left alone", M::Ghosts, Before::Colour, "grey.jpg", O::Kept, true, false, ""},
        {"ghosts: a ghost is replaced in colour", M::Ghosts, Before::Grey, "colour.jpg", O::Made, true, true, ""},
        {"ghosts: not by another ghost", M::Ghosts, Before::Grey, "grey.jpg", O::Kept, true, false, ""},
        {"ghosts: source gone", M::Ghosts, Before::Grey, "gone.jpg", O::RebuildFailed, true, false, ""},
        {"all: a file no row records stays", M::All, Before::Unrecorded, "colour.jpg", O::NotReplaced, true, false,
         "no thumbnail it recorded stands there"},
        {"all: other bytes than recorded stay", M::All, Before::OtherBytes, "colour.jpg", O::NotReplaced, true, false,
         "Orrerium did not overwrite"},
        {"missing: other bytes than recorded stay", M::Missing, Before::OtherBytes, "colour.jpg", O::NotReplaced, true,
         false, "Orrerium did not overwrite"},
        {"ghosts: a grey file no row records stays", M::Ghosts, Before::Unrecorded, "colour.jpg", O::NotReplaced, true,
         false, "no thumbnail it recorded stands there"},
        {"all: a link stays, and so does what it leads to", M::All, Before::Link, "colour.jpg", O::NotReplaced, true,
         false, "link"},
        {"all: no picture from a photo file that is not the recorded one", M::All, Before::Stranger, "colour.jpg",
         O::SourceRefused, true, false, "Orrerium did not make a picture from colour.jpg: the file there is not this photo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        ASSERT_TRUE(conn->exec("DELETE FROM artifacts"));
        const fs::path thumb = thumb_in(folder);
        const std::string rel = ".orrerium/thumbs/ab/" + kKey + ".jpg";
        const fs::path users = dir / "users-picture.jpg";
        fs::remove(users);
        if (c.before != Before::None) {
            fs::create_directories(thumb.parent_path());
            const bool grey = c.before == Before::Grey || (c.before == Before::Unrecorded && c.mode == M::Ghosts);
            const fs::path at = c.before == Before::Link ? users : thumb;
            if (grey) photo_fixtures::solid_jpeg(at, 36, 27, {60, 60, 60});
            else photo_fixtures::card_jpeg(at, 36, 27);
            if (c.before == Before::Link) {
                // The thumbnail the row records, with its content, put aside since for a link to a
                // picture of the user's (a row that records no content proves nothing, link or not).
                photo_fixtures::card_jpeg(thumb, 36, 27);
                library::put_derived_artifact(*conn, 7, "thumb", rel, thumb);
                fs::remove(thumb);
                fs::create_symlink(users, thumb);
            }
        }
        if (c.before == Before::Colour || c.before == Before::Grey || c.before == Before::Stranger)
            library::put_derived_artifact(*conn, 7, "thumb", rel, thumb);
        // The photo's row names the case's file and describes it (the made-up import hash stays).
        ASSERT_TRUE(conn->exec(fmt::format("UPDATE photos SET rel_path='{}', content_hash=NULL, size=1 WHERE id=7", c.source)));
        if (fs::exists(root / c.source)) {
            const auto bytes = picture_files::read_file(root / c.source);
            testing_support::describe_file(*conn, 7, std::string(bytes.begin(), bytes.end()));
        }
        if (c.before == Before::Stranger)
            ASSERT_TRUE(conn->exec("UPDATE photos SET content_hash='" + std::string(64, 'e') + "' WHERE id=7"));
        if (c.before == Before::OthersRow) library::put_derived_artifact(*conn, 8, "thumb", rel, thumb);
        if (c.before == Before::OtherBytes)
            ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) "
                                               "VALUES (7, 'thumb', '{}', {}, '{}')",
                                               rel, fs::file_size(thumb), std::string(64, 'f'))));
        const auto before = c.before == Before::None ? std::vector<uint8_t>{} : picture_files::read_file(thumb);
        const auto rows_before = q("SELECT group_concat(photo_id || ':' || bytes || ':' || "
                                                   "content_hash, ',') FROM artifacts");
        const thumbs::ThumbRegenItem item{7, kKey, root / c.source, folder, c.source, false, {}};
        const auto r = thumbs::rebuild_thumbnail(&*conn, c.mode, root, item);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.photo_id, 7);
        EXPECT_EQ(r.rel_path, rel);
        EXPECT_EQ(fs::exists(fs::symlink_status(thumb)), c.thumb_after);
        if (c.thumb_after) {
            EXPECT_EQ(picture_files::read_file(thumb) != before, c.changed);
        } else {
            EXPECT_EQ(r.bytes, 0u);
        }
        if (c.outcome == O::NotReplaced) {
            EXPECT_NE(r.note.find(c.note), std::string::npos) << r.note;
            EXPECT_NE(r.note.find(rel), std::string::npos) << r.note;
        } else if (c.outcome == O::SourceRefused) {
            EXPECT_TRUE(r.note.starts_with(c.note)) << r.note;
        } else {
            EXPECT_EQ(r.note, "");
        }
        if (c.before == Before::Link) {
            EXPECT_TRUE(fs::is_symlink(thumb));
        } else if (c.thumb_after) {
            EXPECT_EQ(r.bytes, fs::file_size(thumb));
        }
        if (c.outcome == O::Made && c.before != Before::None) {
            // Every row naming the file records the bytes now there, in the same step.
            const std::string now = library::hash_hex(*library::hash_file(thumb));
            EXPECT_EQ(q(fmt::format("SELECT group_concat(DISTINCT content_hash) FROM artifacts WHERE "
                                                    "tier='thumb' AND rel_path='{}'",
                                                    rel)),
                      now);
            EXPECT_EQ(q("SELECT has_thumb FROM photos WHERE id=7"), "1");
        } else if (c.before != Before::None) {
            EXPECT_EQ(q("SELECT group_concat(photo_id || ':' || bytes || ':' || content_hash, ',') FROM artifacts"),
                      rows_before);
        }
        // Nothing is left in the rebuild folder, nothing beside the thumbnail, no intent open.
        if (fs::exists(folder / ".rebuild" / "ab")) EXPECT_TRUE(fs::is_empty(folder / ".rebuild" / "ab"));
        if (fs::exists(thumb.parent_path()))
            for (const auto& e : fs::directory_iterator(thumb.parent_path()))
                EXPECT_EQ(e.path(), thumb) << "left beside the thumbnail";
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        if (c.before == Before::Link) EXPECT_EQ(picture_files::read_file(users), before);
        ASSERT_TRUE(conn->exec("UPDATE photos SET has_thumb=0"));
    }
}

// A file at the thumbnail's name below .rebuild that the rebuild did not write (another
// rebuild's, left by a kill, or anyone's) is never taken for its scratch: it is neither removed
// before the new thumbnail is made nor after it took its place.
TEST(RebuildThumbnail, RemovesOnlyTheScratchItWroteItself) {
    testing_support::TempDir dir;
    const fs::path root = dir / "library";
    const fs::path folder = root / ".orrerium" / "thumbs";
    fs::create_directories(root);
    photo_fixtures::card_jpeg(root / "colour.jpg", 800, 600);
    auto conn = testing_support::fresh_catalog(root);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                           "(7, '" + kKey + "', 1, '2024-01-01 00:00:00', 2024, 1, 'colour.jpg', 'colour.jpg')"));
    const auto bytes = picture_files::read_file(root / "colour.jpg");
    testing_support::describe_file(*conn, 7, std::string(bytes.begin(), bytes.end()));
    const fs::path other = library::bucketed_path(folder / ".rebuild", kKey);
    const std::vector<uint8_t> others{1, 2, 3};
    picture_files::write_file_making_folders(other, others);
    testing_support::ConsistencyCheck check;
    check.setup_done(root, {});

    for (const char* pass : {"no thumbnail before", "a recorded thumbnail replaced"}) {
        SCOPED_TRACE(pass);
        const thumbs::ThumbRegenItem item{7, kKey, root / "colour.jpg", folder, "colour.jpg", false, {}};
        const auto r = thumbs::rebuild_thumbnail(&*conn, thumbs::RegenMode::All, root, item);
        EXPECT_EQ(r.outcome, thumbs::ThumbOutcome::Made) << r.note;
        EXPECT_TRUE(fs::exists(thumb_in(folder)));
        ASSERT_TRUE(fs::exists(other));
        EXPECT_EQ(picture_files::read_file(other), others);
        EXPECT_EQ(std::distance(fs::directory_iterator(other.parent_path()), fs::directory_iterator{}), 1);
        // What the job writes with the result: the photo's thumbnail row.
        library::put_derived_artifact(*conn, 7, "thumb", ".orrerium/thumbs/ab/" + kKey + ".jpg", thumb_in(folder));
    }
    // The test's own file goes; what the rebuild left is then the library as its rows say.
    fs::remove(other);
    check.finish(root, {});
}

// The launch removes a rebuild's own folder cut short, and only that: a thumbnail folder made a
// link to a folder of the user's is not followed, nor is the RAW vault's working folder made a
// link to another place's, and what is kept there stays.
TEST(InterruptedRebuilds, OnlyTheRebuildsOwnFolderGoes) {
    enum class Link { None, ThumbnailFolder, VaultsWorkingFolder };
    const struct {
        const char* what;
        Link link;
    } cases[] = {
        {"the library's thumbnail folder", Link::None},
        {"the thumbnail folder a link to the user's folder", Link::ThumbnailFolder},
        {"the RAW vault's working folder a link to another place's", Link::VaultsWorkingFolder},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempDir dir;
        const fs::path lib = dir / "lib", vault = dir / "vault";
        fs::create_directories(lib / ".orrerium");
        fs::create_directories(vault);
        const fs::path held = k.link == Link::ThumbnailFolder       ? dir / "mine"
                              : k.link == Link::VaultsWorkingFolder ? dir / "elsewhere/.orrerium/thumbs"
                                                                    : lib / ".orrerium" / "thumbs";
        fs::create_directories(held / ".rebuild" / "ab");
        picture_files::write_file(held / ".rebuild" / "ab" / "keep.jpg", picture_files::jpeg_bytes(40, 30));
        if (k.link == Link::ThumbnailFolder) fs::create_directory_symlink(held, lib / ".orrerium" / "thumbs");
        if (k.link == Link::VaultsWorkingFolder) fs::create_directory_symlink(held.parent_path(), vault / ".orrerium");
        settings::Settings s;
        s.library_root = lib.string();
        s.raw_vault_dir = vault.string();
        thumbs::clear_interrupted_rebuilds(lib, s);
        EXPECT_EQ(fs::exists(held / ".rebuild" / "ab" / "keep.jpg"), k.link != Link::None);
    }
}

}  // namespace
