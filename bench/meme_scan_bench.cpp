// The meme scan of a folder (`meme_scan_start`'s job) over a phone backup of camera JPEGs
// (12 MP, camera EXIF, a third with an sRGB and a third with a Display P3 profile), against
// `vipsthumbnail --size 512` of the same files, one process per file and as many at once as
// the scan has workers (`xargs -P N`): what a user would run to look at every picture once.
// Both read the files from the page cache (they are read once beforehand).
//
// Prints both wall times, both processor times and the ratio (vipsthumbnail time ÷ scan time:
// 1.0 means the scan keeps up with it): first with the workers the governor grants as the
// program starts (startup_grant.h: Low power while the user is at the computer), then with
// Full power pinned, vipsthumbnail each time with as many processes as the scan had workers.
// ORRERIUM_BENCH_FILES sets the number of photos (default 60), ORRERIUM_BENCH_DIR the folder.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "catalog/catalog.h"
#include "governor/governor.h"
#include "imaging/imaging.h"
#include "jobs/clock.h"
#include "jobs/progress.h"
#include "library/transfer.h"
#include "settings/settings.h"
#include "sorting/meme.h"
#include "startup_grant.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

using bench_common::process_cpu_seconds;

double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using bench_common::quoted;

void BM_MemeScanAgainstVipsthumbnail(benchmark::State& state) {
    (void)imaging::start();
    const fs::path dir = bench_common::bench_dir("meme-scan");
    const fs::path folder = dir / "phone" / "DCIM", root = dir / "library", thumbs = dir / "thumbs";
    const std::size_t n = bench_common::file_count(60);
    fs::create_directories(folder);
    fs::create_directories(root);
    // The photos are made on every core: the maker takes about half a second a photo.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    {
        std::vector<std::jthread> makers;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
            makers.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < n;) {
                    const fs::path p = folder / fmt::format("IMG_{:04}.JPG", i);
                    if (!fs::exists(p) && !bench_photos::write_photo(p, i, "2024:05:01 10:00:00")) failed = true;
                }
            });
    }
    if (failed) {
        state.SkipWithError("could not write the photos");
        return;
    }
    uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path p = folder / fmt::format("IMG_{:04}.JPG", i);
        (void)library::hash_file(p);  // into the page cache
        bytes += fs::file_size(p);
    }
    settings::Settings s;
    s.library_root = root.string();
    bench_grant::AsTheProgramStarts started(s);

    for (auto _ : state) {
        for (const bool full_power : {false, true}) {
            if (full_power) started.pin_full_power();
            const std::string grant = bench_grant::AsTheProgramStarts::label();
            // What the scan asks the governor for, asked the same way.
            const uint64_t workers = governor::job_workers_now(s.perf_mode, folder.string());
            fs::remove(catalog::catalog_path(root));
            auto conn = catalog::create_catalog(root);
            if (!conn) {
                state.SkipWithError(conn.error().c_str());
                break;
            }
            const core::Json params{{"job_id", 1}, {"path", folder.string()}, {"threshold", 0}};
            const std::string kind = "meme_scan";
            const jobs::BodyChoice choice{kind, {}, {}, {}, {}};
            jobs::ProgressReporter progress(kind, 1, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                            jobs::system_clock());
            jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(), core::make_flag(), progress};
            const double cpu0 = process_cpu_seconds();
            const auto start = Clock::now();
            const auto outcome = meme::run_meme_scan_job(in);
            const double took = seconds_since(start), cpu = process_cpu_seconds() - cpu0;
            const auto scanned = outcome.progress.value("scanned", uint64_t{0});
            if (outcome.kind != jobs::JobOutcome::Kind::Done || scanned != n) {
                state.SkipWithError(fmt::format("the scan looked at {} of {} photos", scanned, n).c_str());
                break;
            }

            fs::remove_all(thumbs);
            fs::create_directories(thumbs);
            const std::string cmd = fmt::format("ls {}/*.JPG | xargs -P {} -n 1 vipsthumbnail --size 512 -o {}/%s.jpg",
                                                quoted(folder), workers, quoted(thumbs));
            const double child0 = children_cpu_seconds();
            const auto ref_start = Clock::now();
            const int rc = std::system(cmd.c_str());
            const double reference = seconds_since(ref_start), ref_cpu = children_cpu_seconds() - child0;
            if (rc != 0) {
                state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
                break;
            }
            std::printf("meme scan of %zu camera JPEGs (%.0f MB), %s, %llu workers:\n"
                        "  scan %.2f s, %.1f s of processor time (%.0f ms a photo)\n"
                        "  vipsthumbnail --size 512, xargs -P %llu: %.2f s, %.1f s of processor time (%.0f ms a photo)\n"
                        "  ratio (vipsthumbnail time / scan time): %.2f\n",
                        n, static_cast<double>(bytes) / 1e6, grant.c_str(), static_cast<unsigned long long>(workers), took, cpu,
                        1000 * cpu / n, static_cast<unsigned long long>(workers), reference, ref_cpu, 1000 * ref_cpu / n,
                        reference / took);
            const std::string tag = full_power ? "full_power_" : "";
            state.counters[tag + "scan_s"] = took;
            state.counters[tag + "vipsthumbnail_s"] = reference;
            state.counters[tag + "ratio"] = reference / took;
            state.counters[tag + "workers"] = static_cast<double>(workers);
            if (full_power) started.unpin();
        }
    }
    std::error_code ec;
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir, ec);
}
BENCHMARK(BM_MemeScanAgainstVipsthumbnail)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
