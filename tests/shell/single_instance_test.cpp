// Two starts of the real program on one data home leave one running instance.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "support/temp_dir.h"

namespace {

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Starts the program with HOME and the XDG folders inside `home`.
Child start(const std::filesystem::path& home, std::vector<std::string> args) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        setenv("HOME", home.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
        std::vector<char*> argv{const_cast<char*>(ORRERIUM_BIN)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(ORRERIUM_BIN, argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    c.out = ::fdopen(pipefd[0], "r");
    return c;
}

std::string read_line(FILE* f) {
    char buf[512];
    return std::fgets(buf, sizeof buf, f) ? std::string(buf) : std::string();
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(SingleInstance, ASecondStartHandsOverAndExitsZero) {
    testing_support::TempDir home;
    Child first = start(home.path(), {"--no-window", "--port", "0"});
    const std::string announced = read_line(first.out);
    std::smatch m;
    const std::regex link(R"(http://127\.0\.0\.1:\d+/\?key=\S+)");
    ASSERT_TRUE(std::regex_search(announced, m, link)) << announced;
    const std::string first_link = m.str();

    for (auto args : {std::vector<std::string>{"--no-window"}, std::vector<std::string>{"--no-window", "--port", "0"}}) {
        Child second = start(home.path(), args);
        const std::string told = read_line(second.out);
        EXPECT_EQ(wait_exit(second.pid), 0);
        EXPECT_NE(told.find(first_link), std::string::npos) << told;
        std::fclose(second.out);
    }

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0);
    std::fclose(first.out);

    // Once the first has ended, a new start runs on its own with a fresh key.
    Child third = start(home.path(), {"--no-window", "--port", "0"});
    const std::string again = read_line(third.out);
    ASSERT_TRUE(std::regex_search(again, m, link)) << again;
    EXPECT_NE(m.str(), first_link);
    ::kill(third.pid, SIGTERM);
    EXPECT_EQ(wait_exit(third.pid), 0);
    std::fclose(third.out);
}

}  // namespace
