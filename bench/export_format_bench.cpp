// The export in a chosen format (`export_format_start`'s job) against what a Linux user would
// run by hand on the same photos: libvips's own command line, one process per photo, as many
// at once as the export has workers (`xargs -P N vips jpegsave … --Q 90`, or
// `vips copy … out.webp[Q=80]`), at the same quality. The photos are camera JPEGs of 12 MP
// with camera EXIF, a third of them with an sRGB profile and a third with Display P3 (which
// the export converts to sRGB and vips does not), read once beforehand so that both start
// from the page cache. The export also forces each file to disk; vips does not.
//
// Prints both wall times, both processor times and the ratio (vips time ÷ export time: 1.0
// means the export keeps up with vips): first with the workers the governor grants as the
// program starts (startup_grant.h: Low power while the user is at the computer), then with Full
// power pinned as the power card's button does, vips each time with as many processes as the
// export had workers (and, beside the first, vips with a process on every core).
// ORRERIUM_BENCH_FILES sets the number of photos (default 38), ORRERIUM_BENCH_DIR the folder.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "catalog/catalog.h"
#include "export/export_format.h"
#include "governor/compute.h"
#include "governor/governor.h"
#include "imaging/imaging.h"
#include "jobs/clock.h"
#include "jobs/progress.h"
#include "library/transfer.h"
#include "settings/settings.h"
#include "startup_grant.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

using bench_common::process_cpu_seconds;

// Processor time of every child process waited for so far.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using bench_common::quoted;

struct Library {
    fs::path dir, root;
    std::size_t photos = 0;
    uint64_t bytes = 0;
};

// The library of camera JPEGs, made once per run (kept with ORRERIUM_BENCH_DIR).
const Library* library(benchmark::State& state) {
    static Library lib;
    static std::string failed;
    if (lib.photos == 0 && failed.empty()) {
        lib.dir = bench_common::bench_dir("export-format");
        lib.root = lib.dir / "library";
        const std::size_t n = bench_common::file_count(38);
        fs::create_directories(lib.root / "2024" / "05");
        fs::remove(catalog::catalog_path(lib.root));
        auto conn = catalog::create_catalog(lib.root);
        if (!conn) failed = conn.error();
        for (std::size_t i = 0; failed.empty() && i < n; ++i) {
            const std::string name = fmt::format("IMG_{:04}.JPG", i);
            const fs::path p = lib.root / "2024" / "05" / name;
            if (!fs::exists(p) && !bench_photos::write_photo(p, i, "2024:05:01 10:00:00")) failed = "could not write";
            (void)library::hash_file(p);  // into the page cache
            lib.bytes += fs::file_size(p);
            const bool srgb = bench_photos::colour_note_of(i) == bench_photos::ColourNote::Srgb;
            (void)conn->exec(fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, orientation, "
                "color_space) VALUES ({0}, 'h{0}', {1}, '2024-05-01 10:00:00', 2024, 5, '2024/05/{2}', '{2}', 1, '{3}')",
                i + 1, fs::file_size(p), name, srgb ? "1" : "65535"));
        }
        if (failed.empty()) lib.photos = n;
        if (!std::getenv("ORRERIUM_BENCH_DIR")) std::atexit([] { fs::remove_all(lib.dir); });
    }
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return nullptr;
    }
    return &lib;
}

void BM_ExportFormatAgainstVips(benchmark::State& state, export_format::ExportFormat format) {
    (void)imaging::start();
    const Library* lib = library(state);
    if (!lib) return;
    const bool jpeg = format.kind == export_format::Kind::Jpeg;
    const fs::path ours = lib->dir / "ours", theirs = lib->dir / "vips";
    settings::Settings s;
    s.library_root = lib->root.string();
    bench_grant::AsTheProgramStarts started(s);

    for (auto _ : state) {
        for (const bool full_power : {false, true}) {
            if (full_power) started.pin_full_power();
            const std::string grant = bench_grant::AsTheProgramStarts::label();
            // What the export asks the governor for, asked the same way.
            const uint64_t workers = export_format::convert_workers(s, lib->root, ours);
            fs::remove_all(ours);
            fs::remove_all(theirs);
            fs::create_directories(theirs);
            auto conn = catalog::open_catalog(lib->root);
            if (!conn) {
                state.SkipWithError(conn.error().c_str());
                break;
            }
            const core::Json params{{"job_id", 1},
                                    {"dest", ours.string()},
                                    {"filter", core::Json::object()},
                                    {"format", export_format::format_to_value(format)},
                                    {"structure", "flat"}};
            const std::string kind = "export_convert";
            const jobs::BodyChoice choice{kind, {}, {}, {}, {}};
            jobs::ProgressReporter progress(kind, 1, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                            jobs::system_clock());
            jobs::JobInputs in{*conn, kind, lib->root, s, params, choice, core::make_flag(), core::make_flag(), progress};
            const double cpu0 = process_cpu_seconds();
            const auto start = Clock::now();
            const auto outcome = export_format::run_export_convert(in);
            const double took = seconds_since(start), cpu = process_cpu_seconds() - cpu0;
            const auto written = outcome.progress.value("files_written", uint64_t{0});
            if (outcome.kind != jobs::JobOutcome::Kind::Done || written != lib->photos) {
                state.SkipWithError(fmt::format("the export wrote {} of {} files", written, lib->photos).c_str());
                break;
            }

            const std::string each =
                jpeg ? fmt::format("vips jpegsave \"$0\" {}/\"$(basename \"$0\" .JPG)\".jpg --Q {}", quoted(theirs),
                                   format.quality)
                     : fmt::format("vips copy \"$0\" {}/\"$(basename \"$0\" .JPG)\".webp[Q={}]", quoted(theirs),
                                   format.quality);
            const std::string cmd = fmt::format("ls {0}/*.JPG | xargs -P {1} -n 1 sh -c '{2}'",
                                                quoted(lib->root / "2024" / "05"), workers, each);
            const double child0 = children_cpu_seconds();
            const auto ref_start = Clock::now();
            const int rc = std::system(cmd.c_str());
            const double reference = seconds_since(ref_start), ref_cpu = children_cpu_seconds() - child0;
            if (rc != 0) {
                state.SkipWithError("vips failed (is libvips-tools installed?)");
                break;
            }
            // At the starting grant, vips also with a process on every core, the ratio printed beside.
            std::optional<double> everywhere;
            const uint64_t cores = compute::logical_cores();
            if (!full_power && cores > workers) {
                fs::remove_all(theirs);
                fs::create_directories(theirs);
                const auto all_start = Clock::now();
                if (std::system(fmt::format("ls {0}/*.JPG | xargs -P {1} -n 1 sh -c '{2}'",
                                            quoted(lib->root / "2024" / "05"), cores, each)
                                    .c_str()) == 0)
                    everywhere = seconds_since(all_start);
            }
            uint64_t ours_bytes = 0, their_bytes = 0;
            for (const auto& e : fs::directory_iterator(ours))
                if (e.path().extension() != ".csv") ours_bytes += e.file_size();
            for (const auto& e : fs::directory_iterator(theirs)) their_bytes += e.file_size();
            std::printf("export as %s q%d of %zu camera JPEGs (%.0f MB), %s, %llu workers:\n"
                        "  export %.2f s, %.1f s of processor time (%.0f ms a photo), %.0f MB written\n"
                        "  vips, xargs -P %llu: %.2f s, %.1f s of processor time (%.0f ms a photo), %.0f MB written\n"
                        "  ratio (vips time / export time): %.2f\n",
                        jpeg ? "JPEG" : "WebP", format.quality, lib->photos, static_cast<double>(lib->bytes) / 1e6,
                        grant.c_str(), static_cast<unsigned long long>(workers), took, cpu, 1000 * cpu / lib->photos,
                        static_cast<double>(ours_bytes) / 1e6, static_cast<unsigned long long>(workers), reference, ref_cpu,
                        1000 * ref_cpu / lib->photos, static_cast<double>(their_bytes) / 1e6, reference / took);
            if (everywhere) {
                std::printf("  vips, xargs -P %llu (every core): %.2f s; ratio (vips time / export time): %.2f\n",
                            static_cast<unsigned long long>(cores), *everywhere, *everywhere / took);
                state.counters["all_cores_ratio"] = *everywhere / took;
            }
            const std::string tag = full_power ? "full_power_" : "";
            state.counters[tag + "ours_s"] = took;
            state.counters[tag + "vips_s"] = reference;
            state.counters[tag + "ratio"] = reference / took;
            state.counters[tag + "workers"] = static_cast<double>(workers);
            if (full_power) started.unpin();
        }
    }
    fs::remove_all(ours);
    fs::remove_all(theirs);
}

BENCHMARK_CAPTURE(BM_ExportFormatAgainstVips, jpeg_q90, export_format::ExportFormat{export_format::Kind::Jpeg, 90})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ExportFormatAgainstVips, webp_q80,
                  export_format::ExportFormat{export_format::Kind::WebpLossy, 80})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
