// What several benchmarks share: wall-clock timing, the file count a run is asked for, and
// the scratch folder it works in.
#pragma once

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace bench_common {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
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
