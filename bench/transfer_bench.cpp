// The content hash and the verified copy against the tools a Linux user would reach for:
// hashing 1 GiB on one thread against `b3sum --num-threads 1`, and the proven copy (`copy_staged`) of 1,000
// camera-sized files against `cp`, `sync` and `b3sum` of both sides (b3sum both as it maps
// files by default and with --no-mmap, which reads them as we do). Each benchmark runs both
// sides in the same run, on the same files (read once beforehand, so both start from the page
// cache), and reports our time, the reference time and their ratio (below 1: we are faster).
//
// ORRERIUM_BENCH_DIR picks the folder (default: the temporary folder); ORRERIUM_BENCH_FILE_KB
// the size of each camera file (default 4096).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "library/held_folder.h"
#include "library/staged_place.h"
#include "library/transfer.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

fs::path bench_root() {
    const char* chosen = std::getenv("ORRERIUM_BENCH_DIR");
    const fs::path base = chosen && *chosen ? fs::path(chosen) : fs::temp_directory_path();
    return base / fmt::format("orrerium-transfer-bench-{}", ::getpid());
}

bool write_pattern(const fs::path& p, std::size_t bytes, uint32_t seed) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<uint32_t> block(1 << 18);
    uint32_t x = seed * 2654435761u + 1;
    std::size_t left = bytes;
    while (left > 0) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            w = x;
        }
        const std::size_t n = std::min(left, block.size() * sizeof(uint32_t));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        left -= n;
    }
    return ::close(fd) == 0;
}


double run_shell(const std::string& command) {
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double took = seconds_since(start);
    return rc == 0 ? took : -1;
}

void report(benchmark::State& state, const std::string& what, double ours, double reference,
            const std::string& suffix = "") {
    state.counters["ours_s"] = ours;
    state.counters["reference_s" + suffix] = reference;
    state.counters["ratio" + suffix] = ours / reference;
    std::printf("%s: ours %.2f s, reference %.2f s, ratio %.2f\n", what.c_str(), ours, reference, ours / reference);
}

void BM_HashOneGiBAgainstB3sum(benchmark::State& state) {
    const fs::path root = bench_root();
    fs::create_directories(root);
    const fs::path file = root / "one-gib.bin";
    if (!write_pattern(file, std::size_t{1} << 30, 7)) {
        state.SkipWithError("could not write the 1 GiB file");
        return;
    }
    (void)library::hash_file(file);  // into the page cache for both sides
    for (auto _ : state) {
        // Best of three for each side, alternating, so a busy moment does not decide.
        double ours = 1e9, mapped = 1e9, streamed = 1e9;
        for (int round = 0; round < 3; ++round) {
            const auto start = Clock::now();
            auto digest = library::hash_file(file);
            ours = std::min(ours, seconds_since(start));
            if (!digest) state.SkipWithError(digest.error().message.c_str());
            // b3sum maps the file by default; --no-mmap reads it as we do.
            const double a = run_shell(fmt::format("b3sum --num-threads 1 --no-names '{}' > /dev/null", file.string()));
            const double b =
                run_shell(fmt::format("b3sum --no-mmap --num-threads 1 --no-names '{}' > /dev/null", file.string()));
            if (a < 0 || b < 0) {
                state.SkipWithError("b3sum is not installed or failed");
                break;
            }
            mapped = std::min(mapped, a);
            streamed = std::min(streamed, b);
        }
        report(state, "hash 1 GiB, one thread, against b3sum --num-threads 1", ours, mapped);
        report(state, "hash 1 GiB, one thread, against b3sum --no-mmap --num-threads 1", ours, streamed, "_no_mmap");
    }
    fs::remove_all(root);
}
BENCHMARK(BM_HashOneGiBAgainstB3sum)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CopyVerifiedAgainstCpSyncB3sum(benchmark::State& state) {
    const char* kb_text = std::getenv("ORRERIUM_BENCH_FILE_KB");
    const std::size_t file_bytes = (kb_text && *kb_text ? std::strtoul(kb_text, nullptr, 10) : 4096) * 1024;
    constexpr int kFiles = 1000;
    const fs::path root = bench_root();
    const fs::path src = root / "camera", ours_dir = root / "ours", cp_dir = root / "cp";
    fs::create_directories(src);
    fs::create_directories(ours_dir);
    std::vector<std::string> hashes;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path f = src / fmt::format("IMG_{:04}.JPG", i);
        if (!write_pattern(f, file_bytes, static_cast<uint32_t>(i))) {
            state.SkipWithError("could not write the camera files");
            return;
        }
        auto digest = library::hash_file(f);  // the caller's hash, as an import has it
        if (!digest) {
            state.SkipWithError(digest.error().message.c_str());
            return;
        }
        hashes.push_back(library::hash_hex(*digest));
    }
    (void)std::system("sync");
    for (auto _ : state) {
        const auto start = Clock::now();
        auto into = library::HeldFolder::open(ours_dir);
        if (!into) {
            state.SkipWithError("could not open the copies' folder");
            break;
        }
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = fmt::format("IMG_{:04}.JPG", i);
            auto copied = library::copy_staged(src / name, *into, name, hashes[static_cast<std::size_t>(i)]);
            if (!copied) {
                state.SkipWithError(copied.error().message.c_str());
                break;
            }
        }
        const double ours = seconds_since(start);
        const double copy = run_shell(fmt::format("cp -r '{0}' '{1}' && sync -f '{1}'", src.string(), cp_dir.string()));
        const double mapped =
            run_shell(fmt::format("b3sum --num-threads 1 '{}'/* '{}'/* > /dev/null", src.string(), cp_dir.string()));
        const double streamed = run_shell(
            fmt::format("b3sum --no-mmap --num-threads 1 '{}'/* '{}'/* > /dev/null", src.string(), cp_dir.string()));
        if (copy < 0 || mapped < 0 || streamed < 0) {
            state.SkipWithError("cp, sync or b3sum failed");
        } else {
            const std::string what = fmt::format("proven copy of {} files of {} KiB", kFiles, file_bytes / 1024);
            report(state, what + " against cp + sync + b3sum", ours, copy + mapped);
            report(state, what + " against cp + sync + b3sum --no-mmap", ours, copy + streamed, "_no_mmap");
        }
    }
    fs::remove_all(root);
}
BENCHMARK(BM_CopyVerifiedAgainstCpSyncB3sum)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
