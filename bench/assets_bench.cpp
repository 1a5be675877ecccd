// What the first paint waits for: the page's main script, fetched the way a browser fetches
// it (accepting Brotli). Measured in one process: the table lookup alone, and a whole request
// over the loopback server (median and 99th percentile) against, as the reference, packing
// the script with Brotli at request time, which is what serving a plain body through a
// compressing HTTP layer costs on every request (`ref_over_median`).
#include <benchmark/benchmark.h>

#include <brotli/encode.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "shell/assets.h"
#include "shell/server.h"

namespace {

constexpr const char* kBrowserAccepts = "gzip, deflate, br, zstd";

// The script the page names; empty when the built page names none.
std::string main_script() {
    auto page = shell::serve_embedded("/", "", shell::embedded_assets());
    if (!page) return {};
    const std::string body(page->body());
    const auto at = body.find("/assets/index-");
    if (at == std::string::npos) return {};
    const auto end = body.find(".js", at);
    return end == std::string::npos ? std::string{} : body.substr(at, end + 3 - at);
}

void BM_AssetLookupBrotli(benchmark::State& state) {
    const std::string script = main_script();
    if (script.empty()) {
        state.SkipWithError("the built page names no main script");
        return;
    }
    for (auto _ : state) {
        auto file = shell::serve_embedded(script, kBrowserAccepts, shell::embedded_assets());
        benchmark::DoNotOptimize(file);
    }
}
BENCHMARK(BM_AssetLookupBrotli);

void BM_MainScriptOverHttp(benchmark::State& state) {
    const std::string script = main_script();
    if (script.empty()) {
        state.SkipWithError("the built page names no main script");
        return;
    }
    app::AppState app;
    command::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host(events, scope);
    command::CommandTable table;
    app::register_all_commands(table);
    app::Dispatcher dispatcher(table, command::CallContext{app, notice, host});
    shell::Server server(dispatcher, events, scope,
                         shell::ServerConfig{"0123456789abcdefghij", app::page_policy(app::build_app_config(), {}),
                                             shell::embedded_assets()});
    if (!server.start(0, false)) {
        state.SkipWithError("could not listen");
        return;
    }
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_decompress(false);
    const httplib::Headers headers{{"Accept-Encoding", kBrowserAccepts}};

    const int kCalls = std::getenv("ORRERIUM_BENCH_CALLS") ? std::atoi(std::getenv("ORRERIUM_BENCH_CALLS")) : 500;
    std::vector<double> millis;
    std::size_t bytes = 0;
    for (auto _ : state) {
        millis.clear();
        for (int i = 0; i < kCalls; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto res = client.Get(script.c_str(), headers);
            const auto t1 = std::chrono::steady_clock::now();
            if (!res || res->status != 200 || res->get_header_value("Content-Encoding") != "br") {
                state.SkipWithError("the script did not come back in Brotli");
                return;
            }
            bytes = res->body.size();
            millis.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    }
    std::sort(millis.begin(), millis.end());
    // The reference in the same process: packing the script at request time, three times.
    std::vector<double> packing;
    if (auto plain = shell::serve_embedded(script, "", shell::embedded_assets())) {
        const std::string text(plain->body());
        std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
        for (int i = 0; i < 3; ++i) {
            std::size_t size = out.size();
            const auto t0 = std::chrono::steady_clock::now();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
            packing.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(packing.begin(), packing.end());
        state.counters["packing_ref_ms"] = packing[1];
        state.counters["ref_over_median"] = packing[1] / millis[millis.size() / 2];
    }
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
    state.counters["brotli_bytes"] = static_cast<double>(bytes);
    server.stop();
}
BENCHMARK(BM_MainScriptOverHttp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
