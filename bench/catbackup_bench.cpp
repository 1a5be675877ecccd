// The decisions backup of a library whose ledger holds a million events (the section that
// grows with a library): the time and the peak memory of writing it and of inspecting the
// file, each against a reference measured in the same run on the same data — for the
// export, reading the same events out of the catalog with one statement; for the
// inspection, the SHA-256 of the file's bytes by OpenSSL. The ratio is ours over the
// reference. Peak memory is the process's high-water mark, reset before each step.
//
// ORRERIUM_BENCH_FILES sets the number of ledger events (default 1000000); ORRERIUM_BENCH_DIR
// the folder the library and the file are made in.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <openssl/evp.h>

#include "bench_common.h"
#include "catalog/catalog.h"
#include "catbackup/format.h"
#include "catbackup/library.h"
#include "catbackup/writer.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

// The process's peak resident memory since the last reset, in MiB.
double peak_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct Library {
    fs::path root, file;
    bool ready = false;
    ~Library() {
        // A folder the run made for itself goes with it; one the caller named stays.
        std::error_code ec;
        if (!std::getenv("ORRERIUM_BENCH_DIR") && !root.empty()) fs::remove_all(root.parent_path(), ec);
    }
};

// A catalog whose photo history holds `events` events, made once.
const Library& library(std::size_t events) {
    static Library l;
    if (!l.root.empty()) return l;
    const fs::path dir = bench_common::bench_dir("catbackup");
    l.root = dir / "library";
    l.file = dir / "decisions.qzbackup";
    fs::create_directories(l.root);
    auto conn = catalog::create_catalog(l.root);
    if (!conn) return l;
    const std::string fill = fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i < {}) "
        "INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, at) SELECT NULL, "
        "printf('%064x', i * 2654435761), CASE WHEN i % 3 = 0 THEN 'imported' ELSE 'moved' END, "
        "printf('/media/me/Cards/DCIM/100CANON/IMG_%05d.JPG', i % 100000), "
        "printf('/media/me/Photos/2024/%02d/IMG_%05d.JPG', i % 12 + 1, i % 100000), '', '2024-05-01 10:00:00' "
        "FROM k",
        events - 1);
    l.ready = conn->exec("BEGIN") && conn->exec(fill) && conn->exec("COMMIT");
    return l;
}

void BM_DecisionsBackupOfAMillionEvents(benchmark::State& state) {
    const std::size_t events = bench_common::file_count(1000000);
    const Library& lib = library(events);
    if (!lib.ready) {
        state.SkipWithError("could not make the library");
        return;
    }
    for (auto _ : state) {
        // The reference of the export: the same rows, out of the same catalog.
        auto conn = catalog::open_catalog(lib.root);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            return;
        }
        auto t = Clock::now();
        {
            auto st = conn->prepare("SELECT hash, kind, from_path, to_path, reason, at FROM photo_events ORDER BY id");
            std::size_t bytes = 0;
            while (st && *st->step()) bytes += st->column_text(0).size() + st->column_text(3).size();
            benchmark::DoNotOptimize(bytes);
        }
        const double read_rows = seconds_since(t);

        catbackup::OpenLibrary open{std::move(*conn), lib.root.string()};
        reset_peak();
        const double base = resident_mib();
        t = Clock::now();
        auto written = catbackup::export_backup(open, lib.file.string(), {"ledger"}, settings::Settings{}, true);
        const double exported = seconds_since(t);
        const double export_peak = peak_mib() - base;
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
        const double file_mib = static_cast<double>(fs::file_size(lib.file)) / (1 << 20);

        // The reference of the inspection: the file's digest, read the same way.
        t = Clock::now();
        {
            const int fd = ::open(lib.file.c_str(), O_RDONLY | O_CLOEXEC);
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
            std::string buffer(1 << 20, '\0');
            for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) EVP_DigestUpdate(ctx, buffer.data(), n);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(ctx, digest, &length);
            EVP_MD_CTX_free(ctx);
            ::close(fd);
        }
        const double digested = seconds_since(t);

        reset_peak();
        const double base2 = resident_mib();
        t = Clock::now();
        auto file = catbackup::open_backup_file(lib.file.string());
        struct Nothing final : catbackup::BodyVisitor {
        } nothing;
        auto read = file ? catbackup::read_backup_file(*file, lib.file.string(), nothing, true)
                         : catbackup::ReadResult(std::unexpected(catbackup::ReadFailure{catbackup::Fault::Input, file.error()}));
        const double inspected = seconds_since(t);
        const double inspect_peak = peak_mib() - base2;
        if (!read) {
            state.SkipWithError(read.error().sentence.c_str());
            return;
        }
        state.counters["events"] = static_cast<double>(events);
        state.counters["file_MiB"] = file_mib;
        state.counters["export_s"] = exported;
        state.counters["export_peak_MiB"] = export_peak;
        state.counters["export_vs_select"] = exported / read_rows;
        state.counters["inspect_s"] = inspected;
        state.counters["inspect_peak_MiB"] = inspect_peak;
        state.counters["inspect_vs_sha256"] = inspected / digested;
        std::printf(
            "decisions backup, %zu ledger events, %.0f MiB file: export %.2f s (peak +%.1f MiB; %.2f of one SELECT "
            "of the same rows, %.2f s), inspect %.2f s (peak +%.1f MiB; %.2f of sha256 of the file, %.2f s)\n",
            events, file_mib, exported, export_peak, exported / read_rows, read_rows, inspected, inspect_peak,
            inspected / digested, digested);
    }
}
BENCHMARK(BM_DecisionsBackupOfAMillionEvents)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
