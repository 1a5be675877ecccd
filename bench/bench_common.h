// What several benchmarks share: wall-clock and processor timing, the file count a run is
// asked for, the scratch folder it works in, and a path quoted for the peer's shell command.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The benchmark on `cores` of the processors this process may use, as `taskset -c 0-7` puts
// a command on 8, for a figure whose aim names the number of cores: every thread of the
// process is held to the first `cores` of them while it lasts (a thread started meanwhile
// takes the mask of the thread that starts it, a peer's command that of this one), and given
// back what it had when it goes. A machine with no more than that is left as it is.
class OnCores {
  public:
    explicit OnCores(int cores) {
        CPU_ZERO(&before_);
        if (::sched_getaffinity(0, sizeof(before_), &before_) != 0) return;
        allowed_ = CPU_COUNT(&before_);
        if (allowed_ <= cores) return;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cores; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &fewer);
                ++kept;
            }
        every_thread(fewer);
        narrowed_ = true;
    }
    ~OnCores() {
        if (narrowed_) every_thread(before_);
    }
    OnCores(const OnCores&) = delete;
    OnCores& operator=(const OnCores&) = delete;

    // "on 8 of the 15 processors this process may use", or "on all 8" when none were set aside.
    std::string said(int cores) const {
        return narrowed_ ? fmt::format("on {} of the {} processors this process may use (as taskset puts it there)",
                                       cores, allowed_)
                         : fmt::format("on all {} processors this process may use{}", allowed_,
                                       allowed_ < cores ? fmt::format(" (fewer than the {} the aims are set for)", cores)
                                                        : std::string());
    }

  private:
    static void every_thread(const cpu_set_t& set) {
        std::vector<pid_t> threads;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
            threads.push_back(static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10)));
        if (threads.empty()) threads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
        for (const pid_t tid : threads) (void)::sched_setaffinity(tid, sizeof(set), &set);
    }
    cpu_set_t before_;
    int allowed_ = 0;
    bool narrowed_ = false;
};

// A figure beside its aim: "16.43 (aim at least 12: met)".
inline std::string against_aim(double value, double aim, bool at_least = true, int decimals = 2) {
    const bool met = at_least ? value >= aim : value < aim;
    return fmt::format("{:.{}f} (aim {} {:g}: {})", value, decimals, at_least ? "at least" : "under", aim,
                       met ? "met" : "NOT met");
}

}  // namespace bench_common
