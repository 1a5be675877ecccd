// Whether the scan could decode a JPEG smaller than it is and still record the same look-alike
// hash: each JPEG of a folder decoded whole and with libjpeg's DCT scaling at 1/2, 1/4 and
// 1/8, each decode's hash held against the whole decode's (how many equal, how many a bit or
// two apart, how many further) and the processor time of each scale. A stored hash that a
// smaller decode would change is a look-alike missed or invented against every photo already
// in a library, so a scale serves only where every hash of a user's pictures stays.
// ORRERIUM_BENCH_CARD names the folder (default: the user card BM_ImportUserCorpus made under
// ORRERIUM_BENCH_DIR); a folder without JPEGs skips with a sentence.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/text.h"
#include "imaging/imaging.h"
#include "imaging/phash.h"

namespace {

namespace fs = std::filesystem;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

fs::path card_folder() {
    if (const char* v = std::getenv("ORRERIUM_BENCH_CARD")) return v;
    return bench_common::bench_dir("import-user-corpus") / "card" / "DCIM" / "100PHOTO";
}

void BM_ScaledDecodeHashes(benchmark::State& state) {
    (void)imaging::start();
    const fs::path folder = card_folder();
    std::vector<fs::path> jpegs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string ext = core::ascii_lower(e.path().extension().string());
        if (ext == ".jpg" || ext == ".jpeg") jpegs.push_back(e.path());
    }
    std::sort(jpegs.begin(), jpegs.end());
    if (jpegs.empty()) {
        state.SkipWithError("no JPEGs in the card folder (set ORRERIUM_BENCH_CARD, or run BM_ImportUserCorpus first)");
        return;
    }
    constexpr std::array<uint32_t, 4> kScales{1, 2, 4, 8};
    struct Tally {
        std::size_t equal = 0, near = 0, far = 0, none = 0;  // near: 1 or 2 bits apart
        unsigned most = 0;
        double cpu = 0;
    };
    std::array<Tally, kScales.size()> tally{};
    for (auto _ : state) {
        tally = {};
        for (const fs::path& p : jpegs) {
            std::optional<uint64_t> whole;
            uint32_t long_side = 0;
            for (std::size_t s = 0; s < kScales.size(); ++s) {
                const uint32_t at_least = s == 0 ? 0 : std::max<uint32_t>(1, long_side / kScales[s]);
                const double start = thread_cpu_seconds();
                auto picture = imaging::load_file(p, imaging::Format::Jpeg, at_least);
                tally[s].cpu += thread_cpu_seconds() - start;
                if (!picture) {
                    ++tally[s].none;
                    continue;
                }
                const auto hash = phash::lookalike_phash(*picture);
                if (s == 0) {
                    whole = hash;
                    long_side = std::max(picture->width, picture->height);
                }
                imaging::reuse_pixels(std::move(picture->data));
                if (!hash || !whole) {
                    ++tally[s].none;
                    continue;
                }
                const unsigned bits = static_cast<unsigned>(std::popcount(*hash ^ *whole));
                tally[s].most = std::max(tally[s].most, bits);
                if (bits == 0) ++tally[s].equal;
                else if (bits <= 2) ++tally[s].near;
                else ++tally[s].far;
            }
        }
    }
    std::printf("%zu JPEGs of %s\n", jpegs.size(), folder.c_str());
    for (std::size_t s = 0; s < kScales.size(); ++s) {
        const Tally& t = tally[s];
        std::printf("  1/%u: hash equal to the whole decode's %zu, 1-2 bits apart %zu, further %zu (at most %u), "
                    "no hash %zu; decode %.3f processor-s a photo\n",
                    kScales[s], t.equal, t.near, t.far, t.most, t.none, t.cpu / static_cast<double>(jpegs.size()));
    }
    state.counters["equal_at_half"] = static_cast<double>(tally[1].equal);
    state.counters["decode_s_whole"] = tally[0].cpu / static_cast<double>(jpegs.size());
    state.counters["decode_s_half"] = tally[1].cpu / static_cast<double>(jpegs.size());
}
BENCHMARK(BM_ScaledDecodeHashes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
