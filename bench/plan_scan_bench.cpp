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

#include "catalog/catalog.h"
#include "imaging/imaging.h"
#include "importer/transfer.h"
#include "importplan/plan_scan.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t file_count() {
    if (const char* v = std::getenv("ORRERIUM_BENCH_FILES")) return std::max<std::size_t>(1, std::strtoull(v, nullptr, 10));
    return 2000;
}

fs::path bench_dir() {
    if (const char* v = std::getenv("ORRERIUM_BENCH_DIR")) return v;
    return fs::temp_directory_path() / fmt::format("orrerium-plan-scan-bench-{}", ::getpid());
}

// A 2000 × 1500 picture of soft waves, different for every file, saved at quality 90.
bool write_photo(const fs::path& p, std::size_t i) {
    const int w = 2000, h = 1500;
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    const double fx = 17.0 + static_cast<double>(i % 97), fy = 13.0 + static_cast<double>(i % 89);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* o = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            o[0] = static_cast<uint8_t>(128 + 100 * std::sin(x / fx));
            o[1] = static_cast<uint8_t>(128 + 100 * std::cos(y / fy));
            o[2] = static_cast<uint8_t>((x + y + i) % 256);
        }
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    const int rc = vips_jpegsave(img, p.c_str(), "Q", 90, nullptr);
    g_object_unref(img);
    return rc == 0;
}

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
        if (!fs::exists(p) && !write_photo(p, i)) {
            state.SkipWithError("could not write the pictures");
            return;
        }
    }
    settings::Settings s;
    s.library_root = library.string();
    for (auto _ : state) {
        // The reference: the same files only hashed, one after the other.
        const auto hash_start = Clock::now();
        for (const auto& e : fs::directory_iterator(source)) benchmark::DoNotOptimize(importer::hash_file(e.path()));
        const double hashing = seconds_since(hash_start);

        auto conn = catalog::open_catalog(library);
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
        app::SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
        app::SharedFlag pause = std::make_shared<std::atomic<bool>>(false);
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
