// The scan of an import plan over a folder of camera-sized JPEGs, end to end (walk, hash,
// perceptual hash, metadata, decision, plan rows), with the worker count the governor grants.
// Prints files per second and, as a reference run on the same files in the same process, the
// rate of only hashing them (the floor any scan stands on); the ratio is scan ÷ hashing time.
// ORRERIUM_BENCH_FILES sets the number of files (default 2,000), ORRERIUM_BENCH_DIR the folder
// the source and the library are made in (default a fresh folder under /tmp).
#include <benchmark/benchmark.h>
#include <vips/vips.h>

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
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

std::size_t file_count() { return bench_common::file_count(2000); }

fs::path bench_dir() { return bench_common::bench_dir("plan-scan"); }

void BM_ScanFolderOfCameraJpegs(benchmark::State& state) {
    (void)imaging::start();
    const fs::path dir = bench_dir();
    const fs::path source = dir / "card" / "DCIM" / "100CANON";
    const fs::path library = dir / "library";
    const std::size_t n = file_count();
    fs::create_directories(source);
    fs::create_directories(library);
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path p = source / fmt::format("IMG_{:04}.JPG", i);
        if (!fs::exists(p) && !bench_photos::write_photo(p, i)) {
            state.SkipWithError("could not write the pictures");
            return;
        }
    }
    settings::Settings s;
    s.library_root = library.string();
    for (auto _ : state) {
        // The reference: the same files only hashed, one after the other.
        const auto hash_start = Clock::now();
        for (const auto& e : fs::directory_iterator(source)) benchmark::DoNotOptimize(library::hash_file(e.path()));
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

        const auto start = Clock::now();
        const auto outcome = importplan::run_import_scan(in);
        const double scanning = seconds_since(start);
        if (outcome.kind != jobs::JobOutcome::Kind::Done) {
            state.SkipWithError(outcome.error.c_str());
            return;
        }
        state.counters["files_per_s"] = static_cast<double>(n) / scanning;
        std::printf("plan scan: %zu JPEGs in %.2f s = %.1f files/s; hashing alone %.2f s = %.1f files/s; ratio %.2f\n",
                    n, scanning, static_cast<double>(n) / scanning, hashing, static_cast<double>(n) / hashing,
                    scanning / hashing);
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}
BENCHMARK(BM_ScanFolderOfCameraJpegs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
