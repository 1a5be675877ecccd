#include "platform/file_locks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::optional<uint64_t> number(std::string_view text, int base = 10) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string program_of(const SystemRoots& roots, pid_t pid) {
    std::ifstream in(roots.proc / std::to_string(pid) / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::vector<LockHolder> write_lock_holders(const fs::path& file, std::optional<uint64_t> byte, const SystemRoots& roots) {
    std::vector<LockHolder> out;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return out;
    std::ifstream in(roots.proc / "locks");
    std::string line;
    while (std::getline(in, line)) {
        // "<n>: <class> <ADVISORY|MANDATORY> <READ|WRITE> <pid> <maj>:<min>:<inode> <start> <end|EOF>";
        // a waiter's line carries "->" after the number and holds nothing.
        std::istringstream fields(line);
        std::string n, kind, mode, access, pid_text, where, start, end;
        if (!(fields >> n >> kind)) continue;
        if (kind == "->") continue;
        if (!(fields >> mode >> access >> pid_text >> where >> start >> end)) continue;
        if (access != "WRITE" || (kind != "POSIX" && kind != "FLOCK")) continue;
        const auto first = where.find(':'), second = where.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const auto major_no = number(std::string_view(where).substr(0, first), 16);
        const auto minor_no = number(std::string_view(where).substr(first + 1, second - first - 1), 16);
        const auto inode = number(std::string_view(where).substr(second + 1));
        if (!major_no || !minor_no || !inode) continue;
        if (*major_no != major(st.st_dev) || *minor_no != minor(st.st_dev) || *inode != st.st_ino) continue;
        if (byte) {
            const auto from = number(start);
            const auto to = end == "EOF" ? std::optional<uint64_t>(UINT64_MAX) : number(end);
            if (!from || !to || *byte < *from || *byte > *to) continue;
        }
        long pid = 0;
        const auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (ec != std::errc{} || p != pid_text.data() + pid_text.size() || pid <= 0) continue;
        const LockHolder holder{static_cast<pid_t>(pid), program_of(roots, static_cast<pid_t>(pid))};
        bool seen = false;
        for (const auto& h : out) seen = seen || h.pid == holder.pid;
        if (!seen) out.push_back(holder);
    }
    return out;
}

}  // namespace platform
