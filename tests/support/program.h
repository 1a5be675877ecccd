// Runs the real Orrerium binary in a home of the test's own, reading what it prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace testing_support {

struct Program {
    pid_t pid = -1;
    FILE* out = nullptr;  // the program's standard output
    int err_fd = -1;      // its standard error, read by `read_all_errors`
};

// Starts the program with HOME inside `home` and the XDG folders unset.
inline Program start_program(const std::filesystem::path& home, std::vector<std::string> args) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    Program p;
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        setenv("HOME", home.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
        std::vector<char*> argv{const_cast<char*>(ORRERIUM_BIN)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(ORRERIUM_BIN, argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    p.out = ::fdopen(out_pipe[0], "r");
    p.err_fd = err_pipe[0];
    return p;
}

inline std::string read_line(FILE* f) {
    char buf[512];
    return f && std::fgets(buf, sizeof buf, f) ? std::string(buf) : std::string();
}

// Everything the program wrote to its standard error until it closed it (at its exit).
inline std::string read_all_errors(Program& p) {
    std::string text;
    char buf[1024];
    ssize_t n;
    while (p.err_fd >= 0 && (n = ::read(p.err_fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

inline int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Ends the program with SIGTERM and returns its exit code.
inline int stop_program(Program& p) {
    if (p.pid <= 0) return -1;
    ::kill(p.pid, SIGTERM);
    const int code = wait_exit(p.pid);
    p.pid = -1;
    if (p.out) std::fclose(p.out);
    if (p.err_fd >= 0) ::close(p.err_fd);
    p.out = nullptr;
    p.err_fd = -1;
    return code;
}

// The parts of the key link a started program prints.
struct KeyLink {
    std::string text;  // the whole link
    int port = 0;
    std::string key;  // as it stands in the link: percent-encoded, as a browser's cookie holds it
};

inline std::optional<KeyLink> find_key_link(const std::string& line) {
    static const std::regex link(R"(http://127\.0\.0\.1:(\d+)/\?key=(\S+))");
    std::smatch m;
    if (!std::regex_search(line, m, link)) return std::nullopt;
    return KeyLink{m.str(), std::stoi(m.str(1)), m.str(2)};
}

// A kilobyte figure of /proc/<pid>/status ("VmHWM", "VmRSS"), or -1.
inline long proc_status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

}  // namespace testing_support
