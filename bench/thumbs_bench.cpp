// Thumbnails of 150 12-megapixel camera JPEGs in files per second, against libvips's own
// `vipsthumbnail` with the same size and number of threads in the same run, over each of
// camera_jpegs.h's colour mixes: the user's (a third sRGB by EXIF, a third with an sRGB
// profile, a third with a Display P3 profile) and the camera-like set's (four in five need a
// conversion: no profile with EXIF colour space 65535, Adobe RGB, Display P3, a calibrated
// display's profile):
//   vipsthumbnail_files_per_s  the files split over W `vipsthumbnail -s 360` processes
//   orrerium_files_per_s       W workers each making thumbnails as the rebuild job does
//                              (thumbs::make_or_rescue_thumbnail into an empty folder)
//   ratio                      orrerium's rate over vipsthumbnail's (above 1: faster)
//   *_cpu_ms_per_file          processor time (user + system, all threads) per file of each
//                              side: steadier than the rates when other work shares the machine
// W is the rebuild job's own worker count (what the governor grants it as the program starts,
// startup_grant.h: Low power while the user is at the computer), or
// ORRERIUM_BENCH_THREADS: W workers against W vipsthumbnail processes of one libvips worker
// each, both sides held to the same W processors. Over the user's mix vipsthumbnail runs as it
// comes: it keeps an embedded profile instead of converting, where the program brings the P3
// third to sRGB. Over the camera-like mix it is asked for sRGB (`-e srgb`), so that it
// converts every profiled photo as the program does (it takes a photo without a profile as
// sRGB whatever its EXIF says, where the program converts it from Adobe RGB). The photos are
// made once and kept in <build>/bench-cache/thumbs-12mp-<mix> for later runs;
// ORRERIUM_BENCH_FILES takes fewer or more of them.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "governor/governor.h"
#include "startup_grant.h"
#include "imaging/imaging.h"
#include "imaging/thumbs.h"

namespace {

namespace fs = std::filesystem;


fs::path build_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

uint64_t thread_count() {
    if (const char* env = std::getenv("ORRERIUM_BENCH_THREADS"); env && std::atoi(env) > 0)
        return static_cast<uint64_t>(std::atoi(env));
    const std::string paths[] = {build_dir().string()};
    return std::max<uint64_t>(1, governor::budget_for_job(settings::Settings{}.perf_mode, paths).full_copy_workers);
}

// The photos of `mix`, made on the first call for it.
std::vector<fs::path> make_photos(bench_photos::ColourMix mix) {
    {
        if (!imaging::start()) std::abort();
        // The user's mix keeps the folder name it always had, so photos made before serve.
        const fs::path dir = build_dir() / "bench-cache" /
                             (mix == bench_photos::ColourMix::User ? std::string("thumbs-12mp-camera")
                                                                   : std::string("thumbs-12mp-camera-like-colours"));
        fs::create_directories(dir);
        const int files = static_cast<int>(bench_common::file_count(150));
        std::vector<fs::path> all;
        for (int i = 0; i < files; ++i) all.push_back(dir / fmt::format("IMG_{:04}.JPG", i));
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::jthread> makers;
        for (uint64_t t = 0; t < thread_count(); ++t)
            makers.emplace_back([&] {
                for (int i = next++; i < files; i = next++) {
                    if (fs::exists(all[i])) continue;
                    // Written under a passing name, so that a broken run leaves no half file.
                    const fs::path part = all[i].string() + ".part.jpg";
                    if (!bench_photos::write_photo(part, static_cast<std::size_t>(i), {}, mix)) failed = true;
                    else fs::rename(part, all[i]);
                }
            });
        makers.clear();
        if (failed) std::abort();
        return all;
    }
}

const std::vector<fs::path>& photos(bench_photos::ColourMix mix) {
    if (mix == bench_photos::ColourMix::User) {
        static const std::vector<fs::path> user = make_photos(mix);
        return user;
    }
    static const std::vector<fs::path> camera = make_photos(mix);
    return camera;
}

fs::path fresh_out(const char* name) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("orrerium-thumbs-bench-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The first W processors this process may run on. Each side runs on exactly these: a
// vipsthumbnail process keeps a background thread or two busy beside its one worker (the
// writer behind its pipeline), so a count of threads alone would hand it more processors.
cpu_set_t bench_cores(uint64_t w) {
    cpu_set_t allowed, chosen;
    CPU_ZERO(&allowed);
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return allowed;
    uint64_t taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < w; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &chosen);
            ++taken;
        }
    return chosen;
}

std::string core_list(const cpu_set_t& cores) {
    std::string list;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &cores)) list += (list.empty() ? "" : ",") + std::to_string(c);
    return list;
}

// Runs `work` with the calling thread (and so every thread it starts) held to `cores`.
template <class Work>
void on_cores(const cpu_set_t& cores, Work&& work) {
    cpu_set_t before;
    CPU_ZERO(&before);
    const bool saved = pthread_getaffinity_np(pthread_self(), sizeof before, &before) == 0;
    pthread_setaffinity_np(pthread_self(), sizeof cores, &cores);
    work();
    if (saved) pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

// Processor seconds (user + system) used so far by this process's threads, or by its
// finished child processes.
double cpu_seconds(int who) {
    rusage use{};
    getrusage(who, &use);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// Seconds for W `vipsthumbnail` processes over the files, or a negative value when one failed.
double time_vipsthumbnail(const std::vector<fs::path>& files, uint64_t w, bool to_srgb) {
    const fs::path out = fresh_out("vt");
    // One process per shard, each with one worker thread, all on the same W processors.
    const std::string cores = core_list(bench_cores(w));
    std::vector<std::string> commands(w);
    for (uint64_t k = 0; k < w; ++k)
        commands[k] = fmt::format("VIPS_CONCURRENCY=1 taskset -c {} vipsthumbnail -s 360{} -o '{}/%s.jpg[Q=85]'", cores,
                                  to_srgb ? " -e srgb" : "", out.string());
    for (std::size_t i = 0; i < files.size(); ++i) commands[i % w] += " '" + files[i].string() + "'";
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> shards;
        for (const auto& cmd : commands)
            shards.emplace_back([&failed, cmd] {
                if (std::system(cmd.c_str()) != 0) failed = true;
            });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
    return failed ? -1 : seconds;
}

// Seconds for W workers making the thumbnails as the rebuild job does, or negative on a failure.
double time_orrerium(const std::vector<fs::path>& files, uint64_t w) {
    const fs::path out = fresh_out("orr");
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    on_cores(bench_cores(w), [&] {
        std::vector<std::jthread> workers;
        for (uint64_t k = 0; k < w; ++k)
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < files.size(); i = next++)
                    if (!thumbs::make_or_rescue_thumbnail(files[i], out, files[i].stem().string())) failed = true;
            });
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
    return failed ? -1 : seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Three rounds, each side in turn, so that a change in the machine's load falls on both;
// the figures are the medians.
void BM_Thumbs12MP(benchmark::State& state, bench_photos::ColourMix mix) {
    const auto& files = photos(mix);
    const bench_grant::AsTheProgramStarts started;
    const uint64_t w = thread_count();
    vips_concurrency_set(1);
    std::vector<double> ours, theirs, our_cpu, their_cpu;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const double their_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
            const double t = time_vipsthumbnail(files, w, mix == bench_photos::ColourMix::Camera);
            their_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - their_cpu_before);
            if (t < 0) {
                state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
                return;
            }
            theirs.push_back(t);
            const double our_cpu_before = cpu_seconds(RUSAGE_SELF);
            const double o = time_orrerium(files, w);
            our_cpu.push_back(cpu_seconds(RUSAGE_SELF) - our_cpu_before);
            if (o < 0) {
                state.SkipWithError("a thumbnail was not made");
                return;
            }
            ours.push_back(o);
        }
    }
    const double n = static_cast<double>(files.size());
    state.counters["threads"] = static_cast<double>(w);
    state.counters["orrerium_files_per_s"] = n / median(ours);
    state.counters["vipsthumbnail_files_per_s"] = n / median(theirs);
    state.counters["ratio"] = median(theirs) / median(ours);
    state.counters["orrerium_cpu_ms_per_file"] = 1000 * median(our_cpu) / n;
    state.counters["vipsthumbnail_cpu_ms_per_file"] = 1000 * median(their_cpu) / n;
}
BENCHMARK_CAPTURE(BM_Thumbs12MP, user_colours, bench_photos::ColourMix::User)
    ->Name("Thumbs12MP")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Thumbs12MP, camera_colours, bench_photos::ColourMix::Camera)
    ->Name("Thumbs12MP/camera_colours")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
