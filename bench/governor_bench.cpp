// What the governor costs the work it steers: a job's plan (asked before every batch),
// one sample of the governor (every two seconds), and the live probe (twice a second
// while a job runs), each on this machine's real /proc and /sys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "governor/governor.h"
#include "governor/reports.h"
#include "settings/settings.h"

namespace {

void publish_once() {
    static bool done = [] {
        governor::update_state(settings::PerfMode::Balanced, settings::Governor{});
        return true;
    }();
    (void)done;
}

void BM_BudgetForJob(benchmark::State& state) {
    publish_once();
    const std::vector<std::string> paths{"/tmp"};
    for (auto _ : state) benchmark::DoNotOptimize(governor::budget_for_job(settings::PerfMode::Balanced, paths));
}
BENCHMARK(BM_BudgetForJob);

void BM_SampleAndApply(benchmark::State& state) {
    publish_once();
    for (auto _ : state) governor::sample_and_apply();
}
BENCHMARK(BM_SampleAndApply);

void BM_LiveProbe(benchmark::State& state) {
    governor::LiveProbe probe;
    for (auto _ : state) benchmark::DoNotOptimize(probe.probe());
}
BENCHMARK(BM_LiveProbe);

}  // namespace
