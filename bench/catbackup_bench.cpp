// Reading a decisions backup whose ledger is large, the section that grows with a library:
// the time to parse and verify it, and how much memory the parsed file takes for each byte
// of file (the figure the largest file Orrerium reads back is chosen by).
//
// ORRERIUM_BENCH_FILES sets the number of ledger events (default 200000).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include "bench_common.h"
#include "catbackup/format.h"
#include "catbackup/records.h"

namespace {

std::string backup_text(std::size_t events) {
    catbackup::Body b;
    b.kind = std::string(catbackup::kBackupKind);
    b.format_version = catbackup::kBackupFormatVersion;
    b.encryption = "none";
    b.created_at = "2025-03-07 14:05:09";
    b.app_version = "0.7.5";
    b.library_root = "/media/me/Photos";
    b.sections = {"ledger"};
    b.ledger.emplace();
    b.ledger->reserve(events);
    for (std::size_t i = 0; i < events; ++i)
        b.ledger->push_back({fmt::format("{:064x}", i * 2654435761u), i % 3 ? "moved" : "imported",
                             fmt::format("/media/me/Cards/DCIM/100CANON/IMG_{:05}.JPG", i % 100000),
                             fmt::format("/media/me/Photos/2024/{:02}/IMG_{:05}.JPG", i % 12 + 1, i % 100000), "",
                             "2024-05-01 10:00:00"});
    const std::string canonical = *catbackup::canonical_body_json(b);
    return catbackup::envelope_file_text(b, catbackup::sha256_hex(canonical));
}

long max_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_ParseLargeLedger(benchmark::State& state) {
    const std::string text = backup_text(bench_common::file_count(200000));
    const long before = max_rss_kib();
    for (auto _ : state) {
        auto body = catbackup::parse_backup(text);
        if (!body) state.SkipWithError(body.error().c_str());
        benchmark::DoNotOptimize(body);
    }
    const long grown = max_rss_kib() - before;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    // Peak memory while parsing, per byte of file: the tree, its marks and the records.
    state.counters["memory_per_file_byte"] = grown * 1024.0 / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLargeLedger)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
