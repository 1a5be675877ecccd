// The inference helper processes this test process started: its children running
// helper.js that have not ended, read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<pid_t> helper_children() {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
        // A child reaped between the two reads answers its cmdline with an error (ESRCH), which
        // the stream's buffer throws: it is no helper still running.
        std::string args;
        try {
            std::ifstream cmd(e.path() / "cmdline");
            args.assign(std::istreambuf_iterator<char>(cmd), {});
        } catch (const std::exception&) {
            continue;
        }
        if (args.find("helper.js") != std::string::npos && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace testing_support
