// The words read from a user's card picture by picture, as the import reads them: each
// picture decoded, the text finder asked where it may hold text, and the recogniser run only
// there. Prints, over the card of BM_ImportUserCorpus (ORRERIUM_BENCH_DIR, made by that
// benchmark), the processor time of the decode, the finder and the reading, how many
// pictures the recogniser was run on, and for each picture it read, how much of it the
// finder handed over.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <glimmer/ocr.h>

#include "bench_common.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"

namespace {

namespace fs = std::filesystem;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_WordsOnUserCard(benchmark::State& state) {
    (void)imaging::start();
    const fs::path source = bench_common::bench_dir("import-user-corpus") / "card" / "DCIM" / "100PHOTO";
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(source, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        state.SkipWithError("no card: run BM_ImportUserCorpus with the same ORRERIUM_BENCH_DIR first");
        return;
    }
    const auto backend = glimmer::ocr::open_backend();
    if (backend->unavailable()) {
        state.SkipWithError("no text recogniser on this computer");
        return;
    }
    for (auto _ : state) {
        double decode = 0, finder = 0, reading = 0;
        std::size_t read = 0, with_words = 0, everywhere = 0;
        const uint64_t runs_before = glimmer::ocr::engine_runs();
        for (const auto& file : files) {
            double t = thread_cpu_seconds();
            auto picture = decode::decode_image(file);
            decode += thread_cpu_seconds() - t;
            if (!picture) continue;
            t = thread_cpu_seconds();
            const auto finding = glimmer::ocr::find_text(*picture);
            const double finder_here = thread_cpu_seconds() - t;
            finder += finder_here;
            if (finding.regions.empty()) {
                std::printf("  %-16s %5ux%-5u finder %.3f s, no region\n", file.filename().c_str(), picture->width,
                            picture->height, finder_here);
                continue;
            }
            ++read;
            everywhere += finding.everywhere;
            t = thread_cpu_seconds();
            auto words = glimmer::ocr::read_found_text(*backend, *picture, finding);
            const double r = thread_cpu_seconds() - t;
            reading += r;
            if (words && words->word_count > 0) ++with_words;
            // Which of the parts handed over gave words: each read on its own, as the reading
            // above reads them when it reads parts.
            std::size_t giving = 0;
            if (!finding.everywhere && finding.share < glimmer::ocr::kWholePictureShare)
                for (const auto& region : finding.regions)
                    if (auto part = glimmer::ocr::read_regions(*backend, *picture, {region}); part && part->word_count)
                        ++giving;
            std::printf("  %-16s %5ux%-5u finder %.3f s, %3zu regions (%zu with words), %5.1f %% of it%s, read in "
                        "%.3f s: %u words\n",
                        file.filename().c_str(), picture->width, picture->height, finder_here, finding.regions.size(),
                        giving, 100.0 * finding.share, finding.everywhere ? " (marks everywhere)" : "", r,
                        words ? words->word_count : 0u);
        }
        const double n = static_cast<double>(files.size());
        std::printf(
            "%zu pictures: processor-s a picture: decode %.3f, text finder %.3f, recogniser %.3f; the recogniser ran on "
            "%zu (%zu with marks everywhere; %llu readings of parts), %zu held words\n",
            files.size(), decode / n, finder / n, reading / n, read, everywhere,
            static_cast<unsigned long long>(glimmer::ocr::engine_runs() - runs_before), with_words);
        state.counters["finder_share_of_decode"] = decode > 0 ? finder / decode : 0;
        state.counters["read"] = static_cast<double>(read);
        state.counters["with_words"] = static_cast<double>(with_words);
    }
}
BENCHMARK(BM_WordsOnUserCard)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
