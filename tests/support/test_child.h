// Runs one test of this same test program in a child process, with extra environment
// variables, so a test can kill it at a chosen point and look at what it left behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <filesystem>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

// Waits (two seconds at most) until no other thread of this process is running: a thread that
// is, say, freeing memory as a job ends may hold the allocator's lock, and a child forked then
// inherits that lock held by a thread it does not have, and hangs on its first allocation (the
// address sanitizer of this compiler does not take its allocator's lock around a fork).
inline void settle_threads_before_fork() {
    namespace fs = std::filesystem;
    const std::string self = std::to_string(::gettid());
    const auto others_running = [&] {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
            if (task.path().filename() == self) continue;
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') return true;
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int quiet = 0;
    while (quiet < 2 && std::chrono::steady_clock::now() < until) {
        quiet = others_running() ? 0 : quiet + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}


// Starts this program with `--gtest_filter=<filter>` and this process's environment plus
// `extra` ("NAME=value" each), its standard output thrown away; when `kill_after` is set the
// child is killed that long after it started. Answers the wait status, or -1 when it could
// not be started.
inline int run_test_child(const std::string& filter, const std::vector<std::string>& extra,
                          std::chrono::milliseconds kill_after = std::chrono::milliseconds(0)) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = std::filesystem::read_symlink("/proc/self/exe").string(), arg = "--gtest_filter=" + filter;
    char* argv[] = {bin.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (kill_after.count() > 0) {
        std::this_thread::sleep_for(kill_after);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Where a crash test kills its child: right after the child's `step`-th step (the child kills
// itself there, a point the test names) or, when `step` is 0, from outside `after` the start
// (wherever the child then is, in the middle of a copy included).
struct KillPoint {
    int step = 0;
    std::chrono::milliseconds after{0};
    std::string text() const {
        if (step == 0 && after.count() == 0) return "not at all";
        return step > 0 ? "after step " + std::to_string(step) : "from outside after " + std::to_string(after.count()) + " ms";
    }
};
// Half of the points at a step in [1, steps], half at a time in [1 ms, span].
inline KillPoint random_kill_point(std::mt19937& rng, int steps, std::chrono::milliseconds span) {
    KillPoint k;
    if (steps > 0 && rng() % 2 == 0) {
        k.step = 1 + static_cast<int>(rng() % static_cast<unsigned>(steps));
    } else {
        const auto most = std::max<int64_t>(span.count(), 2);
        k.after = std::chrono::milliseconds(1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(most)));
    }
    return k;
}
// The kill points of a crash test's rounds: every step in [1, steps] once, in a shuffled
// round (a second kill at the same step would cut the run in the very window the first did),
// `at_times` rounds at a random time, drawn when the round comes as `at(round, span)`, and any
// rounds left over (`rounds` more than both) not killed at all: the run goes to its end.
class KillPlan {
  public:
    enum class Kind { AtStep, AtTime, NotKilled };
    KillPlan(std::mt19937& rng, int rounds, int steps, int at_times) : rng_(rng) {
        for (int s = 1; s <= steps; ++s) steps_.push_back(s);
        kinds_.assign(static_cast<std::size_t>(std::max(rounds, 0)), Kind::NotKilled);
        std::size_t i = 0;
        for (; i < steps_.size() && i < kinds_.size(); ++i) kinds_[i] = Kind::AtStep;
        for (int t = 0; t < at_times && i < kinds_.size(); ++t, ++i) kinds_[i] = Kind::AtTime;
        steps_.resize(std::min(steps_.size(), kinds_.size()));
        std::shuffle(steps_.begin(), steps_.end(), rng_);
        std::shuffle(kinds_.begin(), kinds_.end(), rng_);
    }
    Kind kind(int round) const { return kinds_.at(static_cast<std::size_t>(round)); }
    // The point of `round`; a round not killed answers the empty point (step 0, no time).
    KillPoint at(int round, std::chrono::milliseconds span) {
        KillPoint k;
        if (kind(round) == Kind::AtStep) {
            k.step = steps_.at(next_step_++);
        } else if (kind(round) == Kind::AtTime) {
            const auto most = std::max<int64_t>(span.count(), 2);
            k.after = std::chrono::milliseconds(1 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(most)));
        }
        return k;
    }

  private:
    std::mt19937& rng_;
    std::vector<int> steps_;
    std::vector<Kind> kinds_;
    std::size_t next_step_ = 0;
};

// The seed of a crash test's random points: ORRERIUM_KILL_SEED when set (to run a failure
// again), else a fresh one. The test prints it with every failure.
inline uint32_t kill_seed() {
    if (const char* fixed = std::getenv("ORRERIUM_KILL_SEED")) return static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
    return std::random_device{}();
}

}  // namespace testing_support
