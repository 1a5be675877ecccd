// The cost of opening an up-to-date catalog of 100,000 photos (what every command and job
// pays), and of a lookup by content hash through its index on such a catalog.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "catalog/catalog.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPhotos = 100000;

const fs::path& library() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / fmt::format("orrerium-catalog-bench-{}", ::getpid());
        fs::remove_all(p);
        auto c = catalog::open_catalog(p);
        if (!c) std::abort();
        auto tx = catalog::Transaction::begin(*c);
        auto ins = c->prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!tx || !ins) std::abort();
        for (int i = 0; i < kPhotos; ++i) {
            int year = 2000 + i % 25, month = 1 + i % 12;
            ins->reset();
            ins->bind(1, fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761u))
                .bind(2, int64_t{1000 + i})
                .bind(3, fmt::format("{}-{:02}-01 12:00:00", year, month))
                .bind(4, year)
                .bind(5, month)
                .bind(6, fmt::format("{}/{:02}/IMG_{}.jpg", year, month, i))
                .bind(7, fmt::format("IMG_{}.jpg", i));
            if (!ins->run()) std::abort();
        }
        if (!tx->commit()) std::abort();
        std::atexit([] { fs::remove_all(library()); });
        return p;
    }();
    return root;
}

void BM_OpenUpToDateCatalog(benchmark::State& state) {
    const auto& root = library();
    for (auto _ : state) {
        auto c = catalog::open_catalog(root);
        if (!c) state.SkipWithError(c.error().c_str());
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_OpenUpToDateCatalog)->Unit(benchmark::kMicrosecond);

void BM_PhotoLookupByHash(benchmark::State& state) {
    auto c = catalog::open_catalog(library());
    if (!c) {
        state.SkipWithError(c.error().c_str());
        return;
    }
    auto q = c->prepare("SELECT id, rel_path FROM photos WHERE hash=?1");
    if (!q) std::abort();
    int i = 0;
    for (auto _ : state) {
        q->reset();
        q->bind(1, fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761u));
        auto row = q->step();
        if (!row || !*row) state.SkipWithError("photo not found");
        benchmark::DoNotOptimize(q->column_int(0));
        i = (i + 7919) % kPhotos;
    }
}
BENCHMARK(BM_PhotoLookupByHash)->Unit(benchmark::kMicrosecond);

}  // namespace
