// Thumbnails of 1,000 12-megapixel camera JPEGs, in files per second, against libvips's own
// `vipsthumbnail` with the same number of threads in the same run:
//   vipsthumbnail_files_per_s  the files split over W `vipsthumbnail -s 360` processes
//   orrerium_files_per_s       W workers each making thumbnails as the rebuild job does
//                              (thumbs::make_or_rescue_thumbnail into an empty folder)
//   ratio                      orrerium's rate over vipsthumbnail's (above 1: faster)
// W is the rebuild job's own worker count (the governor's, in balanced mode), or
// ORRERIUM_BENCH_THREADS; every libvips operation runs on its caller's thread on both sides,
// so each side uses exactly W threads. The photos are made once and kept in
// <build>/bench-cache/thumbs-12mp-srgb for later runs.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "governor/governor.h"
#include "imaging/imaging.h"
#include "imaging/thumbs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr int kWidth = 4000, kHeight = 3000;

fs::path build_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

uint64_t thread_count() {
    if (const char* env = std::getenv("ORRERIUM_BENCH_THREADS"); env && std::atoi(env) > 0)
        return static_cast<uint64_t>(std::atoi(env));
    const std::string paths[] = {build_dir().string()};
    return std::max<uint64_t>(1, governor::budget_for_job(settings::PerfMode::Balanced, paths).full_copy_workers);
}

// One photo-like picture: smooth light over the frame, a pattern that differs per file, and
// sensor noise, saved as a camera does (quality 92, EXIF saying sRGB).
bool make_photo(const fs::path& p, int i) {
    VipsImage *xyz = nullptr, *x = nullptr, *y = nullptr, *noise = nullptr;
    if (vips_xyz(&xyz, kWidth, kHeight, nullptr) != 0) return false;
    vips_extract_band(xyz, &x, 0, nullptr);
    vips_extract_band(xyz, &y, 1, nullptr);
    vips_gaussnoise(&noise, kWidth, kHeight, "sigma", 6.0, "mean", 0.0, nullptr);
    VipsImage *r = nullptr, *g = nullptr, *b = nullptr, *rn = nullptr, *gn = nullptr, *bn = nullptr, *sin_x = nullptr;
    vips_linear1(x, &r, 200.0 / kWidth, 20.0 + i % 30, nullptr);
    vips_linear1(y, &g, 180.0 / kHeight, 40.0, nullptr);
    vips_sin(x, &sin_x, nullptr);
    vips_linear1(sin_x, &b, 60.0, 120.0 - i % 50, nullptr);
    vips_add(r, noise, &rn, nullptr);
    vips_add(g, noise, &gn, nullptr);
    vips_add(b, noise, &bn, nullptr);
    VipsImage* bands[3] = {rn, gn, bn};
    VipsImage *joined = nullptr, *rgb = nullptr;
    vips_bandjoin(bands, &joined, 3, nullptr);
    vips_cast(joined, &rgb, VIPS_FORMAT_UCHAR, nullptr);
    rgb->Type = VIPS_INTERPRETATION_sRGB;
    // Cameras in their usual sRGB mode say so in EXIF (libvips would otherwise write 65535,
    // "uncalibrated", which the program reads as Adobe RGB and converts).
    vips_image_set_string(rgb, "exif-ifd2-ColorSpace", "1 (sRGB, Short, 1 components, 2 bytes)");
    const fs::path part = p.string() + ".part.jpg";
    const bool ok = vips_jpegsave(rgb, part.c_str(), "Q", 92, nullptr) == 0;
    for (VipsImage* img : {xyz, x, y, noise, r, g, b, rn, gn, bn, sin_x, joined, rgb})
        if (img) g_object_unref(img);
    if (ok) fs::rename(part, p);
    return ok;
}

const std::vector<fs::path>& photos() {
    static const std::vector<fs::path> made = [] {
        if (!imaging::start()) std::abort();
        const fs::path dir = build_dir() / "bench-cache" / "thumbs-12mp-srgb";
        fs::create_directories(dir);
        std::vector<fs::path> all;
        for (int i = 0; i < kFiles; ++i) all.push_back(dir / fmt::format("IMG_{:04}.JPG", i));
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::jthread> makers;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
            makers.emplace_back([&] {
                for (int i = next++; i < kFiles; i = next++)
                    if (!fs::exists(all[i]) && !make_photo(all[i], i)) failed = true;
            });
        makers.clear();
        if (failed) std::abort();
        return all;
    }();
    return made;
}

fs::path fresh_out(const char* name) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("orrerium-thumbs-bench-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Seconds for W `vipsthumbnail` processes over the files, or a negative value when one failed.
double time_vipsthumbnail(const std::vector<fs::path>& files, uint64_t w) {
    const fs::path out = fresh_out("vt");
    // One process per shard, each on one thread.
    std::vector<std::string> commands(w);
    for (uint64_t k = 0; k < w; ++k)
        commands[k] = fmt::format("VIPS_CONCURRENCY=1 vipsthumbnail -s 360 -o '{}/%s.jpg[Q=85]'", out.string());
    for (std::size_t i = 0; i < files.size(); ++i) commands[i % w] += " '" + files[i].string() + "'";
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> shards;
        for (const auto& cmd : commands)
            shards.emplace_back([&failed, cmd] {
                if (std::system(cmd.c_str()) != 0) failed = true;
            });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
    return failed ? -1 : seconds;
}

// Seconds for W workers making the thumbnails as the rebuild job does, or negative on a failure.
double time_orrerium(const std::vector<fs::path>& files, uint64_t w) {
    const fs::path out = fresh_out("orr");
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> workers;
        for (uint64_t k = 0; k < w; ++k)
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < files.size(); i = next++)
                    if (!thumbs::make_or_rescue_thumbnail(files[i], out, files[i].stem().string())) failed = true;
            });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
    return failed ? -1 : seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Three rounds, each side in turn, so that a change in the machine's load falls on both;
// the figures are the medians.
void BM_Thumbs1000(benchmark::State& state) {
    const auto& files = photos();
    const uint64_t w = thread_count();
    vips_concurrency_set(1);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const double t = time_vipsthumbnail(files, w);
            if (t < 0) {
                state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
                return;
            }
            theirs.push_back(t);
            const double o = time_orrerium(files, w);
            if (o < 0) {
                state.SkipWithError("a thumbnail was not made");
                return;
            }
            ours.push_back(o);
        }
    }
    const double n = static_cast<double>(files.size());
    state.counters["threads"] = static_cast<double>(w);
    state.counters["orrerium_files_per_s"] = n / median(ours);
    state.counters["vipsthumbnail_files_per_s"] = n / median(theirs);
    state.counters["ratio"] = median(theirs) / median(ours);
}
BENCHMARK(BM_Thumbs1000)->Name("Thumbs1000")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
