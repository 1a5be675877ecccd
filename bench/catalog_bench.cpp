// The cost of opening an up-to-date catalog of 1,000,000 photos (what every command and job
// pays), and of a lookup by content hash through its index on such a catalog.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "generated_catalog.h"

namespace {

using bench_catalog::kPhotos;
using bench_catalog::library;

void BM_OpenUpToDateCatalog(benchmark::State& state) {
    const auto& root = library();
    for (auto _ : state) {
        auto c = catalog::create_catalog(root);
        if (!c) state.SkipWithError(c.error().c_str());
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_OpenUpToDateCatalog)->Unit(benchmark::kMicrosecond);

void BM_PhotoLookupByHash(benchmark::State& state) {
    auto c = catalog::create_catalog(library());
    if (!c) {
        state.SkipWithError(c.error().c_str());
        return;
    }
    auto q = c->prepare("SELECT id, rel_path FROM photos WHERE hash=?1");
    if (!q) std::abort();
    int i = 0;
    for (auto _ : state) {
        q->reset();
        q->bind(1, bench_catalog::hash_of(i));
        auto row = q->step();
        if (!row || !*row) state.SkipWithError("photo not found");
        benchmark::DoNotOptimize(q->column_int(0));
        i = (i + 7919) % kPhotos;
    }
}
BENCHMARK(BM_PhotoLookupByHash)->Unit(benchmark::kMicrosecond);

}  // namespace
