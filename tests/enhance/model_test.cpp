// Enhancement with a real trained network: the RDN weights of @upscalerjs/esrgan-slim, turned
// into ONNX by tools/tfjs-layers-to-onnx and run by the inference helper. The conversion
// reproduces the package's own reference picture; a tiled copy matches one whole-picture run
// of the same model; and the photo fails, leaving nothing behind, when the model answers the
// wrong size, when a stop comes between tiles, and when the source changes during the run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "enhance/enhancer.h"
#include "imaging/decode.h"
#include "imaging/resample.h"
#include "platform/digest.h"
#include "support/sr_model.h"
#include "support/temp_dir.h"
#include "umbra/picture.h"

namespace enhance_model_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr std::string_view kX2 = "swin2sr-classical-x2-int8";

// A photo-like picture: soft gradients, a bright disc and a hard-edged dark bar.
umbra::Picture scene(uint32_t w, uint32_t h) {
    umbra::Picture p;
    p.width = w;
    p.height = h;
    p.layout = umbra::PixelLayout::Rgb8;
    p.data.resize(std::size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double dx = x - w * 0.6, dy = y - h * 0.4;
            const bool disc = dx * dx + dy * dy < (h * 0.2) * (h * 0.2);
            const bool bar = x > w / 5 && x < w / 5 + 9;
            uint8_t* px = &p.data[(std::size_t{y} * w + x) * 3];
            px[0] = static_cast<uint8_t>(bar ? 20 : disc ? 240 : 60 + 120.0 * x / w);
            px[1] = static_cast<uint8_t>(bar ? 25 : disc ? 200 : 90 + 60 * std::sin(y / 11.0));
            px[2] = static_cast<uint8_t>(bar ? 30 : disc ? 90 : 200 - 140.0 * y / h);
        }
    return p;
}

std::vector<float> planes_of(const umbra::Picture& rgb) {
    const std::size_t n = std::size_t{rgb.width} * rgb.height;
    std::vector<float> out(3 * n);
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) out[c * n + i] = rgb.data[i * 3 + c] / 255.0f;
    return out;
}

// One run of the model over the whole picture (sides multiples of 8: nothing is padded), as
// 8-bit RGB.
std::vector<uint8_t> whole_picture_run(const enhance::EnhancerSession& s, const umbra::Picture& rgb) {
    auto out = enhance::run_tile(s, planes_of(rgb), rgb.width, rgb.height);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return {};
    const std::size_t n = std::size_t{rgb.width} * s.scale * rgb.height * s.scale;
    std::vector<uint8_t> levels(n * 3);
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) levels[i * 3 + c] = enhance::to_level((*out)[c * n + i] * 255.0f);
    return levels;
}

umbra::Picture read_rgb(const fs::path& path) {
    auto d = decode::decode_image(path);
    EXPECT_TRUE(d) << path << ": " << (d ? "" : d.error().sentence());
    return d ? umbra::to_rgb8(*d) : umbra::Picture{};
}

int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

struct Enhancing {
    TempDir dir;
    fs::path root = dir / "library";
    fs::path models = dir / "models";
    enhance::EnhancerSession session;
    enhance::EnhanceTarget target;

    explicit Enhancing(const char* onnx = "x2.onnx", uint32_t w = 100, uint32_t h = 80) {
        testing_support::install_enhancer(models, kX2, testing_support::rdn_models() / onnx);
        auto opened = enhance::open_enhancer(models, *aicatalog::find_model(kX2));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        if (opened) session = std::move(*opened);
        fs::create_directories(root / "2024");
        fs::create_directories(root / ".orrerium");  // a library's own folder, which the copies go below
        target = {"p.png", "ab12cd", root / "2024/p.png", 7};
        EXPECT_TRUE(imaging::write_png(scene(w, h), target.source));
        prove_as_written();
    }
    // The photo's row describes the file as it stands now: the copy is made from the bytes it proves.
    void prove_as_written() {
        file_guard::PhotoRow row;
        row.id = target.photo_id;
        row.rel_path = "2024/p.png";
        auto digest = platform::blake3_file(target.source);
        EXPECT_TRUE(digest);
        row.hash = digest ? *digest : "";
        row.size = static_cast<int64_t>(fs::file_size(target.source));
        target.proven = proven_read::Source{file_guard::Roots::library_only(root), row, std::nullopt};
    }
    fs::path destination() const {
        return root / ".orrerium/derived/enhanced/ab/ab12cd.swin2sr-classical-x2-int8.png";
    }
    // Every file under the enhanced folder.
    std::vector<fs::path> written() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / ".orrerium", ec); !ec && it != fs::end(it); ++it)
            if (it->is_regular_file()) out.push_back(it->path());
        return out;
    }
};

TEST(EnhanceModel, TheConvertedNetworkReproducesThePackagesOwnReference) {
    const fs::path package = testing_support::esrgan_slim_package();
    std::ifstream licence(package / "LICENSE");
    std::string first;
    std::getline(licence, first);
    EXPECT_EQ(first, "MIT License");

    const umbra::Picture fixture = read_rgb(package / "assets/fixture.png");
    ASSERT_EQ(fixture.width, 128u);
    for (const auto& [onnx, model_id, reference] :
         {std::tuple{"x2.onnx", kX2, "2x"}, std::tuple{"x4.onnx", std::string_view("swin2sr-realworld-x4"), "4x"}}) {
        TempDir dir;
        testing_support::install_enhancer(dir.path(), model_id, testing_support::rdn_models() / onnx);
        auto s = enhance::open_enhancer(dir.path(), *aicatalog::find_model(model_id));
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->picture_input, "pixel_values");
        EXPECT_EQ(s->picture_output, "reconstruction");
        EXPECT_FALSE(s->on_graphics_card);
        const umbra::Picture expected = read_rgb(package / "assets/samples" / reference / "result.png");
        ASSERT_EQ(expected.width, 128u * s->scale);
        EXPECT_LE(largest_difference(whole_picture_run(*s, fixture), expected.data), 1) << onnx;
    }
}

TEST(EnhanceModel, ATiledCopyMatchesOneWholePictureRun) {
    // Tiles a quarter of the catalog's so the test stays quick, in a grid of the same kind:
    // several starts on both axes, the last ones flush with the far edges, feathered overlaps.
    Enhancing e("x2.onnx", 248, 152);
    e.session.tile_size = 96;
    e.session.tile_overlap = 32;
    ASSERT_EQ(enhance::tile_starts(96, 64, 248), (std::vector<uint32_t>{0, 64, 128, 152}));
    ASSERT_EQ(enhance::tile_starts(96, 64, 152), (std::vector<uint32_t>{0, 56}));
    const auto copy = enhance::enhance_photo(e.session, e.root, e.target, core::make_flag());
    ASSERT_TRUE(copy.rel_path) << copy.error.value_or("");
    EXPECT_EQ(copy.out_width, 496u);
    EXPECT_EQ(copy.out_height, 304u);
    const umbra::Picture made = read_rgb(e.destination());
    ASSERT_EQ(made.width, 496u);
    ASSERT_EQ(made.height, 304u);
    const auto whole = whole_picture_run(e.session, read_rgb(e.target.source));
    EXPECT_LE(largest_difference(made.data, whole), 2);
    // A placement one pixel off would differ by far more than that.
    std::vector<uint8_t> shifted(whole.begin() + 3, whole.end());
    shifted.insert(shifted.end(), 3, 0);
    EXPECT_GT(largest_difference(made.data, shifted), 20);
}

// The same at the catalog's own geometry: a 1000 × 600 photo in 15 tiles of 256. It is the
// slowest of these (most of it in the model), so it is a suite of its own that runs beside
// the others.
TEST(EnhanceWholePhoto, ThousandBySixHundredAtTheCatalogsTilesMatchesOneWholePictureRun) {
    Enhancing e("x2.onnx", 1000, 600);
    const auto copy = enhance::enhance_photo(e.session, e.root, e.target, core::make_flag());
    ASSERT_TRUE(copy.rel_path) << copy.error.value_or("");
    const umbra::Picture made = read_rgb(e.destination());
    ASSERT_EQ(made.width, 2000u);
    ASSERT_EQ(made.height, 1200u);
    EXPECT_LE(largest_difference(made.data, whole_picture_run(e.session, read_rgb(e.target.source))), 2);
}

TEST(EnhanceModel, APhotoSmallerThanATileIsOnePaddedTile) {
    Enhancing e;  // 100 × 80 with the catalog's 256-pixel tiles: padded to 104 × 80
    const auto copy = enhance::enhance_photo(e.session, e.root, e.target, core::make_flag());
    ASSERT_TRUE(copy.rel_path) << copy.error.value_or("");
    EXPECT_EQ(*copy.rel_path, ".orrerium/derived/enhanced/ab/ab12cd.swin2sr-classical-x2-int8.png");
    EXPECT_EQ(copy.src_width, 100u);
    EXPECT_EQ(copy.src_height, 80u);
    EXPECT_EQ(copy.bytes, fs::file_size(e.destination()));
    auto digest = aicatalog::hash_file(e.target.source);
    ASSERT_TRUE(digest);
    EXPECT_EQ(copy.source_sha, digest->blake3);
    EXPECT_EQ(e.written(), std::vector<fs::path>{e.destination()});  // no part file left

    // The same padding by hand (the last column repeated four times) in one run of the model.
    const umbra::Picture src = read_rgb(e.target.source);
    umbra::Picture padded = src;
    padded.width = 104;
    padded.data.assign(std::size_t{104} * 80 * 3, 0);
    for (uint32_t y = 0; y < 80; ++y)
        for (uint32_t x = 0; x < 104; ++x)
            for (int c = 0; c < 3; ++c)
                padded.data[(y * 104 + x) * 3 + c] = src.data[(y * 100 + std::min(x, 99u)) * 3 + c];
    const auto whole = whole_picture_run(e.session, padded);
    const umbra::Picture made = read_rgb(e.destination());
    ASSERT_EQ(made.width, 200u);
    ASSERT_EQ(made.height, 160u);
    std::vector<uint8_t> cropped;
    for (uint32_t y = 0; y < 160; ++y)
        cropped.insert(cropped.end(), whole.begin() + y * 208 * 3, whole.begin() + (y * 208 + 200) * 3);
    EXPECT_EQ(largest_difference(made.data, cropped), 0);

    // A second time the copy is there already, and is left as it is.
    const auto again = enhance::enhance_photo(e.session, e.root, e.target, core::make_flag());
    EXPECT_EQ(again.error, fmt::format("p.png: an enhanced copy is already at {} — remove it first if you want a "
                                       "different one",
                                       e.destination().string()));
    EXPECT_EQ(fs::file_size(e.destination()), copy.bytes);
}

TEST(EnhanceModel, AModelAnsweringTheWrongSizeFailsThePhoto) {
    Enhancing e("x4.onnx");  // a ×4 network where the catalog lists a ×2 one
    const auto copy = enhance::enhance_photo(e.session, e.root, e.target, core::make_flag());
    EXPECT_EQ(copy.error,
              "p.png: “Everyday enhance” returned 399360 numbers for a 104×80 square where Orrerium expected 99840 — "
              "that is not the 2× enlargement this model is listed as. Nothing has been written.");
    EXPECT_FALSE(copy.rel_path);
    EXPECT_TRUE(e.written().empty());
}

TEST(EnhanceModel, AStopBetweenTilesWritesNothing) {
    Enhancing e("x2.onnx", 248, 152);
    e.session.tile_size = 96;
    e.session.tile_overlap = 32;
    auto stop = core::make_flag();
    int tiles = 0;
    enhance::EnhanceHooks hooks;
    hooks.runner = [&](std::span<const float> planes, uint32_t pw, uint32_t ph) {
        ++tiles;
        stop->store(true);  // the stop arrives while the first tile runs
        return enhance::run_tile(e.session, planes, pw, ph);
    };
    const auto copy = enhance::enhance_photo(e.session, e.root, e.target, stop, hooks);
    EXPECT_EQ(copy.error, "p.png: cancelled");
    EXPECT_EQ(tiles, 1);
    EXPECT_TRUE(e.written().empty());
}

TEST(EnhanceModel, ASourceChangedDuringTheRunLeavesNoCopy) {
    Enhancing e;
    enhance::EnhanceHooks hooks;
    hooks.runner = [&](std::span<const float> planes, uint32_t pw, uint32_t ph) {
        std::ofstream(e.target.source, std::ios::app) << "touched";
        return enhance::run_tile(e.session, planes, pw, ph);
    };
    const auto copy = enhance::enhance_photo(e.session, e.root, e.target, core::make_flag(), hooks);
    EXPECT_EQ(copy.error, fmt::format("p.png: the best copy at {} changed while it was being read. The enhanced copy was "
                                      "thrown away. Nothing Orrerium does writes to that file, so something else on "
                                      "this computer did.",
                                      e.target.source.string()));
    EXPECT_TRUE(e.written().empty());
}

TEST(EnhanceModel, ThePhotoFailsBeforeAnyWorkWhenItsCopyWouldNotFit) {
    Enhancing e;
    enhance::EnhanceHooks hooks;
    int tiles = 0;
    hooks.runner = [&](std::span<const float>, uint32_t, uint32_t) -> Result<std::vector<float>> {
        ++tiles;
        return fail(std::string("not reached"));
    };
    hooks.room = [](uint32_t w, uint32_t h) -> Status {
        EXPECT_EQ(w, 100u);
        EXPECT_EQ(h, 80u);
        return fail(std::string("no room"));
    };
    EXPECT_EQ(enhance::enhance_photo(e.session, e.root, e.target, core::make_flag(), hooks).error, "p.png: no room");
    EXPECT_EQ(tiles, 0);
    EXPECT_TRUE(e.written().empty());
}

TEST(EnhanceModel, ChoosingAndOpeningTheModel) {
    TempDir dir;
    const fs::path models = dir.path();
    EXPECT_EQ(enhance::choose_enhance_model(models).error(),
              "No photo-enhancement model is installed, so there is nothing to enhance with. Go to the AI page and "
              "install one — Orrerium will tell you how big it is before it downloads anything.");
    testing_support::install_enhancer(models, kX2, testing_support::rdn_models() / "x2.onnx");
    // A choice of a model that is not ready falls back to the first ready one.
    ASSERT_TRUE(aicatalog::update_installed_index(models, [](aicatalog::InstalledIndex& index) {
        index.active_enhance_model = "swin2sr-realworld-x4";
        return true;
    }));
    auto chosen = enhance::choose_enhance_model(models);
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)->id, kX2);

    EXPECT_EQ(enhance::open_enhancer(models, *aicatalog::find_model("clip-vit-b32-int8")).error(),
              "“Everyday search” is not a photo-enhancement model, so it cannot be used to enhance a photo.");
    EXPECT_EQ(enhance::open_enhancer(models, *aicatalog::find_model("swin2sr-realworld-x4")).error(),
              "“Higher-quality enhance” is not completely installed — enhance.onnx is missing. Install it again from "
              "the AI page.");
    // A file changed since it was installed is refused before it is loaded.
    std::ofstream(models / std::string(kX2) / "enhance.onnx", std::ios::app) << "x";
    EXPECT_FALSE(enhance::open_enhancer(models, *aicatalog::find_model(kX2)));

    const std::string_view outputs[] = {"reconstruction", "output", "output_0", "y"};
    EXPECT_EQ(enhance::pick_feature_name({"y", "output"}, outputs), "output");
    EXPECT_EQ(enhance::pick_feature_name({"image"}, outputs), std::nullopt);
}

}  // namespace enhance_model_test
