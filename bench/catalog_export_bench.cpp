// The catalog written out as CSV, a million photos, against what a user would run by hand:
// `sqlite3 -csv` of the same columns from the same catalog, written to a file and forced to
// disk as the export forces its own. Both read the generated library's catalog after it was
// read once, so both start from the page cache; the ratio is the peer's time over ours
// (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "bench_common.h"
#include "catalog/catalog.h"
#include "export/catalog_export.h"
#include "generated_catalog.h"
#include "jobs/clock.h"
#include "jobs/executor.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

// Processor seconds (user + system) of this process, or of the children it waited for.
double processor_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The columns the export writes, as the catalog holds them, for the peer.
constexpr const char* kPeerQuery =
    "SELECT p.id, p.original_name, p.rel_path, p.raw_linked, p.original_abs_path, p.source_path, p.taken_at, "
    "p.imported_at, p.batch_id, p.is_video, p.size, p.width, p.height, p.hash, p.phash, p.camera_make, "
    "p.camera_model, p.lens_model, p.focal_len, p.focal_len_35, p.f_number, p.exposure_time, p.exposure_label, "
    "p.iso, p.flash_fired, p.orientation, p.gps_lat, p.gps_lon, p.gps_alt, p.tz_offset_min, p.subsec_ms, "
    "p.software, p.artist, p.copyright, p.color_space, p.bit_depth, p.rating, p.keywords, p.label, p.title, "
    "p.description, p.meta_json, t.text, al.names "
    "FROM photos p LEFT JOIN photo_text t ON t.photo_id = p.id "
    "LEFT JOIN (SELECT ap.photo_id, group_concat(a.name, '; ') AS names FROM album_photos ap "
    "JOIN albums a ON a.id = ap.album_id GROUP BY ap.photo_id) al ON al.photo_id = p.id ORDER BY p.id";

void BM_CatalogExportCsvAgainstSqlite3(benchmark::State& state) {
    const fs::path& lib = bench_catalog::library();
    const fs::path root = bench_common::bench_dir("catalog-export");
    const fs::path ours = root / "ours", theirs = root / "sqlite3";
    settings::Settings s;
    s.library_root = lib.string();
    const fs::path db = catalog::catalog_path(lib);
    (void)std::system(fmt::format("cat '{}' > /dev/null", db.string()).c_str());

    for (auto _ : state) {
        fs::remove_all(root);
        fs::create_directories(ours);
        fs::create_directories(theirs);
        auto conn = catalog::open_catalog(lib);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            break;
        }
        const core::Json params{{"job_id", 1}, {"dest", ours.string()}, {"format", "csv"}};
        const std::string kind = "catalog_export";
        const jobs::BodyChoice choice{kind, {}, {}, {}, {}};
        jobs::ProgressReporter progress(kind, 1, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                        jobs::system_clock());
        jobs::JobInputs in{*conn, kind, lib, s, params, choice, core::make_flag(), core::make_flag(), progress};
        const double cpu0 = processor_seconds(RUSAGE_SELF);
        const auto start = Clock::now();
        const auto outcome = catalog_export::run_catalog_export(in);
        const double took = seconds_since(start), cpu = processor_seconds(RUSAGE_SELF) - cpu0;
        if (outcome.kind != jobs::JobOutcome::Kind::Done) {
            state.SkipWithError(("the export did not finish: " + outcome.error).c_str());
            break;
        }
        const fs::path out = theirs / "catalog.csv";
        const double peer_cpu0 = processor_seconds(RUSAGE_CHILDREN);
        const auto peer_start = Clock::now();
        const int rc = std::system(fmt::format("sqlite3 -readonly -csv -header '{}' \"{}\" > '{}' && sync -f '{}'",
                                               db.string(), kPeerQuery, out.string(), out.string())
                                       .c_str());
        const double peer = seconds_since(peer_start), peer_cpu = processor_seconds(RUSAGE_CHILDREN) - peer_cpu0;
        if (rc != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
        state.counters["ours_s"] = took;
        state.counters["sqlite3_s"] = peer;
        state.counters["ratio"] = peer / took;
        state.counters["cpu_ratio"] = peer_cpu / cpu;
        std::printf("catalog export of %d photos as CSV: ours %.2f s (%.2f processor-s, %.1f MB), sqlite3 -csv "
                    "%.2f s (%.2f processor-s, %.1f MB); sqlite3's time over ours %.2f, its processor time over "
                    "ours %.2f\n",
                    bench_catalog::kPhotos, took, cpu,
                    static_cast<double>(fs::file_size(ours / "orrerium-catalog-1.csv")) / 1e6, peer, peer_cpu,
                    static_cast<double>(fs::file_size(out)) / 1e6, peer / took, peer_cpu / cpu);
    }
    fs::remove_all(root);
}
BENCHMARK(BM_CatalogExportCsvAgainstSqlite3)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
