/*
 * Finds lock holders by taking the file's device and inode from stat and comparing them with each
 * line of the kernel's lock list. lock_of turns a line into a Held or drops it; holds_a_lock then
 * looks for one process, while write_lock_holders keeps the writers and adds program names.
 * Nothing is cached, so an answer describes the moment of reading and the lock may be gone when
 * the caller acts.
 */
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

// The whole text must be a number: `12x`, `-1` and an empty text all give none.
std::optional<uint64_t> number(std::string_view text, int base = 10) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A process that ended since the list was read has no comm file; its name is then empty.
std::string program_of(const SystemRoots& roots, pid_t pid) {
    std::ifstream in(roots.proc / std::to_string(pid) / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// One line of /proc/locks that holds a lock on the file `st` describes: its holder's number
// and whether it is a write lock; none for another file, a waiter or an open-file-description
// lock (which names no process).
struct Held {
    long pid = 0;
    bool write = false;
    std::optional<uint64_t> from, to;
};

std::optional<Held> lock_of(const std::string& line, const struct stat& st) {
    // "<n>: <class> <ADVISORY|MANDATORY> <READ|WRITE> <pid> <maj>:<min>:<inode> <start> <end|EOF>";
    // a waiter's line carries "->" after the number and holds nothing.
    std::istringstream fields(line);
    std::string n, kind, mode, access, pid_text, where, start, end;
    if (!(fields >> n >> kind)) return std::nullopt;
    if (kind == "->") return std::nullopt;
    if (!(fields >> mode >> access >> pid_text >> where >> start >> end)) return std::nullopt;
    if (kind != "POSIX" && kind != "FLOCK") return std::nullopt;
    const auto first = where.find(':'), second = where.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    // Device numbers are printed in hexadecimal, the inode in decimal: `08:10:4711` is major 8,
    // minor 16, inode 4711.
    const auto major_no = number(std::string_view(where).substr(0, first), 16);
    const auto minor_no = number(std::string_view(where).substr(first + 1, second - first - 1), 16);
    const auto inode = number(std::string_view(where).substr(second + 1));
    if (!major_no || !minor_no || !inode) return std::nullopt;
    if (*major_no != major(st.st_dev) || *minor_no != minor(st.st_dev) || *inode != st.st_ino) return std::nullopt;
    Held held;
    const auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), held.pid);
    if (ec != std::errc{} || p != pid_text.data() + pid_text.size() || held.pid <= 0) return std::nullopt;
    held.write = access == "WRITE";
    held.from = number(start);
    // EOF becomes the largest offset, so the range test needs no special case. A bound that does
    // not parse stays none without dropping the line.
    held.to = end == "EOF" ? std::optional<uint64_t>(UINT64_MAX) : number(end);
    return held;
}

}  // namespace

std::optional<bool> holds_a_lock(const fs::path& file, pid_t pid, const SystemRoots& roots) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    std::ifstream in(roots.proc / "locks");
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line))
        if (const auto held = lock_of(line, st); held && held->pid == pid) return true;
    // A list read only in part cannot prove that there is no lock.
    if (in.bad()) return std::nullopt;
    return false;
}

std::vector<LockHolder> write_lock_holders(const fs::path& file, std::optional<uint64_t> byte, const SystemRoots& roots) {
    std::vector<LockHolder> out;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return out;
    std::ifstream in(roots.proc / "locks");
    std::string line;
    while (std::getline(in, line)) {
        const auto held = lock_of(line, st);
        if (!held || !held->write) continue;
        // Both ends belong to the range: a lock from 100 to 199 covers byte 199 but not 200. With
        // an unknown bound the lock is left out.
        if (byte && (!held->from || !held->to || *byte < *held->from || *byte > *held->to)) continue;
        const pid_t pid = static_cast<pid_t>(held->pid);
        const LockHolder holder{pid, program_of(roots, pid)};
        bool seen = false;
        // One process may hold several ranges of the file, each on its own line.
        for (const auto& h : out) seen = seen || h.pid == holder.pid;
        if (!seen) out.push_back(holder);
    }
    return out;
}

}  // namespace platform
