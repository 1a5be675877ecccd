// The scan of an import plan over a folder of camera-sized JPEGs, end to end (walk, hash,
// perceptual hash, metadata, decision, plan rows), with the worker count the governor grants as
// the program starts (startup_grant.h: Low power while the user is at the computer).
// Prints files per second and, as the reference on the same files in the same run, `b3sum` of
// them (the floor any scan stands on); both read the files from a cold cache. The ratio is
// b3sum time ÷ scan time (1.0 means the scan keeps up with hashing alone).
// ORRERIUM_BENCH_FILES sets the number of files (default 300), ORRERIUM_BENCH_DIR the folder
// the source and the library are made in (default a fresh folder under /tmp).
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "catalog/catalog.h"
#include "imaging/imaging.h"
#include "library/transfer.h"
#include "importplan/plan_scan.h"
#include "importplan/plan_sources.h"
#include "settings/settings.h"
#include "startup_grant.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

std::size_t file_count() { return bench_common::file_count(300); }

fs::path bench_dir() { return bench_common::bench_dir("plan-scan"); }

// Puts the files out of the page cache, so the next read of each comes from the drive: each
// is made durable, then the kernel is told its cached pages are not needed. Only these files
// leave the cache (the machine's other work keeps its own), which is what a card just put in
// looks like. The number of files whose pages could not be dropped.
std::size_t make_cold(const fs::path& folder) {
    std::size_t refused = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ++refused;
            continue;
        }
        if (::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) ++refused;
        ::close(fd);
    }
    return refused;
}

std::string quoted_path(const fs::path& p) {
    std::string out = "'";
    for (char ch : p.string()) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

void BM_ScanFolderOfCameraJpegs(benchmark::State& state) {
    (void)imaging::start();
    const fs::path dir = bench_dir();
    const fs::path source = dir / "card" / "DCIM" / "100CANON";
    const fs::path library = dir / "library";
    const std::size_t n = file_count();
    fs::create_directories(source);
    fs::create_directories(library);
    uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path p = source / fmt::format("IMG_{:04}.JPG", i);
        if (!fs::exists(p) && !bench_photos::write_photo(p, i)) {
            state.SkipWithError("could not write the pictures");
            return;
        }
        bytes += fs::file_size(p);
    }
    settings::Settings s;
    s.library_root = library.string();
    const bench_grant::AsTheProgramStarts started(s);
    const double mb = static_cast<double>(bytes) / 1e6;
    for (auto _ : state) {
        // The reference: b3sum of the same files, from a cold cache.
        const std::size_t refused = make_cold(source);
        const std::string cmd = fmt::format("b3sum {}/* > /dev/null", quoted_path(source));
        const auto hash_start = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("b3sum failed (is it installed?)");
            return;
        }
        const double hashing = seconds_since(hash_start);

        auto conn = catalog::create_catalog(library);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            return;
        }
        (void)conn->exec("DELETE FROM dup_plan_files; DELETE FROM dup_plan_dirs; DELETE FROM dup_plans");
        const core::Json source_json{{"entry_id", 1}, {"entry_kind", "folder"}, {"path", (dir / "card").string()}};
        auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source_json.dump());
        (void)st->run();
        const core::Json params{{"mode", "scan"}, {"plan_id", conn->last_insert_rowid()}};
        core::SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
        core::SharedFlag pause = std::make_shared<std::atomic<bool>>(false);
        importplan::ScanInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}};
        const uint64_t workers = importplan::go_worker_counts(source.string(), library.string(), s.perf_mode).workers;

        const std::size_t refused_again = make_cold(source);
        const auto start = Clock::now();
        const auto outcome = importplan::run_import_scan(in);
        const double scanning = seconds_since(start);
        if (outcome.kind != jobs::JobOutcome::Kind::Done) {
            state.SkipWithError(outcome.error.c_str());
            return;
        }
        state.counters["files_per_s"] = static_cast<double>(n) / scanning;
        state.counters["ratio"] = hashing / scanning;
        std::printf(
            "plan scan (%llu copy workers), cold cache: %zu JPEGs, %.1f MB in %.2f s = %.1f files/s, %.1f MB/s\n"
            "  b3sum of the same files, cold cache: %.2f s = %.1f files/s, %.1f MB/s\n"
            "  ratio (b3sum time / scan time): %.2f%s\n",
            static_cast<unsigned long long>(workers), n, mb, scanning, static_cast<double>(n) / scanning,
            mb / scanning, hashing, static_cast<double>(n) / hashing, mb / hashing, hashing / scanning,
            refused + refused_again ? " (some files could not be put out of the cache: both runs read them warm)"
                                    : "");
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}
BENCHMARK(BM_ScanFolderOfCameraJpegs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
