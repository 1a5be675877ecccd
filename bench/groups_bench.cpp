// Look-alike grouping against the clock and against `findimagedupes`:
//   Group100kHashes          100,000 perceptual hashes (a fifth of them in look-alike clusters,
//                            the rest unrelated) indexed and clustered at likeness 98 by the
//                            rebuild's own clustering: one index query per hash, never all pairs.
//                            The goal is under one second; the time is printed with the verdict.
//   LookalikesVsFindimagedupes  a generated corpus of pictures, each also re-encoded smaller
//                            and turned a quarter, searched end to end (decode, hash, group)
//                            by us and by `findimagedupes` on the same files; ratio printed
//                            (below 1: we are faster). ORRERIUM_BENCH_PICTURES sets the number
//                            of base pictures (default 100), ORRERIUM_BENCH_DIR the folder.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "duplicates/groups.h"
#include "imaging/phash.h"
#include "imaging/imaging.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;


std::vector<std::pair<int64_t, uint64_t>> generated_hashes(std::size_t n) {
    std::mt19937_64 gen(42);
    std::vector<std::pair<int64_t, uint64_t>> out;
    out.reserve(n);
    const uint64_t top_clear = ~(uint64_t{1} << 63);
    while (out.size() < n) {
        const uint64_t base = gen() & top_clear;
        out.emplace_back(static_cast<int64_t>(out.size() + 1), base);
        // One base in twenty-five gets four near copies (one or two bits off).
        if (gen() % 25 == 0)
            for (int k = 0; k < 4 && out.size() < n; ++k) {
                uint64_t h = base ^ (uint64_t{1} << (gen() % 63));
                if (k % 2) h ^= uint64_t{1} << (gen() % 63);
                out.emplace_back(static_cast<int64_t>(out.size() + 1), h);
            }
    }
    return out;
}

void BM_Group100kHashes(benchmark::State& state) {
    const auto hashes = generated_hashes(100000);
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto clusters = groups::cluster_hashes(hashes, 98, {});
        const double took = seconds_since(start);
        if (!clusters) {
            state.SkipWithError("the clustering stopped");
            break;
        }
        state.counters["seconds"] = took;
        state.counters["clusters"] = static_cast<double>(clusters->size());
        std::printf("grouping 100,000 hashes at likeness 98: %.3f s, %zu clusters (%s one second)\n", took,
                    clusters->size(), took < 1.0 ? "under" : "NOT under");
    }
}
BENCHMARK(BM_Group100kHashes)->Iterations(1)->Unit(benchmark::kMillisecond);

// A smooth random picture: a small noise field blown up, so that its look is in the low
// frequencies a perceptual hash keeps.
bool write_picture(const fs::path& p, int seed, int width, int height, int quarter_turns, int quality) {
    VipsImage *noise = nullptr, *big = nullptr, *cast = nullptr, *turned = nullptr, *rgb = nullptr;
    VipsImage* bands[3] = {};
    bool ok = vips_gaussnoise(&noise, 12, 9, "sigma", 60.0, "mean", 128.0, "seed", seed, nullptr) == 0 &&
              vips_resize(noise, &big, static_cast<double>(width) / 12, "vscale", static_cast<double>(height) / 9,
                          "kernel", VIPS_KERNEL_LINEAR, nullptr) == 0 &&
              vips_cast(big, &cast, VIPS_FORMAT_UCHAR, nullptr) == 0;
    if (ok) {
        bands[0] = bands[1] = bands[2] = cast;
        ok = vips_bandjoin(bands, &rgb, 3, nullptr) == 0;
    }
    if (ok) {
        rgb->Type = VIPS_INTERPRETATION_sRGB;
        const VipsAngle angle = quarter_turns == 1 ? VIPS_ANGLE_D90 : VIPS_ANGLE_D0;
        ok = vips_rot(rgb, &turned, angle, nullptr) == 0 && vips_jpegsave(turned, p.c_str(), "Q", quality, nullptr) == 0;
    }
    for (VipsImage* img : {noise, big, cast, rgb, turned})
        if (img) g_object_unref(img);
    return ok;
}

void BM_LookalikesVsFindimagedupes(benchmark::State& state) {
    if (std::system("command -v findimagedupes > /dev/null 2>&1") != 0) {
        state.SkipWithError("findimagedupes is not installed (scripts/bootstrap installs it)");
        return;
    }
    if (!imaging::start()) {
        state.SkipWithError("libvips did not start");
        return;
    }
    const char* count_text = std::getenv("ORRERIUM_BENCH_PICTURES");
    const int pictures = count_text && *count_text ? std::atoi(count_text) : 100;
    const char* chosen = std::getenv("ORRERIUM_BENCH_DIR");
    const fs::path dir = (chosen && *chosen ? fs::path(chosen) : fs::temp_directory_path()) /
                         fmt::format("orrerium-groups-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::vector<fs::path> files;
    for (int i = 0; i < pictures; ++i) {
        const fs::path a = dir / fmt::format("p{:04}.jpg", i), b = dir / fmt::format("p{:04}-small.jpg", i),
                       c = dir / fmt::format("p{:04}-turned.jpg", i);
        if (!write_picture(a, i + 1, 1600, 1200, 0, 92) || !write_picture(b, i + 1, 800, 600, 0, 70) ||
            !write_picture(c, i + 1, 1600, 1200, 1, 85)) {
            state.SkipWithError("could not write the corpus");
            fs::remove_all(dir);
            return;
        }
        files.insert(files.end(), {a, b, c});
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<std::pair<int64_t, uint64_t>> hashes;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (auto h = phash::phash_of_path(files[i])) hashes.emplace_back(static_cast<int64_t>(i + 1), *h);
        const auto clusters = groups::cluster_hashes(hashes, 95, {});
        const double ours = seconds_since(start);
        std::size_t grouped = 0;
        for (const auto& c : *clusters) grouped += c.size();

        // No fingerprint database is given, so findimagedupes reads every file, as we did.
        const auto ref_start = Clock::now();
        const int rc = std::system(fmt::format("findimagedupes -q -t 90% '{}' > '{}/found.txt' 2>/dev/null",
                                               dir.string(), dir.string())
                                       .c_str());
        const double reference = seconds_since(ref_start);
        if (rc != 0) {
            state.SkipWithError("findimagedupes failed");
            break;
        }
        state.counters["ours_s"] = ours;
        state.counters["reference_s"] = reference;
        state.counters["ratio"] = ours / reference;
        std::printf("look-alikes in %zu pictures: ours %.2f s (%zu clusters, %zu pictures grouped), findimagedupes "
                    "%.2f s, ratio %.2f\n",
                    files.size(), ours, clusters->size(), grouped, reference, ours / reference);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_LookalikesVsFindimagedupes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
