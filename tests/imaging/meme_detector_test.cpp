// The meme detector on pictures drawn at test time: golden tables of what it says about a
// screenshot, a meme and a photograph (down to the stored reasons text), the edges of every
// size, name and text rule, routability, the lean, and the measurements behind them.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <cstdio>
#include <cstring>
#include <numeric>

#include "imaging/meme_detector.h"
#include "support/meme_pictures.h"
#include "support/meta_fixtures.h"
#include "support/picture_files.h"
#include "support/temp_dir.h"

namespace imaging_meme_detector_test {

namespace fs = std::filesystem;
using meme_detector::MemeEvidence;
using meme_detector::MemeKind;
using meme_detector::TextFacts;
using meme_pictures::Canvas;
using meme_pictures::Rgb;

MemeEvidence judge(const umbra::Picture& p, std::string_view name, bool camera = false,
                   std::optional<TextFacts> text = std::nullopt) {
    return meme_detector::detect_meme(p, meme_detector::grey_version(p), camera, name,
                                      meme_detector::extension_of(name), text);
}

std::string reasons(const umbra::Picture& p, std::string_view name, bool camera = false,
                    std::optional<TextFacts> text = std::nullopt) {
    return meme_detector::reasons_text(judge(p, name, camera, text));
}

TEST(MemeDetector, GoldenTable) {
    const auto screenshot = meme_pictures::phone_screenshot();
    const auto meme = meme_pictures::captioned_meme();
    const auto photo = meme_pictures::smooth_photo();
    struct Case {
        const char* what;
        const umbra::Picture& picture;
        const char* name;
        bool camera;
        int score;
        bool routable;
        MemeKind kind;
        const char* reasons;
    };
    const Case cases[] = {
        {"a phone screenshot", screenshot.picture(), "Screenshot_2024.png", false, 100, true, MemeKind::screenshot,
         "no_exif,flat_color,ui_chrome,name_hit,axis_edges,pure_runs,palette_poverty,screen_dims,png_large,#screenshot,"
         "~dense_interior_edges,~axis_edges,~pure_runs,~palette_poverty,~screen_dims,~name_screenshot"},
        // The same pixels from a camera: never routable, whatever the score.
        {"the screenshot with camera EXIF", screenshot.picture(), "Screenshot_2024.png", true, 100, false,
         MemeKind::none,
         "flat_color,ui_chrome,name_hit,axis_edges,pure_runs,palette_poverty,screen_dims,png_large,!camera_exif"},
        {"a captioned meme", meme.picture(), "funny_meme.jpg", false, 92, true, MemeKind::meme,
         "no_exif,flat_color,name_hit,caption_band,axis_edges,screen_dims,#meme,~photo_interior,~axis_edges,"
         "~screen_dims,~caption_band,~name_meme"},
        // Without its telling name the meme still has two visual signs; the lean is closer.
        {"the meme under a camera's name", meme.picture(), "IMG_4411.jpg", false, 77, true, MemeKind::meme,
         "no_exif,flat_color,caption_band,axis_edges,screen_dims,#meme,~photo_interior,~axis_edges,~screen_dims,"
         "~caption_band"},
        {"a photograph", photo.picture(), "IMG_1234.jpg", true, 20, false, MemeKind::none,
         "flat_color,!camera_exif,!photographic_gradient"},
        // A smooth picture without EXIF is still not routable: it looks like a photograph.
        {"a photograph without EXIF", photo.picture(), "IMG_1234.jpg", false, 45, false, MemeKind::none,
         "no_exif,flat_color,!photographic_gradient"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto e = judge(c.picture, c.name, c.camera);
        EXPECT_EQ(meme_detector::reasons_text(e), c.reasons);
        EXPECT_EQ(int(e.score), c.score);
        EXPECT_EQ(e.routable, c.routable);
        EXPECT_EQ(e.kind, c.kind);
        if (!e.routable) EXPECT_TRUE(e.kind_codes.empty());
    }
}

// What the golden pictures were drawn to show, measured: a failure here says which of the
// detector's measurements moved, before the table says that a code did.
TEST(MemeDetector, TheGoldenPicturesMeasureAsDrawn) {
    const auto shot = meme_pictures::phone_screenshot().picture();
    const auto s = meme_detector::measure(shot, meme_detector::grey_version(shot));
    EXPECT_GE(s.interior_edges, 0.12);  // dense interior
    EXPECT_EQ(s.top_flat_rows, 4u);     // the status bar
    EXPECT_GE(s.chrome_contrast, 12.0);
    EXPECT_GE(s.flat_share, 0.35);
    EXPECT_GE(s.run_share, 0.3);
    EXPECT_LT(s.palette, 97u);
    EXPECT_GE(s.edge_pixels, 40u);
    EXPECT_GE(double(s.axis_edge_pixels) / s.edge_pixels, 0.72);
    EXPECT_LT(std::max(s.caption_top, s.caption_bottom), 3 * std::max(s.caption_middle, 0.005));

    const auto meme = meme_pictures::captioned_meme().picture();
    const auto m = meme_detector::measure(meme, meme_detector::grey_version(meme));
    EXPECT_GE(m.interior_edges, 0.015);  // the dark shape keeps it from looking like a smooth photograph
    EXPECT_LT(m.interior_edges, 0.06);
    EXPECT_EQ(m.top_flat_rows + m.bottom_flat_rows, 0u);
    EXPECT_LT(m.caption_middle, 0.005);  // only the dark shape's sides
    EXPECT_GT(m.caption_top, 0.2);
    EXPECT_GT(m.caption_bottom, 0.2);
    EXPECT_LT(m.run_share, 0.3);  // grain breaks the white runs
    EXPECT_GE(m.palette, 97u);

    const auto photo = meme_pictures::smooth_photo().picture();
    const auto p = meme_detector::measure(photo, meme_detector::grey_version(photo));
    EXPECT_LT(p.interior_edges, 0.015);
    EXPECT_GE(p.interior_flat_share, 0.3);
    EXPECT_EQ(p.edge_pixels, 0u);
    EXPECT_LT(p.run_share, 0.3);
}

// A plain field fires flat colour, long runs and few colours, and is protected as bordered;
// what is left to decide is its size, type, name and text.
TEST(MemeDetector, SizesTypesAndTextAtTheirEdges) {
    struct Case {
        uint32_t w, h;
        const char* name;
        std::optional<TextFacts> text;
        const char* reasons;
    };
    const char* base = "no_exif,flat_color,pure_runs,palette_poverty";
    const Case cases[] = {
        {1080, 1080, "a.png", {}, ",screen_dims,png_large,!bordered_or_letterboxed"},
        {1081, 1081, "a.png", {}, ",png_large,!bordered_or_letterboxed"},
        {1920, 1080, "a.jpg", {}, ",screen_dims,!bordered_or_letterboxed"},
        {1170, 2532, "a.jpg", {}, ",screen_dims,!bordered_or_letterboxed"},
        {2532, 1171, "a.jpg", {}, ",!bordered_or_letterboxed"},
        {801, 600, "a.png", {}, ",png_large,!bordered_or_letterboxed"},
        {800, 600, "a.png", {}, ",!bordered_or_letterboxed"},
        {801, 600, "a.PNG", {}, ",png_large,!bordered_or_letterboxed"},
        {801, 600, "a.jpg", {}, ",!bordered_or_letterboxed"},
        {801, 600, "png", {}, ",!bordered_or_letterboxed"},
        {399, 300, "a.jpg", {}, ",!bordered_or_letterboxed,!not_enough_pixels"},
        {400, 300, "a.jpg", {}, ",!bordered_or_letterboxed"},
        {300, 300, "a.jpg", {}, ",screen_dims,!bordered_or_letterboxed,!not_enough_pixels"},
        {800, 600, "a.jpg", TextFacts{0.04f, 10, 3}, ",!bordered_or_letterboxed"},
        {800, 600, "a.jpg", TextFacts{0.04f, 9, 3}, ",!bordered_or_letterboxed"},
        {800, 600, "a.jpg", TextFacts{0.039f, 50, 3}, ",!bordered_or_letterboxed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.name);
        Canvas plain(c.w, c.h, Rgb{128, 128, 128});
        std::string want = std::string(base) + c.reasons;
        if (c.text && c.text->word_count >= 10 && c.text->text_density >= 0.04f) want = "text_density," + want;
        EXPECT_EQ(reasons(plain.picture(), c.name, false, c.text), want);
    }
    // Text fires before everything else and adds 30.
    Canvas plain(800, 600, Rgb{128, 128, 128});
    EXPECT_EQ(judge(plain.picture(), "a.jpg", false, TextFacts{0.5f, 10, 1}).score, 30 + 25 + 20 + 12 + 10);
    EXPECT_EQ(judge(plain.picture(), "a.jpg").score, 25 + 20 + 12 + 10);
}

TEST(MemeDetector, TheNameRule) {
    struct Case {
        const char* name;
        bool hit;
        meme_detector::NameKind kind;
    };
    using K = meme_detector::NameKind;
    const Case cases[] = {
        {"IMG-20240131-WA0007.jpg", true, K::neither},
        {"img-20240131-wa0007.jpg", true, K::neither},
        {"IMG_20240131_WA0007.jpg", false, K::neither},  // underscores are a camera's name
        {"IMG-2024013-WA0007.jpg", false, K::neither},   // seven digits
        {"IMG-20240131-XA0007.jpg", false, K::neither},
        {"IMG-x IMG-20240131-WA1.jpg", true, K::neither},  // every "img-" is tried
        {"IMG-20240131-W", true, K::neither},
        {"IMG-20240131-", false, K::neither},
        {"Dank MEME.png", true, K::meme},
        {"Screenshot_2024.png", true, K::screenshot},
        {"screen_shot.png", true, K::screenshot},
        {"Screen Shot 2019.png", false, K::screenshot},  // the kind knows spellings the hit does not
        {"scrnshot.png", false, K::screenshot},
        {"ScreenCap.png", false, K::screenshot},
        {"meme screenshot.png", true, K::screenshot},  // screenshot wins the kind
        {"FB_IMG_1500.jpg", true, K::neither},
        {"received_1234.jpeg", true, K::neither},
        {"IMG_1234.JPG", false, K::neither},
        {"m\xc3\xa9me.png", false, K::neither},
        {"", false, K::neither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(meme_detector::name_hit(c.name), c.hit);
        EXPECT_EQ(meme_detector::name_kind(c.name), c.kind);
    }
}

TEST(MemeDetector, RoutabilityNeedsAStrongSignAndTwoVisualOnes) {
    // A field of random cells, grain over it: edges everywhere, no long runs, many colours.
    Canvas grainy(1000, 700, Rgb{0, 0, 0});
    grainy.random_cells();
    grainy.noise(3);
    EXPECT_EQ(reasons(grainy.picture(), "noise.jpg"), "no_exif");
    // One visual sign (the name) beside no_exif is not enough …
    auto one = judge(grainy.picture(), "meme.jpg");
    EXPECT_EQ(meme_detector::reasons_text(one), "no_exif,name_hit");
    EXPECT_FALSE(one.routable);
    EXPECT_EQ(one.kind, MemeKind::none);
    // … nor is text alone with it.
    EXPECT_FALSE(judge(grainy.picture(), "meme.jpg", false, TextFacts{0.3f, 40, 4}).routable);

    // Without grain the cells make long runs: two visual signs, and square with a side of 1000.
    Canvas cells(1000, 1000, Rgb{0, 0, 0});
    cells.random_cells();
    const auto two = judge(cells.picture(), "meme.jpg");
    EXPECT_EQ(meme_detector::reasons_text(two),
              "no_exif,name_hit,pure_runs,screen_dims,#screenshot,~dense_interior_edges,~pure_runs,~screen_dims,"
              "~name_meme");
    EXPECT_TRUE(two.routable);
    // Text stands in for the missing EXIF sign: a camera's picture with text is still protected.
    EXPECT_FALSE(judge(cells.picture(), "meme.jpg", true, TextFacts{0.3f, 40, 4}).routable);
    // Lean: 3 + 1 + 1 on the screenshot side against 2 on the meme side; with the name of a
    // screenshot it leans further the same way.
    EXPECT_EQ(judge(cells.picture(), "my screenshot meme.jpg").kind, MemeKind::screenshot);
}

TEST(MemeDetector, KindCodeWeightsAndWords) {
    EXPECT_EQ(meme_detector::kind_code_weight("name_meme"), 2u);
    EXPECT_EQ(meme_detector::kind_code_weight("name_screenshot"), 2u);
    EXPECT_EQ(meme_detector::kind_code_weight("photo_interior"), 3u);
    EXPECT_EQ(meme_detector::kind_code_weight("dense_interior_edges"), 3u);
    EXPECT_EQ(meme_detector::kind_code_weight("axis_edges"), 1u);
    EXPECT_EQ(meme_detector::kind_code_weight("anything"), 1u);
    MemeEvidence e;
    EXPECT_EQ(meme_detector::reasons_text(e), "");
    e.codes = {"no_exif"};
    e.kind = MemeKind::unsure;
    e.kind_codes = {"caption_band"};
    EXPECT_EQ(meme_detector::reasons_text(e), "no_exif,#unsure,~caption_band");
    EXPECT_EQ(meme_detector::extension_of("a.B.PnG"), "png");
    EXPECT_EQ(meme_detector::extension_of("noext"), "");
    EXPECT_EQ(meme_detector::extension_of("trailing."), "");
}

TEST(MemeDetector, TheWorkingCopies) {
    // A grey version of exactly 64 × 64 is the grey copy itself.
    meme_detector::GreyImage g64{64, 64, std::vector<uint8_t>(64 * 64)};
    for (std::size_t i = 0; i < g64.luma.size(); ++i) g64.luma[i] = static_cast<uint8_t>((i * 37) % 251);
    umbra::Picture p64{64, 64, umbra::PixelLayout::L8, g64.luma};
    EXPECT_EQ(meme_detector::measure(p64, g64).grey64, g64.luma);

    // A one-pixel checkerboard twice the size averages to mid-grey away from the borders:
    // each output sample weighs two black and two white inputs alike.
    umbra::Picture checker{128, 128, umbra::PixelLayout::L8, std::vector<uint8_t>(128 * 128)};
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x) checker.data[y * 128 + x] = (x + y) % 2 ? 255 : 0;
    const auto c = meme_detector::measure(checker, meme_detector::grey_version(checker));
    for (int y = 1; y < 63; ++y)
        for (int x = 1; x < 63; ++x) ASSERT_EQ(c.grey64[y * 64 + x], 128) << x << "," << y;

    // Nothing to measure: every copy is black, nothing divides by zero.
    const umbra::Picture empty{0, 0, umbra::PixelLayout::Rgb8, {}};
    const auto none = meme_detector::measure(empty, meme_detector::grey_version(empty));
    EXPECT_EQ(none.grey64, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(none.run_share, 0.0);
    EXPECT_EQ(none.palette, 1u);
    EXPECT_EQ(none.mean_saturation, 0.0);

    // 16-bit and grey-with-alpha pictures read as their 8-bit colours.
    umbra::Picture wide{2, 1, umbra::PixelLayout::Rgb16, std::vector<uint8_t>(12)};
    const uint16_t white[3] = {65535, 65535, 65535};
    std::memcpy(wide.data.data(), white, 6);
    const auto grey = meme_detector::grey_version(wide);
    EXPECT_EQ(grey.luma, (std::vector<uint8_t>{255, 0}));
    umbra::Picture la{1, 1, umbra::PixelLayout::La8, {77, 0}};
    EXPECT_EQ(meme_detector::grey_version(la).luma, std::vector<uint8_t>{77});
}

TEST(MemeDetector, RunShareSamplesEveryKthRowUpToThirtyTwo) {
    // 100 rows: k = 3, rows 0, 3, …, 93 are read. Flat rows there and grain elsewhere give 1;
    // the other way round 0.
    auto field = [](bool flat_on_sampled) {
        umbra::Picture p{40, 100, umbra::PixelLayout::L8, std::vector<uint8_t>(40 * 100)};
        for (uint32_t y = 0; y < 100; ++y)
            for (uint32_t x = 0; x < 40; ++x) {
                const bool sampled = y % 3 == 0 && y <= 93;
                p.data[y * 40 + x] = sampled == flat_on_sampled ? 90 : static_cast<uint8_t>(x * 5 + y);
            }
        return p;
    };
    const auto flat = field(true), grain = field(false);
    EXPECT_DOUBLE_EQ(meme_detector::measure(flat, meme_detector::grey_version(flat)).run_share, 1.0);
    EXPECT_DOUBLE_EQ(meme_detector::measure(grain, meme_detector::grey_version(grain)).run_share, 0.0);
    // A run of seven is short, of eight long; under 16 pixels wide nothing is read.
    umbra::Picture runs{16, 1, umbra::PixelLayout::L8, {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3}};
    EXPECT_DOUBLE_EQ(meme_detector::measure(runs, meme_detector::grey_version(runs)).run_share, 8.0 / 16.0);
    umbra::Picture narrow{15, 1, umbra::PixelLayout::L8, std::vector<uint8_t>(15, 7)};
    EXPECT_EQ(meme_detector::measure(narrow, meme_detector::grey_version(narrow)).run_share, 0.0);
}

TEST(MemeDetector, CameraExifIsReadFromTheFile) {
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        const char* key;
        bool camera;
    };
    const Case cases[] = {
        {"make.jpg", "Exif.Image.Make", true},
        {"model.jpg", "Exif.Image.Model", true},
        {"taken.jpg", "Exif.Photo.DateTimeOriginal", true},
        {"software.jpg", "Exif.Image.Software", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        meta_fixtures::exif_jpeg(file, [&](Exiv2::ExifData& ed) {
            meta_fixtures::add(ed, c.key, Exiv2::asciiString, "2021:01:02 03:04:05");
        });
        EXPECT_EQ(meme_detector::read_camera_exif(file), c.camera);
    }
    ASSERT_TRUE(picture_files::write_card(dir / "plain.png", 40, 30));
    EXPECT_FALSE(meme_detector::read_camera_exif(dir / "plain.png"));
    EXPECT_FALSE(meme_detector::read_camera_exif(dir / "missing.jpg"));
    EXPECT_FALSE(meme_detector::read_camera_exif(dir.path()));
    std::string broken = "\xff\xd8\xff\xe1";
    broken += std::string("\x00\x10", 2) + "Exif" + std::string(2, '\0') + "garbage";
    meta_fixtures::write_file(dir / "broken.jpg", broken);
    EXPECT_FALSE(meme_detector::read_camera_exif(dir / "broken.jpg"));
}

// Pinned outputs on pictures of every layout and awkward size: the grey version's bytes, the
// two working copies, every measurement and the whole judgement, as the detector gave them
// before its loops were made faster. The scores are stored and ordered on, so a change in any
// rounding or in the order of a sum fails here, whatever the cause.
namespace pins {

uint64_t fnv(uint64_t h, const void* data, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}
uint64_t fnv(const std::vector<uint8_t>& v) { return fnv(0xcbf29ce484222325ull, v.data(), v.size()); }

std::string hex(uint64_t v) {
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
    return s;
}

// ties64 and ties32: bands of rows, offset by half a band, that put every output row of the
// 64-row (or 32-row) copy half on one value and half on the next but one: in exact arithmetic
// each such output lands on a half, so the rounding of the float sums decides it.
enum class Fill { noise, gradient, blocks, bands, ties64, ties32 };

// Samples on 0..1 (floats a little outside it, and a few NaNs) written in the layout's own form.
umbra::Picture draw(umbra::PixelLayout layout, uint32_t w, uint32_t h, Fill fill, uint32_t seed) {
    const unsigned ch = umbra::channels(layout), bps = umbra::bytes_per_sample(layout);
    umbra::Picture p{w, h, layout, std::vector<uint8_t>(std::size_t{w} * h * ch * bps)};
    uint32_t state = seed;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    std::vector<double> cell(64 * 4);
    for (auto& c : cell) c = (next() % 1000) / 999.0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < ch; ++c) {
                double v = 0;
                switch (fill) {
                    case Fill::noise: v = (next() % 100001) / 100000.0; break;
                    case Fill::gradient:
                        v = c == 0 ? double(x) / std::max(1u, w - 1) : c == 1 ? double(y) / std::max(1u, h - 1) : 0.3;
                        v += (int(next() % 7) - 3) / 255.0;
                        break;
                    case Fill::blocks: v = cell[((y * 8 / h) * 8 + x * 8 / w) * 4 + c]; break;
                    case Fill::bands: v = (y * 16 / h) % 3 == 1 && (x / 3) % 2 ? 0.0 : 1.0; break;
                    case Fill::ties64:
                    case Fill::ties32: {
                        const uint32_t band = std::max(1u, h / (fill == Fill::ties64 ? 64 : 32));
                        const bool odd = (y + band / 2) / band % 2;
                        const uint32_t block = x * 8 / w;
                        v = ((block * 29 + c * 61 + 7) % 240 + (odd ? 1 + 2 * (block % 3) : 0)) / 255.0;
                        break;
                    }
                }
                const std::size_t at = ((std::size_t{y} * w + x) * ch + c) * bps;
                if (bps == 1) {
                    p.data[at] = static_cast<uint8_t>(std::clamp(std::lround(v * 255), 0l, 255l));
                } else if (bps == 2) {
                    const auto s = static_cast<uint16_t>(std::clamp(std::lround(v * 65535), 0l, 65535l));
                    std::memcpy(p.data.data() + at, &s, 2);
                } else {
                    float f = static_cast<float>(v * 1.4 - 0.2);
                    if (next() % 97 == 0) f = std::nanf("");
                    std::memcpy(p.data.data() + at, &f, 4);
                }
            }
    return p;
}

}  // namespace pins

TEST(MemeDetector, PinnedOutputsOnEveryLayoutAndSize) {
    using L = umbra::PixelLayout;
    using pins::Fill;
    struct Case {
        L layout;
        uint32_t w, h;
        Fill fill;
        const char* name;
        const char* digests;   // of the grey version, the grey copy, the colour copy and the measurements
        const char* evidence;  // score, routable or kept, reasons text
    };
    const Case cases[] = {
        {L::Rgb8, 1, 1, Fill::noise, "a.jpg",
         "af64874c86030f1d ee7a56649675a325 fc3519d4ae198725 7344805d42109df9",
         "63 kept no_exif,flat_color,palette_poverty,screen_dims,!bordered_or_letterboxed,"
         "!not_enough_pixels"},
        {L::Rgb8, 1, 97, Fill::noise, "a.jpg",
         "27bc2ce6a4460a5a 6f4b4ebc801e8625 edc069f218dd4a65 a40ac77ce7ab8455",
         "67 kept no_exif,ui_chrome,axis_edges,palette_poverty,!not_enough_pixels"},
        {L::Rgb8, 97, 1, Fill::gradient, "a.jpg",
         "68567a71cfbe051e 10d240fae6c1c425 5dde0954f5b2c965 b43c177669557847",
         "55 kept no_exif,flat_color,palette_poverty,!photographic_gradient,!not_enough_pixels"},
        {L::Rgb8, 7, 5, Fill::noise, "a.jpg",
         "ca3eeeee39b5f082 d947a3f9549d6054 5011e995ba0095c8 395ed8dbe7b915de",
         "45 kept no_exif,flat_color,!photographic_gradient,!not_enough_pixels"},
        {L::Rgb8, 31, 33, Fill::gradient, "a.jpg",
         "63f29ebe485a7b17 48e7cb51c73b1e7c a626d541e866f372 b0fb152ef18c0e6c",
         "45 kept no_exif,flat_color,!photographic_gradient,!not_enough_pixels"},
        {L::Rgb8, 63, 65, Fill::noise, "a.jpg",
         "4a7c176e410762cf 2bffc573eeb0b304 a26e0778498f91b0 b0e0efa518172289",
         "37 kept no_exif,caption_band,!not_enough_pixels"},
        {L::Rgb8, 64, 64, Fill::blocks, "meme.png",
         "2617314f2977ac65 2617314f2977ac65 94f355008fa06332 9e56b7880562dd53",
         "92 kept no_exif,flat_color,name_hit,axis_edges,pure_runs,screen_dims,!not_enough_pixels"},
        {L::Rgb8, 129, 47, Fill::gradient, "a.jpg",
         "0ac9bc6a7f37e872 960af56e4af313bd d8387f9f43288c99 e732bdf237c0d75e",
         "45 kept no_exif,flat_color,!photographic_gradient,!not_enough_pixels"},
        {L::Rgb8, 333, 257, Fill::noise, "a.jpg",
         "be196ea329403f06 2820a0493a6c24b4 96a61e6e9668b444 062eadae8b7aa192",
         "55 kept no_exif,flat_color,palette_poverty,!photographic_gradient,!not_enough_pixels"},
        {L::Rgb8, 1001, 601, Fill::gradient, "IMG_2001.jpg",
         "2c49f4025d2c8671 40e970db734cd9c5 823702a31a6b00ad 795c4dd72cfe3c92",
         "45 kept no_exif,flat_color,!photographic_gradient"},
        {L::Rgb8, 1001, 601, Fill::blocks, "Screenshot_1.png",
         "895bc32ef0798456 9fc195f7473c4230 45f05b54d0e34c47 d61913e011778d8c",
         "89 routable no_exif,flat_color,name_hit,axis_edges,pure_runs,png_large,#screenshot,~axis_edges,"
         "~pure_runs,~name_screenshot"},
        {L::Rgb8, 1080, 1920, Fill::bands, "funny meme.jpg",
         "539bce8912d015e5 aae1eeada523ae39 1778005b0af13729 b6ea4228ddc89ca3",
         "100 routable no_exif,flat_color,ui_chrome,name_hit,axis_edges,pure_runs,palette_poverty,"
         "screen_dims,#screenshot,~axis_edges,~pure_runs,~palette_poverty,~screen_dims,~name_meme"},
        {L::Rgb8, 2048, 1536, Fill::gradient, "IMG_0001.JPG",
         "b8e093a0ded2ce65 ba84b1b5f8930432 aa0a7254432cbb76 a425a37acdd7007b",
         "45 kept no_exif,flat_color,!photographic_gradient"},
        {L::Rgb8, 4000, 9, Fill::noise, "a.jpg",
         "58262b8f085cd719 01cd92afefbf5d6e 386ead70beeb008c a3b9f95d3eccd312",
         "55 kept no_exif,flat_color,palette_poverty,!photographic_gradient"},
        {L::Rgb8, 9, 3000, Fill::gradient, "a.jpg",
         "7ec9b65737c89783 161059bfdd9de2a6 be1d0d6f5cdecebf 0d8e065a1549f9b1",
         "45 kept no_exif,flat_color,!photographic_gradient"},
        {L::Rgba8, 5, 3, Fill::noise, "a.png",
         "9249c4cbacf59195 838d5babdef0dae1 3c24e889a030b1d2 752826a4f22e8fee",
         "45 kept no_exif,flat_color,!photographic_gradient,!not_enough_pixels"},
        {L::Rgba8, 801, 599, Fill::blocks, "a.png",
         "e72230fb05e33432 e34dcb2a0d021879 f1e129659a2c5bb8 91afb8cafebbfb91",
         "74 routable no_exif,flat_color,axis_edges,pure_runs,png_large,#unsure,~photo_interior,"
         "~axis_edges,~pure_runs"},
        {L::Rgba8, 255, 257, Fill::gradient, "a.png",
         "51f619b65a7490c3 9dd07d882d7ef58f 17c0f8845fd84a99 bb64dcfc209f42b1",
         "45 kept no_exif,flat_color,!photographic_gradient,!not_enough_pixels"},
        {L::L8, 1, 1, Fill::noise, "a.png",
         "af64444c86029d44 4ef668d9994b7325 9df36522e4211f25 a4d3249c86b8102d",
         "63 kept no_exif,flat_color,palette_poverty,screen_dims,!bordered_or_letterboxed,"
         "!not_enough_pixels"},
        {L::L8, 65, 63, Fill::gradient, "a.png",
         "281ad4a23c4f5069 4894aa549802c4c2 22352a9aaa5b1c39 a54c7663cf87fae7",
         "55 kept no_exif,flat_color,palette_poverty,!photographic_gradient,!not_enough_pixels"},
        {L::L8, 900, 700, Fill::bands, "a.png",
         "4d14ffe72b980ec9 f10ba7367c9aa1c2 2c63fb1374252a18 6bb55ba848e12095",
         "100 routable no_exif,flat_color,ui_chrome,axis_edges,pure_runs,palette_poverty,png_large,"
         "#screenshot,~axis_edges,~pure_runs,~palette_poverty"},
        {L::La8, 17, 250, Fill::noise, "a.png",
         "ef8dec7198f13224 3a8cea0d735f1eff 183de9f429c24bc7 9f105d0609291018",
         "47 kept no_exif,axis_edges,palette_poverty,!not_enough_pixels"},
        {L::La8, 640, 480, Fill::blocks, "a.png",
         "fe02db8001b16365 ff802b69dd17c77a ad4e22082f6e6b30 90e89836a14a534d",
         "91 routable no_exif,flat_color,caption_band,axis_edges,pure_runs,palette_poverty,#screenshot,"
         "~axis_edges,~pure_runs,~palette_poverty,~caption_band"},
        {L::L16, 33, 31, Fill::gradient, "a.tif",
         "ce60396a511959cb d5bf5a3054617b4d 1a193b86c71c66eb 4e5076c13c968923",
         "55 kept no_exif,flat_color,palette_poverty,!photographic_gradient,!not_enough_pixels"},
        {L::La16, 100, 3, Fill::noise, "a.tif",
         "98c0301767851ab4 2143248f8dbbf04a 386ca63ac81ed1ff 80771c5811920d43",
         "59 kept no_exif,caption_band,axis_edges,palette_poverty,!not_enough_pixels"},
        {L::Rgb16, 3, 100, Fill::noise, "a.tif",
         "6f4cf157b6f3cdae 5836a3fe1ff47568 6aaea5270e62dca0 bccee3263fd9baa4",
         "37 kept no_exif,axis_edges,!not_enough_pixels"},
        {L::Rgb16, 500, 402, Fill::gradient, "a.tif",
         "aa03a0778ec6177e 1f75aaa80fd6db6c 873e9927aedebca7 79acec6516b1fcb0",
         "45 kept no_exif,flat_color,!photographic_gradient"},
        {L::Rgba16, 401, 300, Fill::blocks, "a.tif",
         "083f819460ec3160 3e1d3a561b4f0332 b8d8cf3a6d850ea0 16ac135193e97c3a",
         "69 routable no_exif,flat_color,axis_edges,pure_runs,#screenshot,~axis_edges,~pure_runs"},
        {L::Rgb32F, 77, 55, Fill::noise, "a.exr",
         "fb141c06c2135c76 60ea6fff242575c4 64a4615c686c82c1 1b3a207c7a11a49d",
         "25 kept no_exif,!not_enough_pixels"},
        {L::Rgb32F, 450, 333, Fill::gradient, "a.exr",
         "41ba01f1466a76ef 53451fce3a0a285b b471af40984161ef 6ede54640db351a3",
         "45 kept no_exif,flat_color,!photographic_gradient"},
        {L::Rgba32F, 129, 130, Fill::bands, "a.exr",
         "c33bc429d8554f52 1d9740d6699ae7b4 a1e24d355810f80b f557e0348558a66a",
         "57 kept no_exif,flat_color,pure_runs,!looks_like_a_document,!not_enough_pixels"},
        // Tall pictures add hundreds of rows into each output row: a change in the order or the
        // rounding of those float sums moves some of the copies' bytes.
        {L::Rgb8, 40, 6007, Fill::noise, "a.jpg",
         "b53348c0dd5fb9ba 24cd468862f7d329 463dc3806506de56 a8f3a8583219c798",
         "55 kept no_exif,flat_color,palette_poverty,!photographic_gradient"},
        {L::Rgb8, 61, 5000, Fill::gradient, "a.jpg",
         "b297d7b823149b92 bf4b8d8f41ec9e43 17acab3f59e9a42d 7b7212d8548c1128",
         "45 kept no_exif,flat_color,!photographic_gradient"},
        {L::Rgb8, 300, 3000, Fill::noise, "a.jpg",
         "320c9624c1122981 b3d510c9688354a8 8a49945791886ee2 9cad7eb4187be3de",
         "55 kept no_exif,flat_color,palette_poverty,!photographic_gradient"},
        {L::Rgba8, 37, 4099, Fill::noise, "a.png",
         "10982f537d21fd02 6f6ab30443f6c72d 73ec5684cc7feb60 b83113d99f2222dd",
         "60 kept no_exif,flat_color,palette_poverty,png_large,!photographic_gradient"},
        {L::L8, 50, 7001, Fill::noise, "a.png",
         "b9661bab0b0c4c86 2fcbbd1863e4a49e 5a3d4265a49a6576 9ccfed1a41e4c806",
         "60 kept no_exif,flat_color,palette_poverty,png_large,!photographic_gradient"},
        {L::Rgb16, 33, 4001, Fill::noise, "a.tif",
         "cad84a87644dee35 ba11ba0f9f4a5455 fc91011d4ffcb33b ab47771f809868bb",
         "55 kept no_exif,flat_color,palette_poverty,!photographic_gradient"},
        // Half-way outputs (see Fill::ties64).
        {L::Rgb8, 100, 768, Fill::ties32, "a.jpg",
         "9230f25ce38b2025 915056967e8db8a5 485e6ad15efb2014 a5cfb46f132486d9",
         "79 kept no_exif,flat_color,axis_edges,pure_runs,palette_poverty,!photographic_gradient"},
        {L::Rgb8, 100, 768, Fill::ties64, "a.jpg",
         "c8f52c0fd9312025 da123e945d9136ed cbbc48fdff5340b1 28dfeab90595121f",
         "79 kept no_exif,flat_color,axis_edges,pure_runs,palette_poverty,!photographic_gradient"},
        {L::Rgb8, 1001, 1920, Fill::ties32, "a.jpg",
         "770d50e21e48c5e5 c094f15de7b617a5 f36ee14a88fdb0c3 e84dcc8fcb1abb48",
         "79 kept no_exif,flat_color,axis_edges,pure_runs,palette_poverty,!photographic_gradient"},
        {L::Rgba8, 333, 1536, Fill::ties64, "a.png",
         "5ada063c41e33625 14b7ab8fa080d9a4 e382a1258e69d229 d50511c92b52347d",
         "84 kept no_exif,flat_color,axis_edges,pure_runs,palette_poverty,png_large,!photographic_gradient"},
        {L::L8, 90, 1920, Fill::ties64, "a.png",
         "89f0227efa58cea5 2b91a08f586315dd c121f7315dc3e6ed 2180f3f3298f3cd1",
         "72 kept no_exif,flat_color,pure_runs,palette_poverty,png_large,!photographic_gradient"},
        {L::Rgb16, 48, 768, Fill::ties32, "a.tif",
         "9565c15e96492b25 9f0b005ca7b491e5 8b8baacf491f75c9 a0d6509f7995b1cf",
         "67 kept no_exif,flat_color,axis_edges,palette_poverty,!photographic_gradient"},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const auto p = pins::draw(c.layout, c.w, c.h, c.fill, seed++);
        const std::string what = std::to_string(int(c.layout)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(what);
        const auto grey = meme_detector::grey_version(p);
        ASSERT_EQ(grey.width, c.w);
        ASSERT_EQ(grey.height, c.h);
        // Measured from the whole grey version, and row by row as the importer measures
        // (each grey row made as it is read): the same bytes and numbers either way.
        const auto digests = [&](const meme_detector::Measures& m) {
            uint64_t numbers = 0xcbf29ce484222325ull;
            for (double d : {m.interior_edges, m.dark_share, m.bright_share, m.interior_mean, m.chrome_contrast,
                             m.flat_share, m.interior_flat_share, m.caption_top, m.caption_middle, m.caption_bottom,
                             m.run_share, m.mean_saturation})
                numbers = pins::fnv(numbers, &d, sizeof d);
            for (uint32_t u : {m.edge_pixels, m.axis_edge_pixels, m.top_flat_rows, m.bottom_flat_rows, m.palette})
                numbers = pins::fnv(numbers, &u, sizeof u);
            return pins::hex(pins::fnv(grey.luma)) + " " + pins::hex(pins::fnv(m.grey64)) + " " +
                   pins::hex(pins::fnv(m.rgb32)) + " " + pins::hex(numbers);
        };
        EXPECT_EQ(digests(meme_detector::measure(p, grey)), c.digests);
        EXPECT_EQ(digests(meme_detector::measure(p)), c.digests) << "row by row";
        const auto evidence = [](const MemeEvidence& e) {
            return std::to_string(e.score) + (e.routable ? " routable " : " kept ") + meme_detector::reasons_text(e);
        };
        EXPECT_EQ(evidence(meme_detector::detect_meme(p, grey, false, c.name, meme_detector::extension_of(c.name), {})),
                  c.evidence);
        EXPECT_EQ(evidence(meme_detector::detect_meme(p, false, c.name, meme_detector::extension_of(c.name), {})),
                  c.evidence)
            << "row by row";
    }
}

}  // namespace imaging_meme_detector_test
