// Decoding 12-megapixel camera JPEGs for thumbnails, with shrink-on-load, against libvips's
// own `vipsthumbnail` on the same files in the same run. Reported as images per second:
//   DecodeForThumbnail   the decoding entry asked for at least 720 pixels on the long side
//   ThumbnailWritten     that decode, fitted into 360 x 360 and written by the JPEG writer
//   DecodeFullSize       the decoding entry at full size, for scale
//   Vipsthumbnail        `vipsthumbnail -s 360` over the same files, one process per batch
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "imaging/colormanage.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/pictures.h"

namespace {

namespace fs = std::filesystem;

// Each pass of a benchmark loop handles this many pictures, so the three fixed iterations below
// count 36 items.
constexpr int kFiles = 12;
constexpr int kWidth = 4000, kHeight = 3000;

// Photo-like files: a gradient under noise, so the entropy coder has real work.
const std::vector<fs::path>& files() {
    // Built on the first call and kept for the whole process, so the benchmarks share one set of
    // files. `imaging::start()` runs here too, which is why each benchmark calls `files()` before
    // its timed loop: neither the start nor the making of the JPEGs is then measured.
    static const std::vector<fs::path> made = [] {
        if (!imaging::start()) std::abort();
        const fs::path dir = fs::temp_directory_path() / fmt::format("orrerium-decode-bench-{}", ::getpid());
        fs::create_directories(dir);
        std::vector<fs::path> out;
        for (int i = 0; i < kFiles; ++i) {
            VipsImage *noise = nullptr, *xyz = nullptr, *grad = nullptr, *sum = nullptr, *rgb = nullptr, *bands[3];
            if (vips_gaussnoise(&noise, kWidth, kHeight, "sigma", 24.0, "mean", 0.0, nullptr) != 0) std::abort();
            if (vips_xyz(&xyz, kWidth, kHeight, nullptr) != 0) std::abort();
            if (vips_extract_band(xyz, &grad, 0, nullptr) != 0) std::abort();
            VipsImage* scaled = nullptr;
            // Band 0 of `vips_xyz` is the column number, so this ramps from 0 to about 255 across
            // the width, raised by 7 for each file. File 11 starts at 77 and would reach about
            // 332; the cast to 8 bits below clips that at 255, and negative noise at 0.
            if (vips_linear1(grad, &scaled, 255.0 / kWidth, static_cast<double>(i * 7), nullptr) != 0) std::abort();
            if (vips_add(scaled, noise, &sum, nullptr) != 0) std::abort();
            // Borrowed pointers: the array adds no references, so these three images are released
            // once each, under their own names, in the loop below.
            bands[0] = sum;
            bands[1] = noise;
            bands[2] = scaled;
            VipsImage* joined = nullptr;
            if (vips_bandjoin(bands, &joined, 3, nullptr) != 0) std::abort();
            if (vips_cast(joined, &rgb, VIPS_FORMAT_UCHAR, nullptr) != 0) std::abort();
            rgb->Type = VIPS_INTERPRETATION_sRGB;
            const fs::path p = dir / fmt::format("photo{:02}.jpg", i);
            // libvips evaluates lazily, so the noise, ramp and join are computed during this save.
            // The references can be dropped only after it.
            if (vips_jpegsave(rgb, p.c_str(), "Q", 90, nullptr) != 0) std::abort();
            for (VipsImage* img : {noise, xyz, grad, scaled, sum, joined, rgb}) g_object_unref(img);
            out.push_back(p);
        }
        return out;
    }();
    return made;
}

// Shared by both benchmarks that write files. Their names don't collide: `photo00.jpg` from the
// JPEG writer, `photo00-vt.jpg` from vipsthumbnail.
fs::path out_dir() {
    static const fs::path dir = [] {
        fs::path p = fs::temp_directory_path() / fmt::format("orrerium-decode-bench-out-{}", ::getpid());
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

// Fits a picture into 360 x 360 with libvips's area-averaging resize.
umbra::Picture fit_360(const umbra::Picture& rgb) {
    // libvips wraps these pixels without copying them, so `rgb` must outlive `in`. The layout must
    // be three tightly packed bytes per pixel, hence the caller's `to_rgb8`.
    VipsImage* in = vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                               static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR);
    // The longer side decides: 1000 x 750 gives 0.36 and so 360 x 270. A picture smaller than 360
    // would be enlarged.
    const double scale = 360.0 / std::max(rgb.width, rgb.height);
    VipsImage* out = nullptr;
    if (!in || vips_resize(in, &out, scale, nullptr) != 0) std::abort();
    std::size_t size = 0;
    // The resize actually runs here. The returned buffer belongs to the caller; the vector below
    // takes a copy, so it can be freed straight afterwards.
    void* mem = vips_image_write_to_memory(out, &size);
    auto picture = umbra::Picture::from_buffer(static_cast<uint32_t>(vips_image_get_width(out)),
                                               static_cast<uint32_t>(vips_image_get_height(out)), umbra::PixelLayout::Rgb8,
                                               std::vector<uint8_t>(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size));
    g_free(mem);
    g_object_unref(out);
    g_object_unref(in);
    return *picture;
}

void BM_DecodeForThumbnail(benchmark::State& state) {
    const auto& paths = files();
    for (auto _ : state)
        for (const auto& p : paths) {
            auto picture = decode::decode_image(p, 720);
            // Guards the comparison against shrinking too far: a quarter of 4000 is 1000 and
            // passes, an eighth is 500 and would abort.
            if (!picture || std::max(picture->width, picture->height) < 720) std::abort();
            benchmark::DoNotOptimize(picture->data.data());
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_DecodeForThumbnail)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ThumbnailWritten(benchmark::State& state) {
    const auto& paths = files();
    for (auto _ : state)
        for (const auto& p : paths) {
            auto picture = decode::decode_image(p, 720);
            if (!picture) std::abort();
            // This conversion is inside the timing too. It takes over the decoded picture, so only
            // `upright` is used from here on.
            const auto upright = colormanage::to_srgb(std::move(*picture), true, 1, std::nullopt, std::nullopt);
            // Each round writes the same names again.
            if (!imaging::write_jpeg(fit_360(umbra::to_rgb8(upright)), out_dir() / p.filename(), imaging::JpegWrite::Replace))
                std::abort();
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_ThumbnailWritten)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DecodeFullSize(benchmark::State& state) {
    const auto& paths = files();
    for (auto _ : state)
        for (const auto& p : paths) {
            auto picture = decode::decode_image(p);
            // A width other than 4000 would mean the decoder had shrunk the picture, and the
            // figure would no longer be for full size.
            if (!picture || picture->width != kWidth) std::abort();
            benchmark::DoNotOptimize(picture->data.data());
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_DecodeFullSize)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Vipsthumbnail(benchmark::State& state) {
    const auto& paths = files();
    // fmt leaves `%s` alone; vipsthumbnail replaces it with each input's base name. The single
    // quotes keep the shell from treating `[Q=85]` as a pattern.
    std::string command = fmt::format("vipsthumbnail -s 360 -o '{}/%s-vt.jpg[Q=85]'", out_dir().string());
    for (const auto& p : paths) command += " '" + p.string() + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            // A missing tool only skips this benchmark, whereas the failures above abort the whole
            // run.
            state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
            return;
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
// Wall time is essential here: the work happens in a child process, whose processor time is not
// counted as this thread's.
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
