// The Photos page's pages on a library of one million photos, asked through the command bridge
// exactly as the page asks for them (web/src/pages/gallery/GalleryPage.svelte): a POST to
// /ipc/gallery_page with {offset, limit} while no filter is set, else to /ipc/page_matching with
// {filter, offset, limit}, the filter holding all fifteen keys as `filterToSend` writes them
// (null where unset), pages of 400 at offsets that are multiples of 400. Timed from the request
// to the whole answer read back: median, 99th percentile and maximum of many calls each.
//
// - newest: the first twenty pages, as the grid opens and scrolls;
// - deep jump: the page where a month of the jump list starts, any month of the twenty years;
// - month: a calendar month set as From and To, pages anywhere in it;
// - camera: each camera the Filters panel lists, most used and rarely used, pages anywhere;
// - camera make: each make alone, as the panel lists a camera whose photos name no model;
// - camera with dates: a camera and a range of one month to five years, pages anywhere;
// - lens: each lens, pages anywhere.
// What the page asks once when a filter changes (count_matching, months_matching), and the
// lists of the unfiltered grid (gallery_count, gallery_months) and the Filters panel, are timed
// the same way for reference.
//
// The peer, timed in the same run: a page of 100 rows of the photo columns a tile shows, read
// through SQLite's C API from its index in grid order at a depth anywhere in the library, on a
// connection kept open. Each page line prints its 99th percentile over the peer's, and over
// four of the peer's pages (the 400 rows a page of the grid holds).
//
// ORRERIUM_BENCH_CALLS sets the number of calls per measurement (default 300);
// ORRERIUM_BENCH_LIBRARY keeps the generated library between runs (generated_catalog.h).
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <time.h>
#include <vector>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "generated_catalog.h"
#include "settings/settings.h"
#include "shell/server.h"

namespace {

using core::Json;

constexpr int64_t kPage = 400;

int calls() {
    const char* n = std::getenv("ORRERIUM_BENCH_CALLS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 300;
}

// The program's back end behind its loopback shell, on the generated library.
struct Bridge {
    app::AppState app;
    command::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host{events, scope};
    command::CommandTable table;
    std::unique_ptr<app::Dispatcher> dispatcher;
    std::unique_ptr<shell::Server> server;
    std::unique_ptr<httplib::Client> client;
    httplib::Headers headers;
    const std::string key = "0123456789abcdefghij";

    Bridge() {
        auto s = app.settings_copy();
        s.library_root = bench_catalog::library().string();
        app.replace_settings(s);
        app::register_all_commands(table);
        dispatcher = std::make_unique<app::Dispatcher>(table, command::CallContext{app, notice, host});
        server = std::make_unique<shell::Server>(
            *dispatcher, events, scope,
            shell::ServerConfig{key, app::page_policy(app::build_app_config(), {}), shell::embedded_assets()});
        if (!server->start(0, false)) {
            fmt::print(stderr, "the bridge could not listen\n");
            std::abort();
        }
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
        client->set_read_timeout(std::chrono::seconds(120));
        headers = {{"Cookie", "orrerium_key=" + key}, {"Origin", server->origin()}};
    }
    ~Bridge() { server->stop(); }

    // The answer's text; a failure ends the benchmark.
    std::string call(const std::string& name, const Json& args) {
        auto res = client->Post("/ipc/" + name, headers, args.dump(), "application/json");
        if (!res || res->status != 200) {
            fmt::print(stderr, "{} failed: {}\n", name, res ? res->body : std::string("no answer"));
            std::abort();
        }
        return res->body;
    }
};

Bridge& bridge() {
    static Bridge b;
    return b;
}

// The filter as the page sends it: every key, null where unset.
Json page_filter(const Json& set) {
    Json f = Json::object();
    for (const char* k : {"camera_make", "camera_model", "lens_model", "date_from", "date_to", "iso_min", "iso_max",
                          "rating_min", "has_gps", "is_raw", "has_text", "folder_id", "batch_id", "text", "photo_text"})
        f[k] = set.contains(k) ? set[k] : Json();
    return f;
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

// ---- the peer: a plain indexed page of 100 rows

constexpr const char* kPeerSql =
    "SELECT id, original_name, taken_at, year, month, is_video, has_thumb, hash, rel_path, size, raw_linked, "
    "original_abs_path FROM photos INDEXED BY idx_photos_taken_photo WHERE is_video = 0 AND taken_at < ?1 "
    "ORDER BY taken_at DESC, id DESC LIMIT ?2";

// A moment anywhere in the twenty years the library holds.
std::string moment(std::mt19937_64& rng) {
    return fmt::format("{}-{:02}-{:02} 12:00:00", 2005 + rng() % 20, 1 + rng() % 12, 1 + rng() % 28);
}

Percentiles peer_page(int rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(catalog::catalog_path(bench_catalog::library()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        std::abort();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kPeerSql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    auto one = [&](const std::string& at) {
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, rows);
        std::size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int c = 0; c < 12; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        return bytes;
    };
    // A first round, not timed, brings the catalog into the system's cache as the page's own
    // calls find it after the ones before them.
    std::mt19937_64 warm(3);
    for (int i = 0, n = calls(); i < n; ++i) benchmark::DoNotOptimize(one(moment(warm)));
    std::mt19937_64 rng(5);
    std::vector<double> ms;
    for (int i = 0, n = calls(); i < n; ++i) {
        const std::string at = moment(rng);
        ms.push_back(time_ms([&] { return one(at); }));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return percentiles(ms);
}

const Percentiles& peer() {
    static const Percentiles p = peer_page(100);
    return p;
}

void BM_PeerIndexedSqlitePage(benchmark::State& state, int rows) {
    Percentiles p;
    for (auto _ : state) p = rows == 100 ? peer() : peer_page(rows);
    state.counters["p50_ms"] = p.p50;
    state.counters["p99_ms"] = p.p99;
    std::printf("peer: an indexed SQLite page of %d rows through the C API: p50 %.2f ms, p99 %.2f ms\n", rows, p.p50,
                p.p99);
}

// ---- the page's own requests

// The request of one page: the command and its arguments.
using Pick = std::function<std::pair<std::string, Json>(int)>;

// The processor time of the whole process, in milliseconds: what a call costs the back end
// and the client together apart from the time it waits for a processor on a busy machine.
double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void measure(benchmark::State& state, const char* what, const Pick& pick) {
    Bridge& b = bridge();
    const Percentiles base = peer();
    std::vector<double> ms, cpu;
    for (auto _ : state) {
        ms.clear();
        cpu.clear();
        for (int i = 0, n = calls(); i < n; ++i) {
            const auto [command, args] = pick(i);
            const double cpu0 = process_cpu_ms();
            ms.push_back(time_ms([&] { return b.call(command, args).size(); }));
            cpu.push_back(process_cpu_ms() - cpu0);
        }
    }
    const Percentiles p = percentiles(ms), c = percentiles(cpu);
    state.counters["p50_ms"] = p.p50;
    state.counters["p99_ms"] = p.p99;
    state.counters["max_ms"] = p.max;
    state.counters["cpu_p99_ms"] = c.p99;
    state.counters["p99_x_peer"] = p.p99 / base.p99;
    std::printf("%-34s p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (processor p50 %5.2f, p99 %5.2f) | p99 / peer's "
                "(100 rows) %.1f, / four peer pages %.2f\n",
                what, p.p50, p.p99, p.max, c.p50, c.p99, p.p99 / base.p99, p.p99 / (4 * base.p99));
}

std::pair<std::string, Json> unfiltered(int64_t offset) {
    return {"gallery_page", Json{{"offset", offset}, {"limit", kPage}}};
}
std::pair<std::string, Json> filtered(const Json& filter, int64_t offset) {
    return {"page_matching", Json{{"filter", filter}, {"offset", offset}, {"limit", kPage}}};
}

// A page of a filter anywhere in its matching set, the set's size asked once per filter.
Pick anywhere_in(std::vector<Json> filters, uint64_t seed) {
    auto counts = std::make_shared<std::vector<int64_t>>();
    for (auto& f : filters) {
        f = page_filter(f);
        counts->push_back(std::stoll(bridge().call("count_matching", Json{{"filter", f}})));
    }
    auto rng = std::make_shared<std::mt19937_64>(seed);
    auto shared = std::make_shared<std::vector<Json>>(std::move(filters));
    return [shared, counts, rng](int i) {
        const std::size_t k = static_cast<std::size_t>(i) % shared->size();
        const int64_t page = static_cast<int64_t>((*rng)() % static_cast<uint64_t>((*counts)[k] / kPage + 1));
        return filtered((*shared)[k], page * kPage);
    };
}

int last_day(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// One calendar month of the twenty years, its first and last day as From and To.
std::vector<Json> month_filters() {
    std::vector<Json> out;
    std::mt19937_64 rng(17);
    for (int k = 0; k < 40; ++k) {
        const int year = 2005 + static_cast<int>(rng() % 20), month = 1 + static_cast<int>(rng() % 12);
        out.push_back(Json{{"date_from", fmt::format("{}-{:02}-01", year, month)},
                           {"date_to", fmt::format("{}-{:02}-{:02}", year, month, last_day(year, month))}});
    }
    return out;
}

std::vector<Json> camera_filters() {
    std::vector<Json> out;
    for (const auto& cam : bench_catalog::cameras())
        out.push_back(Json{{"camera_make", cam.make}, {"camera_model", cam.model}});
    return out;
}

// Each make the cameras name, without a model.
std::vector<Json> make_filters() {
    std::vector<Json> out;
    for (const auto& cam : bench_catalog::cameras()) {
        Json f{{"camera_make", cam.make}};
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
    return out;
}

std::vector<Json> lens_filters() {
    std::vector<Json> out;
    for (const char* lens : bench_catalog::lenses()) out.push_back(Json{{"lens_model", lens}});
    return out;
}

// A camera from the list (most used and rarely used alike) and a range of one month to five years.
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
        const int to_year = to_index / 12, to_month = to_index % 12 + 1;
        out.push_back(Json{{"camera_make", cam.make},
                           {"camera_model", cam.model},
                           {"date_from", fmt::format("{}-{:02}-01", from_year, from_month)},
                           {"date_to", fmt::format("{}-{:02}-{:02}", to_year, to_month, last_day(to_year, to_month))}});
    }
    return out;
}

void BM_PhotosPageNewest(benchmark::State& state) {
    measure(state, "page: newest", [](int i) { return unfiltered(static_cast<int64_t>(i % 20) * kPage); });
}

// The jump list's months: the page scrolls to the row where the month starts and loads the page
// that holds it.
void BM_PhotosPageDeepJump(benchmark::State& state) {
    const Json months = Json::parse(bridge().call("gallery_months", Json::object()));
    auto starts = std::make_shared<std::vector<int64_t>>();
    int64_t sum = 0;
    for (const auto& m : months) {
        starts->push_back(sum);
        sum += m["count"].get<int64_t>();
    }
    auto rng = std::make_shared<std::mt19937_64>(7);
    measure(state, "page: deep jump (a month's start)", [starts, rng](int) {
        const int64_t start = (*starts)[(*rng)() % starts->size()];
        return unfiltered(start / kPage * kPage);
    });
}

void BM_PhotosPageMonth(benchmark::State& state) { measure(state, "page: month", anywhere_in(month_filters(), 19)); }
void BM_PhotosPageCamera(benchmark::State& state) { measure(state, "page: camera", anywhere_in(camera_filters(), 23)); }
void BM_PhotosPageCameraMake(benchmark::State& state) {
    measure(state, "page: camera make", anywhere_in(make_filters(), 31));
}
void BM_PhotosPageCameraAndDates(benchmark::State& state) {
    measure(state, "page: camera with dates", anywhere_in(camera_date_filters(), 13));
}
void BM_PhotosPageLens(benchmark::State& state) { measure(state, "page: lens", anywhere_in(lens_filters(), 29)); }

// What a filter change asks once, before its pages.
void BM_PhotosFilterChange(benchmark::State& state, const char* command) {
    auto filters = camera_date_filters();
    const auto more = camera_filters();
    filters.insert(filters.end(), more.begin(), more.end());
    for (auto& f : filters) f = page_filter(f);
    measure(state, command, [filters, command](int i) {
        return std::pair<std::string, Json>{command, Json{{"filter", filters[i % filters.size()]}}};
    });
}

void BM_PhotosList(benchmark::State& state, const char* command) {
    measure(state, command, [command](int) { return std::pair<std::string, Json>{command, Json::object()}; });
}

BENCHMARK_CAPTURE(BM_PeerIndexedSqlitePage, rows_100, 100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerIndexedSqlitePage, rows_400, 400)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosPageNewest)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosPageDeepJump)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosPageMonth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosPageCamera)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosPageCameraMake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosPageCameraAndDates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosPageLens)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PhotosFilterChange, count_matching, "count_matching")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PhotosFilterChange, months_matching, "months_matching")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PhotosList, gallery_count, "gallery_count")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PhotosList, gallery_months, "gallery_months")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PhotosList, distinct_cameras, "distinct_cameras")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PhotosList, distinct_lenses, "distinct_lenses")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
