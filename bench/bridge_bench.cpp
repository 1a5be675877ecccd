// The cost of reaching a command: the dispatcher's own lookup, and a whole round trip
// of a small command over the loopback bridge (median and 99th percentile of 10,000 calls).
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <vector>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "shell/server.h"

namespace {

// Cycles through every name in command_specs plus one unknown name, so the average time includes a
// lookup that misses.
void BM_DispatcherLookup(benchmark::State& state) {
    command::CommandTable table;
    app::register_all_commands(table);
    std::vector<std::string> names;
    for (const auto& command : command::command_specs()) names.emplace_back(command.name);
    names.emplace_back("no_such_command");
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(names[i]));
        // Wraps by comparison, which adds less to a very short measurement than a division would.
        if (++i == names.size()) i = 0;
    }
}
BENCHMARK(BM_DispatcherLookup);

// Client and server share this process, so a call's time covers both ends: sending, dispatch and
// reading the answer.
void BM_BridgeRoundTrip(benchmark::State& state) {
    app::AppState app;
    command::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host(events, scope);
    command::CommandTable table;
    app::register_all_commands(table);
    app::Dispatcher dispatcher(table, command::CallContext{app, notice, host});
    // The server's configuration and the client's cookie must carry the same key.
    const std::string key = "0123456789abcdefghij";
    shell::Server server(dispatcher, events, scope,
                         shell::ServerConfig{key, app::page_policy(app::build_app_config(), {}), shell::embedded_assets()});
    if (!server.start(0, false)) {
        state.SkipWithError("could not listen");
        return;
    }
    // Port 0 was passed to start, so the real port is known only from the server once it is
    // listening.
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    // Turns off Nagle's algorithm, which could hold back small packets and add waiting time to
    // each call.
    client.set_tcp_nodelay(true);
    const httplib::Headers headers{{"Cookie", "orrerium_key=" + key}, {"Origin", server.origin()}};

    const int kCalls = std::getenv("ORRERIUM_BENCH_CALLS") ? std::atoi(std::getenv("ORRERIUM_BENCH_CALLS")) : 10000;
    std::vector<double> micros;
    // Room is made up front so that the vector does not grow between calls.
    micros.reserve(kCalls);
    for (auto _ : state) {
        micros.clear();
        for (int i = 0; i < kCalls; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto res = client.Post("/ipc/datahome_migration_errors", headers, "{}", "application/json");
            const auto t1 = std::chrono::steady_clock::now();
            if (!res || res->status != 200) {
                state.SkipWithError("a call failed");
                return;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    // The percentiles are read by position, so the times must be in order: of 10,000 calls, the
    // median is at index 5,000 and the 99th percentile at 9,900.
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    server.stop();
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main for the whole program; other benchmark files linked with this one only register
// theirs.
BENCHMARK_MAIN();
