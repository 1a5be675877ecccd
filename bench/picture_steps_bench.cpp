// Where the picture work of an import Go goes, one step at a time, on the camera JPEGs the
// Go benchmark imports (4000 x 3000, quality 92, see camera_jpegs.h): milliseconds of
// processor time per file (all threads of the process, so libvips's own workers count; a
// busy machine changes it less than the wall clock) for
//   decode      the decoding entry at full size
//   phash       the perceptual hash of that picture
//   resample    the picture fitted into the 360 x 360 thumbnail box
//   jpeg        the thumbnail written by the JPEG writer (encoded, forced to disk, renamed)
//   meme        the meme detector's judgement of that picture (its grey version included)
//   thumbnail   the upright sRGB thumbnail of that picture as Go writes it
//               (write_upright_thumbnail with the file's own profile and EXIF colour space:
//               reduced, turned, converted and written)
// and the whole of it as the Go preparation does it (write_upright_thumbnail included).
// It runs over each of camera_jpegs.h's colour mixes: the user's (one in three needs a
// conversion to sRGB) and the camera-like set's (four in five).
// To prove a faster step against the one before, it also prints a digest of every decoded
// pixel and of the perceptual hashes, and how far the thumbnail resample lies from libvips's
// linear-kernel resize of the same picture.
// ORRERIUM_BENCH_FILES sets the number of files (default 20).
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/meme_detector.h"
#include "imaging/resample.h"
#include "imaging/pictures.h"
#include "umbra/phash.h"

namespace {

namespace fs = std::filesystem;

// Processor time of the whole process, in seconds.
double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double cpu_since(double start) { return cpu_now() - start; }

// FNV-1a, carried on from `h`.
uint64_t fnv(uint64_t h, const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// libvips's resize of an 8-bit RGB picture to exactly w x h with its linear kernel.
std::optional<std::vector<uint8_t>> vips_linear_resize(const umbra::Picture& rgb, uint32_t w, uint32_t h) {
    VipsImage* in = vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                               static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR);
    VipsImage *out = nullptr, *exact = nullptr;
    const bool ok = in &&
                    vips_resize(in, &out, static_cast<double>(w) / rgb.width, "vscale",
                                static_cast<double>(h) / rgb.height, "kernel", VIPS_KERNEL_LINEAR, nullptr) == 0 &&
                    vips_embed(out, &exact, 0, 0, static_cast<int>(w), static_cast<int>(h), "extend",
                               VIPS_EXTEND_COPY, nullptr) == 0;
    std::optional<std::vector<uint8_t>> pixels;
    std::size_t size = 0;
    if (ok)
        if (void* mem = vips_image_write_to_memory(exact, &size)) {
            pixels.emplace(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
            g_free(mem);
        }
    for (VipsImage* image : {in, out, exact})
        if (image) g_object_unref(image);
    return pixels;
}

void BM_PictureStepsOfCameraJpegs(benchmark::State& state, bench_photos::ColourMix mix) {
    (void)imaging::start();
    const fs::path dir = bench_common::bench_dir("picture-steps") / bench_photos::mix_label(mix);
    const fs::path source = dir / "photos", out = dir / "thumbs";
    fs::create_directories(source);
    fs::create_directories(out);
    const std::size_t n = bench_common::file_count(20);
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path p = source / fmt::format("IMG_{:04}.JPG", i);
        if (!fs::exists(p) && !bench_photos::write_photo(p, i, {}, mix)) {
            state.SkipWithError("could not write the pictures");
            return;
        }
        files.push_back(p);
    }
    for (auto _ : state) {
        double decode = 0, phash = 0, resample = 0, jpeg = 0, meme = 0, thumbnail = 0, whole = 0;
        uint64_t pixel_digest = 0xcbf29ce484222325ull, phash_digest = 0xcbf29ce484222325ull;
        int max_diff = 0;
        uint64_t diff_sum = 0, diff_count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto t = cpu_now();
            auto picture = decode::decode_image(files[i]);
            decode += cpu_since(t);
            if (!picture) {
                state.SkipWithError("a picture did not decode");
                return;
            }
            pixel_digest = fnv(pixel_digest, picture->data.data(), picture->data.size());
            t = cpu_now();
            const uint64_t hash = umbra::phash_of_image(*picture);
            phash += cpu_since(t);
            phash_digest = fnv(phash_digest, reinterpret_cast<const uint8_t*>(&hash), sizeof hash);
            const auto [w, h] = imaging::fit_into_box(picture->width, picture->height, imaging::kThumbnailBox);
            t = cpu_now();
            auto small = imaging::resample_rgb8(*picture, w, h, imaging::Filter::Average);
            resample += cpu_since(t);
            if (!small) {
                state.SkipWithError("a resample failed");
                return;
            }
            if (const auto linear = vips_linear_resize(*picture, w, h); linear && linear->size() == small->data.size())
                for (std::size_t k = 0; k < linear->size(); ++k) {
                    const int d = std::abs(int{(*linear)[k]} - int{small->data[k]});
                    max_diff = std::max(max_diff, d);
                    diff_sum += static_cast<uint64_t>(d);
                    ++diff_count;
                }
            t = cpu_now();
            (void)imaging::write_jpeg(*small, out / fmt::format("a{}.jpg", i), imaging::JpegWrite::Replace);
            jpeg += cpu_since(t);
            t = cpu_now();
            benchmark::DoNotOptimize(meme_detector::detect_meme(*picture, true,
                                                                files[i].filename().string(), "jpg", std::nullopt));
            meme += cpu_since(t);
            {
                const auto profile = imaging::embedded_icc(files[i]);
                const auto notes = imaging::exif_picture_notes(files[i]);
                t = cpu_now();
                (void)imaging::write_upright_thumbnail(std::move(*picture), notes.orientation, profile,
                                                        notes.colour_space, out / fmt::format("c{}.jpg", i));
                thumbnail += cpu_since(t);
            }

            t = cpu_now();
            auto again = decode::decode_image(files[i]);
            if (again) {
                benchmark::DoNotOptimize(umbra::phash_of_image(*again));
                benchmark::DoNotOptimize(meme_detector::detect_meme(*again, true,
                                                                    files[i].filename().string(), "jpg", std::nullopt));
                const auto notes = imaging::exif_picture_notes(files[i]);
                (void)imaging::write_upright_thumbnail(std::move(*again), notes.orientation,
                                                        imaging::embedded_icc(files[i]), notes.colour_space,
                                                        out / fmt::format("b{}.jpg", i));
            }
            whole += cpu_since(t);
        }
        const double k = 1000.0 / static_cast<double>(n);
        std::printf("%s colours, processor time per file: decode %.1f ms, phash %.1f ms, resample %.1f ms, jpeg %.1f ms, "
                    "meme %.1f ms, upright sRGB thumbnail %.1f ms; all together %.1f ms\n",
                    bench_photos::mix_label(mix), decode * k, phash * k, resample * k, jpeg * k, meme * k,
                    thumbnail * k, whole * k);
        std::printf("decoded pixels digest %016llx, perceptual hashes digest %016llx\n",
                    static_cast<unsigned long long>(pixel_digest), static_cast<unsigned long long>(phash_digest));
        std::printf("thumbnail resample against libvips's linear resize: mean difference %.3f, largest %d\n",
                    diff_count ? static_cast<double>(diff_sum) / static_cast<double>(diff_count) : 0.0, max_diff);
        state.counters["decode_ms"] = decode * k;
        state.counters["phash_ms"] = phash * k;
        state.counters["resample_ms"] = resample * k;
        state.counters["jpeg_ms"] = jpeg * k;
        state.counters["meme_ms"] = meme * k;
        state.counters["thumbnail_ms"] = thumbnail * k;
        state.counters["whole_ms"] = whole * k;
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_PictureStepsOfCameraJpegs, user_colours, bench_photos::ColourMix::User)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_PictureStepsOfCameraJpegs, camera_colours, bench_photos::ColourMix::Camera)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
