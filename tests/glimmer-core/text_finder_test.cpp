// Finding where a picture holds text, without the recogniser: lines of rendered text in the
// ways a photo holds them (dark on light, light on dark, small, on its side, on a busy photo,
// in every pixel layout), nothing at all in a photo without writing, and pictures too small,
// too short of pixels or too busy to sort out.
#include <gtest/gtest.h>

#include <glimmer/ocr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "support/text_pictures.h"

namespace glimmer_text_finder_test {

using namespace glimmer::ocr;

umbra::Picture inverted(umbra::Picture p) {
    for (auto& v : p.data) v = static_cast<uint8_t>(255 - v);
    return p;
}

// Whether the region holds the box (x, y, w, h) whole.
bool holds(const TextRegion& r, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return r.x <= x && r.y <= y && r.x + r.width >= x + w && r.y + r.height >= y + h;
}

std::size_t lines_running(const TextFinding& f, bool vertical) {
    return static_cast<std::size_t>(std::count_if(f.lines.begin(), f.lines.end(), [&](const TextLine& l) { return l.vertical == vertical; }));
}

const char* const kSign = "GARDEN ENTRANCE OPEN DAILY\nMUSEUM STATION PLATFORM\nthe bakery and coffee";

TEST(TextFinder, APhotoWithoutWritingHoldsNoLine) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const auto f = find_text(text_pictures::camera_like(1600, 1200, seed));
        EXPECT_TRUE(f.lines.empty()) << f.lines.size();
        EXPECT_TRUE(f.regions.empty());
        EXPECT_FLOAT_EQ(f.share, 0.0f);
        EXPECT_FALSE(f.everywhere);
    }
    EXPECT_TRUE(find_text(text_pictures::blank(800, 600)).regions.empty());

    // Gravel, a patterned cloth: blobs of one size in rows and columns alike chain every way
    // at once, which writing never does.
    umbra::Picture gravel{1200, 900, umbra::PixelLayout::L8, std::vector<uint8_t>(1200 * 900, 210)};
    uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    for (uint32_t gy = 1; gy < 900 / 18; ++gy)
        for (uint32_t gx = 1; gx < 1200 / 18; ++gx) {
            const int cx = static_cast<int>(gx * 18 + next() % 5), cy = static_cast<int>(gy * 18 + next() % 5);
            const int r = 4 + static_cast<int>(next() % 3);
            for (int y = cy - r; y <= cy + r; ++y)
                for (int x = cx - r; x <= cx + r; ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) gravel.data[std::size_t(y) * 1200 + x] = 60;
        }
    const auto f = find_text(gravel);
    EXPECT_TRUE(f.regions.empty()) << f.regions.size();
    EXPECT_FALSE(f.everywhere);

    // Squared paper: its ruled lines are taken out, and what is left is no writing and too
    // little ink to be texture all over.
    umbra::Picture squared{900, 700, umbra::PixelLayout::L8, std::vector<uint8_t>(900 * 700, 250)};
    for (uint32_t y = 0; y < 700; ++y)
        for (uint32_t x = 0; x < 900; ++x)
            if (x % 4 == 0 || y % 4 == 0) squared.data[std::size_t{y} * 900 + x] = 40;
    const auto paper = find_text(squared);
    EXPECT_TRUE(paper.regions.empty()) << paper.regions.size();
    EXPECT_FALSE(paper.everywhere);
}

// Checks and stripes chain into rows of marks alike in size and pitch, or of thin bars, which
// no writing is: nothing in them is handed to the recogniser, and a sign on such a cloth is
// still found.
TEST(TextFinder, AWovenPatternIsNoWriting) {
    struct Case {
        const char* what;
        double across, down;
    } cases[] = {{"a check cloth", 8, 7}, {"a coarser check", 12, 10}, {"stripes", 38, 7}, {"upright stripes", 7, 38}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = find_text(text_pictures::woven(1500, 1000, c.across, c.down));
        EXPECT_LT(f.share, 0.05f) << f.regions.size() << " regions";
        EXPECT_FALSE(f.everywhere);
    }
    umbra::Picture cloth = text_pictures::woven(2000, 1500, 8, 7);
    const umbra::Picture sign = text_pictures::page(kSign, 200, 30);
    text_pictures::lay(cloth, sign, 900, 1100);
    const auto f = find_text(cloth);
    ASSERT_FALSE(f.regions.empty());
    EXPECT_TRUE(std::any_of(f.regions.begin(), f.regions.end(), [&](const TextRegion& r) {
        return holds(r, 900 + 30, 1100 + 30, sign.width - 60, sign.height - 60);
    }));
    EXPECT_LT(f.share, 0.2f);
}

TEST(TextFinder, FindsTheLinesOfASignOnAPhotoHoweverItIsShown) {
    const umbra::Picture sign = text_pictures::page(kSign, 200, 30);
    ASSERT_GT(sign.width, 0u);
    struct Case {
        const char* what;
        bool light_on_dark;
    } cases[] = {{"dark letters on a light sign", false}, {"light letters on a dark sign", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        umbra::Picture photo = text_pictures::camera_like(2400, 1800, 7);
        text_pictures::lay(photo, c.light_on_dark ? inverted(sign) : sign, 900, 1100);
        const auto f = find_text(photo);
        EXPECT_GE(lines_running(f, false), 3u);
        ASSERT_EQ(f.regions.size(), 1u);
        EXPECT_TRUE(holds(f.regions[0], 900 + 30, 1100 + 30, sign.width - 60, sign.height - 60));
        EXPECT_LT(f.share, 0.2f);
        EXPECT_GT(f.regions[0].glyph, 10u);
    }
}

TEST(TextFinder, TextSetInManyWays) {
    struct Case {
        const char* what;
        umbra::Picture picture;
    } cases[] = {
        // An underline joins every letter into one long blob unless it is taken out first.
        {"underlined", text_pictures::page("<u>museum station platform garden</u>", 150, 40)},
        {"italic", text_pictures::page("<i>the bakery and coffee street</i>", 150, 40)},
        // A word filling most of the picture's height.
        {"one large bold word", text_pictures::page("<b>OPEN</b>", 1200, 40)},
        {"a short word", text_pictures::page("EXIT", 300, 40)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.picture.width, 0u);
        const auto f = find_text(c.picture);
        EXPECT_GE(f.lines.size(), 1u);
        EXPECT_EQ(f.regions.size(), 1u);
    }
    // Underlined on its side: the underline runs down the picture, on under spaces past the
    // letters, so that it ends where the rows below hold no ink at all. It is taken out as it
    // is across, and the letters it touches stand apart as they do across: the same lines of
    // the same marks.
    const umbra::Picture underlined = text_pictures::page("<u>   museum station platform garden   </u>", 150, 40);
    const auto across = find_text(underlined), up = find_text(umbra::apply_exif_orientation(underlined, 8));
    const auto marks = [](const TextFinding& f, bool vertical) {
        std::vector<std::pair<uint32_t, uint32_t>> out;  // (marks, length along) of each line
        for (const auto& l : f.lines)
            if (l.vertical == vertical) out.emplace_back(l.marks, vertical ? l.height : l.width);
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_FALSE(marks(across, false).empty());
    EXPECT_EQ(marks(up, true), marks(across, false));

    // Grey letters only a little darker than their grey page.
    umbra::Picture faint = text_pictures::page("museum station platform", 150, 40);
    for (auto& v : faint.data) v = static_cast<uint8_t>(170 + v * 40 / 255);
    EXPECT_EQ(find_text(faint).regions.size(), 1u);
}

TEST(TextFinder, SmallTextAPageOnItsSideAndEveryLayout) {
    // Letters about ten pixels high, the least the recogniser reads.
    const umbra::Picture small = text_pictures::page("the library keeps every photo safe\nand reads the words inside", 72, 20);
    ASSERT_GT(small.width, 0u);
    auto f = find_text(small);
    EXPECT_GE(lines_running(f, false), 2u);
    ASSERT_FALSE(f.regions.empty());

    // On its side, the lines run up the picture.
    const umbra::Picture page = text_pictures::page(kSign, 150, 24);
    const auto side = find_text(umbra::apply_exif_orientation(page, 8));
    EXPECT_GE(lines_running(side, true), 3u);
    uint64_t up = 0, across = 0;
    for (const auto& l : side.lines) (l.vertical ? up : across) += uint64_t{l.marks} * l.marks;
    EXPECT_GT(up, across);

    // A large picture is searched reduced; the lines come back in its own pixels.
    umbra::Picture big = text_pictures::camera_like(4000, 3000, 4);
    text_pictures::lay(big, page, 3000, 2500);
    f = find_text(big);
    ASSERT_EQ(f.regions.size(), 1u);
    EXPECT_TRUE(holds(f.regions[0], 3000 + 24, 2500 + 24, page.width - 48, page.height - 48));

    // Grey, 16-bit and floating-point pictures hold the same lines, searched as they are and
    // reduced by two or by three (each 8-bit colour reduction has a way of its own).
    umbra::Picture wide = text_pictures::camera_like(4500, 700, 2);
    text_pictures::lay(wide, page, 2500, 100);
    umbra::Picture half = text_pictures::camera_like(3000, 700, 3);
    text_pictures::lay(half, page, 1200, 100);
    // (A grey copy takes the red alone, so only the grey page is compared with it.)
    struct Layouts {
        const umbra::Picture* picture;
        std::vector<umbra::PixelLayout> layouts;
    } sources[] = {{&page, {umbra::PixelLayout::L8, umbra::PixelLayout::Rgba16, umbra::PixelLayout::Rgb32F}},
                   {&half, {umbra::PixelLayout::Rgba16, umbra::PixelLayout::Rgb32F}},
                   {&wide, {umbra::PixelLayout::Rgba16, umbra::PixelLayout::Rgb32F}}};
    for (const auto& source : sources)
    for (const auto layout : source.layouts) {
        SCOPED_TRACE(static_cast<int>(layout));
        SCOPED_TRACE(source.picture->width);
        const umbra::Picture& picture = *source.picture;
        const auto rgb = find_text(picture);
        ASSERT_FALSE(rgb.lines.empty());
        umbra::Picture p{picture.width, picture.height, layout, {}};
        const unsigned ch = umbra::channels(layout), bytes = umbra::bytes_per_sample(layout);
        p.data.resize(std::size_t{picture.width} * picture.height * ch * bytes);
        for (std::size_t i = 0; i < std::size_t{picture.width} * picture.height; ++i)
            for (unsigned c = 0; c < ch; ++c) {
                const uint8_t v = c == 3 ? 255 : picture.data[i * 3 + std::min(c, 2u)];
                uint8_t* at = p.data.data() + (i * ch + c) * bytes;
                if (bytes == 1) *at = v;
                else if (bytes == 2) {
                    const uint16_t w16 = static_cast<uint16_t>(v * 257);
                    std::memcpy(at, &w16, 2);
                } else {
                    const float fv = v / 255.0f;
                    std::memcpy(at, &fv, 4);
                }
            }
        const auto other = find_text(p);
        EXPECT_EQ(other.lines.size(), rgb.lines.size());
        ASSERT_EQ(other.regions.size(), rgb.regions.size());
        for (std::size_t k = 0; k < rgb.regions.size(); ++k) {
            const auto &a = other.regions[k], &b = rgb.regions[k];
            EXPECT_EQ(std::tie(a.x, a.y, a.width, a.height, a.glyph), std::tie(b.x, b.y, b.width, b.height, b.glyph)) << k;
        }
    }
}

TEST(TextFinder, PicturesItCannotSortOut) {
    // Too small, no pixels, fewer pixels than the size says: nothing, and nothing read past
    // the end of the buffer.
    EXPECT_TRUE(find_text(umbra::Picture{0, 0, umbra::PixelLayout::Rgb8, {}}).regions.empty());
    EXPECT_TRUE(find_text(text_pictures::blank(7, 3000)).regions.empty());
    EXPECT_TRUE(find_text(umbra::Picture{500, 500, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(10, 0)}).regions.empty());
    // Dots all over, too many to sort out: the whole picture is one region to read.
    umbra::Picture dots{2000, 2000, umbra::PixelLayout::L8, std::vector<uint8_t>(2000 * 2000, 255)};
    for (uint32_t y = 0; y < 2000; y += 3)
        for (uint32_t x = 0; x < 2000; x += 3) dots.data[std::size_t{y} * 2000 + x] = 0;
    const auto f = find_text(dots);
    EXPECT_TRUE(f.everywhere);
    ASSERT_EQ(f.regions.size(), 1u);
    EXPECT_EQ(f.regions[0].width, 2000u);
    EXPECT_FLOAT_EQ(f.share, 1.0f);
    EXPECT_TRUE(f.lines.empty());
}

// The finder's answers for a fixed set of pictures made here without fonts, kept exactly: its
// search is arithmetic on whole numbers, and however it comes to be worked out (the grey copy,
// the window's means, the rules taken out) it gives the same lines and regions to the last
// pixel, so that what the recogniser is handed, and so the words read, stay what they were.
// "Glyphs" drawn as blocks of a letter's height and a few widths, three lines of them with
// gaps between words, an underline under the first (a rule the search takes out), in `ink`
// on a page of `paper`, laid at (x, y) of the picture; `upright` sets the lines running up
// the picture instead.
void draw_lines(umbra::Picture& p, uint32_t x, uint32_t y, uint32_t glyph, uint8_t ink, uint8_t paper, bool upright) {
    const uint32_t per_line = 26, gap = glyph / 3 + 1;
    const uint32_t long_side = per_line * (glyph * 2 / 3 + gap) + 2 * glyph, short_side = 3 * glyph * 2 + 2 * glyph;
    const auto put = [&](uint32_t a, uint32_t b, uint8_t v) {  // a along the lines, b across them
        const uint32_t px = upright ? x + b : x + a, py = upright ? y + long_side - 1 - a : y + b;
        if (px >= p.width || py >= p.height) return;
        const unsigned ch = umbra::channels(p.layout);
        uint8_t* d = p.data.data() + (std::size_t{py} * p.width + px) * ch;
        for (unsigned c = 0; c < ch; ++c) d[c] = c == 3 ? 255 : v;
    };
    for (uint32_t a = 0; a < long_side; ++a)
        for (uint32_t b = 0; b < short_side; ++b) put(a, b, paper);
    uint32_t state = glyph * 7919u + ink;
    for (uint32_t line = 0; line < 3; ++line) {
        const uint32_t top = glyph + line * glyph * 2;
        uint32_t at = glyph;
        for (uint32_t k = 0; k < per_line; ++k) {
            state = state * 1664525u + 1013904223u;
            const uint32_t width = glyph / 4 + (state >> 24) % (glyph / 2 + 1) + 1;
            const uint32_t tall = (state >> 16) % 3 == 0 ? glyph * 3 / 4 : glyph;
            if ((state >> 8) % 6 == 0) at += glyph / 2;  // a space between words
            for (uint32_t a = at; a < at + width; ++a)
                for (uint32_t b = top + glyph - tall; b < top + glyph; ++b)
                    // An open stroke in the middle of the wider marks, as letters have.
                    if (width < glyph / 2 || a < at + width / 3 || a >= at + 2 * width / 3 || b < top + glyph - tall + 2)
                        put(a, b, ink);
            at += width + gap;
        }
        if (line == 0)
            for (uint32_t a = glyph; a < at; ++a) put(a, top + glyph + 2, ink);
    }
}

umbra::Picture in_layout(const umbra::Picture& rgb, umbra::PixelLayout layout) {
    umbra::Picture p{rgb.width, rgb.height, layout, {}};
    const unsigned ch = umbra::channels(layout), bytes = umbra::bytes_per_sample(layout);
    p.data.resize(std::size_t{rgb.width} * rgb.height * ch * bytes);
    for (std::size_t i = 0; i < std::size_t{rgb.width} * rgb.height; ++i)
        for (unsigned c = 0; c < ch; ++c) {
            const uint8_t v = ch < 3 ? (c == 1 ? 255 : rgb.data[i * 3 + 1]) : (c == 3 ? 200 : rgb.data[i * 3 + c]);
            uint8_t* at = p.data.data() + (i * ch + c) * bytes;
            if (bytes == 1) *at = v;
            else if (bytes == 2) {
                const auto w16 = static_cast<uint16_t>(v * 257 + (i % 200));
                std::memcpy(at, &w16, 2);
            } else {
                const float fv = v / 255.0f;
                std::memcpy(at, &fv, 4);
            }
        }
    return p;
}

uint64_t digest(const TextFinding& f) {
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&](uint64_t v) {
        for (int k = 0; k < 8; ++k) {
            h ^= (v >> (8 * k)) & 0xFF;
            h *= 1099511628211ull;
        }
    };
    for (const auto& l : f.lines)
        for (uint64_t v : {uint64_t{l.x}, uint64_t{l.y}, uint64_t{l.width}, uint64_t{l.height}, uint64_t{l.marks},
                           uint64_t{l.glyph}, uint64_t{l.vertical}})
            mix(v);
    mix(f.lines.size());
    for (const auto& r : f.regions)
        for (uint64_t v : {uint64_t{r.x}, uint64_t{r.y}, uint64_t{r.width}, uint64_t{r.height}, uint64_t{r.glyph}}) mix(v);
    uint32_t share = 0;
    std::memcpy(&share, &f.share, 4);
    mix(share);
    mix(f.everywhere);
    return h;
}

TEST(TextFinder, TheFindingOfFixedPicturesIsKeptExactly) {
    struct Case {
        const char* what;
        umbra::Picture picture;
        uint64_t kept;
    };
    // Sides that make the grey copy the picture itself and reductions by 2, 3, 4 and 5, with
    // blocks cut short at the right and bottom edges.
    umbra::Picture signs = text_pictures::camera_like(4001, 1500, 5);
    draw_lines(signs, 300, 400, 60, 30, 230, false);
    draw_lines(signs, 2300, 900, 40, 235, 40, false);
    umbra::Picture side = text_pictures::camera_like(1999, 900, 6);
    draw_lines(side, 200, 100, 18, 20, 240, true);
    draw_lines(side, 900, 700, 12, 60, 200, false);
    umbra::Picture halved = text_pictures::camera_like(3999, 1001, 4);
    draw_lines(halved, 200, 300, 24, 40, 220, false);
    draw_lines(halved, 2500, 100, 30, 220, 50, true);
    umbra::Picture large = text_pictures::camera_like(6005, 1003, 8);
    draw_lines(large, 1000, 100, 90, 25, 225, false);
    umbra::Picture huge = text_pictures::camera_like(9001, 701, 9);
    draw_lines(huge, 5000, 100, 80, 240, 30, false);
    // Light lines on a dark sign running off the right edge, on a picture whose row of whole
    // blocks ends 15 samples past the last sixteen (RGB; 4 as RGBA): the blocks at the edge,
    // which hold letters, are summed apart from the rest of the row.
    umbra::Picture edge = text_pictures::camera_like(4007, 1500, 5);
    draw_lines(edge, 3000, 300, 40, 235, 40, false);
    umbra::Picture cloth = text_pictures::woven(2600, 1000, 8, 7);
    draw_lines(cloth, 700, 400, 30, 20, 235, false);
    Case cases[] = {
        {"signs, dark and light, reduced by three", signs, 0xe2981fc5bc4df10aull},
        {"the same as RGBA", in_layout(signs, umbra::PixelLayout::Rgba8), 0xe2981fc5bc4df10aull},
        {"the same as grey", in_layout(signs, umbra::PixelLayout::L8), 0xe9fcef5e5a80ece6ull},
        {"the same in 16 bits", in_layout(signs, umbra::PixelLayout::Rgb16), 0x9ae00c56ec57af3full},
        {"a sign cut by the right edge, reduced by three", edge, 0xfe38e928cad5b457ull},
        {"the same as RGBA", in_layout(edge, umbra::PixelLayout::Rgba8), 0xfe38e928cad5b457ull},
        {"small lines and lines on their side, reduced by two", halved, 0x54ff89d1c524f364ull},
        {"the same as RGBA", in_layout(halved, umbra::PixelLayout::Rgba8), 0x54ff89d1c524f364ull},
        {"the same as floating point", in_layout(halved, umbra::PixelLayout::Rgb32F), 0x54ff89d1c524f364ull},
        {"lines on their side and small ones, not reduced", side, 0x383273f2ddddaab3ull},
        {"the same as grey with alpha", in_layout(side, umbra::PixelLayout::La8), 0xd215c24bb345ec00ull},
        {"large letters reduced by four", large, 0xdb178ede8cec5520ull},
        {"a long picture reduced by five", huge, 0x212711059adc31e4ull},
        {"a sign on a check cloth", cloth, 0x0f24aba1654e2bbcull},
        {"a photo without writing", text_pictures::camera_like(2400, 1200, 3), 0xd852dcb87b6f12a3ull},
        {"a check cloth alone", text_pictures::woven(1500, 800, 12, 10), 0xd852dcb87b6f12a3ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = find_text(c.picture);
        EXPECT_EQ(digest(f), c.kept) << std::hex << digest(f);
    }
}

}  // namespace glimmer_text_finder_test
