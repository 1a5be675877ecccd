// The Photos page's answers on a library of one million photos, timed in the back end from
// the command's arguments to its answer as text (argument reading, opening the catalog, the
// query, the tiles and the JSON): median and 99th percentile of many calls each.
//
// - gallery_page: pages of 400 at offsets drawn over the whole grid (a jump to any month),
//   and the first pages as the grid opens and scrolls.
// - page_matching with a camera and a date range: pages of 400 anywhere in the matching set.
// - count_matching and months_matching for the same filters (asked when the filter changes),
//   gallery_months, distinct_cameras and distinct_lenses, for reference.
//
// ORRERIUM_BENCH_CALLS sets the number of calls per measurement (default 300).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/app_state.h"
#include "app/modules.h"
#include "generated_catalog.h"
#include "settings/settings.h"

namespace {

using core::Json;

struct Backend {
    app::AppState app;
    command::MigrationNotice notice;
    command::NullHost host;
    command::CallContext ctx{app, notice, host};
    command::CommandTable table;

    Backend() {
        app::register_all_commands(table);
        auto s = app.settings_copy();
        s.library_root = bench_catalog::library().string();
        app.replace_settings(s);
    }
    // The answer as the shell writes it; a failure ends the benchmark.
    std::string call(const std::string& name, Json args) {
        const auto* entry = table.find(name);
        if (!entry) std::abort();
        auto answer = entry->handler(ctx, command::Invocation{name, std::move(args)});
        if (!answer) {
            fmt::print(stderr, "{} failed: {}\n", name, answer.error());
            std::abort();
        }
        return answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
};

Backend& backend() {
    static Backend b;
    return b;
}

int calls() {
    const char* n = std::getenv("ORRERIUM_BENCH_CALLS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 300;
}

// Times `one(i)` for every call and reports the median and the 99th percentile.
template <class F>
void measure(benchmark::State& state, F one) {
    std::vector<double> ms;
    for (auto _ : state) {
        ms.clear();
        for (int i = 0, n = calls(); i < n; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(one(i));
            const auto t1 = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
}

constexpr int64_t kPage = 400;

void BM_GalleryPageAnywhere(benchmark::State& state) {
    Backend& b = backend();
    const int64_t count = std::stoll(b.call("gallery_count", Json::object()));
    std::mt19937_64 rng(7);
    measure(state, [&](int) {
        const int64_t page = static_cast<int64_t>(rng() % static_cast<uint64_t>(count / kPage + 1));
        return b.call("gallery_page", Json{{"offset", page * kPage}, {"limit", kPage}}).size();
    });
}

void BM_GalleryPageFirstPages(benchmark::State& state) {
    Backend& b = backend();
    measure(state, [&](int i) {
        return b.call("gallery_page", Json{{"offset", (i % 20) * kPage}, {"limit", kPage}}).size();
    });
}

// Camera and date filters as the page builds them: a camera chosen from the list the page
// offers (most used and rarely used alike) and a range of one month to five years.
std::vector<Json> camera_date_filters() {
    std::vector<Json> out;
    std::mt19937_64 rng(11);
    const auto& cams = bench_catalog::cameras();
    for (int k = 0; k < 40; ++k) {
        const auto& cam = cams[k % cams.size()];
        const int from_year = 2005 + static_cast<int>(rng() % 18);
        const int months = 1 + static_cast<int>(rng() % 60);
        const int from_month = 1 + static_cast<int>(rng() % 12);
        const int to_index = from_year * 12 + from_month - 1 + months;
        out.push_back(Json{{"camera_make", cam.make},
                           {"camera_model", cam.model},
                           {"date_from", fmt::format("{}-{:02}-01", from_year, from_month)},
                           {"date_to", fmt::format("{}-{:02}-28", to_index / 12, to_index % 12 + 1)}});
    }
    return out;
}

void BM_PageMatchingCameraAndDates(benchmark::State& state) {
    Backend& b = backend();
    const auto filters = camera_date_filters();
    std::vector<int64_t> counts;
    for (const auto& f : filters) counts.push_back(std::stoll(b.call("count_matching", Json{{"filter", f}})));
    std::mt19937_64 rng(13);
    measure(state, [&](int i) {
        const std::size_t k = static_cast<std::size_t>(i) % filters.size();
        const int64_t page = static_cast<int64_t>(rng() % static_cast<uint64_t>(counts[k] / kPage + 1));
        return b.call("page_matching", Json{{"filter", filters[k]}, {"offset", page * kPage}, {"limit", kPage}}).size();
    });
}

void BM_CountMatchingCameraAndDates(benchmark::State& state) {
    Backend& b = backend();
    const auto filters = camera_date_filters();
    measure(state, [&](int i) { return b.call("count_matching", Json{{"filter", filters[i % filters.size()]}}).size(); });
}

void BM_MonthsMatchingCameraAndDates(benchmark::State& state) {
    Backend& b = backend();
    const auto filters = camera_date_filters();
    measure(state, [&](int i) { return b.call("months_matching", Json{{"filter", filters[i % filters.size()]}}).size(); });
}

void BM_Whole(benchmark::State& state, const char* command) {
    Backend& b = backend();
    measure(state, [&](int) { return b.call(command, Json::object()).size(); });
}

BENCHMARK(BM_GalleryPageAnywhere)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GalleryPageFirstPages)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMatchingCameraAndDates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountMatchingCameraAndDates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthsMatchingCameraAndDates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, gallery_months, "gallery_months")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, distinct_cameras, "distinct_cameras")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, distinct_lenses, "distinct_lenses")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
