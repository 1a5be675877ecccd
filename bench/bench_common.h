// What several benchmarks share: wall-clock and processor timing, the file count a run is
// asked for, the scratch folder it works in, and a path quoted for the peer's shell command.
#pragma once

#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace bench_common {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the whole process so far, in seconds: what a run costs, which a busy
// machine changes far less than it changes the wall clock.
inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `p` in single quotes for a shell command line, a quote inside it closed and escaped.
inline std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char ch : p.string()) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// ORRERIUM_BENCH_FILES when set (at least 1), else the benchmark's own default.
inline std::size_t file_count(std::size_t fallback) {
    if (const char* v = std::getenv("ORRERIUM_BENCH_FILES")) return std::max<std::size_t>(1, std::strtoull(v, nullptr, 10));
    return fallback;
}

// ORRERIUM_BENCH_DIR when set, else a folder of this process under the temporary folder.
inline std::filesystem::path bench_dir(std::string_view label) {
    if (const char* v = std::getenv("ORRERIUM_BENCH_DIR")) return v;
    return std::filesystem::temp_directory_path() / fmt::format("orrerium-{}-bench-{}", label, ::getpid());
}

}  // namespace bench_common
