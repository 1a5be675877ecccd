// A ZIP of many empty entries: counting it from its directory, and the scan and Go of its
// import plan, each with its time and the peak resident memory it reached, so that memory
// growing with the entry count shows. The reference, on the same archive in the same run, is
// `unzip -Z1` listing its names, the least any reading of the directory costs; the ratio is
// reference time ÷ Orrerium's time. ORRERIUM_BENCH_FILES sets the number of entries (default
// 200,000), ORRERIUM_BENCH_DIR the folder the archive and the library are made in (default a
// fresh folder under /tmp).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_common.h"
#include "catalog/catalog.h"
#include "importplan/archive_stage.h"
#include "importplan/import_go.h"
#include "importplan/plan_scan.h"
#include "queue/archive_scan.h"
#include "settings/settings.h"
#include "startup_grant.h"

namespace {

namespace fs = std::filesystem;

// Writes a ZIP with one zero-length regular file per index, named with seven zero-padded digits:
// 200,000 entries run from DCIM/0000000.jpg to DCIM/0199999.jpg. All names are distinct and
// equally long, so the size of the directory grows in step with the count.
void write_empty_entries(const fs::path& zip, std::size_t entries) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, zip.c_str());
    for (std::size_t i = 0; i < entries; ++i) {
        struct archive_entry* e = archive_entry_new();
        const std::string name = fmt::format("DCIM/{:07}.jpg", i);
        archive_entry_set_pathname(e, name.c_str());
        // The size is declared before the header goes out; at zero, no data call has to follow it.
        archive_entry_set_size(e, 0);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        // The entry is the caller's to free. Kept until the end, 200,000 of them would raise the
        // very peak memory that BM_CountArchiveOfEmptyEntries reports.
        archive_entry_free(e);
    }
    // A ZIP's central directory comes after its entries and is written at close, so the archive
    // can be counted or listed only once this has run.
    archive_write_close(a);
    archive_write_free(a);
}

// The archive is made before the clock starts, so the time covers counting alone. The rate divides
// one count by the time of the whole loop, which holds because the benchmark is registered with a
// single iteration.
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
        // A failed count is reported as 0 entries and does not end the benchmark, so an "entries"
        // figure of 0 means failure here.
        counted = c ? c->total : 0;
    }
    const double seconds = bench_common::seconds_since(start);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["entries"] = static_cast<double>(counted);
    // The floor of a nanosecond keeps the division finite if the clock shows no time passed.
    state.counters["entries_per_s"] = static_cast<double>(counted) / std::max(seconds, 1e-9);
    // Linux gives ru_maxrss in KiB, so 204,800 becomes 200 MiB. It is the peak of the process's
    // whole life, the writing of the archive included, unlike the peaks the other two benchmarks
    // reset.
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A folder named by the environment is left in place with its contents; only the folder made
    // for this run is deleted.
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}

}  // namespace

// The peak resident memory since the last reset, in MiB, from the kernel's own record.
double peak_mib() {
    // Finds the line that starts with "VmHWM:", skips those six characters and lets strtod pass
    // over the blanks and stop at the unit: "VmHWM: 204800 kB" gives 200. When the file can't be
    // read or has no such line, the result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}
// Starts the peak over from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The time `unzip -Z1` takes to list the archive's names.
double listing_seconds(const fs::path& zip) {
    const auto start = bench_common::Clock::now();
    // The names go to /dev/null so that no terminal slows the listing. The time includes starting
    // the shell and unzip. A non-zero status gives -1, which shows up as a negative ratio.
    if (std::system(fmt::format("unzip -Z1 '{}' > /dev/null", zip.string()).c_str()) != 0) return -1;
    return bench_common::seconds_since(start);
}

// Runs one import plan through both phases on one connection: the scan fills the plan, then Go
// carries it out. Each phase has its own clock and its own memory peak, while the catalog setup
// before them is in neither time.
void BM_ScanAndGoArchiveOfEmptyEntries(benchmark::State& state) {
    const std::size_t entries = bench_common::file_count(200000);
    const fs::path dir = bench_common::bench_dir("archive-go");
    const fs::path library = dir / "library";
    // With ORRERIUM_BENCH_DIR set the folder outlives a run, so an earlier library and its catalog
    // have to go before a new one is created.
    fs::remove_all(library);
    fs::create_directories(library);
    const fs::path zip = dir / "many.zip";
    write_empty_entries(zip, entries);
    settings::Settings s;
    s.library_root = library.string();
    s.governor.disk_floor_enforced = false;
    // The scan and Go with the workers the governor grants as the program starts.
    const bench_grant::AsTheProgramStarts started(s);
    for (auto _ : state) {
        auto conn = catalog::create_catalog(library);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            return;
        }
        // The queue row takes the fixed id 1 because the plan's source below names its archive by
        // entry_id 1; the two must stay equal.
        auto queued = conn->prepare("INSERT INTO archive_queue(id, path, kind) VALUES (1, ?1, 'zip')");
        queued->bind(1, zip.string());
        (void)queued->run();
        const core::Json source{{"entry_id", 1}, {"entry_kind", "archive"}, {"path", zip.string()}};
        auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source.dump());
        (void)st->run();
        // Read straight after the plan's insert: another insert on this connection would replace
        // the value.
        const int64_t plan = conn->last_insert_rowid();
        core::SharedFlag stop = core::make_flag(), pause = core::make_flag();

        reset_peak();
        const auto scan_start = bench_common::Clock::now();
        {
            // The block ends the life of the scan's inputs and outcome before Go's peak is reset,
            // so they do not count toward Go.
            const core::Json params{{"mode", "scan"}, {"plan_id", plan}};
            importplan::ScanInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}};
            if (auto scanned = importplan::run_import_scan(in); scanned.kind != jobs::JobOutcome::Kind::Done) {
                state.SkipWithError(scanned.error.c_str());
                return;
            }
        }
        const double scanning = bench_common::seconds_since(scan_start);
        // Has to be read before the next reset_peak, which discards the scan's peak.
        const double scan_peak = peak_mib();
        (void)conn->exec(fmt::format("UPDATE dup_plans SET transfer_mode='copy', phase='executing' WHERE id={}", plan));

        reset_peak();
        const auto go_start = bench_common::Clock::now();
        // Same plan id as the scan, whose row has just been switched to copying and to the
        // executing phase.
        const core::Json params{{"mode", "go"}, {"plan_id", plan}};
        importplan::GoInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}, {}};
        const auto outcome = importplan::run_import_go(in);
        const double going = bench_common::seconds_since(go_start);
        const double go_peak = peak_mib();
        if (outcome.kind != jobs::JobOutcome::Kind::Done) {
            state.SkipWithError(outcome.error.c_str());
            return;
        }
        const double listing = listing_seconds(zip);
        // The result is nested: the outer level is empty when the query fails, the inner one when
        // there is no value. Either case prints -1 rows.
        const auto rows = conn->query_int(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={}", plan));
        state.counters["scan_s"] = scanning;
        state.counters["go_s"] = going;
        state.counters["scan_peak_mib"] = scan_peak;
        state.counters["go_peak_mib"] = go_peak;
        // Above 1 means faster than unzip. A listing of 0.2 s against 1.5 s of scan and 0.5 s of
        // Go gives 0.1.
        state.counters["ratio"] = listing / (scanning + going);
        std::printf(
            "%zu empty entries, %lld plan rows: scan %.2f s (peak %.0f MiB), Go %.2f s (peak %.0f MiB)\n"
            "unzip -Z1 listing the names: %.2f s\n"
            "ratio (reference time / scan and Go time): %.3f\n",
            entries, static_cast<long long>(rows && *rows ? **rows : -1), scanning, scan_peak, going, go_peak, listing,
            listing / (scanning + going));
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}

// Go's staging over a ZIP of one-byte entries, each the entry of a plan row that brings
// nothing in (a declined duplicate), so that only what staging keeps per row is measured.
void BM_StageArchiveOfPlannedEntries(benchmark::State& state) {
    const std::size_t entries = bench_common::file_count(200000);
    const fs::path dir = bench_common::bench_dir("archive-stage");
    const fs::path library = dir / "library";
    fs::remove_all(library);
    fs::create_directories(library);
    const fs::path zip = dir / "many.zip";
    {
        struct archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        archive_write_open_filename(a, zip.c_str());
        for (std::size_t i = 0; i < entries; ++i) {
            struct archive_entry* e = archive_entry_new();
            const std::string name = fmt::format("DCIM/{:07}.jpg", i);
            archive_entry_set_pathname(e, name.c_str());
            // Must equal the number of bytes passed to archive_write_data below.
            archive_entry_set_size(e, 1);
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_write_header(a, e);
            archive_write_data(a, "x", 1);
            archive_entry_free(e);
        }
        archive_write_close(a);
        archive_write_free(a);
    }
    for (auto _ : state) {
        auto conn = catalog::create_catalog(library);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            return;
        }
        const core::Json source{{"entry_id", 1}, {"entry_kind", "archive"}, {"path", zip.string()}};
        auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source.dump());
        (void)st->run();
        const int64_t plan = conn->last_insert_rowid();
        (void)conn->exec(fmt::format("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, {}, '')", plan));
        (void)conn->exec("BEGIN");
        // The names are built with the same format as the archive's entries, and the directory row
        // has an empty rel_dir, so each row's path is exactly one entry's path. The size of 1
        // agrees as well.
        auto row = conn->prepare(
            "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, action) VALUES (?1, 'duplicate', 1, ?2, "
            "1, 'decline_skip')");
        for (std::size_t i = 0; i < entries; ++i) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset. The
            // surrounding transaction spares a commit for each row.
            row->reset();
            row->bind(1, plan).bind(2, fmt::format("DCIM/{:07}.jpg", i));
            (void)row->run();
        }
        (void)conn->exec("COMMIT");
        core::SharedFlag stop = core::make_flag(), pause = core::make_flag();

        reset_peak();
        // Just after the reset the peak equals what is resident now, catalog connection included.
        // Subtracting it leaves the growth: 140 MiB after 90 MiB is 50.
        const double before = peak_mib();
        const auto start = bench_common::Clock::now();
        auto staged = importplan::stage_archive_for_go(*conn, plan, zip, library, dir / "staging", 0, stop, pause, {});
        const double staging = bench_common::seconds_since(start);
        // The staging result is still alive here, so what it holds per row is part of the peak.
        const double peak = peak_mib();
        if (!staged.staged) {
            state.SkipWithError(staged.stop.error.c_str());
            return;
        }
        const double listing = listing_seconds(zip);
        state.counters["stage_s"] = staging;
        state.counters["stage_peak_growth_mib"] = peak - before;
        state.counters["ratio"] = listing / staging;
        std::printf(
            "%zu one-byte entries, %zu rows matched: staging %.2f s, peak memory %.0f MiB above the %.0f MiB "
            "before it\nunzip -Z1 listing the names: %.2f s\nratio (reference time / staging time): %.3f\n",
            entries, staged.staged->entries.size(), staging, peak - before, before, listing, listing / staging);
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}

// Benchmarks run in the order they are registered. Counting comes first of these three because its
// lifetime peak would otherwise take in the memory of the other two.
BENCHMARK(BM_CountArchiveOfEmptyEntries)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StageArchiveOfPlannedEntries)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ScanAndGoArchiveOfEmptyEntries)->Iterations(1)->Unit(benchmark::kSecond);
