// The test program's main. Run by hand it is GoogleTest's own: every test the flags select, in
// this one process.
//
// ctest runs it with `--each-suite-in-a-child --gtest_filter=A.*:B.*:...`: the program starts
// once (loading every library and, under the sanitizers, registering every global takes about
// a fifth of a second, longer than most suites take), then runs each suite in a child forked
// from that fresh, test-free state, one after the other. A suite sees exactly what it would
// in a process of its own: nothing an earlier suite registered or left behind, and the leak
// check at its own exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr std::string_view kEachSuiteInAChild = "--each-suite-in-a-child";

// The suites of a filter made only of whole suites ("A.*:B.*"); empty for any other filter.
std::vector<std::string> whole_suites(const std::string& filter) {
    std::vector<std::string> suites;
    std::string_view rest = filter;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (part.size() < 3 || !part.ends_with(".*")) return {};
        const std::string_view suite = part.substr(0, part.size() - 2);
        if (suite.find_first_of("*?-:") != std::string_view::npos) return {};
        suites.emplace_back(suite);
    }
    return suites;
}

bool only_thread() {
    std::error_code ec;
    int tasks = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++tasks;
    return !ec && tasks == 1;
}

// Runs `suite` in a child and answers its wait status. Forked when this process has no other
// thread (a fork copies only the calling thread, and a lock another one held would stay held
// in the child); otherwise the program is started again for the suite.
int run_in_a_child(const std::string& suite) {
    std::fflush(nullptr);
    pid_t pid = -1;
    if (only_thread()) {
        pid = ::fork();
        if (pid == 0) {
            // A child left behind when ctest kills this process at its time limit would go on.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            GTEST_FLAG_SET(filter, suite + ".*");
            std::exit(RUN_ALL_TESTS());
        }
    } else {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=" + suite + ".*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string status_text(int status) {
    if (status == -1) return "could not be started";
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
    bool each_suite_in_a_child = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == kEachSuiteInAChild)
            each_suite_in_a_child = true;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    ::testing::InitGoogleTest(&count, args.data());
    const auto suites = each_suite_in_a_child ? whole_suites(GTEST_FLAG_GET(filter)) : std::vector<std::string>{};
    if (suites.empty()) return RUN_ALL_TESTS();

    std::vector<std::string> failed;
    for (const auto& suite : suites) {
        const int status = run_in_a_child(suite);
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed.push_back(suite + " " + status_text(status));
    }
    std::fflush(nullptr);
    if (failed.empty()) return 0;
    std::printf("\n%zu of %zu suites failed:\n", failed.size(), suites.size());
    for (const auto& f : failed) std::printf("  %s\n", f.c_str());
    return 1;
}
