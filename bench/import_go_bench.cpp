// Go of an import plan in copy mode over a folder of camera-sized JPEGs, the whole pipeline
// (copy, fsync, re-read, hash, metadata, thumbnail, catalog rows), with the copy workers the
// governor grants. The reference, on the same files in the same run: `cp` of the folder,
// `sync`, and `b3sum` of both sides, which copies, makes durable and proves the bytes the
// way Go does, without any of the photo work. Prints files/s and MB/s of both and the ratio
// (reference time ÷ Go time: 1.0 means Go keeps up with the plain tools).
// ORRERIUM_BENCH_FILES sets the number of files (default 300), ORRERIUM_BENCH_DIR the folder
// the source and the library are made in (default a fresh folder under /tmp).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "app/modules.h"
#include "catalog/catalog.h"
#include "imaging/imaging.h"
#include "queue/stages.h"
#include "importplan/import_go.h"
#include "importplan/plan_scan.h"
#include "importplan/plan_sources.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

std::size_t file_count() { return bench_common::file_count(300); }

fs::path bench_dir() { return bench_common::bench_dir("import-go"); }

// Processor time of the whole process so far, in seconds: what Go costs, which a busy
// machine changes far less than it changes the wall clock.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char ch : p.string()) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

void BM_GoCopyOfCameraJpegs(benchmark::State& state) {
    (void)imaging::start();
    app::register_all_analysers();  // Go takes its first look at each photo as the program does
    const fs::path dir = bench_dir();
    const fs::path source = dir / "card" / "DCIM" / "100CANON";
    const fs::path library = dir / "library";
    const fs::path reference = dir / "reference";
    const std::size_t n = file_count();
    fs::remove_all(library);
    fs::remove_all(reference);
    fs::create_directories(source);
    fs::create_directories(library);
    uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path p = source / fmt::format("IMG_{:04}.JPG", i);
        const std::string taken = fmt::format("2024:{:02}:{:02} 10:{:02}:00", 1 + i % 12, 1 + i % 28, i % 60);
        if (!fs::exists(p) && !bench_photos::write_photo(p, i, taken)) {
            state.SkipWithError("could not write the pictures");
            return;
        }
        bytes += fs::file_size(p);
    }
    settings::Settings s;
    s.library_root = library.string();
    s.governor.disk_floor_enforced = false;
    const double mb = static_cast<double>(bytes) / 1e6;

    for (auto _ : state) {
        auto conn = catalog::create_catalog(library);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            return;
        }
        const core::Json source_json{{"entry_id", 1}, {"entry_kind", "folder"}, {"path", (dir / "card").string()}};
        auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source_json.dump());
        (void)st->run();
        const int64_t plan = conn->last_insert_rowid();
        core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
        {
            const core::Json params{{"mode", "scan"}, {"plan_id", plan}};
            importplan::ScanInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}};
            if (auto scanned = importplan::run_import_scan(in); scanned.kind != jobs::JobOutcome::Kind::Done) {
                state.SkipWithError(scanned.error.c_str());
                return;
            }
        }
        (void)conn->exec(fmt::format("UPDATE dup_plans SET transfer_mode='copy', phase='executing' WHERE id={}", plan));

        // The reference on the same files, right before Go, with the same files as warm.
        const std::string cmd = fmt::format("cp -r {} {} && sync && b3sum {}/* {}/* > /dev/null", quoted(source),
                                            quoted(reference), quoted(source), quoted(reference));
        const auto ref_start = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("cp, sync or b3sum failed (is b3sum installed?)");
            return;
        }
        const double plain = seconds_since(ref_start);

        const uint64_t workers = importplan::copy_worker_count(source.string(), library.string(), s.perf_mode);
        std::printf("copy workers granted: %llu\n", static_cast<unsigned long long>(workers));
        for (auto& t : queue::STAGE_TOTAL_NS) t = 0;
        const core::Json params{{"mode", "go"}, {"plan_id", plan}};
        importplan::GoInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}, {}};
        const double cpu_start = process_cpu_seconds();
        const auto start = Clock::now();
        const auto outcome = importplan::run_import_go(in);
        const double going = seconds_since(start);
        const double cpu = process_cpu_seconds() - cpu_start;
        if (outcome.kind != jobs::JobOutcome::Kind::Done) {
            state.SkipWithError(outcome.error.c_str());
            return;
        }
        static constexpr const char* kStages[] = {"walk", "archive", "copy+hash", "verify", "fingerprint",
                                                  "thumbnail", "check library", "filing", "catalog", "archive copy"};
        for (std::size_t i = 0; i < queue::STAGE_TOTAL_NS.size() && i < 10; ++i)
            if (queue::STAGE_TOTAL_NS[i] > 0)
                std::printf("  stage %-14s %.2f s (all threads)\n", kStages[i],
                            static_cast<double>(queue::STAGE_TOTAL_NS[i].load()) / 1e9);
        const auto placed = conn->query_int("SELECT COUNT(*) FROM photos");
        state.counters["files_per_s"] = static_cast<double>(n) / going;
        state.counters["ratio"] = plain / going;
        state.counters["go_cpu_s"] = cpu;
        std::printf(
            "import Go (copy): %zu JPEGs, %.1f MB, %lld placed, in %.2f s = %.1f files/s, %.1f MB/s, "
            "%.2f s of processor time\n"
            "cp + sync + b3sum of both sides: %.2f s = %.1f files/s, %.1f MB/s\n"
            "ratio (reference time / Go time): %.2f\n",
            n, mb, static_cast<long long>(placed && *placed ? **placed : -1), going, static_cast<double>(n) / going,
            mb / going, cpu, plain, static_cast<double>(n) / plain, mb / plain, plain / going);
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}
BENCHMARK(BM_GoCopyOfCameraJpegs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
