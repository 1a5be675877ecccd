// The real program killed at chosen points while it moves a large data home, then started
// again: no file is ever lost, and the last start finishes the move.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "library/own_file.h"
#include "platform/digest.h"
#include "support/temp_dir.h"

extern char** environ;

namespace app_launch_kill_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t line_count(const fs::path& p) {
    const std::string text = read(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Program {
  public:
    Program(const fs::path& home, const fs::path& output) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
            env_text.emplace_back(v);
        }
        env_text.push_back("HOME=" + home.string());
        env_text.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        env_text.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string bin = ORRERIUM_BIN, a1 = "--no-window", a2 = "--port", a3 = "0";
        char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }
    ~Program() { stop(SIGKILL); }
    bool started() const { return pid_ > 0; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

TEST(LaunchKill, KillingTheProgramWhileItMovesLosesNoFile) {
    testing_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path old_place = home / ".config/com.marlowfen.orrerium";
    const fs::path data_home = home / ".local/share/Orrerium";
    const fs::path journal = data_home / "journals/datahome-migration.jsonl";
    const fs::path log = data_home / "logs/orrerium.log";
    const fs::path output = tmp / "program-output.txt";

    // 160 files of 384 KiB with distinct contents, spread over folders.
    std::map<std::string, std::string> digests;  // relative path -> digest
    std::mt19937_64 random(7);
    std::string block(384 * 1024, '\0');
    for (int i = 0; i < 160; ++i) {
        for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
            const uint64_t v = random();
            std::memcpy(block.data() + k, &v, 8);
        }
        const std::string rel = "folder" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".bin";
        fs::create_directories((old_place / rel).parent_path());
        std::ofstream(old_place / rel, std::ios::binary) << block;
        digests[rel] = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
    }

    auto content_is = [&](const fs::path& p, const std::string& digest) {
        auto d = platform::blake3_file(p);
        return d && *d == digest;
    };
    // Every file is whole at its old place, its new place, or both; never only a broken copy.
    auto nothing_lost = [&] {
        for (const auto& [rel, digest] : digests) {
            const bool at_old = fs::exists(old_place / rel) && content_is(old_place / rel, digest);
            const bool at_new = fs::exists(data_home / rel) && content_is(data_home / rel, digest);
            EXPECT_TRUE(at_old || at_new) << rel;
            if (fs::exists(data_home / rel)) EXPECT_TRUE(at_new) << "a broken copy stands at " << rel;
        }
    };

    // Kill after a number of journal lines, then at once after a restart.
    for (std::size_t kill_after : {1u, 40u, 41u, 100u}) {
        SCOPED_TRACE(kill_after);
        Program program(home, output);
        ASSERT_TRUE(program.started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (program.running() && line_count(journal) < kill_after && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        program.stop(SIGKILL);
        nothing_lost();
    }
    {
        // Killed right away, before or during its first file.
        Program program(home, output);
        std::this_thread::sleep_for(5ms);
        program.stop(SIGKILL);
        nothing_lost();
    }

    // The kills cut the move short: files are still waiting at the old place.
    std::size_t waiting = 0;
    for (const auto& [rel, digest] : digests) waiting += fs::exists(old_place / rel);
    EXPECT_GT(waiting, 0u);

    // The last start finishes the move and logs its summary (a killed start may have logged
    // one already: only what this start appends counts).
    const std::size_t logged_before = read(log).size();
    auto this_start = [&] {
        const std::string text = read(log);
        return text.size() > logged_before ? text.substr(logged_before) : std::string();
    };
    Program program(home, output);
    ASSERT_TRUE(program.started());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (this_start().find("data home migration:") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    program.stop(SIGKILL);
    ASSERT_NE(this_start().find("data home migration:"), std::string::npos) << read(output);
    EXPECT_NE(this_start().find(" 0 error(s)"), std::string::npos) << read(log);

    for (const auto& [rel, digest] : digests) {
        EXPECT_TRUE(content_is(data_home / rel, digest)) << rel;
        EXPECT_FALSE(fs::exists(old_place / rel)) << rel;
    }
    EXPECT_TRUE(fs::exists(old_place / "MOVED-TO.txt"));
    for (auto& e : fs::recursive_directory_iterator(data_home))
        EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
}

}  // namespace
