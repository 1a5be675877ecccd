// Counting a queued ZIP of many empty entries from its directory: entries per second and the
// process's peak resident memory after the count, so that memory growing with the entry count
// shows. ORRERIUM_BENCH_FILES sets the number of entries (default 200,000), ORRERIUM_BENCH_DIR
// the folder the archive is made in (default a fresh folder under /tmp).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_common.h"
#include "queue/archive_scan.h"

namespace {

namespace fs = std::filesystem;

void write_empty_entries(const fs::path& zip, std::size_t entries) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, zip.c_str());
    for (std::size_t i = 0; i < entries; ++i) {
        struct archive_entry* e = archive_entry_new();
        const std::string name = fmt::format("DCIM/{:07}.jpg", i);
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, 0);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

void BM_CountArchiveOfEmptyEntries(benchmark::State& state) {
    const std::size_t entries = bench_common::file_count(200000);
    const fs::path dir = bench_common::bench_dir("archive-count");
    fs::create_directories(dir);
    const fs::path zip = dir / "many.zip";
    write_empty_entries(zip, entries);
    auto stop = core::make_flag();
    uint64_t counted = 0;
    const auto start = bench_common::Clock::now();
    for (auto _ : state) {
        auto c = queue::count_archive_entries(zip, queue::ArchiveFormat::Zip, false, {}, stop);
        counted = c ? c->total : 0;
    }
    const double seconds = bench_common::seconds_since(start);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["entries"] = static_cast<double>(counted);
    state.counters["entries_per_s"] = static_cast<double>(counted) / std::max(seconds, 1e-9);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_CountArchiveOfEmptyEntries)->Iterations(1)->Unit(benchmark::kSecond);
