// The export of originals against what a Linux user would do by hand: `cp -r`, `sync` and
// `b3sum` of the copies (the export hashes every file it writes for its manifest and forces
// it to disk). Both sides copy the same camera-sized files, read once beforehand so both
// start from the page cache, in the same run; the ratio is ours over the reference (below 1:
// we are faster).
//
// ORRERIUM_BENCH_DIR picks the folder; ORRERIUM_BENCH_FILES the number of files (default
// 300); ORRERIUM_BENCH_FILE_KB the size of each (default 4096).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "browse/photo_filter.h"
#include "catalog/catalog.h"
#include "export/export_copy.h"
#include "jobs/clock.h"
#include "library/transfer.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

bool write_noise(const fs::path& p, std::size_t bytes, uint32_t seed) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<uint32_t> block(1 << 16);
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t left = bytes; left > 0;) {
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

void BM_ExportOriginalsAgainstCpSyncB3sum(benchmark::State& state) {
    const char* kb_text = std::getenv("ORRERIUM_BENCH_FILE_KB");
    const std::size_t file_bytes = (kb_text && *kb_text ? std::strtoul(kb_text, nullptr, 10) : 4096) * 1024;
    const std::size_t files = bench_common::file_count(300);
    const fs::path root = bench_common::bench_dir("export");
    const fs::path lib = root / "library", ours = root / "ours", cp_dir = root / "cp";
    fs::create_directories(lib / "2024" / "05");
    auto conn = catalog::create_catalog(lib);
    if (!conn) {
        state.SkipWithError(conn.error().c_str());
        return;
    }
    (void)conn->exec("BEGIN");
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = fmt::format("IMG_{:04}.JPG", i);
        if (!write_noise(lib / "2024" / "05" / name, file_bytes, static_cast<uint32_t>(i))) {
            state.SkipWithError("could not write the camera files");
            return;
        }
        (void)library::hash_file(lib / "2024" / "05" / name);  // into the page cache
        (void)conn->exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                                     "VALUES ({0}, 'h{0}', {1}, '2024-05-01', 2024, 5, '2024/05/{2}', '{2}')",
                                     i + 1, file_bytes, name));
    }
    (void)conn->exec("COMMIT");
    for (auto _ : state) {
        jobs::ProgressReporter progress("export", 0, std::make_shared<std::atomic<uint64_t>>(0),
                                        jobs::system_clock().now(), jobs::system_clock());
        const auto start = Clock::now();
        auto outcome = export_copy::write_export(*conn, lib, {}, photo_filter::PhotoFilter{}, ours, export_files::ExportStructure::Flat, 1,
                                                 export_copy::WaitPolicy{}, core::make_flag(), core::make_flag(),
                                                 progress);
        const double took = seconds_since(start);
        if (outcome.kind != jobs::JobOutcome::Kind::Done) state.SkipWithError("the export did not finish");
        const auto ref_start = Clock::now();
        const int rc = std::system(fmt::format("cp -r '{0}' '{1}' && sync -f '{1}' && b3sum --no-mmap --num-threads 1 "
                                               "'{1}'/* > /dev/null",
                                               (lib / "2024" / "05").string(), cp_dir.string())
                                       .c_str());
        const double reference = seconds_since(ref_start);
        if (rc != 0) {
            state.SkipWithError("cp, sync or b3sum failed");
            break;
        }
        state.counters["ours_s"] = took;
        state.counters["reference_s"] = reference;
        state.counters["ratio"] = took / reference;
        std::printf("export %zu files of %zu KiB: ours %.2f s, cp + sync + b3sum %.2f s, ratio %.2f\n", files,
                    file_bytes / 1024, took, reference, took / reference);
    }
    fs::remove_all(root);
}
BENCHMARK(BM_ExportOriginalsAgainstCpSyncB3sum)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
