// The Photos page's answers on a library of one million photos, timed in the back end from
// the command's arguments to its answer as text (argument reading, opening the catalog, the
// query, the tiles and the JSON): median and 99th percentile of many calls each.
//
// Pages of 400, as the grid loads them:
// - newest: the first pages as the grid opens and scrolls;
// - deep jump: pages at offsets drawn over the whole grid (a jump to any month);
// - a month, a camera, a camera with a date range, a lens: page_matching with the filter the
//   page builds, pages anywhere in the matching set.
// Each page case also times, in the same run and on the same pages, the plain statement that
// skips with OFFSET (what the commands ran before the grid tally) and prints the ratio of the
// two 99th percentiles, and the processor time of the command's own calls (cpu_p50, cpu_p99),
// which a busy machine does not stretch.
// count_matching and months_matching for the same filters (asked when the filter changes),
// gallery_months, distinct_cameras and distinct_lenses are timed for reference.
//
// ORRERIUM_BENCH_CALLS sets the number of calls per measurement (default 300).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <random>
#include <time.h>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/app_state.h"
#include "app/modules.h"
#include "browse/gallery.h"
#include "browse/grid_seek.h"
#include "browse/photo_filter.h"
#include "catalog/catalog.h"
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

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

template <class F>
double time_ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The processor time of the calling thread, in milliseconds: what a call costs apart from
// the time it waits for a processor on a busy machine.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Times `one(i)` for every call and reports the median and the 99th percentile.
template <class F>
void measure(benchmark::State& state, F one) {
    std::vector<double> ms;
    for (auto _ : state) {
        ms.clear();
        for (int i = 0, n = calls(); i < n; ++i) ms.push_back(time_ms([&] { return one(i); }));
    }
    const Percentiles p = percentiles(ms);
    state.counters["p50_ms"] = p.p50;
    state.counters["p99_ms"] = p.p99;
    state.counters["max_ms"] = p.max;
}

constexpr int64_t kPage = 400;

// One page as the commands answered it before the grid tally: the plain statement that
// skips with OFFSET, its tiles and their JSON text, on a connection of its own.
std::string plain_page(const Json& filter, int64_t offset) {
    auto f = photo_filter::deserialize(filter);
    auto places = gallery::tile_places(backend().app.settings_copy());
    auto conn = catalog::open_catalog(bench_catalog::library());
    if (!f || !places || !conn) std::abort();
    const auto page = grid_seek::plain_page(*f, offset, kPage);
    auto st = conn->prepare(page.sql);
    if (!st) std::abort();
    photo_filter::bind_params(*st, page.params);
    auto tiles = gallery::tiles_of(*st, *places);
    if (!tiles) std::abort();
    return gallery::tiles_to_json(*tiles).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A page case: the pages `pick(i)` gives (a filter, null for the unfiltered grid, and an
// offset), asked through the command and through the plain statement, one after the other
// so that both meet the same cache.
void measure_pages(benchmark::State& state, const std::function<std::pair<Json, int64_t>(int)>& pick) {
    Backend& b = backend();
    std::vector<double> ms, cpu_ms, plain_ms;
    for (auto _ : state) {
        for (int i = 0, n = calls(); i < n; ++i) {
            const auto [filter, offset] = pick(i);
            const double cpu0 = thread_cpu_ms();
            ms.push_back(time_ms([&] {
                if (filter.is_null()) return b.call("gallery_page", Json{{"offset", offset}, {"limit", kPage}}).size();
                return b.call("page_matching", Json{{"filter", filter}, {"offset", offset}, {"limit", kPage}}).size();
            }));
            cpu_ms.push_back(thread_cpu_ms() - cpu0);
            plain_ms.push_back(
                time_ms([&] { return plain_page(filter.is_null() ? Json::object() : filter, offset).size(); }));
        }
    }
    const Percentiles p = percentiles(ms), q = percentiles(plain_ms), c = percentiles(cpu_ms);
    state.counters["cpu_p50_ms"] = c.p50;
    state.counters["cpu_p99_ms"] = c.p99;
    state.counters["p50_ms"] = p.p50;
    state.counters["p99_ms"] = p.p99;
    state.counters["max_ms"] = p.max;
    state.counters["plain_p50_ms"] = q.p50;
    state.counters["plain_p99_ms"] = q.p99;
    state.counters["p99_x_plain"] = q.p99 / p.p99;
}

// A page of a filter anywhere in its matching set, the set's size asked once per filter.
std::function<std::pair<Json, int64_t>(int)> anywhere_in(std::vector<Json> filters, uint64_t seed) {
    Backend& b = backend();
    auto counts = std::make_shared<std::vector<int64_t>>();
    for (const auto& f : filters) counts->push_back(std::stoll(b.call("count_matching", Json{{"filter", f}})));
    auto rng = std::make_shared<std::mt19937_64>(seed);
    auto shared = std::make_shared<std::vector<Json>>(std::move(filters));
    return [shared, counts, rng](int i) {
        const std::size_t k = static_cast<std::size_t>(i) % shared->size();
        const int64_t page = static_cast<int64_t>((*rng)() % static_cast<uint64_t>((*counts)[k] / kPage + 1));
        return std::pair{(*shared)[k], page * kPage};
    };
}

void BM_GalleryPageNewest(benchmark::State& state) {
    measure_pages(state, [](int i) { return std::pair{Json(), static_cast<int64_t>(i % 20) * kPage}; });
}

void BM_GalleryPageDeepJump(benchmark::State& state) {
    const int64_t count = std::stoll(backend().call("gallery_count", Json::object()));
    auto rng = std::make_shared<std::mt19937_64>(7);
    measure_pages(state, [count, rng](int) {
        return std::pair{Json(), static_cast<int64_t>((*rng)() % static_cast<uint64_t>(count / kPage + 1)) * kPage};
    });
}

// One calendar month of the twenty years, as the month rail narrows the grid.
std::vector<Json> month_filters() {
    std::vector<Json> out;
    std::mt19937_64 rng(17);
    for (int k = 0; k < 40; ++k) {
        const int year = 2005 + static_cast<int>(rng() % 20), month = 1 + static_cast<int>(rng() % 12);
        out.push_back(Json{{"date_from", fmt::format("{}-{:02}-01", year, month)},
                           {"date_to", fmt::format("{}-{:02}-31", year, month)}});
    }
    return out;
}

// Every camera of the list the page offers, the most used and the rarely used.
std::vector<Json> camera_filters() {
    std::vector<Json> out;
    for (const auto& cam : bench_catalog::cameras())
        out.push_back(Json{{"camera_make", cam.make}, {"camera_model", cam.model}});
    return out;
}

std::vector<Json> lens_filters() {
    std::vector<Json> out;
    for (const char* lens : bench_catalog::lenses()) out.push_back(Json{{"lens_model", lens}});
    return out;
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

void BM_PageMatchingMonth(benchmark::State& state) { measure_pages(state, anywhere_in(month_filters(), 19)); }
void BM_PageMatchingCamera(benchmark::State& state) { measure_pages(state, anywhere_in(camera_filters(), 23)); }
void BM_PageMatchingCameraAndDates(benchmark::State& state) {
    measure_pages(state, anywhere_in(camera_date_filters(), 13));
}
void BM_PageMatchingLens(benchmark::State& state) { measure_pages(state, anywhere_in(lens_filters(), 29)); }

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

BENCHMARK(BM_GalleryPageNewest)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GalleryPageDeepJump)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMatchingMonth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMatchingCamera)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMatchingCameraAndDates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMatchingLens)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountMatchingCameraAndDates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthsMatchingCameraAndDates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, gallery_months, "gallery_months")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, distinct_cameras, "distinct_cameras")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, distinct_lenses, "distinct_lenses")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
