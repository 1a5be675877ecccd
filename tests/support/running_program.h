// The real program running on a test's own home (support/program.h), its standard error
// drained so that it never blocks on a full pipe, and its commands called over the bridge as
// the page calls them. Killed (SIGKILL) when it goes, unless it has ended already.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "support/program.h"
#include "support/raw_http.h"

namespace testing_support {

class RunningProgram {
  public:
    explicit RunningProgram(const std::filesystem::path& home)
        : program_(start_program(home, {"--no-window", "--port", "0"})) {
        link_ = find_key_link(read_line(program_.out));
        drain_ = std::thread([this] { errors_ = read_all_errors(program_); });
    }
    ~RunningProgram() { kill(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool started() const { return link_.has_value(); }
    // What it wrote to its standard error, once it has ended.
    const std::string& errors() const { return errors_; }

    // The command's answer: its JSON value, or the error sentence (ok false).
    std::pair<bool, core::Json> call(const std::string& name, const core::Json& args = core::Json::object(),
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        if (!link_) return {false, core::Json("not started")};
        const std::string body = args.dump();
        const std::string request = fmt::format(
            "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: orrerium_key={}\r\nOrigin: http://127.0.0.1:{}\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            name, link_->port, link_->key, link_->port, body.size(), body);
        const std::string answer = exchange(link_->port, request, timeout);
        const auto at = answer.find("\r\n\r\n");
        if (at == std::string::npos) return {false, core::Json("no answer")};
        try {
            return {status_of(answer) == 200, core::Json::parse(answer.substr(at + 4))};
        } catch (...) {
            return {false, core::Json(answer.substr(at + 4))};
        }
    }

    // Waits for the program to end by itself (a crash point it was armed with); its exit code,
    // or minus the signal that ended it.
    int wait_end() {
        if (program_.pid <= 0) return -1;
        const int code = wait_exit(program_.pid);
        program_.pid = -1;
        close_pipes();
        return code;
    }

    // As `wait_end`, for `limit` at most: a program still running then (its crash point never
    // reached, or a step that hangs) is killed, and the answer is none, so that a test says so
    // rather than wait for ever.
    std::optional<int> wait_end_within(std::chrono::milliseconds limit) {
        if (program_.pid <= 0) return -1;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(program_.pid, &status, WNOHANG);
            if (got < 0 && errno == EINTR) continue;
            if (got == program_.pid || got < 0) {
                program_.pid = -1;
                close_pipes();
                if (got < 0) return -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= until) {
                kill();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void kill() {
        if (program_.pid <= 0) return;
        ::kill(program_.pid, SIGKILL);
        wait_exit(program_.pid);
        program_.pid = -1;
        close_pipes();
    }

  private:
    void close_pipes() {
        if (drain_.joinable()) drain_.join();
        if (program_.out) std::fclose(program_.out);
        if (program_.err_fd >= 0) ::close(program_.err_fd);
        program_.out = nullptr;
        program_.err_fd = -1;
    }

    Program program_;
    std::optional<KeyLink> link_;
    std::thread drain_;
    std::string errors_;
};

}  // namespace testing_support
