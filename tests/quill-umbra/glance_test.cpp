// The closer look: what two views of pictures say of them. Small pictures made in memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/burst_pictures.h"
#include "support/textured_pictures.h"
#include "umbra/colormanage.h"
#include "umbra/glance.h"

namespace umbra_glance_test {

using umbra::Likeness;

// A street with a person at `share` of the width, as the burst fixtures make it.
umbra::Picture with_figure(double share) {
    const burst_pictures::Scene sc{360, 270, 4};
    auto px = burst_pictures::scene_pixels(sc, share);
    return *umbra::Picture::from_buffer(360, 270, umbra::PixelLayout::Rgb8, std::move(px));
}

// Half the size, each pixel the mean of four, as a camera app's smaller copy.
umbra::Picture halved(const umbra::Picture& p) {
    umbra::Picture out;
    out.width = p.width / 2;
    out.height = p.height / 2;
    out.layout = umbra::PixelLayout::Rgb8;
    out.data.resize(std::size_t{out.width} * out.height * 3);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const auto at = [&](uint32_t xx, uint32_t yy) { return p.data[(std::size_t{yy} * p.width + xx) * 3 + c]; };
                out.data[(std::size_t{y} * out.width + x) * 3 + c] = static_cast<uint8_t>(
                    (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4);
            }
    return out;
}

TEST(Glance, TellsTheSamePhotographFromAChangedCopyAndFromAnotherFrame) {
    const umbra::Picture base = with_figure(0.20);
    const umbra::Glance look = umbra::glance_of(base);
    ASSERT_EQ(look.width, 64u);
    ASSERT_EQ(look.height, 48u);

    umbra::Picture brighter = base;
    for (auto& v : brighter.data) v = static_cast<uint8_t>(std::min(255.0, v * 1.04));
    const umbra::Picture half = halved(base);

    struct Case {
        const char* what;
        umbra::Glance other;
        Likeness likeness;
        umbra::Change change;
    };
    const std::vector<Case> cases = {
        {"itself", look, Likeness::Same, umbra::Change::None},
        {"a half-size copy", umbra::glance_of(half), Likeness::Same, umbra::Change::None},
        {"brightened by 4 %", umbra::glance_of(brighter), Likeness::Changed, umbra::Change::Tones},
        {"turned a quarter", umbra::orient_glance(look, 6), Likeness::Changed, umbra::Change::Turned},
        {"mirrored", umbra::orient_glance(look, 2), Likeness::Changed, umbra::Change::Turned},
        {"the figure at 62 %", umbra::glance_of(with_figure(0.62)), Likeness::Different, umbra::Change::None},
        {"the figure 2 % further on", umbra::glance_of(with_figure(0.22)), Likeness::Different,
         umbra::Change::None},
        {"no picture", umbra::Glance{}, Likeness::Different, umbra::Change::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = umbra::compare_glances(look, c.other);
        EXPECT_EQ(got.likeness, c.likeness) << got.mean_difference << " " << got.worst_block;
        EXPECT_EQ(got.change, c.change);
        // Either way round alike.
        EXPECT_EQ(umbra::compare_glances(c.other, look).likeness, c.likeness);
    }
}

// A camera set to Adobe RGB notes it in its EXIF and its thumbnail is shown converted; a copy
// stripped of its metadata holds the same values and is shown as sRGB, less saturated. It is
// the same photograph once one of the two is read the other's way, and only that way: the
// reading makes no other frame, and no edit, the same photograph.
TEST(Glance, ACopyThatLostTheCamerasColourNoteIsTheSamePhotograph) {
    const umbra::Picture values = with_figure(0.20);
    const umbra::Picture as_noted = umbra::colormanage::convert_to_srgb(values, std::nullopt, "2");
    const umbra::Looks camera = umbra::looks_of(as_noted);
    umbra::Picture brighter = values;
    for (auto& v : brighter.data) v = static_cast<uint8_t>(std::min(255.0, v * 1.08));

    // Shown as they are, the two differ beyond a re-encode.
    EXPECT_NE(umbra::compare_glances(camera.shown, umbra::glance_of(values)).likeness, Likeness::Same);
    struct Case {
        const char* what;
        umbra::Looks other;
        Likeness likeness;
    };
    const std::vector<Case> cases = {
        {"the stripped copy", umbra::looks_of(values), Likeness::Same},
        {"a half-size stripped copy", umbra::looks_of(halved(values)), Likeness::Same},
        {"another frame, stripped", umbra::looks_of(with_figure(0.62)), Likeness::Different},
        {"another frame with the note", umbra::looks_of(umbra::colormanage::convert_to_srgb(with_figure(0.22), std::nullopt, "2")),
         Likeness::Different},
        {"a brightened stripped copy", umbra::looks_of(brighter), Likeness::Changed},
        {"no picture", umbra::Looks{}, Likeness::Different},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(umbra::compare_looks(camera, c.other).likeness, c.likeness);
        EXPECT_EQ(umbra::compare_looks(c.other, camera).likeness, c.likeness);
    }
}

TEST(Glance, AViewKeepsThePicturesShapeAndASmallPictureItsSize) {
    EXPECT_EQ(umbra::glance_of(testing_support::textured(270, 360, 1, umbra::PixelLayout::Rgb8)).width, 48u);
    const auto small = umbra::glance_of(testing_support::textured(40, 30, 1, umbra::PixelLayout::L8));
    EXPECT_EQ(small.width, 40u);
    EXPECT_EQ(small.height, 30u);
    EXPECT_TRUE(umbra::glance_of(umbra::Picture{}).empty());
}

// The picture brought to `scale` of its size with libvips's `kernel`, as an editor resizes,
// and saved as a JPEG at `quality`, decoded again: what a file holds of such a copy.
umbra::Picture resized_copy(const umbra::Picture& p, double scale, int quality,
                            VipsKernel kernel = VIPS_KERNEL_LANCZOS3) {
    (void)imaging::start();
    VipsImage* in = vips_image_new_from_memory(p.data.data(), p.data.size(), static_cast<int>(p.width),
                                               static_cast<int>(p.height), 3, VIPS_FORMAT_UCHAR);
    VipsImage* sized = nullptr;
    if (scale == 1.0) sized = in, g_object_ref(in);
    else if (vips_resize(in, &sized, scale, "kernel", kernel, nullptr) != 0) ADD_FAILURE() << vips_error_buffer();
    void* buffer = nullptr;
    std::size_t length = 0;
    if (sized && vips_jpegsave_buffer(sized, &buffer, &length, "Q", quality, nullptr) != 0)
        ADD_FAILURE() << vips_error_buffer();
    VipsImage* back = buffer ? vips_image_new_from_buffer(buffer, length, "", nullptr) : nullptr;
    umbra::Picture out;
    if (back) {
        std::size_t n = 0;
        void* px = vips_image_write_to_memory(back, &n);
        out = *umbra::Picture::from_buffer(static_cast<uint32_t>(vips_image_get_width(back)),
                                           static_cast<uint32_t>(vips_image_get_height(back)), umbra::PixelLayout::Rgb8,
                                           std::vector<uint8_t>(static_cast<uint8_t*>(px), static_cast<uint8_t*>(px) + n));
        g_free(px);
        g_object_unref(back);
    }
    g_free(buffer);
    if (sized) g_object_unref(sized);
    g_object_unref(in);
    return out;
}

// Only the pixels tell the camera's file beside an enlargement of it from a reduced copy beside
// the camera's file: the smaller is the lesser only when the larger holds detail beyond its
// resolution. Pictures the size of a small camera's, saved as JPEGs the way copies are.
TEST(Glance, TellsAnEnlargementFromAReductionByTheDetailTheLargerHolds) {
    const burst_pictures::Scene scene{1600, 1200, 6};
    const auto px = burst_pictures::scene_pixels(scene, 0.3, 1);
    const umbra::Picture camera = resized_copy(*umbra::Picture::from_buffer(1600, 1200, umbra::PixelLayout::Rgb8, px), 1.0, 92);
    ASSERT_EQ(camera.width, 1600u);
    using umbra::SizeDetail;
    struct Case {
        const char* what;
        umbra::Picture other;
        SizeDetail detail;
    };
    umbra::Picture grey = camera;
    grey.data.assign(grey.data.size(), 128);
    const std::vector<Case> cases = {
        {"an upscale by 1.25", resized_copy(camera, 1.25, 92), SizeDetail::LargerIsEnlarged},
        {"an upscale by 1.25 saved at quality 97", resized_copy(camera, 1.25, 97), SizeDetail::LargerIsEnlarged},
        {"a linear upscale by 1.25", resized_copy(camera, 1.25, 92, VIPS_KERNEL_LINEAR), SizeDetail::LargerIsEnlarged},
        {"a bicubic upscale by 1.5 at quality 75", resized_copy(camera, 1.5, 75, VIPS_KERNEL_CUBIC),
         SizeDetail::LargerIsEnlarged},
        {"an upscale by 2", resized_copy(camera, 2.0, 90), SizeDetail::LargerIsEnlarged},
        {"a reduction to 80 %", resized_copy(camera, 0.8, 92), SizeDetail::LargerHoldsMore},
        {"a reduction to half at quality 85", resized_copy(camera, 0.5, 85), SizeDetail::LargerHoldsMore},
        {"a linear reduction to 60 %", resized_copy(camera, 0.6, 90, VIPS_KERNEL_LINEAR), SizeDetail::LargerHoldsMore},
        {"a reduction to 40 %", resized_copy(camera, 0.4, 80), SizeDetail::LargerHoldsMore},
        {"a re-save at the same size", resized_copy(camera, 1.0, 60), SizeDetail::Unclear},
        {"barely smaller", resized_copy(camera, 0.97, 92), SizeDetail::Unclear},
        {"a thumbnail", resized_copy(camera, 0.1, 80), SizeDetail::Unclear},
        {"no picture", umbra::Picture{}, SizeDetail::Unclear},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(umbra::compare_detail(camera, c.other), c.detail);
        // Either way round alike.
        EXPECT_EQ(umbra::compare_detail(c.other, camera), c.detail);
    }
    // A camera that saves at quality 60 has already taken the most from the finest detail its
    // picture holds: a half-size copy of its file is still a reduction, and an enlargement of
    // it still none, nearest-neighbour steps and all.
    const umbra::Picture coarse = resized_copy(*umbra::Picture::from_buffer(1600, 1200, umbra::PixelLayout::Rgb8, px), 1.0, 60);
    EXPECT_EQ(umbra::compare_detail(coarse, resized_copy(coarse, 0.5, 80)), SizeDetail::LargerHoldsMore);
    EXPECT_EQ(umbra::compare_detail(coarse, resized_copy(coarse, 0.5, 92)), SizeDetail::LargerHoldsMore);
    EXPECT_EQ(umbra::compare_detail(coarse, resized_copy(coarse, 1.25, 92)), SizeDetail::LargerIsEnlarged);
    // Nearest-neighbour steps look most like detail of their own: such an upscale may be left
    // undecided, never taken for the camera's file.
    // A quality-70 frame whose 8-to-5 steps at 1.6 leave its larger losing more than a true
    // reduction's at 60 %.
    const burst_pictures::Scene stepped{1600, 1200, 14};
    const umbra::Picture at70 = resized_copy(
        *umbra::Picture::from_buffer(1600, 1200, umbra::PixelLayout::Rgb8, burst_pictures::scene_pixels(stepped, 0.4, 1)), 1.0,
        70);
    for (const umbra::Picture* source : {&camera, &at70})
        for (const double scale : {1.1, 1.6, 2.0})
            EXPECT_NE(umbra::compare_detail(*source, resized_copy(*source, scale, 92, VIPS_KERNEL_NEAREST)),
                      SizeDetail::LargerHoldsMore)
                << scale;
    // A flat picture and a blur hold nothing finer than either size shows, whichever was made
    // from which; a crop is not a resize.
    EXPECT_EQ(umbra::compare_detail(grey, resized_copy(grey, 0.5, 90)), SizeDetail::NothingFiner);
    // Blurred noise, as the browser tests' pictures are drawn: nothing in it is finer than
    // either size shows.
    const auto blurred_noise = [](uint32_t w, uint32_t h, double sigma, int seed) {
        umbra::Picture out;
        VipsImage* noise = nullptr;
        EXPECT_EQ(vips_gaussnoise(&noise, static_cast<int>(w), static_cast<int>(h), "mean", 128.0, "sigma", 90.0, "seed",
                                  seed, nullptr),
                  0);
        VipsImage* soft = nullptr;
        EXPECT_EQ(vips_gaussblur(noise, &soft, sigma, nullptr), 0) << vips_error_buffer();
        VipsImage* bands[3] = {soft, soft, soft};
        VipsImage* joined = nullptr;
        EXPECT_EQ(vips_bandjoin(bands, &joined, 3, nullptr), 0);
        VipsImage* bytes = nullptr;
        EXPECT_EQ(vips_cast_uchar(joined, &bytes, nullptr), 0);
        std::size_t n = 0;
        void* p = vips_image_write_to_memory(bytes, &n);
        out = *umbra::Picture::from_buffer(w, h, umbra::PixelLayout::Rgb8,
                                           std::vector<uint8_t>(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n));
        g_free(p);
        for (VipsImage* i : {noise, soft, joined, bytes}) g_object_unref(i);
        return out;
    };
    const umbra::Picture tile = resized_copy(blurred_noise(256, 256, 6.0, 7), 1.0, 75);
    EXPECT_EQ(umbra::compare_detail(tile, resized_copy(tile, 0.75, 75)), SizeDetail::NothingFiner);
    umbra::Picture blurred = blurred_noise(800, 600, 40.0, 3);
    blurred = resized_copy(blurred, 1.0, 75);
    EXPECT_EQ(umbra::compare_detail(blurred, resized_copy(blurred, 0.5, 75)), SizeDetail::NothingFiner);
    EXPECT_EQ(umbra::compare_detail(resized_copy(blurred, 0.5, 75), resized_copy(resized_copy(blurred, 0.5, 75), 2.0, 75)),
              SizeDetail::NothingFiner);
    const umbra::Picture wide = resized_copy(*umbra::Picture::from_buffer(1600, 1200, umbra::PixelLayout::Rgb8, px), 1.0, 92);
    umbra::Picture cropped;
    cropped.width = 1600;
    cropped.height = 900;
    cropped.data.assign(wide.data.begin(), wide.data.begin() + std::ptrdiff_t{1600} * 900 * 3);
    EXPECT_EQ(umbra::compare_detail(resized_copy(cropped, 0.5, 90), wide), SizeDetail::Unclear);
}

}  // namespace umbra_glance_test
